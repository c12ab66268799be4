// Quiets the SDK's own threads before the process destroys its static objects.
//
// The SDK's threads (runtime workers and blocking-pool threads, the discovery daemon, the BLE
// bus loop) are never joined: some may wait for the interpreter lock, and none is told to end
// in normal use. exit() however destroys static objects that these threads use (asio's error
// categories first among them) while the threads still run: a reader that saw its socket close
// during that time would compare against a destroyed category. So each owner of such a thread
// registers a stop here, and quiet_threads_for_exit() runs every stop once before anything is
// destroyed. A stop ends its thread's event loop and waits, never past the deadline it is
// given, until that thread has left whatever it was doing; the thread then parks for good
// instead of ending, so nothing it owns is destroyed either.
//
// Who calls quiet_threads_for_exit(): the Python module, once the interpreter has finalised
// (its last Python-free step before exit()). For any other program, the first registration
// asks exit() to call it, after making sure that the singletons the threads use already exist:
// exit() runs its handlers and destroys function-local statics in the reverse order of their
// registration, so the stops run before those singletons go.
//
// After fork() a child finds the parent's stops inert: the threads they would stop do not
// exist in the child, and their locks may have been held at the fork.
#pragma once

#include <chrono>
#include <functional>

namespace vx_dodo_sdk::async {

using ExitClock = std::chrono::steady_clock;

// How long the stops may take together: a thread still busy by then is left as it is.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

// Registers `stop`, called once with the deadline by which it must return. Stops run newest
// first. Thread-safe; a registration made while the stops already run is ignored.
void on_process_exit(std::function<void(ExitClock::time_point deadline)> stop);

// Runs every stop registered by this process, once; later and concurrent calls return at once
// (a concurrent caller does not wait for the first).
void quiet_threads_for_exit();

// True once quiet_threads_for_exit() has begun in this process.
bool process_exiting();

// For a thread the stops have asked to end: blocks it until the process ends, touching nothing
// on the way (no destructor runs, no lock is taken).
[[noreturn]] void park_until_process_ends();

}  // namespace vx_dodo_sdk::async
