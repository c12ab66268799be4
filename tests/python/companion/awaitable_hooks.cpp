// Hooks that exercise the awaitable bridge and the runtimes from pytest.
#include <chrono>
#include <stdexcept>
#include <string>

#include "async/mutex.hpp"
#include "async/time.hpp"
#include "companion.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;
using namespace std::chrono_literals;

namespace {

async::AsyncMutex& test_mutex() {
  static auto* m = new async::AsyncMutex;
  return *m;
}

std::chrono::milliseconds ms_arg(PyObject* o, const char* name) {
  return std::chrono::milliseconds(kit::extract_int<std::uint32_t>(o, name));
}

// aw_value(kind, delay_ms, value=None): resolves after delay_ms to an int (kind "int"), to ()
// ("unit"), to (value, 7) ("pair"), raises RuntimeError(value) ("error") or faults ("panic").
PyObject* aw_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"kind", "delay_ms", "value"};
    auto a = kit::bind("aw_value", names, 2, args, nargs, kwnames);
    auto kind = kit::extract_str(a[0], "kind");
    auto delay = ms_arg(a[1], "delay_ms");
    std::string text = a[2] && PyUnicode_Check(a[2]) ? kit::extract_str(a[2], "value") : std::string();
    std::uint32_t number = a[2] && PyLong_Check(a[2]) ? kit::extract_int<std::uint32_t>(a[2], "value") : 0;
    if (kind == "int") {
      return kit::spawn_awaitable([](auto d, std::uint32_t v) -> asio::awaitable<std::uint32_t> {
        co_await async::sleep_for(d);
        co_return v;
      }(delay, number));
    }
    if (kind == "unit") {
      return kit::spawn_awaitable([](auto d) -> asio::awaitable<void> { co_await async::sleep_for(d); }(delay));
    }
    if (kind == "pair") {
      return kit::spawn_awaitable([](auto d, std::string t) -> asio::awaitable<std::pair<std::string, int>> {
        co_await async::sleep_for(d);
        co_return std::pair<std::string, int>{t, 7};
      }(delay, text));
    }
    if (kind == "error") {
      return kit::spawn_awaitable([](auto d, std::string t) -> asio::awaitable<Expected<void, std::string>> {
        co_await async::sleep_for(d);
        co_return unexpected(t);
      }(delay, text));
    }
    if (kind == "panic") {
      return kit::spawn_awaitable([](auto d) -> asio::awaitable<void> {
        co_await async::sleep_for(d);
        throw std::logic_error("broken invariant");
      }(delay));
    }
    kit::raise_value_error("unknown kind");
  });
}
PyMethodDef def_aw_value = kit::fastcall_def("aw_value", aw_value, "aw_value(kind, delay_ms, value=None)\n--\n\n", METH_STATIC);
Hook reg_aw_value(&def_aw_value);

// aw_hold_mutex(): takes the test mutex and keeps it for a minute.
PyObject* aw_hold_mutex(PyObject*, PyObject*) {
  return kit::guard([&] {
    return kit::spawn_awaitable([]() -> asio::awaitable<void> {
      auto guard = co_await test_mutex().lock();
      co_await async::sleep_for(60s);
    }());
  });
}
PyMethodDef def_aw_hold_mutex = kit::noargs_def("aw_hold_mutex", aw_hold_mutex, "aw_hold_mutex()\n--\n\n", METH_STATIC);
Hook reg_aw_hold_mutex(&def_aw_hold_mutex);

// aw_lock_mutex(): waits for the test mutex, takes it and lets it go at once.
PyObject* aw_lock_mutex(PyObject*, PyObject*) {
  return kit::guard([&] {
    return kit::spawn_awaitable([]() -> asio::awaitable<void> { auto guard = co_await test_mutex().lock(); }());
  });
}
PyMethodDef def_aw_lock_mutex = kit::noargs_def("aw_lock_mutex", aw_lock_mutex, "aw_lock_mutex()\n--\n\n", METH_STATIC);
Hook reg_aw_lock_mutex(&def_aw_lock_mutex);

PyObject* test_mutex_locked(PyObject*, PyObject*) {
  return kit::guard([&] { return PyBool_FromLong(test_mutex().is_locked()); });
}
PyMethodDef def_test_mutex_locked = kit::noargs_def("test_mutex_locked", test_mutex_locked, "test_mutex_locked()\n--\n\n", METH_STATIC);
Hook reg_test_mutex_locked(&def_test_mutex_locked);

// aw_where(): inside an awaitable, where the work and what it starts through core_spawn land:
// (work on the awaitable runtime, spawned task too, background runtime built).
PyObject* aw_where(PyObject*, PyObject*) {
  return kit::guard([&] {
    return kit::spawn_awaitable([]() -> asio::awaitable<std::pair<bool, bool>> {
      auto* mine = vx_ble_core::awaitable_runtime().get();
      bool here = async::Runtime::current() == mine;
      auto seen = std::make_shared<std::atomic<async::Runtime*>>(nullptr);
      auto t = vx_ble_core::core_spawn([](auto s) -> asio::awaitable<void> {
        s->store(async::Runtime::current());
        co_return;
      }(seen));
      co_await t.join();
      co_return std::pair<bool, bool>{here, seen->load() == mine};
    }());
  });
}
PyMethodDef def_aw_where = kit::noargs_def("aw_where", aw_where, "aw_where()\n--\n\n", METH_STATIC);
Hook reg_aw_where(&def_aw_where);

PyObject* core_runtime_built(PyObject*, PyObject*) {
  return kit::guard([&] { return PyBool_FromLong(vx_ble_core::core_runtime_built()); });
}
PyMethodDef def_core_runtime_built = kit::noargs_def("core_runtime_built", core_runtime_built, "core_runtime_built()\n--\n\n", METH_STATIC);
Hook reg_core_runtime_built(&def_core_runtime_built);

// block_on_sleep(ms): a blocking call through core_block_on that gives up the interpreter lock.
PyObject* block_on_sleep(PyObject*, PyObject* arg) {
  return kit::guard([&] {
    auto d = ms_arg(arg, "ms");
    kit::without_gil([&] { vx_ble_core::core_block_on(async::sleep_for(d)); });
    return kit::none();
  });
}
PyMethodDef def_block_on_sleep = {"block_on_sleep", block_on_sleep, METH_O | METH_STATIC, "block_on_sleep(ms)\n--\n\n"};
Hook reg_block_on_sleep(&def_block_on_sleep);

// python_calls_from_blocking_jobs(callback, tasks): starts `tasks` background tasks that call
// `callback()` from blocking jobs, over and over, until the process ends (the way the EEG and
// dispatcher workers deliver to Python).
PyObject* python_calls_from_blocking_jobs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"callback", "tasks"};
    auto a = kit::bind("python_calls_from_blocking_jobs", names, 2, args, nargs, kwnames);
    PyObject* callback = a[0];
    Py_INCREF(callback);  // kept for the life of the process, like a registered callback
    auto tasks = kit::extract_int<std::uint32_t>(a[1], "tasks");
    for (std::uint32_t i = 0; i < tasks; ++i) {
      vx_ble_core::core_spawn([](PyObject* cb) -> asio::awaitable<void> {
        for (;;) {
          co_await vx_ble_core::core_spawn_blocking([cb] {
            kit::with_gil([&] {
              PyObject* r = PyObject_CallNoArgs(cb);
              if (r) Py_DECREF(r);
              else PyErr_Clear();
            });
          });
          co_await async::sleep_for(1ms);
        }
      }(callback));
    }
    return kit::none();
  });
}
PyMethodDef def_python_calls = kit::fastcall_def("python_calls_from_blocking_jobs", python_calls_from_blocking_jobs,
                                                 "python_calls_from_blocking_jobs(callback, tasks)\n--\n\n", METH_STATIC);
Hook reg_python_calls(&def_python_calls);

}  // namespace
}  // namespace vx_dodo_sdk::companion
