/*
 * Builds and configures DeviceContext for each link type. create serves CAN and CAN FD and refuses
 * Modbus and Protobuf; open, from_serial_stream and from_transport build a Modbus RTU context
 * around a ModbusRtuClient; open_protobuf_with_slave_and_baudrate builds a Protobuf serial
 * context. Cached per-slave information lives in slaves_, indexed by slave id, and every access is
 * checked against kMaxSlaveId first.
 */
#include "device/device_context.h"

#include "proto/protobuf_serial_context.h"

#include "device/serial_rtu_transport.h"
#include "foundation/error.h"

namespace nimbal {

// Accepts 0 to kMaxSlaveId and guards every index into slaves_.
void check_slave_id(uint8_t slave_id) {
  if (slave_id > kMaxSlaveId) fail("Invalid slave ID: {} (must be 0-{})", slave_id, kMaxSlaveId);
}

DeviceContext::DeviceContext() = default;
DeviceContext::DeviceContext(DeviceContext&&) noexcept = default;
DeviceContext& DeviceContext::operator=(DeviceContext&&) noexcept = default;
DeviceContext::~DeviceContext() = default;

// Both CAN baud rates are left at 0.
DeviceContext DeviceContext::create(ProtocolType protocol, uint8_t master_id) {
  return create(protocol, master_id, 0, 0);
}

DeviceContext DeviceContext::create(ProtocolType protocol, uint8_t master_id, uint32_t can_arb_baudrate,
                                    uint32_t can_data_baudrate) {
  if (protocol == ProtocolType::Modbus) {
    fail("DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead.");
  }
  if (protocol == ProtocolType::Protobuf) {
    fail(
        "DeviceContext::new() cannot be used with Protobuf protocol. Use "
        "DeviceContext::open_protobuf_with_slave_and_baudrate() instead.");
  }
  DeviceContext ctx;
  ctx.protocol_ = protocol;
  ctx.can_arb_baudrate_ = can_arb_baudrate;
  ctx.can_data_baudrate_ = can_data_baudrate;
  // Only a CAN FD context gets a master id, which send_can_dfu_command uses to pick the CAN FD
  // path.
  if (protocol == ProtocolType::CanFd) ctx.canfd_master_id_ = master_id;
  return ctx;
}

DeviceContext DeviceContext::open(const std::string& port_name, uint32_t baudrate) {
  // The client starts addressing slave 1; switch_rtu_slave changes it later.
  return from_serial_stream(open_serial_port(port_name, baudrate), port_name, baudrate, 1);
}

DeviceContext DeviceContext::open_protobuf_with_slave_and_baudrate(const std::string& port_name, uint8_t slave_id,
                                                                   uint32_t baudrate) {
  // Checked before the port is opened, so an invalid id opens nothing.
  check_slave_id(slave_id);
  SerialStreamPtr stream = open_serial_port(port_name, baudrate);
  DeviceContext ctx;
  ctx.port_name_ = port_name;
  ctx.protobuf_ctx_ = std::make_shared<ProtobufSerialContext>(std::move(stream), port_name);
  ctx.serial_baudrate_ = baudrate;
  ctx.protocol_ = ProtocolType::Protobuf;
  ctx.rtu_slave_id_ = slave_id;
  // The slave's cached hardware type is set here; other slaves keep their defaults.
  ctx.slaves_[slave_id].hardware_type = HardwareType::Tesso1Protobuf;
  return ctx;
}

DeviceContext DeviceContext::from_serial_stream(SerialStreamPtr stream, std::string port_name, uint32_t baudrate,
                                                uint8_t slave_id) {
  return from_transport(std::make_unique<SerialRtuTransport>(std::move(stream)), std::move(port_name), baudrate,
                        slave_id);
}

DeviceContext DeviceContext::from_transport(std::unique_ptr<RtuTransport> transport, std::string port_name,
                                            uint32_t baudrate, uint8_t slave_id) {
  DeviceContext ctx;
  ctx.port_name_ = std::move(port_name);
  ctx.modbus_client_ = std::make_unique<ModbusRtuClient>(std::move(transport), slave_id, baudrate);
  ctx.serial_baudrate_ = baudrate;
  ctx.protocol_ = ProtocolType::Modbus;
  ctx.rtu_slave_id_ = slave_id;
  return ctx;
}

void DeviceContext::close() {
  // The Modbus client is disconnected but kept, while the Protobuf context is dropped.
  if (modbus_client_) modbus_client_->disconnect();
  protobuf_ctx_.reset();
}

void DeviceContext::switch_rtu_slave(uint8_t slave_id) {
  // Asking for the current slave does nothing; otherwise the client is switched before the cached
  // id changes.
  if (slave_id == rtu_slave_id_) return;
  if (modbus_client_) modbus_client_->set_slave(slave_id);
  rtu_slave_id_ = slave_id;
}

// Throws for an id above kMaxSlaveId; the three getters below go through it.
const SlaveInfo& DeviceContext::slave(uint8_t slave_id) const {
  check_slave_id(slave_id);
  return slaves_[slave_id];
}

FingerUnitMode DeviceContext::get_unit_mode(uint8_t slave_id) const { return slave(slave_id).unit_mode; }
TouchVendor DeviceContext::get_cached_touch_vendor(uint8_t slave_id) const { return slave(slave_id).touch_vendor; }
HardwareType DeviceContext::get_hw_type(uint8_t slave_id) const { return slave(slave_id).hardware_type; }

void DeviceContext::set_unit_mode(uint8_t slave_id, FingerUnitMode mode) {
  check_slave_id(slave_id);
  slaves_[slave_id].unit_mode = mode;
}

void DeviceContext::set_cached_touch_vendor(uint8_t slave_id, TouchVendor vendor) {
  check_slave_id(slave_id);
  slaves_[slave_id].touch_vendor = vendor;
}

void DeviceContext::set_hw_type(uint8_t slave_id, HardwareType hardware_type) {
  check_slave_id(slave_id);
  slaves_[slave_id].hardware_type = hardware_type;
}

}  // namespace nimbal
