// Conversion of motor values between host units and a slave's device units,
// and text from registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_context.h"

namespace nimbal {

// True when the slave takes and reports motor values one tenth as large as
// the host's: a Tesso1 motor API slave (hardware type below 3) on a Modbus
// RTU client, or any slave on the CAN 2.0 link.
bool scales_by_ten(const DeviceContext& ctx, uint8_t slave_id);

// Host to device. The one-byte forms give the bytes of CAN 2.0 motion frames;
// a converted value that does not fit its byte (an unscaled value in
// Physical unit mode) is refused rather than cut to its low 8 bits, and the
// whole call fails. `what` names the value in that error.
//
// Signed form: clamp to -1000..1000, divide by 10 toward zero for a
// Normalized slave on a scaling link; each result must lie in -128..127.
std::vector<uint8_t> to_device_values(const DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> values,
                                      std::string_view what = "value");
// Position byte form: clamp to 0..1000, divide down; each result must lie in
// 0..255.
std::vector<uint8_t> to_device_positions(const DeviceContext& ctx, uint8_t slave_id,
                                         std::span<const uint16_t> values);
// Position register form: clamp to 0..1000, divide down, keep 16 bits.
std::vector<uint16_t> to_device_position_registers(const DeviceContext& ctx, uint8_t slave_id,
                                                   std::span<const uint16_t> values);

// Device to host: readings from `offset` on, at most `count` of them,
// multiplied by 10 on a scaling link (saturated to the signed 16-bit range).
std::vector<int16_t> from_device_values(const DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> readings,
                                        size_t offset, size_t count);
// The same for positions, which are unsigned: saturated to 0..65535.
std::vector<uint16_t> from_device_positions(const DeviceContext& ctx, uint8_t slave_id,
                                            std::span<const uint16_t> readings, size_t offset, size_t count);

// Two Latin-1 characters per register, high byte first, as UTF-8.
std::string register_to_chars(uint16_t reg);
// The registers' characters cut at the first NUL and trimmed of control
// characters (U+0000..U+001F, U+007F..U+009F) at both ends.
std::string registers_to_string(std::span<const uint16_t> registers);

// "0x" and two lower-case hex digits per byte.
std::vector<std::string> bytes_to_hex_strings(std::span<const uint8_t> bytes);

}  // namespace nimbal
