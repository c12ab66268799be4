/*
 * Exposes one protocol frame parser as the Python class MessageParser. __new__ takes a device id
 * and a MsgType member and builds the core parser from them. receive_data feeds bytes to it under
 * an exclusive borrow. copy_message_parser lets other faces take an independent copy under the
 * same kind of borrow, so a copy requested while the parser is busy fails instead of seeing a
 * half-updated parser.
 */
#include "python/proto/py_message_parser.hpp"

#include "python/kit/kit.hpp"
#include "python/proto/py_enums.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python::proto {

namespace {

namespace core = vx_dodo_sdk::proto;

struct MessageParserPy {
  core::MsgParser parser;
  static kit::TypeDef type_def();
};
using MessageParserClass = kit::PyClass<MessageParserPy>;

PyObject* parser_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"device_id", "msg_type"};
    // Both arguments are required (minimum 2) and may be given by keyword.
    auto a = kit::bind_new("MessageParser.__new__", names, 2, args, kwargs);
    auto device_id = kit::extract_str(a[0], "device_id");
    // msg_type must be a MsgType member. Its one-byte value is turned back into the core enum by
    // msg_type_from_byte.
    auto type = MsgTypeClass::extract(a[1], "msg_type");
    return MessageParserClass::make(
               subtype, MessageParserPy{core::MsgParser(std::move(device_id),
                                                        core::msg_type_from_byte(type))})
        .release();
  });
}

// Runs with the interpreter lock held throughout: the device-message handler may call Python.
PyObject* parser_receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return kit::guard([&] {
    auto* obj = MessageParserClass::self(self);
    static constexpr const char* names[] = {"data"};
    auto a = kit::bind("receive_data", names, 1, args, nargs, kwnames);
    auto data = kit::extract_bytes(a[0], "data");
    // The exclusive borrow lasts for the whole parse. A nested call on the same parser from the
    // handler, or a copy taken meanwhile, raises rather than touching the parser mid-update.
    kit::ExclusiveBorrow borrow(obj->borrow);
    obj->payload.parser.receive_data(data);
    return kit::none();
  });
}

kit::TypeDef MessageParserPy::type_def() {
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.MessageParser";
  def.doc = "MessageParser(device_id, msg_type)\n--\n\n";
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&parser_new)}};
  def.methods = {kit::fastcall_def("receive_data", parser_receive_data, "receive_data($self, data)\n--\n\n")};
  return def;
}

}  // namespace

// The type check runs first, so a wrong object raises TypeError naming arg before any borrow is
// attempted.
core::MsgParser copy_message_parser(PyObject* obj, const char* arg) {
  auto* parser = MessageParserClass::downcast(obj, arg);
  kit::ExclusiveBorrow borrow(parser->borrow);
  return core::MsgParser(parser->payload.parser);
}

}  // namespace vx_dodo_sdk::python::proto

namespace vx_dodo_sdk::python {
// Registration accessor. The first call builds MessageParser's type.
PyTypeObject* type_message_parser() { return proto::MessageParserClass::type(); }
}  // namespace vx_dodo_sdk::python
