/*
 * Sends finger motion commands (positions, speeds, currents and PWM) for one finger or for all
 * six. Each public operation checks the finger or turns its span into a six-value array, then
 * gives dispatch up to three forms built from the helpers here: a protobuf frame, a CAN 2.0
 * command frame, or register writes laid out by the slave's Tesso1 or Tesso2 layout. The
 * single-finger protobuf forms call the six-finger operation with the other fingers at zero, which
 * runs dispatch a second time. Register motion writes are made in a single attempt, and the CAN
 * 2.0 and protobuf forms send without waiting for a reply.
 */
#include "ops/motor_control.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "device/value_conversion.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/motor_values.h"
#include "ops/protobuf_form.h"
#include "ops/register_map.h"
#include "proto/requests.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiMotorControl;
constexpr bool kOneAttempt = false;  // motion writes are not retried
// The duration given to a single-finger position on Tesso2 register layouts, whose only
// single-finger position write carries a duration.
constexpr uint16_t kDefaultMillis = 1000;

// ---- CAN 2.0 form: one frame, no reply awaited -----------------------------

namespace can_form {

// One value byte on the finger's own channel.
void single(uint8_t slave, CanCommand cmd, Finger finger, uint8_t value) {
  send_can_command_frame(slave, cmd, can2::finger_channel(finger), can2::single_value_payload(value));
}

// Six value bytes in one frame on the all-fingers channel.
void six(uint8_t slave, CanCommand cmd, const PerFinger<uint8_t>& values) {
  send_can_command_frame(slave, cmd, can2::Channel::All, can2::six_values_payload(values));
}

// Copies the first kFingers converted bytes; any bytes beyond those are dropped.
PerFinger<uint8_t> six_bytes(const std::vector<uint8_t>& converted) {
  PerFinger<uint8_t> out{};
  std::copy_n(converted.begin(), kFingers, out.begin());
  return out;
}

PerFinger<uint8_t> position_bytes(const DeviceContext& ctx, uint8_t slave, const PerFinger<uint16_t>& positions) {
  return six_bytes(to_device_positions(ctx, slave, positions));
}

PerFinger<uint8_t> signed_bytes(const DeviceContext& ctx, uint8_t slave, const PerFinger<int16_t>& values,
                                std::string_view what) {
  return six_bytes(to_device_values(ctx, slave, values, what));
}

// Converts a one-element span and keeps its only byte, so single-finger CAN commands use the same
// conversion as the six-finger ones.
uint8_t position_byte(const DeviceContext& ctx, uint8_t slave, uint16_t position) {
  return to_device_positions(ctx, slave, std::span(&position, 1))[0];
}

uint8_t signed_byte(const DeviceContext& ctx, uint8_t slave, int16_t value, std::string_view what) {
  return to_device_values(ctx, slave, std::span(&value, 1), what)[0];
}

}  // namespace can_form

// ---- Protobuf form: one frame, no reply awaited ----------------------------

namespace pb {

// Positions become percents through pb_form before encoding; the frame is sent without waiting for
// a reply.
void positions(DeviceContext& ctx, uint8_t slave, const PerFinger<uint16_t>& p) {
  pb_form::link(ctx).send_without_response(proto::encode_finger_positions_request(slave, pb_form::position_percents(p)));
}

// Speeds and currents both use the signed percent conversion.
void speeds(DeviceContext& ctx, uint8_t slave, const PerFinger<int16_t>& s) {
  pb_form::link(ctx).send_without_response(proto::encode_finger_speeds_request(slave, pb_form::signed_percents(s)));
}

void currents(DeviceContext& ctx, uint8_t slave, const PerFinger<int16_t>& c) {
  pb_form::link(ctx).send_without_response(proto::encode_finger_currents_request(slave, pb_form::signed_percents(c)));
}

// A single-finger command names every finger: the others get 0.
template <typename T>
PerFinger<T> only(Finger finger, T value) {
  // Example: a finger whose register index is 2, with value 50, gives {0, 0, 50, 0, 0, 0}.
  PerFinger<T> out{};
  out[reg::finger_index(finger)] = value;
  return out;
}

}  // namespace pb

// ---- Register form ----------------------------------------------------------

namespace reg_form {

// All register motion writes here pass kOneAttempt.
void write_one(DeviceContext& ctx, uint8_t slave, uint16_t address, uint16_t value) {
  write_single_register(ctx, slave, address, value, kOneAttempt);
}

template <size_t N>
void write_many(DeviceContext& ctx, uint8_t slave, uint16_t address, const std::array<uint16_t, N>& values) {
  write_multiple_registers(ctx, slave, address, std::span<const uint16_t>(values), kOneAttempt);
}

template <typename T>
std::array<uint16_t, kFingers> raw(const PerFinger<T>& values) {
  std::array<uint16_t, kFingers> out{};
  // A negative value keeps its bit pattern: -1 becomes 0xFFFF.
  for (size_t i = 0; i < kFingers; ++i) out[i] = static_cast<uint16_t>(values[i]);
  return out;
}

uint16_t finger_index(Finger f) { return reg::finger_index(f); }

void position_with_millis(DeviceContext& ctx, uint8_t slave, Finger finger, uint16_t position, uint16_t ms) {
  log_debug(kTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", finger, position, ms);
  // Three registers: the finger index, the position and the duration in milliseconds.
  write_many(ctx, slave, reg::kPositionWithMillis, std::array<uint16_t, 3>{finger_index(finger), position, ms});
}

void positions(DeviceContext& ctx, uint8_t slave, const PerFinger<uint16_t>& positions) {
  // Tesso1 writes the converted position registers at kT1Positions; Tesso2 packs the positions as
  // percents into three registers.
  if (uses_tesso1_layout(ctx, slave)) {
    const std::vector<uint16_t> values = to_device_position_registers(ctx, slave, positions);
    write_multiple_registers(ctx, slave, reg::kT1Positions, values, kOneAttempt);
  } else {
    const std::array<uint16_t, 3> packed = packed_percent_positions(positions);
    log_debug(kTarget, "set_finger_positions, positions: {}, reg_values: {}", positions, packed);
    write_many(ctx, slave, reg::kT2PackedPositions, packed);
  }
}

// Tesso1: one scaled value at base + finger; Tesso2: finger index and raw value.
void finger_signed(DeviceContext& ctx, uint8_t slave, Finger finger, int16_t value, uint16_t t1_base,
                   uint16_t t2_address) {
  if (uses_tesso1_layout(ctx, slave)) {
    // Tesso1 scales the value when scales_motor_values holds, and its address adds to_u8(finger)
    // to the base rather than the finger index. Tesso2 sends the value unscaled, with its bit
    // pattern kept through the cast.
    const int16_t v = scale_signed(value, scales_motor_values(ctx, slave));
    write_one(ctx, slave, static_cast<uint16_t>(t1_base + to_u8(finger)), static_cast<uint16_t>(v));
  } else {
    write_many(ctx, slave, t2_address, std::array<uint16_t, 2>{finger_index(finger), static_cast<uint16_t>(value)});
  }
}

void six_signed(DeviceContext& ctx, uint8_t slave, const PerFinger<int16_t>& values, uint16_t t1_address,
                uint16_t t2_address) {
  // Six raw values, unscaled on either layout; only the address depends on the layout.
  write_many(ctx, slave, uses_tesso1_layout(ctx, slave) ? t1_address : t2_address, raw(values));
}

}  // namespace reg_form

}  // namespace

void set_finger_position(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t position) {
  // The finger is checked before dispatch, so a bad finger fails on every link.
  check_finger(finger);
  dispatch(
      ctx,
      [&] {
        // Goes through set_finger_positions, which dispatches again and takes the protobuf form on
        // this context.
        const PerFinger<uint16_t> all = pb::only(finger, position);
        set_finger_positions(ctx, slave_id, all);
      },
      [&] {
        const uint8_t b = can_form::position_byte(ctx, slave_id, position);
        can_form::single(slave_id, CanCommand::Position, finger, b);
      },
      [&] {
        log_debug(kTarget, "set_finger_position, finger: {}, position: {}", finger, position);
        // Tesso1 converts the position the same way as the six-finger write and sets the finger's
        // own register. Tesso2 uses the timed write with kDefaultMillis.
        if (uses_tesso1_layout(ctx, slave_id)) {
          const uint16_t v = to_device_position_registers(ctx, slave_id, std::span(&position, 1))[0];
          reg_form::write_one(ctx, slave_id, reg::t1_position(finger), v);
        } else {
          reg_form::position_with_millis(ctx, slave_id, finger, position, kDefaultMillis);
        }
      });
}

void set_finger_positions(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> positions) {
  // Converted before dispatch, so an error from six_values comes before any link error.
  const PerFinger<uint16_t> p = six_values<uint16_t>("positions", positions);
  log_debug(kTarget, "set_finger_positions: {}", p);
  dispatch(
      ctx, [&] { pb::positions(ctx, slave_id, p); },
      [&] { can_form::six(slave_id, CanCommand::Position, can_form::position_bytes(ctx, slave_id, p)); },
      [&] { reg_form::positions(ctx, slave_id, p); });
}

void set_finger_position_with_millis(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t position,
                                     uint16_t milliseconds) {
  check_finger(finger);
  // The register form has no layout test: both layouts get the three-register timed write.
  dispatch(
      ctx, kNoForm,
      [&] {
        const uint8_t b = can_form::position_byte(ctx, slave_id, position);
        // The frame carries the converted position byte and the duration as duration_steps, on the
        // finger's channel.
        send_can_command_frame(slave_id, CanCommand::PositionWithDuration, can2::finger_channel(finger),
                               can2::position_with_duration_payload(b, duration_steps(milliseconds)));
      },
      [&] { reg_form::position_with_millis(ctx, slave_id, finger, position, milliseconds); });
}

void set_finger_position_with_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t position,
                                    uint16_t speed) {
  check_finger(finger);
  // Register form only; the finger check above runs first.
  dispatch(ctx, kNoForm, kNoForm, [&] {
    log_debug(kTarget, "set_finger_position, finger: {}, position: {}, speed: {}", finger, position, speed);
    reg_form::write_many(ctx, slave_id, reg::kPositionWithSpeed,
                         std::array<uint16_t, 3>{reg::finger_index(finger), position, speed});
  });
}

void set_finger_positions_and_speeds(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> positions,
                                     std::span<const uint16_t> speeds) {
  const PerFinger<uint16_t> p = six_values<uint16_t>("positions", positions);
  // Both spans are converted before the layout test, so the speeds are checked even when Tesso1
  // drops them.
  const PerFinger<uint16_t> s = six_values<uint16_t>("speeds", speeds);
  // Tesso1 hands take the positions alone.
  if (uses_tesso1_layout(ctx, slave_id)) return set_finger_positions(ctx, slave_id, positions);
  // Reached only for Tesso2 layouts; interleave merges the positions and speeds into one write at
  // kT2PositionsAndSpeeds.
  dispatch(ctx, kNoForm, kNoForm, [&] {
    log_debug(kTarget, "set_finger_positions: {}, speeds: {}", p, s);
    reg_form::write_many(ctx, slave_id, reg::kT2PositionsAndSpeeds, interleave(p, s));
  });
}

void set_finger_positions_and_durations(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> positions,
                                        std::span<const uint16_t> durations) {
  const PerFinger<uint16_t> p = six_values<uint16_t>("positions", positions);
  const PerFinger<uint16_t> d = six_values<uint16_t>("durations", durations);
  // Tesso1 drops the durations and sends the positions through set_finger_positions, which runs
  // its own dispatch with all three forms.
  if (uses_tesso1_layout(ctx, slave_id)) return set_finger_positions(ctx, slave_id, positions);
  dispatch(
      ctx, kNoForm,
      [&] {
        // The CAN 2.0 form needs two six-byte frames of the same command: the percents first,
        // marked kFirstOfTwo, then the duration steps, marked kSecondOfTwo.
        PerFinger<uint8_t> percents{}, steps{};
        for (size_t i = 0; i < kFingers; ++i) {
          // percent_position is applied directly here, not the to_device_positions conversion used
          // by the other CAN 2.0 position forms.
          percents[i] = percent_position(p[i]);
          steps[i] = duration_steps(d[i]);
        }
        send_can_command_frame(slave_id, CanCommand::PositionWithDuration, can2::Channel::All,
                               can2::six_with_header_payload(can2::kFirstOfTwo, percents));
        send_can_command_frame(slave_id, CanCommand::PositionWithDuration, can2::Channel::All,
                               can2::six_with_header_payload(can2::kSecondOfTwo, steps));
      },
      [&] {
        log_debug(kTarget, "set_finger_positions: {}, durations: {}", p, d);
        // Tesso2 registers take the positions and durations interleaved in one write.
        reg_form::write_many(ctx, slave_id, reg::kT2PositionsAndDurations, interleave(p, d));
      });
}

void set_finger_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger, int16_t speed) {
  check_finger(finger);
  // Logged before dispatch, so the entry is written even when no form applies.
  log_debug(kTarget, "set_finger_speed, finger: {}, speed: {}", finger, speed);
  dispatch(
      ctx,
      [&] {
        // Through set_finger_speeds, with the other fingers at zero.
        const PerFinger<int16_t> all = pb::only(finger, speed);
        set_finger_speeds(ctx, slave_id, all);
      },
      [&] {
        const uint8_t b = can_form::signed_byte(ctx, slave_id, speed, "speed");
        can_form::single(slave_id, CanCommand::Speed, finger, b);
      },
      [&] { reg_form::finger_signed(ctx, slave_id, finger, speed, reg::kT1SpeedBase, reg::kT2FingerSpeed); });
}

void set_finger_speeds(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> speeds) {
  const PerFinger<int16_t> s = six_values<int16_t>("speeds", speeds);
  log_debug(kTarget, "set_finger_speeds: {}", s);
  dispatch(
      ctx, [&] { pb::speeds(ctx, slave_id, s); },
      [&] { can_form::six(slave_id, CanCommand::Speed, can_form::signed_bytes(ctx, slave_id, s, "speed")); },
      [&] {
        log_debug(kTarget, "set_finger_speeds: {}", s);
        reg_form::six_signed(ctx, slave_id, s, reg::kT1Speeds, reg::kT2Speeds);
      });
}

void set_finger_current(DeviceContext& ctx, uint8_t slave_id, Finger finger, int16_t current) {
  check_finger(finger);
  log_debug(kTarget, "set_finger_current: {}, current: {}", finger, current);
  dispatch(
      ctx,
      [&] {
        const PerFinger<int16_t> all = pb::only(finger, current);
        set_finger_currents(ctx, slave_id, all);
      },
      [&] {
        const uint8_t b = can_form::signed_byte(ctx, slave_id, current, "current");
        can_form::single(slave_id, CanCommand::Current, finger, b);
      },
      [&] {
        // Same layout split as for speeds: a scaled single register on Tesso1, the index and raw
        // value on Tesso2.
        reg_form::finger_signed(ctx, slave_id, finger, current, reg::kT1CurrentBase, reg::kT2FingerCurrent);
      });
}

void set_finger_currents(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> currents) {
  // Converted before dispatch, as in set_finger_speeds; only the register form logs the values.
  const PerFinger<int16_t> c = six_values<int16_t>("currents", currents);
  dispatch(
      ctx, [&] { pb::currents(ctx, slave_id, c); },
      [&] { can_form::six(slave_id, CanCommand::Current, can_form::signed_bytes(ctx, slave_id, c, "current")); },
      [&] {
        log_debug(kTarget, "set_finger_currents: {}", c);
        reg_form::six_signed(ctx, slave_id, c, reg::kT1Currents, reg::kT2Currents);
      });
}

void set_finger_pwm(DeviceContext& ctx, uint8_t slave_id, Finger finger, int16_t pwm) {
  check_finger(finger);
  log_debug(kTarget, "set_finger_pwm: {}, pwm: {}", finger, pwm);
  dispatch(
      ctx, kNoForm,
      [&] {
        const uint8_t b = can_form::signed_byte(ctx, slave_id, pwm, "pwm");
        can_form::single(slave_id, CanCommand::Pwm, finger, b);
      },
      [&] {
        // The finger index and the raw PWM value, on both layouts.
        reg_form::write_many(ctx, slave_id, reg::kFingerPwm,
                             std::array<uint16_t, 2>{reg::finger_index(finger), static_cast<uint16_t>(pwm)});
      });
}

void set_finger_pwms(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> pwms) {
  const PerFinger<int16_t> w = six_values<int16_t>("pwms", pwms);
  log_debug(kTarget, "set_finger_pwms: {}", w);
  // No protobuf form; the register form writes the six raw values at kPwms whatever the layout.
  dispatch(
      ctx, kNoForm,
      [&] { can_form::six(slave_id, CanCommand::Pwm, can_form::signed_bytes(ctx, slave_id, w, "pwm")); },
      [&] { reg_form::write_many(ctx, slave_id, reg::kPwms, reg_form::raw(w)); });
}

}  // namespace nimbal::ops
