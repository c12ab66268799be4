// LogLevel: a plain value class of the five log levels. Nothing takes or returns it; the
// bridge's ceiling is fixed at import.
#include "python/kit/kit.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python {

namespace {
constexpr kit::EnumRow kLogLevelRows[] = {{"Error", 0}, {"Warn", 1}, {"Info", 2}, {"Debug", 3}, {"Trace", 4}};
constexpr kit::EnumDef kLogLevel{.full_name = "builtins.LogLevel",
                                 .doc = "",
                                 .rows = kLogLevelRows,
                                 .constructible = false,
                                 .int_value_getter = false};
}  // namespace

PyTypeObject* type_log_level() { return kit::EnumClass<kLogLevel>::type(); }

}  // namespace vx_dodo_sdk::python
