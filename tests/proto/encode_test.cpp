/*
 * Pins the exact bytes that encode writes for hand-built messages, and checks that encoded_len
 * predicts their count. Each case goes through expect_encoding, which compares hex strings so that
 * a failure shows the bytes. The cases cover defaults being left out, multi-byte keys, float
 * zeros, sign-extended varints, length boundaries, packed lists, present empty sub-messages,
 * oneofs, long contents and appending to an existing buffer.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/wire.h"
#include "proto_test_util.h"

using namespace nimbal::proto;
namespace np = nimbal_proto;

namespace {

void expect_encoding(const pb::Message& msg, const Bytes& want) {
  Bytes got = encode(msg);
  EXPECT_EQ(hex(got), hex(want)) << msg.GetTypeName();
  // The predicted length is checked against the expected bytes, not only against encode's output,
  // so both functions are tied to the wire form.
  EXPECT_EQ(encoded_len(msg), want.size()) << msg.GetTypeName();
}

}  // namespace

TEST(Encode, DefaultsAreLeftOut) {
  // Fields that are explicitly set to their defaults encode to nothing, just like an untouched
  // message.
  expect_encoding(np::GenericReq{}, {});
  np::MtrFactoryOpReq req;
  req.set_operation_key("");
  req.set_set_debug_level(0);
  req.set_get_build_info(false);
  expect_encoding(req, {});
  np::MotorGearsDef gears;
  gears.set_no_load_m_a_max(0);
  expect_encoding(gears, {});
}

TEST(Encode, TwoByteKeysOfHighFieldNumbers) {
  np::MtrFactoryOpReq req;
  req.set_set_debug_level(3);
  // A key is (field << 3) | wire type, written as a varint. Here F8 07 gives 0x78 + (7 << 7) =
  // 1016, which is field 127 with varint type 0. F0 07 gives 1008, which is field 126.
  expect_encoding(req, {0xF8, 0x07, 0x03});
  np::MtrFactoryOpReq build;
  build.set_get_build_info(true);
  expect_encoding(build, {0xF0, 0x07, 0x01});
  // Fields in ascending number order, whatever order they were set in.
  np::MtrFactoryOpReq both;
  both.set_set_debug_level(3);
  both.set_get_build_info(true);
  both.set_set_sn("A");
  // Key 0x12 is field 2 with length-delimited type, followed by length 1.
  expect_encoding(both, {0x12, 0x01, 'A', 0xF0, 0x07, 0x01, 0xF8, 0x07, 0x03});
}

TEST(Encode, FloatsZeroAndNegativeZeroLeftOut) {
  np::PidParam pid;
  pid.set_kp(0.0f);
  pid.set_ki(0.5f);
  pid.set_kd(-0.0f);
  // kp = 0 and kd = -0.0 are both omitted. Key 0x15 is field 2 as fixed32, and 0.5f has the bits
  // 0x3F000000, stored little-endian.
  expect_encoding(pid, {0x15, 0x00, 0x00, 0x00, 0x3F});

  np::BatVoltResp volt;
  volt.set_bat_volt(std::numeric_limits<float>::quiet_NaN());
  // NaN is not zero, so it is written; the expected bits are 0x7FC00000.
  expect_encoding(volt, {0x0D, 0x00, 0x00, 0xC0, 0x7F});
  volt.set_bat_volt(-1.0f);
  expect_encoding(volt, {0x0D, 0x00, 0x00, 0x80, 0xBF});
  volt.set_bat_volt(std::numeric_limits<float>::denorm_min());
  // The smallest denormal has the bit pattern 0x00000001. It is nonzero, so it is kept.
  expect_encoding(volt, {0x0D, 0x01, 0x00, 0x00, 0x00});
}

TEST(Encode, NegativeInt32AndEnumTakeTenBytes) {
  np::MotorGearsDef gears;
  gears.set_no_load_m_a_min(-1);
  // A negative int32 is sign-extended to 64 bits. For -1 that gives nine 0xFF groups and a final
  // 0x01.
  expect_encoding(gears, {0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  gears.set_no_load_m_a_min(std::numeric_limits<int32_t>::min());
  // INT32_MIN as 64 bits is 0xFFFFFFFF80000000. The four low 7-bit groups are zero. The fifth
  // group holds bit 31 plus the ones from bit 32 up, giving 0x78 | 0x80 = 0xF8.
  expect_encoding(gears, {0x28, 0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

  np::HandTypeResp hand;
  hand.set_hand_type(static_cast<np::HandType::Value>(-2));
  expect_encoding(hand, {0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

  // A uint32 is zero-extended: five bytes at most.
  np::Rs485Config cfg;
  cfg.set_id(0xFFFFFFFF);
  // Thirty-two one bits fill four 7-bit groups, and the last four bits make 0x0F.
  expect_encoding(cfg, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
}

TEST(Encode, VarintLengthBoundaries) {
  struct Case { uint32_t v; Bytes tail; };
  // Each case sits at a point where the varint gains one byte per 7 bits. For example, 127 takes
  // one byte and 128 takes two.
  for (const auto& c : {Case{1, {0x01}}, Case{127, {0x7F}}, Case{128, {0x80, 0x01}}, Case{16383, {0xFF, 0x7F}},
                        Case{16384, {0x80, 0x80, 0x01}}, Case{0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
                        Case{0x10000000, {0x80, 0x80, 0x80, 0x80, 0x01}}}) {
    np::TotalStillCurrentLimit m;
    m.set_limit_m_a(c.v);
    Bytes want{0x08};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    expect_encoding(m, want);
  }
  np::BuildInfo info;
  info.set_timestamp(std::numeric_limits<uint64_t>::max());
  // Sixty-four one bits need ten bytes; the last byte carries the single top bit.
  expect_encoding(info, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
}

TEST(Encode, RepeatedNumbersArePacked) {
  np::ForceControl fc;
  fc.add_pwm_limit_force_small(1);
  fc.add_pwm_limit_force_small(2);
  fc.add_pwm_limit_force_small(3);
  // One key (field 2, length-delimited), then length 3, then the varints back to back.
  expect_encoding(fc, {0x12, 0x03, 0x01, 0x02, 0x03});

  // The run length counts the ten-byte negatives.
  np::ForceControl neg;
  neg.add_stall_current_force_full(-1);
  neg.add_stall_current_force_full(300);
  // The length 0x0C is 12: ten bytes for -1 plus two for 300. 300 is 0b100101100, written as AC
  // 02.
  expect_encoding(neg, {0x3A, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xAC, 0x02});

  np::MtrMovementResp moves;
  for (int s : {0, 1, 2, 3}) moves.add_motor_movement(static_cast<np::MotorMovementState::Value>(s));
  expect_encoding(moves, {0x32, 0x04, 0x00, 0x01, 0x02, 0x03});

  // An empty list is left out; a list of zeros is not.
  np::FingerAttributesDef attr;
  expect_encoding(attr, {});
  attr.add_mtr_rotate_speed_max(0);
  // A present list is written even when its only element is zero.
  expect_encoding(attr, {0x0A, 0x01, 0x00});
}

TEST(Encode, PresentEmptySubMessagesAreWritten) {
  np::MtrFactoryOpReq req;
  req.mutable_set_force_control_paras();
  // Key 0x32 (field 6, length-delimited) with length 0 records that the sub-message is present.
  expect_encoding(req, {0x32, 0x00});
  req.mutable_set_force_control_paras()->set_force_level(np::ForceLevel::FORCE_LEVEL_NORMAL);
  expect_encoding(req, {0x32, 0x02, 0x08, 0x02});

  np::OtaOpReq ota;
  ota.set_cmd_code(np::OtaCmd::OTACMD_ENTER_OTA);
  expect_encoding(ota, {0x08, 0x01});
  ota.mutable_firmware_info();
  expect_encoding(ota, {0x08, 0x01, 0x1A, 0x00});
}

TEST(Encode, NestedMessagesAndRepeatedMessages) {
  np::MtrCmd cmd;
  cmd.set_ctrl_mode(np::CtrlMode::POSITION);
  cmd.mutable_expect_status()->set_positions(std::string("\x01\x02\x03\x04\x05\x06", 6));
  // The outer length 8 counts the inner key, the inner length byte and the six content bytes.
  expect_encoding(cmd, {0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});

  np::MtrFactoryOpReq req;
  req.add_set_pid_param_perm()->set_type(np::PidType::SPEED);
  req.add_set_pid_param_perm();
  req.add_set_pid_param_perm()->mutable_pid_param()->set_kp(1.0f);
  // Every element gets its own 0x2A key, the empty one included. The third element nests pid_param
  // under field 3 with length 5, holding a fixed32 key and 1.0f (0x3F800000).
  expect_encoding(req, {0x2A, 0x02, 0x08, 0x02, 0x2A, 0x00, 0x2A, 0x07, 0x1A, 0x05, 0x0D, 0x00, 0x00, 0x80, 0x3F});
}

TEST(Encode, SetOneofMemberIsWrittenEvenAtZero) {
  np::ExtraInfo extra;
  expect_encoding(extra, {});
  extra.set_next_offset_expected(0);
  // A oneof member is written even at zero, because its presence records which member is set.
  expect_encoding(extra, {0x08, 0x00});
  extra.set_firmware_info_errcode(np::FirmwareInfoError::UNUSED);
  // Setting another member replaces the first, so only field 2 remains.
  expect_encoding(extra, {0x10, 0x00});
  extra.set_next_offset_expected(4096);
  expect_encoding(extra, {0x08, 0x80, 0x20});
}

TEST(Encode, LongContentLengths) {
  np::FirmwareData data;
  data.set_offset(4096);
  data.set_data(std::string(300, '\xAB'));
  Bytes got = encode(data);
  // The size is key plus two-byte 4096, then key plus two-byte length 300, then the 300 content
  // bytes.
  ASSERT_EQ(got.size(), 3u + 3u + 300u);
  EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 6)), "08 80 20 12 AC 02");
  EXPECT_EQ(encoded_len(data), got.size());
}

TEST(Encode, AppendsToAnExistingBuffer) {
  np::Rs485Config cfg;
  cfg.set_id(10);
  cfg.set_baudrate(115200);
  Bytes out{0xEE};
  // The existing 0xEE stays in front. The bytes 80 84 07 are the varint for 115200.
  encode_to(cfg, out);
  EXPECT_EQ(hex(out), "EE 08 0A 10 80 84 07");
}
