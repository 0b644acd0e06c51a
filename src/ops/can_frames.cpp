/*
 * Builds CAN 2.0 identifiers and eight-byte payloads for the hand, and decodes parameter and
 * multi-frame replies. Every payload starts zeroed. An out-of-range input fails through fail()
 * instead of producing a frame.
 */
#include "ops/can_frames.h"

#include <algorithm>

#include "foundation/error.h"

namespace nimbal::can2 {

void check_slave_id(uint8_t slave_id) {
  if (slave_id > kMaxSlaveId) fail("slave id {} is out of range for CAN 2.0 (0-15)", slave_id);
}

uint32_t identifier(uint8_t slave_id, CanCommand command, Channel channel) {
  check_slave_id(slave_id);
  // The slave id goes in bits 7 and up, the command in bits 3 and up, and the channel in bits
  // 0..2. Example: slave 3 on the Index channel (2) gives 384 | command << 3 | 2.
  return (uint32_t{slave_id} << 7) | (uint32_t{to_u8(command)} << 3) | uint32_t{static_cast<uint8_t>(channel)};
}

Payload param_read_request(CanParamAddress address) {
  Payload p{};
  p[0] = to_u8(address);
  return p;
}

Payload param_write_request(CanParamAddress address, std::span<const uint8_t> value) {
  // The address takes byte 0, which leaves seven bytes for the value.
  if (value.size() > kMaxParamValueLen) fail("data length must be <= 7");
  Payload p{};
  p[0] = to_u8(address);
  std::copy(value.begin(), value.end(), p.begin() + 1);
  return p;
}

Payload multi_read_request(MultiFrameReadType type) {
  Payload p{};
  p[0] = to_u8(type);
  return p;
}

std::vector<uint8_t> param_read_value(CanParamAddress requested, std::span<const uint8_t> reply) {
  // An empty reply reports 0 as the address it got.
  if (reply.empty() || reply[0] != to_u8(requested)) {
    fail("get_can_params: address mismatch, expected: {}, got: {}", to_u8(requested),
         reply.empty() ? 0 : reply[0]);
  }
  return {reply.begin() + 1, reply.end()};
}

std::vector<uint8_t> reassemble_multi_frame(MultiFrameReadType type, std::span<const uint8_t> data) {
  // Replies must come as whole eight-byte chunks; a length of 20, for example, fails here.
  if (data.size() % kFrameLen != 0) fail("Invalid data length for multi-frame read");
  std::vector<uint8_t> out;
  const uint8_t expected = to_u8(type);
  for (size_t at = 0; at < data.size(); at += kFrameLen) {
    std::span<const uint8_t> chunk = data.subspan(at, kFrameLen);
    if (chunk[0] != expected) fail("Unexpected address in chunk: {}, expected: {}", chunk[0], expected);
    // The low seven bits of byte 1 hold the data length, and bit 7 marks the last chunk. Example:
    // chunk {type, 0x83, a, b, c, ...} adds a, b and c and ends the read; any bytes after it are
    // ignored.
    const uint8_t len = chunk[1] & 0x7F;
    // Six is the room left after the address and length bytes.
    if (len > 6) fail("Invalid length field in chunk: {}", len);
    out.insert(out.end(), chunk.begin() + 2, chunk.begin() + 2 + len);
    if (chunk[1] & 0x80) return out;
  }
  fail("Incomplete multi-frame read: no last chunk after {} bytes", data.size());
}

Payload single_value_payload(uint8_t value) {
  Payload p{};
  // Bytes 0 and 1 stay zero.
  p[2] = value;
  return p;
}

Payload six_values_payload(const std::array<uint8_t, 6>& values) {
  Payload p{};
  std::copy(values.begin(), values.end(), p.begin() + 2);
  return p;
}

Payload position_with_duration_payload(uint8_t position, uint8_t duration_steps) {
  // Header 0x11 means frame 1 of 1.
  return Payload{kOneOfOne, position, duration_steps, 0, 0, 0, 0, 0};
}

Payload six_with_header_payload(uint8_t header, const std::array<uint8_t, 6>& values) {
  Payload p = six_values_payload(values);
  p[0] = header;
  return p;
}

}  // namespace nimbal::can2
