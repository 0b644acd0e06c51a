/*
 * Applies protobuf requests to a FirstGenHandState and builds the replies. A main-board request
 * may carry a motor command that overwrites one state array, chosen by mode, and may ask up to
 * four flagged queries that all fill one reply. An app request may set the grip force level and
 * gets a hand-information reply only when it asks for one. Each answer returns nullopt when
 * nothing was asked, so the caller has nothing to send.
 */
#include "sim/first_gen_hand.h"

namespace nimbal::sim {

namespace np = ::nimbal_proto;

namespace {

// Finger arrays travel as protobuf bytes fields held in std::string; these two convert between the
// forms byte for byte.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ctrl_mode is stored for every mode, but only POSITION, SPEED and CURRENT replace an array; any
// other mode leaves all four arrays as they were.
void take_command(FirstGenHandState& state, const np::MtrCmd& cmd) {
  state.ctrl_mode = cmd.ctrl_mode();
  const np::FingerStatus& want = cmd.expect_status();
  switch (cmd.ctrl_mode()) {
    case np::CtrlMode::POSITION: state.positions = bytes_of(want.positions()); break;
    case np::CtrlMode::SPEED: state.speeds = bytes_of(want.speeds()); break;
    case np::CtrlMode::CURRENT: state.currents = bytes_of(want.currents()); break;
    default: break;
  }
}

}  // namespace

// The command is applied before the queries are read, so a request that both commands positions
// and asks for finger status reports the new positions.
std::optional<np::UMtrToMain> answer_main(FirstGenHandState& state, const np::UMainToMtr& request) {
  if (request.has_mtr_cmd()) take_command(state, request.mtr_cmd());
  np::UMtrToMain reply;
  bool asked = false;
  // A query counts only when its sub-message is present and its req flag is true; a present
  // sub-message with req false adds nothing.
  if (request.has_finger_status_req() && request.finger_status_req().req()) {
    np::FingerStatus* now = reply.mutable_motor_feedback()->add_current_finger_status();
    now->set_positions(text_of(state.positions));
    now->set_speeds(text_of(state.speeds));
    now->set_currents(text_of(state.currents));
    now->set_pwms(text_of(state.pwms));
    asked = true;
  }
  if (request.has_hand_type_req() && request.hand_type_req().req()) {
    reply.mutable_hand_type_resp()->set_hand_type(static_cast<np::HandType::Value>(state.hand_type));
    asked = true;
  }
  if (request.has_bat_volt_req() && request.bat_volt_req().req()) {
    reply.mutable_bat_volt_resp()->set_bat_volt(state.bat_volt);
    asked = true;
  }
  if (request.has_button_req() && request.button_req().req()) {
    reply.mutable_button_event()->set_press_status(static_cast<np::PressStatus::Value>(state.press_status));
    reply.mutable_button_event()->set_timestamp(state.button_timestamp);
    asked = true;
  }
  if (!asked) return std::nullopt;
  return reply;
}

std::optional<np::UMtrToApp> answer_app(FirstGenHandState& state, const np::UAppToMtr& request) {
  if (request.has_factory_req() && request.factory_req().has_set_force_control_paras()) {
    // The force level is stored before the hand-information check, so a request that only sets it
    // changes the state yet returns nullopt, and one that does both reports the new level.
    state.force_level = request.factory_req().set_force_control_paras().force_level();
  }
  if (!request.has_hand_info_req() || !request.hand_info_req().req()) return std::nullopt;
  np::UMtrToApp reply;
  np::HandInfoResp* info = reply.mutable_hand_info_resp();
  info->set_board_sn(state.board_sn);
  info->set_fw_version(state.fw_version);
  info->set_bat_volt(state.bat_volt);
  info->mutable_force_control_paras()->set_force_level(static_cast<np::ForceLevel::Value>(state.force_level));
  return reply;
}

}  // namespace nimbal::sim
