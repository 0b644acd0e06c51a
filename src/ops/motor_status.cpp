/*
 * Reads position, speed, current and state for the six fingers of one slave over whichever link
 * the context uses. The protobuf form uses the first finger-status entry. The CAN 2.0 form sends
 * four read commands. The register form reads one input-register block. Every path fills the same
 * MotorStatusData. CAN and protobuf bytes are multiplied by 10, while register values go through
 * the device value conversion. States pass through motor_state on CAN and registers, but are zero
 * on protobuf.
 */
#include "ops/motor_status.h"

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "device/value_conversion.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/motor_values.h"
#include "ops/protobuf_form.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

constexpr size_t kCanReplyLen = 8;
constexpr size_t kFirstFingerByte = 2;

// Throws unless the reply holds exactly 8 bytes, and the message names the reply that failed.
void check_reply(std::span<const uint8_t> reply, const char* assertion) {
  if (reply.size() != kCanReplyLen) fail("assertion failed: {}.len() == 8", assertion);
}

MotorStatusData read_over_can(uint8_t slave_id) {
  // The four reads go out one after another, each addressed to all channels, and all four replies
  // are logged before decoding.
  const auto pos = send_can_cmd(slave_id, CanCommand::PositionRead, can2::Channel::All);
  const auto spd = send_can_cmd(slave_id, CanCommand::SpeedRead, can2::Channel::All);
  const auto cur = send_can_cmd(slave_id, CanCommand::CurrentRead, can2::Channel::All);
  const auto st = send_can_cmd(slave_id, CanCommand::StateRead, can2::Channel::All);
  log_debug(targets::kApiMotorStatus,
            "create_motor_status_from_can, finger_positions: {}, finger_speeds: {}, finger_currents: {}, "
            "finger_states: {}",
            pos, spd, cur, st);
  return motor_status_from_can(pos, spd, cur, st);
}

// As many positions, speeds and currents as the hand reports; its states are
// not on this link.
MotorStatusData read_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
  const auto reply = pb_form::ask_main(ctx, slave_id, pb_form::finger_status_request(), pb_form::kStatusLimitMs);
  // Throws on no reply, on a reply without motor feedback, or on an empty status list. Only entry
  // 0 is decoded.
  if (!reply || !reply->has_motor_feedback() || reply->motor_feedback().current_finger_status().empty()) {
    fail("Failed to parse finger status response");
  }
  const auto& status = reply->motor_feedback().current_finger_status(0);
  MotorStatusData d;
  // Positions read each byte unsigned and speeds and currents read it signed. For example, byte
  // 0xFA gives position 2500, but speed or current -60.
  for (char b : status.positions()) d.positions.push_back(static_cast<uint16_t>(static_cast<uint8_t>(b) * 10));
  for (char b : status.speeds()) d.speeds.push_back(static_cast<int16_t>(static_cast<int8_t>(b) * 10));
  for (char b : status.currents()) d.currents.push_back(static_cast<int16_t>(static_cast<int8_t>(b) * 10));
  // Six zeros, because no state bytes arrive on this link and motor_state is never applied.
  d.states.assign(kFingers, 0);
  return d;
}

MotorStatusData read_registers(DeviceContext& ctx, uint8_t slave_id) {
  const std::vector<uint16_t> values =
      read_input_registers_without_retry(ctx, slave_id, reg::kMotorStatus, reg::kMotorStatusCount);
  // Too few registers throws. Only the first kMotorStatusCount values are reinterpreted as signed
  // readings.
  if (values.size() < reg::kMotorStatusCount) fail("get_motor_status: invalid values length, {}", values.size());
  // Positions are unsigned; speeds and currents are two's complement.
  std::vector<int16_t> readings(values.begin(), values.begin() + reg::kMotorStatusCount);
  MotorStatusData d;
  // Block layout: positions from offset 0, speeds from 6, currents from 12, six values each.
  // States are in registers 18..23.
  d.positions = from_device_positions(ctx, slave_id, values, 0, kFingers);
  d.speeds = from_device_values(ctx, slave_id, readings, 6, kFingers);
  d.currents = from_device_values(ctx, slave_id, readings, 12, kFingers);
  // Only the low byte of each state register counts. For example, 0x0102 gives 2 and 0x0004 gives
  // 255.
  for (size_t i = 18; i < 24; ++i) d.states.push_back(motor_state(values[i]));
  return d;
}

}  // namespace

MotorStatusData motor_status_from_can(std::span<const uint8_t> positions, std::span<const uint8_t> speeds,
                                      std::span<const uint8_t> currents, std::span<const uint8_t> states) {
  // All four replies are checked before any byte is decoded, so a short reply throws without
  // returning a partial result.
  check_reply(positions, "finger_positions");
  check_reply(speeds, "finger_speeds");
  check_reply(currents, "finger_currents");
  check_reply(states, "finger_states");
  MotorStatusData d;
  // Bytes 0 and 1 of each reply are skipped, and bytes 2..7 become fingers 1..6. For example, a
  // position byte of 100 gives 1000.
  for (size_t i = kFirstFingerByte; i < kCanReplyLen; ++i) {
    d.positions.push_back(static_cast<uint16_t>(positions[i] * 10));
    d.speeds.push_back(static_cast<int16_t>(static_cast<int8_t>(speeds[i]) * 10));
    d.currents.push_back(static_cast<int16_t>(static_cast<int8_t>(currents[i]) * 10));
    d.states.push_back(motor_state(states[i]));
  }
  return d;
}

MotorStatusData get_motor_status(DeviceContext& ctx, uint8_t slave_id) {
  // The lambdas are given in link order: protobuf, CAN 2.0, registers.
  return dispatch(
      ctx, [&] { return read_over_protobuf(ctx, slave_id); }, [&] { return read_over_can(slave_id); }, [&] { return read_registers(ctx, slave_id); });
}

}  // namespace nimbal::ops
