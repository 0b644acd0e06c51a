/*
 * Checks encode_modbus_rtu_request byte for byte against spaced hex text. It covers worked frames
 * for all four request kinds, the write-multiple layout at zero, one and 128 values, the lack of
 * range checks on address and count, and the Error thrown for a kind outside the enum.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/modbus_request.h"
#include "foundation/error.h"

using namespace nimbal;

namespace {

// Reads two hex digits at a time and skips spaces, so "01 10" gives {0x01, 0x10}.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

TEST(ModbusRequestFrame, WorkedFrames) {
  const std::vector<uint16_t> two_hundreds{100, 100};
  struct Case {
    const char* name;
    ModbusRequest request;
    uint8_t slave;
    const char* frame;
  };
  // Each case gives the whole expected frame, CRC included, for one request and slave id.
  const Case cases[] = {
      {"read holding", ModbusRequest::read_holding(0x006B, 3), 0x11, "11 03 00 6B 00 03 76 87"},
      {"read input", ModbusRequest::read_input(2000, 24), 1, "01 04 07 D0 00 18 F0 8D"},
      {"write single", ModbusRequest::write_single(1009, 1), 1, "01 06 03 F1 00 01 19 BD"},
      {"write multiple", ModbusRequest::write_multiple(1010, two_hundreds), 1,
       "01 10 03 F2 00 02 04 00 64 00 64 29 F6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_modbus_rtu_request(c.request, c.slave), hex(c.frame)) << c.name;
  }
}

TEST(ModbusRequestFrame, WriteMultipleShapes) {
  // Empty list: slave, 0x10, address, quantity 0, byte count 0, CRC.
  auto empty = encode_modbus_rtu_request(ModbusRequest::write_multiple(0x0102, {}), 7);
  // Nine bytes: slave, function, two for address, two for quantity, one for byte count, two for
  // CRC. Only the first seven are compared, so the CRC is left out.
  ASSERT_EQ(empty.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.begin() + 7),
            (std::vector<uint8_t>{0x07, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00}));

  const std::vector<uint16_t> one{0xABCD};
  auto single = encode_modbus_rtu_request(ModbusRequest::write_multiple(5, one), 1);
  // 9 + 2 = 11 bytes. Quantity 1 is in bytes 4-5, byte count 2 is in byte 6, and the value follows
  // high byte first.
  ASSERT_EQ(single.size(), 11u);
  EXPECT_EQ(single[4], 0x00);
  EXPECT_EQ(single[5], 0x01);
  EXPECT_EQ(single[6], 0x02);
  EXPECT_EQ(single[7], 0xAB);
  EXPECT_EQ(single[8], 0xCD);

  // 128 values: the quantity is exact, the byte count keeps its low 8 bits.
  const std::vector<uint16_t> many(128, 1);
  auto big = encode_modbus_rtu_request(ModbusRequest::write_multiple(0, many), 1);
  // 128 values take 256 data bytes. The quantity field holds 0x0080, while the one-byte count
  // keeps 256 & 0xFF = 0.
  EXPECT_EQ(big.size(), 9u + 256u);
  EXPECT_EQ(big[4], 0x00);
  EXPECT_EQ(big[5], 0x80);
  EXPECT_EQ(big[6], 0x00);
}

TEST(ModbusRequestFrame, NoBoundsOnCountOrRange) {
  // Address 65535 with count 0 is encoded as given, with no check.
  auto zero = encode_modbus_rtu_request(ModbusRequest::read_holding(65535, 0), 1);
  EXPECT_EQ(std::vector<uint8_t>(zero.begin(), zero.begin() + 6),
            (std::vector<uint8_t>{0x01, 0x03, 0xFF, 0xFF, 0x00, 0x00}));
  auto wide = encode_modbus_rtu_request(ModbusRequest::read_input(65535, 65535), 1);
  EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.begin() + 6),
            (std::vector<uint8_t>{0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ModbusRequestFrame, UnknownKindRefused) {
  ModbusRequest bad = ModbusRequest::read_holding(0, 1);
  // 9 lies outside the declared kinds, so the encoder has to reject it by its message.
  bad.kind = static_cast<ModbusRequest::Kind>(9);
  try {
    encode_modbus_rtu_request(bad, 1);
    FAIL() << "accepted an unknown kind";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unsupported Modbus Request type");
  }
}
