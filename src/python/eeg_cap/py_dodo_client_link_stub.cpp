// Stands in for the DOdoClient class until it lands (the class file defines the real one).
#include "python/eeg_cap/py_dodo_client.hpp"
#include "python/kit/kit.hpp"

namespace vx_dodo_sdk::python::eeg_cap {

utils::SharedTcpClient dodo_client_link(PyObject*) { kit::raise_type_error("DOdoClient is not available"); }

}  // namespace vx_dodo_sdk::python::eeg_cap
