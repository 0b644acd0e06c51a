/*
 * Turns typed envelopes into framed requests. Each fixed encoder fills one message and moves it
 * into encode_app_to_mtr or encode_mcu_to_mtr. That function logs the message, encodes the
 * envelope, and frames it with its own source module and the destination chosen by
 * destination_for.
 */
#include "proto/requests.h"

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "proto/text_form.h"

namespace nimbal::proto {

namespace {

// The Debug line of an encoder. A message the JSON writer refuses (an
// enumeration number outside its enumeration) is shown in its text form.
void log_outgoing(std::string_view encoder, const pb::Message& message) {
  // The check comes first so that neither the JSON nor the text form is rendered while Debug is
  // off for this target.
  if (!log_enabled(Level::Debug, targets::kProtoNimbalMsgBuilder)) return;
  std::string shown;
  try {
    shown = to_json(message);
  } catch (const JsonError&) {
    // The force-level encoder can put such a number in, and the text form then shows that
    // undeclared number in decimal instead of failing.
    shown = text_form(message);
  }
  log_debug(targets::kProtoNimbalMsgBuilder, "{}: {}", encoder, shown);
}

}  // namespace

uint8_t destination_for(uint8_t slave_id) {
  // Every id below kFirstSlaveId, zero included, goes to the motor board, so those ids all reach
  // the same module.
  return slave_id >= module::kFirstSlaveId ? slave_id : module::kMotorBoard;
}

std::vector<uint8_t> encode_app_to_mtr(np::UAppToMtr message, uint8_t slave_id) {
  log_outgoing("encode_app_to_mtr", message);
  return nimbal_msg_builder().build(encode_envelope(message), module::kApp, destination_for(slave_id));
}

std::vector<uint8_t> encode_mcu_to_mtr(np::UMainToMtr message, uint8_t slave_id) {
  log_outgoing("encode_mcu_to_mtr", message);
  return nimbal_msg_builder().build(encode_envelope(message), module::kMainBoard, destination_for(slave_id));
}

std::vector<uint8_t> encode_enter_ota_request(uint8_t slave_id) {
  np::UAppToMtr msg;
  msg.mutable_ota_operation_request()->set_cmd_code(np::OtaCmd::OTACMD_ENTER_OTA);
  return encode_app_to_mtr(std::move(msg), slave_id);
}

std::vector<uint8_t> encode_force_level_request(uint8_t slave_id, int32_t level) {
  np::UAppToMtr msg;
  np::ForceControl* force = msg.mutable_factory_req()->mutable_set_force_control_paras();
  // Passed on unchecked; the enumeration is open on the wire.
  force->set_force_level(static_cast<np::ForceLevel::Value>(level));
  return encode_app_to_mtr(std::move(msg), slave_id);
}

std::vector<uint8_t> encode_finger_positions_request(uint8_t slave_id, const std::array<uint8_t, 6>& positions) {
  np::UMainToMtr msg;
  np::MtrCmd* cmd = msg.mutable_mtr_cmd();
  cmd->set_ctrl_mode(np::CtrlMode::POSITION);
  // Only the position request sets the sample rate and the finger lock; the speed and current
  // requests leave both at their defaults.
  cmd->set_sample_rate(np::SampleRate::RATE_UNUSED);
  cmd->set_lock_fingers(false);
  // All six bytes are copied in array order, so positions[0] becomes the first byte.
  cmd->mutable_expect_status()->set_positions(positions.data(), positions.size());
  return encode_mcu_to_mtr(std::move(msg), slave_id);
}

std::vector<uint8_t> encode_finger_speeds_request(uint8_t slave_id, const std::array<uint8_t, 6>& speeds) {
  np::UMainToMtr msg;
  np::MtrCmd* cmd = msg.mutable_mtr_cmd();
  cmd->set_ctrl_mode(np::CtrlMode::SPEED);
  cmd->mutable_expect_status()->set_speeds(speeds.data(), speeds.size());
  return encode_mcu_to_mtr(std::move(msg), slave_id);
}

std::vector<uint8_t> encode_finger_currents_request(uint8_t slave_id, const std::array<uint8_t, 6>& currents) {
  np::UMainToMtr msg;
  np::MtrCmd* cmd = msg.mutable_mtr_cmd();
  cmd->set_ctrl_mode(np::CtrlMode::CURRENT);
  cmd->mutable_expect_status()->set_currents(currents.data(), currents.size());
  return encode_mcu_to_mtr(std::move(msg), slave_id);
}

}  // namespace nimbal::proto
