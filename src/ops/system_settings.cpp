/*
 * Reads and changes one hand's link settings through dispatch, which takes one body per link in
 * the order protobuf, CAN 2.0, register link, with kNoForm where a link has no form. A CAN FD
 * table maps codes to names and kbit/s and back, while RS-485 rates go through the library's
 * Baudrate table with a round-trip check. Rates and ids are validated before dispatch or at the
 * start of each body, so a refused value sends nothing. Reboots after a change are always
 * addressed to the old id.
 */
#include "ops/system_settings.h"

#include <array>
#include <vector>

#include "device/register_ops.h"
#include "foundation/can_registry.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/can_frames.h"
#include "ops/dispatch.h"
#include "ops/register_map.h"
#include "proto/protobuf_serial_context.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiSystemConfig;
// Passed as write_single_register's last flag: rate writes use kRetry, while reboot and slave id
// writes use kOnce.
constexpr bool kRetry = true;
constexpr bool kOnce = false;
// CAN 2.0 identifiers carry four bits of slave id; 15 is not a hand's id.
constexpr uint8_t kMaxCanSlaveId = 14;
// Protobuf ids below 10 address the motor board, 255 nobody.
constexpr uint8_t kMinProtobufSlaveId = 10;
constexpr uint8_t kMaxProtobufSlaveId = 254;

// Rows sit at the index equal to their code's value, which the lookups by code rely on.
struct CanFdRow {
  CanFdBaudrate code;
  std::string_view name;
  uint16_t kbps;
};

// Row i must hold code i. For example, Baud1Mbps = 7 reads row 7, giving "Baud1Mbps" and 1000.
constexpr std::array<CanFdRow, 11> kCanFdRates = {{
    {CanFdBaudrate::Baud100Kbps, "Baud100Kbps", 100},
    {CanFdBaudrate::Baud125Kbps, "Baud125Kbps", 125},
    {CanFdBaudrate::Baud200Kbps, "Baud200Kbps", 200},
    {CanFdBaudrate::Baud250Kbps, "Baud250Kbps", 250},
    {CanFdBaudrate::Baud400Kbps, "Baud400Kbps", 400},
    {CanFdBaudrate::Baud500Kbps, "Baud500Kbps", 500},
    {CanFdBaudrate::Baud800Kbps, "Baud800Kbps", 800},
    {CanFdBaudrate::Baud1Mbps, "Baud1Mbps", 1000},
    {CanFdBaudrate::Baud2Mbps, "Baud2Mbps", 2000},
    {CanFdBaudrate::Baud4Mbps, "Baud4Mbps", 4000},
    {CanFdBaudrate::Baud5Mbps, "Baud5Mbps", 5000},
}};

// Only Tesso1-layout hands are restarted after a register write of id or rate; other layouts get
// no reboot here.
void reboot_if_tesso1(DeviceContext& ctx, uint8_t slave_id) {
  if (uses_tesso1_layout(ctx, slave_id)) send_reboot_command(ctx, slave_id);
}

}  // namespace

std::string_view canfd_baudrate_name(CanFdBaudrate rate) {
  const auto i = to_u8(rate);
  // A code outside the table can only come from a cast; it gives "?" here and 0 kbit/s below.
  return i < kCanFdRates.size() ? kCanFdRates[i].name : "?";
}

uint16_t canfd_baudrate_kbps(CanFdBaudrate rate) {
  const auto i = to_u8(rate);
  return i < kCanFdRates.size() ? kCanFdRates[i].kbps : 0;
}

// Exact match only: 2000 finds Baud2Mbps, while 1500 finds nothing.
std::optional<CanFdBaudrate> canfd_baudrate_from_kbps(uint32_t kbps) {
  for (const auto& row : kCanFdRates) {
    if (row.kbps == kbps) return row.code;
  }
  return std::nullopt;
}

CanFdBaudrate canfd_baudrate_from_register(uint16_t value) {
  // Only the low byte counts. For example, 0x0107 reads as code 7 (1 Mbit/s), and a low byte of 11
  // or more falls back to 100 kbit/s.
  const uint8_t low = static_cast<uint8_t>(value & 0xFF);
  return low < kCanFdRates.size() ? static_cast<CanFdBaudrate>(low) : CanFdBaudrate::Baud100Kbps;
}

std::optional<Baudrate> rs485_baudrate_from_bps(uint32_t bps) {
  // The library's table maps every rate it does not know to 115200.
  const Baudrate code = baudrate_from_bps(bps);
  // The round trip rejects unknown rates: 12345 maps to 115200's code, and 115200 differs from
  // 12345, so nothing is returned. A known rate maps back to itself.
  if (baudrate_to_bps(code) != bps) return std::nullopt;
  return code;
}

void send_reboot_command(DeviceContext& ctx, uint8_t slave_id) {
  log_warn(kTarget, "send reboot command");
  dispatch(
      ctx, kNoForm,
      [&] {
        // The reboot frame is a ParamConfig frame to all channels, with StoreAndReboot in byte 0
        // and 1 in byte 1.
        const uint32_t id = can2::identifier(slave_id, CanCommand::ParamConfig, can2::Channel::All);
        send_can_frame(slave_id, id, {to_u8(CanParamAddress::StoreAndReboot), 0x01});
      },
      [&] { write_single_register(ctx, slave_id, reg::kReboot, 1, kOnce); });
}

Baudrate get_serial_port_baudrate(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch(ctx, kNoForm, kNoForm, [&] {
    log_debug(kTarget, "get_serial_port_baudrate");
    const uint16_t value = read_holding_register(ctx, slave_id, reg::kBaudrate);
    // Values 0..8 are taken directly as codes. Larger values are resolved by
    // baudrate_from_register using the hardware type.
    if (value <= 8) return static_cast<Baudrate>(value);
    return baudrate_from_register(value, ctx.get_hw_type(slave_id));
  });
}

CanFdBaudrate get_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch(ctx, kNoForm, kNoForm, [&] {
    return canfd_baudrate_from_register(read_holding_register(ctx, slave_id, reg::kCanFdBaudrate));
  });
}

void set_serialport_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t bps) {
  const std::optional<Baudrate> code = rs485_baudrate_from_bps(bps);
  // Checked before dispatch, so an unknown rate fails on every link without anything being sent.
  if (!code) fail("unsupported RS-485 baud rate: {}", bps);
  log_warn(kTarget, "set_serialport_baudrate: {}", *code);
  dispatch(
      ctx,
      [&] {
        // Reads the current port config, changes only the rate, and writes it back, so the other
        // fields keep their values. The stored rate comes from the code, which equals bps after
        // the round-trip check.
        ProtobufSerialContext& link = *ctx.protobuf_ctx();
        SerialPortConfig config = link.get_serial_port_config(slave_id);
        config.baudrate = baudrate_to_bps(*code);
        link.set_serial_port_config(slave_id, config);
      },
      kNoForm,
      [&] {
        // 3 Mbit/s has a code but is refused only on the register link; the protobuf body accepts
        // it.
        if (*code == Baudrate::Baud3Mbps) fail("Baudrate 3Mbps not supported by Tesso1/2");
        write_single_register(ctx, slave_id, reg::kBaudrate, to_u8(*code), kRetry);
        reboot_if_tesso1(ctx, slave_id);
      });
}

void set_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t kbps) {
  const std::optional<CanFdBaudrate> code = canfd_baudrate_from_kbps(kbps);
  if (!code) fail("unsupported CAN FD baud rate: {} kbps", kbps);
  dispatch(ctx, kNoForm, kNoForm, [&] {
    const HardwareType hw = ctx.get_hw_type(slave_id);
    // Tesso1-layout hardware keeps the force level in register 1002, so the write is refused
    // there.
    if (reg::uses_tesso1_motor_api(hw)) fail("set_canfd_baudrate is not supported by {}", hw);
    log_warn(kTarget, "set_canfd_baudrate: {}", canfd_baudrate_name(*code));
    write_single_register(ctx, slave_id, reg::kCanFdBaudrate, to_u8(*code), kRetry);
  });
}

void set_slave_id(DeviceContext& ctx, uint8_t slave_id, uint8_t new_slave_id) {
  log_warn(kTarget, "set_slave_id: {}", new_slave_id);
  dispatch(
      ctx,
      [&] {
        // For example, 9 and 255 fail before the port config is read.
        if (new_slave_id < kMinProtobufSlaveId || new_slave_id > kMaxProtobufSlaveId) {
          fail("invalid slave id for Protobuf: {} (must be 10-254)", new_slave_id);
        }
        ProtobufSerialContext& link = *ctx.protobuf_ctx();
        SerialPortConfig config = link.get_serial_port_config(slave_id);
        config.id = new_slave_id;
        link.set_serial_port_config(slave_id, config);
      },
      [&] {
        // The old id addresses the parameter frames and the reboot, and the new id is written, so
        // both must fit.
        if (slave_id > kMaxCanSlaveId) fail("slave id {} is out of range for CAN 2.0 (0-14)", slave_id);
        if (new_slave_id > kMaxCanSlaveId) fail("new slave id {} is out of range for CAN 2.0 (0-14)", new_slave_id);
        set_can_param_byte(slave_id, CanParamAddress::DeviceId, new_slave_id);
        // Read back from the old address before rebooting. An empty reply or a different byte
        // fails, and then no reboot is sent.
        const std::vector<uint8_t> data = get_can_params(slave_id, CanParamAddress::DeviceId);
        if (data.empty()) fail("verify new_id from can: no value in the reply");
        log_info(kTarget, "verify new_id from can: {}", data[0]);
        if (data[0] != new_slave_id) fail("slave id read back is {}, expected {}", data[0], new_slave_id);
        send_reboot_command(ctx, slave_id);
      },
      [&] {
        // The register body accepts 1..kMaxSlaveId; 0 is refused.
        if (new_slave_id == 0 || new_slave_id > kMaxSlaveId) fail("invalid slave id: {}", new_slave_id);
        write_single_register(ctx, slave_id, reg::kSlaveId, new_slave_id, kOnce);
        reboot_if_tesso1(ctx, slave_id);
      });
}

}  // namespace nimbal::ops
