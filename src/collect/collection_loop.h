// The body of a running collector: one pass per iteration, booked into the
// loop's statistics, then paced to the iteration's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "collect/collection_passes.h"
#include "collect/data_collector.h"

namespace nimbal {

struct CollectionStats {
  uint64_t motor_success = 0, motor_errors = 0;
  uint64_t touch_success = 0, touch_errors = 0;  // summary reads count here too
  uint64_t detailed_success = 0, detailed_errors = 0;
  std::chrono::nanoseconds motor_time{0}, touch_time{0}, detailed_time{0};
};

void log_collection_stats(const CollectionStats& stats, uint64_t loop_count);

enum class PassKind : uint8_t { Motor, Touch, VendorTouch, Summary, Detailed, Hybrid };

// Iterations between sensor passes (0: none) for the given frequencies.
uint32_t touch_every(TouchSensorType type, uint32_t motor_frequency, uint32_t touch_frequency);
// Iterations between detailed passes of a hybrid collector (0: none).
uint32_t detailed_every(const DataCollectorConfig& config);
// The pass iteration n runs.
PassKind choose_pass(const DataCollector& c, uint64_t n, uint32_t touch_every, uint32_t detailed_every);
PassResult run_pass(DataCollector& c, PassKind kind);

// The clock and the sleep the loop paces with; tests hand in their own.
struct LoopPacer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};
const LoopPacer& monotonic_pacer();

// Runs until it finds `running` cleared (it never changes the flag).
void run_data_collector(DataCollector& c, const LoopPacer& pacer = monotonic_pacer());

}  // namespace nimbal
