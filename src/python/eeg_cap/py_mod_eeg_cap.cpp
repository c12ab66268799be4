// Module functions of the EEG pipeline.
#include "data_handler/enums.hpp"
#include "data_handler/fft.hpp"
#include "data_handler/filter.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python {

// ---- filters and spectrum ------------------------------------------------------------------------
// The channel functions convert everything first, then run the bank without the interpreter lock:
// the banks' locks may be held by the parsing thread or by set_env_noise_cfg, and none of their
// holders ever needs the interpreter.

namespace {

namespace dh = data_handler;

// Each row pairs a Python member name with an integer. py_set_env_noise_cfg casts the extracted
// integer straight to dh::NoiseTypes, so these numbers must stay equal to that enum's values. A
// row added here without a matching enumerator would pass extraction and reach the filter as an
// out-of-range enum.
constexpr kit::EnumRow kNoiseTypeRows[] = {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}};
// The doc string follows CPython's "signature, then --" layout, so the line before "--" becomes
// the type's text signature. full_name gives the module-qualified name that Python shows.
constexpr kit::EnumDef kNoiseTypes{.full_name = "vx_dodo_sdk._vx_dodo_sdk.NoiseTypes",
                                   .doc = "NoiseTypes(value)\n--\n\n",
                                   .rows = kNoiseTypeRows};
using NoiseTypesClass = kit::EnumClass<kNoiseTypes>;
// This is a compile-time check, so dh::noise_type_from_value must stay constexpr. The build stops
// if that function ever maps 258 to anything other than FIFTY_AND_SIXTY.
static_assert(dh::noise_type_from_value(258) == dh::NoiseTypes::FIFTY_AND_SIXTY);

// This is the shared body of every channel function. It binds two required arguments, data and
// channel. It converts them while the interpreter lock is held, because reading Python objects
// needs it. It runs `core` with the lock released, then raises kit::Panic on an error result or
// returns a new list. For example, remove_env_noise([1.0, 2.0], 3) gives core({1.0, 2.0}, 3).
template <class Core>
PyObject* run_channel_function(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               Core core) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"data", "channel"};
    auto a = kit::bind(name, names, 2, args, nargs, kwnames);
    std::vector<double> data = kit::extract_f64_vec(a[0], "data");
    const auto channel = kit::extract_int<std::uint64_t>(a[1], "channel");
    // The lambda is invoked at once so that AllowThreads is destroyed at its closing brace. That
    // retakes the interpreter lock before r is inspected and before to_py_list creates Python
    // objects.
    auto r = [&] {
      kit::AllowThreads unlocked;
      return core(std::move(data), channel);
    }();
    if (!r) throw kit::Panic(r.error());
    return kit::to_py_list(*r);
  });
}

// This adapter is for bank functions that take the vector by value. The lambda moves its own
// vector in, so the samples are not copied a second time.
template <dh::ChannelResult (*F)(std::vector<double>, std::uint64_t)>
auto stateful() {
  return [](std::vector<double> d, std::uint64_t c) { return F(std::move(d), c); };
}
// This adapter is for functions that take a span. The lambda's vector parameter outlives the call,
// so the span F receives stays valid for the whole call.
template <dh::ChannelResult (*F)(std::span<const double>, std::uint64_t)>
auto zero_phase() {
  return [](std::vector<double> d, std::uint64_t c) { return F(d, c); };
}

// The macro defines py_<name>, which forwards to dh::<name>. The same name string is used in
// argument errors. If the adapter's pointer type does not exactly match dh::<name>'s signature,
// the template argument is rejected at compile time.
#define VX_CHANNEL_FUNCTION(name, adapter)                                                          \
  PyObject* py_##name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
    return run_channel_function(#name, args, nargs, kwnames, adapter<&dh::name>());                 \
  }
// Each adapter must match the signature of its bank function: stateful for a vector by value,
// zero_phase for a span.
VX_CHANNEL_FUNCTION(remove_env_noise, stateful)
VX_CHANNEL_FUNCTION(remove_env_noise_notch, zero_phase)
VX_CHANNEL_FUNCTION(remove_env_noise_sosfiltfilt, zero_phase)
VX_CHANNEL_FUNCTION(apply_impendance_filter, stateful)
VX_CHANNEL_FUNCTION(apply_impendance_sosfiltfilt, zero_phase)
VX_CHANNEL_FUNCTION(apply_eeg_filter, stateful)
VX_CHANNEL_FUNCTION(apply_eeg_sosfiltfilt, zero_phase)
VX_CHANNEL_FUNCTION(apply_lowpass_filter, zero_phase)
VX_CHANNEL_FUNCTION(apply_highpass_filter, zero_phase)
VX_CHANNEL_FUNCTION(apply_bandpass_filter, zero_phase)
VX_CHANNEL_FUNCTION(apply_bandstop_filter, zero_phase)
#undef VX_CHANNEL_FUNCTION

PyObject* py_set_env_noise_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"noise_type", "fs"};
    auto a = kit::bind("set_env_noise_cfg", names, 2, args, nargs, kwnames);
    // Both arguments are converted before the lock is released. A bad noise_type or fs raises
    // before the noise banks are touched.
    const auto type = static_cast<dh::NoiseTypes>(NoiseTypesClass::extract(a[0], "noise_type"));
    const double fs = kit::extract_f64(a[1], "fs");
    // As in run_channel_function, the lock is released only around the native call and is retaken
    // before the result is checked.
    auto r = [&] {
      kit::AllowThreads unlocked;
      return dh::set_env_noise_cfg(type, fs);
    }();
    if (!r) throw kit::Panic(r.error());
    return kit::none();
  });
}

// Unlike the channel functions, this keeps the interpreter lock for the whole transform and
// returns a two-item tuple of (frequencies, amplitudes).
PyObject* py_calculate_fft_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"data", "fs"};
    auto a = kit::bind("calculate_fft_data", names, 2, args, nargs, kwnames);
    const std::vector<double> data = kit::extract_f64_vec(a[0], "data");
    const double fs = kit::extract_f64(a[1], "fs");
    const dh::Spectrum s = dh::calculate_fft_data(data, fs);
    // The lists are held in Refs, so a failure while building amps still releases freqs.
    // PyTuple_Pack takes its own references, and the Refs drop theirs when the scope ends.
    kit::Ref freqs = kit::check_ref(kit::to_py_list(s.frequencies));
    kit::Ref amps = kit::check_ref(kit::to_py_list(s.amplitudes));
    return kit::check(PyTuple_Pack(2, freqs.get(), amps.get()));
  });
}

}  // namespace

// This returns the NoiseTypes class object built from kNoiseTypes.
PyTypeObject* type_noise_types() { return NoiseTypesClass::type(); }

// String-literal concatenation builds the doc. For example, VX_DEF(calculate_fft_data, "(data,
// fs)") yields "calculate_fft_data(data, fs)\n--\n\n" together with fn_calculate_fft_data bound to
// py_calculate_fft_data.
#define VX_DEF(name, sig) \
  PyMethodDef fn_##name = kit::fastcall_def(#name, py_##name, #name sig "\n--\n\n");
VX_DEF(set_env_noise_cfg, "(noise_type, fs)")
VX_DEF(remove_env_noise, "(data, channel)")
VX_DEF(remove_env_noise_notch, "(data, channel)")
VX_DEF(remove_env_noise_sosfiltfilt, "(data, channel)")
VX_DEF(calculate_fft_data, "(data, fs)")
VX_DEF(apply_impendance_filter, "(data, channel)")
VX_DEF(apply_impendance_sosfiltfilt, "(data, channel)")
VX_DEF(apply_eeg_filter, "(data, channel)")
VX_DEF(apply_eeg_sosfiltfilt, "(data, channel)")
VX_DEF(apply_lowpass_filter, "(data, channel)")
VX_DEF(apply_highpass_filter, "(data, channel)")
VX_DEF(apply_bandpass_filter, "(data, channel)")
VX_DEF(apply_bandstop_filter, "(data, channel)")
#undef VX_DEF

}  // namespace vx_dodo_sdk::python
