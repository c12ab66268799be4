#include "python/kit/logging_bridge.hpp"

#include <Python.h>

#include <functional>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/runtime.hpp"
#include "python/kit/delivery.hpp"
#include "python/kit/error.hpp"
#include "python/kit/gil.hpp"
#include "python/kit/ref.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::python::kit {

namespace {

using vx_dodo_sdk::log::Level;

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
    case Level::Off: break;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

class PythonLoggingSink final : public vx_dodo_sdk::log::Sink {
 public:
  explicit PythonLoggingSink(PyObject* logging_module) : logging_(logging_module) {}

  // Answered from the level each target's logger accepted at first use, before the record is
  // formatted: a record no logger will take costs a lookup, not a formatted text. A target not
  // seen yet is taken (its first record fills the cache).
  bool accepts(Level level, std::string_view target) override {
    if (interpreter_exiting()) return false;
    // Records tend to come in runs of one target (a parser fed junk asks twice per candidate):
    // the entry found last answers without the lock. Entries never change or go, so whichever
    // one a racing thread left there is valid; its text is compared, not the caller's pointer.
    const CacheNode* last = last_found_.load(std::memory_order_acquire);
    if (!last || last->first != target) {
      std::shared_lock lock(mutex_);
      auto it = cache_.find(target);
      if (it == cache_.end()) return true;
      last = &*it;
      last_found_.store(last, std::memory_order_release);
    }
    return python_level(level) >= last->second.min_level;
  }

  void write(const vx_dodo_sdk::log::Record& record) override {
    if (interpreter_exiting()) return;
    const int level = python_level(record.level);
    Entry entry{};
    {
      std::shared_lock lock(mutex_);
      auto it = cache_.find(record.target);
      if (it != cache_.end()) entry = it->second;
    }
    if (entry.logger && level < entry.min_level) return;
    if (async::Runtime::current()) {
      // A runtime thread never waits for the interpreter lock: its record goes to the delivery
      // thread, in order with everything else it hands to Python (awaitable results included),
      // or, while a blocking call is under way, to that call's caller.
      post_record(record, level, entry);
      return;
    }
    // A module call on this thread that has stopped running the app's code (two exceptions
    // escaped it): its later records wait for the delivery thread, in order with the rest.
    if (CallFrame::innermost_stopped()) {
      post_record(record, level, entry);
      return;
    }
    with_gil([&] {
      // Keep any exception the calling thread had pending out of the way of the handlers.
      PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
      PyErr_Fetch(&et, &ev, &etb);
      deliver(record.target, level, record, entry);
      // What escaped the handlers (a signal's exception) is the module call's to raise.
      if (PyErr_Occurred() && !keep_escaped_error()) PyErr_Clear();
      PyErr_Restore(et, ev, etb);
    });
  }

 private:
  struct Entry {
    PyObject* logger;  // kept for the process
    int min_level;     // most verbose level the logger accepted at first use (100: none)
  };

  // At most this many records wait for the delivery thread; beyond it they are dropped and
  // counted, and the count is reported with the next record that gets through.
  static constexpr long kMaxQueued = 65536;

  void post_record(const vx_dodo_sdk::log::Record& record, int level, Entry entry) {
    if (queued_.fetch_add(1) >= kMaxQueued) {
      queued_.fetch_sub(1);
      dropped_.fetch_add(1);
      return;
    }
    struct Owned {
      vx_dodo_sdk::log::Level level;
      std::string target, message;
      const char* file;
      int line;
    };
    post_record_to_python([this, level, entry,
                    r = Owned{record.level, std::string(record.target), std::string(record.message), record.file,
                              record.line}] {
      queued_.fetch_sub(1);
      if (long lost = dropped_.exchange(0); lost > 0) {
        std::string text = fmt::format("{} log records from background threads were dropped: too many waiting", lost);
        deliver("vx_dodo_sdk::python::logging", 30, {vx_dodo_sdk::log::Level::Warn, "vx_dodo_sdk::python::logging", text}, {});
        // The record itself is owed all the same.
        if (PyErr_Occurred() && !keep_escaped_error()) PyErr_Clear();
      }
      deliver(r.target, level, {r.level, r.target, r.message, r.file, r.line}, entry);
    });
  }

  // `entry` is the cached logger of `target`, or empty when it has none yet. An exception of
  // the logger's Python code is left pending: the caller knows whose it is.
  void deliver(std::string_view target, int level, const vx_dodo_sdk::log::Record& record, Entry entry) {
    if (!entry.logger) {
      PyObject* logger = PyObject_CallMethod(logging_, "getLogger", "s", logger_name(target).c_str());
      if (!logger) return;
      entry = {logger, 100};
      for (int candidate : {5, 10, 20, 30, 40}) {
        Ref enabled = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", candidate));
        const int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
        if (on < 0) {  // cut short (a signal's exception): not cached, asked again next time
          Py_DECREF(logger);
          return;
        }
        if (on == 1) {
          entry.min_level = candidate;
          break;
        }
      }
      std::unique_lock lock(mutex_);
      auto [it, inserted] = cache_.emplace(std::string(target), entry);
      if (!inserted) {
        lock.unlock();
        Py_DECREF(logger);
        entry = it->second;
      }
    }
    if (level < entry.min_level) return;
    Ref enabled = Ref::steal(PyObject_CallMethod(entry.logger, "isEnabledFor", "i", level));
    if (!enabled || PyObject_IsTrue(enabled.get()) != 1) return;
    Ref name = Ref::steal(PyObject_GetAttrString(entry.logger, "name"));
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace"));
    if (!name || !msg) return;
    Ref rec = Ref::steal(PyObject_CallMethod(entry.logger, "makeRecord", "OisiOOO", name.get(), level,
                                             record.file ? record.file : "", record.line, msg.get(), Py_None, Py_None));
    if (!rec) return;
    Ref handled = Ref::steal(PyObject_CallMethod(entry.logger, "handle", "O", rec.get()));
  }

  PyObject* logging_;
  std::atomic<long> queued_{0};
  std::atomic<long> dropped_{0};
  std::shared_mutex mutex_;  // guards cache_ only; never held while calling Python
  // Looked up by the record's target as it is, without building a string per record.
  struct TargetHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, TargetHash, std::equal_to<>> cache_;
  using CacheNode = decltype(cache_)::value_type;
  std::atomic<const CacheNode*> last_found_{nullptr};
};

}  // namespace

void install_logging_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging) {
    std::string cause = take_error_text();
    throw Panic("Failed to initialize python logging: " + cause);
  }
  register_exit_hook();
  auto* sink = new PythonLoggingSink(logging);  // process-wide, never destroyed
  if (!vx_dodo_sdk::log::install_sink(sink)) {
    delete sink;
    Py_DECREF(logging);
    throw Panic("Failed to initialize python logging: a logger is already installed in this process");
  }
  vx_dodo_sdk::log::set_max_level(Level::Debug);
}

}  // namespace vx_dodo_sdk::python::kit
