// The awaitable bridge: turns native async work into an asyncio future of the caller's running
// loop.
//
//   PyObject* py_ble_connect(...) {
//     return kit::guard([&] { return kit::spawn_awaitable(connect_work(id)); });
//   }
//
// - The call needs a running loop on the calling thread; without one it raises asyncio's own
//   RuntimeError ("no running event loop").
// - The work starts at once, as a task on the awaitable runtime (built on first use), whether or
//   not the caller ever awaits the future; the spawn rule sends what the work starts there too.
// - Results: no value -> (), integers -> int, floats -> float, byte vectors -> bytes, pairs and
//   tuples -> tuple, an empty optional -> None; an Expected error -> RuntimeError with its text; a
//   C++ exception inside the work -> the panic exception.
// - Cancelling the future aborts the task at its next suspension point; its frame unwinds, so
//   every async lock it held is released.
// - Results are posted with loop.call_soon_threadsafe and set only if the future is not done by
//   then. All Python work of the bridge happens on one delivery thread of its own, never on a
//   runtime worker; once the interpreter has begun to exit nothing touches Python any more (a
//   closed loop is skipped too).
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/select.hpp"
#include "async/task.hpp"
#include "python/kit/error.hpp"
#include "utils/expected.hpp"

namespace vx_dodo_sdk::python::kit {

namespace awaitable_detail {

// One bridged call: strong references to its loop and future (released on the delivery thread,
// at once when the loop turns out closed) and the handle of its native task. Owned by the task
// and its delivery; the future's done callback only holds it weakly.
struct BridgeState {
  PyObject* loop = nullptr;    // touched on the delivery thread only, after start()
  PyObject* future = nullptr;  // likewise
  std::mutex mutex;            // guards task
  async::TaskHandle task;
  std::atomic<bool> cancelled{false};  // the future was cancelled from Python
  ~BridgeState();
};

// Under the interpreter lock: the running loop, a new future of it, and the cancel hook.
// Returns the state and a new reference to the future.
std::pair<std::shared_ptr<BridgeState>, PyObject*> start();
// Spawns `work` on the awaitable runtime and records its handle.
void launch(const std::shared_ptr<BridgeState>& st, asio::awaitable<void> work);
// Schedules the result on the loop (from any thread). `make` runs on the delivery thread with
// the interpreter lock and returns a new reference (the value or the exception instance);
// nullptr means: a Python error is set, deliver it as the exception.
void deliver(std::shared_ptr<BridgeState> st, std::function<PyObject*()> make, bool is_exception);
// RuntimeError(text), or the panic exception for a fault.
void deliver_error(std::shared_ptr<BridgeState> st, bool panic, std::string text);

inline PyObject* to_py_result(std::monostate) { return PyTuple_New(0); }
inline PyObject* to_py_result(bool v) { return PyBool_FromLong(v); }
template <class T>
  requires std::is_integral_v<T>
PyObject* to_py_result(T v) {
  if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(v);
  else return PyLong_FromUnsignedLongLong(v);
}
inline PyObject* to_py_result(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
inline PyObject* to_py_result(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py_result(const std::vector<std::uint8_t>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}
// (x, y, z) and the like: a tuple of the converted items.
template <class... Ts>
PyObject* to_py_result(const std::tuple<Ts...>& items) {
  PyObject* t = PyTuple_New(sizeof...(Ts));
  if (!t) return nullptr;
  bool ok = true;
  Py_ssize_t i = 0;
  std::apply(
      [&](const auto&... item) {
        ((ok = ok && [&] {
           PyObject* o = to_py_result(item);
           if (!o) return false;
           PyTuple_SetItem(t, i++, o);
           return true;
         }()),
         ...);
      },
      items);
  if (!ok) {
    Py_DECREF(t);
    return nullptr;
  }
  return t;
}
// Nothing -> None.
template <class T>
PyObject* to_py_result(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py_result(*v);
}
template <class A, class B>
PyObject* to_py_result(const std::pair<A, B>& p) {
  PyObject* a = to_py_result(p.first);
  PyObject* b = a ? to_py_result(p.second) : nullptr;
  if (!b) {
    Py_XDECREF(a);
    return nullptr;
  }
  PyObject* t = PyTuple_New(2);
  if (!t) {
    Py_DECREF(a);
    Py_DECREF(b);
    return nullptr;
  }
  PyTuple_SetItem(t, 0, a);
  PyTuple_SetItem(t, 1, b);
  return t;
}

template <class R, class E>
asio::awaitable<void> run(std::shared_ptr<BridgeState> st, asio::awaitable<Expected<R, E>> work) {
  std::exception_ptr fault;
  try {
    auto result = co_await std::move(work);
    if (!result) {
      deliver_error(std::move(st), false, std::string(result.error()));
      co_return;
    }
    if constexpr (std::is_void_v<R>) {
      deliver(std::move(st), [] { return to_py_result(std::monostate{}); }, false);
    } else {
      deliver(std::move(st), [v = std::move(result.value())] { return to_py_result(v); }, false);
    }
    co_return;
  } catch (...) {
    fault = std::current_exception();
  }
  // Cancelled from Python: the future is done already, nothing to tell.
  if (st->cancelled.load() && async::is_abort(fault)) std::rethrow_exception(fault);
  std::string text = "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  deliver_error(std::move(st), true, std::move(text));
}

template <class R>
asio::awaitable<Expected<async::ValueOf<R>, std::string>> infallible(asio::awaitable<R> work) {
  co_return Expected<async::ValueOf<R>, std::string>(co_await async::as_value(std::move(work)));
}

}  // namespace awaitable_detail

// A future made before its work: lets a call take effects (a message id) only once the running
// loop is known to exist.
//   auto pending = kit::PendingAwaitable::begin();  // raises without a running loop
//   ... take the id ...
//   return pending.launch(work);
class PendingAwaitable {
 public:
  static PendingAwaitable begin() {
    auto [st, future] = awaitable_detail::start();
    return PendingAwaitable(std::move(st), future);
  }
  PendingAwaitable(PendingAwaitable&& o) noexcept
      : st_(std::move(o.st_)), future_(std::exchange(o.future_, nullptr)) {}
  PendingAwaitable(const PendingAwaitable&) = delete;
  ~PendingAwaitable() { Py_XDECREF(future_); }

  // Starts the work; returns the future (new reference). Call once, with the interpreter lock.
  template <class R, class E>
  PyObject* launch(asio::awaitable<Expected<R, E>> work) {
    awaitable_detail::launch(st_, awaitable_detail::run(st_, std::move(work)));
    return std::exchange(future_, nullptr);
  }
  template <class R>
  PyObject* launch(asio::awaitable<R> work) {
    return launch(awaitable_detail::infallible(std::move(work)));
  }

 private:
  PendingAwaitable(std::shared_ptr<awaitable_detail::BridgeState> st, PyObject* future)
      : st_(std::move(st)), future_(future) {}
  std::shared_ptr<awaitable_detail::BridgeState> st_;
  PyObject* future_;
};

// Work that reports failures as values: Expected<R, text>.
template <class R, class E>
PyObject* spawn_awaitable(asio::awaitable<Expected<R, E>> work) {
  auto [st, future] = awaitable_detail::start();
  try {
    awaitable_detail::launch(st, awaitable_detail::run(st, std::move(work)));
  } catch (...) {
    Py_DECREF(future);
    throw;
  }
  return future;
}

// Work that cannot fail (other than by a fault).
template <class R>
PyObject* spawn_awaitable(asio::awaitable<R> work) {
  return spawn_awaitable(awaitable_detail::infallible(std::move(work)));
}

}  // namespace vx_dodo_sdk::python::kit
