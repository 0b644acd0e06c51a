/*
 * Tests JSON rendering of protobuf messages. Golden strings pin key names, field order, omission
 * of default values, number and Base64 formats, string escapes and the envelope wrapper. Then
 * every schema message type is filled at random, rendered, re-read with a strict test parser,
 * checked field by field against reflection, and read back by libprotobuf's own JSON reader. The
 * helpers written, first_undeclared and check_object model the renderer's rules through
 * reflection, so random messages of any type can be judged without per-type code. Rendering
 * refuses enum numbers that lack a declared, unexcluded value, and the tests predict which number
 * is reported.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/envelope.h"
#include "proto/json.h"
#include "support/proto_random.h"
#include "support/strict_json.h"

using namespace nimbal::proto;
using nimbal::testing::JsonValue;
using nimbal::testing::parse_json;
using nimbal::testing::RandomFillOptions;

namespace {

// NaN and infinite floats must render as null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns either the error text or "rendered " plus the output, so a test that expects an error
// also shows what was produced instead.
std::string json_failure(const pb::Message& m) {
  try {
    std::string out = to_json(m);
    return "rendered " + out;
  } catch (const JsonError& e) {
    return e.what();
  }
}

// Lets a captureless lambda set fields on a fresh message inline; the lambda converts to the
// function pointer. M must be given explicitly because it cannot be deduced from a lambda.
template <typename M>
M with(void (*set)(M&)) {
  M m;
  set(m);
  return m;
}

}  // namespace

// ------------------------------------------------------------------ goldens

TEST(Json, GoldenStrings) {
  struct Case {
    const char* name;
    std::function<std::string()> render;
    const char* want;
  };
  // The float cases show that 0 and -0 are left out while NaN and both infinities become null.
  const Case cases[] = {
      {"hand type reply in the parser's wrapper",
       [] {
         np::UMtrToMain m;
         m.mutable_hand_type_resp()->set_hand_type(np::HandType::REGULAR_RIGHT);
         // Wrapping adds an outer object keyed by the protocol kind and an inner one keyed by the
         // message direction.
         return to_json(DeviceMessage{ProtoMessage(m)});
       },
       R"~({"Nimbal":{"Mtr2Mcu":{"handTypeResp":{"handType":"REGULAR_RIGHT"}}}})~"},
      {"empty request in the wrapper", [] { return to_json(DeviceMessage{ProtoMessage(np::UAppToMtr{})}); },
       R"~({"Nimbal":{"App2Mtr":{}}})~"},
      {"present sub-message at defaults",
       [] {
         np::UMtrToMain m;
         // A present sub-message renders as {} even when all its fields are at default; here the
         // enum value set is the zero one, so it is omitted.
         m.mutable_hand_type_resp()->set_hand_type(np::HandType::HANDTYPE_UNUSED);
         return to_json(m);
       },
       R"~({"handTypeResp":{}})~"},
      {"every field at its default", [] { return to_json(np::MtrFactoryOpReq{}); }, "{}"},
      {"defaults left out, set fields in declaration order",
       [] {
         // The fields are set out of declaration order, yet the output follows declaration order.
         np::MtrCmd m;
         m.set_lock_fingers(true);
         m.set_sample_rate(np::SampleRate::UPON_EVENT);
         m.mutable_expect_status()->set_positions(std::string("\x01\x02\x03\x04\x05\x06", 6));
         m.set_ctrl_mode(np::CtrlMode::POSITION);
         return to_json(m);
       },
       R"~({"ctrlMode":"POSITION","expectStatus":{"positions":"AQIDBAUG"},"sampleRate":"UPON_EVENT","lockFingers":true})~"},
      {"Base64 filling",
       [] {
         // One, two and three bytes end in two, one and no '=' characters. Four bytes need a
         // second group that ends in "==". The alphabet is standard, with '+' and '/'.
         np::FingerStatus m;
         m.set_positions(std::string("\x01", 1));
         m.set_speeds(std::string("\x01\x02", 2));
         m.set_currents(std::string("\xFB\xFF\xBF", 3));
         m.set_pwms(std::string("\x00\x00\x00\x00", 4));
         return to_json(m);
       },
       R"~({"positions":"AQ==","speeds":"AQI=","currents":"+/+/","pwms":"AAAAAA=="})~"},
      {"oneof member at zero",
       [] {
         np::ExtraInfo m;
         // Oneof members track presence, so they render even at zero.
         m.set_next_offset_expected(0);
         return to_json(m);
       },
       R"~({"nextOffsetExpected":0})~"},
      {"oneof enum member at zero",
       [] {
         np::ExtraInfo m;
         m.set_firmware_info_errcode(np::FirmwareInfoError::UNUSED);
         return to_json(m);
       },
       R"~({"firmwareInfoErrcode":"UNUSED"})~"},
      {"oneof not set", [] { return to_json(np::ExtraInfo{}); }, "{}"},
      {"OTA reply with extra info",
       [] {
         np::MtrOtaResp m;
         m.set_cmd_code(np::OtaCmd::OTACMD_SEND_FW_DATA);
         m.set_cmd_status(np::OtaCmdStatus::OK_FW_DATA_ACCEPTED);
         m.mutable_cmd_extra_info()->set_next_offset_expected(4096);
         return to_json(m);
       },
       R"~({"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"OK_FW_DATA_ACCEPTED","cmdExtraInfo":{"nextOffsetExpected":4096}})~"},
      {"repeated enum names 0 too",
       [] {
         np::MtrMovementResp m;
         m.add_motor_movement(np::MotorMovementState::IDLE);
         m.add_motor_movement(np::MotorMovementState::NORMAL);
         return to_json(m);
       },
       R"~({"motorMovement":["IDLE","NORMAL"]})~"},
      {"empty repeated enum", [] { return to_json(np::MtrMovementResp{}); }, "{}"},
      {"float zero", [] { return to_json(with<np::BatVoltResp>([](auto& m) { m.set_bat_volt(0.0f); })); }, "{}"},
      {"float negative zero", [] { return to_json(with<np::BatVoltResp>([](auto& m) { m.set_bat_volt(-0.0f); })); },
       "{}"},
      {"float NaN", [] { return to_json(with<np::BatVoltResp>([](auto& m) { m.set_bat_volt(kNaN); })); },
       R"~({"batVolt":null})~"},
      {"float infinity", [] { return to_json(with<np::BatVoltResp>([](auto& m) { m.set_bat_volt(-kInf); })); },
       R"~({"batVolt":null})~"},
      {"whole float", [] { return to_json(with<np::BatVoltResp>([](auto& m) { m.set_bat_volt(4.0f); })); },
       R"~({"batVolt":4.0})~"},
      {"shortest float", [] { return to_json(with<np::BatVoltResp>([](auto& m) { m.set_bat_volt(3.7f); })); },
       R"~({"batVolt":3.7})~"},
      {"small and large floats",
       [] {
         // Floats use the shortest digits that read back to the same value. An exponent form
         // appears for very small and very large magnitudes, and whole numbers keep ".0" unless
         // written with an exponent.
         np::PidParam m;
         m.set_kp(-1.5e-5f);
         m.set_ki(1e16f);
         m.set_kd(16777216.0f);
         return to_json(m);
       },
       R"~({"kp":-1.5e-5,"ki":1e16,"kd":16777216.0})~"},
      {"64-bit as string, 32-bit bare",
       [] {
         np::FactoryResp m;
         // 64-bit integers are quoted strings even at their maximum, while 32-bit ones stay bare
         // numbers.
         m.mutable_build_info()->set_timestamp(std::numeric_limits<uint64_t>::max());
         m.mutable_build_info()->set_is_debug(true);
         return to_json(m);
       },
       R"~({"buildInfo":{"timestamp":"18446744073709551615","isDebug":true}})~"},
      {"32-bit timestamp",
       [] {
         np::ButtonEvent m;
         m.set_press_status(np::PressStatus::PRESSING);
         // The largest uint32 still renders as a bare number.
         m.set_timestamp(4294967295u);
         return to_json(m);
       },
       R"~({"pressStatus":"PRESSING","timestamp":4294967295})~"},
      {"negative and repeated integers",
       [] {
         np::ForceControl m;
         m.set_force_level(np::ForceLevel::FORCE_LEVEL_FULL);
         // Negative int32 values and the int32 extremes appear as plain decimal text inside
         // arrays.
         m.add_pwm_limit_force_small(-5);
         m.add_pwm_limit_force_small(2147483647);
         m.add_stall_current_force_full(std::numeric_limits<int32_t>::min());
         return to_json(m);
       },
       R"~({"forceLevel":"FORCE_LEVEL_FULL","pwmLimitForceSmall":[-5,2147483647],"stallCurrentForceFull":[-2147483648]})~"},
      {"string escapes",
       [] {
         np::SysLog m;
         m.set_file_name("a\"b\\c\nd\x01" "e\b\f\r\t\x1f\x7f/");
         m.set_message("héllo ✓");
         return to_json(m);
       },
       "{\"fileName\":\"a\\\"b\\\\c\\nd\\u0001e\\b\\f\\r\\t\\u001f\x7f/\",\"message\":\"héllo ✓\"}"},
      {"key forms",
       [] {
         np::UMainToMtr m;
         m.mutable_rs485_cfg_req();
         // An underscore between "m" and "a" yields "MA". A field that is merely marked present
         // renders as {}.
         m.mutable_still_current_limit()->set_limit_m_a(1);
         return to_json(m);
       },
       R"~({"rs485CfgReq":{},"stillCurrentLimit":{"limitMA":1}})~"},
      {"keys with digits",
       [] {
         np::LrParamStd m;
         // Digits after an underscore stay in place, and the letter after the next underscore is
         // uppercased.
         m.set_class_1_intercept(1.0f);
         m.set_class_4_coef_ch2(2.0f);
         return to_json(m);
       },
       R"~({"class1Intercept":1.0,"class4CoefCh2":2.0})~"},
      {"more keys",
       [] {
         np::HandDefsVars m;
         m.mutable_finger_attr()->set_fin_2_mtr_map(std::string("\x05", 1));
         m.mutable_motor_gears()->set_mtr_heat_bal_cur_m_a2(7);
         m.mutable_battery_profile()->set_max_current_m_a(3000);
         return to_json(m);
       },
       R"~({"fingerAttr":{"fin2MtrMap":"BQ=="},"motorGears":{"mtrHeatBalCurMA2":7},"batteryProfile":{"maxCurrentMA":3000}})~"},
      {"repeated sub-messages",
       [] {
         np::VibrationDebugReq m;
         m.set_ctrl(np::VibrationCtrl::ENABLE);
         m.add_motor_cfg0();
         m.add_motor_cfg0()->set_duration_msec(20);
         m.add_motor_cfg1()->set_pwm_pulse_usec(3);
         return to_json(m);
       },
       R"~({"ctrl":"ENABLE","motorCfg0":[{},{"durationMsec":20}],"motorCfg1":[{"pwmPulseUsec":3}]})~"},
      {"d6d key and sparse enums",
       [] {
         np::UMtrToMain m;
         m.mutable_imu_data()->set_d6d(6);
         m.mutable_imu_data()->mutable_acc_data()->set_sample_rate(np::AccSampleRate::ACC_POWER_DOWN);
         return to_json(m);
       },
       R"~({"imuData":{"accData":{"sampleRate":"ACC_POWER_DOWN"},"d6d":6}})~"},
      {"value 1 is all a response result shows",
       [] {
         np::ModelConfigResp m;
         // ERROR appears, while SUCCESS leaves modelTransferResp empty, so SUCCESS is that
         // enumeration's zero value and is omitted.
         m.set_config_resp(np::RespResult::ERROR);
         m.mutable_model_transfer_resp()->set_info_resp(np::RespResult::SUCCESS);
         return to_json(m);
       },
       R"~({"configResp":"ERROR","modelTransferResp":{}})~"},
      {"error code 0 left out",
       [] {
         np::TransferResp m;
         m.set_transfer_completed(true);
         // -1 renders as a signed 32-bit number.
         m.set_expected_offset(-1);
         return to_json(m);
       },
       R"~({"transferCompleted":true,"expectedOffset":-1})~"},
      {"build tag 0 left out",
       [] {
         np::DeprecatedDevInfoFeedback m;
         m.mutable_build_info()->set_build_date("2024");
         m.mutable_finger_fault()->add_finger_fault_status(np::DeprecatedFingerFaultStatus::NO_FAULT);
         return to_json(m);
       },
       R"~({"buildInfo":{"buildDate":"2024"},"fingerFault":{"fingerFaultStatus":["NO_FAULT"]}})~"},
      {"message id",
       [] {
         np::UMainToAppPrem m;
         m.set_message_id(9);
         return to_json(ProtoMessage(m));
       },
       R"~({"Mcu2AppPrem":{"messageId":9}})~"},
  };
  // The case name labels each failure, so one wrong golden does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.render(), c.want) << c.name;
}

TEST(Json, UndeclaredEnumNumbersFail) {
  np::HandTypeResp five;
  // 5 and -1 have no declared HandType value, and the error reports the raw number.
  five.set_hand_type(static_cast<np::HandType::Value>(5));
  EXPECT_EQ(json_failure(five), "Invalid variant 5");
  np::HandTypeResp negative;
  negative.set_hand_type(static_cast<np::HandType::Value>(-1));
  EXPECT_EQ(json_failure(negative), "Invalid variant -1");

  np::TransferResp code;
  code.set_error_code(static_cast<np::TransferError::Value>(1));
  EXPECT_EQ(json_failure(code), "Invalid variant 1");

  // Sparse enumerations follow the declared numbers, not a range.
  np::MtrCmd rate;
  // 3 is refused while 16383 renders, because the check looks up declared numbers rather than a
  // min-max range.
  rate.set_sample_rate(static_cast<np::SampleRate::Value>(3));
  EXPECT_EQ(json_failure(rate), "Invalid variant 3");
  rate.set_sample_rate(static_cast<np::SampleRate::Value>(16383));
  EXPECT_EQ(to_json(rate), R"~({"sampleRate":"RATE_OFF"})~");
  np::AccData acc;
  acc.set_sample_rate(static_cast<np::AccSampleRate::Value>(176));
  EXPECT_EQ(json_failure(acc), "Invalid variant 176");

  // The first offending element of a list; the offending oneof member.
  np::FingerFault faults;
  faults.add_finger_fault_status(np::FingerFaultStatus::NO_FAULT_DETECTED);
  // 9 is reported, not 8, because elements are checked in list order and rendering stops at the
  // first bad one.
  faults.add_finger_fault_status(static_cast<np::FingerFaultStatus::Value>(9));
  faults.add_finger_fault_status(static_cast<np::FingerFaultStatus::Value>(8));
  EXPECT_EQ(json_failure(faults), "Invalid variant 9");
  np::ExtraInfo extra;
  extra.set_firmware_info_errcode(static_cast<np::FirmwareInfoError::Value>(77));
  EXPECT_EQ(json_failure(extra), "Invalid variant 77");

  // Deep inside an envelope, after fields that rendered: the whole text fails.
  np::UMtrToMain reply;
  reply.mutable_bat_volt_resp()->set_bat_volt(3.0f);
  // bat_volt_resp renders before the bad field, yet the call throws and returns no partial text.
  reply.mutable_hand_type_resp()->set_hand_type(static_cast<np::HandType::Value>(5));
  EXPECT_EQ(json_failure(reply), "Invalid variant 5");
  try {
    to_json(DeviceMessage{ProtoMessage(reply)});
    ADD_FAILURE();
  } catch (const JsonError& e) {
    // debug() gives a fixed form with line and column 0, and ProtoDecodeError::json_error wraps
    // that form once more.
    EXPECT_EQ(e.debug(), R"~(Error("Invalid variant 5", line: 0, column: 0))~");
    EXPECT_EQ(ProtoDecodeError::json_error(e).debug(), R"~(JsonError(Error("Invalid variant 5", line: 0, column: 0)))~");
  }
}

TEST(Json, AppendsToTheCallersBuffer) {
  std::string out = "x=";
  np::GenericReq req;
  req.set_req(true);
  // append_json appends after the existing content instead of replacing it.
  append_json(out, req);
  EXPECT_EQ(out, R"~(x={"req":true})~");
}

TEST(Json, KeysFollowTheFieldNameRule) {
  // An underscore is dropped and the character after it is uppercased, so digits stay as they are.
  // For example, "class_1_intercept" keeps the '1' and uppercases the 'i'.
  EXPECT_EQ(json_key_of("max_current_m_a"), "maxCurrentMA");
  EXPECT_EQ(json_key_of("class_1_intercept"), "class1Intercept");
  EXPECT_EQ(json_key_of("fin_2_mtr_map"), "fin2MtrMap");
  EXPECT_EQ(json_key_of("mtr_heat_bal_cur_m_a2"), "mtrHeatBalCurMA2");
  EXPECT_EQ(json_key_of("motor_cfg0"), "motorCfg0");
  EXPECT_EQ(json_key_of("rs485_cfg_req"), "rs485CfgReq");
  EXPECT_EQ(json_key_of("d6d"), "d6d");
  // protoc derives the same names on its own.
  for (const MessageInfo* m : schema_messages()) {
    // Compares each field's stored key with libprotobuf's json_name.
    for (const FieldInfo& f : m->fields) EXPECT_EQ(f.json_key, f.descriptor->json_name()) << f.descriptor->full_name();
  }
}

// ------------------------------------------------------ every message type

namespace {

bool declared(const pb::EnumValueDescriptor* v) {
  // Values carrying the no_upper_name option count as undeclared, so they are predicted to be
  // refused just like unknown numbers.
  return v != nullptr && !v->options().GetExtension(np::no_upper_name);
}

// Mirrors when the renderer writes a field: repeated fields when non-empty, oneof members and
// sub-messages when present, and other scalars when non-zero or non-empty.
bool written(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  using T = pb::FieldDescriptor;
  if (f->is_repeated()) return r->FieldSize(m, f) > 0;
  if (f->real_containing_oneof() != nullptr || f->type() == T::TYPE_MESSAGE) return r->HasField(m, f);
  switch (f->type()) {
    case T::TYPE_UINT32: return r->GetUInt32(m, f) != 0;
    case T::TYPE_INT32: return r->GetInt32(m, f) != 0;
    case T::TYPE_UINT64: return r->GetUInt64(m, f) != 0;
    case T::TYPE_BOOL: return r->GetBool(m, f);
    // Written as !(x == 0) so that -0.0 counts as zero and is omitted, while NaN compares unequal
    // to zero and is written.
    case T::TYPE_FLOAT: return !(r->GetFloat(m, f) == 0.0f);
    case T::TYPE_ENUM: return r->GetEnumValue(m, f) != 0;
    default: return !r->GetString(m, f).empty();
  }
}

// The first enumeration number the rendering must refuse, in rendering order.
std::optional<int32_t> first_undeclared(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // Walks fields in declaration order and descends into sub-messages depth first, which is the
  // rendering order. The first hit is therefore the number the renderer reports.
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Fields that are not written are skipped, since the renderer never visits them.
    if (!written(m, f)) continue;
    if (f->type() == pb::FieldDescriptor::TYPE_ENUM) {
      int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int k = 0; k < n; ++k) {
        int32_t v = f->is_repeated() ? r->GetRepeatedEnumValue(m, f, k) : r->GetEnumValue(m, f);
        if (!declared(f->enum_type()->FindValueByNumber(v))) return v;
      }
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int k = 0; k < n; ++k) {
        const pb::Message& sub = f->is_repeated() ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f);
        if (auto bad = first_undeclared(sub)) return bad;
      }
    }
  }
  return std::nullopt;
}

// Decodes standard Base64 strictly. Malformed input returns a marker in angle brackets, so the
// comparison fails with a readable reason.
std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  if (text.size() % 4 != 0) return "<not a multiple of four>";
  for (size_t i = 0; i < text.size(); i += 4) {
    // Counts '=' in the last two positions of each group of four.
    int pads = (text[i + 2] == '=') + (text[i + 3] == '=');
    // "x=" with '=' only in the third position is malformed.
    if (text[i + 2] == '=' && text[i + 3] != '=') return "<bad filling>";
    // Padding may only appear in the final group.
    if (pads > 0 && i + 4 != text.size()) return "<filling inside>";
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions contribute zero bits. For "AQ==", the values 0 and 16 make v = 16 << 12 =
      // 0x10000, which yields the single byte 0x01.
      int x = k >= 4 - pads ? 0 : value(text[i + static_cast<size_t>(k)]);
      if (x < 0) return "<bad character>";
      v = v << 6 | static_cast<uint32_t>(x);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>(v >> 8));
    if (pads < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

// Declared ahead because check_scalar and check_object call each other for nested messages.
void check_object(const JsonValue& obj, const pb::Message& m, const std::string& where);

void check_scalar(const JsonValue& v, const pb::Message& m, const pb::FieldDescriptor* f, int index,
                  const std::string& where) {
  const pb::Reflection* r = m.GetReflection();
  // An index of -1 selects the singular getters; any other value is the element index of a
  // repeated field.
  bool rep = index >= 0;
  using T = pb::FieldDescriptor;
  using J = JsonValue::Type;
  switch (f->type()) {
    case T::TYPE_UINT32:
      ASSERT_TRUE(v.is(J::Number)) << where;
      // Integers are compared as decimal text, so any other spelling (leading zeros, exponent,
      // sign on positive values) fails.
      EXPECT_EQ(v.text, std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f))) << where;
      break;
    case T::TYPE_INT32:
      ASSERT_TRUE(v.is(J::Number)) << where;
      EXPECT_EQ(v.text, std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f))) << where;
      break;
    case T::TYPE_UINT64:
      // 64-bit values must arrive as JSON strings, not numbers.
      ASSERT_TRUE(v.is(J::String)) << where;
      EXPECT_EQ(v.text, std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f))) << where;
      break;
    case T::TYPE_BOOL:
      ASSERT_TRUE(v.is(J::Bool)) << where;
      EXPECT_EQ(v.boolean, rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) << where;
      break;
    case T::TYPE_FLOAT: {
      float x = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      if (!std::isfinite(x)) {
        EXPECT_TRUE(v.is(J::Null)) << where;
        break;
      }
      ASSERT_TRUE(v.is(J::Number)) << where;
      float back = std::strtof(v.text.c_str(), nullptr);
      // Parsing the text back with strtof and comparing bits exactly catches digit strings that
      // round to a neighbouring float and distinguishes -0.0 in repeated fields.
      EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << where << ": " << v.text;
      // Text with neither '.' nor 'e' fails, so a whole value must be written like 4.0 and not 4.
      EXPECT_NE(v.text.find_first_of(".e"), std::string::npos) << where << ": " << v.text;
      break;
    }
    case T::TYPE_ENUM: {
      ASSERT_TRUE(v.is(J::String)) << where;
      int32_t n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // This runs only for messages that rendered, so the number has a declared value and the
      // lookup is non-null.
      EXPECT_EQ(v.text, f->enum_type()->FindValueByNumber(n)->name()) << where;
      break;
    }
    case T::TYPE_STRING:
      ASSERT_TRUE(v.is(J::String)) << where;
      EXPECT_EQ(v.text, rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f)) << where;
      break;
    case T::TYPE_BYTES:
      ASSERT_TRUE(v.is(J::String)) << where;
      // Bytes are compared after decoding, which also checks the padding form.
      EXPECT_EQ(base64_decode(v.text), rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f)) << where;
      break;
    case T::TYPE_MESSAGE:
      check_object(v, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), where);
      break;
    default: FAIL() << "unexpected field type at " << where;
  }
}

// The object holds exactly the written fields, in declaration order, with
// protoc's JSON names and values of the right form.
void check_object(const JsonValue& obj, const pb::Message& m, const std::string& where) {
  // The whole ordered list of expected keys is compared first, so a missing, extra or reordered
  // key fails at once.
  ASSERT_TRUE(obj.is(JsonValue::Type::Object)) << where;
  const pb::Descriptor* d = m.GetDescriptor();
  std::vector<std::string> keys;
  for (int i = 0; i < d->field_count(); ++i) {
    if (written(m, d->field(i))) keys.push_back(d->field(i)->json_name());
  }
  ASSERT_EQ(obj.keys(), keys) << where;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (!written(m, f)) continue;
    // find cannot return null here, because the key lists already matched.
    const JsonValue& v = *obj.find(f->json_name());
    std::string at = where + "." + f->json_name();
    if (!f->is_repeated()) {
      check_scalar(v, m, f, -1, at);
      continue;
    }
    ASSERT_TRUE(v.is(JsonValue::Type::Array)) << at;
    ASSERT_EQ(v.items.size(), static_cast<size_t>(m.GetReflection()->FieldSize(m, f))) << at;
    for (size_t k = 0; k < v.items.size(); ++k) {
      check_scalar(v.items[k], m, f, static_cast<int>(k), at + "[" + std::to_string(k) + "]");
    }
  }
}

// What libprotobuf reads back from the text: non-finite and zero floats
// become absent.
void drop_unreadable_floats(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only present fields, so unset ones are never visited. Repeated floats are
  // kept as they are.
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_FLOAT && !f->is_repeated() &&
        (!std::isfinite(r->GetFloat(m, f)) || r->GetFloat(m, f) == 0.0f)) {
      r->ClearField(&m, f);
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      for (int i = 0; i < (f->is_repeated() ? r->FieldSize(m, f) : 1); ++i) {
        // Recurses into every present sub-message, including each element of a repeated one.
        drop_unreadable_floats(f->is_repeated() ? *r->MutableRepeatedMessage(&m, f, i) : *r->MutableMessage(&m, f));
      }
    }
  }
}

std::unique_ptr<pb::Message> fresh(const pb::Descriptor* d) {
  // Builds from the generated factory's prototype, so the new message has the generated type for
  // d.
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

}  // namespace

TEST(Json, EveryMessageTypeRendersAndReadsBack) {
  size_t rendered = 0, refused = 0;
  for (const MessageInfo* info : schema_messages()) {
    const pb::Descriptor* d = info->descriptor;
    SCOPED_TRACE(d->full_name());
    // The seed is derived from the type name, giving each type its own random stream.
    std::mt19937_64 rng(std::hash<std::string>{}(d->full_name()) ^ 0x15011);
    for (int i = 0; i < 60; ++i) {
      RandomFillOptions opt;
      opt.negative_zero = true;
      // One fill in three allows undeclared enum numbers, which exercises the refusal path.
      opt.declared_enums_only = i % 3 != 0;
      auto msg = fresh(d);
      nimbal::testing::fill_random(*msg, rng, opt);
      std::optional<int32_t> bad = first_undeclared(*msg);
      std::string text;
      try {
        text = to_json(*msg);
      } catch (const JsonError& e) {
        // Every refusal must have been predicted and must name exactly the predicted number.
        ASSERT_TRUE(bad.has_value()) << e.what();
        ASSERT_EQ(std::string(e.what()), fmt::format("Invalid variant {}", *bad));
        ++refused;
        continue;
      }
      // Conversely, a message holding an undeclared number must not render.
      ASSERT_FALSE(bad.has_value()) << "rendered a message holding " << *bad << ": " << text;
      ++rendered;
      JsonValue parsed;
      ASSERT_NO_THROW(parsed = parse_json(text)) << text;
      check_object(parsed, *msg, std::string(d->name()));
      // ASSERT inside the helpers only returns from the helper, so HasFailure stops the loop here
      // and prints the text.
      if (::testing::Test::HasFailure()) FAIL() << text;

      // libprotobuf's own JSON reader takes it back to the same message.
      auto back = fresh(d);
      auto status = pb::util::JsonStringToMessage(text, back.get());
      ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << text;
      // Runs only after check_object, because that check needs the original floats.
      drop_unreadable_floats(*msg);
      pb::util::MessageDifferencer diff;
      std::string report;
      diff.ReportDifferencesToString(&report);
      ASSERT_TRUE(diff.Compare(*msg, *back)) << report << "\n" << text;
    }
  }
  // On average more than 20 of the 60 fills per type must render, and at least one refusal must
  // occur overall.
  EXPECT_GT(rendered, 20 * schema_messages().size());
  EXPECT_GT(refused, 0u);
}

TEST(Json, EveryEnvelopeRendersInTheParsersWrapper) {
  std::mt19937_64 rng(11);
  RandomFillOptions opt;
  opt.declared_enums_only = true;
  // The envelope argument only supplies its type; each iteration fills a fresh message.
  auto check = [&](auto envelope, const char* key) {
    for (int i = 0; i < 20; ++i) {
      decltype(envelope) m;
      nimbal::testing::fill_random(m, rng, opt);
      DeviceMessage dm{ProtoMessage(m)};
      std::string text = to_json(dm);
      JsonValue parsed = parse_json(text);
      // The outer object must hold exactly the kind key, and the inner one exactly the direction
      // key.
      ASSERT_EQ(parsed.keys(), std::vector<std::string>{"Nimbal"});
      const JsonValue& inner = *parsed.find("Nimbal");
      ASSERT_EQ(inner.keys(), std::vector<std::string>{key});
      // The wrapped text must be the unwrapped rendering placed inside the two keys with no added
      // whitespace.
      EXPECT_EQ(text, "{\"Nimbal\":{\"" + std::string(key) + "\":" + to_json(m) + "}}");
      check_object(*inner.find(key), m, key);
    }
  };
  check(np::UAppToMtr{}, "App2Mtr");
  check(np::UAppToMainStd{}, "App2McuStd");
  check(np::UAppToMainPrem{}, "App2McuPrem");
  check(np::UMtrToApp{}, "Mtr2App");
  check(np::UMainToAppStd{}, "Mcu2AppStd");
  check(np::UMainToAppPrem{}, "Mcu2AppPrem");
  check(np::UMainToMtr{}, "Mcu2Mtr");
  check(np::UMtrToMain{}, "Mtr2Mcu");
}

// ------------------------------------------------ the test's own JSON reader

TEST(StrictJson, AcceptsAndRefuses) {
  using nimbal::testing::JsonSyntaxError;
  JsonValue v = parse_json(R"~({"b":[1,-0.5e3,"x\u00e9\n\"",true,null,{}],"a":false})~");
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(v.find("b")->items.size(), 6u);
  EXPECT_EQ(v.find("b")->items[1].text, "-0.5e3");
  EXPECT_EQ(v.find("b")->items[2].text, "xé\n\"");
  // Passing false permits whitespace; by default any whitespace is refused, as the first bad input
  // shows.
  EXPECT_NO_THROW(parse_json("{ \"a\" : 1 }", false));
  // Also refused: trailing commas, duplicate keys, leading zeros, a bare dot or minus, a raw
  // control character, an unknown escape, a key without a value, trailing text, invalid UTF-8, a
  // truncated literal, single quotes, a lone surrogate, empty input and a leading plus.
  for (const char* bad : {"{ \"a\":1}", "{\"a\":1,}", "[1,]", "{\"a\":1,\"a\":2}", "01", "1.", "-", "\"\x01\"",
                          "\"\\x\"", "{\"a\"}", "[1]x", "\"\xC0\x80\"", "nul", "{'a':1}", "\"\\ud800\"", "", "+1"}) {
    EXPECT_THROW(parse_json(bad), JsonSyntaxError) << bad;
  }
}
