// Hooks into the delivery thread.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "companion.hpp"
#include "python/kit/delivery.hpp"
#include "python/kit/kit.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// post_failing_python_job(text): hands the delivery thread a job that throws
// std::runtime_error(text).
PyObject* post_failing_python_job(PyObject*, PyObject* arg) {
  return kit::guard([&] {
    std::string text = kit::extract_str(arg, "text");
    kit::post_to_python([text] { throw std::runtime_error(text); });
    return kit::none();
  });
}
PyMethodDef def_post_failing = {"post_failing_python_job", post_failing_python_job, METH_O | METH_STATIC,
                                "post_failing_python_job(text)\n--\n\n"};
Hook reg_post_failing(&def_post_failing);

// delivery_stall_limit_ms(ms) -> int: sets how long a blocking call waits for a delivery thread
// that finishes no job; returns the previous limit.
PyObject* delivery_stall_limit_ms(PyObject*, PyObject* arg) {
  return kit::guard([&] {
    auto ms = kit::extract_int<std::int64_t>(arg, "ms");
    auto old = kit::set_delivery_stall_limit(std::chrono::milliseconds(ms));
    return kit::check(PyLong_FromLongLong(old.count()));
  });
}
PyMethodDef def_stall_limit = {"delivery_stall_limit_ms", delivery_stall_limit_ms, METH_O,
                               "delivery_stall_limit_ms(ms)\n--\n\n"};
Hook reg_stall_limit(&def_stall_limit);

}  // namespace
}  // namespace vx_dodo_sdk::companion
