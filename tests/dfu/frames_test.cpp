/*
 * Checks the DFU frame encoders and response parsers against hand-written byte vectors. On CAN and
 * CAN FD a command is a bare payload: a command byte, its fields and any data, capped at 8 or 64
 * bytes. On the serial route that payload is wrapped in a header, slave, length and checksum
 * frame. parse_dfu_payload decodes a bare payload for a given slave. parse_dfu_response first
 * validates and strips a serial frame, then returns the response with the count of bytes it
 * consumed, so the caller keeps the rest. A short buffer raises DfuParseError with the count
 * needed, and a malformed one raises a plain Error.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "dfu/dfu_frames.h"
#include "foundation/dfu_guard.h"
#include "foundation/error.h"

namespace nimbal {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits 8 to 15 and the low byte of dfu_start_guard(), placed into the expected start-upgrade
// vectors so they follow whatever value it returns.
uint8_t guard_hi() { return static_cast<uint8_t>(dfu_start_guard() >> 8); }
uint8_t guard_lo() { return static_cast<uint8_t>(dfu_start_guard()); }

// A serial frame around `body`, summed here independently of the encoder.
Bytes framed(uint8_t slave, const Bytes& body) {
  Bytes f{0xA5, slave, static_cast<uint8_t>(body.size())};
  // gcc 12 at -O3 misreads the grow path of vector::insert as out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  f.insert(f.end(), body.begin(), body.end());
#pragma GCC diagnostic pop
  // The checksum is the low byte of the sum of every earlier byte, with header, slave and length
  // included. For exit upgrade on slave 1: 0xA5+0x01+0x02+0xF4+0x04 = 416, whose low byte 0xA0 is
  // what the vector below expects.
  f.push_back(static_cast<uint8_t>(std::accumulate(f.begin(), f.end(), 0u)));
  return f;
}

// Runs fn and returns the what() text of any std::exception it throws, or "no error" when it
// returns normally; other exception types pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(DfuFrames, CommandVectors) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Bytes chunk4{1, 2, 3, 4};
  // The size is sent as its low three bytes, big-endian, so 0xAB012345 encodes like 0x012345. The
  // last start-upgrade byte is 8 for CAN and 64 otherwise, the same as dfu_max_len. CAN transfer
  // data cuts the offset 0x01000010 to 00 00 10.
  const Case cases[] = {
      {"start upgrade, CAN", build_start_upgrade(1, 0x012345, ProtocolType::Can),
       {0xF1, 0x01, 0x23, 0x45, guard_hi(), guard_lo(), 8}},
      {"start upgrade, CAN FD", build_start_upgrade(1, 0x012345, ProtocolType::CanFd),
       {0xF1, 0x01, 0x23, 0x45, guard_hi(), guard_lo(), 64}},
      {"start upgrade, top byte of the size not sent", build_start_upgrade(1, 0xAB012345, ProtocolType::CanFd),
       {0xF1, 0x01, 0x23, 0x45, guard_hi(), guard_lo(), 64}},
      {"start upgrade, serial", build_start_upgrade(2, 0x012345, ProtocolType::Modbus),
       framed(2, {0xF1, 0x01, 0x23, 0x45, guard_hi(), guard_lo(), 64})},
      {"exit upgrade, CAN", build_exit_upgrade(1, 4, ProtocolType::Can), {0xF4, 0x04}},
      {"exit upgrade, serial", build_exit_upgrade(1, 4, ProtocolType::Modbus), {0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}},
      {"transfer done, serial", build_transfer_done(2, 0x11223344, ProtocolType::Modbus),
       {0xA5, 0x02, 0x05, 0xF3, 0x11, 0x22, 0x33, 0x44, 0x49}},
      {"transfer done, CAN FD", build_transfer_done(2, 0x11223344, ProtocolType::CanFd),
       {0xF3, 0x11, 0x22, 0x33, 0x44}},
      {"transfer data, serial", build_transfer_data(1, 0x000102, Bytes{0xAA, 0xBB}, ProtocolType::Modbus),
       {0xA5, 0x01, 0x06, 0xF2, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0x06}},
      {"transfer data, CAN, 4 bytes fill 8", build_transfer_data(1, 0x01000010, chunk4, ProtocolType::Can),
       {0xF2, 0x00, 0x00, 0x10, 1, 2, 3, 4}},
      {"device info query, CAN", encode_dfu_can_command({{}, 8, 0xF0, ProtocolType::Can}), {0xF0}},
      {"device info query, serial", encode_dfu_command({{}, 64, 0xF0, ProtocolType::Modbus}, 3),
       {0xA5, 0x03, 0x01, 0xF0, 0x99}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Seven payload bytes plus four framing bytes.
  EXPECT_EQ(build_start_upgrade(2, 0x012345, ProtocolType::Modbus).size(), 11u);
}

TEST(DfuFrames, LengthLimits) {
  EXPECT_EQ(dfu_max_len(ProtocolType::Can), 8u);
  EXPECT_EQ(dfu_max_len(ProtocolType::CanFd), 64u);
  EXPECT_EQ(dfu_max_len(ProtocolType::Modbus), 64u);
  EXPECT_EQ(dfu_max_len(ProtocolType::Protobuf), 64u);

  struct Case {
    ProtocolType p;
    size_t fits;
    const char* refusal;
  };
  // A chunk travels with the command byte and three offset bytes, so CAN fits 8 - 4 = 4 data bytes
  // and the 64-byte protocols fit 60; one byte more is refused with the listed text.
  for (const Case& c : {Case{ProtocolType::Can, 4, "DATA length exceeds 8 bytes"},
                        Case{ProtocolType::CanFd, 60, "DATA length exceeds 64 bytes"},
                        Case{ProtocolType::Modbus, 60, "DATA length exceeds 64 bytes"}}) {
    const Bytes fits(c.fits, 0x5A);
    const Bytes over(c.fits + 1, 0x5A);
    // Serial adds header, slave, length and checksum around the payload: 60 + 4 + 4 = 68.
    const size_t frame = c.p == ProtocolType::Modbus ? c.fits + 4 + 4 : c.fits + 4;
    EXPECT_EQ(build_transfer_data(1, 0, fits, c.p).size(), frame);
    EXPECT_EQ(error_of([&] { build_transfer_data(1, 0, over, c.p); }), c.refusal);
  }
  // The command byte counts against max_len, so 8 data bytes overflow 8 while 7 fit.
  // encode_dfu_command adds the serial framing even for the CAN protocol value: 1 + 7 + 4 = 12.
  EXPECT_EQ(error_of([] { encode_dfu_command({Bytes(8, 0), 8, 0xF2, ProtocolType::Can}, 1); }),
            "DATA length exceeds 8 bytes");
  EXPECT_EQ(encode_dfu_command({Bytes(7, 0), 8, 0xF2, ProtocolType::Can}, 1).size(), 12u);
}

TEST(DfuFrames, ParsesEveryResponse) {
  struct Case {
    const char* name;
    Bytes payload;
    DfuResponse want;
  };
  // The slave in each expected response is the 7 passed to the parser, not a payload byte. Version
  // bytes print as decimal dotted triples, offsets are 24-bit big-endian (00 01 F4 = 500), and
  // extra trailing bytes such as 0xEE are ignored.
  const Case cases[] = {
      {"version", {0xF0, 1, 2, 3, 4, 5, 6}, DfuVersionInfo{"1.2.3", "4.5.6", 7}},
      {"version, wide numbers", {0xF0, 255, 0, 10, 9, 99, 200, 0xEE}, DfuVersionInfo{"255.0.10", "9.99.200", 7}},
      {"start upgrade", {0xF1, 0}, DfuStartUpgrade{7, 0}},
      {"start upgrade, pwd error", {0xF1, 1, 0xEE}, DfuStartUpgrade{7, 1}},
      {"transfer data", {0xF2, 0x00, 0x01, 0xF4}, DfuTransferData{500, 7}},
      {"transfer data, 24 bits", {0xF2, 0xFF, 0xFF, 0xFE}, DfuTransferData{0xFFFFFE, 7}},
      {"transfer done", {0xF3, 0x1A}, DfuTransferDone{7, 0x1A}},
      {"exit upgrade", {0xF4, 9}, DfuExitUpgrade{7, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_dfu_payload(7, c.payload), c.want) << c.name;
    auto [resp, used] = parse_dfu_response(framed(7, c.payload));
    EXPECT_EQ(resp, c.want) << c.name;
    EXPECT_EQ(used, c.payload.size() + 4) << c.name;
  }
  // Bytes after the frame stay for the next call.
  Bytes two = framed(1, {0xF3, 0});
  const Bytes second = framed(1, {0xF4, 4});
  two.insert(two.end(), second.begin(), second.end());
  // Only the first 6-byte frame is consumed; the second is then parsed from the leftover span.
  auto [first, used] = parse_dfu_response(two);
  EXPECT_EQ(first, DfuResponse(DfuTransferDone{1, 0}));
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(parse_dfu_response(std::span(two).subspan(used)).first, DfuResponse(DfuExitUpgrade{1, 4}));
}

TEST(DfuFrames, ResponseErrors) {
  // Raising the checksum by one leaves the frame otherwise valid, so only the sum check fails.
  Bytes bad_sum = framed(1, {0xF3, 0});
  const unsigned sum = bad_sum.back();
  bad_sum.back() = static_cast<uint8_t>(sum + 1);
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // Header errors list the received bytes in decimal. The checksum error gives the computed sum,
  // then the received byte. A zero length byte fails before any command is read. Each command has
  // its own message when its payload is too short, and both 0xF5 and 0x00 are unknown commands.
  const Case cases[] = {
      {{0x00, 0x01, 0x02, 0x03}, "Invalid response header: expected 0xA5, response: [0, 1, 2, 3]"},
      {{0x5A, 0x01, 0x02, 0x03, 0xFF}, "Invalid response header: expected 0xA5, response: [90, 1, 2, 3, 255]"},
      {bad_sum, "Invalid checksum: expected " + std::to_string(sum) + ", got " + std::to_string((sum + 1) & 0xFF)},
      {{0xA5, 0x01, 0x00, 0xA6}, "No data in response"},
      {framed(1, {0xF0, 1, 2, 3, 4, 5}), "Invalid device info response"},
      {framed(1, {0xF1}), "Invalid start upgrade response"},
      {framed(1, {0xF2, 0, 1}), "Invalid transfer data response"},
      {framed(1, {0xF3}), "Invalid transfer done response"},
      {framed(1, {0xF4}), "Invalid exit upgrade response"},
      {framed(1, {0xF5, 0}), "Unknown command type"},
      {framed(1, {0x00}), "Unknown command type"},
  };
  for (const Case& c : cases) {
    try {
      parse_dfu_response(c.bytes);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const DfuParseError& e) {
      ADD_FAILURE() << "not a plain error: " << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_EQ(error_of([] { parse_dfu_payload(1, {}); }), "No data in response");
}

TEST(DfuFrames, ShortBuffersAskForMore) {
  struct Case {
    Bytes bytes;
    size_t expected;
  };
  // Below four bytes the parser asks for four without reading the length byte, as the three-byte
  // case with length 5 shows. From four bytes on it asks for length plus four: length 5 needs 9,
  // and length 2 needs 6.
  for (const Case& c : {Case{{}, 4}, Case{{0xA5}, 4}, Case{{0xA5, 0x01, 0x05}, 4}, Case{{0xA5, 0x01, 0x05, 0xF2}, 9},
                        Case{{0xA5, 0x01, 0x02, 0xF3, 0x00}, 6}}) {
    try {
      parse_dfu_response(c.bytes);
      ADD_FAILURE() << "accepted " << c.bytes.size() << " bytes";
    } catch (const DfuParseError& e) {
      EXPECT_EQ(e.kind(), DfuParseError::Kind::NotEnoughData);
      EXPECT_EQ(e.expected(), c.expected);
      EXPECT_EQ(e.actual(), c.bytes.size());
    }
  }
}

}  // namespace
}  // namespace nimbal
