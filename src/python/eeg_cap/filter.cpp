// The four stateful Butterworth classes. Each instance owns one native record; `filter` and
// `apply` take it exclusively and change only its delay line. Arguments are converted completely
// before the first step, so a refused argument leaves the delay line untouched.
#include "data_handler/filter_butterworth.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python {

namespace {

namespace dh = data_handler;

// Payload of one Python filter class: the filter record, held by value, whose delay line persists
// between calls.
template <class Record>
struct FilterPy {
  Record record;
  static kit::TypeDef type_def();
};

template <class Record>
using FilterClass = kit::PyClass<FilterPy<Record>>;

// The exclusive borrow is taken before the arguments are bound and held until the list is built,
// so no other call reads or steps this record meanwhile.
template <class Record>
PyObject* filter_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto* obj = FilterClass<Record>::self(self);
    kit::ExclusiveBorrow borrow(obj->borrow);
    static constexpr const char* names[] = {"iter"};
    auto a = kit::bind("filter", names, 1, args, nargs, kwnames);
    std::vector<double> data = kit::extract_f64_vec(a[0], "iter");
    // The record filters the converted samples in place; the same vector, now changed, is returned
    // as a new Python list.
    obj->payload.record.filter(data);
    return kit::to_py_list(data);
  });
}

template <class Record>
PyObject* apply_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto* obj = FilterClass<Record>::self(self);
    kit::ExclusiveBorrow borrow(obj->borrow);
    static constexpr const char* names[] = {"input"};
    auto a = kit::bind("apply", names, 1, args, nargs, kwnames);
    // One sample in, one filtered sample out, each call advancing the delay line by a single step.
    const double x = kit::extract_f64(a[0], "input");
    return kit::check(PyFloat_FromDouble(obj->payload.record.apply(x)));
  });
}

// One getter function per double member of the record, reading it under a shared borrow.
template <class Record, double Record::*Field>
PyObject* get_field(PyObject* self, void*) {
  return kit::guard([&] {
    auto* obj = FilterClass<Record>::self(self);
    kit::SharedBorrow borrow(obj->borrow);
    return kit::check(PyFloat_FromDouble(obj->payload.record.*Field));
  });
}

// A getset row with no setter, so every coefficient and delay-line value is read-only from Python.
template <class Record, double Record::*Field>
PyGetSetDef field_getter(const char* name) {
  return {name, reinterpret_cast<::getter>(&get_field<Record, Field>), nullptr, nullptr, nullptr};
}

// The low-pass design returns the record directly, so this constructor has no design-failure path,
// unlike new_band.
PyObject* new_low_pass(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"fs", "fl"};
    auto a = kit::bind_new("LowPassFilter.__new__", names, 2, args, kwargs);
    const double fs = kit::extract_f64(a[0], "fs"), fl = kit::extract_f64(a[1], "fl");
    // `subtype` is passed on, so a Python subclass of LowPassFilter gets an instance of its own
    // type.
    return FilterClass<dh::LowPassFilter>::make(subtype, {dh::LowPassFilter::design(fs, fl)}).release();
  });
}

PyObject* new_high_pass(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"fs", "fu"};
    auto a = kit::bind_new("HighPassFilter.__new__", names, 2, args, kwargs);
    const double fs = kit::extract_f64(a[0], "fs"), fu = kit::extract_f64(a[1], "fu");
    return FilterClass<dh::HighPassFilter>::make(subtype, {dh::HighPassFilter::design(fs, fu)}).release();
  });
}

// `func` names the constructor in argument-binding errors; all three frequencies must be given.
template <class Record>
PyObject* new_band(PyTypeObject* subtype, PyObject* args, PyObject* kwargs, const char* func) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"fs", "fl", "fu"};
    auto a = kit::bind_new(func, names, 3, args, kwargs);
    const double fs = kit::extract_f64(a[0], "fs"), fl = kit::extract_f64(a[1], "fl"),
                 fu = kit::extract_f64(a[2], "fu");
    auto design = Record::design(fs, fl, fu);
    // A refused design is raised as kit::Panic carrying the design's error text, and no object is
    // made.
    if (!design) throw kit::Panic(design.error());
    return FilterClass<Record>::make(subtype, {*design}).release();
  });
}
PyObject* new_band_pass(PyTypeObject* t, PyObject* a, PyObject* k) {
  return new_band<dh::BandPassFilter>(t, a, k, "BandPassFilter.__new__");
}
PyObject* new_band_stop(PyTypeObject* t, PyObject* a, PyObject* k) {
  return new_band<dh::BandStopFilter>(t, a, k, "BandStopFilter.__new__");
}

// All four classes share the same two methods, `filter` and `apply`.
template <class Record>
std::vector<PyMethodDef> methods() {
  return {kit::fastcall_def("filter", &filter_method<Record>, "filter($self, iter)\n--\n\n"),
          kit::fastcall_def("apply", &apply_method<Record>, "apply($self, input)\n--\n\n")};
}

// Six attributes: `a` and d1–d2, plus the delay line w0–w2.
template <class Record>
std::vector<PyGetSetDef> two_pole_getters() {
  using R = Record;
  return {field_getter<R, &R::a>("a"),   field_getter<R, &R::d1>("d1"), field_getter<R, &R::d2>("d2"),
          field_getter<R, &R::w0>("w0"), field_getter<R, &R::w1>("w1"), field_getter<R, &R::w2>("w2")};
}

// Ten attributes: `a` and d1–d4, plus the delay line w0–w4.
template <class Record>
std::vector<PyGetSetDef> four_pole_getters() {
  using R = Record;
  return {field_getter<R, &R::a>("a"),   field_getter<R, &R::d1>("d1"), field_getter<R, &R::d2>("d2"), field_getter<R, &R::d3>("d3"),
          field_getter<R, &R::d4>("d4"), field_getter<R, &R::w0>("w0"), field_getter<R, &R::w1>("w1"), field_getter<R, &R::w2>("w2"),
          field_getter<R, &R::w3>("w3"), field_getter<R, &R::w4>("w4")};
}

}  // namespace

template <>
kit::TypeDef FilterPy<dh::LowPassFilter>::type_def() {
  kit::TypeDef def;
  def.name = "builtins.LowPassFilter";
  def.doc = "LowPassFilter(fs, fl)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_low_pass)}};
  def.methods = methods<dh::LowPassFilter>();
  def.getset = two_pole_getters<dh::LowPassFilter>();
  return def;
}

template <>
kit::TypeDef FilterPy<dh::HighPassFilter>::type_def() {
  kit::TypeDef def;
  def.name = "builtins.HighPassFilter";
  def.doc = "HighPassFilter(fs, fu)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_high_pass)}};
  def.methods = methods<dh::HighPassFilter>();
  def.getset = two_pole_getters<dh::HighPassFilter>();
  return def;
}

template <>
kit::TypeDef FilterPy<dh::BandPassFilter>::type_def() {
  kit::TypeDef def;
  def.name = "builtins.BandPassFilter";
  def.doc = "BandPassFilter(fs, fl, fu)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_band_pass)}};
  def.methods = methods<dh::BandPassFilter>();
  def.getset = four_pole_getters<dh::BandPassFilter>();
  return def;
}

template <>
kit::TypeDef FilterPy<dh::BandStopFilter>::type_def() {
  using R = dh::BandStopFilter;
  kit::TypeDef def;
  def.name = "builtins.BandStopFilter";
  def.doc = "BandStopFilter(fs, fl, fu)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_band_stop)}};
  def.methods = methods<R>();
  def.getset = four_pole_getters<R>();
  // Band-stop adds `r` and `s` to the four-pole set, making twelve attributes.
  def.getset.push_back(field_getter<R, &R::r>("r"));
  def.getset.push_back(field_getter<R, &R::s>("s"));
  return def;
}

// Type accessors for the registry, one per filter class.
PyTypeObject* type_low_pass_filter() { return FilterClass<dh::LowPassFilter>::type(); }
PyTypeObject* type_high_pass_filter() { return FilterClass<dh::HighPassFilter>::type(); }
PyTypeObject* type_band_pass_filter() { return FilterClass<dh::BandPassFilter>::type(); }
PyTypeObject* type_band_stop_filter() { return FilterClass<dh::BandStopFilter>::type(); }

}  // namespace vx_dodo_sdk::python
