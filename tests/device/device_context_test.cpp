/*
 * Tests DeviceContext: create() refuses Modbus and Protobuf and fills the CAN fields, the
 * per-slave table keeps defaults and the 0-247 range, and a context built from a scripted
 * transport handles RTU slave switching and close. The local error_of catches only the library's
 * Error.
 */
#include <gtest/gtest.h>

#include <string>

#include "device/device_context.h"
#include "foundation/error.h"
#include "support/scripted_transport.h"

using namespace nimbal;
using nimbal::testing::ScriptedTransport;

namespace {

// Only Error is caught, so any other exception escapes and fails the test. A call that succeeds
// yields the empty string.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(DeviceContext, NewRefusesModbusAndProtobuf) {
  EXPECT_EQ(error_of([] { DeviceContext::create(nimbal::ProtocolType::Modbus, 1); }),
            "DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead.");
  EXPECT_EQ(error_of([] { DeviceContext::create(nimbal::ProtocolType::Protobuf, 1, 1000000, 5000000); }),
            "DeviceContext::new() cannot be used with Protobuf protocol. Use "
            "DeviceContext::open_protobuf_with_slave_and_baudrate() instead.");
}

// canfd_master_id is set only for CanFd, and equals the master given. The serial fields, RTU
// fields and clients stay empty for every protocol.
TEST(DeviceContext, NewFillsFields) {
  struct Case {
    ProtocolType protocol;
    uint8_t master;
    std::optional<uint8_t> canfd_master;
  };
  const Case cases[] = {
      {nimbal::ProtocolType::Auto, 5, std::nullopt},
      {nimbal::ProtocolType::Can, 5, std::nullopt},
      {nimbal::ProtocolType::CanFd, 0, 0},
      {nimbal::ProtocolType::CanFd, 0x7F, 0x7F},
      {nimbal::ProtocolType::EtherCAT, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ctx = DeviceContext::create(c.protocol, c.master, 1000000, 5000000);
    EXPECT_EQ(ctx.protocol(), c.protocol);
    EXPECT_EQ(ctx.canfd_master_id(), c.canfd_master);
    EXPECT_EQ(ctx.can_arb_baudrate(), 1000000u);
    EXPECT_EQ(ctx.can_data_baudrate(), 5000000u);
    EXPECT_EQ(ctx.serial_baudrate(), 0u);
    EXPECT_EQ(ctx.port_name(), "");
    EXPECT_EQ(ctx.rtu_slave_id(), 0);
    EXPECT_FALSE(ctx.has_modbus_client());
    EXPECT_FALSE(ctx.has_protobuf_ctx());
  }
  // When no baud rates are passed, both default to 0.
  auto plain = DeviceContext::create(nimbal::ProtocolType::Can, 1);
  EXPECT_EQ(plain.can_arb_baudrate(), 0u);
  EXPECT_EQ(plain.can_data_baudrate(), 0u);
}

TEST(DeviceContext, SlaveTable) {
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Can, 1);
  // Unset slaves report the defaults, including the bounds 0 and 247.
  for (int id : {0, 1, 247}) {
    EXPECT_EQ(ctx.get_unit_mode(id), FingerUnitMode::Normalized);
    EXPECT_EQ(ctx.get_cached_touch_vendor(id), TouchVendor::Unknown);
    EXPECT_EQ(ctx.get_hw_type(id), nimbal::HardwareType::Tesso2Basic);
  }
  ctx.set_hw_type(247, nimbal::HardwareType::Tesso1Touch);
  ctx.set_unit_mode(10, FingerUnitMode::Physical);
  ctx.set_cached_touch_vendor(11, TouchVendor::Force3D);
  EXPECT_EQ(ctx.get_hw_type(247), nimbal::HardwareType::Tesso1Touch);
  EXPECT_EQ(ctx.get_unit_mode(10), FingerUnitMode::Physical);
  // Setting the unit mode of slave 10 leaves slave 11 at its default. Each table entry is kept per
  // slave and per field.
  EXPECT_EQ(ctx.get_unit_mode(11), FingerUnitMode::Normalized);
  EXPECT_EQ(ctx.get_cached_touch_vendor(11), TouchVendor::Force3D);
  EXPECT_EQ(ctx.get_hw_type(246), nimbal::HardwareType::Tesso2Basic);

  // Ids from 248 up are refused by every getter and setter, with the range in the message.
  for (int id : {248, 255}) {
    auto s = static_cast<uint8_t>(id);
    EXPECT_EQ(error_of([&] { ctx.get_hw_type(s); }), "Invalid slave ID: " + std::to_string(id) + " (must be 0-247)");
    EXPECT_THROW(ctx.set_hw_type(s, nimbal::HardwareType::Tesso1Basic), Error);
    EXPECT_THROW(ctx.get_unit_mode(s), Error);
    EXPECT_THROW(ctx.set_unit_mode(s, FingerUnitMode::Physical), Error);
    EXPECT_THROW(ctx.get_cached_touch_vendor(s), Error);
    EXPECT_THROW(ctx.set_cached_touch_vendor(s, TouchVendor::Pressure), Error);
  }
}

TEST(DeviceContext, RtuContextAddressingAndClose) {
  auto transport = std::make_unique<ScriptedTransport>();
  // The shared state stays observable after the transport is moved into the context, so the test
  // can see close().
  auto state = transport->state();
  auto ctx = DeviceContext::from_transport(std::move(transport), "/dev/ttyX", 460800, 1);
  EXPECT_EQ(ctx.protocol(), nimbal::ProtocolType::Modbus);
  EXPECT_EQ(ctx.port_name(), "/dev/ttyX");
  EXPECT_EQ(ctx.serial_baudrate(), 460800u);
  EXPECT_EQ(ctx.rtu_slave_id(), 1);
  EXPECT_EQ(ctx.modbus_client()->slave(), 1);
  EXPECT_FALSE(ctx.canfd_master_id().has_value());

  // Switching to the current slave leaves the client's slave unchanged.
  ctx.switch_rtu_slave(1);
  EXPECT_EQ(ctx.modbus_client()->slave(), 1);
  ctx.switch_rtu_slave(2);
  EXPECT_EQ(ctx.rtu_slave_id(), 2);
  EXPECT_EQ(ctx.modbus_client()->slave(), 2);

  // close() disconnects the client but keeps it, along with the selected slave.
  ctx.close();
  EXPECT_TRUE(state->closed);
  EXPECT_TRUE(ctx.has_modbus_client());  // the client stays, disconnected
  EXPECT_FALSE(ctx.modbus_client()->connected());
  EXPECT_EQ(ctx.rtu_slave_id(), 2);
}

// With no transport, close() leaves the master id, the slave table and the baud rates as they
// were.
TEST(DeviceContext, CloseWithoutTransportChangesNothing) {
  auto ctx = DeviceContext::create(nimbal::ProtocolType::CanFd, 3, 1000000, 5000000);
  ctx.set_hw_type(4, nimbal::HardwareType::Tesso2Touch);
  ctx.close();
  EXPECT_EQ(ctx.canfd_master_id(), 3);
  EXPECT_EQ(ctx.get_hw_type(4), nimbal::HardwareType::Tesso2Touch);
  EXPECT_EQ(ctx.can_data_baudrate(), 5000000u);
}
