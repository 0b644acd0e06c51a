/*
 * Carries out one sampling pass for each collector kind: it reads the motor status and any tactile
 * data while the device context is locked, then pushes the results into the collector's bounded
 * queues after the lock is released. The combined passes share one skeleton that takes two
 * lambdas. The first reads under the lock and the second pushes afterwards; they pass values and
 * errors to each other through optionals and exception pointers owned by the calling collect_*
 * function. Each read goes through read_one. It records a state and a duration and keeps any
 * failure instead of throwing, so the lock is left by a normal return.
 */
#include "collect/collection_passes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "collect/buffer_items.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/motor_status.h"
#include "ops/pressure_touch.h"

namespace nimbal {

namespace {

using Clock = std::chrono::steady_clock;
// Log target of the length warnings in the push functions below.
constexpr auto kTarget = targets::kDataCollector;

// Runs read(ctx) with the context locked, unless the collector has been
// stopped before the wait or while waiting (then nothing touches the device).
// Throws CollectorStopped, or the lock's own error.
template <typename Read>
void with_context_unless_stopped(DataCollector& c, Read&& read) {
  if (!c.running.load()) throw CollectorStopped();
  c.device->with_lock([&](DeviceContext& ctx) {
    if (!c.running.load()) throw CollectorStopped();
    read(ctx);
  });
}

// One read with the lock held: its outcome and time into `r`; a failure is
// kept in `error`, not thrown.
template <typename T, typename F>
std::optional<T> read_one(F&& f, PassRead& r, Clock::time_point& since, std::exception_ptr& error) {
  try {
    std::optional<T> v(f());
    const auto now = Clock::now();
    // The duration runs from `since`, which is the pass start for the first read and the end of
    // the previous read after that. For example, a motor read ending 2 ms after start and a touch
    // read ending at 5 ms give 2 ms and 3 ms.
    r = {ReadState::Ok, now - since};
    since = now;
    return v;
  } catch (...) {
    // `since` moves on after a failure too, so the next read's time leaves out the failed read.
    since = Clock::now();
    // Only the state changes; `time` keeps its earlier value, zero by default.
    r.state = ReadState::Failed;
    error = std::current_exception();
    // Callers test for this empty result to know the read failed, then use `error`.
    return std::nullopt;
  }
}

void push_motor(const DataCollector& c, const ops::MotorStatusData& status) {
  const MotorItem item = motor_item(status);
  // The motor queue set has a single queue; at max_motor_items the oldest item gives way.
  c.buffers.motor->with_lock([&](MotorQueues::Queues& q) { push_bounded(q[0], item, c.max_motor_items); });
}

// Takes the result by value, so the read states recorded so far are kept alongside the error.
PassResult failed(PassResult r, std::exception_ptr e) {
  r.error = std::move(e);
  return r;
}

std::exception_ptr invalid_buffers(const char* text) { return std::make_exception_ptr(Error(text)); }

// The shape every combined pass shares: motor read, then `read_sensors`
// with the lock still held; after the release the kind check, the motor
// push, the first sensor failure, and `push_sensors`.
template <typename ReadSensors, typename PushSensors>
PassResult combined_pass(DataCollector& c, BufferSetKind kind, const char* invalid_text, ReadSensors&& read_sensors,
                         PushSensors&& push_sensors) {
  PassResult r;
  const auto start = Clock::now();
  std::optional<ops::MotorStatusData> motor;
  std::exception_ptr motor_error;
  try {
    // Only CollectorStopped and errors from the lock itself escape to the catch below; read
    // failures are kept by read_one.
    with_context_unless_stopped(c, [&](DeviceContext& ctx) {
      Clock::time_point since = start;
      motor = read_one<ops::MotorStatusData>([&] { return ops::get_motor_status(ctx, c.config.slave_id); },
                                             r.motor, since, motor_error);
      // The sensor reads run only after a good motor read, so a failed motor read leaves `sensor`
      // and `detailed` as NotRun.
      if (motor) read_sensors(ctx, r, since);
    });
  } catch (...) {
    return failed(r, std::current_exception());
  }
  // A motor failure takes precedence over every later check.
  if (!motor) return failed(r, motor_error);
  // The buffer kind is checked only after the device was read, and a mismatch pushes nothing, not
  // even the motor item.
  if (c.buffers.kind != kind) return failed(r, invalid_buffers(invalid_text));
  // The motor item is pushed before the sensor error is looked at, so a pass whose sensor read
  // failed still stores its motor sample but returns failed.
  push_motor(c, *motor);
  // push_sensors returns the sensor read error, or null once it has pushed.
  if (std::exception_ptr e = push_sensors(); e != nullptr) return failed(r, e);
  return r;
}

}  // namespace

std::array<CPressureDetailedItem, kPressureChannels> detailed_items(std::span<const uint16_t> values) {
  // Value-initialised, so slots a short reading does not fill stay zero.
  std::array<CPressureDetailedItem, kPressureChannels> items{};
  size_t at = 0;
  for (size_t ch = 0; ch < kPressureChannels; ++ch) {
    // Every channel but the last takes 9 values; the last takes kPressureDetailedValues.
    const size_t n = ch + 1 < kPressureChannels ? 9 : kPressureDetailedValues;
    // Clamped to what is left. With 20 values, channels 0 and 1 get 9 each, channel 2 gets 2 and
    // the rest get 0, because `at` (27) is clamped to 20 first.
    const size_t take = std::min(n, values.size() - std::min(at, values.size()));
    items[ch].count = static_cast<uint8_t>(take);
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(at), take, items[ch].values);
    // Advances by the full width, not by `take`, so once past the end every later channel gets 0.
    at += n;
  }
  return items;
}

void push_touch(const DataCollector& c, const std::vector<ops::TouchFingerItem>& items) {
  // Exactly kTouchFingers items are needed, because item k goes to finger queue k.
  if (items.size() != ops::kTouchFingers) {
    log_warn(kTarget, "Touch data length incorrect: {}", items.size());
    return;
  }
  c.buffers.touch->with_lock([&](TouchQueues::Queues& q) {
    for (size_t k = 0; k < ops::kTouchFingers; ++k) push_bounded(q[k], items[k], c.max_sensor_items);
  });
}

void push_array_pressure(const DataCollector& c, const ops::ArrayPressureTouchData& data) {
  const ArrayPressureItem item = array_pressure_item(data);
  c.buffers.array->with_lock([&](ArrayPressureQueues::Queues& q) { push_bounded(q[0], item, c.max_sensor_items); });
}

void push_summary(const DataCollector& c, const std::vector<uint16_t>& values) {
  // A Pressure set may lack the summary buffer (detailed-only), and then this quietly does
  // nothing.
  if (!c.buffers.summary) return;
  // More than kPressureChannels values are accepted; only the first kPressureChannels are pushed,
  // one per channel queue.
  if (values.size() < kPressureChannels) {
    log_warn(kTarget, "Modulus Summary data length incorrect: {}, expected 6", values.size());
    return;
  }
  c.buffers.summary->with_lock([&](PressureSummaryQueues::Queues& q) {
    for (size_t k = 0; k < kPressureChannels; ++k) push_bounded(q[k], values[k], c.max_sensor_items);
  });
}

void push_detailed(const DataCollector& c, const std::vector<uint16_t>& values) {
  if (!c.buffers.detailed) return;
  // The detailed reading must match kModulusDetailCount exactly before it is cut into channel
  // items.
  if (values.size() != ops::kModulusDetailCount) {
    log_warn(kTarget, "Modulus Detailed data length incorrect: {}, expected 91", values.size());
    return;
  }
  const auto items = detailed_items(values);
  c.buffers.detailed->with_lock([&](PressureDetailedQueues::Queues& q) {
    for (size_t k = 0; k < kPressureChannels; ++k) push_bounded(q[k], items[k], c.max_sensor_items);
  });
}

// The motor-only pass does not use combined_pass. It has no buffer kind check, it checks `running`
// again after the lock is released, and it reports a time that includes the push.
PassResult collect_motor_status(DataCollector& c) {
  PassResult r;
  const auto start = Clock::now();
  std::optional<ops::MotorStatusData> motor;
  std::exception_ptr error;
  try {
    with_context_unless_stopped(c, [&](DeviceContext& ctx) {
      Clock::time_point since = start;
      motor = read_one<ops::MotorStatusData>([&] { return ops::get_motor_status(ctx, c.config.slave_id); },
                                             r.motor, since, error);
    });
  } catch (...) {
    return failed(r, std::current_exception());
  }
  if (!motor) return failed(r, error);
  // A stop that arrives during the read throws the reading away instead of pushing it.
  if (!c.running.load()) return failed(r, std::make_exception_ptr(CollectorStopped()));
  const MotorItem item = motor_item(*motor);
  c.buffers.motor->with_lock([&](MotorQueues::Queues& q) {
    push_bounded(q[0], item, c.max_motor_items);
    // Overwrites the read's own time, so `motor.time` covers everything from the pass start
    // through the push.
    r.motor.time = Clock::now() - start;
  });
  return r;
}

PassResult collect_motor_and_touch(DataCollector& c) {
  // Filled by the read lambda and used by the push lambda. The push lambda runs only when the read
  // lambda ran, because a motor failure returns first.
  std::optional<std::vector<ops::TouchFingerItem>> items;
  std::exception_ptr error;
  return combined_pass(
      c, BufferSetKind::Capacitive, "Invalid buffer type for capacitive collection",
      [&](DeviceContext& ctx, PassResult& r, Clock::time_point& since) {
        items = read_one<std::vector<ops::TouchFingerItem>>(
            [&] { return ops::get_touch_sensor_status(ctx, c.config.slave_id); }, r.sensor, since, error);
      },
      [&]() -> std::exception_ptr {
        // On error `items` is empty, so this check must come before the dereference.
        if (error) return error;
        push_touch(c, *items);
        return nullptr;
      });
}

PassResult collect_motor_and_vendor_touch(DataCollector& c) {
  std::optional<ops::ArrayPressureTouchData> data;
  std::exception_ptr error;
  return combined_pass(
      c, BufferSetKind::ArrayPressure, "Invalid buffer type for vendor touch collection",
      [&](DeviceContext& ctx, PassResult& r, Clock::time_point& since) {
        // With the wrong buffer set the vendor read is skipped, and combined_pass then fails the
        // pass on its kind check; only the motor is read.
        if (c.buffers.kind != BufferSetKind::ArrayPressure) return;
        data = read_one<ops::ArrayPressureTouchData>(
            [&] { return ops::get_array_pressure_status(ctx, c.config.slave_id); }, r.sensor, since, error);
      },
      [&]() -> std::exception_ptr {
        if (error) return error;
        push_array_pressure(c, *data);
        return nullptr;
      });
}

PassResult collect_motor_and_pressure_summary(DataCollector& c) {
  std::optional<std::vector<uint16_t>> values;
  std::exception_ptr error;
  return combined_pass(
      c, BufferSetKind::Pressure, "Invalid buffer type for pressure collection",
      [&](DeviceContext& ctx, PassResult& r, Clock::time_point& since) {
        values = read_one<std::vector<uint16_t>>(
            [&] { return ops::get_modulus_touch_summary(ctx, c.config.slave_id); }, r.sensor, since, error);
      },
      [&]() -> std::exception_ptr {
        if (error) return error;
        push_summary(c, *values);
        return nullptr;
      });
}

PassResult collect_motor_and_pressure_detailed(DataCollector& c) {
  std::optional<std::vector<uint16_t>> values;
  std::exception_ptr error;
  return combined_pass(
      c, BufferSetKind::Pressure, "Invalid buffer type for pressure collection",
      [&](DeviceContext& ctx, PassResult& r, Clock::time_point& since) {
        values = read_one<std::vector<uint16_t>>(
            [&] { return ops::get_modulus_touch_data(ctx, c.config.slave_id); }, r.sensor, since, error);
      },
      [&]() -> std::exception_ptr {
        if (error) return error;
        push_detailed(c, *values);
        return nullptr;
      });
}

PassResult collect_motor_and_pressure_hybrid(DataCollector& c) {
  std::optional<std::vector<uint16_t>> summary, detailed;
  std::exception_ptr summary_error, detailed_error;
  return combined_pass(
      c, BufferSetKind::Pressure, "Invalid buffer type for pressure collection",
      [&](DeviceContext& ctx, PassResult& r, Clock::time_point& since) {
        // The summary time is stored in `sensor` and the detailed time in `detailed`. The detailed
        // duration is measured from the end of the summary read.
        summary = read_one<std::vector<uint16_t>>(
            [&] { return ops::get_modulus_touch_summary(ctx, c.config.slave_id); }, r.sensor, since, summary_error);
        // Runs even when the summary read failed, since read_one does not throw.
        detailed = read_one<std::vector<uint16_t>>(
            [&] { return ops::get_modulus_touch_data(ctx, c.config.slave_id); }, r.detailed, since, detailed_error);
      },
      [&]() -> std::exception_ptr {
        // The summary error is reported first, and if either read failed, neither reading is
        // pushed.
        if (summary_error) return summary_error;
        if (detailed_error) return detailed_error;
        // Each push skips quietly when its buffer is absent, so a hybrid read can feed a set that
        // has only one of the two buffers.
        push_summary(c, *summary);
        push_detailed(c, *detailed);
        return nullptr;
      });
}

}  // namespace nimbal
