// What the simulated hand does with its system commands: restarts, resets
// behind the confirmation word, and the action sequences it stores and runs.
// Its own code and its own copy of the confirmation word.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace nimbal::sim {

// The word registers 902 and 903 must hold for the hand to reset.
inline constexpr uint16_t kHandResetConfirmation = static_cast<uint16_t>(NIMBAL_SIM_RESET_CONFIRMATION);

using SequenceRows = std::vector<std::vector<uint16_t>>;

struct HandSystem {
  int reboots = 0;
  int gesture_resets = 0;
  int settings_resets = 0;
  std::vector<uint8_t> runs;                   // action ids run, in order
  std::map<uint8_t, SequenceRows> sequences;   // stored by action id
  std::map<uint8_t, uint16_t> declared_rows;   // row count each store announced

  // A store in progress: SetStart, row count, rows, SetFinish.
  std::optional<uint8_t> storing;
  uint16_t storing_declared = 0;
  SequenceRows storing_rows;

  // Follows one holding-register write the hand has applied.
  void on_write(uint16_t address, const std::vector<uint16_t>& values, std::map<uint16_t, uint16_t>& holding);
};

}  // namespace nimbal::sim
