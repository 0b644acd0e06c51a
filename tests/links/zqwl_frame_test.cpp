// Packet codec of the ZQWL adapter: encoding, decoding and the error texts.
#include <gtest/gtest.h>

#include <sstream>

#include "links/zqwl/zqwl_error.h"
#include "links/zqwl/zqwl_frame.h"

using namespace nimbal;

namespace {

// Reads whitespace-separated hex tokens and cuts each to one byte. An empty string gives an empty
// vector, and a token that is not hex makes std::stoul throw.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// Byte i is first + i modulo 256, so counting(64, 0x10) runs from 0x10 to 0x4F.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

template <typename F>
ZqwlError catch_zqwl(F&& f) {
  try {
    f();
  } catch (const ZqwlError& e) {
    return e;
  }
  // This failure is non-fatal, so the caller's later expectations still run on the returned error.
  ADD_FAILURE() << "no ZqwlError thrown";
  return ZqwlError::timeout();
}

TEST(ZqwlFrameBuild, CanFdFrameWithExtendedIdentifier) {
  ZqwlFrame f;
  f.can_id = 0x801;
  f.extended = true;
  f.fd_flag = true;
  f.id_flag = true;
  f.data = counting(64, 0x10);
  auto out = build_zqwl_frame(f);
  // 64 data bytes plus 7 header bytes and the 0xA5 footer make 72. Byte 1 is the length 0x40. Byte
  // 2 is 0x05, from extended (0x04) and fd_flag (0x01). id_flag sets the top bit of the big-endian
  // identifier, turning its first byte from 00 into 80.
  ASSERT_EQ(out.size(), 72u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 7), hex("5A 40 05 80 00 08 01"));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 7, out.end() - 1), f.data);
  EXPECT_EQ(out.back(), 0xA5);
}

TEST(ZqwlFrameBuild, Can20FrameWithExtendedIdentifier) {
  ZqwlFrame f;
  f.can_id = 0x801;
  f.extended = true;
  f.data = hex("01 02 03 04 05 06 07 08");
  // Without fd_flag and id_flag, byte 2 holds only 0x04 and the identifier bytes read plainly as
  // 00 00 08 01.
  EXPECT_EQ(build_zqwl_frame(f), hex("5A 08 04 00 00 08 01 01 02 03 04 05 06 07 08 A5"));
}

TEST(ZqwlFrameBuild, EveryFlagAndSelectorBitLandsInItsPlace) {
  ZqwlFrame f;
  f.can_id = 0x7ABCDEF1;  // 31 bits
  f.flag_bit1 = true;
  f.flag_bit6 = true;
  f.selector = 7;
  // One data byte with selector bit 0 gives byte 1 = 0x80 | 1 = 0x81. Byte 2 is 0x02 (bit1) + 0x18
  // (selector bits 1-2 = 3, shifted) + 0x40 (bit6) = 0x5A.
  f.data = hex("EE");
  // byte 1: selector bit 0 -> bit 7; byte 2: bit1, selector bits 1-2 -> bits 3-4, bit6.
  EXPECT_EQ(build_zqwl_frame(f), hex("5A 81 5A 7A BC DE F1 EE A5"));
  // Selector 2 sets only its bit 1, so byte 1 loses 0x80 and byte 2 becomes 0x08 plus 0x01 for
  // fd_flag.
  f.selector = 2;
  f.flag_bit1 = f.flag_bit6 = false;
  f.fd_flag = true;
  EXPECT_EQ(build_zqwl_frame(f), hex("5A 01 09 7A BC DE F1 EE A5"));
}

TEST(ZqwlFrameBuild, RefusesDataTheLengthFieldCannotCarry) {
  ZqwlFrame f;
  f.can_id = 1;
  // The length field has 7 bits, since bit 7 of byte 1 carries selector bit 0. So 127 bytes fit,
  // giving 127 + 8 = 135 bytes.
  f.data.assign(127, 0x55);
  EXPECT_EQ(build_zqwl_frame(f).size(), 135u);
  f.data.assign(128, 0x55);
  auto e = catch_zqwl([&] { build_zqwl_frame(f); });
  EXPECT_EQ(e.kind(), ZqwlError::Kind::InvalidFrameLength);
  EXPECT_STREQ(e.what(), "Invalid frame length: 128");
  // With selector bit 0 set, 126 and 127 bytes would read as heartbeat markers.
  f.selector = 1;
  for (size_t n : {126u, 127u}) {
    f.data.assign(n, 0);
    // The error keeps the rejected length, so each size comes back from length().
    EXPECT_EQ(catch_zqwl([&] { build_zqwl_frame(f); }).length(), n);
  }
  f.data.assign(125, 0);
  // 125 is 0x7D, and with the selector bit set this gives 0xFD.
  EXPECT_EQ(build_zqwl_frame(f)[1], 0xFD);
}

TEST(ZqwlFrameParse, MinimalFrame) {
  // Eight bytes is the smallest packet: start byte, length byte, flag byte, four identifier bytes
  // and the footer.
  auto f = parse_zqwl_frame(hex("5A 00 00 00 00 01 23 A5"));
  EXPECT_EQ(f.can_id, 0x123u);
  EXPECT_TRUE(f.data.empty());
  EXPECT_EQ(f, (ZqwlFrame{.data = {}, .can_id = 0x123}));
}

TEST(ZqwlFrameParse, FlagsSelectorAndTrailingBytes) {
  // Bytes after the footer are ignored, because the end is found from the length field. Byte 2 =
  // 0xFF also sets bits 5 and 7, which map to no field. The top bit of 0xFA is id_flag, which
  // leaves 0x7A as the identifier's first byte.
  auto f = parse_zqwl_frame(hex("5A 82 FF FA BC DE F1 11 22 A5 99 98"));
  EXPECT_EQ(f.can_id, 0x7ABCDEF1u);
  EXPECT_EQ(f.data, hex("11 22"));
  EXPECT_TRUE(f.fd_flag);
  EXPECT_TRUE(f.flag_bit1);
  EXPECT_TRUE(f.extended);
  EXPECT_TRUE(f.flag_bit6);
  EXPECT_TRUE(f.id_flag);
  EXPECT_EQ(f.selector, 7);
}

TEST(ZqwlFrameParse, RoundTripsEveryFieldCombination) {
  for (int bits = 0; bits < 32; ++bits) {
    for (uint8_t sel = 0; sel < 8; ++sel) {
      ZqwlFrame f;
      // The mask keeps the identifier within 31 bits, because bit 31 of the field carries id_flag.
      f.can_id = 0x12345678u & 0x7FFFFFFFu;
      f.fd_flag = bits & 1;
      f.flag_bit1 = bits & 2;
      f.extended = bits & 4;
      f.flag_bit6 = bits & 8;
      f.id_flag = bits & 16;
      f.selector = sel;
      // The data length 2 * bits runs from 0 to 62, so length, flags and selector vary together
      // across all 256 cases.
      f.data = counting(static_cast<size_t>(bits) * 2);
      EXPECT_EQ(parse_zqwl_frame(build_zqwl_frame(f)), f) << bits << " " << int(sel);
    }
  }
}

TEST(ZqwlFrameParse, ErrorsInCheckOrder) {
  struct Case {
    std::string bytes;
    ZqwlError::Kind kind;
    std::string text;
    std::string debug;
  };
  // The checks run in this order. First the packet must reach 8 bytes. Then the start byte is
  // checked, then the declared length against the buffer (5 + 8 = 13 > 10, and 1 + 8 = 9 > 8),
  // then the footer. Display texts show bytes as 0x plus two upper-case hex digits; debug texts
  // show them in decimal.
  const Case cases[] = {
      {"5A 00 00 00 00 01 23", ZqwlError::Kind::InvalidFrameLength, "Invalid frame length: 7", "InvalidFrameLength(7)"},
      {"", ZqwlError::Kind::InvalidFrameLength, "Invalid frame length: 0", "InvalidFrameLength(0)"},
      {"00 00 00 00 00 01 23 A5", ZqwlError::Kind::InvalidFrameHeader, "Invalid frame header: 0x00",
       "InvalidFrameHeader(0)"},
      {"5A 05 00 00 00 01 01 02 03 04", ZqwlError::Kind::InvalidFrameLength, "Invalid frame length: 10",
       "InvalidFrameLength(10)"},
      {"5A 01 00 00 00 01 01 0B", ZqwlError::Kind::InvalidFrameLength, "Invalid frame length: 8",
       "InvalidFrameLength(8)"},
      {"5A 01 00 00 00 01 01 0B 0C", ZqwlError::Kind::InvalidFrameFooter, "Invalid frame footer: 0x0C",
       "InvalidFrameFooter(12)"},
      // Header is checked before the length field.
      {"A5 7F 00 00 00 01 01 0B", ZqwlError::Kind::InvalidFrameHeader, "Invalid frame header: 0xA5",
       "InvalidFrameHeader(165)"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    auto e = catch_zqwl([&] { parse_zqwl_frame(bytes); });
    EXPECT_EQ(e.kind(), c.kind) << c.bytes;
    EXPECT_EQ(e.what(), c.text) << c.bytes;
    EXPECT_EQ(e.debug(), c.debug) << c.bytes;
  }
}

TEST(ZqwlError, DisplayAndDebugTexts) {
  const std::pair<ZqwlError, std::pair<std::string, std::string>> cases[] = {
      {ZqwlError::invalid_frame_length(300), {"Invalid frame length: 300", "InvalidFrameLength(300)"}},
      {ZqwlError::invalid_frame_header(0x0F), {"Invalid frame header: 0x0F", "InvalidFrameHeader(15)"}},
      {ZqwlError::invalid_frame_footer(0xFF), {"Invalid frame footer: 0xFF", "InvalidFrameFooter(255)"}},
      {ZqwlError::invalid_func_code(0x45), {"Invalid function code: 0x45", "InvalidFuncCode(69)"}},
      {ZqwlError::io_error("No such file or directory"),
       {"IO error: No such file or directory", "IoError(\"No such file or directory\")"}},
      {ZqwlError::timeout(), {"Operation timeout", "Timeout"}},
      {ZqwlError::device_not_open(), {"Device not open", "DeviceNotOpen"}},
      {ZqwlError::channel_not_started(), {"Channel not started", "ChannelNotStarted"}},
  };
  for (const auto& [e, texts] : cases) {
    EXPECT_EQ(e.what(), texts.first);
    EXPECT_EQ(e.debug(), texts.second);
    // ZqwlError derives from Error, and what() through the base reference returns the same text.
    const Error& base = e;  // one family with the library's other errors
    EXPECT_EQ(std::string(base.what()), texts.first);
  }
  // The debug text escapes quotes inside the IO message.
  EXPECT_EQ(ZqwlError::io_error("say \"hi\"").debug(), R"(IoError("say \"hi\""))");
}

TEST(ZqwlConfigFrame, Encoding) {
  // The encoded frame is 22 bytes: 49 3B, the function code, 0x57 for a write or 0x52 for a read,
  // the 16 data bytes, then 45 2E.
  ConfigFrame w{.is_write = true, .func_code = 0x42, .data = {}};
  // data[2] lands at offset 6, after the four lead bytes.
  w.data[2] = 0x22;
  auto wb = build_config_frame(w);
  EXPECT_EQ(std::vector<uint8_t>(wb.begin(), wb.end()),
            hex("49 3B 42 57 00 00 22 00 00 00 00 00 00 00 00 00 00 00 00 00 45 2E"));
  ConfigFrame r{.is_write = false, .func_code = 0x44, .data = {}};
  for (size_t i = 0; i < 16; ++i) r.data[i] = static_cast<uint8_t>(0xF0 + i);
  auto b = build_config_frame(r);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
            hex("49 3B 44 52 F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF 45 2E"));
}

}  // namespace
