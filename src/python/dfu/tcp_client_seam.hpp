// How tcp_start_dfu finds the TCP link of its `client` argument without knowing the client
// classes: each class that holds a SharedTcpClient registers a resolver once (at import, or
// before its first use), and tcp_start_dfu asks them in turn.
#pragma once

#include <Python.h>

#include "utils/tcp_client.hpp"

namespace vx_dodo_sdk::python {

// The link held by `obj`, or nullptr (no Python error set) when `obj` is not of the resolver's
// class. Called with the interpreter lock held; may raise (throw kit::PyErrSet), for example
// when the object is borrowed exclusively.
using TcpClientResolver = utils::SharedTcpClient (*)(PyObject* obj);
void add_tcp_client_resolver(TcpClientResolver resolver);

}  // namespace vx_dodo_sdk::python
