// Hooks for the firmware-update tests: a minimal TCP client class whose link tcp_start_dfu
// accepts (through the same resolver seam the SDK's client classes use), and the transfer
// limits and counters.
#include <chrono>

#include "companion.hpp"
#include "dfu/dfu_flag.hpp"
#include "dfu/dfu_run.hpp"
#include "proto/msg_parser.hpp"
#include "python/dfu/tcp_client_seam.hpp"
#include "python/kit/kit.hpp"
#include "utils/tcp_client.hpp"
#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

struct DfuTestClient {
  utils::SharedTcpClient client;
  static kit::TypeDef type_def();
};
using DfuTestClientClass = kit::PyClass<DfuTestClient>;

PyObject* client_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"addr", "port"};
    auto a = kit::bind_new("DfuTestClient.__new__", names, 2, args, kwargs);
    auto addr = utils::TcpClient::parse_address(kit::extract_str(a[0], "addr"));
    if (!addr) kit::raise_value_error("bad address");
    auto port = kit::extract_int<std::uint16_t>(a[1], "port");
    auto shared = std::make_shared<async::AsyncLocked<utils::TcpClient>>(utils::TcpClient(*addr, port));
    return DfuTestClientClass::make(subtype, DfuTestClient{std::move(shared)}).release();
  });
}

// connect(): the application's stream (its own parser, which runs the pipeline) and the link.
PyObject* client_connect(PyObject* self, PyObject*) {
  return kit::guard([&]() -> PyObject* {
    auto client = DfuTestClientClass::self(self)->payload.client;
    bool ok = kit::without_gil([&] {
      return vx_ble_core::core_block_on([](utils::SharedTcpClient c) -> asio::awaitable<bool> {
        proto::MsgParser parser("app", proto::MsgType::EEGCap);
        auto g = co_await c->lock();
        co_return (co_await g->start_data_stream(std::move(parser))).has_value();
      }(client));
    });
    if (!ok) kit::raise_runtime_error("connect failed");
    return kit::none();
  });
}

PyObject* client_disconnect(PyObject* self, PyObject*) {
  return kit::guard([&]() -> PyObject* {
    auto client = DfuTestClientClass::self(self)->payload.client;
    kit::without_gil([&] {
      vx_ble_core::core_block_on([](utils::SharedTcpClient c) -> asio::awaitable<void> {
        auto g = co_await c->lock();
        (void)co_await g->tcp_disconnect();
      }(client));
    });
    return kit::none();
  });
}

kit::TypeDef DfuTestClient::type_def() {
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.DfuTestClient";
  def.doc = "DfuTestClient(addr, port)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&client_new)}};
  def.methods = {{"connect", client_connect, METH_NOARGS, "connect()\n--\n\n"},
                 {"disconnect", client_disconnect, METH_NOARGS, "disconnect()\n--\n\n"}};
  return def;
}
PyTypeObject* client_type() { return DfuTestClientClass::type(); }
Hook reg_client("DfuTestClient", &client_type);

utils::SharedTcpClient resolve(PyObject* obj) {
  if (!kit::is_instance_of(obj, DfuTestClientClass::type())) return nullptr;
  return reinterpret_cast<kit::Instance<DfuTestClient>*>(obj)->payload.client;
}
const bool registered = (python::add_tcp_client_resolver(&resolve), true);

PyObject* dfu_limits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"inactivity_ms", "read_timeout_ms"};
    auto a = kit::bind("dfu_limits", names, 2, args, nargs, kwnames);
    dfu::set_dfu_inactivity_timeout(std::chrono::milliseconds(kit::extract_int<std::uint32_t>(a[0], "inactivity_ms")));
    utils::set_tcp_read_timeout(std::chrono::milliseconds(kit::extract_int<std::uint32_t>(a[1], "read_timeout_ms")));
    return kit::none();
  });
}
PyMethodDef def_dfu_limits =
    kit::fastcall_def("dfu_limits", dfu_limits, "dfu_limits(inactivity_ms, read_timeout_ms)\n--\n\n", METH_STATIC);
Hook reg_dfu_limits(&def_dfu_limits);

// (transfer tasks still running, dfu_in_progress)
PyObject* dfu_counts(PyObject*, PyObject*) {
  return kit::guard([&] {
    return Py_BuildValue("(KI)", static_cast<unsigned long long>(dfu::dfu_tasks_running()),
                         static_cast<unsigned int>(dfu::dfu_in_progress()));
  });
}
PyMethodDef def_dfu_counts = kit::noargs_def("dfu_counts", dfu_counts, "dfu_counts()\n--\n\n", METH_STATIC);
Hook reg_dfu_counts(&def_dfu_counts);

}  // namespace
}  // namespace vx_dodo_sdk::companion
