// Storing and running the hand's action sequences.
#include <vector>

#include "capi/export_frame.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/action_sequence.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

extern "C" {

NIMBAL_API void nimbal_set_action_sequence(DeviceHandler* handle, uint8_t slave_id, bool long_format,
                                           uint8_t action_id, const uint16_t* rows, size_t row_count) {
  // A null handle, a null row pointer or an invalid action id returns at once, with nothing queued
  // and nothing logged.
  if (handle == nullptr || rows == nullptr || !ops::is_valid_action_id(action_id)) return;
  // The rows arrive as one flat array of row_count times length values, and long_format picks both
  // the row width and the row limit.
  const size_t length = long_format ? ops::kLongRowLength : ops::kShortRowLength;
  const size_t limit = long_format ? ops::kMaxLongRows : ops::kMaxShortRows;
  // Too many rows are logged and dropped. Zero rows passes this check and queues an empty
  // sequence.
  if (row_count > limit) {
    nimbal::log_warn(nimbal::targets::kMotorV1V2, "transfer_action_sequence: len > {}", limit);
    return;
  }
  nimbal::c_guard_void([&] {
    std::vector<std::vector<uint16_t>> copy;
    copy.reserve(row_count);
    // Row r takes elements r*length up to (r+1)*length; with width L, row 2 takes elements 2L to
    // 3L-1.
    for (size_t r = 0; r < row_count; ++r) copy.emplace_back(rows + r * length, rows + (r + 1) * length);
    // The command owns the moved copy rather than pointing into the host's buffer.
    nimbal::spawn_command(handle, [slave_id, action_id, copy = std::move(copy)](DeviceContext& ctx) {
      ops::transfer_action_sequence(ctx, slave_id, action_id, copy);
    });
  });
}

NIMBAL_API void nimbal_run_action_sequence(DeviceHandler* handle, uint8_t slave_id, uint8_t action_id) {
  // There are no rows here, so only the handle and the action id are checked. Any result is not
  // reported back through this void function.
  if (handle == nullptr || !ops::is_valid_action_id(action_id)) return;
  nimbal::spawn_command(handle, [slave_id, action_id](DeviceContext& ctx) {
    ops::run_action_sequence(ctx, slave_id, action_id);
  });
}

}  // extern "C"
