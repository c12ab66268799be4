/*
 * Lazily builds two process-wide runtimes, core and awaitable, each at most once. It spawns tasks
 * on the calling thread's runtime, or else on the core one.
 */
#include "vx_ble_core/runtime.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vx_ble_core {
namespace {

struct Holder {
  std::once_flag once;
  std::shared_ptr<Runtime> runtime;
  std::string error;
};

std::shared_ptr<Runtime> get_or_build(Holder& h) {
  std::call_once(h.once, [&] {
    try {
      h.runtime = Runtime::create();
    } catch (const std::exception& e) {
      h.error = e.what();
    }
  });
  // A failed build leaves runtime null, so every later call throws with the kept message.
  if (!h.runtime) throw std::runtime_error("failed to build the async runtime: " + h.error);
  h.runtime->check_usable();
  return h.runtime;
}

Holder& core_holder() {
  static auto* h = new Holder;
  return *h;
}
Holder& awaitable_holder() {
  static auto* h = new Holder;
  return *h;
}

std::atomic<bool> g_core_built{false};

}  // namespace

std::shared_ptr<Runtime> core_runtime() {
  auto rt = get_or_build(core_holder());
  // Reached only after a successful get, so core_runtime_built reports false after a failed build.
  g_core_built.store(true);
  return rt;
}

bool core_runtime_built() { return g_core_built.load(); }

std::shared_ptr<Runtime> awaitable_runtime() { return get_or_build(awaitable_holder()); }

TaskHandle core_spawn(asio::awaitable<void> task) {
  // From a runtime thread the task stays on that runtime. Other threads use the core runtime.
  if (Runtime* rt = Runtime::current()) return rt->spawn(std::move(task));
  return core_runtime()->spawn(std::move(task));
}

TaskHandle spawn_on_current(asio::awaitable<void> task) {
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("must be called from the context of an async runtime");
  return rt->spawn(std::move(task));
}

}  // namespace vx_ble_core
