/*
 * Reads tactile pressure data from a slave whose hardware type is the pressure-sensing variant,
 * only over a register link. The summary and detail reads each begin with check_pressure_slave.
 * The detail block is then held to exactly kModulusDetailCount values. modulus_touch_channels
 * splits such a block into fixed-size channels, with a remainder channel last.
 */
#include "ops/pressure_touch.h"

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/dispatch.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiTouchSensor;
// Number of values in each channel except the last.
constexpr size_t kSmallChannel = 9;

// Both the hardware type and the link are checked, so a wrong device fails before any register is
// read.
void check_pressure_slave(const DeviceContext& ctx, uint8_t slave_id) {
  if (ctx.get_hw_type(slave_id) != HardwareType::Tesso2TouchPressure) {
    fail("Operation requires Pressure Tactile sensor device");
  }
  if (!has_register_link(ctx)) fail("Operation requires Modbus or CAN FD protocol");
}

}  // namespace

std::vector<uint16_t> get_modulus_touch_summary(DeviceContext& ctx, uint8_t slave_id) {
  check_pressure_slave(ctx, slave_id);
  // The summary is returned as read, with no length check.
  std::vector<uint16_t> values =
      read_input_registers_without_retry(ctx, slave_id, reg::kPressureSummary, kModulusSummaryCount);
  log_debug(kTarget, "get_modulus_touch_summary, values: {}", values);
  return values;
}

std::vector<uint16_t> get_modulus_touch_data(DeviceContext& ctx, uint8_t slave_id) {
  check_pressure_slave(ctx, slave_id);
  std::vector<uint16_t> values =
      read_input_registers_without_retry(ctx, slave_id, reg::kPressureDetail, kModulusDetailCount);
  // A short read logs a warning, then throws.
  if (values.size() < kModulusDetailCount) {
    log_warn(kTarget, "get_modulus_touch_data: insufficient values, expected {}, got: {}", kModulusDetailCount,
             values.size());
    fail("insufficient values length");
  }
  // Extra registers are logged and dropped, so callers always receive exactly kModulusDetailCount
  // values.
  if (values.size() > kModulusDetailCount) {
    log_debug(kTarget, "get_modulus_touch_data: truncating {} -> {}, extra data: {}", values.size(),
              kModulusDetailCount, std::span<const uint16_t>(values).subspan(kModulusDetailCount));
    values.resize(kModulusDetailCount);
  }
  log_debug(kTarget, "get_modulus_touch_data, values: {}", values);
  return values;
}

std::array<std::vector<uint16_t>, kModulusChannels> modulus_touch_channels(std::span<const uint16_t> values) {
  // Accepts only a full detail block, such as the output of get_modulus_touch_data.
  if (values.size() != kModulusDetailCount) {
    fail("pressure detail: {} values, need {}", values.size(), kModulusDetailCount);
  }
  std::array<std::vector<uint16_t>, kModulusChannels> channels;
  // Channel c takes values 9c up to 9c+9.
  for (size_t c = 0; c + 1 < kModulusChannels; ++c) {
    channels[c].assign(values.begin() + static_cast<long>(c * kSmallChannel),
                       values.begin() + static_cast<long>((c + 1) * kSmallChannel));
  }
  // The last channel takes everything from 9·(kModulusChannels−1) to the end, so its size is
  // whatever remains of the detail block.
  channels[kModulusChannels - 1].assign(values.begin() + static_cast<long>((kModulusChannels - 1) * kSmallChannel),
                                        values.end());
  return channels;
}

}  // namespace nimbal::ops
