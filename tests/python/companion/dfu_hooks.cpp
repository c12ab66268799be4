// Hooks for the firmware-update tests: the transfer limits and counters.
#include <chrono>

#include "companion.hpp"
#include "dfu/dfu_flag.hpp"
#include "dfu/dfu_run.hpp"
#include "python/kit/kit.hpp"
#include "utils/tcp_client.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// Both arguments are required and each is read as a uint32 millisecond count. The inactivity
// timeout is set before the read timeout is extracted, so if the second argument fails, the first
// limit has already changed.
PyObject* dfu_limits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"inactivity_ms", "read_timeout_ms"};
    auto a = kit::bind("dfu_limits", names, 2, args, nargs, kwnames);
    dfu::set_dfu_inactivity_timeout(std::chrono::milliseconds(kit::extract_int<std::uint32_t>(a[0], "inactivity_ms")));
    utils::set_tcp_read_timeout(std::chrono::milliseconds(kit::extract_int<std::uint32_t>(a[1], "read_timeout_ms")));
    return kit::none();
  });
}
PyMethodDef def_dfu_limits =
    kit::fastcall_def("dfu_limits", dfu_limits, "dfu_limits(inactivity_ms, read_timeout_ms)\n--\n\n", METH_STATIC);
// Registered as a plain function under the name in its PyMethodDef, like every other Hook in this
// file.
Hook reg_dfu_limits(&def_dfu_limits);

// (transfer tasks still running, dfu_in_progress)
PyObject* dfu_counts(PyObject*, PyObject*) {
  return kit::guard([&] {
    // "(KI)" builds a 2-tuple of an unsigned long long task count and an unsigned int.
    // dfu_in_progress() is cast to unsigned int for the second element.
    return Py_BuildValue("(KI)", static_cast<unsigned long long>(dfu::dfu_tasks_running()),
                         static_cast<unsigned int>(dfu::dfu_in_progress()));
  });
}
PyMethodDef def_dfu_counts = kit::noargs_def("dfu_counts", dfu_counts, "dfu_counts()\n--\n\n", METH_STATIC);
Hook reg_dfu_counts(&def_dfu_counts);

}  // namespace
}  // namespace vx_dodo_sdk::companion
