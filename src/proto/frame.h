// The hand frame: "QxRd", destination and source modules, big-endian payload
// length, the payload padded with zeros to a multiple of 4, and a big-endian
// CRC-32 over everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/error.h"

namespace nimbal::proto {

// Device kinds of the frame scheme; only Nimbal (10) is ever built here.
enum class ProtoType : uint8_t {
  Kind0 = 0,
  Kind1 = 1,
  Kind2 = 2,
  Kind3 = 3,
  Kind4 = 4,
  Kind5 = 5,
  Kind6 = 6,
  Kind7 = 7,
  Kind8 = 8,
  Kind9 = 9,
  Nimbal = 10,
  Kind11 = 11,
  Kind12 = 12,
  Kind13 = 13,
  Kind15 = 15,
  Kind16 = 16,
};

std::optional<ProtoType> proto_type_from_u8(uint8_t b);
std::string_view proto_type_name(ProtoType t);
// The bytes a frame of this kind begins with ("QxRd" for Nimbal).
std::vector<uint8_t> header_prefix(ProtoType t);
uint8_t header_version(ProtoType t);
// Bytes before the payload.
size_t header_size(ProtoType t);

// Module bytes of a frame.
namespace module {
inline constexpr uint8_t kMainBoard = 1;
inline constexpr uint8_t kMotorBoard = 2;
inline constexpr uint8_t kApp = 3;
inline constexpr uint8_t kFirstSlaveId = 10;  // a motor board addressed by its slave id
inline constexpr uint8_t kLastSlaveId = 253;
}  // namespace module

inline constexpr size_t kFrameOverhead = 12;  // header and CRC
inline constexpr size_t kMaxPayload = 65535;

class MsgBuilder {
 public:
  // Logs the builder's kind, number, header version and prefix at Debug.
  explicit MsgBuilder(ProtoType kind);

  // Header prefix, destination, source, length, payload, zero padding, CRC.
  // Refuses payloads longer than kMaxPayload with Error.
  std::vector<uint8_t> build(std::span<const uint8_t> payload, uint8_t source, uint8_t destination) const;

  ProtoType kind() const { return kind_; }
  uint8_t header_version() const { return header_version_; }
  std::span<const uint8_t> prefix() const { return prefix_; }

 private:
  ProtoType kind_;
  uint8_t header_version_;
  std::vector<uint8_t> prefix_;
};

// The process-wide builder of kind Nimbal, created on first use.
const MsgBuilder& nimbal_msg_builder();

struct ProtoModules {
  uint8_t destination;
  uint8_t source;
};

struct ProtobufFrame {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> raw;  // magic to CRC
  uint16_t payload_len = 0;
  ProtoModules modules{};
};

// A malformed or incomplete frame; what() is the reason.
class FrameParseError : public Error {
 public:
  using Error::Error;
};

// The first frame in `buffer`: stray bytes before its magic and any bytes
// after its CRC are ignored. Throws FrameParseError.
ProtobufFrame parse_protobuf_frame(std::span<const uint8_t> buffer);

}  // namespace nimbal::proto

template <>
struct fmt::formatter<nimbal::proto::ProtoType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(nimbal::proto::ProtoType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::proto::proto_type_name(t), ctx);
  }
};
