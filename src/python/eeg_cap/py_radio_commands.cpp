// The radio module's requests as Python functions: each resolves to the message id it sent.
#include <Python.h>

#include "ble/commands.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/proto/py_enums.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python::eeg_cap {

namespace {

namespace ble = ::vx_dodo_sdk::ble;

// The only argument, id, is required and must be a str. The request is built in the call, and
// spawn_awaitable turns send_ble_command's result into the awaitable that Python receives.
PyObject* py_get_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id"};
    auto a = kit::bind("get_ble_device_info", names, 1, args, nargs, kwnames);
    // A non-str id raises here, before any request object is built or anything is sent.
    std::string id = kit::extract_str(a[0], "id");
    return kit::spawn_awaitable(ble::send_ble_command(std::move(id), ble::device_info_request()));
  });
}

// This follows the same shape as py_get_ble_device_info, with only the request builder changed.
PyObject* py_get_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id"};
    auto a = kit::bind("get_wifi_config", names, 1, args, nargs, kwnames);
    std::string id = kit::extract_str(a[0], "id");
    return kit::spawn_awaitable(ble::send_ble_command(std::move(id), ble::wifi_config_request()));
  });
}

// The same shape again, with wifi_status_request as the payload.
PyObject* py_get_wifi_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id"};
    auto a = kit::bind("get_wifi_status", names, 1, args, nargs, kwnames);
    std::string id = kit::extract_str(a[0], "id");
    return kit::spawn_awaitable(ble::send_ble_command(std::move(id), ble::wifi_status_request()));
  });
}

// All three arguments are required, and they are converted in the order id, model, sn. The first
// one that fails conversion raises before anything is sent.
PyObject* py_set_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id", "model", "sn"};
    auto a = kit::bind("set_ble_device_info", names, 3, args, nargs, kwnames);
    std::string id = kit::extract_str(a[0], "id");
    std::string model = kit::extract_str(a[1], "model");
    std::string sn = kit::extract_str(a[2], "sn");
    // model and sn are moved into the request and id into send_ble_command, so no string is copied
    // after extraction.
    return kit::spawn_awaitable(
        ble::send_ble_command(std::move(id), ble::set_device_info_request(std::move(model), std::move(sn))));
  });
}

// All five arguments are required. enable is read with kit::extract_bool, and security through the
// WiFiSecurity enum class.
PyObject* py_set_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"id", "enable", "security", "ssid", "password"};
    auto a = kit::bind("set_wifi_config", names, 5, args, nargs, kwnames);
    std::string id = kit::extract_str(a[0], "id");
    bool enable = kit::extract_bool(a[1], "enable");
    // The integer from the enum class is cast straight to ble::pb::WiFiSecurity. The Python enum's
    // values must therefore match the protobuf enum one for one.
    auto security = static_cast<ble::pb::WiFiSecurity>(proto::WiFiSecurityClass::extract(a[2], "security"));
    std::string ssid = kit::extract_str(a[3], "ssid");
    std::string password = kit::extract_str(a[4], "password");
    // Every conversion has finished before send_ble_command is called, so a bad ssid or password
    // leaves nothing in flight.
    return kit::spawn_awaitable(ble::send_ble_command(
        std::move(id), ble::set_wifi_config_request(enable, security, std::move(ssid), std::move(password))));
  });
}

}  // namespace

}  // namespace vx_dodo_sdk::python::eeg_cap

namespace vx_dodo_sdk::python {

// The bodies live in an unnamed namespace inside eeg_cap, and the qualified eeg_cap:: names still
// reach them from this enclosing namespace.
PyMethodDef fn_get_ble_device_info = kit::fastcall_def("get_ble_device_info", eeg_cap::py_get_ble_device_info,
                                                       "get_ble_device_info(id)\n--\n\n");
PyMethodDef fn_get_wifi_config = kit::fastcall_def("get_wifi_config", eeg_cap::py_get_wifi_config,
                                                   "get_wifi_config(id)\n--\n\n");
PyMethodDef fn_get_wifi_status = kit::fastcall_def("get_wifi_status", eeg_cap::py_get_wifi_status,
                                                   "get_wifi_status(id)\n--\n\n");
PyMethodDef fn_set_ble_device_info = kit::fastcall_def("set_ble_device_info", eeg_cap::py_set_ble_device_info,
                                                       "set_ble_device_info(id, model, sn)\n--\n\n");
// The argument order in this doc string must match the names array in py_set_wifi_config, because
// kit::bind binds by that array.
PyMethodDef fn_set_wifi_config = kit::fastcall_def("set_wifi_config", eeg_cap::py_set_wifi_config,
                                                   "set_wifi_config(id, enable, security, ssid, password)\n--\n\n");

}  // namespace vx_dodo_sdk::python
