// The Python face of the LSL stream settings: LslConfig and LslInletConfig, two value holders
// whose fields are read-write properties.
#include <Python.h>

#include "lsl/config.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vx_dodo_sdk::python {

namespace {

// Payload of LslConfig. The property getters and setters reach its fields through
// obj->payload.config.*Member.
struct LslConfigPy {
  lsl::LslConfig config;
  static kit::TypeDef type_def();
};
// Payload of LslInletConfig. It is reached the same way as LslConfigPy, through the config member.
struct LslInletConfigPy {
  lsl::LslInletConfig config;
  static kit::TypeDef type_def();
};
using LslConfigClass = kit::PyClass<LslConfigPy>;
using LslInletConfigClass = kit::PyClass<LslInletConfigPy>;

// Conversions of one field type between Python and native.
struct StrField {
  static PyObject* to_py(const std::string& v) { return kit::to_py(v); }
  static std::string from_py(PyObject* o, const char* name) { return kit::extract_str(o, name); }
};
// None and an empty optional map to each other in both directions. Any other value must be a str.
struct OptStrField {
  static PyObject* to_py(const std::optional<std::string>& v) { return v ? kit::to_py(*v) : kit::none(); }
  static std::optional<std::string> from_py(PyObject* o, const char* name) {
    return kit::extract_optional(o, [&](PyObject* x) { return kit::extract_str(x, name); });
  }
};
// The setter takes the whole uint64 range. The constructor's narrower limit is applied separately
// in new_lsl_config.
struct U64Field {
  static PyObject* to_py(std::uint64_t v) { return kit::check(PyLong_FromUnsignedLongLong(v)); }
  static std::uint64_t from_py(PyObject* o, const char* name) { return kit::extract_int<std::uint64_t>(o, name); }
};
struct F64Field {
  static PyObject* to_py(double v) { return kit::check(PyFloat_FromDouble(v)); }
  static double from_py(PyObject* o, const char* name) { return kit::extract_f64(o, name); }
};

// Getter for the property whose native field is Member, a pointer to a member of the config
// struct. It checks self's type, then reads under a shared borrow and converts with Conv.
template <class Class, class Conv, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return kit::guard([&] {
    auto* obj = Class::self(self);
    kit::SharedBorrow b(obj->borrow);
    return Conv::to_py(obj->payload.config.*Member);
  });
}

// closure is the property name put there by field(), so conversion errors name the attribute. A
// null value means `del obj.attr`, which is refused. The value is converted before the exclusive
// borrow is taken, so a failed conversion leaves the field unchanged and the borrow covers only
// the store.
template <class Class, class Conv, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return kit::guard_or(-1, [&] {
    auto* obj = Class::self(self);
    const char* name = static_cast<const char*>(closure);
    if (!value) kit::raise_type_error("can't delete attribute");
    auto v = Conv::from_py(value, name);
    kit::ExclusiveBorrow b(obj->borrow);
    obj->payload.config.*Member = std::move(v);
    return 0;
  });
}

// Builds one read-write property with no doc. The name is also passed as the closure so set_field
// can report it.
template <class Class, class Conv, auto Member>
PyGetSetDef field(const char* name) {
  return {name, &get_field<Class, Conv, Member>, &set_field<Class, Conv, Member>, nullptr,
          const_cast<char*>(name)};
}

// No argument is required (minimum 0), and any left out keeps LslConfig's default. Example:
// LslConfig(sample_rate=500.0) binds only a[3], so the other four fields stay at their defaults.
PyObject* new_lsl_config(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"stream_name", "stream_type", "channel_count", "sample_rate",
                                            "source_id"};
    auto a = kit::bind_new("LslConfig.__new__", names, 0, args, kwargs);
    lsl::LslConfig c;
    if (a[0]) c.stream_name = kit::extract_str(a[0], "stream_name");
    if (a[1]) c.stream_type = kit::extract_str(a[1], "stream_type");
    // The constructor takes a 32-bit count; the property setter the full field.
    if (a[2]) c.channel_count = kit::extract_int<std::uint32_t>(a[2], "channel_count");
    if (a[3]) c.sample_rate = kit::extract_f64(a[3], "sample_rate");
    if (a[4]) c.source_id = kit::extract_str(a[4], "source_id");
    return LslConfigClass::make(subtype, {std::move(c)}).release();
  });
}

// stream_name always goes through OptStrField::from_py, the same conversion as its setter, so an
// explicit None is accepted. The other two fields are set only when given.
PyObject* new_lsl_inlet_config(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"stream_name", "stream_type", "resolve_timeout"};
    auto a = kit::bind_new("LslInletConfig.__new__", names, 0, args, kwargs);
    lsl::LslInletConfig c;
    c.stream_name = OptStrField::from_py(a[0], "stream_name");
    if (a[1]) c.stream_type = kit::extract_str(a[1], "stream_type");
    if (a[2]) c.resolve_timeout = kit::extract_f64(a[2], "resolve_timeout");
    return LslInletConfigClass::make(subtype, {std::move(c)}).release();
  });
}

// Class in builtins, with __new__ as its only slot and five properties. channel_count uses
// U64Field, so assigning after construction accepts values the constructor would refuse.
kit::TypeDef LslConfigPy::type_def() {
  using C = LslConfigClass;
  using R = lsl::LslConfig;
  kit::TypeDef def;
  def.name = "builtins.LslConfig";
  def.doc =
      "LslConfig(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)\n--\n\n"
      "LSL流配置";
  // Without this slot the builder would refuse instantiation. new_lsl_config handles both the
  // argument binding and the defaults.
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_lsl_config)}};
  def.getset = {field<C, StrField, &R::stream_name>("stream_name"),
                field<C, StrField, &R::stream_type>("stream_type"),
                field<C, U64Field, &R::channel_count>("channel_count"),
                field<C, F64Field, &R::sample_rate>("sample_rate"),
                field<C, StrField, &R::source_id>("source_id")};
  return def;
}

kit::TypeDef LslInletConfigPy::type_def() {
  using C = LslInletConfigClass;
  using R = lsl::LslInletConfig;
  kit::TypeDef def;
  // The name is in builtins, like LslConfig, not in the extension module's dotted path.
  def.name = "builtins.LslInletConfig";
  def.doc = "LslInletConfig(stream_name=None, stream_type=..., resolve_timeout=5.0)\n--\n\nLSL Inlet 配置";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_lsl_inlet_config)}};
  // Field order here sets only the property order. Constructor argument order comes from the names
  // array in new_lsl_inlet_config.
  def.getset = {field<C, OptStrField, &R::stream_name>("stream_name"),
                field<C, StrField, &R::stream_type>("stream_type"),
                field<C, F64Field, &R::resolve_timeout>("resolve_timeout")};
  return def;
}

}  // namespace

// Accessor used by the module's registration table. The first call builds the type and later calls
// return the same borrowed pointer.
PyTypeObject* type_lsl_config() { return LslConfigClass::type(); }
PyTypeObject* type_lsl_inlet_config() { return LslInletConfigClass::type(); }

}  // namespace vx_dodo_sdk::python
