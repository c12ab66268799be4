// Hooks for the device-protocol tests: record what the device-message handler receives from the
// module's own parsers.
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "companion.hpp"
#include "eeg_cap/data.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "python/kit/kit.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// Shared between the observer, which may run on whichever thread handles a device message, and the
// Python hooks; calls is only touched with mutex held.
struct Seen {
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> calls;  // id, direction, json
};
Seen& seen() {
  // Allocated once and never deleted, so the record stays alive through static destruction and an
  // observer call made late at exit still finds its mutex.
  static auto* s = new Seen;
  return *s;
}

// Starts recording what the handler receives (and forgets what was recorded).
PyObject* proto_record_handler(PyObject*, PyObject*) {
  return kit::guard([&] {
    {
      // Cleared before the observer is installed, so the list holds only what arrives after this
      // call.
      std::lock_guard lock(seen().mutex);
      seen().calls.clear();
    }
    eeg_cap::set_device_message_observer([](const std::string& id, const proto::eeg_cap::EegCapMessage& m) {
      // JSON is rendered before the lock is taken, keeping the locked part to the append; a
      // rendering failure is stored as "!" followed by the error text.
      auto json = proto::eeg_cap::message_to_json(m);
      std::lock_guard lock(seen().mutex);
      seen().calls.emplace_back(id, std::string(proto::eeg_cap::direction_name(m.direction())),
                                json ? *json : "!" + json.error());
    });
    return kit::none();
  });
}

// [(device_id, direction, json), ...] received since proto_record_handler().
PyObject* proto_handler_calls(PyObject*, PyObject*) {
  return kit::guard([&] {
    std::vector<std::tuple<std::string, std::string, std::string>> calls;
    {
      std::lock_guard lock(seen().mutex);
      // Copied under the lock, then turned into Python objects with the mutex released, so the
      // observer never waits on Python allocation.
      calls = seen().calls;
    }
    kit::Ref list = kit::check_ref(PyList_New(0));
    for (const auto& [id, direction, json] : calls) {
      kit::Ref item = kit::check_ref(Py_BuildValue("(sss)", id.c_str(), direction.c_str(), json.c_str()));
      // PyList_Append takes its own reference, so item's Ref still drops the one Py_BuildValue
      // gave; "(sss)" builds a three-string tuple from the C strings.
      if (PyList_Append(list.get(), item.get()) < 0) throw kit::PyErrSet{};
    }
    // Ownership of the list passes to the caller.
    return list.release();
  });
}

PyMethodDef fn_record = kit::noargs_def("proto_record_handler", proto_record_handler,
                                        "proto_record_handler()\n--\n\n", METH_STATIC);
PyMethodDef fn_calls = kit::noargs_def("proto_handler_calls", proto_handler_calls,
                                       "proto_handler_calls()\n--\n\n", METH_STATIC);
Hook reg_record(&fn_record);
Hook reg_calls(&fn_calls);

}  // namespace

}  // namespace vx_dodo_sdk::companion
