// One DeviceContext per open connection: the link it uses, its bit rates and
// the per-slave table the device operations consult. It holds no lock of its
// own: every use happens under the handle lock that guards it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/rtu_client.h"
#include "foundation/enums.h"
#include "links/serial_port.h"

namespace nimbal {

class ProtobufSerialContext;

inline constexpr uint8_t kMaxSlaveId = 247;

struct SlaveInfo {
  FingerUnitMode unit_mode = FingerUnitMode::Normalized;
  TouchVendor touch_vendor = TouchVendor::Unknown;  // Unknown: not read yet
  HardwareType hardware_type = HardwareType::Tesso2Basic;
};

// Fails for a slave id above 247 (no table entry).
void check_slave_id(uint8_t slave_id);

class DeviceContext {
 public:
  // A context without a port (CAN, CAN FD and the link-less protocols).
  // Refuses Modbus and Protobuf. With CanFd the master id is kept and sends
  // the register operations to the CAN FD transport.
  static DeviceContext create(ProtocolType protocol, uint8_t master_id);
  static DeviceContext create(ProtocolType protocol, uint8_t master_id, uint32_t can_arb_baudrate,
                              uint32_t can_data_baudrate);
  // A Modbus RTU context on the named port, its client addressing slave 1.
  // The error of opening the port is returned unchanged.
  static DeviceContext open(const std::string& port_name, uint32_t baudrate);
  // A Modbus RTU context on an open serial stream, addressing `slave_id`.
  static DeviceContext from_serial_stream(SerialStreamPtr stream, std::string port_name, uint32_t baudrate,
                                          uint8_t slave_id);
  // The same on any byte transport (tests use in-memory ones).
  static DeviceContext from_transport(std::unique_ptr<RtuTransport> transport, std::string port_name,
                                      uint32_t baudrate, uint8_t slave_id);

  DeviceContext(DeviceContext&&) noexcept;
  DeviceContext& operator=(DeviceContext&&) noexcept;
  ~DeviceContext();

  // Disconnects the Modbus RTU client (its error ends the close and leaves the
  // protobuf context in place), then drops the protobuf context.
  void close();

  // Re-addresses the Modbus RTU client when `slave_id` differs from the slave
  // it addresses. Only called when a client is present.
  void switch_rtu_slave(uint8_t slave_id);

  // Slave table; each fails for a slave id above 247.
  FingerUnitMode get_unit_mode(uint8_t slave_id) const;
  void set_unit_mode(uint8_t slave_id, FingerUnitMode mode);
  TouchVendor get_cached_touch_vendor(uint8_t slave_id) const;
  void set_cached_touch_vendor(uint8_t slave_id, TouchVendor vendor);
  HardwareType get_hw_type(uint8_t slave_id) const;
  void set_hw_type(uint8_t slave_id, HardwareType hardware_type);
  const SlaveInfo& slave(uint8_t slave_id) const;

  const std::string& port_name() const { return port_name_; }
  uint32_t serial_baudrate() const { return serial_baudrate_; }
  uint32_t can_arb_baudrate() const { return can_arb_baudrate_; }
  uint32_t can_data_baudrate() const { return can_data_baudrate_; }
  ProtocolType protocol() const { return protocol_; }
  std::optional<uint8_t> canfd_master_id() const { return canfd_master_id_; }
  uint8_t rtu_slave_id() const { return rtu_slave_id_; }

  ModbusRtuClient* modbus_client() { return modbus_client_.get(); }
  bool has_modbus_client() const { return modbus_client_ != nullptr; }
  ProtobufSerialContext* protobuf_ctx() { return protobuf_ctx_.get(); }
  bool has_protobuf_ctx() const { return protobuf_ctx_ != nullptr; }

 private:
  DeviceContext();

  std::string port_name_;
  std::shared_ptr<ProtobufSerialContext> protobuf_ctx_;
  std::array<SlaveInfo, kMaxSlaveId + 1> slaves_{};
  std::unique_ptr<ModbusRtuClient> modbus_client_;
  uint32_t can_arb_baudrate_ = 0;
  uint32_t can_data_baudrate_ = 0;
  uint32_t serial_baudrate_ = 0;
  std::optional<uint8_t> canfd_master_id_;
  ProtocolType protocol_ = ProtocolType::Auto;
  uint8_t rtu_slave_id_ = 0;
};

}  // namespace nimbal
