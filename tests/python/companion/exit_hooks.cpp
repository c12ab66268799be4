// Hooks for the process-exit tests: a slow static destruction, so that a thread still running
// while exit() destroys the module's statics meets them destroyed every time instead of once in
// a while.
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "companion.hpp"
#include "python/kit/kit.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// Built before every other static of the module, so destroyed after all of them: asio's error
// categories and everything else the module builds, at load or later, are gone by the time
// this destructor runs.
struct StaticsGoneWindow {
  StaticsGoneWindow() { ms.store(0); }  // dynamic, so that the priority orders it
  ~StaticsGoneWindow() {
    const int wait = ms.load();
    if (wait <= 0) return;
    // Plain system calls only: the C++ library may already be partly torn down here.
    static const char kLine[] = "STATICS DESTROYED\n";
    (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    timespec t{wait / 1000, (wait % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0) {
    }
  }
  std::atomic<int> ms{0};
};
__attribute__((init_priority(101))) StaticsGoneWindow g_window;

// slow_static_destruction(ms): once exit() has destroyed the module's statics, it writes
// "STATICS DESTROYED" to stdout and holds the process there for `ms` milliseconds.
PyObject* slow_static_destruction(PyObject*, PyObject* ms) {
  return kit::guard([&]() -> PyObject* {
    g_window.ms.store(kit::extract_int<int>(ms, "ms"));
    return kit::none();
  });
}
PyMethodDef def_slow_static_destruction = {"slow_static_destruction", slow_static_destruction, METH_O | METH_STATIC,
                                           "slow_static_destruction(ms)\n--\n\n"};
Hook reg_slow_static_destruction(&def_slow_static_destruction);

}  // namespace
}  // namespace vx_dodo_sdk::companion
