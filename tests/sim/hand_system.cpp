/*
 * Follows holding-register writes the model has already stored, keeping HandSystem's counters and
 * action sequences. Only the address and the first value of a write decide restarts, resets and
 * action commands.
 */
#include "sim/hand_system.h"

namespace nimbal::sim {

namespace {

constexpr uint16_t kRegResetGesture = 902, kRegResetSettings = 903;
constexpr uint16_t kRegLed = 904, kRegBuzzer = 905, kRegVibration = 906;
constexpr uint16_t kRegRestart = 1009;
constexpr uint16_t kRegActionCommand = 1098, kRegActionRows = 1099, kRegActionRow = 1100;
constexpr uint8_t kSetStart = 1, kSetFinish = 2, kRun = 6;
constexpr uint8_t kDefaultGestures = 6;

}  // namespace

void HandSystem::on_write(uint16_t address, const std::vector<uint16_t>& values,
                          std::map<uint16_t, uint16_t>& holding) {
  if (values.empty()) return;
  const uint16_t first = values[0];
  switch (address) {
    case kRegRestart:
      if (first == 1) ++reboots;
      return;
    case kRegResetGesture:
      // Any other value stays in the register but triggers nothing.
      if (first != kHandResetConfirmation) return;
      ++gesture_resets;
      // Sequences stored under ids above kDefaultGestures survive a gesture reset.
      for (uint8_t id = 1; id <= kDefaultGestures; ++id) sequences.erase(id);
      return;
    case kRegResetSettings:
      if (first != kHandResetConfirmation) return;
      ++settings_resets;
      holding[kRegLed] = 1;
      holding[kRegBuzzer] = 0;
      holding[kRegVibration] = 0;
      return;
    case kRegActionCommand: {
      // High byte is the command and low byte the action id, so 0x0203 finishes the store of id 3;
      // a new SetStart drops any store in progress.
      const uint8_t command = static_cast<uint8_t>(first >> 8);
      const uint8_t id = static_cast<uint8_t>(first & 0xFF);
      if (command == kSetStart) {
        storing = id;
        storing_declared = 0;
        storing_rows.clear();
      } else if (command == kSetFinish && storing == id) {
        sequences[id] = storing_rows;
        declared_rows[id] = storing_declared;
        storing.reset();
      } else if (command == kRun) {
        // A run is recorded whether or not a sequence is stored under that id.
        runs.push_back(id);
      }
      return;
    }
    case kRegActionRows:
      // Row counts and rows that arrive outside a store are ignored.
      if (storing) storing_declared = first;
      return;
    case kRegActionRow:
      // Every row goes to this one address; the hand appends it.
      if (storing) storing_rows.push_back(values);
      return;
    default:
      return;
  }
}

}  // namespace nimbal::sim
