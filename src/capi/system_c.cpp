// What the handle stores, the hardware type of a slave, the hand's link
// settings and raw register reads.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi/export_frame.h"
#include "device/register_ops.h"
#include "foundation/enums.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/dispatch.h"
#include "ops/system_settings.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// A context counts as CAN either through its protocol or through a configured CAN FD master id.
// The second case lets a CAN FD context qualify even when its protocol is reported differently.
bool is_can_context(const DeviceContext& ctx) {
  return ctx.protocol() == nimbal::ProtocolType::Can || ctx.canfd_master_id().has_value();
}

using SilentRead = std::vector<uint16_t> (*)(DeviceContext&, uint8_t, uint16_t, uint16_t);

// The result is -1 for a NULL handle, a NULL out, any error or a short reply, and 0 for success.
// out must have room for count values.
int32_t raw_read(DeviceHandler* handle, uint8_t slave_id, uint16_t address, uint16_t count, uint16_t* out,
                 SilentRead read) {
  if (handle == nullptr || out == nullptr) return -1;
  return nimbal::blocking_call(
      handle, int32_t{-1}, [&](DeviceContext& ctx) { return read(ctx, slave_id, address, count); },
      [&](const std::vector<uint16_t>& values) -> int32_t {
        // A reply whose length differs from the request leaves out untouched. For example, asking
        // for 4 and receiving 3 gives -1.
        if (values.size() != count) return -1;
        std::copy(values.begin(), values.end(), out);
        return 0;
      });
}

}  // namespace

extern "C" {

NIMBAL_API uint32_t nimbal_get_baudrate(DeviceHandler* handle) {
  return nimbal::blocking_value(handle, uint32_t{0}, [](DeviceContext& ctx) {
    // The serial rate is reported only when a Modbus client or a protobuf context exists.
    // Otherwise the result is 0, the same as failure.
    return ctx.has_modbus_client() || ctx.has_protobuf_ctx() ? ctx.serial_baudrate() : 0u;
  });
}

// Non-CAN contexts report 0.
NIMBAL_API uint32_t nimbal_get_can_arb_baudrate(DeviceHandler* handle) {
  return nimbal::blocking_value(handle, uint32_t{0}, [](DeviceContext& ctx) {
    return is_can_context(ctx) ? ctx.can_arb_baudrate() : 0u;
  });
}

// Non-CAN contexts report 0, the same as failure.
NIMBAL_API uint32_t nimbal_get_can_data_baudrate(DeviceHandler* handle) {
  return nimbal::blocking_value(handle, uint32_t{0}, [](DeviceContext& ctx) {
    return is_can_context(ctx) ? ctx.can_data_baudrate() : 0u;
  });
}

NIMBAL_API ProtocolType nimbal_get_protocol_type(DeviceHandler* handle) {
  // The failure value here is 1, not 0, so a NULL handle reads as protocol byte 1.
  return nimbal::blocking_value(handle, ProtocolType{1}, [](DeviceContext& ctx) { return nimbal::to_u8(ctx.protocol()); });
}

NIMBAL_API char* nimbal_get_port_name(DeviceHandler* handle) {
  return nimbal::blocking_call(
      handle, static_cast<char*>(nullptr), [](DeviceContext& ctx) { return ctx.port_name(); },
      [](const std::string& name) -> char* {
        // An empty name, or one with an embedded NUL that C could not represent, returns null.
        if (name.empty() || name.find('\0') != std::string::npos) return nullptr;
        // The copy comes from malloc and includes the terminator. The caller owns it.
        char* out = static_cast<char*>(std::malloc(name.size() + 1));
        if (out == nullptr) return nullptr;
        std::memcpy(out, name.c_str(), name.size() + 1);
        return out;
      });
}

NIMBAL_API void nimbal_set_hardware_type(DeviceHandler* handle, uint8_t slave_id, CHardwareType hardware_type) {
  const std::optional<nimbal::HardwareType> type = nimbal::hardware_type_from_c(hardware_type);
  // An unknown type, a NULL handle or a slave id above kMaxSlaveId is ignored without any report.
  if (handle == nullptr || !type || slave_id > nimbal::kMaxSlaveId) return;
  // The call blocks rather than queueing, so the stored type is in place before return. The true
  // it returns only satisfies blocking_value and is discarded.
  nimbal::blocking_value(handle, false, [&](DeviceContext& ctx) {
    ctx.set_hw_type(slave_id, *type);
    nimbal::log_info(nimbal::targets::kModbusCSystem, "Set hardware type for slave {}: {}", slave_id, *type);
    return true;
  });
}

// The device's baud-rate code is converted to bits per second. 0 means failure.
NIMBAL_API uint32_t nimbal_get_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, uint32_t{0}, [&](DeviceContext& ctx) { return ops::get_serial_port_baudrate(ctx, slave_id); },
      [](nimbal::Baudrate b) { return nimbal::baudrate_to_bps(b); });
}

// The CAN FD rate is reported in kbps as a 16-bit value. 0 means failure.
NIMBAL_API uint16_t nimbal_get_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, uint16_t{0}, [&](DeviceContext& ctx) { return ops::get_canfd_baudrate(ctx, slave_id); },
      [](ops::CanFdBaudrate b) { return ops::canfd_baudrate_kbps(b); });
}

// This setter takes bits per second, while the CAN FD setter below takes kbps.
NIMBAL_API void nimbal_set_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t baud_bps) {
  nimbal::spawn_command(handle, [slave_id, baud_bps](DeviceContext& ctx) {
    ops::set_serialport_baudrate(ctx, slave_id, baud_bps);
  });
}

// The rate is passed unchecked. Any validation is left to ops::set_canfd_baudrate on the queue.
NIMBAL_API void nimbal_set_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t baud_kbps) {
  nimbal::spawn_command(handle, [slave_id, baud_kbps](DeviceContext& ctx) {
    ops::set_canfd_baudrate(ctx, slave_id, baud_kbps);
  });
}

// The command is addressed to the current slave_id and carries the new id. It is queued and
// returns at once.
NIMBAL_API void nimbal_set_slave_id(DeviceHandler* handle, uint8_t slave_id, uint8_t new_slave_id) {
  nimbal::spawn_command(handle, [slave_id, new_slave_id](DeviceContext& ctx) {
    ops::set_slave_id(ctx, slave_id, new_slave_id);
  });
}

// The read goes through raw_read with the holding-register reader. out_values must hold count
// entries.
NIMBAL_API int32_t nimbal_read_holding_registers(DeviceHandler* handle, uint8_t slave_id, uint16_t address,
                                                 uint16_t count, uint16_t* out_values) {
  return raw_read(handle, slave_id, address, count, out_values, nimbal::read_holding_registers_silent);
}

// This matches the holding-register read except for the reader function passed in.
NIMBAL_API int32_t nimbal_read_input_registers(DeviceHandler* handle, uint8_t slave_id, uint16_t address,
                                               uint16_t count, uint16_t* out_values) {
  return raw_read(handle, slave_id, address, count, out_values, nimbal::read_input_registers_silent);
}

}  // extern "C"
