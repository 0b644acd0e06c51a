/*
 * Names action ids and commands for logs and drives the action-sequence command register.
 * set_action_cmd packs a command and an id into one register write. run_action_sequence starts a
 * stored gesture on the CAN 2.0 or register link. transfer_action_sequence uploads rows between a
 * SetStart and a SetFinish command. The id and every row length are checked before the first
 * write, so a refused transfer sends nothing to the hand.
 */
#include "ops/action_sequence.h"

#include <fmt/format.h>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiAction;
// Passed as the retry flag of register writes: kRetry lets a failed write be repeated, kOnce sends
// it a single time.
constexpr bool kRetry = true;
constexpr bool kOnce = false;
constexpr uint8_t kFirstNumberedCustom = 10;  // CustomGesture1

}  // namespace

std::string action_id_name(uint8_t id) {
  static constexpr std::string_view kDefaults[] = {"DefaultGestureOpen",       "DefaultGestureFist",
                                                   "DefaultGesturePinchTwo",   "DefaultGesturePinchThree",
                                                   "DefaultGesturePinchSide",  "DefaultGesturePoint"};
  // Ids 1..6 index the default table from zero, so id 2 gives "DefaultGestureFist".
  if (id >= 1 && id <= 6) return std::string(kDefaults[id - 1]);
  // Ids 7..9 are numbered after the ids from 10 up: id 7 prints as CustomGesture22 and id 9 as
  // CustomGesture24.
  if (id >= 7 && id <= 9) return fmt::format("CustomGesture{}", id + 15);
  // Ids 10..30 count custom gestures from 1: id 10 is CustomGesture1 and id 30 is CustomGesture21.
  if (id >= kFirstNumberedCustom && id <= kMaxActionId) return fmt::format("CustomGesture{}", id - 9);
  return fmt::format("ActionId({})", id);
}

std::string_view action_cmd_name(ActionSequenceCmd cmd) {
  switch (cmd) {
    case ActionSequenceCmd::SetStart: return "SetStart";
    case ActionSequenceCmd::SetFinish: return "SetFinish";
    case ActionSequenceCmd::ReadStart: return "ReadStart";
    case ActionSequenceCmd::ReadFinish: return "ReadFinish";
    case ActionSequenceCmd::Save: return "Save";
    case ActionSequenceCmd::Run: return "Run";
  }
  // Reached only for a value outside the enumeration, such as one cast from a raw byte.
  return "?";
}

void set_action_cmd(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id, ActionSequenceCmd cmd) {
  log_debug(kTarget, "Slave[{}], set_action_cmd: {}, {}", slave_id, action_cmd_name(cmd), action_id_name(action_id));
  // The command goes in the high byte and the id in the low byte: Run (6) for id 3 gives 0x0603,
  // that is 1539.
  const uint16_t value = static_cast<uint16_t>(to_u8(cmd) << 8 | action_id);
  write_single_register(ctx, slave_id, reg::kActionCmd, value, kOnce);
}

void run_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id) {
  // Checked before dispatch, so the protobuf slot given as kNoForm is never reached and nothing is
  // sent.
  if (ctx.has_protobuf_ctx()) fail("run_action_sequence is not supported on the protobuf link");
  log_info(kTarget, "run_action_sequence: {}", action_id_name(action_id));
  dispatch(
      ctx, kNoForm,
      [&] {
        const uint8_t one[1] = {action_id};
        // On CAN 2.0 the gesture is started by writing its id to the DefaultGesture parameter, not
        // by a Run command.
        set_can_params(slave_id, CanParamAddress::DefaultGesture, one);
      },
      [&] { set_action_cmd(ctx, slave_id, action_id, ActionSequenceCmd::Run); });
}

void transfer_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
                              const std::vector<std::vector<uint16_t>>& rows) {
  // Another id would store the rows over a gesture nobody named.
  if (!is_valid_action_id(action_id)) fail("invalid action id: {} (must be 1-30)", action_id);
  // The row length follows this slave's hardware layout: 20 values for the short layout and 27
  // otherwise.
  const size_t row_length = uses_tesso1_layout(ctx, slave_id) ? kShortRowLength : kLongRowLength;
  for (const auto& row : rows) {
    if (row.size() != row_length) {
      log_error(kTarget, "Each sequence must have exactly {} elements", row_length);
      fail("Each sequence must have exactly {} elements", row_length);
    }
  }
  const std::string name = action_id_name(action_id);
  log_info(kTarget, "transfer_action_sequence: {}", name);
  set_action_cmd(ctx, slave_id, action_id, ActionSequenceCmd::SetStart);
  log_info(kTarget, "transfer_action_sequence len: {}, {}", rows.size(), name);
  // The count is one register overwritten in place, so repeating the write after a failure cannot
  // duplicate anything.
  write_single_register(ctx, slave_id, reg::kActionRowCount, static_cast<uint16_t>(rows.size()), kRetry);
  // Every row goes to the same register and the hand appends it: a repeated
  // write would store it twice, so each row is sent once.
  for (const auto& row : rows) write_multiple_registers_once(ctx, slave_id, reg::kActionRow, row);
  // Closes the upload opened by SetStart. If a row write throws, this command is not sent.
  set_action_cmd(ctx, slave_id, action_id, ActionSequenceCmd::SetFinish);
}

}  // namespace nimbal::ops
