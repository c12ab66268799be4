#include "ble/central.hpp"

namespace vx_dodo_sdk::ble {

Result<std::shared_ptr<Manager>> make_platform_manager() {
  return unexpected(Error("no BLE platform backend"));
}

}  // namespace vx_dodo_sdk::ble
