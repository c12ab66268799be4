// Hooks into the delivery thread.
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

}  // namespace
}  // namespace vx_dodo_sdk::companion
