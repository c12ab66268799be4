// The plain framed-TCP client (PyTcpClient), the raw chunk stream (PyTcpStream), and the
// connection methods that PyTcpClient and DOdoClient share: both classes hold one shared handle
// of a TcpClient and run the same code for what they have in common.
#pragma once

#include <Python.h>

#include "utils/tcp_client.hpp"

namespace vx_dodo_sdk::python {

// The shared methods, called with the instance's link already taken (under a shared borrow).
namespace tcp_client_methods {

// `addr` (an IPv4 or IPv6 literal) and `port`, by position or keyword; refuses everything
// else before building anything.
utils::SharedTcpClient construct(const char* func_name, PyObject* args, PyObject* kwargs);
PyObject* start_data_stream(const utils::SharedTcpClient& link, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* send_command(const utils::SharedTcpClient& link, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
PyObject* disconnect_tcp(const utils::SharedTcpClient& link);
PyObject* disconnect_tcp_blocking(const utils::SharedTcpClient& link);

}  // namespace tcp_client_methods

// A new PyTcpStream over `stream` (test hooks; the module itself makes none).
PyObject* make_tcp_stream(utils::TcpDataStream stream);

}  // namespace vx_dodo_sdk::python
