// Hooks for the impedance tests: start a lead-off session as a client does, feed lead-off
// samples as the message handler does, read the check's state, record chip-switch calls.
#include <mutex>
#include <tuple>
#include <vector>

#include "companion.hpp"
#include "eeg_cap/lead_off.hpp"
#include "eeg_cap/lead_off_switch.hpp"
#include "eeg_cap/settings.hpp"
#include "python/kit/kit.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;

namespace {

// Calls recorded by the installed chip-switch callback. The mutex guards calls because the
// callback and lead_off_switches reach it from whichever threads run them.
struct SwitchLog {
  std::mutex mutex;
  std::vector<std::tuple<int, int, int>> calls;
};
// The log is created on first use and never freed, so a callback still installed late in the
// process finds it valid.
SwitchLog& switch_log() {
  static auto* log = new SwitchLog;
  return *log;
}

// lead_off_begin(loop_check, freq, current): what starting a check does to the pipeline.
PyObject* lead_off_begin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"loop_check", "freq", "current"};
    auto a = kit::bind("lead_off_begin", names, 3, args, nargs, kwnames);
    const bool loop = kit::extract_bool(a[0], "loop_check");
    const auto freq = kit::extract_int<std::uint8_t>(a[1], "freq");
    const auto current = kit::extract_int<std::uint8_t>(a[2], "current");
    // freq and current are read as uint8. The session starts with the GIL released.
    kit::without_gil([&] { eeg_cap::begin_lead_off_session(loop, freq, current); });
    return kit::none();
  });
}

// lead_off_feed(chip, samples): one EegData with lead_off_chip = chip (any 32-bit value) and up
// to four (counter, frame bytes) samples, handed to the impedance path on this thread (the
// impedance callback runs before it returns).
PyObject* lead_off_feed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"chip", "samples"};
    auto a = kit::bind("lead_off_feed", names, 2, args, nargs, kwnames);
    pb::EegData data;
    // The 32-bit value is cast straight into the LeadOffChip enum, so numbers with no named chip
    // reach the impedance path unchanged.
    data.lead_off_chip = static_cast<pb::LeadOffChip>(kit::extract_int<std::uint32_t>(a[0], "chip"));
    const Py_ssize_t n = PySequence_Size(a[1]);
    if (n < 0) throw kit::PyErrSet{};
    // More than four samples are rejected before any sample is built. An error getting the size
    // has already thrown on the line above.
    if (n > 4) kit::raise_value_error("at most four samples");
    // Position i fills sample_(i+1). A None item leaves its slot empty, so [None, (7, b"..")]
    // fills only sample_2.
    std::optional<pb::EegSample>* slots[] = {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4};
    for (Py_ssize_t i = 0; i < n; ++i) {
      kit::Ref item = kit::check_ref(PySequence_GetItem(a[1], i));
      if (item.get() == Py_None) continue;
      // Each non-None item is indexed at 0 and 1: a counter stored as the sample timestamp, and
      // the frame bytes.
      kit::Ref counter = kit::check_ref(PySequence_GetItem(item.get(), 0));
      kit::Ref frame = kit::check_ref(PySequence_GetItem(item.get(), 1));
      *slots[i] = pb::EegSample{.timestamp = kit::extract_int<std::uint32_t>(counter.get(), "samples"),
                                .data = kit::extract_bytes(frame.get(), "samples")};
    }
    // Processing runs with the GIL released and finishes before this call returns, so any
    // chip-switch callback it fires has already recorded its call.
    kit::without_gil([&] { eeg_cap::process_lead_off_samples(data); });
    return kit::none();
  });
}

// lead_off_state() -> dict of the check's state.
PyObject* lead_off_state(PyObject*, PyObject*) {
  return kit::guard([&] {
    // The snapshot is taken with the GIL released; the Python objects are built from it
    // afterwards, with the GIL held again.
    const auto snap = kit::without_gil([] { return eeg_cap::lead_off_snapshot(); });
    kit::Ref values = kit::check_ref(PyList_New(0));
    for (float v : snap.impedance_values) {
      kit::Ref f = kit::check_ref(PyFloat_FromDouble(v));
      if (PyList_Append(values.get(), f.get()) < 0) throw kit::PyErrSet{};
    }
    kit::Ref lengths = kit::check_ref(PyList_New(0));
    for (auto len : snap.window_lengths) {
      kit::Ref l = kit::check_ref(PyLong_FromSize_t(len));
      if (PyList_Append(lengths.get(), l.get()) < 0) throw kit::PyErrSet{};
    }
    // The "O" format adds its own references to the lists and to Py_True or Py_False, so the Refs
    // still release theirs afterwards. discard_count goes through "K" as an unsigned long long.
    return kit::check(Py_BuildValue("{s:i,s:i,s:i,s:O,s:K,s:O,s:O}", "chip", int{snap.current_chip}, "freq",
                                    int{snap.freq}, "current", int{snap.current}, "loop_check",
                                    snap.loop_check ? Py_True : Py_False, "discard_count",
                                    static_cast<unsigned long long>(snap.discard_count), "window_lengths",
                                    lengths.get(), "impedance_values", values.get()));
  });
}

// lead_off_set_win_len(n): the impedance window length as set_cfg stores it.
PyObject* lead_off_set_win_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"n"};
    auto a = kit::bind("lead_off_set_win_len", names, 1, args, nargs, kwnames);
    // Read as a uint64 and passed to set_imp_win_len.
    eeg_cap::set_imp_win_len(kit::extract_int<std::uint64_t>(a[0], "n"));
    return kit::none();
  });
}

// lead_off_record_switches(): installs a chip-switch callback that records its calls.
PyObject* lead_off_record_switches(PyObject*, PyObject*) {
  return kit::guard([&] {
    // The log is cleared before the new callback is installed, so the next lead_off_switches
    // returns only calls made through this callback.
    kit::without_gil([] {
      {
        std::lock_guard lock(switch_log().mutex);
        switch_log().calls.clear();
      }
      eeg_cap::set_lead_off_switch_callback([](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
        std::lock_guard lock(switch_log().mutex);
        switch_log().calls.emplace_back(chip, freq, current);
      });
    });
    return kit::none();
  });
}

// lead_off_switches() -> [(chip, freq, current), ...] recorded since the last call.
PyObject* lead_off_switches(PyObject*, PyObject*) {
  return kit::guard([&] {
    std::vector<std::tuple<int, int, int>> calls;
    {
      std::lock_guard lock(switch_log().mutex);
      // Swapping empties the shared log and releases the lock before any Python object is built,
      // so each call drains what was recorded since the previous one.
      calls.swap(switch_log().calls);
    }
    kit::Ref list = kit::check_ref(PyList_New(0));
    for (const auto& [chip, freq, current] : calls) {
      kit::Ref t = kit::check_ref(Py_BuildValue("(iii)", chip, freq, current));
      if (PyList_Append(list.get(), t.get()) < 0) throw kit::PyErrSet{};
    }
    return list.release();
  });
}

PyMethodDef fn_lead_off_begin =
    kit::fastcall_def("lead_off_begin", lead_off_begin, "lead_off_begin(loop_check, freq, current)\n--\n\n", METH_STATIC);
PyMethodDef fn_lead_off_feed =
    kit::fastcall_def("lead_off_feed", lead_off_feed, "lead_off_feed(chip, samples)\n--\n\n", METH_STATIC);
PyMethodDef fn_lead_off_state = kit::noargs_def("lead_off_state", lead_off_state, "lead_off_state()\n--\n\n", METH_STATIC);
PyMethodDef fn_lead_off_set_win_len =
    kit::fastcall_def("lead_off_set_win_len", lead_off_set_win_len, "lead_off_set_win_len(n)\n--\n\n", METH_STATIC);
PyMethodDef fn_lead_off_record_switches =
    kit::noargs_def("lead_off_record_switches", lead_off_record_switches, "lead_off_record_switches()\n--\n\n", METH_STATIC);
PyMethodDef fn_lead_off_switches =
    kit::noargs_def("lead_off_switches", lead_off_switches, "lead_off_switches()\n--\n\n", METH_STATIC);

// Each of the six lead-off functions registers as a plain function under the name in its
// definition.
Hook reg_begin(&fn_lead_off_begin);
Hook reg_feed(&fn_lead_off_feed);
Hook reg_state(&fn_lead_off_state);
Hook reg_win_len(&fn_lead_off_set_win_len);
Hook reg_record(&fn_lead_off_record_switches);
Hook reg_switches(&fn_lead_off_switches);

}  // namespace

}  // namespace vx_dodo_sdk::companion
