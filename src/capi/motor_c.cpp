// Motor status and finger motion commands.
#include <array>
#include <cstdlib>
#include <vector>

#include "capi/export_frame.h"
#include "foundation/enums.h"
#include "ops/motor_control.h"
#include "ops/motor_status.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// Every array command and the motor-status record carry exactly this many values, one per finger.
constexpr size_t kFingers = 6;

template <typename T>
using Six = std::array<T, kFingers>;

// A host array of exactly six values, copied; nothing for NULL or another count.
template <typename T>
std::optional<Six<T>> copy_six(const T* values, size_t count) {
  // Only an exact count of six is accepted. Both a shorter and a longer host array are refused
  // rather than truncated or padded.
  if (values == nullptr || count != kFingers) return std::nullopt;
  Six<T> out;
  // The copy is required because the command runs later on the serial queue, after the caller's
  // buffer may be gone.
  std::copy(values, values + kFingers, out.begin());
  return out;
}

// Single-finger command: starts nothing for a finger outside 1..6.
template <typename Op>
void finger_command(DeviceHandler* handle, uint8_t finger, Op op) {
  std::optional<nimbal::Finger> f = nimbal::finger_from_u8(finger);
  if (handle == nullptr || !f) return;
  // The command captures its own copies of op and the validated finger, since it runs after this
  // function returns.
  nimbal::spawn_command(handle, [op, f = *f](DeviceContext& ctx) { op(ctx, f); });
}

template <typename T, typename Op>
void array_command(DeviceHandler* handle, const T* values, size_t count, Op op) {
  if (handle == nullptr) return;
  std::optional<Six<T>> copy = copy_six(values, count);
  if (!copy) return;
  // The span points into v, which the lambda owns. It therefore stays valid for as long as the
  // queued command runs.
  nimbal::spawn_command(handle, [op, v = *copy](DeviceContext& ctx) { op(ctx, std::span<const T>(v)); });
}

template <typename Op>
void paired_command(DeviceHandler* handle, const uint16_t* first, const uint16_t* second, size_t count, Op op) {
  if (handle == nullptr) return;
  std::optional<Six<uint16_t>> a = copy_six(first, count);
  std::optional<Six<uint16_t>> b = copy_six(second, count);
  // Both arrays must be non-NULL and the shared count must be six. If either is missing, nothing
  // is sent at all.
  if (!a || !b) return;
  nimbal::spawn_command(handle, [op, a = *a, b = *b](DeviceContext& ctx) {
    op(ctx, std::span<const uint16_t>(a), std::span<const uint16_t>(b));
  });
}

}  // namespace

extern "C" {

NIMBAL_API CMotorStatusData* nimbal_get_motor_status(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, static_cast<CMotorStatusData*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_motor_status(ctx, slave_id); },
      [](const ops::MotorStatusData& d) -> CMotorStatusData* {
        // A reply with fewer than six entries in any of the four lists yields null. Entries beyond
        // the sixth are ignored.
        if (d.positions.size() < kFingers || d.speeds.size() < kFingers || d.currents.size() < kFingers ||
            d.states.size() < kFingers) {
          return nullptr;
        }
        // The caller owns this record and releases it with free_motor_status_data.
        auto* out = static_cast<CMotorStatusData*>(std::calloc(1, sizeof(CMotorStatusData)));
        if (out == nullptr) return nullptr;
        std::copy_n(d.positions.begin(), kFingers, out->positions);
        std::copy_n(d.speeds.begin(), kFingers, out->speeds);
        std::copy_n(d.currents.begin(), kFingers, out->currents);
        std::copy_n(d.states.begin(), kFingers, out->states);
        return out;
      });
}

NIMBAL_API void free_motor_status_data(CMotorStatusData* status) { std::free(status); }

// An invalid finger or a NULL handle drops the command silently. Otherwise it is queued and
// returns at once.
NIMBAL_API void nimbal_set_finger_position(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                           uint16_t position) {
  finger_command(handle, finger, [slave_id, position](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_position(ctx, slave_id, f, position);
  });
}

// The positions are copied before queueing. For example, count 5 or a NULL array queues nothing.
NIMBAL_API void nimbal_set_finger_positions(DeviceHandler* handle, uint8_t slave_id, const uint16_t* positions,
                                            size_t count) {
  array_command(handle, positions, count, [slave_id](DeviceContext& ctx, std::span<const uint16_t> v) {
    ops::set_finger_positions(ctx, slave_id, v);
  });
}

// Speed is signed, unlike the unsigned position.
NIMBAL_API void nimbal_set_finger_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger, int16_t speed) {
  finger_command(handle, finger, [slave_id, speed](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_speed(ctx, slave_id, f, speed);
  });
}

// The speeds array follows the same six-value rule as the positions array.
NIMBAL_API void nimbal_set_finger_speeds(DeviceHandler* handle, uint8_t slave_id, const int16_t* speeds,
                                         size_t count) {
  array_command(handle, speeds, count, [slave_id](DeviceContext& ctx, std::span<const int16_t> v) {
    ops::set_finger_speeds(ctx, slave_id, v);
  });
}

NIMBAL_API void nimbal_set_finger_current(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                          int16_t current) {
  finger_command(handle, finger, [slave_id, current](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_current(ctx, slave_id, f, current);
  });
}

// The currents array follows the same six-value rule, with signed values.
NIMBAL_API void nimbal_set_finger_currents(DeviceHandler* handle, uint8_t slave_id, const int16_t* currents,
                                           size_t count) {
  array_command(handle, currents, count, [slave_id](DeviceContext& ctx, std::span<const int16_t> v) {
    ops::set_finger_currents(ctx, slave_id, v);
  });
}

NIMBAL_API void nimbal_set_finger_pwm(DeviceHandler* handle, uint8_t slave_id, Finger finger, int16_t pwm) {
  finger_command(handle, finger, [slave_id, pwm](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_pwm(ctx, slave_id, f, pwm);
  });
}

// The PWM values follow the same six-value rule, with signed values.
NIMBAL_API void nimbal_set_finger_pwms(DeviceHandler* handle, uint8_t slave_id, const int16_t* pwms, size_t count) {
  array_command(handle, pwms, count, [slave_id](DeviceContext& ctx, std::span<const int16_t> v) {
    ops::set_finger_pwms(ctx, slave_id, v);
  });
}

// The position and the time in milliseconds are both captured with the finger and sent in one
// queued command.
NIMBAL_API void nimbal_set_finger_position_with_millis(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                                       uint16_t position, uint16_t milliseconds) {
  finger_command(handle, finger, [slave_id, position, milliseconds](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_position_with_millis(ctx, slave_id, f, position, milliseconds);
  });
}

NIMBAL_API void nimbal_set_finger_position_with_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                                      uint16_t position, uint16_t speed) {
  finger_command(handle, finger, [slave_id, position, speed](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_position_with_speed(ctx, slave_id, f, position, speed);
  });
}

// positions[i] pairs with durations[i]. Both arrays must hold exactly six values.
NIMBAL_API void nimbal_set_finger_positions_and_durations(DeviceHandler* handle, uint8_t slave_id,
                                                          const uint16_t* positions, const uint16_t* durations,
                                                          size_t count) {
  paired_command(handle, positions, durations, count,
                 [slave_id](DeviceContext& ctx, std::span<const uint16_t> p, std::span<const uint16_t> d) {
                   ops::set_finger_positions_and_durations(ctx, slave_id, p, d);
                 });
}

// positions[i] pairs with speeds[i], under the same six-value rule as the durations variant.
NIMBAL_API void nimbal_set_finger_positions_and_speeds(DeviceHandler* handle, uint8_t slave_id,
                                                       const uint16_t* positions, const uint16_t* speeds,
                                                       size_t count) {
  paired_command(handle, positions, speeds, count,
                 [slave_id](DeviceContext& ctx, std::span<const uint16_t> p, std::span<const uint16_t> s) {
                   ops::set_finger_positions_and_speeds(ctx, slave_id, p, s);
                 });
}

}  // extern "C"
