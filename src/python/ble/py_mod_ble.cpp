// The BLE link's Python face: init_adapter, the scan, connect and disconnect, the seven
// callback setters with their forwarders, the result classes, the state enumerations and the
// C export free_string.
//
// Each callback has a Python-side slot (the registered object) and a native slot (a forwarder
// that the link calls on a blocking-pool job). A forwarder calls the object registered when it
// runs; it remembers the native slot's clear count at its installation and calls only while the
// count is unchanged, so once ble_stop_scan has returned no report reaches the object it cleared.
// No native lock is held while Python runs or while the interpreter lock is awaited.
#include <Python.h>

#include "ble/lib.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/callbacks.hpp"

#include <cstdlib>
#include <mutex>

namespace vx_dodo_sdk::python::ble {

namespace core = ::vx_dodo_sdk::ble;
namespace cb = ::vx_ble_core;

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::ble::py_mod_ble";

// ---- result classes ---------------------------------------------------------------------------

PyObject* str_of(const std::string& s) {
  // Decodes with the "replace" error handler, so bytes that are not valid UTF-8 become U+FFFD in
  // the Python string instead of raising; a null return means the string object could not be made.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// One getter function is made per string member of the ScanResult record (used for "id" and
// "name"); it takes a shared borrow of the object while it reads the member.
template <class P, std::string cb::ScanResult::*F>
PyObject* get_text(PyObject* self, void*) {
  return kit::guard([&] {
    auto* o = kit::PyClass<P>::unchecked(self);
    kit::SharedBorrow b(o->borrow);
    return kit::check(str_of(o->payload.record.*F));
  });
}

// Payload of the Python ScanResult class: the object owns its own record, which make_record moves
// in when a scan or discovery report is delivered.
struct ScanResultPy {
  cb::ScanResult record;
  static kit::TypeDef type_def();
};
using ScanResultClass = kit::PyClass<ScanResultPy>;

// rssi is returned as a Python int built from the record's field.
PyObject* scan_rssi(PyObject* self, void*) {
  return kit::guard([&] {
    auto* o = ScanResultClass::unchecked(self);
    kit::SharedBorrow b(o->borrow);
    return kit::check(PyLong_FromLong(o->payload.record.rssi));
  });
}
// PyBool_FromLong turns any nonzero flag into True and zero into False.
PyObject* scan_pairing(PyObject* self, void*) {
  return kit::guard([&] {
    auto* o = ScanResultClass::unchecked(self);
    kit::SharedBorrow b(o->borrow);
    return kit::check(PyBool_FromLong(o->payload.record.is_in_pairing_mode));
  });
}
PyObject* scan_battery(PyObject* self, void*) {
  return kit::guard([&] {
    auto* o = ScanResultClass::unchecked(self);
    kit::SharedBorrow b(o->borrow);
    return kit::check(PyLong_FromLong(o->payload.record.battery_level));
  });
}

// Every entry has a null setter, so all five attributes are read-only from Python; the closure
// pointer is unused.
kit::TypeDef ScanResultPy::type_def() {
  kit::TypeDef def;
  def.name = "builtins.ScanResult";
  def.getset = {
      {"id", reinterpret_cast<getter>(&get_text<ScanResultPy, &cb::ScanResult::id>), nullptr, nullptr, nullptr},
      {"name", reinterpret_cast<getter>(&get_text<ScanResultPy, &cb::ScanResult::name>), nullptr, nullptr, nullptr},
      {"rssi", reinterpret_cast<getter>(&scan_rssi), nullptr, nullptr, nullptr},
      {"is_in_pairing_mode", reinterpret_cast<getter>(&scan_pairing), nullptr, nullptr, nullptr},
      {"battery_level", reinterpret_cast<getter>(&scan_battery), nullptr, nullptr, nullptr},
  };
  return def;
}

// Payload of the Python BLEDeviceInfo class, holding the record delivered to the device-info
// callback.
struct DeviceInfoPy {
  cb::BLEDeviceInfo record;
  static kit::TypeDef type_def();
};
using DeviceInfoClass = kit::PyClass<DeviceInfoPy>;

// Like get_text, but fixed to the BLEDeviceInfo class; one instance per string member.
template <std::string cb::BLEDeviceInfo::*F>
PyObject* info_text(PyObject* self, void*) {
  return kit::guard([&] {
    auto* o = DeviceInfoClass::unchecked(self);
    kit::SharedBorrow b(o->borrow);
    return kit::check(str_of(o->payload.record.*F));
  });
}

// Five read-only string attributes, one per member of the info record.
kit::TypeDef DeviceInfoPy::type_def() {
  kit::TypeDef def;
  def.name = "builtins.BLEDeviceInfo";
  def.getset = {
      {"manufacturer", reinterpret_cast<getter>(&info_text<&cb::BLEDeviceInfo::manufacturer>), nullptr, nullptr, nullptr},
      {"model", reinterpret_cast<getter>(&info_text<&cb::BLEDeviceInfo::model>), nullptr, nullptr, nullptr},
      {"serial", reinterpret_cast<getter>(&info_text<&cb::BLEDeviceInfo::serial>), nullptr, nullptr, nullptr},
      {"hardware", reinterpret_cast<getter>(&info_text<&cb::BLEDeviceInfo::hardware>), nullptr, nullptr, nullptr},
      {"firmware", reinterpret_cast<getter>(&info_text<&cb::BLEDeviceInfo::firmware>), nullptr, nullptr, nullptr},
  };
  return def;
}

// ---- callback slots -----------------------------------------------------------------------------

// The registered Python object of one callback. Its mutex is never held while Python runs.
struct PySlot {
  // Guards `object` only; forward takes it just long enough to add a reference, and set_callback
  // holds it while it updates both slots.
  std::mutex mutex;
  PyObject* object = nullptr;  // strong reference, kept until replaced

  // A new reference to the object, or null; the caller releases it with a plain call.
  PyObject* take() {
    std::lock_guard lock(mutex);
    Py_XINCREF(object);
    return object;
  }
  // Returns the reference it held, for release after the caller's locks are gone.
  kit::Ref replace(PyObject* o) {
    std::lock_guard lock(mutex);
    if (o) Py_INCREF(o);
    return kit::Ref::steal(std::exchange(object, o));
  }
};

// Each slot is a heap object reached through a function-local static pointer and never deleted, so
// it is still there for a forwarder that runs during static destruction.
#define VX_PYSLOT(name)            \
  PySlot& name() {                 \
    static auto* slot = new PySlot; \
    return *slot;                  \
  }
// Seven Python-side slots, one for each callback setter defined below.
VX_PYSLOT(py_adapter_state_callback)
VX_PYSLOT(py_device_discovered_callback)
VX_PYSLOT(py_scan_result_callback)
VX_PYSLOT(py_connection_state_callback)
VX_PYSLOT(py_received_data_callback)
VX_PYSLOT(py_battery_level_callback)
VX_PYSLOT(py_device_info_callback)
#undef VX_PYSLOT

// Runs on the link's blocking job: takes the interpreter lock, and calls the object of `py`
// with what `build` makes, unless `native` was emptied since clear count `clears`.
//
// At interpreter exit CPython ends a thread that waits to take its lock back (a callback that
// slept) by unwinding it. Nothing alive across the call is released by a destructor: an ended
// thread leaves its references behind instead of releasing them without the lock.
template <class Slot, class Build>
void forward(PySlot& py, const Slot& native, std::uint64_t clears, Build&& build) {
  // Everything inside runs with the interpreter lock held, including the clear-count check, the
  // argument building and the release of every reference taken here.
  kit::with_gil([&] {
    // A count that differs from the one captured at installation means the native slot was cleared
    // or reinstalled since then, so this stale report is dropped.
    if (native.clears() != clears) return;
    // The taken reference keeps the object alive for the whole call, even if a setter replaces the
    // slot while Python runs.
    PyObject* fn = py.take();
    if (!fn) return;
    // Arguments are built only after a callback is known to exist; a null result leaves a Python
    // error pending, which skips the call and is logged below.
    PyObject* args = build();
    PyObject* result = args ? PyObject_CallObject(fn, args) : nullptr;
    Py_XDECREF(args);
    Py_DECREF(fn);
    if (result) {
      Py_DECREF(result);
      return;
    }
    // Reached when building the arguments failed or the callback raised; the pending error is
    // taken as text and logged, so no Python exception ever reaches the link.
    std::string text = kit::take_error_debug_text();
    VX_ERROR("Error calling callback: {}", text);
  });
}

// (id, object) where `make` builds the object; nullptr when something failed.
template <class Make>
PyObject* pair_args(const std::string& id, Make&& make) {
  // The id string is made first; on any later failure the references made so far are released and
  // null is returned with the Python error still set.
  PyObject* a = str_of(id);
  if (!a) return nullptr;
  PyObject* b = make();
  if (!b) {
    Py_DECREF(a);
    return nullptr;
  }
  PyObject* t = PyTuple_New(2);
  if (!t) {
    Py_DECREF(a);
    Py_DECREF(b);
    return nullptr;
  }
  // PyTuple_SetItem steals both references, so `a` and `b` are not released here; the tuple now
  // owns them.
  PyTuple_SetItem(t, 0, a);
  PyTuple_SetItem(t, 1, b);
  return t;
}

template <class R, class Class>
PyObject* make_record(R record) {
  // A failed construction arrives as a thrown PyErrSet and is turned into the CPython convention
  // of a null return with the error set, which pair_args and forward expect.
  try {
    return Class::make({std::move(record)}).release();
  } catch (const kit::PyErrSet&) {
    return nullptr;
  }
}

// What a setter does with the native slot when given None: Ignore installs a callback that does
// nothing, Empty clears the slot. Scan, discovery and device-info setters use Empty; the other
// four use Ignore.
enum class OnNone : std::uint8_t { Ignore, Empty };

// Bind `func`, then change both slots together, holding the Python-side one throughout.
template <class Slot, class MakeForwarder>
PyObject* set_callback(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PySlot& py,
                       Slot& native, OnNone on_none, MakeForwarder make_forwarder) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"func"};
    auto a = kit::bind(fname, names, 1, args, nargs, kwnames);
    // None empties the Python-side slot; any other object is stored as given, without a check that
    // it is callable.
    PyObject* func = a[0] == Py_None ? nullptr : a[0];
    // Declared outside the locked block so the previous object is released only after the mutex is
    // gone; its finaliser may run Python code that calls a setter, which would otherwise lock the
    // same non-recursive mutex again.
    kit::Ref old;
    {
      // Both slots change under the Python-side mutex, so a forwarder's take never interleaves
      // with a half-finished update.
      std::lock_guard lock(py.mutex);
      if (func) Py_INCREF(func);
      old = kit::Ref::steal(std::exchange(py.object, func));
      if (func) native.install(make_forwarder);
      else if (on_none == OnNone::Ignore) native.set([](auto&&...) {});
      else native.clear();
    }
    return kit::none();
  });
}

// Defines py_<fname> and names the native slot `native`, so the forwarder-making lambda passed as
// the variadic argument can capture it by reference.
#define VX_SETTER(fname, pyslot, nslot, on_none, ...)                                                  \
  PyObject* py_##fname(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {       \
    auto& native = nslot();                                                                           \
    return set_callback(#fname, args, nargs, kwnames, pyslot(), native, on_none, __VA_ARGS__);       \
  }

// The adapter state reaches Python as a one-element tuple holding its integer value.
VX_SETTER(set_adapter_state_callback, py_adapter_state_callback, cb::adapter_state_callback, OnNone::Ignore,
          [&native](std::uint64_t g) {
            return [&native, g](std::uint8_t v) {
              forward(py_adapter_state_callback(), native, g, [&] { return Py_BuildValue("(i)", int{v}); });
            };
          })
VX_SETTER(set_device_discovered_callback, py_device_discovered_callback, cb::device_discovered_callback,
          OnNone::Empty, [&native](std::uint64_t g) {
            return [&native, g](cb::ScanResult r) {
              forward(py_device_discovered_callback(), native, g, [&] {
                // The id is copied before the record is moved into the Python object, so the
                // string stays intact whatever order the two arguments are made in.
                std::string id = r.id;
                return pair_args(id, [&] { return make_record<cb::ScanResult, ScanResultClass>(std::move(r)); });
              });
            };
          })
VX_SETTER(set_scan_result_callback, py_scan_result_callback, cb::scan_result_callback, OnNone::Empty,
          [&native](std::uint64_t g) {
            return [&native, g](cb::ScanResult r) {
              forward(py_scan_result_callback(), native, g, [&] {
                std::string id = r.id;
                return pair_args(id, [&] { return make_record<cb::ScanResult, ScanResultClass>(std::move(r)); });
              });
            };
          })
VX_SETTER(set_connection_state_callback, py_connection_state_callback, cb::connection_state_callback, OnNone::Ignore,
          [&native](std::uint64_t g) {
            // Connection state is delivered as (id, int), the int being the state's numeric value.
            return [&native, g](std::string id, std::uint8_t v) {
              forward(py_connection_state_callback(), native, g,
                      [&] { return pair_args(id, [&] { return PyLong_FromLong(v); }); });
            };
          })
VX_SETTER(set_received_data_callback, py_received_data_callback, cb::received_data_callback, OnNone::Ignore,
          [&native](std::uint64_t g) {
            // The received bytes are copied into a new Python bytes object of the same length,
            // passed as (id, bytes).
            return [&native, g](std::string id, core::Bytes data) {
              forward(py_received_data_callback(), native, g, [&] {
                return pair_args(id, [&] {
                  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<Py_ssize_t>(data.size()));
                });
              });
            };
          })
VX_SETTER(set_battery_level_callback, py_battery_level_callback, cb::battery_level_callback, OnNone::Ignore,
          [&native](std::uint64_t g) {
            // Battery level is delivered as (id, int).
            return [&native, g](std::string id, std::uint8_t v) {
              forward(py_battery_level_callback(), native, g,
                      [&] { return pair_args(id, [&] { return PyLong_FromLong(v); }); });
            };
          })
VX_SETTER(set_device_info_callback, py_device_info_callback, cb::device_info_callback, OnNone::Empty,
          [&native](std::uint64_t g) {
            // The info record is moved into a new BLEDeviceInfo object and delivered as (id,
            // object).
            return [&native, g](std::string id, cb::BLEDeviceInfo info) {
              forward(py_device_info_callback(), native, g, [&] {
                return pair_args(id, [&] { return make_record<cb::BLEDeviceInfo, DeviceInfoClass>(std::move(info)); });
              });
            };
          })
#undef VX_SETTER

// ---- link functions ------------------------------------------------------------------------------

asio::awaitable<void> init_adapter_work() {
  // A failed initialisation is only logged as a warning; the coroutine still completes normally.
  auto r = co_await core::init_adapter();
  if (!r) VX_WARN("Failed to initialize adapter: {}", r.error());
}

PyObject* py_init_adapter(PyObject*, PyObject*) {
  // Returns the object kit::spawn_awaitable makes for the coroutine; the work runs through it
  // rather than inside this call.
  return kit::guard([&] { return kit::spawn_awaitable(init_adapter_work()); });
}

// `with_uuids` is optional: zero required arguments are bound.
PyObject* py_ble_start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"with_uuids"};
    auto a = kit::bind("ble_start_scan", names, 0, args, nargs, kwnames);
    // Absent or None leaves `texts` empty and the uuid list empty.
    auto texts = kit::extract_optional(a[0], [](PyObject* o) { return kit::extract_str_vec(o, "with_uuids"); });
    std::vector<core::Uuid> uuids;
    if (texts) {
      for (const auto& t : *texts) {
        auto u = core::Uuid::parse(t);
        // Every text is parsed before the scan is started, so one invalid entry raises ValueError
        // and no scan begins.
        if (!u) kit::raise_value_error(fmt::format("invalid UUID: '{}'", t));
        uuids.push_back(*u);
      }
    }
    // The list is moved into the blocking call, which waits for start_scan_with_uuids to return.
    auto r = kit::blocking_call([&] { return core::start_scan_with_uuids(std::move(uuids)); });
    // A scan that is already running is not reported; any other failure is logged, and None is
    // returned in every case.
    if (!r && r.error() != "Scan already running.") VX_WARN("Failed to start scan: {}", r.error());
    return kit::none();
  });
}

PyObject* py_ble_stop_scan(PyObject*, PyObject*) {
  return kit::guard([&] {
    // The stop waits in a blocking call; its result is not examined.
    kit::blocking_call([] { core::stop_scan(); });
    return kit::none();
  });
}

// Binds the single required argument `id`, converts it to a string and returns the spawned connect
// as an awaitable.
PyObject* py_ble_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id"};
    auto a = kit::bind("ble_connect", names, 1, args, nargs, kwnames);
    std::string id = kit::extract_str(a[0], "id");
    return kit::spawn_awaitable(core::connect_ble(std::move(id)));
  });
}

// Same binding as ble_connect; the spawned disconnect is returned as an awaitable.
PyObject* py_ble_disconnect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id"};
    auto a = kit::bind("ble_disconnect", names, 1, args, nargs, kwnames);
    std::string id = kit::extract_str(a[0], "id");
    return kit::spawn_awaitable(core::disconnect_ble(std::move(id)));
  });
}

// ---- enumerations ---------------------------------------------------------------------------------

constexpr kit::EnumRow kConnectionStateRows[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};
// Member names and integer values of the CentralAdapterState enumeration, matching the integer
// delivered to the adapter-state callback.
constexpr kit::EnumRow kCentralAdapterStateRows[] = {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}};
constexpr kit::EnumDef kConnectionStateDef{"vx_dodo_sdk._vx_dodo_sdk.ConnectionState", "ConnectionState(value)\n--\n\n",
                                           kConnectionStateRows};
constexpr kit::EnumDef kCentralAdapterStateDef{"vx_dodo_sdk._vx_dodo_sdk.CentralAdapterState",
                                               "CentralAdapterState(value)\n--\n\n", kCentralAdapterStateRows};

}  // namespace

}  // namespace vx_dodo_sdk::python::ble

namespace vx_dodo_sdk::python {

// Type accessors for the registry; each returns the type its class template builds.
PyTypeObject* type_scan_result() { return ble::ScanResultClass::type(); }
PyTypeObject* type_ble_device_info() { return ble::DeviceInfoClass::type(); }
PyTypeObject* type_connection_state() { return kit::EnumClass<ble::kConnectionStateDef>::type(); }
PyTypeObject* type_central_adapter_state() { return kit::EnumClass<ble::kCentralAdapterStateDef>::type(); }

// init_adapter and ble_stop_scan take no arguments; the others are fastcall functions that bind by
// keyword or position.
PyMethodDef fn_init_adapter = kit::noargs_def("init_adapter", ble::py_init_adapter, "init_adapter()\n--\n\n");
PyMethodDef fn_ble_start_scan = kit::fastcall_def("ble_start_scan", ble::py_ble_start_scan,
                                                  "ble_start_scan(with_uuids=None)\n--\n\n");
PyMethodDef fn_ble_stop_scan = kit::noargs_def("ble_stop_scan", ble::py_ble_stop_scan, "ble_stop_scan()\n--\n\n");
PyMethodDef fn_ble_connect = kit::fastcall_def("ble_connect", ble::py_ble_connect, "ble_connect(id)\n--\n\n");
PyMethodDef fn_ble_disconnect = kit::fastcall_def("ble_disconnect", ble::py_ble_disconnect,
                                                  "ble_disconnect(id)\n--\n\n");
// Each setter is exposed under its own name with the signature text "(func)".
#define VX_SETTER_DEF(fname) \
  PyMethodDef fn_##fname = kit::fastcall_def(#fname, ble::py_##fname, #fname "(func)\n--\n\n");
VX_SETTER_DEF(set_adapter_state_callback)
VX_SETTER_DEF(set_device_discovered_callback)
VX_SETTER_DEF(set_scan_result_callback)
VX_SETTER_DEF(set_connection_state_callback)
VX_SETTER_DEF(set_received_data_callback)
VX_SETTER_DEF(set_battery_level_callback)
VX_SETTER_DEF(set_device_info_callback)
#undef VX_SETTER_DEF

}  // namespace vx_dodo_sdk::python

// A C entry point for strings handed to C callers as NUL-terminated heap buffers.
extern "C" __attribute__((visibility("default"))) void free_string(char* s) {
  // Null is accepted and ignored.
  if (!s) return;
  // The first byte is zeroed before the buffer is freed; the buffer must come from malloc, calloc
  // or realloc, since std::free releases it.
  s[0] = '\0';
  std::free(s);
}
