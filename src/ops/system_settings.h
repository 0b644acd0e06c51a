// Link settings of one slave (slave id, RS-485 rate, CAN FD data rate) and
// the restart that makes a change take effect. They change the hand, never
// the context: the stored rates, the RTU client and the slave table keep
// their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/device_context.h"
#include "foundation/enums.h"

namespace nimbal::ops {

// The CAN FD data rate code a hand stores in register 1002.
enum class CanFdBaudrate : uint8_t {
  Baud100Kbps = 0,
  Baud125Kbps = 1,
  Baud200Kbps = 2,
  Baud250Kbps = 3,
  Baud400Kbps = 4,
  Baud500Kbps = 5,
  Baud800Kbps = 6,
  Baud1Mbps = 7,
  Baud2Mbps = 8,
  Baud4Mbps = 9,
  Baud5Mbps = 10,
};

std::string_view canfd_baudrate_name(CanFdBaudrate rate);
uint16_t canfd_baudrate_kbps(CanFdBaudrate rate);
// The code of a rate in kbit/s; nothing for a rate the hand does not know.
std::optional<CanFdBaudrate> canfd_baudrate_from_kbps(uint32_t kbps);
// Register 1002 as read: its low byte when it names a code, else 100 kbit/s.
CanFdBaudrate canfd_baudrate_from_register(uint16_t value);
// The RS-485 code of a rate in bit/s; nothing for a rate the hand does not know.
std::optional<Baudrate> rs485_baudrate_from_bps(uint32_t bps);

// Restarts the hand: CAN 2.0 StoreAndReboot frame (no reply awaited), else
// register 1009 <- 1 in one attempt.
void send_reboot_command(DeviceContext& ctx, uint8_t slave_id);

// Register link only. Register 1001; values above 8 read as 460800 bit/s on
// hardware types from 3, else as 115200.
Baudrate get_serial_port_baudrate(DeviceContext& ctx, uint8_t slave_id);
// Register link only. Register 1002.
CanFdBaudrate get_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id);

// Register link: 1001 <- code, then a reboot on hardware types below 3. A
// rate the hand does not know and 3 Mbit/s are refused before anything is sent.
void set_serialport_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t bps);
// Register link: 1002 <- code. Refused before anything is sent for a rate the
// hand does not know and for hardware types below 3, whose register 1002
// holds the grip force level.
void set_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t kbps);
// CAN 2.0: parameter DeviceId, read back and compared, then a reboot; both
// ids must be 0..14. Register link: 1000 <- new id (1..247) in one attempt,
// then a reboot on hardware types below 3. The reboot goes to the old id.
void set_slave_id(DeviceContext& ctx, uint8_t slave_id, uint8_t new_slave_id);

}  // namespace nimbal::ops
