// Enumeration classes driven by a row table.
//
// An instance holds one byte, the row value. Each row has one shared instance, set as a class
// attribute in declaration order. Such a class supports repr ("Class.Row"), int(), the read-only
// `int_value` (unless disabled) and == / != against its own rows or ints 0..255; every other
// comparison answers NotImplemented, and it has no hash. The constructor (when enabled) takes one
// `value`, keeps its low 8 bits and maps values without a row through `normalise` (by default to
// the row with value 0).
//
//   inline constexpr kit::EnumRow kRateRows[] = {{"SR_None", 0}, {"SR_250Hz", 1}};
//   inline constexpr kit::EnumDef kRateDef{"vx_dodo_sdk._vx_dodo_sdk.EegSampleRate",
//                                          "EegSampleRate(value)\n--\n\n", kRateRows};
//   using EegSampleRateClass = kit::EnumClass<kRateDef>;
//   EegSampleRateClass::type(); EegSampleRateClass::extract(obj, "fs");
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "python/kit/args.hpp"
#include "python/kit/type_builder.hpp"

namespace vx_dodo_sdk::python::kit {

struct EnumRow {
  const char* name;
  std::uint8_t value;
};

struct EnumDef {
  const char* full_name;  // "vx_dodo_sdk._vx_dodo_sdk.Name" or "builtins.Name"
  const char* doc;        // "" for no doc slot
  std::span<const EnumRow> rows;
  bool constructible = true;
  bool int_value_getter = true;
  // Maps the low byte of a constructor argument to a row value; nullptr: the row with that
  // value, or the row with value 0.
  std::uint8_t (*normalise)(std::uint8_t) = nullptr;
};

struct EnumValue {
  std::uint8_t value;
};

template <const EnumDef& D>
class EnumClass {
 public:
  using Object = Instance<EnumValue>;

  // Borrowed reference to the class (built with its row instances on first use).
  static PyTypeObject* type() { return Class::type(); }
  static const char* name() { return Class::name(); }

  // The shared instance of the row with this value (new reference).
  static Ref row(std::uint8_t value) {
    type();
    for (size_t i = 0; i < D.rows.size(); ++i)
      if (D.rows[i].value == value) return Ref::borrow(row_cells()[i]);
    raise_value_error("no such row");
  }

  static bool check(PyObject* o) { return is_instance_of(o, type()); }
  // The row value of an argument that must be an instance of this class.
  static std::uint8_t extract(PyObject* o, const char* arg) {
    return Class::downcast(o, arg)->payload.value;
  }
  static std::optional<std::uint8_t> extract_optional(PyObject* o, const char* arg) {
    if (!o || o == Py_None) return std::nullopt;
    return extract(o, arg);
  }
  // A new (non-row) instance with the normalised value.
  static Ref make(std::uint8_t value) { return Class::make(EnumValue{normalise(value)}); }

  static std::uint8_t normalise(std::uint8_t low_byte) {
    if (D.normalise) return D.normalise(low_byte);
    for (const auto& r : D.rows)
      if (r.value == low_byte) return low_byte;
    return 0;
  }

 private:
  struct Payload : EnumValue {
    static TypeDef type_def() {
      TypeDef def;
      def.name = D.full_name;
      def.doc = D.doc;
      def.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr)},
                   {Py_nb_int, reinterpret_cast<void*>(&to_int)},
                   {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)}};
      if (D.constructible) def.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&construct)});
      if (D.int_value_getter)
        def.getset.push_back({"int_value", reinterpret_cast<getter>(&int_value), nullptr, nullptr, nullptr});
      for (size_t i = 0; i < D.rows.size(); ++i) def.class_attrs.push_back({D.rows[i].name, row_maker(i)});
      return def;
    }
  };
  using Class = PyClass<Payload>;
  static_assert(D.rows.size() <= 256);

  static std::array<PyObject*, 256>& row_cells() {
    static std::array<PyObject*, 256> cells{};  // one instance per row, kept for the process
    return cells;
  }

  template <size_t I>
  static Ref make_row(PyTypeObject* type) {
    PyObject*& cell = row_cells()[I];
    if (!cell) cell = make_instance<Payload>(type, Payload{{D.rows[I].value}}).release();
    return Ref::borrow(cell);
  }
  static Ref (*row_maker(size_t i))(PyTypeObject*) {
    static constexpr auto makers = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<Ref (*)(PyTypeObject*), sizeof...(I)>{&make_row<I>...};
    }(std::make_index_sequence<D.rows.size()>{});
    return makers[i];
  }

  static std::uint8_t value_of(PyObject* self) {
    auto* obj = Class::unchecked(self);
    SharedBorrow borrow(obj->borrow);
    return obj->payload.value;
  }

  static const std::string& repr_text(std::uint8_t value) {
    static const auto* texts = [] {
      auto* t = new std::array<std::string, 256>();
      for (const auto& r : D.rows) (*t)[r.value] = std::string(Class::name()) + "." + r.name;
      return t;
    }();
    return (*texts)[value];
  }

  static PyObject* repr(PyObject* self) {
    return guard([&] {
      const std::string& text = repr_text(value_of(self));
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
  }
  static PyObject* to_int(PyObject* self) {
    return guard([&] { return PyLong_FromLong(value_of(self)); });
  }
  static PyObject* int_value(PyObject* self, void*) { return to_int(self); }

  static PyObject* construct(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guard([&] {
      static const std::string func = std::string(Class::name()) + ".__new__";
      static constexpr const char* names[] = {"value"};
      auto bound = bind_new(func.c_str(), names, 1, args, kwargs);
      long v = PyLong_AsLong(bound[0]);
      if (v == -1 && PyErr_Occurred()) reraise_with_argument("value");
      auto low = static_cast<std::uint8_t>(static_cast<unsigned long>(v) & 0xFFu);
      return Class::make(subtype, Payload{{normalise(low)}}).release();
    });
  }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
      auto* obj = Class::unchecked(self);
      std::int64_t cur = obj->borrow.load();
      if (cur == -1) Py_RETURN_NOTIMPLEMENTED;
      const std::uint8_t mine = obj->payload.value;
      if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
      long theirs;
      if (is_instance_of(other, type())) {
        theirs = Class::unchecked(other)->payload.value;
      } else {
        theirs = PyLong_AsLong(other);
        if (theirs == -1 && PyErr_Occurred()) {
          PyErr_Clear();
          Py_RETURN_NOTIMPLEMENTED;
        }
        if (theirs < 0 || theirs > 255) Py_RETURN_NOTIMPLEMENTED;
      }
      bool equal = mine == theirs;
      return PyBool_FromLong(op == Py_EQ ? equal : !equal);
    });
  }
};

}  // namespace vx_dodo_sdk::python::kit
