// Opening a handle from a detected-device record over each link: the
// simulated Modbus and protobuf hands on pseudo-terminals, and CAN 2.0 and
// CAN FD hands behind the simulated ZQWL and Halvex adapters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connect/device_handler.h"
#include "connect/init_from_detected.h"
#include "foundation/can_registry.h"
#include "foundation/logging.h"
#include "links/halvex/driver.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/canfd_hand.h"
#include "sim/halvex_adapter.h"
#include "sim/modbus_hand_model.h"
#include "sim/protobuf_hand.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

namespace n = nimbal;
using n::DeviceContext;
using n::HardwareType;
using n::Level;
using n::LogCapture;
using n::TouchVendor;

namespace {

// Target of the Error lines for refused records and failed opens.
constexpr const char* kAutodetect = "qz_nimbal_sdk::modbus::modbus_c::connection_autodetect";
// Target of the Info lines logged when an adapter or a context is set up from a record.
constexpr const char* kScanner = "qz_nimbal_sdk::nimbal::device_scanner";

template <typename F>
auto inspect(DeviceHandler* h, F f) {
  return h->ctx->with_lock([&](DeviceContext& c) { return f(c); });
}

// Zero-initialises the record first so fields not set here are 0, and fixes the SKU for every
// test. The port string is only borrowed (const_cast because the C field is non-const), so the
// caller must keep it alive while the record is used.
CDetectedDevice record(uint8_t protocol, const char* port, uint8_t slave, uint32_t baud, uint32_t data,
                       uint8_t hw) {
  CDetectedDevice c{};
  c.protocol = protocol;
  c.port_name = const_cast<char*>(port);
  c.slave_id = slave;
  c.baudrate = baud;
  c.data_baudrate = data;
  c.hardware_type = hw;
  c.sku_type = SKU_MEDIUM_RIGHT;
  return c;
}

// Unlike cap.contains, this also requires the target and the whole message to match exactly.
bool has(const LogCapture& cap, Level level, std::string_view target, std::string_view message) {
  for (const auto& r : cap.records()) {
    if (r.level == level && r.target == target && r.message == message) return true;
  }
  return false;
}

// Shown in failure output, so a wrong expectation reveals the error line that was actually logged.
std::optional<std::string> first_error(const LogCapture& cap) {
  for (const auto& r : cap.records()) {
    if (r.level == Level::Error) return r.message;
  }
  return std::nullopt;
}

// A non-NULL status means a request went over the link and the hand answered; the status is
// released before the result is returned.
bool motor_status_reads(DeviceHandler* h, uint8_t slave) {
  CMotorStatusData* s = nimbal_get_motor_status(h, slave);
  const bool ok = s != nullptr;
  free_motor_status_data(s);
  return ok;
}

}  // namespace

// Names accepted as Halvex: "halvex" alone, or "halvex:" followed by a decimal 0 to 255 with an
// optional plus sign and leading zeros. Any other text after the colon, such as empty, letters,
// 256, a minus sign, trailing letters, a leading space, or a number too long to fit, falls back to
// channel 0. Names without the exact lowercase prefix and colon give nullopt.
TEST(HalvexChannel, NameTable) {
  struct Case { const char* name; std::optional<uint8_t> channel; };
  const Case cases[] = {
      {"halvex", 0},          {"halvex:0", 0},       {"halvex:1", 1},       {"halvex:+7", 7},
      {"halvex:255", 255},    {"halvex:007", 7},     {"halvex:", 0},        {"halvex:x", 0},
      {"halvex:300", 0},      {"halvex:256", 0},     {"halvex:+", 0},       {"halvex:-1", 0},
      {"halvex:1x", 0},       {"halvex: 1", 0},      {"halvex:99999999999999999999", 0},
      {"halve", std::nullopt}, {"halvex1", std::nullopt}, {"Halvex", std::nullopt}, {"/dev/ttyACM0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(n::halvex_channel(c.name), c.channel) << c.name;
}

// Each refused record returns NULL and logs its own Error line on the autodetect target.
// Afterwards the ZQWL adapter received no configuration, the CAN owner is still External, and the
// hand's port opens, so no refusal left anything open.
TEST(InitFromDetected, RefusedRecordsOpenNothing) {
  n::sim::SimCanBus bus;
  n::sim::ZqwlAdapterSim adapter{bus};
  n::sim::SimModbusHand hand;
  const std::string port = adapter.path();
  struct Case {
    const char* what;
    CDetectedDevice rec;
    std::string error;
  };
  // Built from a valid record, then given a null port name, so the null port is the only fault.
  CDetectedDevice null_port = record(PROTOCOL_CAN_FD, port.c_str(), 1, 0, 0, 10);
  null_port.port_name = nullptr;
  const Case cases[] = {
      {"null port", null_port, "Failed to convert CDetectedDevice: port_name is null"},
      {"hardware type 15", record(PROTOCOL_CAN_FD, port.c_str(), 1, 0, 0, 15), "Invalid hardware type in CDetectedDevice: 15"},
      {"hardware type 255", record(PROTOCOL_CAN, port.c_str(), 1, 0, 0, 255), "Invalid hardware type in CDetectedDevice: 255"},
      {"CAN slave 250 with a known type", record(PROTOCOL_CAN, port.c_str(), 250, 0, 0, 11),
       "Invalid slave id in CDetectedDevice: 250 (0 to 247)"},
      {"protobuf slave 248", record(PROTOCOL_PROTOBUF, hand.path().c_str(), 248, 0, 0, 0),
       "Invalid slave id in CDetectedDevice: 248 (0 to 247)"},
      {"protocol 0", record(PROTOCOL_AUTO, port.c_str(), 1, 0, 0, 10), "Failed to initialize device: Unsupported protocol: Auto"},
      {"protocol 4", record(PROTOCOL_ETHERCAT, port.c_str(), 1, 0, 0, 10),
       "Failed to initialize device: Unsupported protocol: EtherCAT"},
      {"protocol 9", record(9, port.c_str(), 1, 0, 0, 10), "Failed to initialize device: Unsupported protocol: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture cap;
    EXPECT_EQ(init_from_detected(&c.rec), nullptr);
    EXPECT_TRUE(has(cap, Level::Error, kAutodetect, c.error)) << first_error(cap).value_or("no error line");
  }
  LogCapture cap;
  EXPECT_EQ(init_from_detected(nullptr), nullptr);
  EXPECT_TRUE(has(cap, Level::Error, kAutodetect, "Device pointer is null"));
  EXPECT_EQ(adapter.config_packets().size(), 0u) << "the adapter was never opened";
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
  // The hand's port was left free.
  DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
  EXPECT_NE(h, nullptr);
  modbus_close(h);
}

TEST(InitFromDetected, FailedOpensAreLogged) {
  struct Case { uint8_t protocol; std::string error; };
  // For the serial protocols the error carries the system's reason; for CAN FD only the prefix is
  // checked, since the text after it is not fixed here.
  const Case cases[] = {
      {PROTOCOL_MODBUS, "Failed to initialize device: No such file or directory"},
      {PROTOCOL_PROTOBUF, "Failed to initialize device: No such file or directory"},
      {PROTOCOL_CAN_FD, "Failed to initialize device: "},
  };
  const std::string port = "/dev/nimbal-no-such-port";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    LogCapture cap;
    const CDetectedDevice rec = record(c.protocol, port.c_str(), 1, 115200, 0, 0);
    EXPECT_EQ(init_from_detected(&rec), nullptr);
    const auto err = first_error(cap);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->starts_with(c.error)) << *err;
  }
}

TEST(InitFromDetected, ModbusHand) {
  // The simulated hand knows slave 3 as a Tesso2TouchPressure, matching type code 12 in the record
  // below.
  n::sim::SimModbusHand hand({{3, HardwareType::Tesso2TouchPressure}});
  {
    LogCapture cap;
    const CDetectedDevice rec = record(PROTOCOL_MODBUS, hand.path().c_str(), 3, 460800, 0, 12);
    DeviceHandler* h = init_from_detected(&rec);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hand.pty().line_settings().input_rate, 460800u);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Modbus);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.port_name(); }), hand.path());
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.serial_baudrate(); }), 460800u);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.rtu_slave_id(); }), 1) << "addressed to slave 1 at first";
    // The record's type is stored for its slave and sets the cached touch vendor, here Pressure
    // for the pressure type.
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_hw_type(3); }), HardwareType::Tesso2TouchPressure);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_cached_touch_vendor(3); }), TouchVendor::Pressure);
    // The scanner line prints the slave id as two upper-case hex digits, 3 becoming 0x03.
    EXPECT_TRUE(has(cap, Level::Info, kScanner, "Initialized context for Tesso2TouchPressure device (slave 0x03)"));
    EXPECT_TRUE(motor_status_reads(h, 3));
    close_device_handler(h, PROTOCOL_MODBUS);
  }
  // Rate 0 is used as given; an unknown type leaves the table alone, and a
  // slave id beyond it is not used.
  LogCapture cap;
  // Modbus accepts slave 250 here, unlike the CAN and protobuf records the refusal test rejects.
  const CDetectedDevice rec = record(PROTOCOL_MODBUS, hand.path().c_str(), 250, 0, 0, 0);
  DeviceHandler* h = init_from_detected(&rec);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("opening serial_port: {}, baudrate: 0", hand.path())));
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.serial_baudrate(); }), 0u);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_hw_type(3); }), HardwareType::Tesso2Basic);
  // No "Initialized context" line is logged for this record.
  for (const auto& r : cap.records()) EXPECT_FALSE(r.message.starts_with("Initialized context")) << r.message;
  modbus_close(h);
}

TEST(InitFromDetected, ProtobufHand) {
  n::sim::ProtobufHand hand;
  struct Case { uint8_t slave; uint32_t baud; uint8_t hw; uint32_t rate; HardwareType stored; bool logs; };
  // The first case has rate 0, so the line opens at 115200 and type code 0 stores Tesso1Protobuf
  // silently; the second passes 460800 and code 2, which stores Tesso1Touch and logs.
  const Case cases[] = {
      {10, 0, 0, 115200, HardwareType::Tesso1Protobuf, false},
      {0, 460800, 2, 460800, HardwareType::Tesso1Touch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.slave));
    LogCapture cap;
    const CDetectedDevice rec = record(PROTOCOL_PROTOBUF, hand.path().c_str(), c.slave, c.baud, 0, c.hw);
    DeviceHandler* h = init_from_detected(&rec);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hand.device().line_settings().input_rate, c.rate);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Protobuf);
    EXPECT_TRUE(inspect(h, [](DeviceContext& c) { return c.has_protobuf_ctx(); }));
    // A protobuf handle is addressed to the record's slave id, unlike the Modbus handle, which
    // starts at slave 1.
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.rtu_slave_id(); }), c.slave);
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.serial_baudrate(); }), c.rate);
    EXPECT_EQ(inspect(h, [&](DeviceContext& ctx) { return ctx.get_hw_type(c.slave); }), c.stored);
    // Compared with c.logs instead of asserted true, so the case without a line also checks that
    // none was logged; the slave prints as two hex digits, 0 as 0x00.
    EXPECT_EQ(has(cap, Level::Info, kScanner,
                  fmt::format("Initialized context for {} device (slave 0x{:02X})", c.stored, c.slave)),
              c.logs);
    close_device_handler(h, PROTOCOL_PROTOBUF);
  }
}

// A CAN 2.0 hand and a CAN FD hand share the simulated bus behind both
// adapters; the hand model answers on either.
class DetectedCan : public ::testing::Test {
 protected:
  // The model knows slaves 1 and 126; the CAN FD hand attaches to the bus itself, while this node
  // sends classic frames to the CAN 2.0 hand and returns no reply to FD frames.
  DetectedCan() {
    model.add_slave(1, HardwareType::Tesso2Touch);
    model.add_slave(126, HardwareType::Tesso2TouchPressure);
    fd_hand.attach(bus);
    bus.add_node(0, 0xFFFF0000u, [this](const n::sim::SimCanFrame& f) {
      return f.fd ? std::vector<n::sim::SimCanFrame>{} : can_hand.on_frame(f.id, f.data);
    });
  }
  // Both adapters are closed and the Halvex backend removed after each test, so the next test
  // starts with no driver owning the bus.
  void TearDown() override {
    n::close_zqwl_device();
    n::halvex::close_halvex_device();
    n::halvex::set_halvex_usb_backend(nullptr);
  }
  // Installs the simulated Halvex adapter as the USB backend and joins only the given channel to
  // the bus, so traffic on any other channel reaches no hand.
  void use_halvex(uint8_t channel) {
    n::halvex::set_halvex_usb_backend(&halvex);
    halvex.connect_bus(channel, bus);
  }

  // Members are built in declaration order, so the model comes before the two hands that take it
  // and the bus before the ZQWL adapter that takes it.
  n::sim::ModbusHandModel model;
  n::sim::CanFdHand fd_hand{model};
  n::sim::CanHand can_hand{model};
  n::sim::SimCanBus bus;
  n::sim::ZqwlAdapterSim zqwl{bus};
  n::sim::HalvexSimAdapter halvex;
};

TEST_F(DetectedCan, ZqwlCanFd) {
  LogCapture cap;
  // Rates 0 in the record make the adapter use 1 Mbps arbitration and 5 Mbps data, as the log line
  // below shows.
  const CDetectedDevice rec = record(PROTOCOL_CAN_FD, zqwl.path().c_str(), 126, 0, 0, 12);
  DeviceHandler* h = init_from_detected(&rec);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(has(cap, Level::Info, kScanner,
                  fmt::format("ZQWL CANFD initialized: port={}, arb_baud=1000000, data_baud=5000000", zqwl.path())));
  EXPECT_TRUE(has(cap, Level::Info, kScanner, "Initialized context for Tesso2TouchPressure device (slave 0x7E)"));
  // The ZQWL driver owns the CAN link while the handle is open and gives it back to External once
  // the handle is closed.
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::Zqwl);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::CanFd);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.canfd_master_id(); }), std::optional<uint8_t>(1));
  // The context keeps no port name and no rates on this path; only the CAN FD master id 1 is set.
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.port_name(); }), "");
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.can_arb_baudrate(); }), 0u);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.can_data_baudrate(); }), 0u);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.serial_baudrate(); }), 0u);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_hw_type(126); }), HardwareType::Tesso2TouchPressure);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_cached_touch_vendor(126); }), TouchVendor::Pressure);
  EXPECT_TRUE(motor_status_reads(h, 126));
  EXPECT_FALSE(fd_hand.received().empty());
  close_device_handler(h, PROTOCOL_CAN_FD);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(DetectedCan, ZqwlCan) {
  LogCapture cap;
  // The data rate in a CAN 2.0 record is not used; only the 500000 rate appears in the
  // initialisation line.
  const CDetectedDevice rec = record(PROTOCOL_CAN, zqwl.path().c_str(), 1, 500000, 2000000, 11);
  DeviceHandler* h = init_from_detected(&rec);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(has(cap, Level::Info, kScanner, fmt::format("ZQWL CAN initialized: port={}, baudrate=500000", zqwl.path())));
  EXPECT_TRUE(has(cap, Level::Info, kScanner, "Initialized context for Tesso2Touch device (slave 0x01)"));
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Can);
  EXPECT_FALSE(inspect(h, [](DeviceContext& c) { return c.canfd_master_id(); }).has_value());
  // Slave 1 is a Tesso2Touch, so its cached touch vendor is Capacitive.
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_cached_touch_vendor(1); }), TouchVendor::Capacitive);
  EXPECT_TRUE(motor_status_reads(h, 1));
  EXPECT_FALSE(can_hand.received().empty());
  close_device_handler(h, PROTOCOL_CAN);
}

TEST_F(DetectedCan, HalvexCanFdOnAChannel) {
  use_halvex(1);
  LogCapture cap;
  const std::string port = "halvex:1";
  const CDetectedDevice rec = record(PROTOCOL_CAN_FD, port.c_str(), 126, 0, 0, 12);
  DeviceHandler* h = init_from_detected(&rec);
  ASSERT_NE(h, nullptr);
  // Channel 1 is taken from the name and only that channel is started; rates 0 again become 1 Mbps
  // and 5 Mbps.
  EXPECT_TRUE(has(cap, Level::Info, kScanner, "Halvex CANFD initialized: channel=1, arb_baud=1000000, data_baud=5000000"));
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex baudrate configured: arb=1Mbps, data=5Mbps"));
  EXPECT_TRUE(halvex.channel_started(1));
  EXPECT_FALSE(halvex.channel_started(0));
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::Halvex);
  EXPECT_EQ(zqwl.config_packets().size(), 0u);
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_hw_type(126); }), HardwareType::Tesso2TouchPressure);
  // On the Halvex path the type is stored but no touch vendor is cached and no "Initialized
  // context" line is logged, unlike the ZQWL path.
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.get_cached_touch_vendor(126); }), TouchVendor::Unknown);
  for (const auto& r : cap.records()) EXPECT_FALSE(r.message.starts_with("Initialized context")) << r.message;
  EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.canfd_master_id(); }), std::optional<uint8_t>(1));
  EXPECT_TRUE(motor_status_reads(h, 126));
  EXPECT_FALSE(fd_hand.received().empty());
  close_device_handler(h, PROTOCOL_CAN_FD);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(DetectedCan, HalvexNamesPickChannelZero) {
  use_halvex(0);
  // Each name falls back to channel 0, the only channel joined to the bus here; a CAN rate of 0
  // becomes 1000000.
  for (const char* name : {"halvex", "halvex:x", "halvex:300"}) {
    SCOPED_TRACE(name);
    LogCapture cap;
    const CDetectedDevice rec = record(PROTOCOL_CAN, name, 1, 0, 0, 0);
    DeviceHandler* h = init_from_detected(&rec);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has(cap, Level::Info, kScanner, "Halvex CAN initialized: channel=0, baudrate=1000000"));
    EXPECT_TRUE(halvex.channel_started(0));
    EXPECT_EQ(inspect(h, [](DeviceContext& c) { return c.protocol(); }), n::ProtocolType::Can);
    // Cleared before each read, so a name's check sees only the frames sent through its own
    // handle.
    can_hand.clear_received();
    EXPECT_TRUE(motor_status_reads(h, 1));
    EXPECT_FALSE(can_hand.received().empty());
    close_device_handler(h, PROTOCOL_CAN);
  }
}

TEST_F(DetectedCan, MissingHalvexAdapter) {
  use_halvex(0);
  // The backend is installed but reports no adapter, so the open fails with the driver's message
  // and the CAN owner stays External.
  halvex.set_present(false);
  LogCapture cap;
  const CDetectedDevice rec = record(PROTOCOL_CAN_FD, "halvex", 1, 0, 0, 10);
  EXPECT_EQ(init_from_detected(&rec), nullptr);
  EXPECT_TRUE(has(cap, Level::Error, kAutodetect, "Failed to initialize device: Halvex USB2CANFD device not found"))
      << first_error(cap).value_or("no error line");
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(DetectedCan, ManyOpenCloseCycles) {
  // LeakSanitizer checks at exit; these cycles repeat any leak of the paths.
  use_halvex(0);
  n::sim::SimModbusHand serial;
  struct Cycle { CDetectedDevice rec; int times; };
  // The Modbus and protobuf cycles share one simulated serial port, so each close must free it for
  // the next open; every handle is closed with its record's protocol.
  const Cycle cycles[] = {{record(PROTOCOL_CAN_FD, zqwl.path().c_str(), 126, 0, 0, 12), 10},  // adapter start-up is slow
                          {record(PROTOCOL_CAN, zqwl.path().c_str(), 1, 0, 0, 11), 10},
                          {record(PROTOCOL_CAN_FD, "halvex:0", 126, 0, 0, 13), 100},
                          {record(PROTOCOL_MODBUS, serial.path().c_str(), 1, 115200, 0, 10), 100},
                          {record(PROTOCOL_PROTOBUF, serial.path().c_str(), 1, 0, 0, 0), 100}};
  for (const Cycle& c : cycles) {
    for (int i = 0; i < c.times; ++i) {
      DeviceHandler* h = init_from_detected(&c.rec);
      ASSERT_NE(h, nullptr) << static_cast<int>(c.rec.protocol) << " " << i;
      close_device_handler(h, c.rec.protocol);
    }
  }
}
