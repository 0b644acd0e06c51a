/*
 * Exercises the C handle API: the makers that fill a DeviceContext without opening a link, the
 * hardware-type code table and its log line, Modbus and protobuf opens over simulated
 * pseudo-terminals, and the close calls. Tests read a context only through inspect, which runs a
 * lambda under the context's lock. Handles reach their context through a shared pointer, so the
 * lifetime tests watch it with a weak_ptr and show that a spawned task, or a getter blocked on the
 * handle lock, keeps it alive after close and that it goes away with its last user. The open and
 * close loops rely on LeakSanitizer at exit to expose leaks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "connect/device_handler.h"
#include "foundation/can_registry.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "sim/sim_can_bus.h"
#include "sim/pty_device.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

using nimbal::DeviceContext;
using nimbal::Level;
using nimbal::LogCapture;
namespace n = nimbal;

namespace {

// Reads a context field through a handle under its lock.
template <typename F>
auto inspect(DeviceHandler* h, F f) {
  // Every read goes through with_lock, the same lock a running operation holds, so a read never
  // sees the context mid-change; the lambda's return value is passed back as is.
  return h->ctx->with_lock([&](DeviceContext& c) { return f(c); });
}

}  // namespace

// The makers store only what their protocol uses: CAN FD keeps the given id as master id, plain
// CAN keeps none and leaves port name empty and serial rate 0, and the with-rates form keeps both
// CAN rates and a per-slave type.
TEST(Handles, LinklessMakersFillTheContext) {
  DeviceHandler* fd = init_device_handler(PROTOCOL_CAN_FD, 7);
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(inspect(fd, [](DeviceContext& c) { return c.canfd_master_id(); }), std::optional<uint8_t>(7));
  EXPECT_EQ(inspect(fd, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::CanFd);
  close_device_handler(fd, PROTOCOL_AUTO);

  // Id 0 is stored as a real master id, not treated as unset.
  DeviceHandler* fd0 = init_device_handler(PROTOCOL_CAN_FD, 0);
  EXPECT_EQ(inspect(fd0, [](DeviceContext& c) { return c.canfd_master_id(); }), std::optional<uint8_t>(0));
  close_device_handler(fd0, PROTOCOL_AUTO);

  DeviceHandler* can = init_device_handler(PROTOCOL_CAN, 7);
  ASSERT_NE(can, nullptr);
  EXPECT_FALSE(inspect(can, [](DeviceContext& c) { return c.canfd_master_id(); }).has_value());
  EXPECT_EQ(inspect(can, [](DeviceContext& c) { return c.port_name(); }), "");
  EXPECT_EQ(inspect(can, [](DeviceContext& c) { return c.serial_baudrate(); }), 0u);
  close_device_handler(can, PROTOCOL_AUTO);

  DeviceHandler* rates = init_device_handler_can_with_hw_type(PROTOCOL_CAN_FD, 1, 126, 1000000, 5000000, 12);
  ASSERT_NE(rates, nullptr);
  EXPECT_EQ(inspect(rates, [](DeviceContext& c) { return c.get_hw_type(126); }),
            n::HardwareType::Tesso2TouchPressure);
  // A slave never given a type reads back as Tesso2Basic.
  EXPECT_EQ(inspect(rates, [](DeviceContext& c) { return c.get_hw_type(125); }), n::HardwareType::Tesso2Basic);
  EXPECT_EQ(inspect(rates, [](DeviceContext& c) { return c.can_arb_baudrate(); }), 1000000u);
  EXPECT_EQ(inspect(rates, [](DeviceContext& c) { return c.can_data_baudrate(); }), 5000000u);
  close_device_handler(rates, PROTOCOL_AUTO);

  // Zero rates are kept as given, not replaced by defaults.
  DeviceHandler* zero = init_device_handler_can(PROTOCOL_CAN, 1, 0, 0);
  EXPECT_EQ(inspect(zero, [](DeviceContext& c) { return c.can_arb_baudrate(); }), 0u);
  close_device_handler(zero, PROTOCOL_AUTO);
}

TEST(Handles, HardwareTypeMappingAndLog) {
  struct Case { uint8_t c; n::HardwareType stored; };
  // Code to stored type, as the table shows: 5, 9 and 10 all store Tesso2Basic, while 0 stores
  // Tesso1Protobuf and 14 Tesso2TouchArrayPressure.
  const Case cases[] = {{0, n::HardwareType::Tesso1Protobuf}, {4, n::HardwareType::Tesso1AdvancedTouch},
                        {5, n::HardwareType::Tesso2Basic},    {9, n::HardwareType::Tesso2Basic},
                        {10, n::HardwareType::Tesso2Basic},   {11, n::HardwareType::Tesso2Touch},
                        {14, n::HardwareType::Tesso2TouchArrayPressure}};
  for (const auto& c : cases) {
    LogCapture cap;
    DeviceHandler* h = init_device_handler_with_hw_type(PROTOCOL_CAN, 1, 3, c.c);
    ASSERT_NE(h, nullptr) << int(c.c);
    EXPECT_EQ(inspect(h, [](DeviceContext& ctx) { return ctx.get_hw_type(3); }), c.stored) << int(c.c);
    auto recs = cap.records();
    // Exactly one record, so the maker logs nothing beyond the Info line on the connection_base
    // target naming the stored type.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, Level::Info);
    EXPECT_EQ(recs[0].target, "qz_nimbal_sdk::modbus::modbus_c::connection_base");
    EXPECT_EQ(recs[0].message,
              fmt::format("init_device_handler_with_hw_type: Set hw_type for slave 3: {}", c.stored));
    close_device_handler(h, PROTOCOL_AUTO);
  }
  // The CAN form with rates logs nothing.
  LogCapture cap;
  // Type code 11 is set silently by this form; the one record present after the close is the close
  // line, so the open itself logged nothing.
  DeviceHandler* h = init_device_handler_can_with_hw_type(PROTOCOL_CAN, 1, 3, 0, 0, 11);
  EXPECT_TRUE(cap.records().empty());
  close_device_handler(h, PROTOCOL_AUTO);
  EXPECT_EQ(cap.records().size(), 1u);  // the close line
}

// modbus_open sets protocol, rate and port name, addresses slave 1 at first, and applies the rate
// to the pseudo-terminal line; a failed open returns NULL without any Error-level record.
TEST(Handles, ModbusOpenFillsTheContextAndLogsNoError) {
  n::sim::SimModbusHand hand;
  LogCapture cap;
  DeviceHandler* h = modbus_open(hand.path().c_str(), 921600);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Modbus);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.serial_baudrate(); }), 921600u);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.port_name(); }), hand.path());
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.rtu_slave_id(); }), 1);
  EXPECT_EQ(hand.pty().line_settings().input_rate, 921600u);
  EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("opening serial_port: {}, baudrate: 921600", hand.path())));
  modbus_close(h);

  cap.clear();
  EXPECT_EQ(modbus_open("/dev/nimbal-no-such-port", 115200), nullptr);
  for (const auto& r : cap.records()) EXPECT_NE(r.level, Level::Error) << r.message;
}

// The close line names the protocol passed to close, not the handle's own (every handle here is
// CAN); code 0 and the unknown code 9 both print as Auto.
TEST(Handles, CloseLogsTheProtocolByName) {
  struct Case { uint8_t protocol; const char* name; };
  for (auto c : {Case{0, "Auto"}, Case{1, "Modbus"}, Case{2, "Can"}, Case{3, "CanFd"}, Case{4, "EtherCAT"},
                 Case{5, "Protobuf"}, Case{9, "Auto"}}) {
    DeviceHandler* h = init_device_handler(PROTOCOL_CAN, 1);
    LogCapture cap;
    close_device_handler(h, c.protocol);
    EXPECT_TRUE(cap.contains(Level::Debug, std::string("Device handler closed for protocol ") + c.name)) << c.name;
  }
}

// Closing one CAN handle with PROTOCOL_CAN closes the shared ZQWL adapter even though a second
// handle still exists; that handle's context stays readable, but a CAN send then has no adapter
// and, with no host callback set, throws n::Error.
TEST(Handles, ClosingACanHandleClosesTheAdapterForEveryHandle) {
  n::sim::SimCanBus bus;
  n::sim::ZqwlAdapterSim adapter{bus};
  n::init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, false);
  DeviceHandler* a = init_device_handler(PROTOCOL_CAN, 1);
  DeviceHandler* b = init_device_handler(PROTOCOL_CAN, 1);
  LogCapture cap;
  close_device_handler(a, PROTOCOL_CAN);
  EXPECT_TRUE(cap.contains(Level::Info, "ZQWL CAN device closed"));
  // The other handle stays valid; its traffic now goes to the host's callbacks.
  EXPECT_EQ(inspect(b, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Can);
  EXPECT_THROW(n::send_can_frame(1, 0x81, {1}), n::Error);  // no host CAN callback registered
  close_device_handler(b, PROTOCOL_AUTO);
}

// A task spawned on the context runs past the handle's close: the context outlives the handle, the
// task's write and read succeed, and the context expires once the task finishes.
TEST(Handles, ClosedHandleLeavesTheContextToItsTask) {
  DeviceHandler* h = init_device_handler_with_hw_type(PROTOCOL_CAN, 1, 2, HW_TESSO1_BASIC);
  std::atomic<bool> started{false}, done{false};
  std::weak_ptr<n::LockedContext<DeviceContext>> watch = h->ctx;
  h->ctx->spawn([&](DeviceContext& c) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The handle is gone by now; the context is still alive.
    c.set_hw_type(2, n::HardwareType::Tesso2Touch);
    done = c.get_hw_type(2) == n::HardwareType::Tesso2Touch;
  });
  while (!started) std::this_thread::yield();
  close_device_handler(h, PROTOCOL_CAN);
  EXPECT_FALSE(watch.expired());
  // Polls every 5 ms up to a 5 s deadline, so a slow machine passes while a context that never
  // expires still ends the loop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!watch.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(watch.expired()) << "the context goes with its last user";
}

// modbus_close does not return until the operation holding the context lock is done, so finished
// is already true when it returns.
TEST(Handles, ModbusCloseWaitsForTheOperationHoldingTheLock) {
  n::sim::SimModbusHand hand;
  DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread t([&] {
    h->ctx->with_lock([&](DeviceContext&) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
  });
  while (!started) std::this_thread::yield();
  modbus_close(h);
  EXPECT_TRUE(finished);
  t.join();
}

// A getter that entered before the close and waits for the lock keeps the
// context alive and finishes once the lock is free.
TEST(HandleClose, GetterWaitingForTheLockOutlivesTheClose) {
  DeviceHandler* h = init_device_handler(PROTOCOL_CAN, 1);
  ASSERT_NE(h, nullptr);
  std::weak_ptr<n::LockedContext<DeviceContext>> watch = h->ctx;
  // The test thread takes the handle lock itself and keeps the guard in an optional, so it can be
  // released later with reset.
  n::HandleLock& lock = h->ctx->handle_lock();
  std::optional<n::HandleLock::Guard> held;
  held.emplace(lock.lock());
  std::atomic<bool> returned{false};
  std::thread getter([h, &returned] {
    free_motor_status_data(nimbal_get_motor_status(h, 1));  // no CAN link: NULL
    returned = true;
  });
  while (lock.waiting() == 0) std::this_thread::yield();
  // The close returns while the handle lock is still held, and the getter is still blocked
  // afterwards.
  close_device_handler(h, PROTOCOL_CAN);
  EXPECT_FALSE(watch.expired()) << "the waiting getter holds the context";
  EXPECT_FALSE(returned.load());
  // Releasing the guard lets the getter run to completion; once it returns, nothing holds the
  // context and it expires.
  held.reset();
  getter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(watch.expired()) << "the context goes with the getter";
}

TEST(Handles, ManyOpenCloseCycles) {
  // LeakSanitizer checks the whole program at exit; this loop makes any leak
  // of the open and close path a thousandfold.
  n::sim::SimModbusHand hand;
  for (int i = 0; i < 1000; ++i) {
    DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
    ASSERT_NE(h, nullptr) << i;
    // Even iterations close with modbus_close and odd ones with close_device_handler, so 500
    // cycles go through each close path, each followed by a CAN FD maker and close.
    if (i % 2 == 0) {
      modbus_close(h);
    } else {
      close_device_handler(h, PROTOCOL_MODBUS);
    }
    DeviceHandler* c = init_device_handler_can_with_hw_type(PROTOCOL_CAN_FD, 1, 3, 1000000, 5000000, 11);
    ASSERT_NE(c, nullptr);
    close_device_handler(c, PROTOCOL_AUTO);
  }
}

TEST(Handles, ProtobufOpen) {
  n::sim::PtyDevice dev;
  {
    LogCapture cap;
    DeviceHandler* h = protobuf_open(dev.path().c_str(), 10, 0);
    ASSERT_NE(h, nullptr);
    // A rate of 0 opens the line at 115200, and the log line reports that rate.
    EXPECT_EQ(dev.line_settings().input_rate, 115200u);
    EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Protobuf device opened: port={}, slave_id=10, baudrate=115200",
                                                      dev.path())));
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Protobuf);
    // A protobuf handle carries a protobuf context and no Modbus client; slave 10 is typed
    // Tesso1Protobuf and other slaves read as Tesso2Basic.
    EXPECT_TRUE(inspect(h, [](DeviceContext& c) { return c.has_protobuf_ctx(); }));
    EXPECT_FALSE(inspect(h, [](DeviceContext& c) { return c.has_modbus_client(); }));
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_hw_type(10); }), n::HardwareType::Tesso1Protobuf);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_hw_type(11); }), n::HardwareType::Tesso2Basic);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.serial_baudrate(); }), 115200u);
    // Held: a second open of the port fails and says why.
    cap.clear();
    // The first handle still holds the port, so a second open fails; the last record is an Error
    // starting with the port name and containing "busy".
    EXPECT_EQ(protobuf_open(dev.path().c_str(), 10, 0), nullptr);
    auto recs = cap.records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().level, Level::Error);
    EXPECT_EQ(recs.back().message.rfind(fmt::format("Failed to open Protobuf port {}: ", dev.path()), 0), 0u);
    EXPECT_NE(recs.back().message.find("busy"), std::string::npos);
    // modbus_close closes a protobuf handle the same way.
    modbus_close(h);
  }
  // Once the first handle is closed the port reopens, and a nonzero rate is applied to the line as
  // given.
  DeviceHandler* again = protobuf_open(dev.path().c_str(), 5, 460800);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dev.line_settings().input_rate, 460800u);
  protobuf_close(again);

  LogCapture cap;
  EXPECT_EQ(protobuf_open(nullptr, 10, 0), nullptr);
  EXPECT_TRUE(cap.contains(Level::Error, "Port name is null"));
  cap.clear();
  // Slave id 248 is refused before anything is opened or logged; the modbus_open below shows the
  // port was left free.
  EXPECT_EQ(protobuf_open(dev.path().c_str(), 248, 0), nullptr);
  EXPECT_TRUE(cap.records().empty());
  // Nothing stayed open: the port opens at once.
  DeviceHandler* free_port = modbus_open(dev.path().c_str(), 115200);
  EXPECT_NE(free_port, nullptr);
  modbus_close(free_port);
  EXPECT_EQ(protobuf_open("/dev/nimbal-no-such-port", 10, 0), nullptr);
  EXPECT_TRUE(cap.contains(Level::Error,
                           "Failed to open Protobuf port /dev/nimbal-no-such-port: No such file or directory"));
}

// Slave ids up to 247 open; above it nothing is opened and nothing logged.
// Each refused id is followed by an accepted one, which finds the port free.
TEST(Handles, ProtobufOpenSlaveIdBound) {
  n::sim::PtyDevice dev;
  struct Case {
    uint8_t slave_id;
    bool opens;
  };
  // Cases straddle both ends of the accepted range, 0 and 247 opening and 248 and 255 refused;
  // each refusal is followed by an open that needs the port free.
  const Case cases[] = {{248, false}, {0, true}, {255, false}, {247, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.slave_id));
    LogCapture cap;
    DeviceHandler* h = protobuf_open(dev.path().c_str(), c.slave_id, 0);
    if (!c.opens) {
      EXPECT_EQ(h, nullptr);
      EXPECT_TRUE(cap.records().empty());
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Protobuf device opened: port={}, slave_id={}, baudrate=115200",
                                                      dev.path(), c.slave_id)));
    EXPECT_EQ(inspect(h, [&](DeviceContext& ctx) { return ctx.get_hw_type(c.slave_id); }),
              n::HardwareType::Tesso1Protobuf);
    protobuf_close(h);
  }
}
