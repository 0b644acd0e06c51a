// Host frames, data-length codes, control payloads and bit timings of the
// Halvex adapter, against byte vectors.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/logging.h"
#include "links/halvex/halvex_error.h"
#include "links/halvex/host_frame.h"

using namespace nimbal;
using namespace nimbal::halvex;

namespace {

// Builds the 80-byte wire form: 4 bytes of echo id, 4 of id word, then dlc, channel, flags and a
// zero reserved byte, 64 data bytes zero-padded, and a 4-byte timestamp, all little-endian.
std::vector<uint8_t> raw_frame(uint32_t echo, uint32_t word, uint8_t dlc, uint8_t ch, uint8_t flags,
                               std::vector<uint8_t> data, uint32_t ts) {
  std::vector<uint8_t> v = {
      static_cast<uint8_t>(echo), static_cast<uint8_t>(echo >> 8), static_cast<uint8_t>(echo >> 16),
      static_cast<uint8_t>(echo >> 24), static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24), dlc, ch, flags, 0};
  data.resize(64, 0);
  v.insert(v.end(), data.begin(), data.end());
  v.insert(v.end(), {static_cast<uint8_t>(ts), static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts >> 16),
                     static_cast<uint8_t>(ts >> 24)});
  return v;
}

std::vector<uint8_t> to_vec(const std::array<uint8_t, kHostFrameSize>& a) { return {a.begin(), a.end()}; }

}  // namespace

TEST(HalvexDlc, LengthToCodeAndBack) {
  struct Case {
    size_t length;
    uint8_t code;
  };
  // Codes 0 to 8 equal the length. Above 8, each code covers a range and the length rounds up, so
  // length 13 gives code 10, which carries 16 bytes.
  const Case cases[] = {{0, 0},   {1, 1},   {7, 7},   {8, 8},   {9, 9},   {12, 9},  {13, 10}, {16, 10},
                        {17, 11}, {20, 11}, {21, 12}, {24, 12}, {25, 13}, {32, 13}, {33, 14}, {48, 14},
                        {49, 15}, {64, 15}};
  for (const auto& c : cases) {
    EXPECT_EQ(dlc_for_length(c.length), c.code) << c.length;
    EXPECT_GE(payload_length_for_dlc(c.code), c.length) << c.length;
  }
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  for (uint8_t code = 0; code < 16; ++code) EXPECT_EQ(payload_length_for_dlc(code), lengths[code]) << int(code);
  // Codes past 15 are clamped to the 64-byte maximum.
  EXPECT_EQ(payload_length_for_dlc(16), 64u);
  EXPECT_EQ(payload_length_for_dlc(255), 64u);
}

// gcc 12 at -O3 takes the cleanup of the case table for a read of a
// vector that is not yet built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(HalvexHostFrame, EncodeVectors) {
  struct Case {
    const char* name;
    GsHostFrame frame;
    std::vector<uint8_t> expected;
  };
  std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The fields are echo id, CAN id, extended flag, dlc, channel, flags, timestamp and data. A
  // standard id keeps its low 11 bits (0x12345 gives 0x345). An extended id keeps 29 bits and
  // gains bit 31 (0xFFFFFFFF gives 0x1FFFFFFF | 0x80000000 = 0x9FFFFFFF).
  const Case cases[] = {
      {"empty payload", {0, 0x123, false, 0, 0, 0, 0, {}}, raw_frame(0, 0x123, 0, 0, 0, {}, 0)},
      {"nine bytes, code 9", {0, 0x10, false, 9, 1, 0x06, 0, nine}, raw_frame(0, 0x10, 9, 1, 0x06, nine, 0)},
      {"0x7FF standard", {0, 0x7FF, false, 1, 0, 0, 0, {0xAA}}, raw_frame(0, 0x7FF, 1, 0, 0, {0xAA}, 0)},
      {"standard loses high bits", {0, 0x12345, false, 0, 0, 0, 0, {}}, raw_frame(0, 0x345, 0, 0, 0, {}, 0)},
      {"extended gains bit 31", {0, 0x1ABCDEF0, true, 0, 0, 0, 0, {}}, raw_frame(0, 0x9ABCDEF0, 0, 0, 0, {}, 0)},
      {"extended drops bits 29-31", {0, 0xFFFFFFFF, true, 0, 0, 0, 0, {}},
       raw_frame(0, 0x9FFFFFFF, 0, 0, 0, {}, 0)},
      {"echo id and time stamp", {0xDEADBEEF, 0x1, false, 2, 3, 0x02, 0x11223344, {0x5A, 0x01}},
       raw_frame(0xDEADBEEF, 0x1, 2, 3, 0x02, {0x5A, 0x01}, 0x11223344)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_vec(encode_host_frame(c.frame)), c.expected) << c.name;

  auto empty = encode_host_frame(GsHostFrame{});
  // Bytes 12 to 75 are the data area. A default frame leaves them all zero.
  for (size_t i = 12; i < 76; ++i) ASSERT_EQ(empty[i], 0) << i;
  // Literal check of the little-endian layout.
  GsHostFrame ext{0, 0x00012345, true, 15, 1, 0x06, 0, std::vector<uint8_t>(64, 0xEE)};
  auto b = encode_host_frame(ext);
  // 0x12345 with bit 31 set is 0x80012345, which is written low byte first. It is followed by dlc
  // 15, channel 1, flags 0x06 and the reserved zero.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 4, b.begin() + 12)),
            (std::vector<uint8_t>{0x45, 0x23, 0x01, 0x80, 15, 1, 0x06, 0}));
  // Byte 75 is the last of the 64 data bytes.
  EXPECT_EQ(b[75], 0xEE);
}
#pragma GCC diagnostic pop

TEST(HalvexHostFrame, EncodeRefusesOversizedPayload) {
  GsHostFrame f;
  f.data.assign(65, 1);
  try {
    encode_host_frame(f);
    FAIL() << "no error";
  } catch (const HalvexError& e) {
    EXPECT_EQ(e.kind(), HalvexError::Kind::InvalidFrame);
    EXPECT_STREQ(e.what(), "Invalid frame: Payload too long: 65 bytes");
  }
  // 64 bytes is the largest payload that encodes. One more byte makes encoding throw InvalidFrame.
  f.data.assign(64, 1);
  EXPECT_NO_THROW(encode_host_frame(f));
}

TEST(HalvexHostFrame, DecodeVectors) {
  std::vector<uint8_t> payload64(64);
  for (size_t i = 0; i < 64; ++i) payload64[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    GsHostFrame expected;
  };
  // This is a complete 80-byte frame with data bytes 1..64 and timestamp 0x0A0B0C0D. Each case
  // takes only as much data as the dlc, or the byte count, allows.
  auto full = [&](uint32_t word, uint8_t dlc) { return raw_frame(0xFFFFFFFF, word, dlc, 1, 0x06, payload64, 0x0A0B0C0D); };
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  auto payload = [&](size_t n) { return std::vector<uint8_t>(payload64.begin(), payload64.begin() + n); };
  // Bit 31 marks an extended id. Bit 30 is dropped. Bit 29 stays in can_id as an error flag. An id
  // without bit 31 is masked to 11 bits. A cut frame yields the data bytes present past the
  // 12-byte header (40 bytes gives 28). Its timestamp is 0 unless all 80 bytes are there.
  const Case cases[] = {
      {"extended 0x123", full(0x80000123, 2), {0xFFFFFFFF, 0x123, true, 2, 1, 0x06, 0x0A0B0C0D, payload(2)}},
      {"standard 0x123", full(0x123, 8), {0xFFFFFFFF, 0x123, false, 8, 1, 0x06, 0x0A0B0C0D, payload(8)}},
      {"standard masks to 11 bits", full(0x00001FFF, 0), {0xFFFFFFFF, 0x7FF, false, 0, 1, 0x06, 0x0A0B0C0D, {}}},
      {"remote bit ignored", full(0x40000123, 1), {0xFFFFFFFF, 0x123, false, 1, 1, 0x06, 0x0A0B0C0D, payload(1)}},
      {"error frame keeps bit 29", full(0x20000004, 8),
       {0xFFFFFFFF, 0x20000004, false, 8, 1, 0x06, 0x0A0B0C0D, payload(8)}},
      {"extended error frame", full(0xE0000004, 8),
       {0xFFFFFFFF, 0x20000004, true, 8, 1, 0x06, 0x0A0B0C0D, payload(8)}},
      {"code 15 in 40 bytes", cut(full(0x10, 15), 40), {0xFFFFFFFF, 0x10, false, 15, 1, 0x06, 0, payload(28)}},
      {"code above 15", full(0x10, 0x20), {0xFFFFFFFF, 0x10, false, 0x20, 1, 0x06, 0x0A0B0C0D, payload(64)}},
      {"header only", cut(full(0x10, 8), 12), {0xFFFFFFFF, 0x10, false, 8, 1, 0x06, 0, {}}},
      {"79 bytes", cut(full(0x10, 15), 79), {0xFFFFFFFF, 0x10, false, 15, 1, 0x06, 0, payload(64)}},
      {"code 9", full(0x10, 9), {0xFFFFFFFF, 0x10, false, 9, 1, 0x06, 0x0A0B0C0D, payload(12)}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_host_frame(c.bytes), c.expected) << c.name;

  // Bytes past 80 are not looked at.
  auto longer = full(0x10, 15);
  longer.insert(longer.end(), 20, 0x77);
  EXPECT_EQ(decode_host_frame(longer).timestamp, 0x0A0B0C0Du);
  EXPECT_EQ(decode_host_frame(longer).data, payload64);
}

TEST(HalvexHostFrame, DecodeRefusesShortFrames) {
  // Any length below the 12-byte header is refused. What() and debug() report the length in their
  // own formats.
  for (size_t n : {0, 1, 11}) {
    std::vector<uint8_t> bytes(n, 0);
    try {
      decode_host_frame(bytes);
      FAIL() << n;
    } catch (const HalvexError& e) {
      EXPECT_EQ(e.kind(), HalvexError::Kind::InvalidFrame);
      EXPECT_EQ(std::string(e.what()), fmt::format("Invalid frame: Frame too short: {} bytes", n));
      EXPECT_EQ(e.debug(), fmt::format("InvalidFrame(\"Frame too short: {} bytes\")", n));
    }
  }
}

TEST(HalvexHostFrame, RoundTrip) {
  // Each length goes through dlc_for_length and then a full encode and decode.
  for (size_t n : {0, 1, 8, 9, 12, 13, 33, 64}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    GsHostFrame f{0, 0x1FFFFFFF, true, dlc_for_length(n), 1, kFlagFd | kFlagBrs, 0x1234, data};
    GsHostFrame back = decode_host_frame(to_vec(encode_host_frame(f)));
    // The decoded data is padded to the code's length: 9 bytes gives code 9, which carries 12
    // bytes, so three zeros follow.
    data.resize(payload_length_for_dlc(f.dlc), 0);
    EXPECT_EQ(back.data, data) << n;
    // 0x1FFFFFFF is the largest 29-bit id and comes back unchanged.
    EXPECT_EQ(back.can_id, f.can_id);
    EXPECT_TRUE(back.is_extended);
    EXPECT_EQ(back.timestamp, 0x1234u);
  }
}

TEST(HalvexError, Texts) {
  struct Case {
    HalvexError err;
    HalvexError::Kind kind;
    const char* display;
    const char* debug;
  };
  // Each kind has a display text from what() and a debug text. Kinds with a message show it quoted
  // in the debug form.
  const Case cases[] = {
      {HalvexError::usb("Pipe error"), HalvexError::Kind::UsbError, "USB error: Pipe error", "UsbError(\"Pipe error\")"},
      {HalvexError::device_not_found(), HalvexError::Kind::DeviceNotFound, "Halvex USB2CANFD device not found",
       "DeviceNotFound"},
      {HalvexError::device_not_open(), HalvexError::Kind::DeviceNotOpen, "Device not open", "DeviceNotOpen"},
      {HalvexError::invalid_frame("x"), HalvexError::Kind::InvalidFrame, "Invalid frame: x", "InvalidFrame(\"x\")"},
      {HalvexError::timeout(), HalvexError::Kind::Timeout, "Operation timeout", "Timeout"},
      {HalvexError::channel_not_started(), HalvexError::Kind::ChannelNotStarted, "Channel not started",
       "ChannelNotStarted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_STREQ(c.err.what(), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
    // Every kind derives from the Error base, so it can be caught there.
    EXPECT_NE(dynamic_cast<const Error*>(&c.err), nullptr);
  }
}

TEST(HalvexControlPayloads, BitTimingAndModeBytes) {
  // Each of the five values is written as a 4-byte little-endian word, giving 20 bytes.
  auto t = GsBitTiming{0, 63, 16, 16, 2}.to_bytes();
  EXPECT_EQ((std::vector<uint8_t>(t.begin(), t.end())),
            (std::vector<uint8_t>{0, 0, 0, 0, 63, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0}));
  // The mode word kModeStart comes first, then the two flags ORed into one 4-byte word.
  auto m = GsDeviceMode{kModeStart, kModeFlagFd | kModeFlagHwTimestamp}.to_bytes();
  EXPECT_EQ((std::vector<uint8_t>(m.begin(), m.end())),
            (std::vector<uint8_t>{1, 0, 0, 0, 0x10, 0x01, 0, 0}));
}

TEST(HalvexBitTiming, TablesAndFallbacks) {
  struct Case {
    bool arbitration;
    uint32_t rate;
    GsBitTiming timing;
    const char* warn;  // nullptr: none
  };
  // Rates without a table entry fall back to 1 Mbps for arbitration and 5 Mbps for data, with one
  // warning. 1 Mbps has an entry in both tables, but 4 Mbps does not.
  const Case cases[] = {
      {true, 1000000, {0, 63, 16, 16, 1}, nullptr},
      {true, 500000, {0, 63, 16, 16, 2}, nullptr},
      {true, 250000, {0, 63, 16, 16, 4}, nullptr},
      {true, 125000, {0, 63, 16, 16, 1}, "Unsupported arbitration baudrate: 125000, using 1Mbps"},
      {true, 0, {0, 63, 16, 16, 1}, "Unsupported arbitration baudrate: 0, using 1Mbps"},
      {false, 1000000, {0, 63, 16, 16, 1}, nullptr},
      {false, 2000000, {0, 15, 4, 4, 2}, nullptr},
      {false, 5000000, {0, 12, 3, 3, 1}, nullptr},
      {false, 0, {0, 12, 3, 3, 1}, "Unsupported data baudrate: 0, using 5Mbps"},
      {false, 4000000, {0, 12, 3, 3, 1}, "Unsupported data baudrate: 4000000, using 5Mbps"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's warning out of the next case's record count.
    LogCapture cap;
    GsBitTiming t = c.arbitration ? arbitration_timing(c.rate) : data_timing(c.rate);
    EXPECT_EQ(t, c.timing) << c.rate;
    if (c.warn) {
      EXPECT_TRUE(cap.contains(Level::Warn, c.warn)) << c.rate;
      ASSERT_EQ(cap.records().size(), 1u);
      EXPECT_EQ(cap.records()[0].target, "qz_nimbal_sdk::can::halvex");
    } else {
      EXPECT_TRUE(cap.records().empty()) << c.rate;
    }
    // Every table entry gives its rate from the 80 MHz clock (fallbacks give theirs).
    uint32_t actual = 80000000 / (t.brp * (1 + t.prop_seg + t.phase_seg1 + t.phase_seg2));
    uint32_t want = c.warn ? (c.arbitration ? 1000000 : 5000000) : c.rate;
    EXPECT_EQ(actual, want) << c.rate;
  }
}
