/*
 * Reads and switches the array-pressure sensor of a tactile slave through input and holding
 * registers. Both calls first refuse a slave whose stored hardware type is not tactile, so that
 * type must already be set, as get_device_info does.
 */
#include "ops/array_pressure.h"

#include <array>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/device_info.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

// The status word and the flag word are read together, before the values.
constexpr uint16_t kStatusRegisters = 2;

void check_tactile(const DeviceContext& ctx, uint8_t slave_id) {
  if (!is_tactile(ctx.get_hw_type(slave_id))) fail("Operation requires Tactile sensor device");
}

}  // namespace

ArrayPressureTouchData get_array_pressure_status(DeviceContext& ctx, uint8_t slave_id) {
  check_tactile(ctx, slave_id);
  const std::vector<uint16_t> head =
      read_input_registers_without_retry(ctx, slave_id, reg::kArrayPressureStatus, kStatusRegisters);
  // A short reply fails here, before the values are read, so no partial record is returned.
  if (head.size() < kStatusRegisters) fail("ArrayPressure status: invalid values length {}", head.size());
  ArrayPressureTouchData data;
  data.status = head[0];
  data.flag = head[1] == 1;
  data.values = read_input_registers_without_retry(ctx, slave_id, reg::kArrayPressureValues, kArrayPressureValueCount);
  return data;
}

void set_array_pressure_sleep(DeviceContext& ctx, uint8_t slave_id, bool sleep) {
  check_tactile(ctx, slave_id);
  const std::array<uint16_t, 1> value = {static_cast<uint16_t>(sleep ? 1 : 0)};
  // Writes one register, 1 for sleep and 0 for wake, with retry enabled.
  write_multiple_registers(ctx, slave_id, reg::kArrayPressureSleep, value, true);
  log_info(targets::kApiArrayPressureTouch, "ArrayPressure sleep: {}", sleep ? "on" : "off");
}

}  // namespace nimbal::ops
