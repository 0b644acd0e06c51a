/*
 * Checks how caller values are converted for a finger slave over each link, and how register pairs
 * are decoded into text. Each test builds a DeviceContext, sets a slave's hardware type or unit
 * mode, and compares the converter output with fixed numbers. Whether values are divided or
 * multiplied by ten depends on the link kind together with that hardware type, as scales_by_ten
 * reports. Conversions to the device clamp before dividing, one-byte forms refuse values that do
 * not fit, and conversions from the device saturate rather than wrap. Errors are compared by their
 * what() text, so message wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "device/value_conversion.h"
#include "foundation/error.h"
#include "support/scripted_transport.h"

using namespace nimbal;

namespace {

// Builds an RTU context over a scripted transport, so no serial port is opened; the tests only set
// per-slave state on it.
DeviceContext rtu_context() {
  return DeviceContext::from_transport(std::make_unique<nimbal::testing::ScriptedTransport>(), "/dev/null", 115200,
                                       1);
}

// Returns the what() text of a thrown Error, or an empty string when the call returns normally;
// any other exception type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Reads each byte as a two's-complement int8_t, so 0x9C comes back as -100 and signed expectations
// can be written in decimal.
std::vector<int16_t> signed_bytes(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out;
  for (uint8_t b : bytes) out.push_back(static_cast<int8_t>(b));
  return out;
}

}  // namespace

TEST(ValueConversion, PositionRegistersOnRtuTesso1Normalized) {
  auto ctx = rtu_context();
  ctx.set_hw_type(1, nimbal::HardwareType::Tesso1Basic);
  const std::vector<uint16_t> in{1200, 1000, 999, 5};
  // Normalized mode on an RTU Tesso1 slave clamps to 1000 and then divides by ten, truncating:
  // 1200 becomes 1000 then 100, 999 becomes 99 and 5 becomes 0.
  EXPECT_EQ(to_device_position_registers(ctx, 1, in), (std::vector<uint16_t>{100, 100, 99, 0}));
  EXPECT_EQ(to_device_positions(ctx, 1, in), (std::vector<uint8_t>{100, 100, 99, 0}));
  // Physical mode on the same link: clamped, not divided.
  ctx.set_unit_mode(1, FingerUnitMode::Physical);
  EXPECT_EQ(to_device_position_registers(ctx, 1, in), (std::vector<uint16_t>{1000, 1000, 999, 5}));
}

TEST(ValueConversion, LinkConditionTable) {
  // (context kind, hardware type) -> whether values scale by ten.
  struct Case {
    const char* name;
    DeviceContext ctx;
    HardwareType hw;
    bool scales;
  };
  // Not const, because set_hw_type changes each case's context inside the loop.
  Case cases[] = {
      {"rtu Tesso1Protobuf", rtu_context(), nimbal::HardwareType::Tesso1Protobuf, true},
      {"rtu Tesso1Basic", rtu_context(), nimbal::HardwareType::Tesso1Basic, true},
      {"rtu Tesso1Touch", rtu_context(), nimbal::HardwareType::Tesso1Touch, true},
      {"rtu Tesso1Advanced", rtu_context(), nimbal::HardwareType::Tesso1Advanced, false},
      {"rtu Tesso2Basic", rtu_context(), nimbal::HardwareType::Tesso2Basic, false},
      {"canfd Tesso1Basic", DeviceContext::create(nimbal::ProtocolType::CanFd, 1), nimbal::HardwareType::Tesso1Basic, false},
      {"can Tesso2Basic", DeviceContext::create(nimbal::ProtocolType::Can, 1), nimbal::HardwareType::Tesso2Basic, true},
      {"auto Tesso1Basic", DeviceContext::create(nimbal::ProtocolType::Auto, 0), nimbal::HardwareType::Tesso1Basic, false},
  };
  const std::vector<uint16_t> pos{1200, 555};
  const std::vector<int16_t> readings{-1000, 77};
  for (auto& c : cases) {
    // Every case sets the hardware type on slave 3, so only the context kind and that type vary.
    c.ctx.set_hw_type(3, c.hw);
    EXPECT_EQ(scales_by_ten(c.ctx, 3), c.scales) << c.name;
    EXPECT_EQ(to_device_position_registers(c.ctx, 3, pos),
              (c.scales ? std::vector<uint16_t>{100, 55} : std::vector<uint16_t>{1000, 555}))
        << c.name;
    EXPECT_EQ(from_device_values(c.ctx, 3, readings, 0, 2),
              (c.scales ? std::vector<int16_t>{-10000, 770} : readings))
        << c.name;
  }
}

TEST(ValueConversion, SignedFormOnCan) {
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Can, 1);
  const std::vector<int16_t> speeds{-1000, -995, -5, 1500};
  // With no hardware type or unit mode set, the Can context still divides by ten: -995 truncates
  // toward zero to -99, -5 to 0, and 1500 clamps to 100.
  EXPECT_EQ(signed_bytes(to_device_values(ctx, 2, speeds)), (std::vector<int16_t>{-100, -99, 0, 100}));

  ctx.set_unit_mode(2, FingerUnitMode::Physical);
  // Unscaled values that fit their byte pass as they are.
  const std::vector<int16_t> fits{127, -128, -1, 0};
  // -128 and -1 come out as their two's-complement bytes 0x80 and 0xFF.
  EXPECT_EQ(to_device_values(ctx, 2, fits, "speed"), (std::vector<uint8_t>{127, 0x80, 0xFF, 0}));
  const std::vector<uint16_t> fitting_pos{255, 188, 0};
  EXPECT_EQ(to_device_positions(ctx, 2, fitting_pos), (std::vector<uint8_t>{255, 188, 0}));
  // Readings are multiplied whatever the unit mode.
  const std::vector<int16_t> readings{50};
  EXPECT_EQ(from_device_values(ctx, 2, readings, 0, 1), (std::vector<int16_t>{500}));
}

TEST(ValueConversion, OneByteFormsRefuseWhatDoesNotFit) {
  // Unscaled in Physical mode, these would otherwise keep their low 8 bits
  // (1000 -> 232, -1000 -> 24, 500 -> 244); the whole call is refused.
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Can, 1);
  ctx.set_unit_mode(2, FingerUnitMode::Physical);
  struct SignedCase {
    std::vector<int16_t> values;
    const char* what;
    std::string error;
  };
  const SignedCase signed_cases[] = {
      {{1000, 0}, "speed", "speed 1000 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
      {{0, -1000}, "current", "current -1000 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
      {{128}, "pwm", "pwm 128 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
      {{-129}, "pwm", "pwm -129 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
      {{-30000}, "speed", "speed -30000 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
  };
  for (const auto& c : signed_cases) {
    EXPECT_EQ(error_of([&] { to_device_values(ctx, 2, c.values, c.what); }), c.error) << c.error;
  }
  // Without the name argument, the message calls the number "value".
  EXPECT_EQ(error_of([&] { to_device_values(ctx, 2, std::vector<int16_t>{200}); }),
            "value 200 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)");
  const std::pair<uint16_t, std::string> position_cases[] = {
      {500, "position 500 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},
      {256, "position 256 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},
      {5000, "position 5000 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},
  };
  for (const auto& [pos, error] : position_cases) {
    const std::vector<uint16_t> in{0, pos};
    // Only the second element is out of range, yet the whole call throws rather than converting
    // the first.
    EXPECT_EQ(error_of([&] { to_device_positions(ctx, 2, in); }), error);
  }
  // The register form is 16 bits wide and keeps every clamped value.
  const std::vector<uint16_t> wide{500, 5000};
  // Clamped to 1000 as on the RTU register form: 500 stays, 5000 becomes 1000.
  EXPECT_EQ(to_device_position_registers(ctx, 2, wide), (std::vector<uint16_t>{500, 1000}));

  // Normalized on the same link: tenths, which always fit.
  ctx.set_unit_mode(2, FingerUnitMode::Normalized);
  const std::vector<uint16_t> pos{700, 5000};
  EXPECT_EQ(to_device_positions(ctx, 2, pos), (std::vector<uint8_t>{70, 100}));
  const std::vector<int16_t> extremes{-15, -30000, 1500};
  // Tenths truncate toward zero and clamp to plus or minus 100: -15 gives -1 and -30000 gives
  // -100.
  EXPECT_EQ(signed_bytes(to_device_values(ctx, 2, extremes, "pwm")), (std::vector<int16_t>{-1, -100, 100}));
}

TEST(ValueConversion, FromDeviceOffsetsAndSaturation) {
  auto ctx = rtu_context();
  ctx.set_hw_type(1, nimbal::HardwareType::Tesso1Basic);
  std::vector<int16_t> readings(24);
  for (int i = 0; i < 24; ++i) readings[i] = static_cast<int16_t>(i);
  auto expect_range = [&](size_t offset, size_t count, int first, size_t n) {
    auto out = from_device_values(ctx, 1, readings, offset, count);
    ASSERT_EQ(out.size(), n) << offset;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], (first + static_cast<int>(i)) * 10) << offset;
  };
  // Offset 12 with count 6 takes readings 12 to 17, each times ten; from offset 20 only four
  // readings are left, and offsets at or past the end give nothing.
  expect_range(12, 6, 12, 6);
  expect_range(20, 6, 20, 4);
  expect_range(24, 6, 0, 0);
  expect_range(99, 6, 0, 0);

  // Multiplying saturates to the 16-bit range instead of wrapping.
  const std::vector<int16_t> big{4000, -4000, 3276, 3277, -3277};
  // 3276 times ten is 32760 and fits; 3277 would give 32770 and clamps to 32767, and -3277 clamps
  // to -32768.
  EXPECT_EQ(from_device_values(ctx, 1, big, 0, 5), (std::vector<int16_t>{32767, -32768, 32760, 32767, -32768}));

  // Positions are unsigned: they saturate at 65535, not at the signed limit.
  const std::vector<uint16_t> pos{4000, 6553, 6554, 65000, 0};
  // 6553 gives 65530, while 6554 would give 65540 and stops at 65535; from offset 3 with count 6
  // only two positions remain.
  EXPECT_EQ(from_device_positions(ctx, 1, pos, 0, 5), (std::vector<uint16_t>{40000, 65530, 65535, 65535, 0}));
  EXPECT_EQ(from_device_positions(ctx, 1, pos, 3, 6), (std::vector<uint16_t>{65535, 0}));
  EXPECT_TRUE(from_device_positions(ctx, 1, pos, 5, 6).empty());
  // Not scaled on a Tesso2 slave: passed unchanged, the full unsigned range included.
  ctx.set_hw_type(1, nimbal::HardwareType::Tesso2Basic);
  EXPECT_EQ(from_device_positions(ctx, 1, pos, 0, 5), pos);
}

TEST(ValueConversion, SlaveAbove247) {
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Can, 1);
  const std::vector<int16_t> one{1};
  const std::vector<uint16_t> pos{1};
  // Each of the five converters throws for a slave number above 247 when it has values to convert.
  EXPECT_THROW(to_device_values(ctx, 248, one), Error);
  EXPECT_THROW(to_device_positions(ctx, 255, pos), Error);
  EXPECT_THROW(to_device_position_registers(ctx, 248, pos), Error);
  EXPECT_THROW(from_device_values(ctx, 248, one, 0, 1), Error);
  EXPECT_THROW(from_device_positions(ctx, 248, pos, 0, 1), Error);
  // Nothing to convert: the table is not consulted.
  EXPECT_TRUE(to_device_values(ctx, 255, {}).empty());
  EXPECT_TRUE(to_device_position_registers(ctx, 255, {}).empty());
  // An offset past the end counts as nothing to convert, just as a zero count does.
  EXPECT_TRUE(from_device_values(ctx, 255, one, 1, 5).empty());
  EXPECT_TRUE(from_device_values(ctx, 255, one, 0, 0).empty());
  EXPECT_TRUE(from_device_positions(ctx, 255, pos, 0, 0).empty());
}

TEST(RegisterText, Cases) {
  struct Case {
    std::vector<uint16_t> regs;
    std::string text;
  };
  // Each register yields its high byte, then its low byte; bytes above 0x7F are taken as code
  // points and written as two-byte UTF-8, so 0xE9 becomes C3 A9. Control characters at either end,
  // such as the newline and tab in the second case, are trimmed, and a NUL ends the text.
  const Case cases[] = {
      {{0x4142, 0x4300, 0x4444}, "ABC"},
      {{0x0A41, 0x4242, 0x2009}, "ABB "},
      {{0x00FF}, ""},
      {{0x41E9}, "A\xC3\xA9"},
      {{}, ""},
      {{0x8541, 0x209F}, "A "},         // C1 controls trimmed at both ends
      {{0x4107, 0x4200}, "A\x07" "B"},  // an inner control character stays
      {{0x2041, 0x2020}, " A  "},       // spaces stay
      {{0x5600, 0x4142}, "V"},          // everything after the NUL is dropped
      {{0x5632, 0x2E30, 0x2E39}, "V2.0.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(registers_to_string(c.regs), c.text);
  // Converts one register with the same UTF-8 widening but no trimming and no stop at NUL, so
  // 0x0000 keeps both zero bytes.
  EXPECT_EQ(register_to_chars(0x41FF), "A\xC3\xBF");
  EXPECT_EQ(register_to_chars(0x0000), std::string(2, '\0'));
}

TEST(RegisterText, HexStrings) {
  const std::vector<uint8_t> bytes{0x00, 0x7F, 0xAB, 10, 255};
  // Each byte becomes 0x followed by two lowercase hex digits, with a leading zero for values
  // below 16.
  EXPECT_EQ(bytes_to_hex_strings(bytes), (std::vector<std::string>{"0x00", "0x7f", "0xab", "0x0a", "0xff"}));
  EXPECT_TRUE(bytes_to_hex_strings({}).empty());
}
