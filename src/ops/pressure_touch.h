// Pressure tactile sensors of a Tesso2TouchPressure hand: a six-value
// summary and a detailed frame of 91 values in six channels, read as input
// registers over the register links only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"

namespace nimbal::ops {

inline constexpr uint16_t kModulusSummaryCount = 6;
inline constexpr uint16_t kModulusDetailCount = 91;
inline constexpr size_t kModulusChannels = 6;

// The summary values as read (the consumer checks for six).
std::vector<uint16_t> get_modulus_touch_summary(DeviceContext& ctx, uint8_t slave_id);
// Exactly 91 detailed values; a longer answer is cut to 91.
std::vector<uint16_t> get_modulus_touch_data(DeviceContext& ctx, uint8_t slave_id);

// The detailed values by channel: channels 0..4 nine values each, channel 5
// forty-six. Fails for anything but 91 values.
std::array<std::vector<uint16_t>, kModulusChannels> modulus_touch_channels(std::span<const uint16_t> values);

}  // namespace nimbal::ops
