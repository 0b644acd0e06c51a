// Device information, touch vendor, hardware-type predicates and finger
// settings through the C functions, against the simulated hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "connect/device_handler.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/sim_modbus_hand.h"

using nimbal::sim::RegisterKind;
namespace n = nimbal;

namespace {

// Polls every 2 ms until f holds or the limit passes, three seconds by default. It checks once
// more after the deadline, so a condition met just at the end still counts.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// Each test gets a fresh simulated hand and a Modbus handle opened on its path. The helpers read
// the library's cached state under the context lock, or the model's registers directly, without
// going over the link.
class DeviceInfoC : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = modbus_open(hand.path().c_str(), 115200);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override { modbus_close(handle); }

  n::HardwareType table_type(uint8_t slave) {
    return handle->ctx->with_lock([&](n::DeviceContext& c) { return c.get_hw_type(slave); });
  }
  n::FingerUnitMode cached_mode(uint8_t slave) {
    return handle->ctx->with_lock([&](n::DeviceContext& c) { return c.get_unit_mode(slave); });
  }
  uint16_t holding(uint16_t address) { return hand.model().get(1, RegisterKind::Holding, address); }

  // One slave, id 1, with the pressure touch type.
  n::sim::SimModbusHand hand{{{1, n::HardwareType::Tesso2TouchPressure}}};
  DeviceHandler* handle = nullptr;
};

TEST_F(DeviceInfoC, RecordOfTheHandAndItsType) {
  // Register 901 is set before the read; the SKU and side expected below follow from it and the
  // model's other registers.
  hand.model().set(1, RegisterKind::Holding, 901, 0x0204);
  CDeviceInfo* info = nimbal_get_device_info(handle, 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->sku_type, SKU_SMALL_LEFT);
  EXPECT_EQ(info->hand_type, HAND_SIDE_LEFT);
  EXPECT_EQ(info->hardware_type, HW_TESSO2_TOUCH_PRESSURE);
  EXPECT_STREQ(info->serial_number, "QZXTR2401100001");
  EXPECT_STREQ(info->firmware_version, "V2.0.9");
  // An empty text comes back as an empty string, not as NULL.
  ASSERT_NE(info->hardware_version, nullptr);
  EXPECT_STREQ(info->hardware_version, "");
  EXPECT_TRUE(device_info_is_touch(info));
  EXPECT_TRUE(device_info_uses_tesso2_touch_api(info));
  EXPECT_FALSE(device_info_uses_tesso1_motor_api(info));
  free_device_info(info);

  // The type the hand named replaces the one the table held, and the vendor
  // read on the way is remembered: no further request.
  EXPECT_EQ(table_type(1), n::HardwareType::Tesso2TouchPressure);
  // Snapshot of the requests so far: the vendor read below must add none.
  const size_t heard = hand.model().request_count();
  EXPECT_EQ(nimbal_get_touch_vendor(handle, 1), TOUCH_VENDOR_PRESSURE);
  EXPECT_EQ(hand.model().request_count(), heard);
}

TEST_F(DeviceInfoC, FailuresGiveNullAndZero) {
  EXPECT_EQ(nimbal_get_device_info(nullptr, 1), nullptr);
  EXPECT_EQ(nimbal_get_touch_vendor(nullptr, 1), 0);
  EXPECT_EQ(nimbal_get_device_info(handle, 248), nullptr);
  EXPECT_EQ(nimbal_get_touch_vendor(handle, 248), 0);
  // NULL handles and slave 248 are refused before any request, so the count stays at 0 after four
  // calls.
  EXPECT_EQ(hand.model().request_count(), 0u);
  // Blanking the 10 registers at 3010 makes the whole record fail with NULL.
  hand.model().set_text(1, 3010, 10, "");
  EXPECT_EQ(nimbal_get_device_info(handle, 1), nullptr);
  // A non-tactile slave: Unknown without traffic.
  EXPECT_EQ(nimbal_get_touch_vendor(handle, 1), 0);
  free_device_info(nullptr);
  free_device_config(nullptr);
}

TEST(DeviceConfigC, ReleasedWithItsPortName) {
  // calloc zeroes the struct, so port_name is NULL unless set. free_device_config releases the
  // name and the struct.
  auto* config = static_cast<CDeviceConfig*>(std::calloc(1, sizeof(CDeviceConfig)));
  config->port_name = static_cast<char*>(std::malloc(16));
  std::strcpy(config->port_name, "/dev/ttyUSB0");
  free_device_config(config);
  config = static_cast<CDeviceConfig*>(std::calloc(1, sizeof(CDeviceConfig)));
  free_device_config(config);  // port_name NULL
}

// NULs inside a text the hand sent are dropped from the C string.
TEST(DeviceInfoCan, TextsWithoutNuls) {
  n::sim::ModbusHandModel model;
  model.add_slave(1, n::HardwareType::Tesso2Basic);
  // Eight bytes with a NUL in the middle, written into 10 registers at 3010. The expected serial
  // is those bytes with the NUL removed, 7 characters.
  model.set_text(1, 3010, 10, std::string("QZMRL\0XY", 8));
  n::sim::CanHand can_hand(model);
  n::sim::CanHostBus bus(can_hand);
  DeviceHandler* h = init_device_handler(PROTOCOL_CAN, 0);
  ASSERT_NE(h, nullptr);
  CDeviceInfo* info = nimbal_get_device_info(h, 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->serial_number, "QZMRLXY");
  EXPECT_EQ(info->hardware_type, HW_TESSO1_BASIC);
  EXPECT_EQ(info->sku_type, SKU_MEDIUM_RIGHT);
  EXPECT_EQ(info->hand_type, HAND_SIDE_RIGHT);
  free_device_info(info);
  close_device_handler(h, PROTOCOL_CAN);
}

TEST(HardwareTypePredicates, EveryByte) {
  // All 256 type codes are checked against closed rules. Touch: 2, 4 and 11 to 14.
  // First-generation motor: below 3. Second-generation motor: 3, 4 and 10 to 14. Record-based
  // second-generation touch: 11 and up. Type-code second-generation touch: 11, 13, 14. Pressure:
  // 12 alone.
  for (int t = 0; t < 256; ++t) {
    SCOPED_TRACE(t);
    CDeviceInfo info{};
    info.hardware_type = static_cast<uint8_t>(t);
    const bool touch = t == 2 || t == 4 || (t >= 11 && t <= 14);
    EXPECT_EQ(device_info_is_touch(&info), touch);
    EXPECT_EQ(device_info_uses_tesso1_motor_api(&info), t < 3);
    EXPECT_EQ(device_info_uses_tesso1_touch_api(&info), t == 2 || t == 4);
    EXPECT_EQ(device_info_uses_tesso2_motor_api(&info), t == 3 || t == 4 || (t >= 10 && t <= 14));
    EXPECT_EQ(device_info_uses_tesso2_touch_api(&info), t >= 11);
    EXPECT_EQ(nimbal_uses_tesso1_motor_api(static_cast<uint8_t>(t)), t < 3);
    EXPECT_EQ(nimbal_uses_tesso1_touch_api(static_cast<uint8_t>(t)), t == 2 || t == 4);
    EXPECT_EQ(nimbal_uses_tesso2_touch_api(static_cast<uint8_t>(t)), t == 11 || t == 13 || t == 14);
    EXPECT_EQ(nimbal_uses_pressure_touch_api(static_cast<uint8_t>(t)), t == 12);
  }
  // A NULL record makes every predicate false.
  EXPECT_FALSE(device_info_is_touch(nullptr));
  EXPECT_FALSE(device_info_uses_tesso1_motor_api(nullptr));
  EXPECT_FALSE(device_info_uses_tesso1_touch_api(nullptr));
  EXPECT_FALSE(device_info_uses_tesso2_motor_api(nullptr));
  EXPECT_FALSE(device_info_uses_tesso2_touch_api(nullptr));
}

// ---- Finger settings ------------------------------------------------------

TEST_F(DeviceInfoC, FingerSettingGettersReadRawValues) {
  // Only these three registers are set. The other getters return the model's values: 1000, 800 and
  // 500.
  hand.model().set(1, RegisterKind::Holding, 958, 777);
  hand.model().set(1, RegisterKind::Holding, 948, 12);
  hand.model().set(1, RegisterKind::Holding, 937, 0x0101);
  EXPECT_EQ(nimbal_get_finger_max_speed(handle, 1, FINGER_THUMB), 777);
  EXPECT_EQ(nimbal_get_finger_min_position(handle, 1, FINGER_INDEX), 12);
  EXPECT_EQ(nimbal_get_finger_max_position(handle, 1, FINGER_PINKY), 1000);
  EXPECT_EQ(nimbal_get_finger_max_current(handle, 1, FINGER_RING), 1000);
  EXPECT_EQ(nimbal_get_finger_protected_current(handle, 1, FINGER_THUMB), 800);
  EXPECT_EQ(nimbal_get_thumb_aux_lock_current(handle, 1), 500);
  // The hand's mode, while the library's own stays Normalized.
  EXPECT_EQ(nimbal_get_finger_unit_mode(handle, 1), FINGER_UNIT_PHYSICAL);
  EXPECT_EQ(cached_mode(1), n::FingerUnitMode::Normalized);
  const size_t heard = hand.model().request_count();

  // Finger ids 0, 7 and 255 are refused with 0 before any request; the count check below proves
  // it.
  for (uint8_t finger : {0, 7, 255}) {
    EXPECT_EQ(nimbal_get_finger_max_speed(handle, 1, finger), 0);
    EXPECT_EQ(nimbal_get_finger_min_position(handle, 1, finger), 0);
    EXPECT_EQ(nimbal_get_finger_max_position(handle, 1, finger), 0);
    EXPECT_EQ(nimbal_get_finger_max_current(handle, 1, finger), 0);
    EXPECT_EQ(nimbal_get_finger_protected_current(handle, 1, finger), 0);
  }
  EXPECT_EQ(nimbal_get_finger_max_speed(nullptr, 1, FINGER_THUMB), 0);
  EXPECT_EQ(nimbal_get_thumb_aux_lock_current(nullptr, 1), 0);
  EXPECT_EQ(nimbal_get_finger_unit_mode(nullptr, 1), 0);
  EXPECT_EQ(hand.model().request_count(), heard);
}

TEST_F(DeviceInfoC, FingerSettingSettersWriteRawValues) {
  nimbal_set_finger_max_current(handle, 1, FINGER_MIDDLE, 800);
  // The setter is spawned, so the test polls until the value lands. Register 944 is expected to
  // hold 3 afterwards.
  ASSERT_TRUE(eventually([&] { return holding(945) == 800; }));
  EXPECT_EQ(holding(944), 3);
  EXPECT_EQ(nimbal_get_finger_max_current(handle, 1, FINGER_MIDDLE), 800);
  EXPECT_EQ(nimbal_get_finger_max_current(handle, 1, FINGER_RING), 1000);

  nimbal_set_finger_protected_current(handle, 1, FINGER_THUMB_AUX, 300);
  nimbal_set_thumb_aux_lock_current(handle, 1, 1500);
  nimbal_set_finger_min_position(handle, 1, FINGER_THUMB, 20);
  nimbal_set_finger_max_position(handle, 1, FINGER_PINKY, 990);
  // 65535 goes through unchanged. Spawned writes of one handle run in order, so once this last one
  // shows at 943, the earlier four have landed too.
  nimbal_set_finger_max_speed(handle, 1, FINGER_INDEX, 65535);
  ASSERT_TRUE(eventually([&] { return holding(943) == 65535; }));
  EXPECT_EQ(holding(931), 300);
  EXPECT_EQ(holding(936), 1500);
  EXPECT_EQ(holding(942), 2);
  EXPECT_EQ(nimbal_get_finger_max_speed(handle, 1, FINGER_INDEX), 65535);
  EXPECT_EQ(nimbal_get_finger_min_position(handle, 1, FINGER_THUMB), 20);
  EXPECT_EQ(nimbal_get_finger_max_position(handle, 1, FINGER_PINKY), 990);
  EXPECT_EQ(nimbal_get_finger_protected_current(handle, 1, FINGER_THUMB_AUX), 300);
  EXPECT_EQ(nimbal_get_thumb_aux_lock_current(handle, 1), 1500);

  nimbal_set_finger_unit_mode(handle, 1, FINGER_UNIT_PHYSICAL);
  ASSERT_TRUE(eventually([&] { return holding(937) == 1; }));
  // The cache follows only after the write succeeds, so it is polled as well.
  EXPECT_TRUE(eventually([&] { return cached_mode(1) == n::FingerUnitMode::Physical; }));
}

// Refused calls start nothing: a valid command queued after them is the
// only request the hand hears.
TEST_F(DeviceInfoC, RefusedSettersStartNothing) {
  // Finger ids 0 and 7, mode 2 and NULL handles are all refused. The one valid write after them
  // must then be request number 1 exactly.
  for (uint8_t finger : {0, 7}) {
    nimbal_set_finger_max_speed(handle, 1, finger, 1);
    nimbal_set_finger_min_position(handle, 1, finger, 1);
    nimbal_set_finger_max_position(handle, 1, finger, 1);
    nimbal_set_finger_max_current(handle, 1, finger, 1);
    nimbal_set_finger_protected_current(handle, 1, finger, 1);
  }
  nimbal_set_finger_unit_mode(handle, 1, 2);
  nimbal_set_finger_max_speed(nullptr, 1, FINGER_THUMB, 1);
  nimbal_set_thumb_aux_lock_current(nullptr, 1, 1);
  nimbal_set_finger_unit_mode(nullptr, 1, FINGER_UNIT_PHYSICAL);
  nimbal_set_thumb_aux_lock_current(handle, 1, 321);
  ASSERT_TRUE(eventually([&] { return holding(936) == 321; }));
  EXPECT_EQ(hand.model().request_count(), 1u);
  // The refused mode value 2 leaves the cache unchanged.
  EXPECT_EQ(cached_mode(1), n::FingerUnitMode::Normalized);
}

// The library's mode changes only once the hand took the new one.
TEST_F(DeviceInfoC, UnitModeCachedOnlyWhenTheHandTookIt) {
  // Every request now gets exception code 4, so the unit-mode write fails.
  hand.model().add_fault(1, n::sim::Fault::exception(4), n::sim::kAlways);
  nimbal_set_finger_unit_mode(handle, 1, FINGER_UNIT_PHYSICAL);
  // Queued behind it on the handle: once this ran, the setter has ended.
  nimbal_set_thumb_aux_lock_current(handle, 1, 1);
  ASSERT_TRUE(eventually([&] {
    const auto heard = hand.model().requests();
    return !heard.empty() && heard.back().address == 936;
  }));
  // The first request heard is the mode write at 937. Its failure leaves the cache at Normalized.
  EXPECT_EQ(hand.model().requests()[0].address, 937);
  EXPECT_EQ(cached_mode(1), n::FingerUnitMode::Normalized);
}

}  // namespace
