/*
 * Converts between frame records and the adapter's 80-byte little-endian host frame, and maps
 * payload lengths to data-length codes and back. It also serializes the bit-timing and mode
 * control payloads, and picks a fixed timing for each supported bit rate. Encoding and decoding
 * share the byte helpers and the length table.
 */
#include "links/halvex/host_frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/halvex/halvex_error.h"

namespace nimbal::halvex {

namespace {

// Indexed by the 4-bit code; codes above 8 step in uneven sizes, e.g. code 13 stands for 32 bytes.
constexpr std::array<uint8_t, 16> kDlcLengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

size_t payload_length_for_dlc(uint8_t dlc) { return dlc < kDlcLengths.size() ? kDlcLengths[dlc] : kMaxPayload; }

// Scans codes 9 to 14 for the first length that fits, e.g. 10 bytes gives code 9 (12 bytes) and 33
// gives 14 (48); anything above 48 gets 15.
uint8_t dlc_for_length(size_t length) {
  if (length <= 8) return static_cast<uint8_t>(length);
  for (uint8_t code = 9; code < 15; ++code) {
    if (length <= kDlcLengths[code]) return code;
  }
  return 15;
}

std::array<uint8_t, kHostFrameSize> encode_host_frame(const GsHostFrame& frame) {
  if (frame.data.size() > kMaxPayload) {
    throw HalvexError::invalid_frame(fmt::format("Payload too long: {} bytes", frame.data.size()));
  }
  std::array<uint8_t, kHostFrameSize> out{};
  put_u32(&out[0], frame.echo_id);
  // A standard identifier keeps 11 bits and an extended one keeps 29 bits plus the extended flag;
  // encoding never sets the remote or error bits.
  uint32_t word = frame.is_extended ? ((frame.can_id & 0x1FFFFFFF) | kIdExtendedFlag) : (frame.can_id & 0x7FF);
  put_u32(&out[4], word);
  out[8] = frame.dlc;
  out[9] = frame.channel;
  out[10] = frame.flags;
  // Bytes past the payload stay zero from out{}; the timestamp sits at offset 76, after the
  // 12-byte header and 64-byte payload area.
  std::copy(frame.data.begin(), frame.data.end(), out.begin() + kHostFrameHeaderSize);
  put_u32(&out[76], frame.timestamp);
  return out;
}

GsHostFrame decode_host_frame(std::span<const uint8_t> bytes) {
  size_t count = bytes.size();
  if (count < kHostFrameHeaderSize) {
    throw HalvexError::invalid_frame(fmt::format("Frame too short: {} bytes", count));
  }
  // Bytes beyond one frame are ignored.
  count = std::min(count, kHostFrameSize);
  GsHostFrame f;
  uint32_t raw = get_u32(&bytes[4]);
  // Error frames keep bit 29 so is_error_frame() still sees it; e.g. raw 0xA0000123 gives can_id
  // 0x20000123 with is_extended true.
  if (raw & kIdErrorFlag) {
    f.can_id = raw & 0x3FFFFFFF;
  } else if (raw & kIdExtendedFlag) {
    f.can_id = raw & 0x1FFFFFFF;
  } else {
    f.can_id = raw & 0x7FF;
  }
  f.is_extended = (raw & kIdExtendedFlag) != 0;
  f.echo_id = get_u32(&bytes[0]);
  f.dlc = bytes[8];
  f.channel = bytes[9];
  f.flags = bytes[10];
  // The payload takes the code's length but never runs past the received bytes; e.g. 20 bytes read
  // with code 15 yields 8 data bytes.
  size_t end = std::min(count, kHostFrameHeaderSize + payload_length_for_dlc(f.dlc));
  f.data.assign(bytes.begin() + kHostFrameHeaderSize, bytes.begin() + static_cast<ptrdiff_t>(end));
  f.timestamp = count >= kHostFrameSize ? get_u32(&bytes[76]) : 0;
  return f;
}

std::array<uint8_t, 20> GsBitTiming::to_bytes() const {
  std::array<uint8_t, 20> out{};
  put_u32(&out[0], prop_seg);
  put_u32(&out[4], phase_seg1);
  put_u32(&out[8], phase_seg2);
  put_u32(&out[12], sjw);
  put_u32(&out[16], brp);
  return out;
}

std::array<uint8_t, 8> GsDeviceMode::to_bytes() const {
  std::array<uint8_t, 8> out{};
  put_u32(&out[0], mode);
  put_u32(&out[4], flags);
  return out;
}

// The segments give 1+0+63+16 = 80 quanta and only the prescaler varies, e.g. 80 MHz / 2 / 80 =
// 500 kbit/s.
GsBitTiming arbitration_timing(uint32_t rate) {
  switch (rate) {
    case 1000000: return {0, 63, 16, 16, 1};
    case 500000: return {0, 63, 16, 16, 2};
    case 250000: return {0, 63, 16, 16, 4};
    default:
      log_warn(targets::kHalvex, "Unsupported arbitration baudrate: {}, using 1Mbps", rate);
      return {0, 63, 16, 16, 1};
  }
}

// 5 Mbit/s is 80 MHz / 1 / 16 quanta (1+12+3); 2 Mbit/s is 80 MHz / 2 / 20 quanta (1+15+4).
GsBitTiming data_timing(uint32_t rate) {
  switch (rate) {
    case 1000000: return {0, 63, 16, 16, 1};
    case 2000000: return {0, 15, 4, 4, 2};
    case 5000000: return {0, 12, 3, 3, 1};
    default:
      log_warn(targets::kHalvex, "Unsupported data baudrate: {}, using 5Mbps", rate);
      return {0, 12, 3, 3, 1};
  }
}

}  // namespace nimbal::halvex
