// Handle makers and releases.
#include <string>

#include "connect/can_adapters.h"
#include "connect/device_handler.h"
#include "foundation/c_guard.h"
#include "foundation/enums.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "foundation/text.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;

namespace {

// The link-less makers: refuse Modbus and Protobuf (opened by their own
// entry points) and numbers that name no protocol.
DeviceHandler* make_linkless(uint8_t protocol, uint8_t master_id, uint32_t arb, uint32_t data,
                             std::optional<std::pair<uint8_t, uint8_t>> slave_hw, bool log_hw) {
  // Example: protocol 6 fails the > 5 test. Modbus and Protobuf values are refused before any
  // context is built.
  if (protocol == to_u8(nimbal::ProtocolType::Modbus) || protocol == to_u8(nimbal::ProtocolType::Protobuf) || protocol > 5) {
    return nullptr;
  }
  std::optional<nimbal::HardwareType> hw;
  if (slave_hw) {
    hw = hardware_type_from_c(slave_hw->second);
    // The slave id range and the hardware type are both checked before the context exists, so a
    // refused request builds nothing.
    if (slave_hw->first > kMaxSlaveId || !hw) return nullptr;
  }
  // The two makers that take no rates pass 0 for both arb and data.
  DeviceContext ctx = DeviceContext::create(static_cast<nimbal::ProtocolType>(protocol), master_id, arb, data);
  if (slave_hw) {
    ctx.set_hw_type(slave_hw->first, *hw);
    // Only init_device_handler_with_hw_type asks for this log line; the CAN variant sets the type
    // silently.
    if (log_hw) {
      log_info(targets::kConnectionBase, "init_device_handler_with_hw_type: Set hw_type for slave {}: {}",
               slave_hw->first, *hw);
    }
  }
  return wrap_context(std::move(ctx));
}

// The order matters: handle->ctx is read and closed before release_handle deletes the cell that
// holds it.
void close_and_release(DeviceHandler* handle) {
  close_context(handle->ctx);
  release_handle(handle);
}

}  // namespace

extern "C" {

NIMBAL_API DeviceHandler* init_device_handler(uint8_t protocol, uint8_t master_id) {
  // nullptr is the fallback given to c_guard, and make_linkless also returns nullptr for refused
  // input.
  return c_guard<DeviceHandler*>(nullptr, [&] { return make_linkless(protocol, master_id, 0, 0, {}, false); });
}

NIMBAL_API DeviceHandler* init_device_handler_with_hw_type(uint8_t protocol, uint8_t master_id, uint8_t slave_id,
                                                           uint8_t hardware_type) {
  return c_guard<DeviceHandler*>(nullptr, [&] {
    return make_linkless(protocol, master_id, 0, 0, std::pair{slave_id, hardware_type}, true);
  });
}

NIMBAL_API DeviceHandler* init_device_handler_can(uint8_t protocol, uint8_t master_id, uint32_t arb_baudrate,
                                                  uint32_t data_baudrate) {
  return c_guard<DeviceHandler*>(nullptr, [&] {
    return make_linkless(protocol, master_id, arb_baudrate, data_baudrate, {}, false);
  });
}

NIMBAL_API DeviceHandler* init_device_handler_can_with_hw_type(uint8_t protocol, uint8_t master_id, uint8_t slave_id,
                                                               uint32_t arb_baudrate, uint32_t data_baudrate,
                                                               uint8_t hardware_type) {
  return c_guard<DeviceHandler*>(nullptr, [&] {
    return make_linkless(protocol, master_id, arb_baudrate, data_baudrate, std::pair{slave_id, hardware_type},
                         false);
  });
}

NIMBAL_API DeviceHandler* modbus_open(const char* port, uint32_t baudrate) {
  // A null port is refused before c_guard runs, so no text conversion or open is tried.
  if (port == nullptr) return nullptr;
  return c_guard<DeviceHandler*>(nullptr, [&] {
    std::string name = utf8_lossy(port);
    // The port is opened on the runtime through block_on_runtime, and a throw there leaves no
    // handle made.
    DeviceContext ctx = block_on_runtime([&] { return DeviceContext::open(name, baudrate); });
    return wrap_context(std::move(ctx));
  });
}

NIMBAL_API void modbus_close(DeviceHandler* handle) {
  if (handle == nullptr) return;
  // modbus_close and protobuf_close do the same thing: close the context, then free the cell.
  c_guard_void([&] { close_and_release(handle); });
}

NIMBAL_API void protobuf_close(DeviceHandler* handle) {
  if (handle == nullptr) return;
  c_guard_void([&] { close_and_release(handle); });
}

NIMBAL_API void close_device_handler(DeviceHandler* handle, uint8_t protocol) {
  if (handle == nullptr) return;
  c_guard_void([&] {
    // CAN and CAN FD only free the cell and then close the CAN adapters; their context is not
    // passed to close_context. Modbus and Protobuf close the context first. Any other value just
    // frees the cell.
    nimbal::ProtocolType p = protocol_type_from_u8(protocol);
    switch (p) {
      case nimbal::ProtocolType::Can:
      case nimbal::ProtocolType::CanFd:
        release_handle(handle);
        close_can_adapters();
        break;
      case nimbal::ProtocolType::Modbus:
      case nimbal::ProtocolType::Protobuf:
        close_and_release(handle);
        break;
      default:
        release_handle(handle);
        break;
    }
    log_debug(targets::kConnectionAutodetect, "Device handler closed for protocol {}", p);
  });
}

}  // extern "C"
