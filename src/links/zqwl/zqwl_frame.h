// Packets of the ZQWL USB-CAN adapter's serial stream: CAN frame packets
// (0x5A ... 0xA5), 22-byte configuration packets ("I;" ... "E.") and the
// adapter's heartbeats (0x5A 0xFF, 17 bytes; 0x5A 0xFE, 32 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbal {

inline constexpr uint8_t kZqwlHeader = 0x5A;
inline constexpr uint8_t kZqwlFooter = 0xA5;
inline constexpr size_t kZqwlFrameOverhead = 8;
inline constexpr size_t kZqwlMaxData = 0x7F;
inline constexpr size_t kZqwlConfigLen = 22;
inline constexpr size_t kZqwlHeartbeatLen = 17;
inline constexpr size_t kZqwlQuadHeartbeatLen = 32;

struct ZqwlFrame {
  std::vector<uint8_t> data;
  uint32_t can_id = 0;
  bool extended = false;
  bool flag_bit1 = false;
  bool id_flag = false;
  bool flag_bit6 = false;
  bool fd_flag = false;
  uint8_t selector = 0;  // 0-7

  bool operator==(const ZqwlFrame&) const = default;
};

struct ConfigFrame {
  bool is_write = false;
  uint8_t func_code = 0;
  std::array<uint8_t, 16> data{};

  bool operator==(const ConfigFrame&) const = default;
};

// The packet bytes (data length + 8). Throws ZqwlError InvalidFrameLength
// for data the 7-bit length cannot describe, or whose second byte would
// read as a heartbeat marker (0xFE/0xFF).
std::vector<uint8_t> build_zqwl_frame(const ZqwlFrame& frame);

// Decodes one CAN frame packet from the front of `bytes`; bytes after the
// footer are ignored. Throws ZqwlError.
ZqwlFrame parse_zqwl_frame(std::span<const uint8_t> bytes);

std::array<uint8_t, kZqwlConfigLen> build_config_frame(const ConfigFrame& frame);

}  // namespace nimbal
