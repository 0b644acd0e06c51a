// CAN 2.0 frames of the hand: the 11-bit identifier, request payloads and the
// decoding of replies. Pure functions; the exchanges live in can_comm.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/enums.h"

namespace nimbal::can2 {

// The channel field of an identifier.
enum class Channel : uint8_t { Thumb = 0, ThumbAux = 1, Index = 2, Middle = 3, Ring = 4, Pinky = 5, All = 6, Reserved = 7 };

inline constexpr size_t kFrameLen = 8;
inline constexpr uint8_t kMaxSlaveId = 15;
inline constexpr size_t kMaxParamValueLen = 7;

using Payload = std::array<uint8_t, kFrameLen>;

// ((slave & 0x0F) << 7) | (command << 3) | channel. The identifier has room
// for four bits of slave id only, so a slave id above 15 is refused instead
// of silently addressing another hand.
uint32_t identifier(uint8_t slave_id, CanCommand command, Channel channel);
void check_slave_id(uint8_t slave_id);

constexpr Channel finger_channel(Finger f) { return static_cast<Channel>(to_u8(f) - 1); }

// ---- Parameter, multi-frame and read-command requests ----------------------

Payload param_read_request(CanParamAddress address);
// Address, the value bytes, then zeros; more than 7 value bytes fail with
// "data length must be <= 7".
Payload param_write_request(CanParamAddress address, std::span<const uint8_t> value);
Payload multi_read_request(MultiFrameReadType type);

// The value bytes of a parameter-read reply (after the echoed address).
// A reply echoing another address fails with the address-mismatch text.
std::vector<uint8_t> param_read_value(CanParamAddress requested, std::span<const uint8_t> reply);

// Reassembles the 8-byte chunks of a multi-frame reply to a read of `type`.
// Every chunk must carry the read type as its address, and a chunk must be
// marked last: a reply that ends before it, or that answers another read,
// fails instead of passing on a truncated or foreign text.
std::vector<uint8_t> reassemble_multi_frame(MultiFrameReadType type, std::span<const uint8_t> data);

// ---- Motion command payloads ------------------------------------------------

// One value in byte 2, the rest zero.
Payload single_value_payload(uint8_t value);
// Six values in bytes 2..7, bytes 0 and 1 zero.
Payload six_values_payload(const std::array<uint8_t, 6>& values);

// PositionWithDuration: byte 0 is (frame number << 4) | frame count.
inline constexpr uint8_t kOneOfOne = 0x11;
inline constexpr uint8_t kFirstOfTwo = 0x12;
inline constexpr uint8_t kSecondOfTwo = 0x22;
// One finger: 0x11, position, duration in 10 ms steps.
Payload position_with_duration_payload(uint8_t position, uint8_t duration_steps);
// Six fingers: header byte, zero, six values.
Payload six_with_header_payload(uint8_t header, const std::array<uint8_t, 6>& values);

}  // namespace nimbal::can2

template <>
struct fmt::formatter<nimbal::can2::Channel> : fmt::formatter<int> {
  template <typename Ctx>
  auto format(nimbal::can2::Channel c, Ctx& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(c), ctx);
  }
};
