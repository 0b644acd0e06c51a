// The collection loop: its start lines, the pass schedule, pacing against a
// clock the test drives, booking, throttled error lines and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "collect/collection_loop.h"
#include "collector_rig.h"
#include "foundation/logging.h"

using namespace nimbal;
using namespace nimbal::testing;
using sim::Fault;
using Clock = std::chrono::steady_clock;
using Sensor = nimbal::TouchSensorType;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// A clock that moves only when the loop sleeps (to the instant asked for,
// plus `lateness`) or by `step` at every reading.
struct FakePacer {
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  // step moves t at each reading, which models time spent inside a pass. lateness is added after
  // each sleep, which models a late wake-up.
  Clock::duration step{0};
  Clock::duration lateness{0};
  std::vector<Clock::time_point> sleeps;      // instants asked for
  std::function<void()> on_sleep = [] {};     // after each sleep
  std::function<void()> on_now = [] {};       // after each reading

  // Builds the pacer the loop uses instead of the real clock: a reader and a sleeper. The sleeper
  // never moves t backwards, so a deadline already past costs only lateness.
  LoopPacer pacer() {
    return {[this] {
              t += step;
              on_now();
              return t;
            },
            [this](Clock::time_point until) {
              sleeps.push_back(until);
              t = std::max(t, until) + lateness;
              on_sleep();
            }};
  }
};

// Builds a config; zero touch or detailed frequency is left out of the start line, as the first
// test shows.
DataCollectorConfig config(uint32_t motor, uint32_t touch = 0, uint32_t detailed = 0,
                           Sensor type = Sensor::None, bool stats = false) {
  DataCollectorConfig c;
  c.motor_frequency = motor;
  c.touch_frequency = touch;
  c.detailed_frequency = detailed;
  c.touch_sensor_type = type;
  c.enable_stats = stats;
  return c;
}

// Picks the buffer set the rig allocates; None and any other type get motor buffers only.
BufferSetKind kind_of(Sensor t) {
  switch (t) {
    case Sensor::Capacitive: return BufferSetKind::Capacitive;
    case Sensor::Pressure: return BufferSetKind::Pressure;
    case Sensor::ArrayPressure: return BufferSetKind::ArrayPressure;
    default: return BufferSetKind::MotorOnly;
  }
}

// Runs the loop on this thread for `iterations` iterations of a collector
// whose pass never takes time on the fake clock (the last sleep of the last
// iteration stops it).
void run_iterations(DataCollector& c, uint64_t iterations, FakePacer& fake) {
  // Repeats the loop's pacing to count the sleeps in one iteration. The interval is 1e6 /
  // motor_frequency µs, slices are clamped to 1..5 ms, and ceil(interval / slice) slices fill an
  // interval. At 1 Hz that is 1 s in 5 ms slices, or 200 sleeps; at 1 kHz it is one.
  const auto interval = microseconds(1'000'000 / c.config.motor_frequency);
  const auto slice = std::clamp<Clock::duration>(interval, milliseconds(1), milliseconds(5));
  const size_t per_iteration = static_cast<size_t>((interval + slice - Clock::duration(1)) / slice);
  fake.on_sleep = [&] {
    // Counting sleeps works because passes take no fake time, so each iteration sleeps exactly
    // per_iteration times.
    if (fake.sleeps.size() == iterations * per_iteration) c.running.store(false);
  };
  run_data_collector(c, fake.pacer());
}

// Keeps the collector target's Info lines in order, so the start and stop lines can be compared as
// one list.
std::vector<std::string> info_lines(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.level == Level::Info && r.target == "qz_nimbal_sdk::nimbal::data_collector") out.push_back(r.message);
  }
  return out;
}

size_t count_at(const LogCapture& cap, Level level, const std::string& prefix) {
  size_t n = 0;
  // rfind(prefix, 0) == 0 is a starts-with test, and the bool adds 0 or 1.
  for (const auto& r : cap.records()) n += r.level == level && r.message.rfind(prefix, 0) == 0;
  return n;
}

std::string last_stats(const LogCapture& cap) {
  std::string last;
  // Keeps the last statistics line, the one logged when the loop stops.
  for (const auto& m : cap.messages())
    if (m.rfind("Collection Stats", 0) == 0) last = m;
  return last;
}

}  // namespace

TEST(CollectionLoop, StartLinesAndStopBeforeTheFirstIteration) {
  struct Case {
    uint8_t slave;
    DataCollectorConfig cfg;
    const char* started;
    const char* intervals;
  };
  // The intervals line shows the derived divisors. 100 Hz motor with 30 Hz touch gives every 3
  // (100/30 truncated), and touch above motor leaves motor only. 2000 Hz gives Motor=0ms since
  // 1000/2000 truncates. Hybrid appears only for Pressure with a detailed frequency no higher than
  // the motor's.
  const std::vector<Case> cases = {
      {1, config(1), "Data collector started: { slave_id: 1, motor_frequency: 1 }",
       "Collection intervals: Motor=1000ms (motor only)"},
      {1, config(2000), "Data collector started: { slave_id: 1, motor_frequency: 2000 }",
       "Collection intervals: Motor=0ms (motor only)"},
      {11, config(100, 10, 0, Sensor::Capacitive),
       "Data collector started: { slave_id: 11, motor_frequency: 100, touch_frequency: 10, touch_sensor_type: "
       "Capacitive }",
       "Collection intervals: Motor=10ms, Touch every 10 motor collections"},
      {11, config(100, 200, 0, Sensor::Capacitive),
       "Data collector started: { slave_id: 11, motor_frequency: 100, touch_frequency: 200, touch_sensor_type: "
       "Capacitive }",
       "Collection intervals: Motor=10ms (motor only)"},
      {14, config(100, 0, 0, Sensor::ArrayPressure),
       "Data collector started: { slave_id: 14, motor_frequency: 100, touch_sensor_type: ArrayPressure }",
       "Collection intervals: Motor=10ms (motor only)"},
      {12, config(100, 30, 0, Sensor::Pressure),
       "Data collector started: { slave_id: 12, motor_frequency: 100, touch_frequency: 30, touch_sensor_type: "
       "Pressure }",
       "Collection intervals: Motor=10ms, Touch every 3 motor collections"},
      {12, config(100, 10, 5, Sensor::Pressure),
       "Data collector started: { slave_id: 12, motor_frequency: 100, touch_frequency: 10, detailed_frequency: 5, "
       "touch_sensor_type: Pressure }",
       "Collection intervals: Motor=10ms, Summary every 10 motor collections, Detailed every 20 motor collections "
       "(Hybrid mode)"},
      {12, config(100, 0, 5, Sensor::Pressure),
       "Data collector started: { slave_id: 12, motor_frequency: 100, detailed_frequency: 5, touch_sensor_type: "
       "Pressure }",
       "Collection intervals: Motor=10ms, Summary every 0 motor collections, Detailed every 20 motor collections "
       "(Hybrid mode)"},
      {12, config(100, 10, 200, Sensor::Pressure),
       "Data collector started: { slave_id: 12, motor_frequency: 100, touch_frequency: 10, detailed_frequency: 200, "
       "touch_sensor_type: Pressure }",
       "Collection intervals: Motor=10ms, Touch every 10 motor collections"},
  };
  for (const Case& k : cases) {
    CollectorRig rig;
    auto c = rig.collector(k.slave, kind_of(k.cfg.touch_sensor_type), true, true, k.cfg);
    // With running already cleared, the loop logs its start lines, sees the stop before the first
    // iteration and exits without a request or a sleep.
    c->running.store(false);
    LogCapture cap;
    FakePacer fake;
    run_data_collector(*c, fake.pacer());
    // Statistics are logged even after zero iterations, as Loop: 0.
    const std::vector<std::string> want = {
        k.started, k.intervals, "Data collector stopped",
        "Collection Stats [Loop: 0] - Motor: success=0, errors=0, avg=0ms | Touch: success=0, errors=0, avg=0ms",
        "Data collector thread exiting"};
    EXPECT_EQ(info_lines(cap), want);
    EXPECT_EQ(rig.hand.model().request_count(), 0u);
    EXPECT_TRUE(fake.sleeps.empty());
  }
}

// Calls choose_pass directly for chosen iteration numbers. The summary and detailed flags decide
// which pressure buffers the rig creates, and that selects among Summary, Detailed and Hybrid.
TEST(CollectionLoop, PassSchedule) {
  CollectorRig rig;
  struct Case {
    DataCollectorConfig cfg;
    bool summary, detailed;
    std::vector<std::pair<uint64_t, PassKind>> at;  // iteration, pass
  };
  using P = PassKind;
  const auto T = Sensor::Pressure;
  // With touch 30 at 100 Hz, the touch pass lands on multiples of 3 (0, 3, 33). ArrayPressure at
  // equal frequency takes the vendor pass every iteration but falls back to motor above it. In
  // hybrid, multiples of 20 are Hybrid and other multiples of 10 are Summary.
  const std::vector<Case> cases = {
      {config(100), false, false, {{0, P::Motor}, {1, P::Motor}}},
      {config(100, 30, 0, Sensor::Capacitive), false, false,
       {{0, P::Touch}, {1, P::Motor}, {2, P::Motor}, {3, P::Touch}, {33, P::Touch}}},
      {config(100, 100, 0, Sensor::ArrayPressure), false, false, {{0, P::VendorTouch}, {1, P::VendorTouch}}},
      {config(100, 101, 0, Sensor::ArrayPressure), false, false, {{0, P::Motor}, {1, P::Motor}}},
      {config(100, 50, 0, T), true, false, {{0, P::Summary}, {1, P::Motor}, {2, P::Summary}}},
      {config(100, 50, 0, T), false, true, {{0, P::Detailed}, {1, P::Motor}, {2, P::Detailed}}},
      {config(100, 10, 5, T), true, true,
       {{0, P::Hybrid}, {5, P::Motor}, {10, P::Summary}, {20, P::Hybrid}, {30, P::Summary}, {40, P::Hybrid}}},
      {config(100, 0, 5, T), true, true, {{0, P::Detailed}, {10, P::Motor}, {20, P::Detailed}}},
      {config(100, 10, 200, T), true, true, {{0, P::Summary}, {10, P::Summary}, {20, P::Summary}}},
  };
  for (const Case& k : cases) {
    auto c = rig.collector(1, kind_of(k.cfg.touch_sensor_type), k.summary, k.detailed, k.cfg);
    // te and detailed_every are the same divisors the loop derives at start.
    const uint32_t te = touch_every(k.cfg.touch_sensor_type, k.cfg.motor_frequency, k.cfg.touch_frequency);
    for (const auto& [n, want] : k.at) {
      EXPECT_EQ(choose_pass(*c, n, te, detailed_every(k.cfg)), want)
          << k.cfg.motor_frequency << "/" << k.cfg.touch_frequency << "/" << k.cfg.detailed_frequency << " n=" << n;
    }
  }
}

TEST(CollectionLoop, HybridCollectorReadsOnScheduleFromTheHand) {
  CollectorRig rig;
  auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure, true, true,
                         config(100, 10, 5, Sensor::Pressure));
  FakePacer fake;
  run_iterations(*c, 31, fake);
  std::vector<uint16_t> want;
  // Iterations 0..30 put summary reads at 0, 10, 20 and 30 and detailed reads at 0 and 20. Each
  // follows that iteration's motor read.
  for (int n = 0; n < 31; ++n) {
    want.push_back(kMotorAddress);
    if (n % 10 == 0) want.push_back(kSummaryAddress);
    if (n % 20 == 0) want.push_back(kDetailAddress);
  }
  std::vector<uint16_t> heard;
  for (const auto& r : rig.hand.model().requests()) heard.push_back(r.address);
  EXPECT_EQ(heard, want);
  EXPECT_EQ(rig.motor_len(), 31u);
  EXPECT_EQ(rig.summary_len(0), 4u);
  EXPECT_EQ(rig.detailed_len(5), 2u);
}

TEST(CollectionLoop, OneHertzSleepsInFiveMillisecondSlicesToTheDeadline) {
  CollectorRig rig;
  auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1));
  FakePacer fake;
  const Clock::time_point start = fake.t;
  run_iterations(*c, 2, fake);
  ASSERT_EQ(fake.sleeps.size(), 400u);
  // Two one-second iterations of 200 slices each; with no pass time, each deadline is exactly 5 ms
  // after the previous one from start.
  for (size_t i = 0; i < fake.sleeps.size(); ++i) EXPECT_EQ(fake.sleeps[i], start + milliseconds(5) * (i + 1)) << i;
  EXPECT_EQ(rig.hand.model().request_count(), 2u);
}

TEST(CollectionLoop, StopIsSeenBeforeTheNextSlice) {
  CollectorRig rig;
  auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1));
  LogCapture cap;
  FakePacer fake;
  std::vector<std::string> events;
  // The stop is raised inside the third slice of the first interval. The loop must return without
  // a fourth slice, after the one read it made first.
  fake.on_sleep = [&] {
    events.push_back("slice");
    if (fake.sleeps.size() == 3) {
      c->running.store(false);
      events.push_back("stop");
    }
  };
  run_data_collector(*c, fake.pacer());
  events.push_back("loop returned");
  EXPECT_EQ(events, (std::vector<std::string>{"slice", "slice", "slice", "stop", "loop returned"}));
  EXPECT_EQ(rig.hand.model().request_count(), 1u);
  EXPECT_TRUE(cap.contains(Level::Info, "Data collector stopped"));
}

TEST(CollectionLoop, LateWakeUpsDoNotAddUp) {
  // Each sleep overshoots by 0.3 ms; the deadlines stay one interval apart.
  CollectorRig rig;
  auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1000));
  FakePacer fake;
  // After waking at start + 1.3 ms, the loop still targets start + 2 ms next, which the comparison
  // with start + (i+1) ms checks.
  fake.lateness = microseconds(300);
  const Clock::time_point start = fake.t;
  run_iterations(*c, 50, fake);
  ASSERT_EQ(fake.sleeps.size(), 50u);
  for (size_t i = 0; i < fake.sleeps.size(); ++i) EXPECT_EQ(fake.sleeps[i], start + milliseconds(1) * (i + 1)) << i;
  EXPECT_EQ(rig.hand.model().request_count(), 50u);
}

TEST(CollectionLoop, LostTimeIsNotMadeUp) {
  CollectorRig rig;
  {
    // A wake-up a whole interval late: the next iteration starts then, and
    // still lasts its full interval.
    auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1000));
    FakePacer fake;
    // Woken 5 ms past each deadline, the next deadline is that wake-up plus 1 ms, so deadlines are
    // 6 ms apart.
    fake.lateness = milliseconds(5);
    run_iterations(*c, 5, fake);
    ASSERT_EQ(fake.sleeps.size(), 5u);
    for (size_t i = 1; i < fake.sleeps.size(); ++i) EXPECT_EQ(fake.sleeps[i] - fake.sleeps[i - 1], milliseconds(6));
  }
  {
    // Passes longer than the interval: the next iteration follows at once,
    // no sleep at all.
    auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1000));
    FakePacer fake;
    // Each reading adds 1.5 ms, so an iteration's two readings spend 3 ms against a 1 ms interval.
    // The deadline is always past, and 40 readings end the loop after 20 reads.
    fake.step = microseconds(1500);
    size_t readings = 0;
    fake.on_now = [&] {
      if (++readings == 40) c->running.store(false);
    };
    rig.hand.model().clear_requests();
    run_data_collector(*c, fake.pacer());
    EXPECT_TRUE(fake.sleeps.empty());
    EXPECT_EQ(rig.hand.model().request_count(), 20u);  // two readings per iteration
  }
  {
    // Above 1 MHz the interval is 0: never a sleep.
    auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(2'000'000));
    FakePacer fake;
    size_t readings = 0;
    fake.on_now = [&] {
      if (++readings == 10) c->running.store(false);
    };
    run_data_collector(*c, fake.pacer());
    EXPECT_TRUE(fake.sleeps.empty());
  }
}

TEST(CollectionLoop, NoBurstOfReadsAfterASlowPass) {
  // At 1 kHz the fourth pass takes 5.5 ms on the loop's clock. The next read
  // follows at once and each later one a full interval after the one before:
  // the four lost passes are not made up.
  CollectorRig rig;
  auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1000));
  FakePacer fake;
  const Clock::time_point start = fake.t;
  std::vector<int64_t> reads;  // the loop clock at each motor read, in µs
  // Stamps each read when the request count first grows. After the fourth read the clock jumps 5.5
  // ms, so the fifth read lands at 3000 + 5500 = 8500 µs and later ones every 1000 µs.
  fake.on_now = [&] {
    const size_t heard = rig.hand.model().request_count();
    if (heard == reads.size()) return;
    reads.push_back(std::chrono::duration_cast<microseconds>(fake.t - start).count());
    if (heard == 4) fake.t += microseconds(5500);
    // The tenth request stops the loop, so exactly ten reads are stamped.
    if (heard == 10) c->running.store(false);
  };
  run_data_collector(*c, fake.pacer());
  const std::vector<int64_t> want = {0, 1000, 2000, 3000, 8500, 9500, 10500, 11500, 12500, 13500};
  EXPECT_EQ(reads, want);
  EXPECT_EQ(rig.hand.model().request_count(), 10u);
}

TEST(CollectionLoop, ErrorLinesAreThrottled) {
  struct Case {
    const char* name;
    uint8_t slave;
    DataCollectorConfig cfg;
    uint64_t iterations;
    Level level;
    const char* prefix;
    size_t lines;
  };
  // Every reply is an exception, so every iteration fails. 250 motor failures yield 3 warning
  // lines and 25 combined failures yield 3 error lines.
  const std::vector<Case> cases = {
      {"motor pass", kBasicSlave, config(1000), 250, Level::Warn, "Motor data collection error: ", 3},
      {"combined pass, motor read fails", kPressureSlave, config(1000, 1000, 0, Sensor::Pressure), 25,
       Level::Error, "Combined motor+pressure summary collection error: ", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CollectorRig rig;
    rig.hand.model().add_fault(k.slave, Fault::exception(4), sim::kAlways);
    auto c = rig.collector(k.slave, kind_of(k.cfg.touch_sensor_type), true, false, k.cfg);
    LogCapture cap;
    FakePacer fake;
    run_iterations(*c, k.iterations, fake);
    EXPECT_EQ(count_at(cap, k.level, k.prefix), k.lines);
    // One request per iteration: after a failed motor read, the combined pass does not go on to
    // the sensor read.
    EXPECT_EQ(rig.hand.model().request_count(), k.iterations);
  }
}

TEST(CollectionLoop, EachReadIsBookedWhereItBelongs) {
  struct Case {
    const char* name;
    uint8_t slave;
    DataCollectorConfig cfg;
    bool summary, detailed;
    std::vector<Fault> faults_per_iteration;
    std::string stats;  // the final line, avg fields left out
    size_t error_lines;
  };
  // A zero delay lets a request succeed while still using up its place in the queued faults.
  const Fault ok = Fault::delayed(milliseconds(0));
  const Fault ex = Fault::exception(4);
  const auto P = Sensor::Pressure;
  const std::vector<Case> cases = {
      {"sensor read fails, motor read succeeds", kPressureSlave, config(1000, 1000, 0, P), true, false, {ok, ex},
       "Collection Stats [Loop: 25] - Motor: success=25, errors=0, avg=_ | Touch: success=0, errors=25, avg=_", 3},
      {"slave without the sensor", kBasicSlave, config(1000, 1000, 0, P), true, false, {ok},
       "Collection Stats [Loop: 25] - Motor: success=25, errors=0, avg=_ | Touch: success=0, errors=25, avg=_", 3},
      {"motor read fails: no sensor read", kPressureSlave, config(1000, 1000, 0, P), true, false, {ex},
       "Collection Stats [Loop: 25] - Motor: success=0, errors=25, avg=_ | Touch: success=0, errors=0, avg=_", 3},
      {"detailed collector books under Touch", kPressureSlave, config(1000, 1000, 0, P), false, true, {ok, ok},
       "Collection Stats [Loop: 25] - Motor: success=25, errors=0, avg=_ | Touch: success=25, errors=0, avg=_", 0},
      {"hybrid whose detailed reads all fail", kPressureSlave, config(1000, 1000, 1000, P), true, true, {ok, ok, ex},
       "Collection Stats [Loop: 25] - Motor: success=25, errors=0, avg=_ | Summary: success=25, errors=0, avg=_ | "
       "Detailed: success=0, errors=25, avg=_",
       3},
      {"hybrid whose summary reads fail", kPressureSlave, config(1000, 1000, 1000, P), true, true, {ok, ex, ok},
       "Collection Stats [Loop: 25] - Motor: success=25, errors=0, avg=_ | Summary: success=0, errors=25, avg=_ | "
       "Detailed: success=25, errors=0, avg=_",
       3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CollectorRig rig;
    for (int i = 0; i < 25; ++i)
      for (const Fault& f : k.faults_per_iteration) rig.hand.model().add_fault(k.slave, f);
    auto c = rig.collector(k.slave, BufferSetKind::Pressure, k.summary, k.detailed, k.cfg);
    LogCapture cap;
    FakePacer fake;
    run_iterations(*c, 25, fake);
    std::string line = last_stats(cap);
    // Each avg value varies between runs, so it is replaced with _. Searching again from at + 4
    // skips the avg= just handled.
    for (size_t at = line.find("avg="); at != std::string::npos; at = line.find("avg=", at + 4)) {
      const size_t end = line.find("ms", at);
      // gcc 12 at -O3 takes the copy inside string::replace for an overlapping one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      line.replace(at + 4, end + 2 - (at + 4), "_");
#pragma GCC diagnostic pop
    }
    EXPECT_EQ(line, k.stats);
    // For the three combined-pass failure cases, 25 failures give 3 error lines whichever read
    // failed.
    EXPECT_EQ(count_at(cap, Level::Error, "Combined motor+pressure"), k.error_lines);
  }
}

TEST(CollectionLoop, StoppedMotorPassIsLoggedAtDebugAndNotCounted) {
  CollectorRig rig;
  auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1000));
  // The hand holds the reply back until the stop has been made.
  rig.hand.model().add_fault(1, Fault::delayed(milliseconds(40)));
  LogCapture cap;
  FakePacer fake;
  std::thread stopper([&] {
    while (rig.hand.model().request_count() == 0) std::this_thread::yield();
    c->running.store(false);
  });
  run_data_collector(*c, fake.pacer());
  stopper.join();
  EXPECT_EQ(count_at(cap, Level::Debug, "Motor collection stopped: Collector stopped"), 1u);
  EXPECT_EQ(count_at(cap, Level::Warn, "Motor data collection error"), 0u);
  // Loop: 1 counts the iteration, but neither success nor errors is incremented.
  EXPECT_EQ(last_stats(cap),
            "Collection Stats [Loop: 1] - Motor: success=0, errors=0, avg=0ms | Touch: success=0, errors=0, avg=0ms");
  EXPECT_EQ(rig.motor_len(), 0u);
}

namespace {
// Fails every read at once with -1.
int failing_read(uint8_t, uint16_t, uint16_t*, uint16_t) { return -1; }
}  // namespace

TEST(CollectionLoop, PeriodicStatisticsOnlyWhenEnabled) {
  // Reads fail at once through the host's read callback, so 10,000
  // iterations go quickly.
  set_modbus_read_input_callback(&failing_read);
  // Restores the default read path on scope exit, even if the test body leaves early.
  struct Reset {
    ~Reset() { set_modbus_read_input_callback(nullptr); }
  } reset;
  for (bool stats : {false, true}) {
    CollectorRig rig;
    auto c = rig.collector(1, BufferSetKind::MotorOnly, false, false, config(1000, 0, 0, Sensor::None, stats));
    LogCapture cap;
    FakePacer fake;
    run_iterations(*c, 10'001, fake);
    // The statistics line at iteration 10000 appears only with enable_stats, while the final line
    // on stop appears either way.
    EXPECT_EQ(cap.count("Collection Stats [Loop: 10000] - Motor: success=0, errors=10000, avg=0ms | Touch: "
                        "success=0, errors=0, avg=0ms"),
              stats ? 1u : 0u);
    EXPECT_EQ(last_stats(cap),
              "Collection Stats [Loop: 10001] - Motor: success=0, errors=10001, avg=0ms | Touch: success=0, errors=0, "
              "avg=0ms");
    // 10001 failures give 101 warnings, in line with the 3 warnings for 250 failures in
    // ErrorLinesAreThrottled.
    EXPECT_EQ(count_at(cap, Level::Warn, "Motor data collection error: "), 101u);
  }
}
