// Telling the unwind that ends a thread from an exception.
//
// The C library ends a thread (pthread_exit, cancellation; CPython does it to a thread that
// wants the interpreter lock during finalisation) by unwinding its stack with an exception
// that is foreign to C++. A catch (...) on the way must rethrow it, or the process aborts.
// Naming it in a handler (abi::__forced_unwind&) binds a reference to an object that does not
// exist, which the undefined-behaviour sanitizer rightly stops at; so handlers catch (...) and
// ask this instead.
#pragma once

#include <exception>

namespace vx_dodo_sdk::async {

// Inside a catch (...): true when the exception being handled is not a C++ exception, which in
// this process means a thread is being ended. Rethrow it.
inline bool forced_unwind_in_flight() noexcept { return !std::current_exception(); }

}  // namespace vx_dodo_sdk::async
