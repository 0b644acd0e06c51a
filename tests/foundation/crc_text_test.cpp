/*
 * Checks the Modbus CRC-16 and the word-based MPEG-2 CRC-32 against fixed inputs, the hardware
 * type guessed from a serial number along with the warning logged when the format is not
 * recognised, NUL removal from text, the wording and cause chains of error types, and lossy UTF-8
 * decoding in which bad bytes become replacement characters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "foundation/text.h"

using namespace nimbal;

namespace {
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Crc, Modbus) {
  // "123456789" is the usual CRC check input, and 0x4B37 is the published Modbus check value for
  // it.
  EXPECT_EQ(crc16_modbus(bytes("123456789")), 0x4B37);
  EXPECT_EQ(crc16_modbus(std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
  // With no input the initial register comes back unchanged.
  EXPECT_EQ(crc16_modbus({}), 0xFFFF);
}

TEST(Crc, Mpeg2Words) {
  // Input is taken in whole 4-byte words. "123" gives the same value as empty input, and
  // "123456789" gives the same value as "12345678", so a trailing part word is ignored.
  EXPECT_EQ(crc32_mpeg2_words({}), 0xFFFFFFFFu);
  EXPECT_EQ(crc32_mpeg2_words(bytes("1234")), 0xC2091428u);
  EXPECT_EQ(crc32_mpeg2_words(bytes("12345678")), 0xFEFC54F9u);
  EXPECT_EQ(crc32_mpeg2_words(bytes("123456789")), 0xFEFC54F9u);
  EXPECT_EQ(crc32_mpeg2_words(bytes("123")), 0xFFFFFFFFu);
}

TEST(SerialNumber, HardwareTypeAndWarning) {
  struct Case { const char* sn; HardwareType hw; bool warns; };
  const Case cases[] = {
      {"QZMRL0001", HardwareType::Tesso1Basic, false},
      {"QZMRLX", HardwareType::Tesso1Basic, false},
      {"QZMRR", HardwareType::Tesso1Basic, false},
      {"QZMEL", HardwareType::Tesso1Advanced, false},
      {"QZMTL2", HardwareType::Tesso1AdvancedTouch, false},
      {"QZMTR1xx", HardwareType::Tesso1Touch, false},
      {"QZMTL", HardwareType::Tesso2Basic, true},
      {"QZMTL3", HardwareType::Tesso2Basic, true},
      {"QZMRX", HardwareType::Tesso2Basic, true},
      {"QZXTR9", HardwareType::Tesso2Touch, false},
      {"QZXTX", HardwareType::Tesso2Basic, false},
      {"QZX", HardwareType::Tesso2Basic, false},
      {"", HardwareType::Tesso2Basic, true},
      {"qzmrl", HardwareType::Tesso2Basic, true},
  };
  for (const auto& c : cases) {
    // A new capture is made for each case so that the record count checked below covers only that
    // case's lookup.
    LogCapture cap;
    EXPECT_EQ(hardware_type_from_sn(c.sn), c.hw) << c.sn;
    std::string line = std::string("Unknown SN format: ") + c.sn;
    // Only unrecognised formats warn, and the fallback type is returned with or without a warning.
    // "QZX" and "QZXTX" fall back silently, while the empty string and lowercase input warn.
    EXPECT_EQ(cap.contains(Level::Warn, line), c.warns) << c.sn;
    EXPECT_EQ(cap.records().size(), c.warns ? 1u : 0u) << c.sn;
    if (c.warns) {
      EXPECT_EQ(cap.records()[0].target, "qz_nimbal_sdk::nimbal::config");
    }
  }
}

TEST(Text, CStringDropsInnerNuls) {
  // The explicit length keeps the inner NULs, which a plain literal would cut off at the first
  // one.
  std::string with_nuls("ab\0c\0d", 6);
  char* s = to_c_string(with_nuls);
  EXPECT_STREQ(s, "abcd");
  // Reading five bytes checks that a terminator follows the four kept characters directly.
  EXPECT_EQ(std::string(s, 5), std::string("abcd\0", 5));
  // The returned buffer belongs to the caller and is released with std::free.
  std::free(s);
  EXPECT_EQ(strip_nul_chars("h\xC3\xA9llo"), "h\xC3\xA9llo");
  EXPECT_EQ(strip_nul_chars(std::string("\0\0", 2)), "");
}

TEST(Errors, TextsAndChains) {
  EXPECT_STREQ(DfuParseError::not_enough_data(8, 3).what(), "data too short: expected 8, got 3");
  EXPECT_EQ(DfuParseError::not_enough_data(8, 3).debug(), "NotEnoughData { expected: 8, actual: 3 }");
  EXPECT_STREQ(DfuParseError::invalid_format("bad tag").what(), "invalid data format: bad tag");
  EXPECT_EQ(DfuParseError::invalid_format("bad tag").debug(), "InvalidFormat(\"bad tag\")");
  EXPECT_STREQ(NoCanFdResponse().what(), "No response from slave");
  EXPECT_EQ(NoCanFdResponse::debug(), "NoCanFdResponse");
  try {
    try {
      throw NoCanFdResponse();
    } catch (...) {
      // Because this is called inside the catch, the exception being handled becomes the cause of
      // the new one. error_message gives only the outer text, and error_chain joins each cause
      // with ": ".
      throw_with_cause("Write failed");
    }
  } catch (const Error& e) {
    EXPECT_EQ(error_message(e), "Write failed");
    EXPECT_EQ(error_chain(e), "Write failed: No response from slave");
  }
}

TEST(Text, Utf8Lossy) {
  struct Case { std::string in, out; };
  // U+FFFD, the Unicode replacement character, encoded as UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                      // truncated two-byte sequence
      {"\xE2\x82", r},                 // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},    // surrogate: the lead byte alone is invalid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},             // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}
