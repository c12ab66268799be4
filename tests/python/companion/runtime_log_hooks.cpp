// Hooks that log from runtime threads, for the logging bridge's hand-off to the delivery thread.
#include <chrono>
#include <string>

#include "async/time.hpp"
#include "companion.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::tests::runtime_log";

// aw_log(count): logs "record 0" .. "record count-1" at Info from a runtime worker, then resolves.
PyObject* aw_log(PyObject*, PyObject* count) {
  return kit::guard([&]() -> PyObject* {
    auto n = kit::extract_int<std::uint32_t>(count, "count");
    return kit::spawn_awaitable([](std::uint32_t n) -> asio::awaitable<std::uint32_t> {
      for (std::uint32_t i = 0; i < n; ++i) VX_INFO("record {}", i);
      co_return n;
    }(n));
  });
}
PyMethodDef def_aw_log = {"aw_log", aw_log, METH_O | METH_STATIC, "aw_log(count)\n--\n\n"};
Hook reg_aw_log(&def_aw_log);

// Starts `count` background tasks that log forever, every 100 µs.
PyObject* spawn_logging_tasks(PyObject*, PyObject* count) {
  return kit::guard([&]() -> PyObject* {
    auto n = kit::extract_int<int>(count, "count");
    for (int i = 0; i < n; ++i) {
      vx_ble_core::core_spawn([](int i) -> asio::awaitable<void> {
        for (unsigned long k = 0;; ++k) {
          VX_INFO("task {} record {}", i, k);
          co_await async::sleep_for(100us);
        }
      }(i));
    }
    return kit::none();
  });
}
PyMethodDef def_spawn_logging_tasks = {"spawn_logging_tasks", spawn_logging_tasks, METH_O | METH_STATIC,
                                       "spawn_logging_tasks(count)\n--\n\n"};
Hook reg_spawn_logging_tasks(&def_spawn_logging_tasks);

// spawn_logging_burst(count): a background task logs "record 0" .. "record count-1" at Info.
PyObject* spawn_logging_burst(PyObject*, PyObject* count) {
  return kit::guard([&]() -> PyObject* {
    auto n = kit::extract_int<std::uint32_t>(count, "count");
    vx_ble_core::core_spawn([](std::uint32_t n) -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < n; ++i) VX_INFO("record {}", i);
      co_return;
    }(n));
    return kit::none();
  });
}
PyMethodDef def_spawn_logging_burst = {"spawn_logging_burst", spawn_logging_burst, METH_O,
                                       "spawn_logging_burst(count)\n--\n\n"};
Hook reg_spawn_logging_burst(&def_spawn_logging_burst);

// blocking_sleep(ms): a blocking call whose work sleeps on a runtime thread: the records logged
// meanwhile are kept for this caller, which hands them on before it returns.
PyObject* blocking_sleep(PyObject*, PyObject* arg) {
  return kit::guard([&] {
    auto ms = kit::extract_int<std::uint32_t>(arg, "ms");
    kit::blocking_call([&] { vx_ble_core::core_block_on(async::sleep_for(std::chrono::milliseconds(ms))); });
    return kit::none();
  });
}
PyMethodDef def_blocking_sleep = {"blocking_sleep", blocking_sleep, METH_O | METH_STATIC, "blocking_sleep(ms)\n--\n\n"};
Hook reg_blocking_sleep(&def_blocking_sleep);

}  // namespace
}  // namespace vx_dodo_sdk::companion
