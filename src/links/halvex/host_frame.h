// Wire forms of the Halvex USB CAN FD adapter: the 80-byte host frame, the
// data-length codes, the control-request payloads and the bit-timing tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbal::halvex {

inline constexpr uint16_t kVendorId = 0x1D50;
inline constexpr uint16_t kProductId = 0x606F;

inline constexpr size_t kHostFrameSize = 80;
inline constexpr size_t kHostFrameHeaderSize = 12;
inline constexpr size_t kMaxPayload = 64;

// echo_id of frames the adapter received from the bus.
inline constexpr uint32_t kRxEchoId = 0xFFFFFFFF;

// Identifier-word flags.
inline constexpr uint32_t kIdErrorFlag = 0x20000000;
inline constexpr uint32_t kIdRemoteFlag = 0x40000000;
inline constexpr uint32_t kIdExtendedFlag = 0x80000000;

// Frame flags.
inline constexpr uint8_t kFlagFd = 0x02;
inline constexpr uint8_t kFlagBrs = 0x04;

struct GsHostFrame {
  uint32_t echo_id = 0;
  uint32_t can_id = 0;  // without flag bits; an error frame keeps bit 29
  bool is_extended = false;
  uint8_t dlc = 0;
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> data;

  bool is_error_frame() const { return (can_id & kIdErrorFlag) != 0; }
  friend bool operator==(const GsHostFrame&, const GsHostFrame&) = default;
};

// Payload bytes a data-length code stands for; 64 for codes above 15.
size_t payload_length_for_dlc(uint8_t dlc);
// The smallest code covering `length` bytes (15 for anything above 48).
uint8_t dlc_for_length(size_t length);

// Throws HalvexError (InvalidFrame) for a payload above 64 bytes.
std::array<uint8_t, kHostFrameSize> encode_host_frame(const GsHostFrame& frame);
// Looks at no more than 80 bytes; throws HalvexError (InvalidFrame) below 12.
GsHostFrame decode_host_frame(std::span<const uint8_t> bytes);

// Control requests: vendor requests addressed to the interface.
inline constexpr uint8_t kRequestTypeOut = 0x41;
inline constexpr uint8_t kRequestTypeIn = 0xC1;
inline constexpr uint8_t kRequestBitTiming = 1;
inline constexpr uint8_t kRequestMode = 2;
inline constexpr uint8_t kRequestDeviceConfig = 5;
inline constexpr uint8_t kRequestDataBitTiming = 7;

inline constexpr uint32_t kModeStart = 1;
inline constexpr uint32_t kModeFlagHwTimestamp = 0x10;
inline constexpr uint32_t kModeFlagFd = 0x100;

inline constexpr size_t kDeviceConfigSize = 12;

struct GsBitTiming {
  uint32_t prop_seg = 0;
  uint32_t phase_seg1 = 0;
  uint32_t phase_seg2 = 0;
  uint32_t sjw = 0;
  uint32_t brp = 0;

  std::array<uint8_t, 20> to_bytes() const;
  friend bool operator==(const GsBitTiming&, const GsBitTiming&) = default;
};

struct GsDeviceMode {
  uint32_t mode = 0;
  uint32_t flags = 0;

  std::array<uint8_t, 8> to_bytes() const;
};

// Timings for an 80 MHz CAN clock. Unsupported rates fall back to 1 Mbit/s
// (arbitration) or 5 Mbit/s (data) with a Warn record.
GsBitTiming arbitration_timing(uint32_t rate);
GsBitTiming data_timing(uint32_t rate);

}  // namespace nimbal::halvex
