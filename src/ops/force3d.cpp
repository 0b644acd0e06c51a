/*
 * Reads three-axis force data from tactile slaves as input registers, without retry, and splits
 * each register pair into a Force3dValue. Both reads check the slave's hardware type first and
 * fail when the reply is shorter than requested.
 */
#include "ops/force3d.h"

#include "device/register_ops.h"
#include "foundation/error.h"
#include "ops/device_info.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

// Two registers per value: 8 for the summary and 62 for one finger array.
constexpr uint16_t kSummaryRegisters = 2 * kForce3dSummaryEntries;
constexpr uint16_t kArrayRegisters = 2 * kForce3dArrayValues;
// Each finger's array starts 100 registers after the previous one: finger 3 reads from
// kForce3dArrayBase + 300.
constexpr uint16_t kArrayStride = 100;

void check_tactile(const DeviceContext& ctx, uint8_t slave_id) {
  if (!is_tactile(ctx.get_hw_type(slave_id))) fail("Operation requires Tactile sensor device");
}

}  // namespace

std::vector<Force3dValue> pack_register_pairs_u32(std::span<const uint16_t> registers, size_t first, size_t end) {
  std::vector<Force3dValue> out;
  // An empty range returns before the length check, so it never fails.
  if (end <= first) return out;
  if (registers.size() < 2 * end) fail("register pairs: {} registers, need {}", registers.size(), 2 * end);
  for (size_t p = first; p < end; ++p) {
    const uint16_t a = registers[2 * p];
    // Example: the registers {0x1234, 0x5678} give first_high 0x12, first_low 0x34, second 0x5678,
    // and packed() returns 0x34125678.
    out.push_back({static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a & 0xFF), registers[2 * p + 1]});
  }
  return out;
}

Force3dTouchSummary get_force3d_touch_summary(DeviceContext& ctx, uint8_t slave_id) {
  check_tactile(ctx, slave_id);
  const std::vector<uint16_t> values =
      read_input_registers_without_retry(ctx, slave_id, reg::kForce3dSummary, kSummaryRegisters);
  if (values.size() < kSummaryRegisters) fail("Force3D summary: invalid values length {}", values.size());
  const std::vector<Force3dValue> packed = pack_register_pairs_u32(values, 0, kForce3dSummaryEntries);
  Force3dTouchSummary summary;
  // Only the summary field is set; each entry's values list stays empty.
  for (size_t k = 0; k < kForce3dSummaryEntries; ++k) summary.entries[k].summary = packed[k];
  return summary;
}

Force3dFingerArray get_force3d_finger_array(DeviceContext& ctx, uint8_t slave_id, uint8_t finger) {
  check_tactile(ctx, slave_id);
  // Finger indexes 0 to 3 are accepted.
  if (finger >= kForce3dFingers) fail("Force3D: invalid finger index {}", finger);
  const uint16_t address = static_cast<uint16_t>(reg::kForce3dArrayBase + kArrayStride * finger);
  const std::vector<uint16_t> values = read_input_registers_without_retry(ctx, slave_id, address, kArrayRegisters);
  if (values.size() < kArrayRegisters) fail("Force3D array: invalid values length {}", values.size());
  return pack_register_pairs_u32(values, 0, kForce3dArrayValues);
}

}  // namespace nimbal::ops
