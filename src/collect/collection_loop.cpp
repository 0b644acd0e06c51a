/*
 * Runs a data collector's loop. Each iteration picks a pass kind from the configured sensor type
 * and the iteration number, runs that pass, and books its result into statistics and throttled
 * error logs. Sensor and detailed cadences are expressed as every Nth iteration, with N = motor
 * frequency / other frequency. The sensor cadence is recomputed each iteration from the frequency
 * cells; the detailed cadence is fixed at start. After a pass, the loop sleeps in short slices up
 * to the iteration's deadline and checks `running` between slices, so a stop is seen within one
 * slice.
 */
#include "collect/collection_loop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/precise_sleep.h"

namespace nimbal {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
constexpr auto kTarget = targets::kDataCollector;

// Rethrowing inside a try makes the stored exception current, so current_error_chain can describe
// it from within the catch.
std::string render(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return current_error_chain();
  }
}

// The total is truncated to whole milliseconds before dividing. For example, 25 ms over 10
// successes gives 2, and a total under 1 ms gives 0. A zero count gives 0.
uint64_t avg_ms(std::chrono::nanoseconds total, uint64_t count) {
  if (count == 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(total).count()) / count;
}

// Integer microseconds: 1000 Hz gives 1000 µs, and 3 Hz gives 333333 µs.
microseconds interval_of(uint32_t motor_frequency) { return microseconds(1'000'000u / motor_frequency); }

void log_start(const DataCollectorConfig& cfg, uint32_t touch_freq, uint32_t motor_freq) {
  std::vector<std::string> items{fmt::format("slave_id: {}", cfg.slave_id),
                                 fmt::format("motor_frequency: {}", motor_freq)};
  if (touch_freq != 0) items.push_back(fmt::format("touch_frequency: {}", touch_freq));
  // The optional entries appear only when set, so a motor-only collector logs just its slave id
  // and motor frequency.
  if (cfg.detailed_frequency != 0) items.push_back(fmt::format("detailed_frequency: {}", cfg.detailed_frequency));
  if (cfg.touch_sensor_type != TouchSensorType::None) {
    items.push_back(fmt::format("touch_sensor_type: {}", enum_name(cfg.touch_sensor_type)));
  }
  log_info(kTarget, "Data collector started: {{ {} }}", fmt::join(items, ", "));
}

// The loop's statistics and error throttle.
class Booking {
 public:
  explicit Booking(uint32_t detailed_every) : detailed_every_(detailed_every) {}

  // A motor pass goes to book_motor. A combined pass books its motor read, its sensor read and its
  // detailed read separately, then logs through the shared failure throttle.
  void book(PassKind kind, const PassResult& r) {
    if (kind == PassKind::Motor) return book_motor(r);
    add(r.motor, stats_.motor_success, stats_.motor_errors, stats_.motor_time);
    // A pass that failed before its motor read (stopped, lock refused) counts
    // as a failed motor read.
    if (r.motor.state == ReadState::NotRun && !r.ok()) ++stats_.motor_errors;
    // A Detailed pass in hybrid mode books its sensor read as detailed. Without a detailed
    // cadence, a Detailed pass (a pressure collector with no summary buffer) books it as touch.
    const bool detailed_slot = kind == PassKind::Detailed && detailed_every_ != 0;
    if (detailed_slot) {
      add(r.sensor, stats_.detailed_success, stats_.detailed_errors, stats_.detailed_time);
    } else {
      add(r.sensor, stats_.touch_success, stats_.touch_errors, stats_.touch_time);
    }
    // Hybrid passes carry both a sensor read and a detailed read, so both get booked.
    add(r.detailed, stats_.detailed_success, stats_.detailed_errors, stats_.detailed_time);
    if (r.ok()) return;
    // The counter is tested before it is incremented, so the 1st, 11th, 21st… failed pass is
    // logged. The motor throttle advances the same counter.
    if (failures_++ % 10 == 0) log_error(kTarget, "{}", fmt::format(fmt::runtime(line_of(kind)), render(r.error)));
  }

  const CollectionStats& stats() const { return stats_; }

 private:
  void book_motor(const PassResult& r) {
    if (r.ok()) {
      ++stats_.motor_success;
      stats_.motor_time += r.motor.time;
      return;
    }
    const std::string text = render(r.error);
    // A failure caused by the collector stopping is logged at debug level and is counted nowhere,
    // not even in the throttle.
    if (text.find("Collector stopped") != std::string::npos) {
      log_debug(kTarget, "Motor collection stopped: {}", text);
      return;
    }
    ++stats_.motor_errors;
    // Logs the 1st, 101st, 201st… counted failure.
    if (failures_++ % 100 == 0) log_warn(kTarget, "Motor data collection error: {}", text);
  }

  // A NotRun read counts as neither a success nor an error.
  static void add(const PassRead& read, uint64_t& success, uint64_t& errors, std::chrono::nanoseconds& time) {
    if (read.state == ReadState::Ok) {
      ++success;
      time += read.time;
    } else if (read.state == ReadState::Failed) {
      ++errors;
    }
  }

  static const char* line_of(PassKind kind) {
    switch (kind) {
      case PassKind::Touch: return "Combined motor+touch data collection error: {}";
      case PassKind::VendorTouch: return "Combined motor+vendor touch collection error: {}";
      case PassKind::Summary: return "Combined motor+pressure summary collection error: {}";
      case PassKind::Detailed: return "Combined motor+pressure detailed collection error: {}";
      case PassKind::Hybrid: return "Combined motor+pressure summary+detailed collection error: {}";
      case PassKind::Motor: break;
    }
    return "Motor data collection error: {}";
  }

  uint32_t detailed_every_;
  CollectionStats stats_;
  uint64_t failures_ = 0;  // failed passes, the count both throttles look at
};

}  // namespace

// Once any detailed read has been booked, the touch counters are printed under the Summary label
// next to a Detailed segment.
void log_collection_stats(const CollectionStats& s, uint64_t loop_count) {
  const uint64_t motor_avg = avg_ms(s.motor_time, s.motor_success);
  const uint64_t touch_avg = avg_ms(s.touch_time, s.touch_success);
  if (s.detailed_success != 0 || s.detailed_errors != 0) {
    log_info(kTarget,
             "Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Summary: success={}, errors={}, "
             "avg={}ms | Detailed: success={}, errors={}, avg={}ms",
             loop_count, s.motor_success, s.motor_errors, motor_avg, s.touch_success, s.touch_errors, touch_avg,
             s.detailed_success, s.detailed_errors, avg_ms(s.detailed_time, s.detailed_success));
  } else {
    log_info(kTarget,
             "Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Touch: success={}, errors={}, "
             "avg={}ms",
             loop_count, s.motor_success, s.motor_errors, motor_avg, s.touch_success, s.touch_errors, touch_avg);
  }
}

// Integer division: motor 1000 with touch 300 gives every 3rd iteration, so about 333 Hz. A touch
// frequency above the motor frequency gives 0, which means no sensor passes.
uint32_t touch_every(TouchSensorType type, uint32_t motor_frequency, uint32_t touch_frequency) {
  if (type == TouchSensorType::None || touch_frequency == 0) return 0;
  return motor_frequency / touch_frequency;
}

// Only a pressure collector has a detailed cadence.
uint32_t detailed_every(const DataCollectorConfig& config) {
  if (config.touch_sensor_type != TouchSensorType::Pressure || config.detailed_frequency == 0) return 0;
  return config.motor_frequency / config.detailed_frequency;
}

// Iteration 0 is due for both cadences. With touch_every 2 and detailed_every 5, iterations 0 and
// 10 run Hybrid, 2, 4, 6 and 8 run Summary, 5 runs Detailed, and the rest run Motor.
PassKind choose_pass(const DataCollector& c, uint64_t n, uint32_t touch_every, uint32_t detailed_every) {
  const bool sensor_due = touch_every != 0 && n % touch_every == 0;
  const bool detailed_due = detailed_every != 0 && n % detailed_every == 0;
  switch (c.config.touch_sensor_type) {
    case TouchSensorType::Capacitive: return sensor_due ? PassKind::Touch : PassKind::Motor;
    case TouchSensorType::ArrayPressure: return sensor_due ? PassKind::VendorTouch : PassKind::Motor;
    case TouchSensorType::Pressure:
      // With no detailed cadence, a due pressure pass uses the summary form when a summary buffer
      // exists and the detailed form otherwise.
      if (detailed_every == 0) {
        if (!sensor_due) return PassKind::Motor;
        return c.buffers.summary ? PassKind::Summary : PassKind::Detailed;
      }
      if (sensor_due && detailed_due) return PassKind::Hybrid;
      if (sensor_due) return PassKind::Summary;
      if (detailed_due) return PassKind::Detailed;
      return PassKind::Motor;
    case TouchSensorType::None:
    // These types never get a sensor pass and fall through to motor-only.
    case TouchSensorType::Force3D: break;
  }
  return PassKind::Motor;
}

PassResult run_pass(DataCollector& c, PassKind kind) {
  switch (kind) {
    case PassKind::Motor: return collect_motor_status(c);
    case PassKind::Touch: return collect_motor_and_touch(c);
    case PassKind::VendorTouch: return collect_motor_and_vendor_touch(c);
    case PassKind::Summary: return collect_motor_and_pressure_summary(c);
    case PassKind::Detailed: return collect_motor_and_pressure_detailed(c);
    case PassKind::Hybrid: return collect_motor_and_pressure_hybrid(c);
  }
  // Reached only for a value outside the named kinds.
  return collect_motor_status(c);
}

const LoopPacer& monotonic_pacer() {
  // Built once and shared by every caller.
  static const LoopPacer pacer{[] { return Clock::now(); }, [](Clock::time_point t) { sleep_until_monotonic(t); }};
  return pacer;
}

void run_data_collector(DataCollector& c, const LoopPacer& pacer) {
  const DataCollectorConfig& cfg = c.config;
  // Snapshots used for the start log and the fixed detailed cadence. The loop rereads both cells
  // each iteration.
  const uint32_t motor_freq = c.motor_frequency_cell.load();
  const uint32_t touch_freq = c.touch_frequency_cell.load();
  log_start(cfg, touch_freq, motor_freq);
  const microseconds motor_interval = interval_of(motor_freq);
  const uint32_t detailed_n = detailed_every(cfg);
  const uint32_t touch_n = touch_every(cfg.touch_sensor_type, motor_freq, touch_freq);
  // Truncated to whole milliseconds: 3000 Hz gives 333 µs, which logs as 0 ms.
  const auto motor_ms = std::chrono::duration_cast<milliseconds>(motor_interval).count();
  if (cfg.touch_sensor_type == TouchSensorType::Pressure && detailed_n != 0) {
    log_info(kTarget,
             "Collection intervals: Motor={}ms, Summary every {} motor collections, Detailed every {} motor "
             "collections (Hybrid mode)",
             motor_ms, touch_n, detailed_n);
  } else if (touch_n != 0) {
    log_info(kTarget, "Collection intervals: Motor={}ms, Touch every {} motor collections", motor_ms, touch_n);
  } else {
    log_info(kTarget, "Collection intervals: Motor={}ms (motor only)", motor_ms);
  }

  Booking booking(detailed_n);
  uint64_t loop_count = 0;
  // Set when the last iteration slept to its deadline: the next one starts
  // there, so the time of waking up late does not add up from one
  // iteration to the next. An iteration that overran starts the next at once
  // (lost time is never made up).
  std::optional<Clock::time_point> next_start;
  while (c.running.load()) {
    // value_or takes its argument by value, so pacer.now() is called even when next_start is set.
    const Clock::time_point iteration_start = next_start.value_or(pacer.now());
    next_start.reset();
    // Frequency changes made through the cells take effect from the next iteration.
    const uint32_t every = touch_every(cfg.touch_sensor_type, c.motor_frequency_cell.load(),
                                       c.touch_frequency_cell.load());
    const PassKind kind = choose_pass(c, loop_count, every, detailed_n);
    booking.book(kind, run_pass(c, kind));
    ++loop_count;
    // Periodic stats appear every 10,000 iterations, and only when enabled.
    if (loop_count % 10'000 == 0 && cfg.enable_stats) log_collection_stats(booking.stats(), loop_count);

    const microseconds interval = interval_of(c.motor_frequency_cell.load());
    Clock::time_point now = pacer.now();
    // A clock reading earlier than the start counts as zero elapsed time instead of a negative
    // duration.
    const auto elapsed = now > iteration_start ? now - iteration_start : Clock::duration::zero();
    // An overrun skips the sleep, and next_start stays empty, so the next iteration starts from a
    // fresh clock reading.
    if (elapsed >= interval) continue;
    const Clock::time_point deadline = iteration_start + interval;
    // For example, a 10 ms interval sleeps in 5 ms slices and a 500 µs interval in 1 ms slices,
    // each capped at the deadline below.
    const Clock::duration slice = std::clamp<Clock::duration>(interval, milliseconds(1), milliseconds(5));
    bool stopped = false;
    for (;;) {
      if (!c.running.load()) {
        stopped = true;
        break;
      }
      now = pacer.now();
      if (now >= deadline) break;
      pacer.sleep_until(std::min(now + slice, deadline));
    }
    // The deadline carries over only if the wake-up came less than one interval late. For example,
    // with a 1 ms interval a wake-up 3 ms late restarts from a fresh reading instead.
    if (!stopped && now - deadline < interval) next_start = deadline;
  }
  log_info(kTarget, "Data collector stopped");
  // Final stats are logged whether or not enable_stats is set.
  log_collection_stats(booking.stats(), loop_count);
  log_info(kTarget, "Data collector thread exiting");
}

}  // namespace nimbal
