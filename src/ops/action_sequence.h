// Gestures the hand stores and plays back on its own: action sequences,
// tables of rows addressed by an action id (6 default, 24 custom gestures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_context.h"

namespace nimbal::ops {

enum class ActionSequenceCmd : uint8_t { SetStart = 1, SetFinish = 2, ReadStart = 3, ReadFinish = 4, Save = 5, Run = 6 };

inline constexpr uint8_t kMinActionId = 1;
inline constexpr uint8_t kMaxActionId = 30;
inline constexpr size_t kShortRowLength = 20;
inline constexpr size_t kLongRowLength = 27;
inline constexpr size_t kMaxShortRows = 8;
inline constexpr size_t kMaxLongRows = 32;

constexpr bool is_valid_action_id(uint8_t id) { return id >= kMinActionId && id <= kMaxActionId; }

// "DefaultGestureOpen", "CustomGesture1", ...; an id outside 1..30 prints
// as "ActionId(<n>)".
std::string action_id_name(uint8_t id);
std::string_view action_cmd_name(ActionSequenceCmd cmd);

// Register 1098 <- command << 8 | id, one attempt. No link test of its own.
void set_action_cmd(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id, ActionSequenceCmd cmd);

// Protobuf: refused, nothing sent. CAN 2.0: parameter DefaultGesture <- id.
// Registers: the Run command.
void run_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id);

// Stores rows under an action id 1..30: SetStart, the row count (1099), each
// row written once to 1100, SetFinish. Rows hold 20 values below hardware
// type 3, else 27; anything else is refused before anything is sent.
void transfer_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
                              const std::vector<std::vector<uint16_t>>& rows);

}  // namespace nimbal::ops
