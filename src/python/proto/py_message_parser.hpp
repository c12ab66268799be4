// MessageParser: the Python class that owns one frame parser. Faces that take a parser argument
// (the TCP clients' start_data_stream) copy it with copy_message_parser.
#pragma once

#include <Python.h>

#include "proto/msg_parser.hpp"

namespace vx_dodo_sdk::python::proto {

// A copy of the parser inside a MessageParser argument, taken under an exclusive borrow:
// it buffers on its own and broadcasts on the same channel. Raises TypeError naming `arg` for
// any other object, RuntimeError "Already borrowed" while the parser is in use.
vx_dodo_sdk::proto::MsgParser copy_message_parser(PyObject* obj, const char* arg);

}  // namespace vx_dodo_sdk::python::proto
