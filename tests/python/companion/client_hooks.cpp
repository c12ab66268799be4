// Hooks around the device clients: the process-wide EEG sample rate, and a PyTcpStream over a
// client's raw chunks (the module itself makes none).
#include <atomic>

#include "companion.hpp"
#include "eeg_cap/settings.hpp"
#include "python/eeg_cap/py_dodo_client.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/py_tcp_client.hpp"
#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// eeg_sample_rate_hz(): the stored rate in Hz.
PyObject* eeg_sample_rate_hz(PyObject*, PyObject*) {
  return kit::guard([&] {
    return PyLong_FromUnsignedLongLong(eeg_cap::eeg_sample_rate_hz().load(std::memory_order_acquire));
  });
}

// set_eeg_sample_rate_hz(hz): puts a known rate in place before a test.
PyObject* set_eeg_sample_rate_hz(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"hz"};
    auto a = kit::bind("set_eeg_sample_rate_hz", names, 1, args, nargs, kwnames);
    eeg_cap::eeg_sample_rate_hz().store(kit::extract_int<std::uint64_t>(a[0], "hz"), std::memory_order_release);
    return kit::none();
  });
}

// tcp_stream_of(client): a PyTcpStream over a new subscription to a DOdoClient's raw chunks;
// it sees what the client reads from then on.
PyObject* tcp_stream_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"client"};
    auto a = kit::bind("tcp_stream_of", names, 1, args, nargs, kwnames);
    auto link = python::eeg_cap::dodo_client_link(a[0]);
    std::optional<utils::TcpDataStream> stream;
    {
      kit::AllowThreads released;
      stream.emplace(vx_ble_core::core_block_on([](utils::SharedTcpClient c) -> asio::awaitable<utils::TcpDataStream> {
        auto guard = co_await c->lock();
        co_return guard->subscribe_data_stream();
      }(link)));
    }
    return python::make_tcp_stream(std::move(*stream));
  });
}

// aw_results(kind): resolves to (1.5, -2.0, 3.25) ("xyz"), None ("none") or b"\x00\xffab" ("bytes"):
// the result forms of the client methods.
PyObject* aw_results(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"kind"};
    auto a = kit::bind("aw_results", names, 1, args, nargs, kwnames);
    auto kind = kit::extract_str(a[0], "kind");
    using Xyz = std::optional<std::tuple<float, float, float>>;
    if (kind == "bytes") {
      return kit::spawn_awaitable([]() -> asio::awaitable<Expected<std::vector<std::uint8_t>, std::string>> {
        co_return std::vector<std::uint8_t>{0, 255, 'a', 'b'};
      }());
    }
    return kit::spawn_awaitable([](bool present) -> asio::awaitable<Expected<Xyz, std::string>> {
      if (!present) co_return std::nullopt;
      co_return Xyz{std::tuple<float, float, float>{1.5f, -2.0f, 3.25f}};
    }(kind == "xyz"));
  });
}

PyMethodDef fn_aw_results =
    kit::fastcall_def("aw_results", aw_results, "aw_results(kind)\n--\n\n", METH_STATIC);
Hook reg_aw_results(&fn_aw_results);

PyMethodDef fn_eeg_sample_rate_hz =
    kit::noargs_def("eeg_sample_rate_hz", eeg_sample_rate_hz, "eeg_sample_rate_hz()\n--\n\n", METH_STATIC);
PyMethodDef fn_set_eeg_sample_rate_hz =
    kit::fastcall_def("set_eeg_sample_rate_hz", set_eeg_sample_rate_hz, "set_eeg_sample_rate_hz(hz)\n--\n\n",
                      METH_STATIC);
PyMethodDef fn_tcp_stream_of =
    kit::fastcall_def("tcp_stream_of", tcp_stream_of, "tcp_stream_of(client)\n--\n\n", METH_STATIC);

Hook reg_eeg_sample_rate_hz(&fn_eeg_sample_rate_hz);
Hook reg_set_eeg_sample_rate_hz(&fn_set_eeg_sample_rate_hz);
Hook reg_tcp_stream_of(&fn_tcp_stream_of);

}  // namespace

}  // namespace vx_dodo_sdk::companion
