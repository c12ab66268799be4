/*
 * Python classes for the TCP link. PyTcpClient wraps a shared, async-locked TcpClient and launches
 * each operation as a Python awaitable. PyTcpStream is an async iterator yielding received chunks.
 * Argument binding and launching live in tcp_client_methods so both client classes can share them
 * with their own link. Each method copies the shared link or stream pointer out of the instance
 * under a short borrow and works on that copy, so the instance borrow is released before the
 * operation runs.
 */
#include "python/py_tcp_client.hpp"

#include "async/mutex.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/proto/py_message_parser.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <mutex>
#include <string>

namespace vx_dodo_sdk::python {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::py_tcp_client";
}  // namespace

// ---- what both client classes share -----------------------------------------------------------

namespace tcp_client_methods {

// Both arguments are required. port must fit a uint16, so 65536 is refused by extract_int. An addr
// that parse_address rejects raises ValueError quoting the given text.
utils::SharedTcpClient construct(const char* func_name, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"addr", "port"};
  auto a = kit::bind_new(func_name, names, 2, args, kwargs);
  auto addr = kit::extract_str(a[0], "addr");
  auto port = kit::extract_int<std::uint16_t>(a[1], "port");
  auto ip = utils::TcpClient::parse_address(addr);
  if (!ip) kit::raise_value_error(fmt::format("argument 'addr': not an IPv4 or IPv6 address: '{}'", addr));
  // The client sits behind a shared async lock. The instance and every running operation hold the
  // same shared_ptr.
  return std::make_shared<async::AsyncLocked<utils::TcpClient>>(utils::TcpClient(*ip, port));
}

PyObject* start_data_stream(const utils::SharedTcpClient& link, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr const char* names[] = {"py_parser"};
  auto a = kit::bind("start_data_stream", names, 1, args, nargs, kwnames);
  // The parser is copied, so the Python MessageParser stays usable and is not borrowed while the
  // stream runs.
  auto parser = proto::copy_message_parser(a[0], "py_parser");
  // The pending awaitable is begun before the operation's future is built, then launch turns it
  // into the returned Python object.
  auto pending = kit::PendingAwaitable::begin();
  return pending.launch(utils::start_data_stream_future(link, std::move(parser)));
}

PyObject* send_command(const utils::SharedTcpClient& link, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static constexpr const char* names[] = {"msg_id", "data"};
  auto a = kit::bind("send_command", names, 2, args, nargs, kwnames);
  // msg_id must fit a uint32. data must be bytes-like as accepted by extract_bytes.
  auto id = kit::extract_int<std::uint32_t>(a[0], "msg_id");
  auto data = kit::extract_bytes(a[1], "data");
  auto pending = kit::PendingAwaitable::begin();
  return pending.launch(utils::send_command_future(link, id, std::move(data)));
}

PyObject* disconnect_tcp(const utils::SharedTcpClient& link) {
  auto pending = kit::PendingAwaitable::begin();
  return pending.launch(utils::disconnect_future(link));
}

PyObject* disconnect_tcp_blocking(const utils::SharedTcpClient& link) {
  // What the disconnect waits for (another operation's pause, an aborted reader letting go) may
  // itself log, and log records need the interpreter lock.
  auto done = kit::blocking_call([&] { return utils::disconnect_blocking(link); });
  // A failed disconnect surfaces as RuntimeError carrying the native error text.
  if (!done) kit::raise_runtime_error(done.error());
  return kit::none();
}

}  // namespace tcp_client_methods

// ---- PyTcpClient ------------------------------------------------------------------------------

namespace {

struct PyTcpClientPy {
  utils::SharedTcpClient client;
  static kit::TypeDef type_def();
};
using PyTcpClientClass = kit::PyClass<PyTcpClientPy>;

// The shared_ptr is copied under a shared borrow that ends on return. The operation keeps the link
// alive even if the Python object is released first.
utils::SharedTcpClient link_of(PyObject* self) {
  auto* obj = PyTcpClientClass::self(self);
  kit::SharedBorrow borrow(obj->borrow);
  return obj->payload.client;
}

// tcp_client_methods::construct reports errors under the name "PyTcpClient.__new__" and builds the
// shared link.
PyObject* client_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    auto client = tcp_client_methods::construct("PyTcpClient.__new__", args, kwargs);
    return PyTcpClientClass::make(subtype, PyTcpClientPy{std::move(client)}).release();
  });
}

PyObject* client_start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] { return tcp_client_methods::start_data_stream(link_of(self), args, nargs, kwnames); });
}

PyObject* client_send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] { return tcp_client_methods::send_command(link_of(self), args, nargs, kwnames); });
}

// These two methods take no arguments. Each only copies the link and hands it to the shared
// helper.
PyObject* client_disconnect_tcp(PyObject* self, PyObject*) {
  return kit::guard([&] { return tcp_client_methods::disconnect_tcp(link_of(self)); });
}

PyObject* client_disconnect_tcp_blocking(PyObject* self, PyObject*) {
  return kit::guard([&] { return tcp_client_methods::disconnect_tcp_blocking(link_of(self)); });
}

}  // namespace

kit::TypeDef PyTcpClientPy::type_def() {
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.PyTcpClient";
  def.doc = "PyTcpClient(addr, port)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&client_new)}};
  def.methods = {
      kit::fastcall_def("start_data_stream", client_start_data_stream,
                        "start_data_stream($self, py_parser)\n--\n\n"),
      kit::fastcall_def("send_command", client_send_command, "send_command($self, msg_id, data)\n--\n\n"),
      kit::noargs_def("disconnect_tcp", client_disconnect_tcp,
                      "disconnect_tcp($self)\n--\n\n"
                      "Disconnect TCP connection and abort background read/parse tasks.\n\n"
                      "This is important for graceful shutdown to avoid native crashes during\n"
                      "interpreter teardown when background callbacks might still run."),
      kit::noargs_def("disconnect_tcp_blocking", client_disconnect_tcp_blocking,
                      "disconnect_tcp_blocking($self)\n--\n\n"
                      "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n\n"
                      "Use this in Qt shutdown paths where \"no running event loop\" can occur,\n"
                      "to ensure background tasks are aborted before interpreter teardown."),
  };
  return def;
}

PyTypeObject* type_py_tcp_client() { return PyTcpClientClass::type(); }

// ---- PyTcpStream ------------------------------------------------------------------------------

namespace {

using LockedStream = async::AsyncLocked<utils::TcpDataStream>;

struct PyTcpStreamPy {
  std::shared_ptr<LockedStream> stream;
  static kit::TypeDef type_def();
};
using PyTcpStreamClass = kit::PyClass<PyTcpStreamPy>;

// The stream's async lock is held across the whole wait, so concurrent __anext__ awaitables take
// chunks one at a time in lock order. A Lagged status is skipped. Any status other than Value or
// Lagged ends the iteration with the error text.
asio::awaitable<Expected<utils::Bytes, std::string>> next_chunk(std::shared_ptr<LockedStream> stream) {
  auto guard = co_await stream->lock();
  for (;;) {
    auto item = co_await guard->recv();
    switch (item.status) {
      case async::RecvStatus::Value:
        VX_DEBUG("Received data: [{}]", fmt::join(*item, ", "));
        co_return std::move(*item);
      case async::RecvStatus::Lagged:
        continue;  // the chunks lost are gone; the next one that is still there follows
      default:
        co_return unexpected(std::string("Stream ended unexpectedly"));
    }
  }
}

// __aiter__ returns self as a new reference. The borrow only checks that the object is a usable
// PyTcpStream.
PyObject* stream_aiter(PyObject* self) {
  return kit::guard([&] {
    auto* obj = PyTcpStreamClass::self(self);
    kit::SharedBorrow borrow(obj->borrow);
    Py_INCREF(self);
    return self;
  });
}

// The exclusive borrow lasts just long enough to copy the stream pointer. The spawned awaitable
// waits on the copy, so the instance stays unborrowed while waiting.
PyObject* stream_anext(PyObject* self) {
  return kit::guard([&] {
    auto* obj = PyTcpStreamClass::self(self);
    std::shared_ptr<LockedStream> stream;
    {
      kit::ExclusiveBorrow borrow(obj->borrow);
      stream = obj->payload.stream;
    }
    return kit::spawn_awaitable(next_chunk(std::move(stream)));
  });
}

}  // namespace

// The empty doc gives no doc slot. With no tp_new, Python code cannot instantiate the class, so
// only make_tcp_stream creates instances.
kit::TypeDef PyTcpStreamPy::type_def() {
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.PyTcpStream";
  def.doc = "";
  def.slots = {{Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
               {Py_am_anext, reinterpret_cast<void*>(&stream_anext)}};
  return def;
}

PyTypeObject* type_py_tcp_stream() { return PyTcpStreamClass::type(); }

// Wraps the native stream in its own async lock and returns a new reference to a PyTcpStream of
// the exact class.
PyObject* make_tcp_stream(utils::TcpDataStream stream) {
  return PyTcpStreamClass::make(PyTcpStreamPy{std::make_shared<LockedStream>(std::move(stream))}).release();
}

}  // namespace vx_dodo_sdk::python
