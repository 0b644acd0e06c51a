// Framing of outgoing envelopes and the fixed requests built here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "proto/envelope.h"

namespace nimbal::proto {

// The destination module for a slave id: the id itself from 10 on, else the
// motor board (2).
uint8_t destination_for(uint8_t slave_id);

// Frames a UAppToMtr from the app (3). At Debug, logs the envelope as JSON
// first ("encode_app_to_mtr: {}"); nothing is rendered otherwise.
std::vector<uint8_t> encode_app_to_mtr(np::UAppToMtr message, uint8_t slave_id);
// Frames a UMainToMtr from the main board (1); Debug line "encode_mcu_to_mtr: {}".
std::vector<uint8_t> encode_mcu_to_mtr(np::UMainToMtr message, uint8_t slave_id);

// ota_operation_request with cmd_code OTACMD_ENTER_OTA.
std::vector<uint8_t> encode_enter_ota_request(uint8_t slave_id);
// factory_req holding set_force_control_paras with the given force level.
std::vector<uint8_t> encode_force_level_request(uint8_t slave_id, int32_t level);
// mtr_cmd: POSITION mode, expect_status.positions = the six bytes in order.
std::vector<uint8_t> encode_finger_positions_request(uint8_t slave_id, const std::array<uint8_t, 6>& positions);
// mtr_cmd: SPEED mode with expect_status.speeds, CURRENT mode with
// expect_status.currents; the six bytes in order.
std::vector<uint8_t> encode_finger_speeds_request(uint8_t slave_id, const std::array<uint8_t, 6>& speeds);
std::vector<uint8_t> encode_finger_currents_request(uint8_t slave_id, const std::array<uint8_t, 6>& currents);

}  // namespace nimbal::proto
