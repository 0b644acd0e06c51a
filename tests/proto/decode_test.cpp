/*
 * Checks how the proto layer's decode<M> and merge turn Protobuf wire bytes into the generated
 * nimbal_proto messages, first for well-formed input and then for each kind of fault. The success
 * tests pin down the semantics: empty input gives defaults, packed and unpacked repeated numbers
 * mix, unknown fields are skipped, the last scalar wins, repeated sub-messages are merged, the
 * last oneof member wins, and undeclared enum numbers are kept. The failure tests go through
 * expect_failure, which compares a DecodeError's description and its path of (message, field)
 * pairs, innermost first. The last two tests pass merge a third argument, a nesting budget, to
 * show where the recursion limit trips.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/text_form.h"
#include "proto/wire.h"
#include "proto_test_util.h"

using namespace nimbal::proto;
namespace np = nimbal_proto;

namespace {

using Path = std::vector<std::pair<std::string, std::string>>;

template <typename M>
M decoded(const Bytes& b) {
  return decode<M>(b);
}

// Decoding `bytes` as M fails with exactly this description and path.
template <typename M>
void expect_failure(const Bytes& bytes, const std::string& description, const Path& path) {
  // A successful decode is itself a failure here; the caught error must match in both description
  // and path.
  try {
    decode<M>(bytes);
    ADD_FAILURE() << "decoded " << hex(bytes) << " as " << M::descriptor()->name();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.description(), description) << hex(bytes);
    Path got;
    // Path entries are (message name, field name) pairs, innermost first; converted to strings so
    // the whole path compares in one EXPECT_EQ.
    for (const auto& [m, f] : e.path()) got.emplace_back(std::string(m), std::string(f));
    EXPECT_EQ(got, path) << hex(bytes);
  }
}

}  // namespace

TEST(Decode, EmptyInputGivesDefaults) {
  // An empty buffer is a valid message, so every field keeps its default and none reads as
  // present.
  auto m = decoded<np::MtrCmd>({});
  EXPECT_EQ(m.ctrl_mode(), np::CtrlMode::UNUSED);
  EXPECT_FALSE(m.has_expect_status());
  EXPECT_EQ(decoded<np::HandInfoResp>({}).ByteSizeLong(), 0u);
}

TEST(Decode, RoundTripOfNestedMessage) {
  np::MtrFeedback fb;
  fb.add_current_finger_status()->set_positions("\x01\x02");
  fb.add_current_finger_status()->set_pwms(std::string("\xFF\x00", 2));
  fb.set_seq_num(77);
  fb.set_sample_rate(np::SampleRate::UPON_EVENT);
  fb.mutable_expected_finger_status();
  fb.set_fingers_locked(true);
  // The round trip must give identical serialized bytes and keep presence: expected_finger_status
  // was only created empty with mutable_ and is still present.
  auto back = decoded<np::MtrFeedback>(encode(fb));
  EXPECT_EQ(back.SerializeAsString(), fb.SerializeAsString());
  EXPECT_TRUE(back.has_expected_finger_status());
  ASSERT_EQ(back.current_finger_status_size(), 2);
  EXPECT_EQ(back.current_finger_status(1).pwms(), std::string("\xFF\x00", 2));
}

TEST(Decode, PackedAndUnpackedRepeatedNumbersInAnyMix) {
  // Key 0x12 is field 2 as a length-delimited packed run of three bytes, and 0x10 is field 2 as a
  // single varint. Each form and their mix append in wire order to give {1, 2, 3}.
  auto packed = decoded<np::ForceControl>({0x12, 0x03, 0x01, 0x02, 0x03});
  auto unpacked = decoded<np::ForceControl>({0x10, 0x01, 0x10, 0x02, 0x10, 0x03});
  auto mixed = decoded<np::ForceControl>({0x10, 0x01, 0x12, 0x01, 0x02, 0x10, 0x03});
  for (const auto* m : {&packed, &unpacked, &mixed}) {
    EXPECT_EQ(std::vector<int32_t>(m->pwm_limit_force_small().begin(), m->pwm_limit_force_small().end()),
              (std::vector<int32_t>{1, 2, 3}));
  }
  // An empty packed run adds nothing; a ten-byte negative element is -1.
  auto neg = decoded<np::ForceControl>({0x3A, 0x00, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ASSERT_EQ(neg.stall_current_force_full_size(), 1);
  EXPECT_EQ(neg.stall_current_force_full(0), -1);
}

TEST(Decode, MovementStatesOnlyOnTheirOwnFieldNumber) {
  // Key 0x32 is field 6 packed. The same run under key 0x0A (field 1) does not fill
  // motor_movement, and element 3 reads as STALL.
  auto on6 = decoded<np::MtrMovementResp>({0x32, 0x04, 0x00, 0x01, 0x02, 0x03});
  ASSERT_EQ(on6.motor_movement_size(), 4);
  EXPECT_EQ(on6.motor_movement(3), np::MotorMovementState::STALL);
  auto on1 = decoded<np::MtrMovementResp>({0x0A, 0x04, 0x00, 0x01, 0x02, 0x03});
  EXPECT_EQ(on1.motor_movement_size(), 0);
}

TEST(Decode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // HandConfig does not use field numbers 1 and 2.
  auto hc = decoded<np::HandConfig>({0x08, 0x07, 0x18, 0x05});
  EXPECT_EQ(hc.gesture_to_locked(), 5);
  EXPECT_EQ(hc.locked_to_status_before(), 0);
  // Skipped in turn: field 2 varint, field 3 fixed64, field 4 delimited and field 5 fixed32. The
  // group is 0x33 (start 6) holding a varint and an empty group 7, closed by 0x34. Only then does
  // field 1 set req.
  auto all = decoded<np::GenericReq>({0x10, 0x96, 0x01,                                   // varint
                                      0x19, 1, 2, 3, 4, 5, 6, 7, 8,                       // 64-bit
                                      0x22, 0x02, 0xFF, 0xFE,                             // delimited
                                      0x2D, 1, 2, 3, 4,                                   // 32-bit
                                      0x33, 0x38, 0x01, 0x3B, 0x3C, 0x34,                 // nested groups
                                      0x08, 0x01});
  EXPECT_TRUE(all.req());
}

TEST(Decode, ScalarsTakeTheLastValueAndLow32Bits) {
  // The second occurrence of field 1 replaces the first.
  auto m = decoded<np::Rs485Config>({0x08, 0x01, 0x08, 0x02});
  EXPECT_EQ(m.id(), 2u);
  // A varint above 32 bits is truncated, not refused.
  auto big = decoded<np::Rs485Config>({0x08, 0x81, 0x80, 0x80, 0x80, 0x10});
  EXPECT_EQ(big.id(), 1u);
  auto gears = decoded<np::MotorGearsDef>({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  EXPECT_EQ(gears.no_load_m_a_min(), -1);
  // Any non-zero varint is true; overlong encodings are accepted.
  EXPECT_TRUE(decoded<np::GenericReq>({0x08, 0x80, 0x02}).req());
  EXPECT_FALSE(decoded<np::GenericReq>({0x08, 0x80, 0x00}).req());
  auto info = decoded<np::BuildInfo>({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(info.timestamp(), UINT64_MAX);
}

TEST(Decode, SubMessagesOccurringTwiceAreMerged) {
  // expect_status twice: positions from the first, speeds from the second.
  auto cmd = decoded<np::MtrCmd>({0x12, 0x03, 0x0A, 0x01, 0x07, 0x12, 0x03, 0x12, 0x01, 0x09});
  EXPECT_EQ(cmd.expect_status().positions(), "\x07");
  EXPECT_EQ(cmd.expect_status().speeds(), "\x09");
  // A present empty sub-message is present.
  EXPECT_TRUE(decoded<np::MtrCmd>({0x12, 0x00}).has_expect_status());
}

TEST(Decode, RepeatedMessagesKeepWireOrder) {
  // Field 5 three times: an empty element, then data 0x02, then 0x03, kept as three elements in
  // that order.
  auto emg = decoded<np::EmgData>({0x2A, 0x00, 0x2A, 0x03, 0x0A, 0x01, 0x02, 0x2A, 0x03, 0x0A, 0x01, 0x03});
  ASSERT_EQ(emg.channel_data_size(), 3);
  EXPECT_EQ(emg.channel_data(0).data(), "");
  EXPECT_EQ(emg.channel_data(1).data(), "\x02");
  EXPECT_EQ(emg.channel_data(2).data(), "\x03");
}

TEST(Decode, OneofLastMemberWins) {
  // 0x80 0x20 is 4096 in member field 1, and field 2 = 3 then switches the oneof to FW_CRC.
  // Whichever member arrives last decides the case.
  auto first = decoded<np::ExtraInfo>({0x08, 0x80, 0x20});
  EXPECT_EQ(first.extra_case(), np::ExtraInfo::kNextOffsetExpected);
  EXPECT_EQ(first.next_offset_expected(), 4096u);
  auto both = decoded<np::ExtraInfo>({0x08, 0x80, 0x20, 0x10, 0x03});
  EXPECT_EQ(both.extra_case(), np::ExtraInfo::kFirmwareInfoErrcode);
  EXPECT_EQ(both.firmware_info_errcode(), np::FirmwareInfoError::FW_CRC);
  auto again = decoded<np::ExtraInfo>({0x10, 0x03, 0x08, 0x05, 0x08, 0x06});
  EXPECT_EQ(again.extra_case(), np::ExtraInfo::kNextOffsetExpected);
  EXPECT_EQ(again.next_offset_expected(), 6u);
  // A member set to zero stays set.
  EXPECT_EQ(decoded<np::ExtraInfo>({0x08, 0x00}).extra_case(), np::ExtraInfo::kNextOffsetExpected);
}

TEST(Decode, UndeclaredEnumNumbersAreKept) {
  // 0xC8 0x01 is 200. The number survives decoding and re-encodes to the same bytes.
  auto resp = decoded<np::MtrOtaResp>({0x10, 0xC8, 0x01});
  EXPECT_EQ(static_cast<int>(resp.cmd_status()), 200);
  EXPECT_EQ(hex(encode(resp)), "10 C8 01");
  // -5 arrives as a ten-byte varint, and 0x63 (99) stays inside a packed enum list.
  auto neg = decoded<np::HandTypeResp>({0x08, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(static_cast<int>(neg.hand_type()), -5);
  auto moves = decoded<np::MtrMovementResp>({0x32, 0x02, 0x01, 0x63});
  EXPECT_EQ(static_cast<int>(moves.motor_movement(1)), 99);
}

TEST(Decode, SameBytesSameNameDifferentFields) {
  // Field 1 a string, field 6 a varint: the deprecated BuildInfo takes both,
  // the current one refuses a string for its 64-bit timestamp.
  Bytes b{0x0A, 0x02, '2', '4', 0x30, 0x01};
  auto old = decoded<np::DeprecatedDevInfoFeedback::BuildInfo>(b);
  EXPECT_EQ(old.build_date(), "24");
  EXPECT_EQ(old.build_tag(), np::BuildTag::DEBUG);
  expect_failure<np::BuildInfo>(b, "invalid wire type: LengthDelimited (expected Varint)", {{"BuildInfo", "timestamp"}});
  Bytes c{0x12, 0x01, 'p', 0x30, 0x01};
  auto cur = decoded<np::BuildInfo>(c);
  EXPECT_EQ(cur.project_name(), "p");
  EXPECT_TRUE(cur.build_dirty());
  auto old_c = decoded<np::DeprecatedDevInfoFeedback::BuildInfo>(c);
  EXPECT_EQ(old_c.build_time(), "p");
  EXPECT_EQ(old_c.build_tag(), np::BuildTag::DEBUG);
}

TEST(DecodeErrors, WrongWireTypeOfAKnownField) {
  // Each case puts a valid key with the wrong wire type on a known field. 0x0B and 0x0C are the
  // group start and end of field 1, which are refused as well.
  expect_failure<np::FingerStatus>({0x08, 0x01}, "invalid wire type: Varint (expected LengthDelimited)",
                                   {{"FingerStatus", "positions"}});
  expect_failure<np::MainFactoryOpReq>({0x10, 0x01}, "invalid wire type: Varint (expected LengthDelimited)",
                                       {{"MainFactoryOpReq", "mac_address"}});
  expect_failure<np::BatVoltResp>({0x08, 0x01}, "invalid wire type: Varint (expected ThirtyTwoBit)",
                                  {{"BatVoltResp", "bat_volt"}});
  expect_failure<np::MtrCmd>({0x0D, 1, 2, 3, 4}, "invalid wire type: ThirtyTwoBit (expected Varint)",
                             {{"MtrCmd", "ctrl_mode"}});
  expect_failure<np::MtrCmd>({0x11, 1, 2, 3, 4, 5, 6, 7, 8}, "invalid wire type: SixtyFourBit (expected LengthDelimited)",
                             {{"MtrCmd", "expect_status"}});
  expect_failure<np::GenericReq>({0x0B, 0x0C}, "invalid wire type: StartGroup (expected Varint)",
                                 {{"GenericReq", "req"}});
  expect_failure<np::GenericReq>({0x0C}, "invalid wire type: EndGroup (expected Varint)", {{"GenericReq", "req"}});
  // A repeated number takes a varint or a packed run, nothing else.
  expect_failure<np::ForceControl>({0x15, 1, 2, 3, 4}, "invalid wire type: ThirtyTwoBit (expected Varint)",
                                   {{"ForceControl", "pwm_limit_force_small"}});
  // A oneof member reports the oneof's field.
  expect_failure<np::ExtraInfo>({0x0A, 0x00}, "invalid wire type: LengthDelimited (expected Varint)",
                                {{"ExtraInfo", "extra"}});
}

TEST(DecodeErrors, PathRunsFromTheInnermostFieldOutwards) {
  // HandInfoResp.hand_defs_vars -> HandDefsVars.finger_attr -> FingerAttributesDef.spr_add_deg (varint)
  expect_failure<np::HandInfoResp>({0x2A, 0x04, 0x0A, 0x02, 0x18, 0x01}, "invalid wire type: Varint (expected LengthDelimited)",
                                   {{"FingerAttributesDef", "spr_add_deg"},
                                    {"HandDefsVars", "finger_attr"},
                                    {"HandInfoResp", "hand_defs_vars"}});
  // A repeated message element names its list.
  expect_failure<np::MtrFeedback>({0x0A, 0x02, 0x08, 0x01}, "invalid wire type: Varint (expected LengthDelimited)",
                                  {{"FingerStatus", "positions"}, {"MtrFeedback", "current_finger_status"}});
  // Deprecated pair members print their shared names.
  expect_failure<np::DeprecatedDevInfoFeedback>({0x22, 0x02, 0x0D, 0x00}, "invalid wire type: ThirtyTwoBit (expected Varint)",
                                                {{"FingerFault", "finger_fault_status"},
                                                 {"DeprecatedDevInfoFeedback", "finger_fault"}});
  try {
    decoded<np::MtrCmd>({0x12, 0x02, 0x08, 0x01});
    FAIL();
  } catch (const DecodeError& e) {
    // what() joins the prefix, the path innermost first and the description, each part separated
    // by ": ".
    EXPECT_STREQ(e.what(),
                 "failed to decode Protobuf message: FingerStatus.positions: MtrCmd.expect_status: "
                 "invalid wire type: Varint (expected LengthDelimited)");
  }
}

TEST(DecodeErrors, BufferUnderflow) {
  // A float with three bytes left.
  expect_failure<np::BatVoltResp>({0x0D, 0x00, 0x00, 0x80}, "buffer underflow", {{"BatVoltResp", "bat_volt"}});
  // Lengths beyond the input: bytes, string, sub-message, packed run.
  expect_failure<np::FingerStatus>({0x0A, 0x03, 0x01, 0x02}, "buffer underflow", {{"FingerStatus", "positions"}});
  expect_failure<np::SysLog>({0x22, 0x05, 'a'}, "buffer underflow", {{"SysLog", "message"}});
  expect_failure<np::MtrCmd>({0x12, 0x01}, "buffer underflow", {{"MtrCmd", "expect_status"}});
  expect_failure<np::ForceControl>({0x12, 0x02, 0x01}, "buffer underflow", {{"ForceControl", "pwm_limit_force_small"}});
  // Unknown fields too, without a path of their own.
  expect_failure<np::GenericReq>({0x19, 1, 2, 3}, "buffer underflow", {});
  expect_failure<np::GenericReq>({0x15, 1, 2, 3}, "buffer underflow", {});
  expect_failure<np::GenericReq>({0x12, 0x04, 1}, "buffer underflow", {});
  // A length far beyond any input.
  expect_failure<np::FingerStatus>({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "buffer underflow",
                                   {{"FingerStatus", "positions"}});
}

TEST(DecodeErrors, InvalidVarint) {
  // Eleven bytes; a tenth byte above 1; input ending inside a varint.
  expect_failure<np::Rs485Config>({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                                  "invalid varint", {{"Rs485Config", "id"}});
  expect_failure<np::Rs485Config>({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
                                  "invalid varint", {{"Rs485Config", "id"}});
  expect_failure<np::Rs485Config>({0x08, 0x80}, "invalid varint", {{"Rs485Config", "id"}});
  expect_failure<np::Rs485Config>({0x08}, "invalid varint", {{"Rs485Config", "id"}});
  // In a key, in a length, in a packed run.
  expect_failure<np::Rs485Config>({0x88}, "invalid varint", {});
  expect_failure<np::SysLog>({0x1A, 0x80}, "invalid varint", {{"SysLog", "file_name"}});
  // The packed run holds two bytes, 0x01 0x80. The second element continues past the run into
  // 0x10, which counts as leaving the run; when the input itself ends there, it is an invalid
  // varint instead.
  expect_failure<np::ForceControl>({0x12, 0x02, 0x01, 0x80, 0x10, 0x01}, "delimited length exceeded",
                                   {{"ForceControl", "pwm_limit_force_small"}});
  expect_failure<np::ForceControl>({0x12, 0x02, 0x01, 0x80}, "invalid varint", {{"ForceControl", "pwm_limit_force_small"}});
  // Ten bytes with a last byte of 1 are fine.
  EXPECT_EQ(decoded<np::Rs485Config>({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}).id(), UINT32_MAX);
}

TEST(DecodeErrors, DelimitedLengthExceeded) {
  // expect_status declares 2 bytes, but its positions field runs 2 further.
  expect_failure<np::MtrCmd>({0x12, 0x02, 0x0A, 0x02, 0x01, 0x02}, "delimited length exceeded",
                             {{"MtrCmd", "expect_status"}});
  // A float inside a sub-message crossing its end.
  expect_failure<np::SetPidCmd>({0x1A, 0x02, 0x0D, 0x00, 0x00, 0x00, 0x3F}, "delimited length exceeded",
                                {{"SetPidCmd", "pid_param"}});
  // Past the whole input it is an underflow, inside the sub-message.
  expect_failure<np::MtrCmd>({0x12, 0x02, 0x0A, 0x05, 0x01, 0x02}, "buffer underflow",
                             {{"FingerStatus", "positions"}, {"MtrCmd", "expect_status"}});
}

TEST(DecodeErrors, InvalidUtf8) {
  // Each text goes into SysLog field 4 (key 0x22) with its own length byte. String fields are
  // checked for UTF-8, including overlong forms, surrogates and values above U+10FFFF.
  struct Case { Bytes text; bool valid; };
  const std::vector<Case> cases = {
      {{0xFF}, false},              {{0xC0, 0x80}, false},         // stray byte, overlong NUL
      {{0xE0, 0x80, 0x80}, false},  {{0xED, 0xA0, 0x80}, false},   // overlong, surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},                           // above U+10FFFF
      {{0xE2, 0x82}, false},        {{0x61, 0xC3}, false},          // truncated
      {{0xC3, 0xA9}, true},         {{0xE2, 0x82, 0xAC}, true},     // é, €
      {{0xF0, 0x9F, 0x98, 0x80}, true}, {{0xF4, 0x8F, 0xBF, 0xBF}, true}, {{0x00, 0x7F}, true},
  };
  for (const auto& c : cases) {
    Bytes b{0x22, static_cast<uint8_t>(c.text.size())};
    b.insert(b.end(), c.text.begin(), c.text.end());
    if (c.valid) {
      EXPECT_EQ(as_bytes(decode<np::SysLog>(b).message()), c.text) << hex(c.text);
    } else {
      expect_failure<np::SysLog>(b, "invalid string value: data is not UTF-8 encoded", {{"SysLog", "message"}});
    }
  }
  // Bytes fields take anything.
  EXPECT_EQ(decoded<np::MainFactoryOpReq>({0x12, 0x02, 0xFF, 0xC0}).mac_address(), "\xFF\xC0");
}

TEST(DecodeErrors, KeyFaults) {
  // 0x00 and 0x02 have field number 0; 0x0E and 0x07 carry wire types 6 and 7, which do not exist.
  expect_failure<np::GenericReq>({0x00}, "invalid tag value: 0", {});
  expect_failure<np::GenericReq>({0x02, 0x00}, "invalid tag value: 0", {});
  expect_failure<np::GenericReq>({0x0E}, "invalid wire type value: 6", {});
  expect_failure<np::GenericReq>({0x07}, "invalid wire type value: 7", {});
  // A key varint of 2^32 does not fit 32 bits; 0xF8 FF FF FF 0F (0xFFFFFFF8) does, so it is read
  // as an unknown field and skipped.
  expect_failure<np::GenericReq>({0x80, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967296", {});
  // The largest key is accepted (an unknown field number, skipped).
  EXPECT_FALSE(decoded<np::GenericReq>({0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}).req());
  // Inside a sub-message the enclosing field is named.
  expect_failure<np::MtrCmd>({0x12, 0x01, 0x00}, "invalid tag value: 0", {{"MtrCmd", "expect_status"}});
}

TEST(DecodeErrors, Groups) {
  // An end group without its start, and a group closed by another number.
  expect_failure<np::GenericReq>({0x14}, "unexpected end group tag", {});
  expect_failure<np::GenericReq>({0x13, 0x1C}, "unexpected end group tag", {});
  // A group that never ends runs into the end of the input.
  expect_failure<np::GenericReq>({0x13, 0x18, 0x01}, "invalid varint", {});
  // Nesting: 99 groups inside one another pass, 101 exhaust the budget.
  auto nested = [](int depth) {
    // depth starts of group 2, a field 5 varint, then depth matching ends.
    Bytes b(static_cast<size_t>(depth), 0x13);
    b.push_back(0x28);
    b.push_back(0x01);
    b.insert(b.end(), static_cast<size_t>(depth), 0x14);
    return b;
  };
  EXPECT_NO_THROW(decode<np::GenericReq>(nested(99)));
  expect_failure<np::GenericReq>(nested(101), "recursion limit reached", {});
  // A smaller budget runs out sooner.
  np::GenericReq m;
  // With a budget of 3, three nested groups fail and two pass.
  EXPECT_THROW(merge(m, nested(3), 3), DecodeError);
  EXPECT_NO_THROW(merge(m, nested(2), 3));
}

TEST(DecodeErrors, RecursionLimitOnSubMessages) {
  // HandInfoResp -> HandDefsVars -> BatProfile: three levels.
  Bytes b{0x2A, 0x04, 0x2A, 0x02, 0x08, 0x01};
  np::HandInfoResp m;
  EXPECT_NO_THROW(merge(m, b, 3));
  EXPECT_EQ(m.hand_defs_vars().battery_profile().nominal_volt_mv(), 1u);
  np::HandInfoResp shallow;
  try {
    merge(shallow, b, 1);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.description(), "recursion limit reached");
    // With a budget of 1 the limit trips at the second nesting; the path has two entries and its
    // innermost field, battery_profile, comes first.
    ASSERT_EQ(e.path().size(), 2u);
    EXPECT_EQ(e.path()[0].second, "battery_profile");
  }
}
