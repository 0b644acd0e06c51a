/*
 * Builds the record of a hand that answered behind a CAN adapter. The port, slave id and data rate
 * come from the caller, and the arbitration rate is always 1 Mbit/s. The hardware, SKU, serial and
 * firmware fields are filled only when the device information read succeeds.
 */
#include "connect/adapter_scan.h"

#include <exception>

#include "ops/device_info.h"

namespace nimbal {

namespace {

constexpr uint32_t kCanArbBaud = 1'000'000;

}  // namespace

DetectedDevice adapter_hand_record(DeviceContext& ctx, ProtocolType protocol, std::string port_name,
                                   uint8_t slave_id, uint32_t data_baudrate) {
  DetectedDevice d;
  d.protocol = protocol;
  d.port_name = std::move(port_name);
  d.slave_id = slave_id;
  // The baudrate is always the arbitration rate. Whatever data rate the scan settled on goes only
  // to data_baudrate.
  d.baudrate = kCanArbBaud;
  d.data_baudrate = data_baudrate;
  try {
    ops::DeviceInfo info = ops::get_device_info(ctx, slave_id);
    // Fields are copied only after the read returned, so a failed read leaves all four empty
    // rather than half set.
    d.hardware_type = info.hardware_type;
    d.sku_type = info.sku_type;
    d.serial_number = std::move(info.serial_number);
    d.firmware_version = std::move(info.firmware_version);
  } catch (const std::exception&) {
    // The hand answered the probe: it is reported without its information.
  }
  return d;
}

}  // namespace nimbal
