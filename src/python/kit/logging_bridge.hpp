// Hands native log records to Python's `logging`.
//
// Logger name = target with "::" replaced by "."; levels Error 40, Warn 30, Info 20, Debug 10,
// Trace 5; ceiling Debug. Per target the bridge caches the logger and the most verbose level it
// accepted at first use: a record more verbose than that is dropped without entering the
// interpreter. Records from any thread take the interpreter lock on that thread, never after the
// interpreter has begun to exit.
#pragma once

namespace vx_dodo_sdk::python::kit {

// Installs the bridge as the process's only log sink (needs the GIL). On failure, or when a sink
// is already installed, throws a Panic whose text begins "Failed to initialize python logging".
void install_logging_bridge();

}  // namespace vx_dodo_sdk::python::kit
