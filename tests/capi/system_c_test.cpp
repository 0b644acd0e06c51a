// Boundary rules of the system, factory and action-sequence functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"
#include "sim/sim_modbus_hand.h"

using nimbal::Level;
using nimbal::LogCapture;
using nimbal::sim::RegisterKind;

namespace {

// Each test gets a fresh simulated hand and a Modbus handle opened on its port; TearDown closes
// the handle.
class SystemC : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = modbus_open(hand.path().c_str(), 115200);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override { modbus_close(handle); }

  // Waits for holding register `address` of slave 1 to read `value`.
  bool holds(uint16_t address, uint16_t value) {
    // 1500 polls 2 ms apart allow about three seconds before giving up.
    for (int i = 0; i < 1500; ++i) {
      if (hand.model().get(1, RegisterKind::Holding, address) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  nimbal::sim::SimModbusHand hand;
  DeviceHandler* handle = nullptr;
};

}  // namespace

TEST_F(SystemC, TooManyRowsWarnAndSendNothing) {
  LogCapture cap;
  std::vector<uint16_t> rows(9 * 20, 1);
  // Counts 9 and 33 are each one past a limit named in the two expected warnings, len > 8 and len
  // > 32.
  nimbal_set_action_sequence(handle, 1, false, 3, rows.data(), 9);
  nimbal_set_action_sequence(handle, 1, true, 3, rows.data(), 33);
  // A NULL row array and a NULL handle are refused without a warning, so only two warnings are
  // expected.
  nimbal_set_action_sequence(handle, 1, false, 3, nullptr, 1);
  nimbal_set_action_sequence(nullptr, 1, false, 3, rows.data(), 1);
  // Sequence indices 0 and 31 are refused; index 2 is accepted.
  nimbal_run_action_sequence(handle, 1, 0);
  nimbal_run_action_sequence(handle, 1, 31);
  nimbal_run_action_sequence(handle, 1, 2);  // queued after the refused ones
  // Running index 2 writes 0x0602, and index 4 in the next test writes 0x0604, so the low byte
  // carries the index.
  ASSERT_TRUE(holds(1098, 0x0602));
  // A single request in total shows that the six refused calls sent nothing.
  EXPECT_EQ(hand.model().request_count(), 1u);
  size_t warns = 0;
  for (const auto& r : cap.records()) {
    // Only warnings from the motor target are checked; lines from other targets are skipped.
    if (r.target != nimbal::targets::kMotorV1V2) continue;
    EXPECT_EQ(r.level, Level::Warn);
    EXPECT_TRUE(r.message == "transfer_action_sequence: len > 8" || r.message == "transfer_action_sequence: len > 32")
        << r.message;
    ++warns;
  }
  EXPECT_EQ(warns, 2u);
}

TEST_F(SystemC, ShortRowsOnASecondGenerationHandSendNothing) {
  std::vector<uint16_t> rows(20, 7);
  nimbal_set_action_sequence(handle, 1, false, 4, rows.data(), 1);  // the slave takes rows of 27
  nimbal_run_action_sequence(handle, 1, 4);
  ASSERT_TRUE(holds(1098, 0x0604));
  EXPECT_EQ(hand.model().request_count(), 1u);
  EXPECT_TRUE(hand.model().system(1).sequences.empty());
}

TEST_F(SystemC, HardwareTypeIsStoredBeforeTheCallReturns) {
  LogCapture cap;
  // The line is checked as soon as the call returns, which shows the type is stored synchronously
  // and not by a spawned task.
  nimbal_set_hardware_type(handle, 1, 7);
  EXPECT_TRUE(cap.contains(Level::Info, "Set hardware type for slave 1: Tesso2Basic"));
  // Type 15, slave 248 and a NULL handle are refused without logging, so the single record is the
  // one from type 7.
  nimbal_set_hardware_type(handle, 1, 15);
  nimbal_set_hardware_type(handle, 248, 11);
  nimbal_set_hardware_type(nullptr, 1, 1);
  EXPECT_EQ(cap.count("Set hardware type for slave 1: Tesso2Basic"), 1u);
  EXPECT_EQ(cap.records().size(), 1u);

  // The next read follows the stored type: a Tesso1 hand's LED information
  // sits at 1022.
  hand.model().set(1, RegisterKind::Holding, 1064, 0x0305);
  nimbal_set_hardware_type(handle, 1, HW_TESSO1_ADVANCED);
  CLedInfo* led = nimbal_get_led_info(handle, 1);
  ASSERT_NE(led, nullptr);
  EXPECT_EQ(led->color, 5);
  EXPECT_EQ(led->mode, 3);
  free_led_info(led);
  hand.model().set(1, RegisterKind::Holding, 1022, 0x0406);
  nimbal_set_hardware_type(handle, 1, HW_TESSO1_BASIC);
  led = nimbal_get_led_info(handle, 1);
  ASSERT_NE(led, nullptr);
  EXPECT_EQ(led->color, 6);
  EXPECT_EQ(led->mode, 4);
  free_led_info(led);
}

TEST_F(SystemC, BacklashCountOnlyOnSuccess) {
  uint16_t count = 77;
  // On this CAN handle, each call below fails or reports no port, no baud rate and no data, and
  // leaves the caller's output arguments untouched.
  DeviceHandler* can = init_device_handler(PROTOCOL_CAN, 0);
  ASSERT_NE(can, nullptr);
  EXPECT_EQ(nimbal_factory_get_backlash(can, 1, &count), nullptr);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(nimbal_factory_get_backlash(nullptr, 1, &count), nullptr);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(nimbal_get_port_name(can), nullptr);
  EXPECT_EQ(nimbal_get_baudrate(can), 0u);
  EXPECT_EQ(nimbal_get_protocol_type(can), PROTOCOL_CAN);
  uint16_t out[2] = {9, 9};
  EXPECT_EQ(nimbal_read_holding_registers(can, 1, 904, 2, out), -1);
  EXPECT_EQ(out[0], 9);
  close_device_handler(can, PROTOCOL_CAN);

  // On the Modbus handle, the backlash values come back as a malloc'd array of count entries,
  // released with std::free.
  uint16_t* values = nimbal_factory_get_backlash(handle, 1, &count);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(values[5], 12);
  std::free(values);
}

TEST_F(SystemC, RawReadOfAnotherCountIsRefused) {
  uint16_t out[3] = {1, 2, 3};
  // Success returns 0 and fills out; nothing was set, so the 100 at 2001 comes from the simulated
  // hand's initial registers.
  EXPECT_EQ(nimbal_read_input_registers(handle, 1, 2000, 3, out), 0);
  EXPECT_EQ(out[1], 100);
  // One exception reply makes the next read return -1 and leave keep as it was.
  hand.model().add_fault(1, nimbal::sim::Fault::exception(2));
  uint16_t keep[2] = {5, 6};
  EXPECT_EQ(nimbal_read_holding_registers(handle, 1, 980, 2, keep), -1);
  EXPECT_EQ(keep[0], 5);
}

TEST_F(SystemC, SelfCheckAndResetsReachTheHand) {
  // Count 6 is refused and 4 is accepted; the tally of writes to 986 below confirms that only one
  // self-check was sent.
  nimbal_factory_backlash_self_check(handle, 1, 6);  // refused by the operation
  nimbal_factory_backlash_self_check(handle, 1, 4);
  ASSERT_TRUE(holds(986, 4));
  nimbal_reset_default_settings(handle, 1);
  nimbal_reset_default_gesture(handle, 1);
  nimbal_send_calibrate_position(handle, 1);
  // Commands of one handle run in call order, so once the calibrate write at 1069 has landed the
  // two resets before it have been served.
  ASSERT_TRUE(holds(1069, 1));
  EXPECT_EQ(hand.model().system(1).settings_resets, 1);
  EXPECT_EQ(hand.model().system(1).gesture_resets, 1);
  size_t self_checks = 0;
  for (const auto& r : hand.model().requests()) self_checks += r.address == 986 ? 1 : 0;
  EXPECT_EQ(self_checks, 1u);
}
