/*
 * Tests the frame codec by building frames from a payload plus source and destination bytes, then
 * checking them against fixed byte vectors and an independent hand-written encoder, and parsing
 * them back. A frame is a four-byte magic, the destination byte, the source byte, a big-endian
 * 16-bit payload length, the payload zero-padded to a multiple of four, and a big-endian CRC over
 * everything before it. Parsing is checked for skipping leading bytes, ignoring trailing ones, and
 * giving the exact text of each failure. The kind table and the single debug line logged when a
 * builder is constructed are pinned as well.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/crc.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "proto/frame.h"
#include "proto_test_util.h"

using namespace nimbal;
using namespace nimbal::proto;

namespace {

// Bitwise CRC-32/MPEG-2 over each 4-byte group reversed, trailing bytes dropped.
uint32_t reference_crc(const Bytes& data) {
  // The register starts at all ones and gets no final inversion. Callers pad to a multiple of four
  // first, so for frames built here the dropped tail is always empty.
  uint32_t crc = 0xFFFFFFFFu;
  // Writing the bound as w + 4 <= size avoids unsigned underflow for inputs shorter than four
  // bytes. For those the loop never runs and the result is 0xFFFFFFFF.
  for (size_t w = 0; w + 4 <= data.size(); w += 4) {
    for (int k = 3; k >= 0; --k) {
      crc ^= static_cast<uint32_t>(data[w + static_cast<size_t>(k)]) << 24;
      // Shifts most significant bit first with polynomial 0x04C11DB7 and no bit reflection.
      for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

Bytes build(const Bytes& payload, uint8_t source, uint8_t destination) {
  // Every frame a test builds goes through the shared production builder, so it is the real
  // encoder that gets compared with the vectors.
  return nimbal_msg_builder().build(payload, source, destination);
}

// Returns the exception text so tests can compare exact messages. A buffer that parses gives "no
// error", which matches no expected message, so an unexpected success shows up as a mismatch.
std::string parse_error(const Bytes& buffer) {
  try {
    parse_protobuf_frame(buffer);
  } catch (const FrameParseError& e) {
    return e.what();
  }
  return "no error";
}

// A correct frame by hand: header, payload, padding, reference CRC.
Bytes hand_frame(const Bytes& payload, uint8_t source, uint8_t destination) {
  // Destination comes before source. The length is written high byte first, so a 5-byte payload
  // gives the bytes 00 05.
  Bytes f = {'Q', 'x', 'R', 'd', destination, source, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() % 4 != 0) f.push_back(0);
  // The CRC covers header, payload and padding alike.
  uint32_t crc = reference_crc(f);
  // Appends the CRC most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
  return f;
}

}  // namespace

// Checks each vector three ways: the builder's output equals the fixed bytes, it also equals
// hand_frame (so the reference CRC agrees), and parsing the fixed bytes recovers payload, length,
// full frame and both module bytes.
TEST(Frame, BuildsTheVectors) {
  struct Case {
    const char* name;
    Bytes payload;
    uint8_t source, destination;
    Bytes frame;
  };
  // Sizes follow 8 header bytes + payload + padding + 4 CRC bytes. The empty payload gives 12
  // bytes, and five bytes give 8 + 5 + 3 + 4 = 20.
  const Case cases[] = {
      {"empty payload", {}, 3, 2, {0x51, 0x78, 0x52, 0x64, 0x02, 0x03, 0x00, 0x00, 0x6E, 0x3C, 0xC8, 0x5C}},
      {"five bytes, three of padding",
       {1, 2, 3, 4, 5},
       3,
       12,
       {0x51, 0x78, 0x52, 0x64, 0x0C, 0x03, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0xA4, 0x28,
        0x9E, 0x7D}},
      {"eight bytes, no padding",
       {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17},
       1,
       2,
       {0x51, 0x78, 0x52, 0x64, 0x02, 0x01, 0x00, 0x08, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x6C, 0x66,
        0xA7, 0x68}},
      {"four bytes to slave 10",
       {0x0A, 0x02, 0x08, 0x01},
       3,
       10,
       {0x51, 0x78, 0x52, 0x64, 0x0A, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01, 0x5F, 0xA1, 0xBC, 0xEC}},
      {"fourteen bytes, two of padding",
       {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 1, 2, 3, 4, 5, 6},
       1,
       10,
       {0x51, 0x78, 0x52, 0x64, 0x0A, 0x01, 0x00, 0x0E, 0x12, 0x0C, 0x08, 0x01, 0x12, 0x08,
        0x0A, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00, 0xB4, 0x19, 0xFE, 0x7C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got = build(c.payload, c.source, c.destination);
    // Comparing hex strings gives a readable byte-by-byte diff when a case fails.
    EXPECT_EQ(hex(got), hex(c.frame));
    EXPECT_EQ(hex(got), hex(hand_frame(c.payload, c.source, c.destination)));

    ProtobufFrame f = parse_protobuf_frame(c.frame);
    EXPECT_EQ(f.payload, c.payload);
    EXPECT_EQ(f.payload_len, c.payload.size());
    // raw holds the whole frame including the CRC, and none of the bytes around it.
    EXPECT_EQ(f.raw, c.frame);
    EXPECT_EQ(f.modules.destination, c.destination);
    EXPECT_EQ(f.modules.source, c.source);
  }
}

TEST(Frame, BuildAndParseAgreeOverLengths) {
  std::mt19937 rng(7);
  // The lengths cover every residue modulo four, sizes on both sides of powers of two, and the top
  // of the 16-bit length field at 65535.
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 63, 64, 65, 255, 256, 1023, 65534, 65535}) {
    Bytes payload(n);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    Bytes frame = build(payload, 2, 3);
    // The outer % 4 turns a remainder of 0 into no padding instead of four bytes. For example, n =
    // 5 gives 12 + 5 + 3 = 20, and n = 8 gives 12 + 8 + 0 = 20.
    ASSERT_EQ(frame.size(), 12 + n + (4 - n % 4) % 4) << n;
    ASSERT_EQ(frame, hand_frame(payload, 2, 3)) << n;
    ProtobufFrame f = parse_protobuf_frame(frame);
    EXPECT_EQ(f.payload, payload) << n;
    EXPECT_EQ(f.payload_len, n);
  }
}

// 65536 does not fit the two length bytes, so the builder must throw rather than write a wrapped
// length.
TEST(Frame, RefusesPayloadsAbove65535Bytes) {
  Bytes payload(65536, 0x55);
  EXPECT_THROW(build(payload, 3, 2), nimbal::Error);
}

TEST(Frame, ParsesPastStrayBytesAndIgnoresTrailingOnes) {
  // The buffer opens with pieces of the magic broken by a 0x00 and a 0xFF, which must not be taken
  // as a header. The first complete magic sits at offset 6, and a second full frame plus a stray
  // byte follow it.
  Bytes frame = hand_frame({0x0A, 0x02, 0x08, 0x01, 0x99}, 2, 3);
  Bytes buffer = {0x00, 'Q', 'x', 0xFF, 'R', 'd'};
  buffer.insert(buffer.end(), frame.begin(), frame.end());
  Bytes second = hand_frame({0x77}, 1, 3);
  buffer.insert(buffer.end(), second.begin(), second.end());
  buffer.push_back(0xEE);
  ProtobufFrame f = parse_protobuf_frame(buffer);
  EXPECT_EQ(hex(f.payload), "0A 02 08 01 99");
  // Only the first frame is returned, and raw excludes both the leading and the trailing bytes.
  EXPECT_EQ(f.raw, frame);
  EXPECT_EQ(f.modules.destination, 3);
  EXPECT_EQ(f.modules.source, 2);
}

TEST(Frame, PaddingIsNotCheckedButCovered) {
  Bytes frame = hand_frame({1, 2, 3, 4, 5}, 3, 2);
  // Non-zero padding with a CRC that covers it: accepted.
  Bytes odd = frame;
  // Offset 13 is the first padding byte, because the 8 header bytes and 5 payload bytes fill
  // offsets 0 to 12. The old CRC is dropped and a new one is computed over the altered bytes.
  odd[13] = 0xAB;
  odd.resize(odd.size() - 4);
  uint32_t crc = reference_crc(odd);
  for (int shift = 24; shift >= 0; shift -= 8) odd.push_back(static_cast<uint8_t>(crc >> shift));
  // Only payload_len bytes are returned, so the padding value never reaches the payload.
  EXPECT_EQ(hex(parse_protobuf_frame(odd).payload), "01 02 03 04 05");
}

TEST(Frame, ParseErrors) {
  Bytes good = hand_frame({1, 2, 3, 4, 5}, 3, 2);  // 20 bytes

  // Twelve bytes (header plus CRC) is the smallest size accepted. Eleven bytes of a good frame
  // fail on size alone, before any search for the magic.
  EXPECT_EQ(parse_error({}), "Buffer too small: 0 bytes");
  EXPECT_EQ(parse_error(Bytes(good.begin(), good.begin() + 11)), "Buffer too small: 11 bytes");
  // Forty copies of the first magic byte never form the full four-byte magic.
  EXPECT_EQ(parse_error(Bytes(40, 0x51)), "Protobuf header not found");

  // The magic at offset 8 of a 12-byte buffer fills its last four bytes: not found.
  Bytes twelve(12, 0);
  // Pins the search bound: a magic counts only when at least one byte follows it, so a magic in
  // the last four bytes of a 12-byte buffer is missed.
  std::copy(good.begin(), good.begin() + 4, twelve.begin() + 8);
  EXPECT_EQ(parse_error(twelve), "Protobuf header not found");
  // One byte more and it is found, but no header fits.
  Bytes thirteen(13, 0);
  std::copy(good.begin(), good.begin() + 4, thirteen.begin() + 8);
  // With 13 bytes the magic is found at offset 8, but only 5 bytes remain from it and the header
  // needs 8.
  EXPECT_EQ(parse_error(thirteen), "Buffer too small for header");

  // The length field claims 100 payload bytes; 40 bytes from the magic on.
  Bytes claims(40, 0);
  // Copies the magic, destination and source from the good frame. Byte 6 stays 0 and byte 7 is set
  // to 100, so the length reads 100. The needed size is 8 + 100 + 0 padding + 4 = 112.
  std::copy(good.begin(), good.begin() + 6, claims.begin());
  claims[7] = 100;
  EXPECT_EQ(parse_error(claims), "Incomplete message: need 112 bytes, have 40");
  Bytes prefixed = {9, 9, 9};
  prefixed.insert(prefixed.end(), claims.begin(), claims.end());
  // Sizes are counted from the magic, so three leading bytes still give "have 40", not 43.
  EXPECT_EQ(parse_error(prefixed), "Incomplete message: need 112 bytes, have 40");
  EXPECT_EQ(parse_error(Bytes(good.begin(), good.end() - 1)), "Incomplete message: need 20 bytes, have 19");

  // One flipped bit in a module byte, the payload, the padding or the CRC.
  for (size_t at : {4, 5, 8, 12, 13, 15, 16, 19}) {
    // The offsets are module bytes 4 and 5, payload bytes 8 and 12, padding bytes 13 and 15, and
    // CRC bytes 16 and 19. None of them is a length byte, so the size checks still pass and only
    // the CRC check catches the flip.
    Bytes bad = good;
    bad[at] ^= 0x10;
    EXPECT_EQ(parse_error(bad), "CRC32 validation failed") << at;
  }
  // A flipped length bit changes the expected size instead.
  Bytes longer = good;
  // 5 XOR 8 = 13, so the needed size becomes 8 + 13 + 3 + 4 = 28.
  longer[7] ^= 0x08;  // 5 -> 13
  EXPECT_EQ(parse_error(longer), "Incomplete message: need 28 bytes, have 20");
}

TEST(Frame, FirstMagicWins) {
  // A stray magic before a real frame is taken as the frame's start.
  Bytes buffer = {'Q', 'x', 'R', 'd', 3, 2, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
  // The stray 12-byte block has a zero length and a bogus CRC. The parser does not retry at the
  // real magic after it, so the whole buffer fails.
  Bytes frame = hand_frame({1, 2, 3, 4}, 2, 3);
  buffer.insert(buffer.end(), frame.begin(), frame.end());
  EXPECT_EQ(parse_error(buffer), "CRC32 validation failed");
}

TEST(Frame, KindsAndBuilderLogLine) {
  // Kinds 14, 17 and 255 are unknown, even though 13, 15 and 16 exist.
  EXPECT_FALSE(proto_type_from_u8(14).has_value());
  EXPECT_FALSE(proto_type_from_u8(17).has_value());
  EXPECT_FALSE(proto_type_from_u8(255).has_value());
  EXPECT_EQ(proto_type_from_u8(10), ProtoType::Nimbal);
  EXPECT_EQ(fmt::format("{}", ProtoType::Nimbal), "Nimbal");

  struct Case {
    uint8_t kind;
    Bytes prefix;
    uint8_t version;
    size_t header;
    const char* line;
  };
  // Each row gives the kind, its header prefix, header version, header size, and the expected log
  // text. A null text means only the level and target of the log record are checked. The log
  // prints the project ID and prefix bytes in lowercase hex, with a zero byte shown as "0".
  const Case cases[] = {
      {10, {'Q', 'x', 'R', 'd'}, 0, 8,
       "BuilderType: Nimbal, Project ID: 0xa, Header version: 0, header_prefix: [51, 78, 52, 64]"},
      {0, {'Z', 'T', 'Q', 'M', 0, 0}, 0, 0,
       "BuilderType: Kind0, Project ID: 0x0, Header version: 0, header_prefix: [5a, 54, 51, 4d, 0, 0]"},
      {1, {'Z', 'T', 'Q', 'M', 1, 1}, 1, 8, nullptr},
      {6, {'Z', 'T', 'Q', 'M', 1, 6}, 1, 8, nullptr},
      {11, {'Z', 'T', 'Q', 'M', 2, 11}, 2, 11,
       "BuilderType: Kind11, Project ID: 0xb, Header version: 2, header_prefix: [5a, 54, 51, 4d, 2, b]"},
      {12, {'Z', 'T', 'Q', 'M', 2, 12}, 2, 11, nullptr},
      {2, {'Z', 'T', 'Q', 'M', 2, 2, 1}, 2, 12, nullptr},
      {16, {'Z', 'T', 'Q', 'M', 2, 16, 1}, 2, 12,
       "BuilderType: Kind16, Project ID: 0x10, Header version: 2, header_prefix: [5a, 54, 51, 4d, 2, 10, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ProtoType t = *proto_type_from_u8(c.kind);
    EXPECT_EQ(header_prefix(t), c.prefix);
    EXPECT_EQ(header_version(t), c.version);
    EXPECT_EQ(header_size(t), c.header);
    // The capture has to exist before the builder is constructed, because the constructor emits
    // the one debug record.
    LogCapture cap;
    MsgBuilder builder(t);
    EXPECT_EQ(Bytes(builder.prefix().begin(), builder.prefix().end()), c.prefix);
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, Level::Debug);
    EXPECT_EQ(cap.records()[0].target, targets::kProtoMsgBuilder);
    if (c.line != nullptr) {
      EXPECT_EQ(cap.records()[0].message, c.line);
    }
  }
  // The remaining kinds fall into the table's groups.
  for (uint8_t k : {3, 4, 5}) EXPECT_EQ(header_size(*proto_type_from_u8(k)), 8u);
  // Checks only the prefix length for these kinds, 7 bytes, as with kinds 2 and 16.
  for (uint8_t k : {7, 8, 9, 13, 15}) EXPECT_EQ(header_prefix(*proto_type_from_u8(k)).size(), 7u);
}

TEST(Frame, BuildLogsNothing) {
  // nimbal_msg_builder() hands out one shared builder, as the final address comparison confirms.
  // Building a frame logs nothing; only construction logs.
  const MsgBuilder& b = nimbal_msg_builder();
  LogCapture cap;
  b.build(Bytes{1, 2, 3}, 3, 2);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(&b, &nimbal_msg_builder());
}
