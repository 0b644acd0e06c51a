/*
 * Builds and parses the Nimbal hand frame. MsgBuilder computes its kind's header version and
 * prefix once in the constructor and reuses them for every build, appending modules, length,
 * payload, zero padding and a CRC from crc32_mpeg2_words. parse_protobuf_frame searches only for
 * the Nimbal magic and reverses that layout, recomputing the same CRC. The free functions map
 * ProtoType values to names, header versions, prefixes and header sizes.
 */
#include "proto/frame.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "foundation/crc.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal::proto {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'x', 'R', 'd'};

// Gives the zero bytes needed to reach the next multiple of 4: 5 gives 3, and 8 gives 0 because
// the outer % 4 turns 4 into 0.
size_t padding_of(size_t n) { return (4 - n % 4) % 4; }

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  // Writes the most significant byte first, so 0x12345678 appends 12 34 56 78.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::optional<ProtoType> proto_type_from_u8(uint8_t b) {
  // Rejects numbers above 16, and 14, the only gap in the enumeration.
  if (b > 16 || b == 14) return std::nullopt;
  return static_cast<ProtoType>(b);
}

std::string_view proto_type_name(ProtoType t) {
  switch (t) {
    case ProtoType::Kind0: return "Kind0";
    case ProtoType::Kind1: return "Kind1";
    case ProtoType::Kind2: return "Kind2";
    case ProtoType::Kind3: return "Kind3";
    case ProtoType::Kind4: return "Kind4";
    case ProtoType::Kind5: return "Kind5";
    case ProtoType::Kind6: return "Kind6";
    case ProtoType::Kind7: return "Kind7";
    case ProtoType::Kind8: return "Kind8";
    case ProtoType::Kind9: return "Kind9";
    case ProtoType::Nimbal: return "Nimbal";
    case ProtoType::Kind11: return "Kind11";
    case ProtoType::Kind12: return "Kind12";
    case ProtoType::Kind13: return "Kind13";
    case ProtoType::Kind15: return "Kind15";
    case ProtoType::Kind16: return "Kind16";
  }
  // Reached only for a value that matches no enumerator.
  return "?";
}

uint8_t header_version(ProtoType t) {
  switch (t) {
    case ProtoType::Nimbal:
    case ProtoType::Kind0: return 0;
    case ProtoType::Kind1:
    case ProtoType::Kind3:
    case ProtoType::Kind4:
    case ProtoType::Kind5:
    case ProtoType::Kind6: return 1;
    // Version 2 covers Kind2, Kind7 to Kind9, Kind11 to Kind13, Kind15 and Kind16.
    default: return 2;
  }
}

std::vector<uint8_t> header_prefix(ProtoType t) {
  // Nimbal frames start with the four magic bytes alone; every other kind starts with "ZTQM".
  if (t == ProtoType::Nimbal) return {kMagic, kMagic + 4};
  auto kind = static_cast<uint8_t>(t);
  if (t == ProtoType::Kind0) return {'Z', 'T', 'Q', 'M', 0, 0};
  uint8_t version = header_version(t);
  // Version 1 kinds, Kind11 and Kind12 get six bytes: magic, version, kind number. The remaining
  // version 2 kinds add a seventh byte of 1.
  if (version == 1 || t == ProtoType::Kind11 || t == ProtoType::Kind12) return {'Z', 'T', 'Q', 'M', version, kind};
  return {'Z', 'T', 'Q', 'M', version, kind, 1};
}

size_t header_size(ProtoType t) {
  switch (t) {
    // The 4-byte magic plus destination, source and two length bytes.
    case ProtoType::Nimbal: return 8;
    case ProtoType::Kind0: return 0;
    case ProtoType::Kind11:
    case ProtoType::Kind12: return 11;
    default: return header_version(t) == 1 ? 8 : 12;
  }
}

MsgBuilder::MsgBuilder(ProtoType kind)
    : kind_(kind), header_version_(proto::header_version(kind)), prefix_(header_prefix(kind)) {
  log_debug(targets::kProtoMsgBuilder, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: [{:x}]",
            kind_, static_cast<unsigned>(kind_), header_version_, fmt::join(prefix_, ", "));
}

std::vector<uint8_t> MsgBuilder::build(std::span<const uint8_t> payload, uint8_t source, uint8_t destination) const {
  if (payload.size() > kMaxPayload) {
    // The two length bytes can hold at most 65535 (0xFFFF).
    fail("Protobuf payload too long: {} bytes (at most {})", payload.size(), kMaxPayload);
  }
  size_t pad = padding_of(payload.size());
  std::vector<uint8_t> out;
  // Reserves the exact final size: prefix, modules and length, payload, padding and the 4-byte
  // CRC.
  out.reserve(prefix_.size() + 4 + payload.size() + pad + 4);
  out.insert(out.end(), prefix_.begin(), prefix_.end());
  out.push_back(destination);
  out.push_back(source);
  // Length high byte first: a 300-byte payload writes 0x01 0x2C.
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), pad, 0);
  // The CRC covers everything from the prefix through the padding; parse_protobuf_frame recomputes
  // it over the same span.
  put_be32(out, crc32_mpeg2_words(out));
  return out;
}

const MsgBuilder& nimbal_msg_builder() {
  // Never destroyed: frames may still be built while the process exits.
  static const MsgBuilder* builder = new MsgBuilder(ProtoType::Nimbal);
  return *builder;
}

ProtobufFrame parse_protobuf_frame(std::span<const uint8_t> buffer) {
  const size_t len = buffer.size();
  // kFrameOverhead is the 8-byte header plus the 4-byte CRC, so a frame with an empty payload is
  // the smallest that can pass.
  if (len < kFrameOverhead) throw FrameParseError(fmt::format("Buffer too small: {} bytes", len));
  // A magic must leave at least one byte after it to count.
  auto search_end = buffer.begin() + static_cast<std::ptrdiff_t>(len - 1);
  // Bytes before the magic are skipped, so a frame preceded by noise still parses.
  auto at = std::search(buffer.begin(), search_end, std::begin(kMagic), std::end(kMagic));
  if (at == search_end) throw FrameParseError("Protobuf header not found");
  std::span<const uint8_t> frame(at, buffer.end());
  if (frame.size() < 8) throw FrameParseError("Buffer too small for header");
  // Bytes 4 and 5 are destination and source; bytes 6 and 7 hold the big-endian payload length.
  const size_t n = static_cast<size_t>(frame[6]) << 8 | frame[7];
  // Example: n = 5 gives covered = 8 + 5 + 3 = 16 and total = 20, with the CRC at bytes 16 to 19.
  const size_t covered = 8 + n + padding_of(n);
  const size_t total = covered + 4;
  if (frame.size() < total) {
    throw FrameParseError(fmt::format("Incomplete message: need {} bytes, have {}", total, frame.size()));
  }
  uint32_t stored = static_cast<uint32_t>(frame[covered]) << 24 | static_cast<uint32_t>(frame[covered + 1]) << 16 |
                    static_cast<uint32_t>(frame[covered + 2]) << 8 | frame[covered + 3];
  if (crc32_mpeg2_words(frame.first(covered)) != stored) throw FrameParseError("CRC32 validation failed");
  ProtobufFrame out;
  out.payload.assign(frame.begin() + 8, frame.begin() + 8 + static_cast<std::ptrdiff_t>(n));
  // raw ends at the CRC; any trailing bytes in the buffer are not copied.
  out.raw.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(total));
  out.payload_len = static_cast<uint16_t>(n);
  out.modules = {frame[4], frame[5]};
  return out;
}

}  // namespace nimbal::proto
