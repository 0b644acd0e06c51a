// What a hand says about itself: SKU, serial number, firmware version and
// touch vendor. Reading the device information also decides the slave's
// hardware type in the slave table, which every later operation follows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/device_context.h"
#include "foundation/enums.h"

namespace nimbal::ops {

enum class HandSide : uint8_t { Left = 0, Right = 1 };
std::string_view hand_side_name(HandSide side);
HandSide hand_side_of(SkuType sku);

struct DeviceInfo {
  SkuType sku_type = SkuType::MediumRight;
  HandSide hand_type = HandSide::Right;
  HardwareType hardware_type = HardwareType::Tesso2Basic;
  std::string serial_number;
  std::string firmware_version;
  std::string hardware_version;  // no form reads one: always empty
};

// Holding register 901: the low byte 1..4, anything else MediumRight.
SkuType sku_type_from_register(uint16_t value);
// First value byte of the CAN 2.0 SkuType parameter: 1 MediumRight, any
// other value MediumLeft.
SkuType sku_type_from_can(uint8_t value);
// The hardware type of a Tesso2Touch hand by its touch vendor.
HardwareType tesso2_touch_type(TouchVendor vendor);
bool is_tactile(HardwareType type);
// Bytes of a CAN 2.0 multi-frame text: lossy UTF-8, trailing NULs removed.
std::string multi_frame_text(std::span<const uint8_t> bytes);
// Compact JSON object of the record, enumerations by name.
std::string device_info_json(const DeviceInfo& info);

// Forms: CAN 2.0, then registers. Accepts every slave id; writes nothing.
SkuType get_sku_type(DeviceContext& ctx, uint8_t slave_id);

// Forms: CAN 2.0, then registers. Refuses a slave id above 247 before
// anything is sent; stores the hardware type derived from the serial number
// (refined by the touch vendor on the register link) as soon as it is known.
DeviceInfo get_device_info(DeviceContext& ctx, uint8_t slave_id);

// The touch vendor of a tactile slave: the cached one, else holding
// register 970, cached once read. Unknown without traffic for other types.
TouchVendor get_touch_vendor(DeviceContext& ctx, uint8_t slave_id);

// Presence probe of the Modbus port scan: CAN 2.0, else one silent attempt
// on the Modbus RTU client.
SkuType get_sku_type_silent(DeviceContext& ctx, uint8_t slave_id);

// Quick reads of the Modbus device detection: one request on the Modbus RTU
// client within 50 ms, no retry, no host callback, no log line.
std::string read_serial_number_registers(DeviceContext& ctx, uint8_t slave_id);
std::string read_firmware_version_registers(DeviceContext& ctx, uint8_t slave_id);

}  // namespace nimbal::ops
