// What a simulated first-generation hand on the protobuf link holds, and how
// it takes and answers each request: its fingers as percent bytes (a command
// is reached at once), its identity, battery, grip force and button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/nimbal_schema.pb.h"
#include "sim/hand_frames.h"

namespace nimbal::sim {

struct FirstGenHandState {
  // One byte per finger, Thumb to Pinky; what finger status reports.
  Bytes positions = Bytes(6, 0);
  Bytes speeds = Bytes(6, 0);
  Bytes currents = Bytes(6, 0);
  Bytes pwms = Bytes(6, 0);
  int ctrl_mode = 0;  // the mode last commanded
  int hand_type = ::nimbal_proto::HandType::REGULAR_RIGHT;
  std::string board_sn = "QZP1R2401001";
  std::string fw_version = "1.4.2";
  float bat_volt = 3.7f;
  int force_level = ::nimbal_proto::ForceLevel::FORCE_LEVEL_NORMAL;
  int press_status = 0;
  uint32_t button_timestamp = 0;
};

// Takes a main-board request into the state; the reply when it asks for one.
// RS-485 settings are not held here.
std::optional<::nimbal_proto::UMtrToMain> answer_main(FirstGenHandState& state,
                                                      const ::nimbal_proto::UMainToMtr& request);
// The same for a request of the app.
std::optional<::nimbal_proto::UMtrToApp> answer_app(FirstGenHandState& state,
                                                    const ::nimbal_proto::UAppToMtr& request);

}  // namespace nimbal::sim
