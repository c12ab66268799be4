// DNS-SD discovery's Python face: mdns_start_scan, mdns_start_scan_multi, mdns_stop_scan and the
// result class MdnsScanResult.
//
// The callback slot is touched only with the interpreter lock held (stores and clears happen
// at call time on the caller's thread; deliveries read it from a blocking job), so no native
// lock is ever held while waiting for the interpreter. A delivery copies the callable out and
// checks the slot's generation again right before the call: after a stop or a replacement no
// call of the old callable starts, even if building the result ran Python code.
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"
#include "utils/mdns.hpp"

#include <stdexcept>

namespace vx_dodo_sdk::python {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::eeg_cap::py_mod_eeg_cap";

namespace mdns = utils::mdns;

struct MdnsScanResultPy {
  mdns::ScanResult result;
  static kit::TypeDef type_def();
};
using MdnsScanResultClass = kit::PyClass<MdnsScanResultPy>;

PyObject* str_of(const std::string& s) {
  return kit::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

template <std::string mdns::ScanResult::*Field>
PyObject* get_text(PyObject* self, void*) {
  return kit::guard([&] { return str_of(MdnsScanResultClass::unchecked(self)->payload.result.*Field); });
}

PyObject* get_port(PyObject* self, void*) {
  return kit::guard([&] { return kit::check(PyLong_FromLong(MdnsScanResultClass::unchecked(self)->payload.result.port)); });
}

kit::TypeDef MdnsScanResultPy::type_def() {
  kit::TypeDef def;
  def.name = "builtins.MdnsScanResult";
  def.getset = {
      {"fullname", &get_text<&mdns::ScanResult::fullname>, nullptr, nullptr, nullptr},
      {"hostname", &get_text<&mdns::ScanResult::hostname>, nullptr, nullptr, nullptr},
      {"addr", &get_text<&mdns::ScanResult::addr>, nullptr, nullptr, nullptr},
      {"port", &get_port, nullptr, nullptr, nullptr},
      {"sn", &get_text<&mdns::ScanResult::sn>, nullptr, nullptr, nullptr},
      {"model", &get_text<&mdns::ScanResult::model>, nullptr, nullptr, nullptr},
  };
  return def;
}

// mdns_scan_callback: guarded by the interpreter lock, never freed.
struct ScanCallbackSlot {
  PyObject* callable = nullptr;
  std::uint64_t generation = 0;
};
ScanCallbackSlot& mdns_scan_callback() {
  static auto* slot = new ScanCallbackSlot;
  return *slot;
}

// Holding the interpreter lock: puts `callable` (may be null) in the slot, then releases the
// old one (its finaliser may run Python, which must find the slot already consistent).
void replace_callback(PyObject* callable) {
  auto& slot = mdns_scan_callback();
  Py_XINCREF(callable);
  PyObject* old = slot.callable;
  slot.callable = callable;
  ++slot.generation;
  Py_XDECREF(old);
}

// forward_mdns_scan_result: runs on a blocking-pool thread, awaited by the scan loop.
//
// At interpreter exit CPython ends a thread that waits to take its lock back (a callback that
// slept) by unwinding it. The references alive across the call are therefore released by plain
// calls, never by destructors: an ended thread leaves them behind instead of releasing them
// without the lock.
void forward_mdns_scan_result(mdns::ScanResult result) {
  bool no_object = false;
  kit::with_gil([&] {
    auto& slot = mdns_scan_callback();
    for (;;) {
      if (!slot.callable) return;
      const std::uint64_t generation = slot.generation;
      PyObject* callback = slot.callable;
      Py_INCREF(callback);
      PyObject* object = nullptr;
      try {
        object = MdnsScanResultClass::make(MdnsScanResultPy{result}).release();
      } catch (const kit::PyErrSet&) {
        PyErr_Clear();
      } catch (const std::exception&) {
        Py_DECREF(callback);
        throw;
      }
      if (!object) {
        Py_DECREF(callback);
        no_object = true;
        return;
      }
      if (generation != slot.generation) {  // replaced or cleared meanwhile
        Py_DECREF(object);
        Py_DECREF(callback);
        continue;
      }
      PyObject* r = PyObject_CallFunctionObjArgs(callback, object, nullptr);
      Py_DECREF(object);
      Py_DECREF(callback);
      if (r) {
        Py_DECREF(r);
      } else {
        VX_ERROR("Error in Python mdns callback: {}", kit::take_error_debug_text());
      }
      return;
    }
  });
  if (no_object) throw std::runtime_error("could not create an MdnsScanResult");
}

PyObject* py_mdns_start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"with_sn"};
    auto a = kit::bind("mdns_start_scan", names, 0, args, nargs, kwnames);
    auto with_sn = kit::extract_optional(a[0], [](PyObject* o) { return kit::extract_str(o, "with_sn"); });
    return kit::spawn_awaitable(mdns::scan_mdns_once(std::move(with_sn)));
  });
}

PyObject* py_mdns_start_scan_multi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"callback"};
    auto a = kit::bind("mdns_start_scan_multi", names, 1, args, nargs, kwnames);
    // Stored now, before the awaitable exists: it stays stored even if making the awaitable fails.
    replace_callback(a[0]);
    return kit::spawn_awaitable(mdns::start_mdns_scan_task(&forward_mdns_scan_result));
  });
}

PyObject* py_mdns_stop_scan(PyObject*, PyObject*) {
  return kit::guard([&] {
    mdns::log_stop_mdns_scan();
    replace_callback(nullptr);
    return kit::spawn_awaitable(mdns::stop_mdns_scan());
  });
}

}  // namespace

PyTypeObject* type_mdns_scan_result() { return MdnsScanResultClass::type(); }

PyMethodDef fn_mdns_start_scan =
    kit::fastcall_def("mdns_start_scan", py_mdns_start_scan, "mdns_start_scan(with_sn=None)\n--\n\n");
PyMethodDef fn_mdns_start_scan_multi = kit::fastcall_def("mdns_start_scan_multi", py_mdns_start_scan_multi,
                                                         "mdns_start_scan_multi(callback)\n--\n\n");
PyMethodDef fn_mdns_stop_scan =
    kit::noargs_def("mdns_stop_scan", py_mdns_stop_scan, "mdns_stop_scan()\n--\n\n");

}  // namespace vx_dodo_sdk::python
