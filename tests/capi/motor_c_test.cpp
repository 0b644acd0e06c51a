/*
 * Drives the C interface's motor functions against a simulated Modbus hand and checks what the
 * simulator recorded. Each fixture test opens a handle on a fresh hand's port. Commands run as
 * spawned tasks, so tests poll with eventually() until the expected request or register appears.
 * Reads block and return a heap struct that free_motor_status_data releases. The last test sends a
 * write on a CAN FD handle through a host callback, and that callback reads another hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "connect/device_handler.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "qz_nimbal_sdk.h"
#include "sim/sim_modbus_hand.h"

using nimbal::LogCapture;
using nimbal::sim::RegisterKind;
namespace n = nimbal;

namespace {

// First holding register of the packed finger targets; the spawned-command test reads three
// registers from here, each holding two fingers.
constexpr uint16_t kPackedTargets = 1070;

// Polls f every 2 ms until it returns true or the limit (3 s by default) has passed. It then calls
// f once more, so a condition that became true during the final sleep still counts; false means
// that last call failed too.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// Each test gets its own simulated hand and a handle opened on its port at 115200; TearDown closes
// the handle before the hand member is destroyed.
class MotorC : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = modbus_open(hand.path().c_str(), 115200);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override { modbus_close(handle); }

  // Every request the hand heard so far has been served: a blocking read
  // queues behind nothing that was not started.
  size_t heard_after_a_read() {
    // The status itself is discarded; only the completion of this blocking read matters before the
    // count is taken.
    CMotorStatusData* s = nimbal_get_motor_status(handle, 1);
    free_motor_status_data(s);
    return hand.model().request_count();
  }

  n::sim::SimModbusHand hand;
  DeviceHandler* handle = nullptr;
};

}  // namespace

TEST_F(MotorC, StatusEqualsTheHandsState) {
  // Twenty-four input registers from 2000: positions in the first six, speeds in the next six,
  // currents next, states last. Speeds and currents are read as signed 16-bit, so 0xFFFB gives -5
  // and 0xFFFF gives -1.
  const uint16_t regs[24] = {0, 100, 200, 300, 400, 1000, 5, 0xFFFB, 0, 0, 0, 0,
                             1, 2, 3, 0xFFFF, 0, 0, 0, 1, 2, 3, 7, 0x0102};
  hand.model().set_range(1, RegisterKind::Input, 2000, regs);
  CMotorStatusData* s = nimbal_get_motor_status(handle, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->positions[5], 1000);
  EXPECT_EQ(s->speeds[1], -5);
  EXPECT_EQ(s->currents[3], -1);
  const uint8_t states[6] = {0, 1, 2, 3, 255, 2};  // the low byte of 0x0102
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s->states[i], states[i]) << i;
  free_motor_status_data(s);
  // The test only passes if freeing NULL returns normally.
  free_motor_status_data(nullptr);
}

TEST_F(MotorC, FailuresGiveNullAndLogNothingAtTheBoundary) {
  // The capture is in place before the NULL-handle calls, so any line they logged would show up in
  // records().
  LogCapture cap;
  EXPECT_EQ(nimbal_get_motor_status(nullptr, 1), nullptr);
  nimbal_set_finger_position(nullptr, 1, FINGER_INDEX, 500);
  nimbal_set_finger_positions(nullptr, 1, nullptr, 6);
  EXPECT_TRUE(cap.records().empty());
  // A hand that answers garbage: NULL, and the handle stays usable.
  hand.model().add_fault(1, n::sim::Fault::corrupt_crc(), n::sim::kAlways);
  // With every reply corrupted, the read gives NULL rather than a partly filled struct.
  EXPECT_EQ(nimbal_get_motor_status(handle, 1), nullptr);
  hand.model().clear_faults(1);
  CMotorStatusData* s = nimbal_get_motor_status(handle, 1);
  EXPECT_NE(s, nullptr);
  free_motor_status_data(s);
  // Slave ids past the table fail before anything is sent.
  size_t before = hand.model().request_count();
  // The request count stays unchanged, which shows that id 248 is rejected before any frame is
  // built.
  EXPECT_EQ(nimbal_get_motor_status(handle, 248), nullptr);
  EXPECT_EQ(hand.model().request_count(), before);
}

TEST_F(MotorC, RefusedArgumentsSendNothing) {
  // Taken before the capture starts, so this read's request is already counted and its log lines
  // are not captured.
  size_t before = heard_after_a_read();
  const uint16_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  const int16_t speeds[6] = {1, 2, 3, 4, 5, 6};
  LogCapture cap;
  // Each call from here on is refused. The reasons are a count other than six, a NULL array, a
  // zero count, or a finger index of 0, 7 or 9.
  nimbal_set_finger_positions(handle, 1, seven, 5);
  nimbal_set_finger_positions(handle, 1, seven, 7);
  nimbal_set_finger_positions(handle, 1, nullptr, 6);
  nimbal_set_finger_speeds(handle, 1, speeds, 0);
  nimbal_set_finger_pwms(handle, 1, nullptr, 6);
  nimbal_set_finger_positions_and_durations(handle, 1, seven, nullptr, 6);
  nimbal_set_finger_positions_and_speeds(handle, 1, nullptr, seven, 6);
  nimbal_set_finger_position(handle, 1, 0, 500);
  nimbal_set_finger_position(handle, 1, 7, 500);
  nimbal_set_finger_speed(handle, 1, 0, 10);
  nimbal_set_finger_position_with_millis(handle, 1, 9, 10, 10);
  // Spawned commands of one handle run in call order: once this one is
  // heard, any refused command that was started would have been heard first.
  constexpr uint16_t kSpeedTarget = 1058;
  // A signed speed of -300 is accepted and written to 1058.
  nimbal_set_finger_speed(handle, 1, FINGER_RING, -300);
  ASSERT_TRUE(eventually([&] {
    auto reqs = hand.model().requests();
    return std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.address == kSpeedTarget; });
  }));
  // Nothing logged before the valid command's own lines.
  auto recs = cap.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front().message, "set_finger_speed, finger: Ring, speed: -300");
  auto reqs = hand.model().requests();
  // Exactly one request beyond the baseline means none of the refused calls sent anything.
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().address, kSpeedTarget);
}

TEST_F(MotorC, SpawnedCommandSendsTheValuesOfTheCall) {
  // The buffer is freed right after the call, so the command must already hold its own copy of the
  // values when the call returns.
  auto* positions = static_cast<uint16_t*>(std::malloc(6 * sizeof(uint16_t)));
  const uint16_t values[6] = {100, 200, 300, 400, 500, 1500};
  std::copy(values, values + 6, positions);
  nimbal_set_finger_positions(handle, 1, positions, 6);
  // If the spawned command read the caller's memory late, it would send 0xEEEE instead of the
  // values.
  std::fill(positions, positions + 6, 0xEEEE);
  std::free(positions);
  // Tesso2: percent, two fingers a register; 1500 is clamped to 1000.
  ASSERT_TRUE(eventually([&] { return hand.model().get(1, RegisterKind::Holding, kPackedTargets + 2) != 0; }));
  EXPECT_EQ(hand.model().get_range(1, RegisterKind::Holding, kPackedTargets, 3),
            (std::vector<uint16_t>{10 | 20 << 8, 30 | 40 << 8, 50 | 100 << 8}));
}

TEST_F(MotorC, EveryCommandReachesTheHand) {
  // Each case pairs a single-finger command with the holding register it must write.
  struct Case {
    const char* name;
    void (*call)(DeviceHandler*);
    uint16_t address;
  };
  const Case cases[] = {
      {"speed", [](DeviceHandler* h) { nimbal_set_finger_speed(h, 1, FINGER_RING, -300); }, 1058},
      {"current", [](DeviceHandler* h) { nimbal_set_finger_current(h, 1, FINGER_PINKY, 250); }, 1060},
      {"pwm", [](DeviceHandler* h) { nimbal_set_finger_pwm(h, 1, FINGER_THUMB, 10); }, 1062},
      {"with millis", [](DeviceHandler* h) { nimbal_set_finger_position_with_millis(h, 1, FINGER_INDEX, 700, 250); },
       1052},
      {"with speed", [](DeviceHandler* h) { nimbal_set_finger_position_with_speed(h, 1, FINGER_INDEX, 700, 90); },
       1055},
  };
  for (const auto& c : cases) {
    // Clearing between cases makes reqs.back() the request of this case's command alone.
    hand.model().clear_requests();
    c.call(handle);
    ASSERT_TRUE(eventually([&] { return hand.model().request_count() > 0; })) << c.name;
    auto reqs = hand.model().requests();
    EXPECT_EQ(reqs.back().address, c.address) << c.name;
  }
}

// Runs without the fixture because it needs a second handle on another protocol alongside the
// Modbus one.
TEST(MotorCCallbacks, GetterFromAHostCallbackOnAWorkerCompletes) {
  n::sim::SimModbusHand hand;
  // Static because the callback is a capture-less lambda converted to a function pointer, which
  // cannot capture locals.
  static DeviceHandler* reader = nullptr;
  // -1 means the callback has not run yet; -2 means the read inside it returned NULL.
  static std::atomic<int> positions_read{-1};
  static std::atomic<bool> other_task_ran{false};
  reader = modbus_open(hand.path().c_str(), 115200);
  ASSERT_NE(reader, nullptr);
  // Register 2002 is the third position, so positions[2] read inside the callback should be 321.
  hand.model().set(1, RegisterKind::Input, 2002, 321);
  // Writes of every context go to this host callback, which reads another
  // hand from inside it: the callback runs on a main worker.
  set_modbus_write_callback([](uint8_t, uint16_t, const uint16_t*, uint16_t) -> int {
    // The task is spawned from within the callback; other_task_ran shows that it still runs while
    // the callback occupies a worker.
    n::spawn_on_runtime([] { other_task_ran = true; });
    CMotorStatusData* s = nimbal_get_motor_status(reader, 1);
    positions_read = s != nullptr ? s->positions[2] : -2;
    free_motor_status_data(s);
    return 0;
  });
  // The position write on this CAN FD handle is what triggers the host write callback set above.
  DeviceHandler* writer = init_device_handler(PROTOCOL_CAN_FD, 1);
  const uint16_t p[6] = {0, 0, 0, 0, 0, 0};
  nimbal_set_finger_positions(writer, 1, p, 6);
  EXPECT_TRUE(eventually([] { return positions_read.load() != -1; }));
  EXPECT_EQ(positions_read.load(), 321);
  EXPECT_TRUE(eventually([] { return other_task_ran.load(); }));
  // The callback is process-wide, so it is reset before reader is closed; otherwise later writes
  // would call a lambda that reads a closed handle.
  set_modbus_write_callback(nullptr);
  close_device_handler(writer, PROTOCOL_CAN_FD);
  modbus_close(reader);
}
