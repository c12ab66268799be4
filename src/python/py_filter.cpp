// SosFilter and NotchFilter: immutable section lists applied zero-phase to whole signals.
// `apply` borrows the instance shared and filters a copy without the interpreter lock, so
// several threads may filter with one object at once.
#include "data_handler/filter_sos.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python {

namespace {

namespace dh = data_handler;

// Payload of SosFilter. The class has no __new__ slot, so its instances come only from the static
// create_* methods through make_sos.
struct SosFilterPy {
  dh::SosList sections;
  static kit::TypeDef type_def();
};
using SosFilterClass = kit::PyClass<SosFilterPy>;

// Payload of NotchFilter, designed once in __new__ and never changed afterwards.
struct NotchFilterPy {
  dh::SosList sections;
  static kit::TypeDef type_def();
};
using NotchFilterClass = kit::PyClass<NotchFilterPy>;

// Filters in this thread's reusable workspace and builds the list straight from it: for long
// signals a fresh result buffer per call would cost more in page faults than the filtering.
PyObject* zero_phase_list(const std::vector<double>& signal, const dh::SosList& sections) {
  // One buffer per thread, reused across calls. release_large_workspace decides afterwards whether
  // its memory is kept.
  thread_local std::vector<double> workspace;
  auto r = [&] {
    // The interpreter lock is released only around the filtering, which touches just the copied
    // signal and the section list. The AllowThreads guard ends with the lambda, before any Python
    // object is created.
    kit::AllowThreads unlocked;
    return dh::sosfiltfilt(signal, sections, workspace);
  }();
  // A filtering failure becomes a Panic only after the lock has been reacquired.
  if (!r) throw kit::Panic(r.error());
  PyObject* list = kit::to_py_list(*r);
  // This comes after the list is built, because the result is read out of the workspace.
  dh::release_large_workspace(workspace);
  return list;
}

// The shared borrow is taken before argument binding and held through the filtering. Several
// threads may hold it at once, but an exclusive borrow cannot start meanwhile.
template <class Class>
PyObject* apply_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto* obj = Class::self(self);
    kit::SharedBorrow borrow(obj->borrow);
    static constexpr const char* names[] = {"signal"};
    auto a = kit::bind("apply", names, 1, args, nargs, kwnames);
    // The signal is extracted into a native vector while the lock is held, so the unlocked
    // filtering never reads a Python object.
    const std::vector<double> signal = kit::extract_f64_vec(a[0], "signal");
    return zero_phase_list(signal, obj->payload.sections);
  });
}

using Design2 = Expected<dh::SosList, std::string> (*)(unsigned, double, double);
using Design3 = Expected<dh::SosList, std::string> (*)(unsigned, double, double, double);

// A design failure's message becomes a Panic. A success is wrapped as an instance of SosFilter
// itself, never a subclass.
PyObject* make_sos(Expected<dh::SosList, std::string> design) {
  if (!design) throw kit::Panic(design.error());
  return SosFilterClass::make({std::move(*design)}).release();
}

// func names the method in argument errors, and edge is the third parameter's name ("lowcut" or
// "highcut"). The names array is not static because edge varies per caller. All three arguments
// are required.
template <Design2 D>
PyObject* create_one_edge(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* func,
                          const char* edge) {
  return kit::guard([&] {
    const char* const names[] = {"order", "fs", edge};
    auto a = kit::bind(func, names, 3, args, nargs, kwnames);
    // order must fit a uint32. fs and the cutoff are passed to the design function unchecked here.
    const auto order = kit::extract_int<std::uint32_t>(a[0], "order");
    const double fs = kit::extract_f64(a[1], "fs"), cut = kit::extract_f64(a[2], edge);
    return make_sos(D(order, fs, cut));
  });
}

// Shared by band-pass and band-stop. All four arguments are required, and the design function D
// checks the edges.
template <Design3 D>
PyObject* create_two_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* func) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"order", "fs", "lowcut", "highcut"};
    auto a = kit::bind(func, names, 4, args, nargs, kwnames);
    const auto order = kit::extract_int<std::uint32_t>(a[0], "order");
    const double fs = kit::extract_f64(a[1], "fs"), low = kit::extract_f64(a[2], "lowcut"),
                 high = kit::extract_f64(a[3], "highcut");
    return make_sos(D(order, fs, low, high));
  });
}

// Low-pass names its single edge "lowcut". High-pass below names it "highcut".
PyObject* create_low_pass(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create_one_edge<&dh::design_low_pass_sos>(s, a, n, k, "create_low_pass", "lowcut");
}
PyObject* create_high_pass(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create_one_edge<&dh::design_high_pass_sos>(s, a, n, k, "create_high_pass", "highcut");
}
PyObject* create_band_pass(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create_two_edges<&dh::design_band_pass_sos>(s, a, n, k, "create_band_pass");
}
PyObject* create_band_stop(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create_two_edges<&dh::design_band_stop_sos>(s, a, n, k, "create_band_stop");
}

// design_notch_sos returns the sections directly rather than an Expected, so this constructor has
// no design-error branch.
PyObject* new_notch(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"f0", "fs", "quality"};
    auto a = kit::bind_new("NotchFilter.__new__", names, 3, args, kwargs);
    const double f0 = kit::extract_f64(a[0], "f0"), fs = kit::extract_f64(a[1], "fs"),
                 q = kit::extract_f64(a[2], "quality");
    // subtype is passed through, so a call on a subclass yields an instance of that subclass.
    return NotchFilterClass::make(subtype, {dh::design_notch_sos(f0, fs, q)}).release();
  });
}

kit::TypeDef SosFilterPy::type_def() {
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.SosFilter";
  // An empty doc means no doc slot, so __doc__ is None. With no slots at all there is no tp_new,
  // and calling SosFilter() is refused.
  def.doc = "";
  // The four create_* entries are static methods, called on the class, and each returns a new
  // SosFilter.
  def.methods = {
      kit::fastcall_def("create_low_pass", &create_low_pass, "create_low_pass(order, fs, lowcut)\n--\n\n", METH_STATIC),
      kit::fastcall_def("create_high_pass", &create_high_pass, "create_high_pass(order, fs, highcut)\n--\n\n",
                        METH_STATIC),
      kit::fastcall_def("create_band_pass", &create_band_pass,
                        "create_band_pass(order, fs, lowcut, highcut)\n--\n\n", METH_STATIC),
      kit::fastcall_def("create_band_stop", &create_band_stop,
                        "create_band_stop(order, fs, lowcut, highcut)\n--\n\n", METH_STATIC),
      kit::fastcall_def("apply", &apply_method<SosFilterClass>, "apply($self, signal)\n--\n\n"),
  };
  return def;
}

kit::TypeDef NotchFilterPy::type_def() {
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.NotchFilter";
  def.doc = "NotchFilter(f0, fs, quality)\n--\n\n";
  // Unlike SosFilter, NotchFilter is built directly by calling the class.
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_notch)}};
  def.methods = {kit::fastcall_def("apply", &apply_method<NotchFilterClass>, "apply($self, signal)\n--\n\n")};
  return def;
}

}  // namespace

// Registration accessors. Each type is built on its first request.
PyTypeObject* type_notch_filter() { return NotchFilterClass::type(); }
PyTypeObject* type_sos_filter() { return SosFilterClass::type(); }

}  // namespace vx_dodo_sdk::python
