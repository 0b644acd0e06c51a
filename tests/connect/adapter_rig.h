// Hands on simulated CAN buses behind the simulated adapters, and the
// records the scanners make of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connect/adapter_scan.h"
#include "connect/detected_device.h"
#include "links/port_listing.h"
#include "sim/can_hand.h"
#include "sim/canfd_hand.h"
#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"

namespace nimbal::test {

// Per-candidate limit far above any exchange with the simulated adapters, so a
// loaded machine cannot turn an answer into a timeout.
inline constexpr uint64_t kAmple = 20'000;
inline constexpr uint16_t kZqwlVid = 0x3562;

// A hand of the simulated model as the scanners report it.
inline DetectedDevice hand_record(ProtocolType protocol, std::string port, uint8_t id, uint32_t data_rate) {
  DetectedDevice d;
  d.protocol = protocol;
  d.port_name = std::move(port);
  d.slave_id = id;
  d.baudrate = 1'000'000;
  d.data_baudrate = data_rate;
  d.hardware_type = HardwareType::Tesso2Basic;
  d.sku_type = SkuType::MediumRight;
  d.serial_number = "QZXBR2401" + std::to_string(100000 + id);
  d.firmware_version = "V2.0.9";
  return d;
}

// The same hand when its device information could not be read.
inline DetectedDevice bare_record(ProtocolType protocol, std::string port, uint8_t id, uint32_t data_rate) {
  DetectedDevice d = hand_record(protocol, std::move(port), id, data_rate);
  d.hardware_type.reset();
  d.sku_type.reset();
  d.serial_number.reset();
  d.firmware_version.reset();
  return d;
}

inline SerialPortInfo usb_port(std::string name, uint16_t vid, uint16_t pid) {
  SerialPortInfo p;
  p.port_name = std::move(name);
  UsbPortInfo usb;
  usb.vid = vid;
  usb.pid = pid;
  p.port_type = usb;
  return p;
}

// Scanner options listing these ports, with the ample limit.
inline AdapterScanOptions listing(std::vector<SerialPortInfo> ports) {
  AdapterScanOptions o;
  o.enumerate = [ports] { return ports; };
  o.probe_limit_ms = kAmple;
  return o;
}

// One simulated bus with its hands: CAN 2.0 and CAN FD sides of one model.
// CAN FD hands hear only while `fd_hears` says so (a bus at another data
// rate hears nothing).
struct HandBus {
  HandBus() {
    bus.add_node(0, 0, [this](const sim::SimCanFrame& f) -> std::vector<sim::SimCanFrame> {
      if (!f.fd) return f.id <= 0xFFFF ? can_hand.on_frame(f.id, f.data) : std::vector<sim::SimCanFrame>{};
      if (f.id <= 0xFFFF || (fd_hears && !fd_hears())) return {};
      return fd_hand.on_frame(f);
    });
  }
  sim::ModbusHandModel model;
  sim::CanHand can_hand{model};
  sim::CanFdHand fd_hand{model};
  std::function<bool()> fd_hears;
  sim::SimCanBus bus;
};

}  // namespace nimbal::test
