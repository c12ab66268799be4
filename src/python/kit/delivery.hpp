// The delivery thread: one plain thread that runs jobs with the interpreter lock on behalf of
// threads that must never wait for it (runtime workers and blocking-pool threads, whose frames
// belong to coroutines that cannot be unwound by CPython ending the thread at exit).
//
// Jobs run in the order they were posted. Once the interpreter has begun to exit they are
// dropped unrun. A job must clear any Python error it leaves. A job that throws is skipped and
// reported once as an Error record; the thread goes on with the next one.
#pragma once

#include <functional>

namespace vx_dodo_sdk::python::kit {

void post_to_python(std::function<void()> job);

}  // namespace vx_dodo_sdk::python::kit
