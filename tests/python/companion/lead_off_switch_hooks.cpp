// Hooks for the lead-off tests: ask for a chip switch as the impedance path does, from the
// calling thread (a Python thread belongs to no runtime).
#include "companion.hpp"
#include "eeg_cap/lead_off_switch.hpp"
#include "python/kit/kit.hpp"

#include <cstdint>

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// lead_off_switch(chip, freq, current) -> bool: calls the installed chip-switch callback under
// the slot's mutex; False when none is installed.
PyObject* lead_off_switch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"chip", "freq", "current"};
    auto a = kit::bind("lead_off_switch", names, 3, args, nargs, kwnames);
    auto chip = kit::extract_int<std::uint8_t>(a[0], "chip");
    auto freq = kit::extract_int<std::uint8_t>(a[1], "freq");
    auto current = kit::extract_int<std::uint8_t>(a[2], "current");
    bool called = false;
    // The slot's mutex is a native lock: never waited for with the interpreter lock held.
    kit::without_gil([&] { called = eeg_cap::call_lead_off_switch(chip, freq, current); });
    return kit::check(PyBool_FromLong(called));
  });
}

PyMethodDef fn_lead_off_switch = kit::fastcall_def("lead_off_switch", lead_off_switch,
                                                   "lead_off_switch(chip, freq, current)\n--\n\n", METH_STATIC);
Hook reg_lead_off_switch(&fn_lead_off_switch);

}  // namespace

}  // namespace vx_dodo_sdk::companion
