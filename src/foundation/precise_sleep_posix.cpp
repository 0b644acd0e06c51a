// An absolute sleep on CLOCK_MONOTONIC, which steady_clock reads on Linux
// and macOS alike; without clock_nanosleep (macOS) a relative sleep is used.
#include "foundation/precise_sleep.h"

#include <cerrno>
#include <ctime>
#include <thread>

namespace nimbal {

void sleep_until_monotonic(std::chrono::steady_clock::time_point deadline) noexcept {
#if defined(__linux__)
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
#else
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
#endif
}

}  // namespace nimbal
