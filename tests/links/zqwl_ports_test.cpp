// Picking the ZQWL adapters out of the enumerated serial ports.
#include <gtest/gtest.h>

#include "links/zqwl/zqwl_ports.h"

using namespace nimbal;

namespace {

SerialPortInfo usb(std::string name, uint16_t vid, uint16_t pid, std::optional<std::string> sn = std::nullopt) {
  return SerialPortInfo{std::move(name), UsbPortInfo{vid, pid, std::move(sn), std::string("ZQWL"), std::nullopt}};
}

TEST(ZqwlPorts, FilterKeepsAdaptersInOrder) {
  const std::vector<SerialPortInfo> ports = {
      usb("/dev/ttyACM0", 0x3562, 0x0100, "SN1"),
      usb("/dev/tty.usbmodem1", 0x3562, 0x0101, "SN2"),  // listed again as cu.
      usb("/dev/cu.usbmodem1", 0x3562, 0x0101, "SN2"),
      usb("/dev/ttyACM1", 0x3562, 0x0105),
      usb("/dev/ttyACM2", 0x3562, 0x0106),  // product out of range
      usb("/dev/ttyACM3", 0x3562, 0x00FF),
      usb("/dev/ttyUSB0", 0x0403, 0x0100),  // another vendor
      SerialPortInfo{"/dev/ttyS0", PciPort{}},
      SerialPortInfo{"/dev/rfcomm0", BluetoothPort{}},
      SerialPortInfo{"/dev/ttyX", UnknownPort{}},
      usb("/dev/tty.", 0x3562, 0x0102),
      usb("/dev/ttyfoo", 0x3562, 0x0102),  // "/dev/tty" without the dot is kept
  };
  const std::vector<ZqwlPortInfo> want = {
      {"/dev/ttyACM0", "SN1", 0x0100, 0x3562, 0x0100},
      {"/dev/cu.usbmodem1", "SN2", 0x0101, 0x3562, 0x0101},
      {"/dev/ttyACM1", std::nullopt, 0x0105, 0x3562, 0x0105},
      {"/dev/ttyfoo", std::nullopt, 0x0102, 0x3562, 0x0102},
  };
  EXPECT_EQ(filter_zqwl_ports(ports), want);
  EXPECT_EQ(list_zqwl_ports([&] { return ports; }), want);
}

TEST(ZqwlPorts, EnumerationFailure) {
  try {
    list_zqwl_ports([]() -> std::vector<SerialPortInfo> { throw PortListError("Unknown", "udev is gone"); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to list ports: udev is gone");
  }
}

TEST(ZqwlPorts, RealListingSucceeds) {
  // No adapter on this machine is expected; the enumeration itself must work.
  EXPECT_NO_THROW(list_zqwl_ports());
}

}  // namespace
