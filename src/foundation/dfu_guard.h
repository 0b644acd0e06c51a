// The two bytes that the bootloader checks before it accepts Start Upgrade.
// One value for every hand, set at build time (NIMBAL_DFU_START_GUARD), and
// never shown in a logged byte dump.
#pragma once

#include <cstdint>

namespace nimbal {

// The serial frame header and the command code of Start Upgrade.
inline constexpr uint8_t kDfuFrameHeader = 0xA5;
inline constexpr uint8_t kDfuStartUpgrade = 0xF1;

uint16_t dfu_start_guard() noexcept;

}  // namespace nimbal
