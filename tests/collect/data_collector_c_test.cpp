// The collector's C functions against the simulated hand on a
// pseudo-terminal: constructors, lifecycle, every collector mode with the
// buffers drained from the host while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "collect/buffer_items.h"
#include "collect/collector_thread.h"
#include "connect/device_handler.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "foundation/thread_name.h"
#include "ops/array_pressure.h"
#include "ops/motor_status.h"
#include "ops/touch_sensor.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/canfd_hand.h"
#include "sim/modbus_hand_model.h"
#include "sim/sim_modbus_hand.h"
#include "support/threads.h"

namespace n = nimbal;
using n::Level;
using n::LogCapture;
using n::sim::RegisterKind;

namespace {

// Slave ids of the four simulated units. Rig gives each its own hardware type, so each collector
// mode can be pointed at a unit of the matching kind.
constexpr uint8_t kBasic = 1, kTouch = 11, kPressure = 12, kArray = 14;
// Start addresses whose requests heard() counts. The tests tell the collector modes apart by which
// of these addresses each pass reads.
constexpr uint16_t kMotorAddress = 2000, kSummaryAddress = 6001, kDetailAddress = 6010, kTouchAddress = 4200,
                   kArrayAddress = 8100;

// The hand, a handle to it and one buffer of each kind.
class Rig {
 public:
  // The simulated hand is built with all four slaves before the body runs, so hand.path() already
  // names the device that modbus_open connects to.
  Rig()
      : hand({{kBasic, n::HardwareType::Tesso2Basic},
              {kTouch, n::HardwareType::Tesso2Touch},
              {kPressure, n::HardwareType::Tesso2TouchPressure},
              {kArray, n::HardwareType::Tesso2TouchArrayPressure}}) {
    handle = modbus_open(hand.path().c_str(), 115200);
    // Only three slaves get a hardware type on the handle. kBasic is left unset here, and the
    // refused-slave test sets it itself.
    nimbal_set_hardware_type(handle, kTouch, HW_TESSO2_TOUCH);
    nimbal_set_hardware_type(handle, kPressure, HW_TESSO2_TOUCH_PRESSURE);
    nimbal_set_hardware_type(handle, kArray, HW_TESSO2_TOUCH_ARRAY_PRESSURE);
  }
  // The buffers are freed before the handle is closed. A test that releases a buffer or the handle
  // early stores null in that field in place of the freed pointer.
  ~Rig() {
    motor_buffer_free(motor);
    touch_buffer_free(touch);
    pressure_summary_buffer_free(summary);
    pressure_detailed_buffer_free(detailed);
    array_pressure_touch_buffer_free(array);
    if (handle != nullptr) modbus_close(handle);
  }

  // Counts every logged request, from any slave, whose start address matches. The tests compare
  // this with how many items reached a buffer, so an earlier clear_requests() limits the count to
  // later reads.
  size_t heard(uint16_t address) {
    size_t k = 0;
    for (const auto& r : hand.model().requests()) k += r.address == address;
    return k;
  }

  // Declared first, so it is destroyed after everything else, once the destructor body has already
  // closed the handle that talks to it.
  n::sim::SimModbusHand hand;
  DeviceHandler* handle = nullptr;
  MotorBuffer* motor = motor_buffer_new(100);
  TouchBuffer* touch = touch_buffer_new(100);
  PressureSummaryBuffer* summary = pressure_summary_buffer_new(100);
  PressureDetailedBuffer* detailed = pressure_detailed_buffer_new(100);
  ArrayPressureBuffer* array = array_pressure_touch_buffer_new(100);
};

// What the host drained, kept whole.
struct Drained {
  // Each from() call appends here, so these vectors hold everything popped over a whole run: one
  // queue per finger for touch, and one per channel for summary and detailed.
  std::vector<CMotorStatusData> motor;
  std::array<std::vector<CTouchFingerItem>, 5> touch;
  std::array<std::vector<uint16_t>, 6> summary;
  std::array<std::vector<CPressureDetailedItem>, 6> detailed;
  std::vector<CArrayPressureTouchData> array;

  // Makes one pop_all on each buffer into static scratch rows of 64 items. Anything beyond 64 per
  // queue stays in the buffer for the next call. The scratch is shared by every Drained, and here
  // it is only used from the test thread.
  void from(Rig& rig) {
    static CMotorStatusData m[64];
    size_t got = 0;
    // A nonzero return means nothing is appended. On 0, got holds how many of the 64 slots were
    // filled.
    if (motor_buffer_pop_all(rig.motor, m, 64, &got) == 0) motor.insert(motor.end(), m, m + got);
    static CTouchFingerItem t[5][64];
    // One output row and one capacity per finger. tn[f] receives that finger's count.
    CTouchFingerItem* tout[5] = {t[0], t[1], t[2], t[3], t[4]};
    const size_t tmax[5] = {64, 64, 64, 64, 64};
    size_t tn[5] = {};
    if (touch_buffer_pop_all(rig.touch, tout, tmax, tn) == 0)
      for (size_t f = 0; f < 5; ++f) touch[f].insert(touch[f].end(), t[f], t[f] + tn[f]);
    static uint16_t s[6][64];
    uint16_t* sout[6] = {s[0], s[1], s[2], s[3], s[4], s[5]};
    const size_t smax[6] = {64, 64, 64, 64, 64, 64};
    size_t sn[6] = {};
    if (pressure_summary_buffer_pop_all(rig.summary, sout, smax, sn) == 0)
      for (size_t c = 0; c < 6; ++c) summary[c].insert(summary[c].end(), s[c], s[c] + sn[c]);
    static CPressureDetailedItem d[6][64];
    CPressureDetailedItem* dout[6] = {d[0], d[1], d[2], d[3], d[4], d[5]};
    size_t dn[6] = {};
    // Detailed uses the same per-channel capacities as summary, since both have six channels of
    // 64.
    if (pressure_detailed_buffer_pop_all(rig.detailed, dout, smax, dn) == 0)
      for (size_t c = 0; c < 6; ++c) detailed[c].insert(detailed[c].end(), d[c], d[c] + dn[c]);
    static CArrayPressureTouchData a[64];
    // This pop returns its count directly. Zero or a negative result appends nothing.
    const int32_t an = array_pressure_touch_buffer_pop_all(rig.array, a, 64);
    if (an > 0) array.insert(array.end(), a, a + an);
  }
  // Every sensor read fills all fingers or channels at once, so finger 0, channel 0 and the array
  // list each grow by one per read. In hybrid mode both summary and detailed reads add to this
  // total.
  size_t sensor_readings() const {
    return touch[0].size() + summary[0].size() + detailed[0].size() + array.size();
  }
};

// Polls f up to 5000 times, 2 ms apart, which is at least 10 s. It then tries once more and
// returns that result. A condition that turns true after about 30 ms returns after roughly 15
// polls.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

size_t count_of(const LogCapture& cap, const std::string& message) { return cap.count(message); }

// Every motor read the hand answered became one item, except that a motor
// pass which finds its collector stopped after the read drops it: at most
// one read per stop.
void expect_reads_became_items(size_t items, size_t heard, size_t stops) {
  EXPECT_LE(items, heard);
  // The min stops the unsigned subtraction from wrapping when items exceeds heard. Example: 40
  // items and 41 reads with one stop passes. 40 items and 43 reads fails.
  EXPECT_LE(heard - std::min(items, heard), stops);
}

}  // namespace

// ---- Constructors and lifecycle -----------------------------------------------------------

TEST(DataCollectorC, ConstructorsRefuseMissingArguments) {
  // Each refused call differs from a valid one in one argument: a null handle, a null motor or
  // sensor buffer, or a motor frequency of 0.
  Rig rig;
  DeviceHandler* h = rig.handle;
  LogCapture cap;
  EXPECT_EQ(data_collector_new_basic(nullptr, rig.motor, 1, 100, 0), nullptr);
  EXPECT_EQ(data_collector_new_basic(h, nullptr, 1, 100, 0), nullptr);
  EXPECT_EQ(data_collector_new_basic(h, rig.motor, 1, 0, 0), nullptr);
  EXPECT_EQ(data_collector_new_capacitive(h, rig.motor, nullptr, 1, 100, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_capacitive(h, nullptr, rig.touch, 1, 100, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_capacitive(h, rig.motor, rig.touch, 1, 0, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_summary(h, rig.motor, nullptr, 1, 100, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_summary(nullptr, rig.motor, rig.summary, 1, 100, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_detailed(h, rig.motor, nullptr, 1, 100, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_detailed(h, rig.motor, rig.detailed, 1, 0, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_hybrid(h, rig.motor, rig.summary, nullptr, 1, 100, 10, 5, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_hybrid(h, rig.motor, nullptr, rig.detailed, 1, 100, 10, 5, 0), nullptr);
  EXPECT_EQ(data_collector_new_pressure_hybrid(h, rig.motor, rig.summary, rig.detailed, 1, 0, 10, 5, 0), nullptr);
  EXPECT_EQ(data_collector_new_array_pressure(h, rig.motor, nullptr, 1, 100, 10, 0), nullptr);
  EXPECT_EQ(data_collector_new_array_pressure(h, nullptr, rig.array, 1, 100, 10, 0), nullptr);
  // Any slave id and a motor frequency of 1 are taken; nothing runs yet.
  DataCollectorHandle* made[] = {
      data_collector_new_basic(h, rig.motor, 250, 1, 0),
      data_collector_new_capacitive(h, rig.motor, rig.touch, 1, 100, 10, 1),
      data_collector_new_pressure_summary(h, rig.motor, rig.summary, 1, 100, 10, 0),
      data_collector_new_pressure_detailed(h, rig.motor, rig.detailed, 1, 100, 10, 0),
      data_collector_new_pressure_hybrid(h, rig.motor, rig.summary, rig.detailed, 1, 100, 10, 5, 0),
      data_collector_new_array_pressure(h, rig.motor, rig.array, 1, 100, 10, 0)};
  // None of these was started. Each must report not running and can be freed straight away.
  for (DataCollectorHandle* c : made) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(data_collector_is_running(c), 0);
    EXPECT_EQ(data_collector_wait(c), 0);  // never started: returns at once
    data_collector_free(c);
  }
  // Neither refused nor unstarted collectors log a line or send a request to the hand.
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(rig.hand.model().request_count(), 0u);
}

// Every collector call returns -1 on a null collector, and freeing null returns without effect.
TEST(DataCollectorC, NullCollector) {
  EXPECT_EQ(data_collector_start(nullptr), -1);
  EXPECT_EQ(data_collector_stop(nullptr), -1);
  EXPECT_EQ(data_collector_wait(nullptr), -1);
  EXPECT_EQ(data_collector_is_running(nullptr), -1);
  data_collector_free(nullptr);
}

TEST(DataCollectorC, StartStopWaitAndRestart) {
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 200, 0);
  ASSERT_NE(c, nullptr);
  // Stopping a collector that never ran still returns 0, but logs no stop line.
  EXPECT_EQ(data_collector_stop(c), 0);  // not running: no line
  EXPECT_EQ(count_of(cap, "Data collector stop signal sent"), 0u);

  EXPECT_EQ(data_collector_start(c), 0);
  EXPECT_EQ(data_collector_is_running(c), 1);
  // A second start while running returns 0, starts no second thread and logs no "already running"
  // line, as checked below.
  EXPECT_EQ(data_collector_start(c), 0);  // occupied slot: nothing more
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(rig.motor) >= 3; }));
  EXPECT_EQ(data_collector_stop(c), 0);
  EXPECT_EQ(data_collector_is_running(c), 0);
  // The stopped thread has not been joined yet and still holds the slot, so this start returns 0
  // but leaves the collector stopped.
  EXPECT_EQ(data_collector_start(c), 0);  // stopped but not waited for: stays stopped
  EXPECT_EQ(data_collector_is_running(c), 0);
  EXPECT_EQ(data_collector_wait(c), 0);
  EXPECT_EQ(count_of(cap, "Data collector started: { slave_id: 1, motor_frequency: 200 }"), 1u);
  EXPECT_EQ(count_of(cap, "Data collector thread exiting"), 1u);
  EXPECT_EQ(count_of(cap, "Data collector stop signal sent"), 1u);
  EXPECT_EQ(count_of(cap, "Data collector is already running"), 0u);

  // stop, wait, start: a new loop with fresh statistics.
  const size_t before = rig.heard(kMotorAddress);
  EXPECT_EQ(data_collector_start(c), 0);
  EXPECT_EQ(data_collector_is_running(c), 1);
  ASSERT_TRUE(eventually([&] { return rig.heard(kMotorAddress) >= before + 3; }));
  // Freeing a running collector stops it and joins its thread, so the second exit line is already
  // logged when the counts are read.
  data_collector_free(c);
  EXPECT_EQ(count_of(cap, "Data collector started: { slave_id: 1, motor_frequency: 200 }"), 2u);
  EXPECT_EQ(count_of(cap, "Data collector thread exiting"), 2u);
  // Every motor read went into the buffer but one the stop overtook.
  expect_reads_became_items(motor_buffer_len(rig.motor), rig.heard(kMotorAddress), 2);
  // Every log line that begins with "Data collector" must carry the same target.
  for (const auto& r : cap.records()) {
    if (r.message.rfind("Data collector", 0) == 0) {
      EXPECT_EQ(r.target, "qz_nimbal_sdk::nimbal::data_collector");
    }
  }
}

namespace {
// A thread starter that throws the error a system raises when it cannot create a thread, so start
// meets a failed spawn.
std::thread refused_thread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
}  // namespace

TEST(DataCollectorC, RefusedThreadLeavesItStoppedAndALaterStartRuns) {
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 200, 0);
  ASSERT_NE(c, nullptr);
  // Installed before the start. The Reset object restores the default starter even if an assertion
  // returns early.
  n::set_collector_thread_starter(&refused_thread);
  struct Reset {
    ~Reset() { n::set_collector_thread_starter(nullptr); }
  } reset;
  // A failed spawn makes start return -1, leaves the collector stopped, logs no start line and
  // leaves no thread for wait to join.
  EXPECT_EQ(data_collector_start(c), -1);
  EXPECT_EQ(data_collector_is_running(c), 0);
  EXPECT_EQ(data_collector_wait(c), 0);  // no thread to wait for
  EXPECT_EQ(count_of(cap, "Data collector started: { slave_id: 1, motor_frequency: 200 }"), 0u);

  // With the default starter back, the same collector starts normally, so the failed attempt left
  // no slot occupied.
  n::set_collector_thread_starter(nullptr);
  EXPECT_EQ(data_collector_start(c), 0);
  EXPECT_EQ(data_collector_is_running(c), 1);
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(rig.motor) >= 3; }));
  data_collector_free(c);
  EXPECT_EQ(count_of(cap, "Data collector is already running"), 0u);
  EXPECT_EQ(count_of(cap, "Data collector started: { slave_id: 1, motor_frequency: 200 }"), 1u);
  EXPECT_EQ(count_of(cap, "Data collector thread exiting"), 1u);
}

TEST(DataCollectorC, StopWhilePacingEndsWithoutAnotherPass) {
  // At 1 Hz the collector spends its time in 5 ms sleeps after the first pass.
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 1, 0);
  ASSERT_EQ(data_collector_start(c), 0);
  // Exactly one item means only the first pass has run when the stop is sent.
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(rig.motor) == 1; }));
  EXPECT_EQ(data_collector_stop(c), 0);
  EXPECT_EQ(data_collector_wait(c), 0);
  // A single motor request shows the stop ended the sleeps before a second pass came due.
  EXPECT_EQ(rig.heard(kMotorAddress), 1u);
  const auto messages = cap.messages();
  // Gives the index of the first matching message, or the list's size if it is missing, so a
  // missing line fails the ordering checks.
  const auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Data collector stop signal sent"), at("Data collector stopped"));
  EXPECT_LT(at("Data collector stopped"), at("Data collector thread exiting"));
  size_t stats = 0;
  // Only the start of each stats line is compared. Loop 1 must be reported once, with one success
  // and no errors.
  for (const auto& m : messages) stats += m.rfind("Collection Stats [Loop: 1] - Motor: success=1, errors=0,", 0) == 0;
  EXPECT_EQ(stats, 1u);
  data_collector_free(c);
}

TEST(DataCollectorC, RefusedSlaveFailsEveryPassAndKeepsRunning) {
  Rig rig;
  // Marking kBasic as a basic unit makes the pressure half of every pass fail, while its motor
  // reads still succeed.
  nimbal_set_hardware_type(rig.handle, kBasic, HW_TESSO2_BASIC);
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_pressure_summary(rig.handle, rig.motor, rig.summary, kBasic, 500, 500, 0);
  ASSERT_EQ(data_collector_start(c), 0);
  // Twelve motor items show at least twelve passes ran despite an error in each one, and the
  // collector is still running.
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(rig.motor) >= 12; }));
  EXPECT_EQ(data_collector_is_running(c), 1);
  data_collector_free(c);
  EXPECT_TRUE(cap.contains(Level::Error,
                           "Combined motor+pressure summary collection error: Operation requires Pressure Tactile "
                           "sensor device"));
  // got starts at 9, so a call that did not write it would be noticed. A count of 0 shows that no
  // summary item was ever stored.
  uint16_t v[1];
  size_t got = 9;
  EXPECT_EQ(pressure_summary_buffer_pop_finger(rig.summary, 0, v, 1, &got), 0);
  EXPECT_EQ(got, 0u);
}

// ---- Running collectors, drained by the host -------------------------------------------------

TEST(DataCollectorConcurrency, EveryModeWhileTheHostDrains) {
  // sensor_address is 0 for the basic mode. second_address is set only for hybrid. make builds the
  // collector for the fresh Rig of each case.
  struct Case {
    const char* name;
    uint16_t sensor_address;  // 0: no sensor reads
    uint16_t second_address;  // the hybrid's detailed read
    std::function<DataCollectorHandle*(Rig&)> make;
  };
  const std::vector<Case> cases = {
      {"basic", 0, 0, [](Rig& r) { return data_collector_new_basic(r.handle, r.motor, kBasic, 500, 1); }},
      {"capacitive", kTouchAddress, 0,
       [](Rig& r) { return data_collector_new_capacitive(r.handle, r.motor, r.touch, kTouch, 500, 250, 1); }},
      {"summary", kSummaryAddress, 0,
       [](Rig& r) {
         return data_collector_new_pressure_summary(r.handle, r.motor, r.summary, kPressure, 500, 250, 1);
       }},
      {"detailed", kDetailAddress, 0,
       [](Rig& r) {
         return data_collector_new_pressure_detailed(r.handle, r.motor, r.detailed, kPressure, 500, 250, 1);
       }},
      {"hybrid", kSummaryAddress, kDetailAddress,
       [](Rig& r) {
         return data_collector_new_pressure_hybrid(r.handle, r.motor, r.summary, r.detailed, kPressure, 500, 250, 100,
                                                   1);
       }},
      {"array pressure", kArrayAddress, 0,
       [](Rig& r) { return data_collector_new_array_pressure(r.handle, r.motor, r.array, kArray, 500, 250, 1); }},
  };
  // Each case gets its own Rig, so the request log and all buffers start empty.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    // The slave follows the sensor address: touch reads go to kTouch, array reads to kArray,
    // summary or detailed reads to kPressure, and the basic mode uses kBasic.
    const uint8_t slave = k.sensor_address == 0               ? kBasic
                          : k.sensor_address == kTouchAddress ? kTouch
                          : k.sensor_address == kArrayAddress ? kArray
                                                              : kPressure;
    // Expected values are read once before the collector starts. Every later item is compared with
    // them, so the test relies on the simulated registers not changing during the run.
    CMotorStatusData* want_motor = nimbal_get_motor_status(rig.handle, slave);
    ASSERT_NE(want_motor, nullptr);
    // Touch and array expectations are read through the ops layer under the context lock. For
    // other slaves they are default-constructed and never compared.
    const auto want_touch = rig.handle->ctx->with_lock(
        [&](n::DeviceContext& c) { return slave == kTouch ? n::ops::get_touch_sensor_status(c, slave) : decltype(n::ops::get_touch_sensor_status(c, slave)){}; });
    const auto want_array = rig.handle->ctx->with_lock([&](n::DeviceContext& c) {
      return slave == kArray ? n::ops::get_array_pressure_status(c, slave) : n::ops::ArrayPressureTouchData{};
    });
    // Clearing the log keeps the reads for the expected values out of heard(), so heard() counts
    // only what the collector asked for.
    rig.hand.model().clear_requests();

    DataCollectorHandle* c = k.make(rig);
    ASSERT_NE(c, nullptr);
    Drained d;
    ASSERT_EQ(data_collector_start(c), 0);
    // The host drains while the collector appends.
    while (d.motor.size() < 40 || (k.sensor_address != 0 && d.sensor_readings() < 8)) {
      d.from(rig);
      std::this_thread::yield();
    }
    // After stop and wait the thread has ended. The last from() picks up whatever it appended
    // before exiting.
    EXPECT_EQ(data_collector_stop(c), 0);
    EXPECT_EQ(data_collector_wait(c), 0);
    d.from(rig);
    data_collector_free(c);

    // Every read the hand answered became exactly one item, in order.
    expect_reads_became_items(d.motor.size(), rig.heard(kMotorAddress), 1);
    // Each motor item must equal, byte for byte, the status read before the run.
    for (const auto& m : d.motor) EXPECT_EQ(0, std::memcmp(&m, want_motor, sizeof m));
    free_motor_status_data(want_motor);
    // The number of reads at the mode's main sensor address. Each read must have produced exactly
    // one item in every finger or channel.
    const size_t sensor_reads = k.sensor_address == 0 ? 0 : rig.heard(k.sensor_address);
    if (k.sensor_address == 0) {
      EXPECT_EQ(d.sensor_readings(), 0u);
    }
    if (k.sensor_address == kTouchAddress) {
      for (size_t f = 0; f < 5; ++f) {
        ASSERT_EQ(d.touch[f].size(), sensor_reads);
        for (const auto& item : d.touch[f]) {
          // Only these three fields of each finger item are compared with the converted
          // expectation.
          const CTouchFingerItem w = n::touch_item_to_c_data(want_touch[f]);
          EXPECT_EQ(item.normal1, w.normal1); EXPECT_EQ(item.mutual_proximity, w.mutual_proximity);
          EXPECT_EQ(item.status, w.status);
        }
      }
    }
    if (k.sensor_address == kArrayAddress) {
      ASSERT_EQ(d.array.size(), sensor_reads);
      // The expected array item is built once, by the same conversion path the buffer items go
      // through.
      const CArrayPressureTouchData w = n::array_pressure_to_c_data(n::array_pressure_item(want_array));
      for (const auto& a : d.array) EXPECT_EQ(0, std::memcmp(&a, &w, sizeof a));
    }
    if (k.sensor_address == kSummaryAddress) {
      for (size_t ch = 0; ch < 6; ++ch) {
        // Channel ch holds input register kSummaryAddress + ch. For example, channel 2 is compared
        // with register 6003 of kPressure.
        ASSERT_EQ(d.summary[ch].size(), sensor_reads);
        for (uint16_t v : d.summary[ch])
          EXPECT_EQ(v, rig.hand.model().get(kPressure, RegisterKind::Input, static_cast<uint16_t>(kSummaryAddress + ch)));
      }
    }
    // Both detailed and hybrid modes read the detailed block at kDetailAddress.
    const uint16_t detail_at = k.sensor_address == kDetailAddress ? kDetailAddress : k.second_address;
    if (detail_at == kDetailAddress) {
      // 91 registers from 6010. Channels 0 to 4 take 9 values each, starting at offset 9*ch, and
      // channel 5 takes 46 from offset 45, since 5*9 + 46 = 91. For example, channel 3 value 2 is
      // checked against regs[29].
      const auto regs = rig.hand.model().get_range(kPressure, RegisterKind::Input, kDetailAddress, 91);
      // Channel 5's item count must equal the number of detailed reads, and at least one detailed
      // read must have happened.
      ASSERT_EQ(d.detailed[5].size(), rig.heard(kDetailAddress));
      EXPECT_GT(d.detailed[5].size(), 0u);
      for (size_t ch = 0; ch < 6; ++ch) {
        for (const auto& item : d.detailed[ch]) {
          ASSERT_EQ(item.count, ch < 5 ? 9 : 46);
          for (size_t j = 0; j < item.count; ++j) EXPECT_EQ(item.values[j], regs[9 * ch + j]);
        }
      }
    }
    if (k.second_address != 0) {
      // Hybrid: summary every 2nd pass, detailed every 5th, both in the 10th.
      EXPECT_GT(rig.heard(kSummaryAddress), rig.heard(kDetailAddress));
    }
  }
}

TEST(DataCollectorConcurrency, FreeWhileRunningKeepsBuffersAndHandle) {
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 1000, 0);
  ASSERT_EQ(data_collector_start(c), 0);
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(rig.motor) >= 5; }));
  // Free stops the collector and joins its thread before returning.
  data_collector_free(c);
  // The thread has ended when free returns.
  EXPECT_EQ(cap.count("Data collector thread exiting"), 1u);
  // The buffer outlives the collector. Items left after the free can still be popped, up to the 8
  // slots given here.
  const size_t left = motor_buffer_len(rig.motor);
  expect_reads_became_items(left, rig.heard(kMotorAddress), 1);
  CMotorStatusData out[8];
  size_t got = 0;
  EXPECT_EQ(motor_buffer_pop_all(rig.motor, out, 8, &got), 0);
  EXPECT_EQ(got, std::min<size_t>(left, 8));
  // The handle still answers the host after its collector is gone.
  CMotorStatusData* s = nimbal_get_motor_status(rig.handle, kBasic);
  EXPECT_NE(s, nullptr);
  free_motor_status_data(s);
}

TEST(DataCollectorConcurrency, HandleAndBuffersReleasedWhileRunning) {
  Rig rig;
  DataCollectorHandle* c = data_collector_new_pressure_hybrid(rig.handle, rig.motor, rig.summary, rig.detailed,
                                                              kPressure, 1000, 500, 250, 0);
  ASSERT_EQ(data_collector_start(c), 0);
  ASSERT_TRUE(eventually([&] { return rig.heard(kDetailAddress) >= 2; }));
  // The buffers go first: the collector keeps appending to its own references.
  motor_buffer_free(rig.motor);
  pressure_summary_buffer_free(rig.summary);
  // The buffers are released while the collector is still running. Null takes the place of the
  // freed pointers that Rig's destructor would otherwise be given.
  rig.motor = nullptr;
  rig.summary = nullptr;
  // Ten more requests prove the loop keeps running with only its own references to the buffers.
  const size_t heard = rig.hand.model().request_count();
  ASSERT_TRUE(eventually([&] { return rig.hand.model().request_count() >= heard + 10; }));
  // Then the handle: the collector keeps the context; its reads fail now.
  modbus_close(rig.handle);
  rig.handle = nullptr;
  // After 20 ms of reads on a closed handle, the collector is still running, so failed reads do
  // not end its loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(data_collector_is_running(c), 1);
  data_collector_free(c);
}

TEST(DataCollectorConcurrency, TwoCollectorsShareOneHandle) {
  Rig rig;
  MotorBuffer* second = motor_buffer_new(0);
  DataCollectorHandle* a = data_collector_new_basic(rig.handle, rig.motor, kBasic, 500, 0);
  // The second collector has its own motor buffer, so each collector's items can be checked
  // against its own slave's reads.
  DataCollectorHandle* b = data_collector_new_capacitive(rig.handle, second, rig.touch, kTouch, 500, 100, 0);
  ASSERT_EQ(data_collector_start(a), 0);
  ASSERT_EQ(data_collector_start(b), 0);
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(rig.motor) >= 20 && motor_buffer_len(second) >= 20; }));
  // The host's own calls take their turn too.
  for (int i = 0; i < 10; ++i) {
    CMotorStatusData* s = nimbal_get_motor_status(rig.handle, kBasic);
    EXPECT_NE(s, nullptr);
    free_motor_status_data(s);
  }
  data_collector_free(a);
  data_collector_free(b);
  // Motor requests are split by slave. kBasic's count includes the host's ten direct reads, hence
  // the + 10 below. Any other slave is counted as the capacitive one.
  size_t by_slave[2] = {};
  for (const auto& r : rig.hand.model().requests())
    if (r.address == kMotorAddress) ++by_slave[r.slave == kBasic ? 0 : 1];
  expect_reads_became_items(motor_buffer_len(rig.motor) + 10, by_slave[0], 1);
  expect_reads_became_items(motor_buffer_len(second), by_slave[1], 1);
  size_t lens[5] = {};
  EXPECT_EQ(touch_buffer_len_all(rig.touch, lens), 0);
  // Each touch read fills every finger, so finger 4's queue length must equal the number of touch
  // reads.
  EXPECT_EQ(lens[4], rig.heard(kTouchAddress));
  motor_buffer_free(second);
}

namespace {

// Reads through the host's callbacks; the first read of a collector pass
// spawns a setter, whose write records where it ran.
std::atomic<DeviceHandler*> g_handle{nullptr};
// Set by the first read on the collector runtime. Because exchange returns the old value, the
// setter is spawned only once across all reads.
std::atomic<bool> g_spawned{false};
std::mutex g_mu;
std::vector<std::pair<std::string, bool>> g_writes;  // thread name, on the collector runtime

// Fills the output with zeros. On the first read made on the collector runtime, it calls the
// finger setter once, and that write then reaches recording_write.
int answering_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) out[i] = 0;
  if (n::current_runtime() == &n::collector_runtime() && !g_spawned.exchange(true)) {
    nimbal_set_finger_position(g_handle.load(), kBasic, FINGER_INDEX, 500);
  }
  return 0;
}

// Writes come from different threads, so each record is appended under g_mu. Each record is the
// thread's name and whether it ran on the collector runtime.
int recording_write(uint8_t, uint16_t, const uint16_t*, uint16_t) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_writes.emplace_back(n::current_thread_name(), n::current_runtime() == &n::collector_runtime());
  return 0;
}

}  // namespace

TEST(DataCollectorConcurrency, SetterSpawnedDuringAPassRunsOnTheCollectorRuntime) {
  Rig rig;
  g_handle = rig.handle;
  // Both callbacks stay installed only for this test. Reset removes them even on an early return.
  set_modbus_read_input_callback(&answering_read);
  set_modbus_write_callback(&recording_write);
  struct Reset {
    ~Reset() {
      set_modbus_read_input_callback(nullptr);
      set_modbus_write_callback(nullptr);
    }
  } reset;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 200, 0);
  ASSERT_EQ(data_collector_start(c), 0);
  // The first write comes from the setter spawned inside a collector pass.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(g_mu);
    return !g_writes.empty();
  }));
  // The same setter from this host thread runs on the main runtime.
  nimbal_set_finger_position(rig.handle, kBasic, FINGER_INDEX, 400);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_writes.size() >= 2;
  }));
  data_collector_free(c);
  std::lock_guard<std::mutex> lock(g_mu);
  // The setter spawned during a pass ran on the collector runtime, on a thread whose name starts
  // with "collector-worke". The host's own call ran on the main runtime's "main-worker".
  EXPECT_TRUE(g_writes[0].second);
  EXPECT_EQ(g_writes[0].first.rfind("collector-worke", 0), 0u) << g_writes[0].first;
  EXPECT_FALSE(g_writes[1].second);
  EXPECT_EQ(g_writes[1].first, "main-worker");
}

namespace {

// The host's read callback, which runs on the collector's own thread: its
// first call waits for or frees the collector it serves.
enum class SelfCall { Wait, Free };
// Read on the collector thread but written before each start, so each case sees its own choice.
SelfCall g_self_call = SelfCall::Wait;  // set before the start
// exchange(nullptr) hands the collector to one read only, so the wait or free happens once per
// start.
std::atomic<DataCollectorHandle*> g_self{nullptr};
std::atomic<int32_t> g_self_result{99};
std::atomic<bool> g_self_returned{false};
// Counts every read, so the test can see whether the loop keeps running after the self-call.
std::atomic<size_t> g_self_reads{0};

int self_calling_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
  std::fill(out, out + count, uint16_t{0});
  ++g_self_reads;
  if (DataCollectorHandle* h = g_self.exchange(nullptr)) {
    if (g_self_call == SelfCall::Wait) {
      // A thread cannot join itself. Wait returns 0 here and logs one join failure, which the test
      // checks.
      g_self_result = data_collector_wait(h);
    } else {
      data_collector_free(h);
    }
    g_self_returned = true;
  }
  return 0;
}

}  // namespace

TEST(DataCollectorConcurrency, WaitOrFreeFromTheCollectorThreadReturns) {
  set_modbus_read_input_callback(&self_calling_read);
  struct Reset {
    ~Reset() { set_modbus_read_input_callback(nullptr); }
  } reset;
  for (SelfCall call : {SelfCall::Wait, SelfCall::Free}) {
    SCOPED_TRACE(call == SelfCall::Wait ? "wait" : "free");
    Rig rig;
    LogCapture cap;
    DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 1000, 0);
    ASSERT_NE(c, nullptr);
    // All globals are set before the start, and g_self last, so the first read already sees the
    // chosen call.
    g_self_call = call;
    g_self_returned = false;
    g_self_result = 99;
    g_self = c;
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(eventually([] { return g_self_returned.load(); }));
    // Exactly one join failure is logged in both cases, at error level and under the buffer target
    // rather than the collector's.
    size_t join_failed = 0;
    for (const auto& r : cap.records()) {
      if (r.message.rfind("Data collector thread join failed: ", 0) == 0) {
        ++join_failed;
        EXPECT_EQ(r.level, Level::Error);
        EXPECT_EQ(r.target, "qz_nimbal_sdk::modbus::buffer_c");
      }
    }
    EXPECT_EQ(join_failed, 1u);
    // After waiting on itself the collector is still running. Its reads go on until the host frees
    // it from another thread.
    if (call == SelfCall::Wait) {
      EXPECT_EQ(g_self_result.load(), 0);
      // The collector goes on until the host stops it from its own thread.
      EXPECT_EQ(data_collector_is_running(c), 1);
      const size_t reads = g_self_reads.load();
      ASSERT_TRUE(eventually([&] { return g_self_reads.load() >= reads + 3; }));
      data_collector_free(c);
    }
    // One stop line in both cases: either the free inside the callback or the host's later free
    // sent it.
    EXPECT_EQ(count_of(cap, "Data collector stop signal sent"), 1u);
    // The loop ends on its own and the thread releases the collector, and
    // with it the collector's reference to the buffer's queues.
    ASSERT_TRUE(eventually([&] { return rig.motor->queues.use_count() == 1; }));
    EXPECT_EQ(count_of(cap, "Data collector thread exiting"), 1u);
  }
}

namespace {

// The host's read callback: every read is booked with the thread it ran on,
// and the first one runs `first`, on the collector's own thread.
struct HostReads {
  // Guards readers, which is appended to on collector threads and read by the test thread.
  std::mutex mu;
  std::vector<std::thread::id> readers;
  std::function<void()> first;
  std::atomic<bool> first_taken{false};
  std::atomic<bool> first_done{false};

  size_t reads() {
    std::lock_guard<std::mutex> lock(mu);
    return readers.size();
  }
  // Copies the ids under the lock, then sorts and removes duplicates, so the count is the number
  // of distinct threads that read.
  size_t reading_threads() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::thread::id> ids = readers;
    std::sort(ids.begin(), ids.end());
    return static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  }
};
HostReads* g_host = nullptr;

// Books the thread before running first, so the read that triggers it is counted. first_taken runs
// first once, and first_done is set only after it returns.
int booking_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
  std::fill(out, out + count, uint16_t{0});
  {
    std::lock_guard<std::mutex> lock(g_host->mu);
    g_host->readers.push_back(std::this_thread::get_id());
  }
  if (!g_host->first_taken.exchange(true)) {
    g_host->first();
    g_host->first_done = true;
  }
  return 0;
}

// Installs the callback for the length of a test.
struct BookingReads {
  // Points g_host at this object before installing the callback, so the first read never sees
  // null.
  explicit BookingReads(std::function<void()> first) {
    host.first = std::move(first);
    g_host = &host;
    set_modbus_read_input_callback(&booking_read);
  }
  // The callback is removed before g_host is cleared, so a read after this point cannot reach a
  // null g_host.
  ~BookingReads() {
    set_modbus_read_input_callback(nullptr);
    g_host = nullptr;
  }
  HostReads host;
};

constexpr auto kHung = std::chrono::seconds(20);

// A scenario that has not finished by then is deadlocked: its threads can
// never be joined, so the program ends here rather than hang.
void end_if_hung(const std::future<void>& finished, const char* what) {
  if (finished.wait_for(kHung) == std::future_status::ready) return;
  ADD_FAILURE() << what << " has not finished after 20 s: deadlock";
  std::fflush(stdout);
  // Flushes stdout because _Exit does not. _Exit ends the process without running destructors, so
  // threads that cannot be joined are never joined.
  std::_Exit(EXIT_FAILURE);
}

// Counts only the exact message logged when a collector's thread fails to join itself, and checks
// that each is at error level.
size_t join_failures(const LogCapture& cap) {
  size_t k = 0;
  for (const auto& r : cap.records()) {
    if (r.message == "Data collector thread join failed: Resource deadlock avoided") {
      EXPECT_EQ(r.level, Level::Error);
      ++k;
    }
  }
  return k;
}

}  // namespace

TEST(DataCollectorConcurrency, StopWaitStartFromItsOwnThreadLeavesItStopped) {
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 50, 0);
  ASSERT_NE(c, nullptr);
  // 99 marks a call that never returned.
  std::array<std::atomic<int32_t>, 3> results{99, 99, 99};
  BookingReads reads([&] {
    results[0] = data_collector_stop(c);
    results[1] = data_collector_wait(c);
    results[2] = data_collector_start(c);
  });
  ASSERT_EQ(data_collector_start(c), 0);
  // The stopped loop ends, or a second loop reads beside it.
  ASSERT_TRUE(n::testing::wait_until(
      [&] { return cap.count("Data collector thread exiting") == 1 || reads.host.reading_threads() >= 2; },
      kHung));
  // One reading thread shows that the start inside the callback did not launch a second loop.
  EXPECT_EQ(reads.host.reading_threads(), 1u);
  EXPECT_TRUE(reads.host.first_done.load());
  for (const auto& r : results) EXPECT_EQ(r.load(), 0);
  EXPECT_EQ(data_collector_is_running(c), 0);
  EXPECT_EQ(join_failures(cap), 1u);
  // No reads may follow the free, because the loop had already ended.
  const size_t before_free = reads.host.reads();
  data_collector_free(c);
  // Every started loop must have logged its exit before the counts are compared.
  ASSERT_TRUE(n::testing::wait_until([&] {
    return cap.count("Data collector thread exiting") ==
           cap.count("Data collector started: { slave_id: 1, motor_frequency: 50 }");
  }));
  EXPECT_EQ(cap.count("Data collector started: { slave_id: 1, motor_frequency: 50 }"), 1u);
  EXPECT_EQ(reads.host.reads(), before_free);  // the loop had ended
}

TEST(DataCollectorConcurrency, WaitFromItsOwnThreadWhileTheHostWaitsForIt) {
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 200, 0);
  ASSERT_NE(c, nullptr);
  // These flags let the callback and the host thread take their steps in a fixed order.
  std::atomic<bool> in_callback{false}, host_stopping{false};
  std::atomic<long> host_tid{0};
  std::atomic<int32_t> self_wait{99};
  BookingReads reads([&] {
    in_callback = true;
    // Until the host thread, past its stop, blocks in its wait.
    n::testing::wait_until([&] { return host_stopping && n::testing::thread_asleep(host_tid); }, kHung);
    // The self-wait happens while the host is already blocked waiting for the same thread.
    self_wait = data_collector_wait(c);
  });
  ASSERT_EQ(data_collector_start(c), 0);
  std::promise<void> done;
  const std::future<void> finished = done.get_future();
  // Runs on its own thread so end_if_hung can catch a deadlock between this wait and the one in
  // the callback.
  std::thread host([&] {
    host_tid = n::testing::current_thread_tid();
    n::testing::wait_until([&] { return in_callback.load(); }, kHung);
    host_stopping = true;
    data_collector_stop(c);
    data_collector_wait(c);
    done.set_value();
  });
  end_if_hung(finished, "stop and wait on the host thread");
  host.join();
  EXPECT_TRUE(reads.host.first_done.load());
  EXPECT_EQ(self_wait.load(), 0);
  // Only the collector's self-wait fails to join. The host's wait joins normally once the thread
  // ends.
  EXPECT_EQ(join_failures(cap), 1u);
  // The host's wait returned once the thread had ended.
  EXPECT_EQ(cap.count("Data collector thread exiting"), 1u);
  EXPECT_EQ(data_collector_is_running(c), 0);
  data_collector_free(c);
}

TEST(DataCollectorConcurrency, FreeAfterAWaitFromItsOwnThreadWaitsForTheThread) {
  Rig rig;
  LogCapture cap;
  DataCollectorHandle* c = data_collector_new_basic(rig.handle, rig.motor, kBasic, 200, 0);
  ASSERT_NE(c, nullptr);
  // Recorded so the callback can tell when the main thread is asleep inside free.
  const long main_tid = n::testing::current_thread_tid();
  std::atomic<bool> waited{false}, freeing{false}, freed{false};
  std::atomic<int32_t> self_wait{99};
  std::mutex mu;
  std::vector<std::string> events;
  // Events from the callback and the main thread are appended under mu, so their order can be
  // checked.
  auto event = [&](std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  };
  BookingReads reads([&] {
    // The self-wait returns at once with a join failure, and the collector keeps running.
    self_wait = data_collector_wait(c);
    waited = true;
    // Until this thread blocks in free, or free has returned.
    n::testing::wait_until([&] { return freeing && (freed || n::testing::thread_asleep(main_tid)); }, kHung);
    event("callback returns");
  });
  ASSERT_EQ(data_collector_start(c), 0);
  ASSERT_TRUE(n::testing::wait_until([&] { return waited.load(); }));
  EXPECT_EQ(self_wait.load(), 0);
  EXPECT_EQ(data_collector_is_running(c), 1);  // a wait does not stop it
  freeing = true;
  // Free blocks until the callback returns and the thread exits, which is why "callback returns"
  // must come before "free returned".
  data_collector_free(c);
  freed = true;
  event("free returned");
  EXPECT_EQ(cap.count("Data collector thread exiting"), 1u);
  ASSERT_TRUE(n::testing::wait_until([&] { return reads.host.first_done.load(); }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"callback returns", "free returned"}));
  }
  EXPECT_EQ(join_failures(cap), 1u);
  // All reads ran on one thread, since free started no new loop.
  EXPECT_EQ(reads.host.reading_threads(), 1u);
  ASSERT_TRUE(n::testing::wait_until([&] { return cap.count("Data collector thread exiting") == 1; }));
}

namespace {

// A hand behind the host's CAN callbacks, CAN 2.0 or CAN FD, and a basic
// collector of it.
class CanRig {
 public:
  // Builds a one-slave model and either a CAN 2.0 or a CAN FD simulated hand behind a host bus. It
  // then opens a handle for the matching protocol and creates a basic collector at 200 Hz.
  explicit CanRig(bool fd) {
    model.add_slave(kBasic, n::HardwareType::Tesso2Basic);
    if (fd) {
      fd_hand = std::make_unique<n::sim::CanFdHand>(model);
      bus = std::make_unique<n::sim::CanHostBus>(*fd_hand);
    } else {
      can_hand = std::make_unique<n::sim::CanHand>(model);
      bus = std::make_unique<n::sim::CanHostBus>(*can_hand);
    }
    protocol = fd ? PROTOCOL_CAN_FD : PROTOCOL_CAN;
    handle = init_device_handler(protocol, 1);
    collector = data_collector_new_basic(handle, motor, kBasic, 200, 0);
  }
  // The collector is not freed here. Each test frees it itself, from a callback or from the host.
  ~CanRig() {
    motor_buffer_free(motor);
    if (handle != nullptr) close_device_handler(handle, protocol);
  }

  // Declared before the hands and the bus that refer to it, so it is destroyed after them. The bus
  // is declared after the hands, so it goes first.
  n::sim::ModbusHandModel model;
  std::unique_ptr<n::sim::CanHand> can_hand;
  std::unique_ptr<n::sim::CanFdHand> fd_hand;
  std::unique_ptr<n::sim::CanHostBus> bus;
  ProtocolType protocol = PROTOCOL_CAN;
  DeviceHandler* handle = nullptr;
  MotorBuffer* motor = motor_buffer_new(100);
  DataCollectorHandle* collector = nullptr;
};

}  // namespace

TEST(DataCollectorConcurrency, FreeFromItsCanCallbackWhileAnotherThreadWaits) {
  CanRig rig(false);
  LogCapture cap;
  DataCollectorHandle* c = rig.collector;
  ASSERT_NE(c, nullptr);
  std::atomic<bool> first{true}, host_waiting{false}, freed{false};
  std::atomic<long> host_tid{0};
  // Acts on the first received frame only. It waits until the host thread is asleep in its wait,
  // then frees the collector from inside the receive callback.
  rig.bus->set_receive_hook([&] {
    if (!first.exchange(false)) return;
    // Until the host thread blocks in its wait.
    n::testing::wait_until([&] { return host_waiting && n::testing::thread_asleep(host_tid); }, kHung);
    data_collector_free(c);
    freed = true;
  });
  ASSERT_EQ(data_collector_start(c), 0);
  std::promise<void> done;
  const std::future<void> finished = done.get_future();
  std::thread host([&] {
    host_tid = n::testing::current_thread_tid();
    host_waiting = true;
    data_collector_wait(c);
    done.set_value();
  });
  end_if_hung(finished, "the wait on the host thread");
  host.join();
  EXPECT_TRUE(freed.load());
  // The only join failure is the collector thread trying to join itself inside free. The host's
  // wait still returns once the thread ends.
  EXPECT_EQ(join_failures(cap), 1u);
  EXPECT_EQ(cap.count("Data collector stop signal sent"), 1u);
  // The wait returned once the thread had ended.
  EXPECT_EQ(cap.count("Data collector thread exiting"), 1u);
  // Once the thread ends, it releases the collector and with it the collector's share of the
  // buffer's queues.
  ASSERT_TRUE(n::testing::wait_until([&] { return rig.motor->queues.use_count() == 1; }));
}

TEST(DataCollectorConcurrency, CallsFromItsCanFdCallbackCountAsFromItsOwnThread) {
  enum class Call { Wait, StopWaitStart, Free };
  for (Call call : {Call::Wait, Call::StopWaitStart, Call::Free}) {
    SCOPED_TRACE(call == Call::Wait ? "wait" : call == Call::Free ? "free" : "stop, wait, start");
    CanRig rig(true);
    LogCapture cap;
    DataCollectorHandle* c = rig.collector;
    ASSERT_NE(c, nullptr);
    std::atomic<bool> first{true};
    std::atomic<size_t> receives{0};
    std::array<std::atomic<int32_t>, 3> results{99, 99, 99};
    // Written in the hook and read only after the future is ready, so set_value orders the write
    // before the read.
    std::string callback_thread;
    std::promise<void> done;
    const std::future<void> finished = done.get_future();
    rig.bus->set_receive_hook([&] {
      ++receives;
      if (!first.exchange(false)) return;
      callback_thread = n::current_thread_name();
      switch (call) {
        case Call::Wait:
          results[1] = data_collector_wait(c);
          break;
        case Call::StopWaitStart:
          results[0] = data_collector_stop(c);
          results[1] = data_collector_wait(c);
          results[2] = data_collector_start(c);
          break;
        case Call::Free:
          data_collector_free(c);
          break;
      }
      // Set after the calls return, so end_if_hung catches any call that never comes back.
      done.set_value();
    });
    ASSERT_EQ(data_collector_start(c), 0);
    end_if_hung(finished, "the collector calls from the CAN FD receive callback");
    // The callback ran on a worker of the collector runtime while the
    // collector thread waited for it.
    EXPECT_EQ(callback_thread.rfind("collector-worke", 0), 0u) << callback_thread;
    EXPECT_EQ(join_failures(cap), 1u);
    // After a self-wait the loop keeps receiving, until the host frees the collector.
    if (call == Call::Wait) {
      EXPECT_EQ(results[1].load(), 0);
      // It goes on reading until it is stopped.
      const size_t seen = receives.load();
      ASSERT_TRUE(n::testing::wait_until([&] { return receives.load() >= seen + 3; }));
      EXPECT_EQ(data_collector_is_running(c), 1);
      data_collector_free(c);
    } else {
      // The loop ends on its own and the thread lets go of the collector.
      ASSERT_TRUE(
          n::testing::wait_until([&] { return cap.count("Data collector thread exiting") == 1; }, kHung));
      // Stop, wait and start from the callback all return 0, and the collector stays stopped. In
      // the free case the collector is already gone, so only this case frees it here.
      if (call == Call::StopWaitStart) {
        for (const auto& r : results) EXPECT_EQ(r.load(), 0);
        EXPECT_EQ(data_collector_is_running(c), 0);
        data_collector_free(c);
      }
      ASSERT_TRUE(n::testing::wait_until([&] { return rig.motor->queues.use_count() == 1; }));
    }
    // Whatever the call, the collector ran one loop and logged one exit.
    EXPECT_EQ(cap.count("Data collector thread exiting"), 1u);
    EXPECT_EQ(cap.count("Data collector started: { slave_id: 1, motor_frequency: 200 }"), 1u);
  }
}
