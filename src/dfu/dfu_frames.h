// Command and response frames of the second-generation bootloader: a framed
// serial form (0xA5, slave id, length, payload, 8-bit sum) and a bare form
// carried in one CAN or CAN FD frame. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/dfu_guard.h"
#include "foundation/enums.h"

namespace nimbal {

inline constexpr uint8_t kDfuDeviceInfo = 0xF0;
inline constexpr uint8_t kDfuTransferData = 0xF2;
inline constexpr uint8_t kDfuTransferDone = 0xF3;
inline constexpr uint8_t kDfuExitUpgrade = 0xF4;

struct DfuCommand {
  std::vector<uint8_t> data;
  size_t max_len = 64;
  uint8_t command = 0;
  ProtocolType protocol = ProtocolType::Modbus;
};

// Most bytes of command code plus data: 8 over CAN 2.0, 64 otherwise.
size_t dfu_max_len(ProtocolType p) noexcept;

// Throw Error("DATA length exceeds {max_len} bytes") when code plus data do
// not fit.
std::vector<uint8_t> encode_dfu_command(const DfuCommand& cmd, uint8_t slave_id);
std::vector<uint8_t> encode_dfu_can_command(const DfuCommand& cmd);

// Bare form for Can and CanFd, framed form for every other protocol.
std::vector<uint8_t> build_start_upgrade(uint8_t slave_id, uint32_t image_size, ProtocolType p);
std::vector<uint8_t> build_transfer_data(uint8_t slave_id, uint32_t offset, std::span<const uint8_t> firmware,
                                         ProtocolType p);
std::vector<uint8_t> build_transfer_done(uint8_t slave_id, uint32_t image_crc, ProtocolType p);
std::vector<uint8_t> build_exit_upgrade(uint8_t slave_id, uint8_t value, ProtocolType p);

struct DfuVersionInfo {
  std::string firmware_version;
  std::string hardware_version;
  uint8_t slave_id = 0;
  bool operator==(const DfuVersionInfo&) const = default;
};
struct DfuStartUpgrade {
  uint8_t slave_id = 0;
  uint8_t status = 0;
  bool operator==(const DfuStartUpgrade&) const = default;
};
struct DfuTransferData {
  uint32_t offset = 0;
  uint8_t slave_id = 0;
  bool operator==(const DfuTransferData&) const = default;
};
struct DfuTransferDone {
  uint8_t slave_id = 0;
  uint8_t status = 0;
  bool operator==(const DfuTransferDone&) const = default;
};
struct DfuExitUpgrade {
  uint8_t slave_id = 0;
  uint8_t status = 0;
  bool operator==(const DfuExitUpgrade&) const = default;
};

using DfuResponse = std::variant<DfuVersionInfo, DfuStartUpgrade, DfuTransferData, DfuTransferDone, DfuExitUpgrade>;

// One serial response frame from the front of `bytes`, and the bytes it took.
// Throws DfuParseError: NotEnoughData for a short buffer, InvalidFormat with
// the error text otherwise.
std::pair<DfuResponse, size_t> parse_dfu_response(std::span<const uint8_t> bytes);
// The response data (code first) of one frame.
DfuResponse parse_dfu_payload(uint8_t slave_id, std::span<const uint8_t> data);

}  // namespace nimbal
