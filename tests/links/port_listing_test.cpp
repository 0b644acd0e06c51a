/*
 * Checks which enumerated serial ports count as USB serial ports and which of those count as known
 * adapters, using one table of ports with the expected answer for each rule. Fed through an
 * enumerate callback, the same table shows that the list functions keep the enumeration order and
 * copy every field. Further tests pin the text of debug_text, the Trace and Debug lines logged
 * under the serial-port target while listing, and the result of a failing enumeration. The last
 * test runs the real system enumeration.
 */
#include <gtest/gtest.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/port_listing.h"

using namespace nimbal;

namespace {

// A USB port with the given ids and no serial number, manufacturer or product.
SerialPortInfo usb(std::string name, uint16_t vid, uint16_t pid) {
  return {std::move(name), UsbPortInfo{vid, pid, std::nullopt, std::nullopt, std::nullopt}};
}

std::vector<std::string> names(const std::vector<SerialPortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.port_name);
  return out;
}

// Only lines under the serial-port target count, so log output from elsewhere in the library
// cannot disturb the comparisons.
std::vector<std::string> lines_of(const LogCapture& logs, Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == level && r.target == targets::kSerialPort) out.push_back(r.message);
  return out;
}

struct Row {
  SerialPortInfo port;
  bool usb_serial;  // passes is_usb_serial_port
  bool known;       // survives filter_known_usb_serial_ports
};

const std::vector<Row>& table() {
  // Rows that pass the USB rule but fail the known one differ from a passing row only in the name
  // (/dev/tt, COM3, the by-id path, upper-case TTYUSB3) or only in the vid/pid pair (0x6011, the
  // swapped pair, the ttyACM0 ids). No cu. name and no port of another type passes either rule.
  static const std::vector<Row> rows = {
      {usb("/dev/tty.usbserial-A1", 0x0403, 0x6001), true, true},
      {usb("/dev/cu.usbserial-A1", 0x0403, 0x6001), false, false},
      {usb("/dev/tty.usbserial-A1", 0x0403, 0x6011), true, false},
      {usb("/dev/cu.", 0x10C4, 0xEA60), false, false},
      {usb("/dev/tty.SLAB_USBtoUART", 0x10C4, 0xEA60), true, true},
      {usb("/dev/ttyUSB0", 0x0403, 0x6010), true, true},
      {usb("/dev/ttyUSB1", 0x0403, 0x6015), true, true},
      {usb("/dev/ttyUSB2", 0x067B, 0x2303), true, true},
      {usb("/dev/ttyACM0", 0x2E8A, 0x000A), true, false},
      {usb("/dev/serial/by-id/usb-FTDI-if00", 0x0403, 0x6001), true, false},
      {usb("/dev/tty", 0x0403, 0x6001), true, true},
      {usb("/dev/tt", 0x0403, 0x6001), true, false},
      {usb("COM3", 0x0403, 0x6001), true, false},
      {usb("/dev/TTYUSB3", 0x0403, 0x6001), true, false},
      {usb("/dev/ttyUSB4", 0x6001, 0x0403), true, false},
      {usb("/dev/ttyUSB5", 0x10C4, 0x6001), true, false},
      {{"/dev/ttyS0", PciPort{}}, false, false},
      {{"/dev/tty.Bluetooth-Incoming-Port", BluetoothPort{}}, false, false},
      {{"/dev/ttyS1", UnknownPort{}}, false, false},
  };
  return rows;
}

}  // namespace

TEST(PortFilters, UsbSerialPortRule) {
  for (const auto& row : table())
    EXPECT_EQ(is_usb_serial_port(row.port), row.usb_serial) << debug_text(row.port);
}

// Each port is filtered on its own, so a row passes only on its own name and ids.
TEST(PortFilters, KnownBridgesOnTtyNames) {
  for (const auto& row : table())
    EXPECT_EQ(filter_known_usb_serial_ports({row.port}).size(), row.known ? 1u : 0u)
        << debug_text(row.port);
}

TEST(PortFilters, ListsKeepTheEnumerationOrder) {
  std::vector<SerialPortInfo> all;
  std::vector<std::string> usb_names;
  std::vector<std::string> known_names;
  for (const auto& row : table()) {
    all.push_back(row.port);
    if (row.usb_serial) usb_names.push_back(row.port.port_name);
    // A known port is listed only when it also passes the USB rule.
    if (row.usb_serial && row.known) known_names.push_back(row.port.port_name);
  }
  // The list functions take the enumeration as a callback, so the table can be fed in place of the
  // system listing.
  auto enumerate = [&] { return all; };
  EXPECT_EQ(names(filter_usb_serial_ports(all)), usb_names);
  EXPECT_EQ(names(list_usb_serial_ports(enumerate)), usb_names);
  EXPECT_EQ(names(list_known_serial_ports(enumerate)), known_names);
}

TEST(PortFilters, CopiesKeepEveryField) {
  SerialPortInfo p{"/dev/ttyUSB0", UsbPortInfo{0x0403, 0x6001, "A1B2", "FTDI", "FT232R USB UART"}};
  auto kept = list_known_serial_ports([&] { return std::vector<SerialPortInfo>{p}; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(debug_text(kept[0]), debug_text(p));
}

TEST(PortListing, DebugText) {
  // Vendor and product ids print in decimal (0x0403 as 1027, 0x6001 as 24577). Optional strings
  // print as Some with quotes and backslash escapes, or as None.
  EXPECT_EQ(debug_text({"/dev/ttyUSB0", UsbPortInfo{0x0403, 0x6001, "A1\"x", std::nullopt, "FT232R\n"}}),
            "SerialPortInfo { port_name: \"/dev/ttyUSB0\", port_type: UsbPort(UsbPortInfo { vid: 1027, "
            "pid: 24577, serial_number: Some(\"A1\\\"x\"), manufacturer: None, product: "
            "Some(\"FT232R\\n\") }) }");
  EXPECT_EQ(debug_text({"/dev/ttyS0", PciPort{}}), "SerialPortInfo { port_name: \"/dev/ttyS0\", port_type: PciPort }");
  EXPECT_EQ(debug_text({"/dev/rfcomm0", BluetoothPort{}}),
            "SerialPortInfo { port_name: \"/dev/rfcomm0\", port_type: BluetoothPort }");
  // UnknownPort prints as Unknown, not under its type name.
  EXPECT_EQ(debug_text({"/dev/ttyS1", UnknownPort{}}), "SerialPortInfo { port_name: \"/dev/ttyS1\", port_type: Unknown }");
}

TEST(PortListing, LogLines) {
  const SerialPortInfo a = usb("/dev/tty.usbserial-1", 0x0403, 0x6001);
  const SerialPortInfo b = usb("/dev/ttyUSB0", 0x10C4, 0xEA60);
  const SerialPortInfo cu = usb("/dev/cu.usbserial-1", 0x0403, 0x6001);
  {
    LogCapture logs;
    auto kept = list_known_serial_ports([&] { return std::vector<SerialPortInfo>{cu, a, b}; });
    EXPECT_EQ(kept.size(), 2u);
    // Every enumerated port gets a port line, then only the ports that passed the USB rule get a
    // Checking line, so the cu. port stops after the first.
    EXPECT_EQ(lines_of(logs, Level::Trace),
              (std::vector<std::string>{"port: " + debug_text(cu), "port: " + debug_text(a),
                                        "port: " + debug_text(b), "Checking port: " + debug_text(a),
                                        "Checking port: " + debug_text(b)}));
    // With two survivors a count line comes first, then one usb ports line with each port on its
    // own line after a newline.
    EXPECT_EQ(lines_of(logs, Level::Debug),
              (std::vector<std::string>{"Found multiple USB ports: 2",
                                        "usb ports:\n" + debug_text(a) + "\n" + debug_text(b)}));
  }
  {
    LogCapture logs;
    list_usb_serial_ports([&] { return std::vector<SerialPortInfo>{cu, a}; });
    // A single survivor produces only the usb ports line, with no count line.
    EXPECT_EQ(lines_of(logs, Level::Debug), (std::vector<std::string>{"usb ports:\n" + debug_text(a)}));
  }
  {
    LogCapture logs;
    list_usb_serial_ports([&] { return std::vector<SerialPortInfo>{cu}; });
    // With no survivors the header and its newline are still logged.
    EXPECT_EQ(lines_of(logs, Level::Debug), (std::vector<std::string>{"usb ports:\n"}));
  }
}

TEST(PortListing, FailedEnumerationIsLoggedAndGivesNoPorts) {
  LogCapture logs;
  auto ports = list_known_serial_ports(
      []() -> std::vector<SerialPortInfo> { throw PortListError("Unknown", "no \"sysfs\""); });
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(lines_of(logs, Level::Info),
            (std::vector<std::string>{"Error getting available ports: Error { kind: Unknown, description: "
                                      "\"no \\\"sysfs\\\"\" }"}));
  EXPECT_TRUE(lines_of(logs, Level::Debug).empty());
}

TEST(PortListing, RealListingWorksHere) {
  std::vector<SerialPortInfo> all;
  // Runs against the machine's own ports, so only properties that hold for any list are checked.
  EXPECT_NO_THROW(all = enumerate_serial_ports());
  LogCapture logs;
  auto usb_ports = list_usb_serial_ports();
  for (const auto& p : usb_ports) EXPECT_TRUE(std::holds_alternative<UsbPortInfo>(p.port_type));
  // A failed enumeration would show as an Info line, as in the test above.
  EXPECT_TRUE(lines_of(logs, Level::Info).empty()) << "the enumeration failed";
  EXPECT_NO_THROW(list_known_serial_ports());
}
