// Reads of the finger settings over every link, against the simulated hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "ops/finger_settings.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using sim::RegisterKind;

namespace {

constexpr uint8_t kSlave = 1;
// Refusal text for the getters that have no CAN 2.0 form.
const std::string kNoFormError = "Operation requires Modbus or CAN FD protocol";

using Read = std::function<uint16_t(DeviceContext&)>;

struct Case {
  const char* name;
  uint16_t address;  // the holding register the hand holds the setting in
  // Value preset into that register before the read.
  uint16_t held;
  Read read;
  // Result expected from every non-CAN link.
  uint16_t reg_value;
  uint16_t read_address;  // what the register links read
  std::string can_error;  // empty: CAN 2.0 answers can_value
  uint16_t can_value;
};

// Turns the mode enum into its byte, so that every row's read fits the same `uint16_t` signature.
uint16_t mode(FingerUnitMode m) { return to_u8(m); }

const std::vector<Case>& cases() {
  // Position, speed and max current are refused over CAN 2.0, while protected current, lock
  // current and unit mode are answered. 65535 comes back unchanged. For unit mode, 0x0101 reads as
  // 1, while 2 and 0x0100 both read as 0.
  static const std::vector<Case> all = {
      {"min position of the index", 948, 123, [](auto& c) { return get_finger_min_position(c, kSlave, Finger::Index); },
       123, 948, kNoFormError, 0},
      {"max position of the thumb", 952, 990, [](auto& c) { return get_finger_max_position(c, kSlave, Finger::Thumb); },
       990, 952, kNoFormError, 0},
      {"max speed of the thumb", 958, 700, [](auto& c) { return get_finger_max_speed(c, kSlave, Finger::Thumb); }, 700,
       958, kNoFormError, 0},
      {"max speed of the pinky", 963, 65535, [](auto& c) { return get_finger_max_speed(c, kSlave, Finger::Pinky); },
       65535, 963, kNoFormError, 0},
      {"max current of the middle", 967, 1500,
       [](auto& c) { return get_finger_max_current(c, kSlave, Finger::Middle); }, 1500, 967, kNoFormError, 0},
      {"protected current of the thumb aux", 931, 300,
       [](auto& c) { return get_finger_protected_current(c, kSlave, Finger::ThumbAux); }, 300, 931, "", 300},
      {"thumb aux lock current", 936, 0x1234, [](auto& c) { return get_thumb_aux_lock_current(c, kSlave); }, 0x1234,
       936, "", 0x1234},
      {"unit mode 0x0101", 937, 0x0101, [](auto& c) { return mode(get_finger_unit_mode(c, kSlave)); }, 1, 937, "", 1},
      {"unit mode 2", 937, 2, [](auto& c) { return mode(get_finger_unit_mode(c, kSlave)); }, 0, 937, "", 0},
      {"unit mode 0x0100", 937, 0x0100, [](auto& c) { return mode(get_finger_unit_mode(c, kSlave)); }, 0, 937, "", 0},
  };
  return all;
}

class FingerSettingsTable : public ::testing::TestWithParam<LinkKind> {};

// Each row uses a fresh Tesso2 link. A register link must issue exactly one request, function code
// 0x03 (read holding registers), at the row's address.
TEST_P(FingerSettingsTable, ReadsWhatTheHandHolds) {
  const LinkKind kind = GetParam();
  for (const Case& k : cases()) {
    SCOPED_TRACE(fmt::format("{} over {}", k.name, kind));
    HandLink link(kind, {{kSlave, HardwareType::Tesso2Basic}});
    link.model().set(kSlave, RegisterKind::Holding, k.address, k.held);
    uint16_t got = 0;
    const std::string err = error_of([&] { got = k.read(link.ctx()); });
    if (kind == LinkKind::Can2) {
      EXPECT_EQ(err, k.can_error);
      if (k.can_error.empty()) {
        EXPECT_EQ(got, k.can_value);
      } else {
        // A refused CAN 2.0 read must fail before any frame goes out.
        EXPECT_TRUE(link.nothing_sent());
      }
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, k.reg_value);
      const auto heard = link.model().requests();
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].fc, 0x03);
      EXPECT_EQ(heard[0].address, k.read_address);
    }
    // Reading the mode never changes the library's own.
    EXPECT_EQ(link.ctx().get_unit_mode(kSlave), FingerUnitMode::Normalized);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, FingerSettingsTable, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// Parameter replies too short for their value fail, never read past the end.
TEST(FingerSettingsCan, ShortRepliesFail) {
  HandLink link(LinkKind::Can2, {{kSlave, HardwareType::Tesso2Basic}});
  auto& c = link.ctx();
  // With one value byte, the lock current sees only 0x34 (52), the low byte of 0x0134, and reports
  // it in the error and in an Info log.
  link.can_hand().truncate_reply(cmd::ParamRead, 2);  // address and one value byte
  link.model().set(kSlave, RegisterKind::Holding, 936, 0x0134);
  // 930 is the thumb's protected current register, so its truncated reply carries 0x55, which is
  // 85.
  link.model().set(kSlave, RegisterKind::Holding, 930, 0x0155);
  LogCapture cap;
  EXPECT_EQ(error_of([&] { get_thumb_aux_lock_current(c, kSlave); }),
            "get_thumb_aux_lock_current, data length mismatch, expected: 2, got: [52]");
  EXPECT_TRUE(cap.contains(Level::Info, "get_thumb_aux_lock_current, data: [52]"));
  EXPECT_EQ(error_of([&] { get_finger_protected_current(c, kSlave, Finger::Thumb); }),
            "get_finger_protected_current, data length mismatch, expected: 2, got: [85]");
  // Unit mode needs a single value byte, so it still succeeds on this truncation and returns
  // `Normalized`.
  EXPECT_EQ(get_finger_unit_mode(c, kSlave), FingerUnitMode::Normalized);

  link.can_hand().truncate_reply(cmd::ParamRead, 1);  // the echoed address alone
  // With no value bytes at all, the lock current and unit mode report "no response data", while
  // the protected current keeps its length-mismatch message with an empty list.
  EXPECT_EQ(error_of([&] { get_thumb_aux_lock_current(c, kSlave); }), "get_thumb_aux_lock_current: no response data");
  EXPECT_EQ(error_of([&] { get_finger_unit_mode(c, kSlave); }), "get_finger_unit_mode: no response data");
  EXPECT_EQ(error_of([&] { get_finger_protected_current(c, kSlave, Finger::Thumb); }),
            "get_finger_protected_current, data length mismatch, expected: 2, got: []");
}

TEST(FingerSettingsCan, ParameterAddresses) {
  HandLink link(LinkKind::Can2, {{kSlave, HardwareType::Tesso2Basic}});
  get_finger_protected_current(link.ctx(), kSlave, Finger::Pinky);
  get_thumb_aux_lock_current(link.ctx(), kSlave);
  get_finger_unit_mode(link.ctx(), kSlave);
  // CAN parameter ids: 21 for the pinky's protected current, 12 for the lock current and 13 for
  // the unit mode, each as the first data byte, zero-padded to 8.
  const std::vector<sim::SimCanFrame> want = {
      frame(kSlave, cmd::ParamRead, kAllChannel, {21, 0, 0, 0, 0, 0, 0, 0}),
      frame(kSlave, cmd::ParamRead, kAllChannel, {12, 0, 0, 0, 0, 0, 0, 0}),
      frame(kSlave, cmd::ParamRead, kAllChannel, {13, 0, 0, 0, 0, 0, 0, 0})};
  EXPECT_EQ(link.can_frames(), want) << describe(link.can_frames());
}

TEST(FingerSettingsLog, GettersLogTheirFinger) {
  HandLink link(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2Basic}});
  LogCapture cap;
  get_finger_max_speed(link.ctx(), kSlave, Finger::Ring);
  get_finger_protected_current(link.ctx(), kSlave, Finger::Index);
  get_thumb_aux_lock_current(link.ctx(), kSlave);
  get_finger_unit_mode(link.ctx(), kSlave);
  EXPECT_TRUE(cap.contains(Level::Debug, "get_finger_max_speed: Ring"));
  // The protected current log names both the finger and its register, 932 for the index.
  EXPECT_TRUE(cap.contains(Level::Debug, "get_finger_protected_current: Index, addr: 932"));
  EXPECT_TRUE(cap.contains(Level::Debug, "get_thumb_aux_lock_current, addr: 936"));
  // The unit mode read logs the mode it decoded.
  EXPECT_TRUE(cap.contains(Level::Debug, "get_finger_unit_mode: Normalized"));
}

}  // namespace
