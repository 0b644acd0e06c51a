// Blocking sleep of the calling thread until an instant of the monotonic
// clock (std::chrono::steady_clock), with sub-millisecond resolution.
#pragma once

#include <chrono>

namespace nimbal {

void sleep_until_monotonic(std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace nimbal
