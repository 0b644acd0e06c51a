// The ZQWL adapter's C entry points: the device list built from port records,
// and opening, reusing, refusing and closing the simulated adapter, with the
// CAN traffic going through it or back to the host's CAN callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/zqwl_list.h"
#include "foundation/can_registry.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"
#include "sim/zqwl_adapter_sim.h"

using nimbal::Level;
using nimbal::LogCapture;
namespace n = nimbal;

namespace {

// Log target carried by every record the ZQWL C entry points leave in these tests.
constexpr const char* kTarget = "qz_nimbal_sdk::modbus::modbus_c::connection_zqwl";

// A USB port record with serial "SN" and the two optional fields left empty; vendor and product
// ids decide whether it counts as an adapter.
n::SerialPortInfo usb(std::string name, uint16_t vid, uint16_t pid) {
  return n::SerialPortInfo{std::move(name), n::UsbPortInfo{vid, pid, std::string("SN"), std::nullopt, std::nullopt}};
}

// Frees the list at scope end, also when an ASSERT returns early.
struct ListGuard {
  CZqwlDeviceList* list;
  ~ListGuard() { free_zqwl_device_list(list); }
};

TEST(ZqwlList, OneRowPerAdapterWithItsModel) {
  struct Model { uint16_t pid; bool canfd; uint8_t channels; };
  // Each product id with the CAN FD flag and channel count its row must show; the port name comes
  // from the low nibble, e.g. 0x0103 gives "/dev/ttyACM3".
  const Model models[] = {{0x0100, true, 2},  {0x0101, true, 1},  {0x0102, false, 2},
                          {0x0103, false, 1}, {0x0104, false, 4}, {0x0105, true, 4}};
  std::vector<n::SerialPortInfo> ports;
  for (const Model& m : models) ports.push_back(usb("/dev/ttyACM" + std::to_string(m.pid & 0xF), 0x3562, m.pid));
  // Rows must keep input order of the adapter ports, so a foreign port in the middle must not
  // shift them.
  ports.insert(ports.begin() + 2, usb("/dev/ttyUSB9", 0x0403, 0x6001));  // not an adapter
  // Same ids as the first adapter under another name; the expected count of six shows it is left
  // out.
  ports.push_back(usb("/dev/tty.usbmodem1", 0x3562, 0x0100));            // listed again as cu.
  ports.push_back(n::SerialPortInfo{"/dev/ttyS0", n::PciPort{}});

  // The port enumerator is passed in as a callable, so fixed records can stand in for the
  // machine's ports.
  ListGuard g{n::new_zqwl_device_list([&] { return ports; })};
  ASSERT_NE(g.list, nullptr);
  ASSERT_EQ(g.list->count, std::size(models));
  ASSERT_NE(g.list->devices, nullptr);
  for (size_t i = 0; i < std::size(models); ++i) {
    const CZqwlDevice& row = g.list->devices[i];
    SCOPED_TRACE(models[i].pid);
    // Device type and product id are both the USB product id.
    EXPECT_EQ(row.device_type, models[i].pid);
    EXPECT_EQ(row.product_id, models[i].pid);
    EXPECT_EQ(row.vendor_id, 0x3562);
    EXPECT_EQ(row.canfd, models[i].canfd);
    EXPECT_EQ(row.channel_count, models[i].channels);
    EXPECT_EQ(std::string(row.port_name), "/dev/ttyACM" + std::to_string(models[i].pid & 0xF));
  }
}

TEST(ZqwlList, NameWithANulBecomesEmpty) {
  // The first name is 13 bytes with a NUL after "/dev/tty", so it cannot be a C string; its row
  // stays, with an empty name but still its model data.
  const std::vector<n::SerialPortInfo> ports = {usb(std::string("/dev/tty\0ACM0", 13), 0x3562, 0x0104),
                                                usb("/dev/ttyACM1", 0x3562, 0x0104)};
  ListGuard g{n::new_zqwl_device_list([&] { return ports; })};
  ASSERT_EQ(g.list->count, 2u);
  EXPECT_STREQ(g.list->devices[0].port_name, "");
  EXPECT_STREQ(g.list->devices[1].port_name, "/dev/ttyACM1");
  EXPECT_FALSE(g.list->devices[0].canfd);
  // Product 0x0104 is a four-channel adapter without CAN FD.
  EXPECT_EQ(g.list->devices[0].channel_count, 4);
}

TEST(ZqwlList, NoAdapterOrFailedListingGivesAnEmptyList) {
  {
    LogCapture cap;
    // A port with a foreign vendor id yields an empty list and no record.
    ListGuard g{n::new_zqwl_device_list([] { return std::vector<n::SerialPortInfo>{usb("/dev/ttyUSB0", 1, 2)}; })};
    ASSERT_NE(g.list, nullptr);
    EXPECT_EQ(g.list->count, 0u);
    EXPECT_EQ(g.list->devices, nullptr);
    EXPECT_TRUE(cap.records().empty());
  }
  LogCapture cap;
  ListGuard g{n::new_zqwl_device_list(
      []() -> std::vector<n::SerialPortInfo> { throw n::PortListError("Unknown", "udev is gone"); })};
  ASSERT_NE(g.list, nullptr);
  EXPECT_EQ(g.list->count, 0u);
  EXPECT_EQ(g.list->devices, nullptr);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Error);
  EXPECT_EQ(recs[0].target, kTarget);
  EXPECT_EQ(recs[0].message, "Failed to list ZQWL devices: Failed to list ports: udev is gone");
}

TEST(ZqwlList, ExportedListAndRelease) {
  // The real machine's ports are listed, so only the pairing of null devices with zero count is
  // checked.
  CZqwlDeviceList* list = list_zqwl_devices();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->devices == nullptr, list->count == 0);
  free_zqwl_device_list(list);
  free_zqwl_device_list(nullptr);
  // A zero-filled list, with null devices and zero count, is also released without fault.
  auto* empty = static_cast<CZqwlDeviceList*>(calloc(1, sizeof(CZqwlDeviceList)));
  free_zqwl_device_list(empty);
}

// The simulated adapter with a hand at slave 1 on its bus, and a second hand,
// at the same slave id, behind the host's CAN callbacks: which of the two
// hears a request shows which link carried it.
class ZqwlC : public ::testing::Test {
 protected:
  ZqwlC() {
    // Both models get slave 1, so a read of slave 1 succeeds on either link and only the receive
    // counts tell them apart.
    adapter_model.add_slave(1);
    host_model.add_slave(1);
    bus.add_node(0, 0, [this](const n::sim::SimCanFrame& f) { return adapter_hand.on_frame(f.id, f.data); });
  }
  // Closing after each test keeps an adapter opened by one test from carrying the next test's
  // traffic.
  void TearDown() override { close_zqwl(); }

  // One CAN 2.0 read through a CAN handle: true when the hand answered.
  bool read_status() {
    // Opens a CAN handle, reads slave 1's status, then frees the result and closes the handle, so
    // each call is a self-contained round trip.
    DeviceHandler* h = init_device_handler(PROTOCOL_CAN, 0);
    CMotorStatusData* s = nimbal_get_motor_status(h, 1);
    const bool ok = s != nullptr;
    free_motor_status_data(s);
    close_device_handler(h, PROTOCOL_AUTO);
    return ok;
  }
  size_t via_adapter() const { return adapter_hand.received().size(); }
  size_t via_host() const { return host_hand.received().size(); }
  size_t config_packets() const { return adapter.config_packets().size(); }

  // Members initialize in declaration order: models before the hands that reference them,
  // host_hand before host_bus, bus before the adapter built on it.
  n::sim::ModbusHandModel adapter_model, host_model;
  n::sim::CanHand adapter_hand{adapter_model};
  n::sim::CanHand host_hand{host_model};
  n::sim::CanHostBus host_bus{host_hand};
  n::sim::SimCanBus bus;
  n::sim::ZqwlAdapterSim adapter{bus};
};

TEST_F(ZqwlC, NullPortIsRefused) {
  LogCapture cap;
  // Both C entry points refuse a null port before touching the adapter, logging one Error each.
  EXPECT_EQ(init_zqwl_can(nullptr, 1'000'000), -1);
  EXPECT_EQ(init_zqwl_canfd(nullptr, 1'000'000, 5'000'000), -1);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.level, Level::Error);
    EXPECT_EQ(r.target, kTarget);
    EXPECT_EQ(r.message, "Port name is null");
  }
  EXPECT_EQ(config_packets(), 0u);
}

TEST_F(ZqwlC, RefusedRatesAndMissingPort) {
  struct Case {
    bool fd;
    uint32_t arb, data;
    std::string port;
    std::string error;
  };
  // The CAN 2.0 entry takes one rate, checked both as data rate and as arbitration rate: 50000
  // fails as a data rate and 3000 as an arbitration rate.
  const Case cases[] = {
      {false, 50'000, 50'000, adapter.path(), "Failed to initialize ZQWL CAN device: IO error: Unsupported data baudrate: 50000"},
      {false, 3'000, 3'000, adapter.path(), "Failed to initialize ZQWL CAN device: IO error: Unsupported arbitration baudrate: 3000"},
      {true, 1'000'000, 3'000'000, adapter.path(), "Failed to initialize ZQWL CANFD device: IO error: Unsupported data baudrate: 3000000"},
      {true, 1'000'000, 5'000'000, "/dev/nimbal-no-such-port", "Failed to initialize ZQWL CANFD device: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture cap;
    const int32_t rc = c.fd ? init_zqwl_canfd(c.port.c_str(), c.arb, c.data) : init_zqwl_can(c.port.c_str(), c.arb);
    EXPECT_EQ(rc, -1);
    bool logged = false;
    for (const auto& r : cap.records()) {
      // Prefix match, since the missing-port message ends with the system's own error text.
      if (r.level == Level::Error && r.target == kTarget && r.message.starts_with(c.error)) logged = true;
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(config_packets(), 0u) << "nothing reached the adapter";
  // Failed inits leave the CAN link with the external host callbacks.
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(ZqwlC, OpensThenReusesTheAdapterOnTheSamePort) {
  LogCapture cap;
  // The first open sends configuration packets to the adapter and makes it the CAN owner.
  ASSERT_EQ(init_zqwl_canfd(adapter.path().c_str(), 1'000'000, 5'000'000), 0);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("ZQWL CANFD device initialized: port={}, arb_baud=1000000, "
                                                    "data_baud=5000000", adapter.path())));
  const size_t configured = config_packets();
  EXPECT_GT(configured, 0u);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::Zqwl);

  cap.clear();
  // Same port again, now CAN 2.0 at another rate: the open connection is reused and the rate
  // logged, yet no further configuration packet is sent.
  ASSERT_EQ(init_zqwl_can(adapter.path().c_str(), 500'000), 0);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("ZQWL device already open on {}, reusing connection",
                                                    adapter.path())));
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("ZQWL CAN device initialized: port={}, baudrate=500000",
                                                    adapter.path())));
  EXPECT_EQ(config_packets(), configured) << "the channel is not configured again";
  // The CAN 2.0 handlers now carry the traffic.
  EXPECT_TRUE(read_status());
  EXPECT_GT(via_adapter(), 0u);
  // No frame reaches the host's hand while the adapter owns the link.
  EXPECT_EQ(via_host(), 0u);
}

TEST_F(ZqwlC, OpeningAnotherPortLeavesTheFirst) {
  n::sim::ModbusHandModel other_model;
  other_model.add_slave(1);
  n::sim::CanHand other_hand{other_model};
  n::sim::SimCanBus other_bus;
  other_bus.add_node(0, 0, [&](const n::sim::SimCanFrame& f) { return other_hand.on_frame(f.id, f.data); });
  n::sim::ZqwlAdapterSim other{other_bus};
  // A second simulated adapter, opened first, proves that switching ports moves the traffic.
  ASSERT_EQ(init_zqwl_can(other.path().c_str(), 1'000'000), 0);
  EXPECT_TRUE(read_status());
  const size_t heard_by_other = other_hand.received().size();
  EXPECT_GT(heard_by_other, 0u);

  ASSERT_EQ(init_zqwl_can(adapter.path().c_str(), 1'000'000), 0);
  // A port other than the open one is configured afresh instead of being reused.
  EXPECT_GT(config_packets(), 0u) << "a new port is configured, not reused";
  EXPECT_TRUE(read_status());
  EXPECT_GT(via_adapter(), 0u);
  // The first adapter's hand hears nothing more once the other port is opened.
  EXPECT_EQ(other_hand.received().size(), heard_by_other);
  close_zqwl();
}

TEST_F(ZqwlC, TrafficGoesBackToTheHostAfterCloseOrARefusedRate) {
  ASSERT_EQ(init_zqwl_can(adapter.path().c_str(), 1'000'000), 0);
  EXPECT_TRUE(read_status());
  const size_t heard = via_adapter();
  EXPECT_GT(heard, 0u);
  EXPECT_EQ(via_host(), 0u);

  // A refused rate leaves the adapter open but no longer serving the link.
  LogCapture cap;
  // A refused rate on the open port returns -1 and hands the link back to the host, while the
  // adapter's count stays frozen.
  EXPECT_EQ(init_zqwl_can(adapter.path().c_str(), 50'000), -1);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
  EXPECT_TRUE(read_status());
  EXPECT_EQ(via_adapter(), heard);
  EXPECT_GT(via_host(), 0u);

  // Opened again on the same port: reused, serving again.
  host_hand.clear_received();
  cap.clear();
  ASSERT_EQ(init_zqwl_can(adapter.path().c_str(), 1'000'000), 0);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("ZQWL device already open on {}, reusing connection",
                                                    adapter.path())));
  EXPECT_TRUE(read_status());
  EXPECT_GT(via_adapter(), heard);
  EXPECT_EQ(via_host(), 0u);

  // Closed: the host's callbacks again.
  cap.clear();
  // Closing logs at Info and at Debug, and later reads reach only the host's hand.
  close_zqwl();
  EXPECT_TRUE(cap.contains(Level::Info, "ZQWL CAN device closed"));
  EXPECT_TRUE(cap.contains(Level::Debug, "ZQWL device closed"));
  const size_t after_close = via_adapter();
  EXPECT_TRUE(read_status());
  EXPECT_EQ(via_adapter(), after_close);
  EXPECT_GT(via_host(), 0u);
}

// The host's transmit callback opens the adapter and closes it again: the
// close, inside the CAN call that runs the callback, would wait for that very
// call. It is refused with a warning and the adapter stays open.
std::string zqwl_port_for_callback;

// Returns -1 when the open fails, so the frame send reports failure, and 0 otherwise even though
// the close is refused.
int open_then_close_zqwl(uint8_t, uint32_t, const uint8_t*, size_t) {
  if (init_zqwl_can(zqwl_port_for_callback.c_str(), 1'000'000) != 0) return -1;
  close_zqwl();
  return 0;
}

TEST_F(ZqwlC, CloseFromInsideACanCallIsRefusedAndSaysSo) {
  zqwl_port_for_callback = adapter.path();
  set_can_tx_callback(open_then_close_zqwl);
  LogCapture cap;
  // The send runs the host's transmit callback set above, so the open and the close both happen
  // inside this CAN call.
  n::send_can_frame(1, 0x10, {1});
  EXPECT_TRUE(cap.contains(Level::Warn, "Cannot remove the zqwl CAN adapter from inside a CAN call"));
  EXPECT_FALSE(cap.contains("ZQWL device closed"));
  EXPECT_FALSE(cap.contains("ZQWL CAN device closed"));
  // The refused close leaves the adapter as owner and serving reads until it is closed from
  // outside a CAN call.
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::Zqwl);
  EXPECT_TRUE(read_status());
  EXPECT_GT(via_adapter(), 0u);
  EXPECT_EQ(via_host(), 0u);

  cap.clear();
  close_zqwl();
  EXPECT_TRUE(cap.contains(Level::Info, "ZQWL CAN device closed"));
  EXPECT_TRUE(cap.contains(Level::Debug, "ZQWL device closed"));
  EXPECT_FALSE(cap.contains(Level::Warn, "Cannot remove the zqwl CAN adapter from inside a CAN call"));
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(ZqwlC, CloseWithNothingOpenOnlyLogs) {
  LogCapture cap;
  // With nothing open, the close leaves exactly one Debug record and no Info record.
  close_zqwl();
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Debug);
  EXPECT_EQ(recs[0].target, kTarget);
  EXPECT_EQ(recs[0].message, "ZQWL device closed");
}

}  // namespace
