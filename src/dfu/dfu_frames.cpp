/*
 * Builds the commands of the second-generation bootloader and parses its responses, keeping no
 * state. Each builder packs its fields most significant byte first into a data vector; build()
 * prepends the command code through payload(), which checks code plus data against dfu_max_len for
 * the protocol. Can and CanFd send that payload as it is, and every other protocol wraps it with
 * header, slave id, length and an 8-bit sum. parse_dfu_response checks one framed response at the
 * front of a buffer and hands its payload to parse_dfu_payload, which picks the DfuResponse
 * alternative from the code byte.
 */
#include "dfu/dfu_frames.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/dfu_guard.h"
#include "foundation/error.h"

namespace nimbal {

namespace {

// Protocols whose commands go out as the bare payload, with no header, id, length or sum.
bool bare_form(ProtocolType p) { return p == ProtocolType::Can || p == ProtocolType::CanFd; }

// Writes the low 24 bits of v, most significant first, and drops the rest: 0x01234567 gives 23 45
// 67.
void put24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> payload(const DfuCommand& cmd) {
  // On Can the limit is 8, so at most 7 data bytes; a transfer-data command there leaves 4 bytes
  // of firmware after its 3 offset bytes, and 60 on the other protocols.
  if (1 + cmd.data.size() > cmd.max_len) fail("DATA length exceeds {} bytes", cmd.max_len);
  std::vector<uint8_t> out(1 + cmd.data.size());
  out[0] = cmd.command;
  std::copy(cmd.data.begin(), cmd.data.end(), out.begin() + 1);
  return out;
}

// max_len follows the protocol, so the same data can fit CanFd and throw on Can.
std::vector<uint8_t> build(uint8_t slave_id, uint8_t code, std::vector<uint8_t> data, ProtocolType p) {
  DfuCommand cmd{std::move(data), dfu_max_len(p), code, p};
  return bare_form(p) ? encode_dfu_can_command(cmd) : encode_dfu_command(cmd, slave_id);
}

// Sum modulo 256: 0xFF and 0x02 give 0x01.
uint8_t sum8(std::span<const uint8_t> bytes) {
  unsigned s = 0;
  for (uint8_t b : bytes) s += b;
  return static_cast<uint8_t>(s);
}

// Reads three bytes as decimal numbers: 1, 2, 10 give "1.2.10".
std::string version_text(std::span<const uint8_t> v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

}  // namespace

size_t dfu_max_len(ProtocolType p) noexcept { return p == ProtocolType::Can ? 8 : 64; }

// Layout is header, slave id, body length, body, sum of all bytes before it; a 3-byte body gives a
// 7-byte frame summed over its first 6. The length byte cannot overflow because payload() caps the
// body at 64.
std::vector<uint8_t> encode_dfu_command(const DfuCommand& cmd, uint8_t slave_id) {
  const std::vector<uint8_t> body = payload(cmd);
  std::vector<uint8_t> frame(body.size() + 4);
  frame[0] = kDfuFrameHeader;
  frame[1] = slave_id;
  frame[2] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), frame.begin() + 3);
  frame.back() = sum8(std::span(frame).first(frame.size() - 1));
  return frame;
}

std::vector<uint8_t> encode_dfu_can_command(const DfuCommand& cmd) { return payload(cmd); }

// Six data bytes: 24-bit image size, the 16-bit value of dfu_start_guard, and the most bytes per
// command the host will use; with the code that is 7, within even Can's 8.
std::vector<uint8_t> build_start_upgrade(uint8_t slave_id, uint32_t image_size, ProtocolType p) {
  std::vector<uint8_t> data;
  put24(data, image_size);
  const uint16_t guard = dfu_start_guard();
  data.push_back(static_cast<uint8_t>(guard >> 8));
  data.push_back(static_cast<uint8_t>(guard));
  data.push_back(static_cast<uint8_t>(dfu_max_len(p)));
  return build(slave_id, kDfuStartUpgrade, std::move(data), p);
}

std::vector<uint8_t> build_transfer_data(uint8_t slave_id, uint32_t offset, std::span<const uint8_t> firmware,
                                         ProtocolType p) {
  std::vector<uint8_t> data;
  data.reserve(3 + firmware.size());
  put24(data, offset);
  data.insert(data.end(), firmware.begin(), firmware.end());
  return build(slave_id, kDfuTransferData, std::move(data), p);
}

// The CRC goes out as four bytes, most significant first.
std::vector<uint8_t> build_transfer_done(uint8_t slave_id, uint32_t image_crc, ProtocolType p) {
  std::vector<uint8_t> data{static_cast<uint8_t>(image_crc >> 24), static_cast<uint8_t>(image_crc >> 16),
                            static_cast<uint8_t>(image_crc >> 8), static_cast<uint8_t>(image_crc)};
  return build(slave_id, kDfuTransferDone, std::move(data), p);
}

std::vector<uint8_t> build_exit_upgrade(uint8_t slave_id, uint8_t value, ProtocolType p) {
  return build(slave_id, kDfuExitUpgrade, {value}, p);
}

// Four bytes (header, id, length, sum) are needed before the length can be read, then len + 4 for
// the whole frame; a NotEnoughData error tells the caller to wait for more bytes, while other
// failures go through fail.
std::pair<DfuResponse, size_t> parse_dfu_response(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 4) throw DfuParseError::not_enough_data(4, n);
  if (bytes[0] != kDfuFrameHeader) fail("Invalid response header: expected 0xA5, response: [{}]", fmt::join(bytes, ", "));
  const size_t len = bytes[2];
  if (n < len + 4) throw DfuParseError::not_enough_data(len + 4, n);
  const uint8_t sum = sum8(bytes.first(len + 3));
  if (sum != bytes[len + 3]) fail("Invalid checksum: expected {}, got {}", sum, bytes[len + 3]);
  // A zero-length frame can pass the sum but has no code byte to dispatch on.
  if (len == 0) fail("No data in response");
  // The count returned is len + 4, so a caller steps over exactly this frame even when more follow
  // in the buffer.
  return {parse_dfu_payload(bytes[1], bytes.subspan(3, len)), len + 4};
}

// Each case checks a minimum length counting the code byte; any bytes after the fields it reads
// are ignored.
DfuResponse parse_dfu_payload(uint8_t slave_id, std::span<const uint8_t> data) {
  const size_t m = data.size();
  if (m == 0) fail("No data in response");
  switch (data[0]) {
    case kDfuDeviceInfo:
      if (m < 7) fail("Invalid device info response");
      // Bytes 1 to 3 are the firmware version, 4 to 6 the hardware version.
      return DfuVersionInfo{version_text(data.subspan(1, 3)), version_text(data.subspan(4, 3)), slave_id};
    case kDfuStartUpgrade:
      if (m < 2) fail("Invalid start upgrade response");
      return DfuStartUpgrade{slave_id, data[1]};
    case kDfuTransferData:
      if (m < 4) fail("Invalid transfer data response");
      // Offset bytes 00 01 2C give 300.
      return DfuTransferData{static_cast<uint32_t>(data[1]) << 16 | static_cast<uint32_t>(data[2]) << 8 | data[3],
                             slave_id};
    case kDfuTransferDone:
      if (m < 2) fail("Invalid transfer done response");
      return DfuTransferDone{slave_id, data[1]};
    case kDfuExitUpgrade:
      if (m < 2) fail("Invalid exit upgrade response");
      return DfuExitUpgrade{slave_id, data[1]};
    default:
      fail("Unknown command type");
  }
}

}  // namespace nimbal
