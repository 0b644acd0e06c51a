/*
 * Tests the text rendering helpers. float_text gives the shortest round-trip text of a float, and
 * enum_text and text_name_of turn enumerator names into CamelCase text or fall back to the decimal
 * number. text_form prints a message as "Name { field: value, ... }" in declaration order: None or
 * Some(...) for message fields, [...] for repeated and bytes fields, escaped quoted strings, and
 * the same helpers for floats and enums. fmt formatting of messages and enum values gives the same
 * strings.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/float_text.h"
#include "proto/text_form.h"
#include "proto/wire.h"
#include "proto_test_util.h"

using namespace nimbal::proto;
namespace np = nimbal_proto;

TEST(FloatText, ShortestRoundTripWithFractionOrExponent) {
  struct Case { float v; const char* text; };
  const float inf = std::numeric_limits<float>::infinity();
  // These cases show the switch points: 0.0001 keeps a fraction while 9.9e-5 uses an exponent, and
  // 9.999999e15 keeps a fraction while 1e16 uses one. Exponents have no plus sign or leading
  // zeros, and whole numbers get ".0".
  for (const auto& c : {Case{0.0f, "0.0"}, Case{-0.0f, "-0.0"}, Case{1.0f, "1.0"}, Case{3.7f, "3.7"},
                        Case{-2.5f, "-2.5"}, Case{0.1f, "0.1"}, Case{0.0001f, "0.0001"}, Case{0.00012f, "0.00012"},
                        Case{9.9e-5f, "9.9e-5"}, Case{1e-5f, "1e-5"}, Case{-1.5e-7f, "-1.5e-7"},
                        Case{16777216.0f, "16777216.0"}, Case{1e15f, "1000000000000000.0"},
                        Case{9.999999e15f, "9999999000000000.0"}, Case{1e16f, "1e16"}, Case{1.5e16f, "1.5e16"},
                        Case{3.4028235e38f, "3.4028235e38"}, Case{1e-45f, "1e-45"}, Case{1.17549435e-38f, "1.1754944e-38"},
                        Case{123456.79f, "123456.79"}, Case{inf, "inf"}, Case{-inf, "-inf"},
                        Case{std::numeric_limits<float>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(float_text(c.v), c.text);
  }
}

TEST(FloatText, ReadsBackAsTheSameValue) {
  uint32_t bits = 0x9E3779B9;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential step visits 20000 bit patterns. Inf and NaN are skipped, but negative
    // zero and subnormals are kept, and each must parse back to exactly the same bits.
    bits = bits * 1664525u + 1013904223u;
    float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v)) continue;
    std::string t = float_text(v);
    EXPECT_EQ(std::bit_cast<uint32_t>(std::strtof(t.c_str(), nullptr)), bits) << t;
    EXPECT_TRUE(t.find('.') != std::string::npos || t.find('e') != std::string::npos) << t;
  }
}

TEST(EnumText, NamesAndUndeclaredNumbers) {
  struct Case { const EnumInfo& e; int32_t v; const char* text; };
  // Undeclared numbers print in decimal, for example AccSampleRate 176, OtaCmdStatus 128, CtrlMode
  // -1 and INT32_MIN. Declared ones print their CamelCase text name.
  const Case cases[] = {
      {enum_info<np::SampleRate::Value>(), 16382, "UponEvent"},
      {enum_info<np::SampleRate::Value>(), 16383, "RateOff"},
      {enum_info<np::SampleRate::Value>(), 3, "3"},
      {enum_info<np::SampleRate::Value>(), 1, "Rate1ms"},
      {enum_info<np::AccSampleRate::Value>(), 24, "24"},
      {enum_info<np::AccSampleRate::Value>(), 176, "176"},
      {enum_info<np::AccSampleRate::Value>(), 240, "AccPowerDown"},
      {enum_info<np::AccSampleRate::Value>(), 16, "AccSr125"},
      {enum_info<np::AccSampleRate::Value>(), 0, "Unused"},
      {enum_info<np::GyroSampleRate::Value>(), 144, "144"},
      {enum_info<np::GyroSampleRate::Value>(), 128, "GyroSr1666"},
      {enum_info<np::OtaCmd::Value>(), 4, "4"},
      {enum_info<np::OtaCmd::Value>(), 7, "OtacmdSysReboot"},
      {enum_info<np::OtaCmdStatus::Value>(), 127, "ErrUnknown"},
      {enum_info<np::OtaCmdStatus::Value>(), 15, "15"},
      {enum_info<np::OtaCmdStatus::Value>(), 128, "128"},
      {enum_info<np::FingerFaultStatus::Value>(), 0, "Unused"},
      {enum_info<np::FingerFaultStatus::Value>(), 127, "NoFaultDetected"},
      {enum_info<np::DeprecatedFingerFaultStatus::Value>(), 0, "NoFault"},
      {enum_info<np::LedMode::Value>(), 5, "Blink05hz"},
      {enum_info<np::LedColor::Value>(), 7, "Rgb"},
      {enum_info<np::MainPlatform::Value>(), 3, "Stm32f405F"},
      {enum_info<np::ImuSubscribe::Value>(), 6, "D6d"},
      {enum_info<np::ForceLevel::Value>(), 3, "Full"},
      {enum_info<np::EmgSampleRate::Value>(), 1, "EmgSr125"},
      {enum_info<np::EmgSampleRate::Value>(), 127, "EmgPowerDown"},
      {enum_info<np::BuildTag::Value>(), 0, "InvalidBuild"},
      {enum_info<np::TransferError::Value>(), 0, "ErrorUnknown"},
      {enum_info<np::TransferError::Value>(), 1, "1"},
      {enum_info<np::CtrlMode::Value>(), -1, "-1"},
      {enum_info<np::HandType::Value>(), std::numeric_limits<int32_t>::min(), "-2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_text(c.e, c.v), c.text) << c.e.name << " " << c.v;
  EXPECT_EQ(enum_text(np::OtaCmd::OTACMD_ENTER_OTA), "OtacmdEnterOta");
  EXPECT_EQ(fmt::format("{}", np::OtaCmd::OTACMD_SEND_FW_DATA), "OtacmdSendFwData");
  // The fmt formatter for an enum value goes through the same rule, so an undeclared 5 prints as
  // "5".
  EXPECT_EQ(fmt::format("{}", static_cast<np::OtaCmd::Value>(5)), "5");
}

TEST(EnumText, UpperNames) {
  EXPECT_EQ(enum_info<np::ModelCommand::Value>().upper_name(0), "ADD_MODEL");
  EXPECT_EQ(enum_info<np::LedMode::Value>().upper_name(3), "LED_MODE_BLINK");
  EXPECT_EQ(enum_info<np::SampleRate::Value>().upper_name(1), "RATE_1MS");
  EXPECT_EQ(enum_info<np::HandType::Value>().upper_name(1), "REGULAR_RIGHT");
  // upper_name gives nullopt for any number the enum does not declare, negative and very large
  // numbers included.
  EXPECT_EQ(enum_info<np::SampleRate::Value>().upper_name(3), std::nullopt);
  EXPECT_EQ(enum_info<np::SampleRate::Value>().upper_name(-1), std::nullopt);
  EXPECT_EQ(enum_info<np::SampleRate::Value>().upper_name(1 << 20), std::nullopt);
  // Two values have a text name only; both are still declared.
  for (const EnumInfo* e : {&enum_info<np::BuildTag::Value>(), &enum_info<np::TransferError::Value>()}) {
    // In BuildTag and TransferError, value 0 is declared but has only a text name, so upper_name
    // returns nullopt even though declares(0) is true.
    EXPECT_EQ(e->upper_name(0), std::nullopt) << e->name;
    EXPECT_TRUE(e->declares(0)) << e->name;
  }
  EXPECT_EQ(enum_info<np::BuildTag::Value>().upper_name(1), "DEBUG");
  EXPECT_FALSE(enum_info<np::TransferError::Value>().declares(1));
  EXPECT_FALSE(enum_info<np::AccSampleRate::Value>().declares(176));
  EXPECT_TRUE(enum_info<np::AccSampleRate::Value>().declares(160));
  EXPECT_FALSE(enum_info<np::GyroSampleRate::Value>().declares(160));
}

TEST(EnumText, TextNameRule) {
  struct Case { const char* upper; const char* prefix; const char* text; };
  // The prefix is removed when present and each underscore-separated word is capitalised and
  // joined. ACC_SR_12_5 keeps its prefix, giving AccSr125, so removing it would have left a name
  // starting with a digit. ACC_POWER_DOWN does not have the prefix, so all three words stay.
  for (const auto& c : {Case{"RATE_1MS", "", "Rate1ms"}, Case{"LED_MODE_BLINK0_5HZ", "LED_MODE_", "Blink05hz"},
                        Case{"ACC_SR_UNUSED", "ACC_SR_", "Unused"}, Case{"ACC_SR_12_5", "ACC_SR_", "AccSr125"},
                        Case{"MAIN_PLATFORM_STM32F405_F", "MAIN_PLATFORM_", "Stm32f405F"}, Case{"D6D", "", "D6d"},
                        Case{"ACC_POWER_DOWN", "ACC_SR_", "AccPowerDown"}, Case{"UNUSED", "", "Unused"}}) {
    EXPECT_EQ(text_name_of(c.upper, c.prefix), c.text);
  }
}

TEST(TextForm, EveryFieldInDeclarationOrder) {
  np::MtrCmd cmd;
  // An empty message still lists every field, with its default: the zero enum name, None for an
  // unset message and false for a bool.
  EXPECT_EQ(text_form(cmd), "MtrCmd { ctrl_mode: Unused, expect_status: None, sample_rate: RateUnused, lock_fingers: false }");
  cmd.set_ctrl_mode(np::CtrlMode::POSITION);
  cmd.mutable_expect_status()->set_positions("\x01\x02\xFF");
  cmd.set_sample_rate(np::SampleRate::RATE_10MS);
  cmd.set_lock_fingers(true);
  EXPECT_EQ(text_form(cmd),
            "MtrCmd { ctrl_mode: Position, expect_status: Some(FingerStatus { positions: [1, 2, 255], speeds: [], "
            "currents: [], pwms: [] }), sample_rate: Rate10ms, lock_fingers: true }");
  // fmt formatting of a message produces the same string as text_form.
  EXPECT_EQ(fmt::format("{}", cmd), text_form(cmd));

  // Field numbers above 15 and gaps do not change the order.
  np::MtrFactoryOpReq req;
  req.set_set_debug_level(3);
  req.add_set_pid_param_perm()->mutable_pid_param()->set_ki(0.5f);
  EXPECT_EQ(text_form(req),
            "MtrFactoryOpReq { operation_key: \"\", set_sn: \"\", set_bat_profile: None, set_hand_defs_vars: None, "
            "set_pid_param_perm: [SetPidCmd { type: Unused, finger_id: FingeridUnused, pid_param: Some(PidParam { "
            "kp: 0.0, ki: 0.5, kd: 0.0 }) }], set_force_control_paras: None, get_build_info: false, "
            "set_debug_level: 3 }");
}

TEST(TextForm, NumbersListsAndUndeclaredEnums) {
  np::MotorGearsDef gears;
  gears.set_no_load_m_a_min(-1);
  gears.set_encoder_line(4294967295u);
  gears.add_motor_stall_cur_vs_pwms(7);
  gears.add_motor_stall_cur_vs_pwms(0);
  EXPECT_EQ(text_form(gears),
            "MotorGearsDef { encoder_line: 4294967295, encoder_prsc: 0, gearbox_ratio: 0, nominal_cur_frac: 0, "
            "no_load_m_a_min: -1, no_load_m_a_max: 0, moving_cur_m_a_min: 0, stall_trig_cur_m_a: 0, "
            "mtr_heat_bal_cur_m_a2: 0, heat_acc_max_m_a2: 0, motor_stall_cur_vs_pwms: [7, 0] }");

  // Field 2 is the varint C8 01 = 0x48 + 1·128 = 200, which OtaCmdStatus does not declare, so it
  // prints as the number 200.
  auto resp = decode<np::MtrOtaResp>(Bytes{0x08, 0x03, 0x10, 0xC8, 0x01});
  EXPECT_EQ(text_form(resp), "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: 200, cmd_extra_info: None }");

  np::MtrMovementResp moves;
  moves.add_motor_movement(np::MotorMovementState::IDLE);
  moves.add_motor_movement(static_cast<np::MotorMovementState::Value>(-3));
  moves.add_motor_movement(np::MotorMovementState::PROTECTED_ZONE);
  // An undeclared value inside a packed enum list prints as its number (-3) between the named
  // values.
  EXPECT_EQ(text_form(moves), "MtrMovementResp { motor_movement: [Idle, -3, ProtectedZone] }");

  np::BuildInfo info;
  // uint64 fields print unsigned, so the maximum value is not shown as -1.
  info.set_timestamp(18446744073709551615u);
  info.set_is_debug(true);
  EXPECT_EQ(text_form(info),
            "BuildInfo { timestamp: 18446744073709551615, project_name: \"\", git_branch_name: \"\", "
            "git_commit_hash: \"\", is_debug: true, build_dirty: false }");
}

TEST(TextForm, Oneof) {
  np::ExtraInfo extra;
  EXPECT_EQ(text_form(extra), "ExtraInfo { extra: None }");
  extra.set_next_offset_expected(4096);
  // A oneof prints None when nothing is set, or Some(Member(value)) using the member's CamelCase
  // name.
  EXPECT_EQ(text_form(extra), "ExtraInfo { extra: Some(NextOffsetExpected(4096)) }");
  auto err = decode<np::ExtraInfo>(Bytes{0x10, 0x03});
  EXPECT_EQ(text_form(err), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwCrc)) }");
  err.set_firmware_info_errcode(static_cast<np::FirmwareInfoError::Value>(9));
  EXPECT_EQ(text_form(err), "ExtraInfo { extra: Some(FirmwareInfoErrcode(9)) }");

  np::MtrOtaResp resp;
  resp.set_cmd_code(np::OtaCmd::OTACMD_SEND_FW_DATA);
  resp.set_cmd_status(np::OtaCmdStatus::OK_FW_DATA_ACCEPTED);
  // A oneof member set to zero still counts as set and prints Some(NextOffsetExpected(0)).
  resp.mutable_cmd_extra_info()->set_next_offset_expected(0);
  EXPECT_EQ(text_form(resp),
            "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: OkFwDataAccepted, cmd_extra_info: "
            "Some(ExtraInfo { extra: Some(NextOffsetExpected(0)) }) }");
}

TEST(TextForm, StringsAreQuotedAndEscaped) {
  np::SysLog log;
  log.set_time_stamp(12);
  log.set_line_num(345);
  log.set_file_name("src/motor \"main\".c");
  log.set_message(std::string("a\\b\n\r\t\x01\x1f\x7f\0 \xC3\xA9\xE2\x82\xAC", 16));
  EXPECT_EQ(text_form(log),
            "SysLog { time_stamp: 12, line_num: 345, file_name: \"src/motor \\\"main\\\".c\", "
            "message: \"a\\\\b\\n\\r\\t\\u{1}\\u{1f}\\u{7f}\\0 \xC3\xA9\xE2\x82\xAC\" }");
}

TEST(TextForm, FloatsInMessages) {
  np::LrParamStd lr;
  lr.set_class_4_coef_ch2(1e16f);
  lr.set_class_1_intercept(-0.0f);
  lr.set_class_2_intercept(1e-5f);
  lr.set_class_3_intercept(1.0f);
  EXPECT_EQ(text_form(lr),
            "LrParamStd { class_1_intercept: -0.0, class_1_coef_ch1: 0.0, class_1_coef_ch2: 0.0, "
            "class_2_intercept: 1e-5, class_2_coef_ch1: 0.0, class_2_coef_ch2: 0.0, class_3_intercept: 1.0, "
            "class_3_coef_ch1: 0.0, class_3_coef_ch2: 0.0, class_4_intercept: 0.0, class_4_coef_ch1: 0.0, "
            "class_4_coef_ch2: 1e16 }");
}

TEST(TextForm, TrainingParamsWithOnlyTheLastCoefficient) {
  // lr_param (field 6) holding class_4_coef_ch2 (field 12) = 2.5
  auto tp = decode<np::TrainingParamStd>(Bytes{0x32, 0x05, 0x65, 0x00, 0x00, 0x20, 0x40});
  EXPECT_EQ(tp.lr_param().class_4_coef_ch2(), 2.5f);
  EXPECT_EQ(tp.lr_param().class_1_intercept(), 0.0f);
  EXPECT_EQ(text_form(tp),
            "TrainingParamStd { classifier_param: None, trigger_array: None, grip_config: None, "
            "electrode_mode: Unused, filter_config: None, lr_param: Some(LrParamStd { class_1_intercept: 0.0, "
            "class_1_coef_ch1: 0.0, class_1_coef_ch2: 0.0, class_2_intercept: 0.0, class_2_coef_ch1: 0.0, "
            "class_2_coef_ch2: 0.0, class_3_intercept: 0.0, class_3_coef_ch1: 0.0, class_3_coef_ch2: 0.0, "
            "class_4_intercept: 0.0, class_4_coef_ch1: 0.0, class_4_coef_ch2: 2.5 }) }");
}

TEST(TextForm, EmptyListsAndRepeatedMessages) {
  np::VibrationDebugReq req;
  EXPECT_EQ(text_form(req), "VibrationDebugReq { ctrl: Unused, motor_cfg0: [], motor_cfg1: [] }");
  req.set_ctrl(np::VibrationCtrl::ENABLE);
  req.add_motor_cfg1()->set_duration_msec(20);
  req.add_motor_cfg1();
  // Each element of a repeated message field prints in full, including one added with no fields
  // set.
  EXPECT_EQ(text_form(req),
            "VibrationDebugReq { ctrl: Enable, motor_cfg0: [], motor_cfg1: [VibrationItem { pwm_period_usec: 0, "
            "pwm_pulse_usec: 0, duration_msec: 20 }, VibrationItem { pwm_period_usec: 0, pwm_pulse_usec: 0, "
            "duration_msec: 0 }] }");
}

TEST(TextForm, SameNamedPairsPrintTheirSharedName) {
  np::DeprecatedDevInfoFeedback fb;
  fb.mutable_build_info()->set_build_tag(np::BuildTag::RELEASE);
  fb.mutable_finger_fault()->add_finger_fault_status(np::DeprecatedFingerFaultStatus::NO_FAULT);
  fb.set_bat_volt(3.7f);
  fb.set_hand_type(np::DeprecatedHandType::MINI_LEFT);
  // The nested BuildInfo and FingerFault types print under their shared names with their own field
  // lists, and the deprecated enumerators use their own text names.
  EXPECT_EQ(text_form(fb),
            "DeprecatedDevInfoFeedback { build_info: Some(BuildInfo { build_date: \"\", build_time: \"\", "
            "build_project: \"\", git_branch: \"\", git_commit_hash: \"\", build_tag: Release }), fw_version: \"\", "
            "bat_volt: 3.7, finger_fault: Some(FingerFault { finger_fault_status: [NoFault] }), hand_type: MiniLeft }");

  np::HandInfoResp hi;
  hi.mutable_finger_fault()->add_finger_fault_status(np::FingerFaultStatus::UNUSED);
  hi.mutable_finger_fault()->add_finger_fault_status(np::FingerFaultStatus::NO_FAULT_DETECTED);
  EXPECT_EQ(text_form(hi),
            "HandInfoResp { board_sn: \"\", fw_version: \"\", bat_volt: 0.0, finger_fault: Some(FingerFault { "
            "finger_fault_status: [Unused, NoFaultDetected] }), hand_defs_vars: None, force_control_paras: None }");
}

TEST(TextForm, MainBoardMessages) {
  np::MainInfoResp info;
  info.set_device_name("hand");
  info.set_platform(np::MainPlatform::MAIN_PLATFORM_RPI_L);
  EXPECT_EQ(text_form(info),
            "MainInfoResp { device_name: \"hand\", board_sn: \"\", mac: \"\", firmware_version: \"\", platform: RpiL }");
  np::ImuCmd imu;
  imu.set_set_acc_sr(np::AccSampleRate::ACC_SR_12_5);
  imu.set_set_gyro_sr(static_cast<np::GyroSampleRate::Value>(144));
  imu.set_subscribe_data(np::ImuSubscribe::D6D);
  // GyroSampleRate 144 is not declared, so it prints as 144 next to the named values.
  EXPECT_EQ(text_form(imu), "ImuCmd { set_acc_sr: AccSr125, set_gyro_sr: 144, subscribe_data: D6d }");
  np::ModelConfigResp mc;
  mc.add_model_info()->set_id("m1");
  // Unset enum fields print the name of their zero value, here AddModel and Success.
  EXPECT_EQ(text_form(mc),
            "ModelConfigResp { model_command: AddModel, config_resp: Success, model_info: [ModelInfo { id: \"m1\", "
            "description: \"\" }], model_transfer_resp: None, model_param: None }");
}
