/*
 * Converts motor values between host and device units, and register contents into text. Each call
 * decides once, from scales_by_ten and, for outgoing values, the slave's unit mode, whether to
 * divide or multiply by 10. Outgoing values are clamped first, and a one-byte result that does not
 * fit makes the whole call throw, so no partial output is returned. Incoming readings are cut to
 * offset and count, then scaled and saturated to their own type.
 */
#include "device/value_conversion.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "foundation/error.h"

namespace nimbal {
namespace {

// Hardware type values 0, 1 and 2 take this path.
bool is_tesso1_motor_api(HardwareType hw) { return static_cast<uint8_t>(hw) < 3; }

// Every value of a call uses the same slave's entry; an empty call never
// consults the table.
template <typename T>
bool scaling_for(const DeviceContext& ctx, uint8_t slave_id, std::span<const T> values, bool use_unit_mode) {
  if (values.empty()) return false;
  if (!scales_by_ten(ctx, slave_id)) return false;  // fails above 247
  // Outgoing values (use_unit_mode true) scale only for a Normalized slave; readings scale
  // whenever the link does.
  return !use_unit_mode || ctx.get_unit_mode(slave_id) == FingerUnitMode::Normalized;
}

template <typename Out>
std::vector<Out> positions(const DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> values) {
  const bool divide = scaling_for(ctx, slave_id, values, true);
  std::vector<Out> out;
  out.reserve(values.size());
  for (uint16_t v : values) {
    // Clamped before dividing: 1000 becomes 100 when scaled, while 1000 unscaled is too large for
    // the byte form.
    uint16_t c = std::min<uint16_t>(v, 1000);
    if (divide) c = static_cast<uint16_t>(c / 10);
    // Only the one-byte form checks range; the register form holds any clamped value, at most
    // 1000.
    if constexpr (sizeof(Out) == 1) {
      if (c > std::numeric_limits<Out>::max()) {
        // The message shows the value as given, before clamping.
        fail("position {} does not fit in one CAN 2.0 byte in Physical unit mode (0-255)", v);
      }
    }
    out.push_back(static_cast<Out>(c));
  }
  return out;
}

// Readings from `offset` on, at most `count`, times 10 on a scaling link,
// saturated to the range of their own type.
template <typename T>
std::vector<T> readings_to_host(const DeviceContext& ctx, uint8_t slave_id, std::span<const T> readings,
                                size_t offset, size_t count) {
  // An offset at or past the end gives an empty result instead of failing; count is cut to what
  // remains, e.g. 10 readings, offset 8, count 5 gives 2.
  if (offset >= readings.size()) return {};
  auto taken = readings.subspan(offset, std::min(count, readings.size() - offset));
  const bool multiply = scaling_for(ctx, slave_id, taken, false);
  std::vector<T> out;
  out.reserve(taken.size());
  for (T r : taken) {
    // Computed in int so the product cannot wrap: an int16_t reading of 5000 becomes 50000, and
    // the clamp then saturates it to 32767.
    int v = multiply ? int{r} * 10 : int{r};
    v = std::clamp<int>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    out.push_back(static_cast<T>(v));
  }
  return out;
}

// C0 controls, DEL and C1 controls, checked on Latin-1 code points.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Only code points below 0x100 reach here, one per register byte, so two bytes suffice: 0xE9
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool scales_by_ten(const DeviceContext& ctx, uint8_t slave_id) {
  // Any slave on the CAN protocol scales; otherwise only a Tesso1 motor API slave behind a Modbus
  // client.
  const SlaveInfo& info = ctx.slave(slave_id);
  return (is_tesso1_motor_api(info.hardware_type) && ctx.has_modbus_client()) || ctx.protocol() == ProtocolType::Can;
}

std::vector<uint8_t> to_device_values(const DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> values,
                                      std::string_view what) {
  const bool divide = scaling_for(ctx, slave_id, values, true);
  std::vector<uint8_t> out;
  out.reserve(values.size());
  for (int16_t v : values) {
    // Clamp, then divide: -1000 becomes -100 and -15 becomes -1 when scaled; unscaled, a value
    // such as 200 is outside -128..127 and the call throws.
    int c = std::clamp<int>(v, -1000, 1000);
    if (divide) c /= 10;  // truncates toward zero
    if (c < std::numeric_limits<int8_t>::min() || c > std::numeric_limits<int8_t>::max()) {
      fail("{} {} does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)", what, v);
    }
    // Stored as its two's-complement byte, so -1 becomes 0xFF.
    out.push_back(static_cast<uint8_t>(static_cast<int8_t>(c)));
  }
  return out;
}

std::vector<uint8_t> to_device_positions(const DeviceContext& ctx, uint8_t slave_id,
                                         std::span<const uint16_t> values) {
  return positions<uint8_t>(ctx, slave_id, values);
}

std::vector<uint16_t> to_device_position_registers(const DeviceContext& ctx, uint8_t slave_id,
                                                   std::span<const uint16_t> values) {
  return positions<uint16_t>(ctx, slave_id, values);
}

std::vector<int16_t> from_device_values(const DeviceContext& ctx, uint8_t slave_id,
                                        std::span<const int16_t> readings, size_t offset, size_t count) {
  return readings_to_host(ctx, slave_id, readings, offset, count);
}

std::vector<uint16_t> from_device_positions(const DeviceContext& ctx, uint8_t slave_id,
                                            std::span<const uint16_t> readings, size_t offset, size_t count) {
  return readings_to_host(ctx, slave_id, readings, offset, count);
}

std::string register_to_chars(uint16_t reg) {
  std::string out;
  // A zero byte is kept here as a NUL character, unlike in registers_to_string.
  append_utf8(out, reg >> 8);
  append_utf8(out, reg & 0xFF);
  return out;
}

std::string registers_to_string(std::span<const uint16_t> registers) {
  std::u32string chars;
  chars.reserve(registers.size() * 2);
  for (uint16_t r : registers) {
    // High byte first, so 0x4142 gives 'A' then 'B'.
    chars.push_back(r >> 8);
    chars.push_back(r & 0xFF);
  }
  // Everything from the first NUL on is dropped, printable characters after it included.
  if (auto nul = chars.find(U'\0'); nul != std::u32string::npos) chars.resize(nul);
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && is_control(chars[begin])) ++begin;
  while (end > begin && is_control(chars[end - 1])) --end;
  // Control characters between the trimmed ends are kept and encoded.
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
  return out;
}

std::vector<std::string> bytes_to_hex_strings(std::span<const uint8_t> bytes) {
  std::vector<std::string> out;
  out.reserve(bytes.size());
  // 10 becomes "0x0a".
  for (uint8_t b : bytes) out.push_back(fmt::format("0x{:02x}", b));
  return out;
}

}  // namespace nimbal
