// Ring buffers, in one run:
//  (a) appends per second through push_bounded at the collectors' limit (1000),
//      one lock acquisition per reading, on a full queue (each append drops one);
//  (b) items per second through the pop functions, draining 1000 items at a time;
//  (c) bytes of item storage in a buffer holding 1000 items per queue, created
//      with capacity 0 (grown on demand) and with capacity 1000.
#include <chrono>
#include <cstdio>
#include <vector>

#include "collect/buffer_handles.h"
#include "collect/ring_queue.h"
#include "qz_nimbal_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbal::push_bounded;
// Both the per-queue bound given to push_bounded and the capacity of the first buffer each run
// creates.
constexpr size_t kLimit = 1000;

template <typename Handle, typename Item>
void fill(Handle* b, const Item& item, size_t readings) {
  for (size_t r = 0; r < readings; ++r) {
    b->queues->with_lock([&](auto& q) {
      for (auto& queue : q) push_bounded(queue, item, kLimit);
    });
  }
}

template <typename Handle, typename Item, typename Pop>
void run(const char* name, Handle* (*make)(size_t), void (*release)(Handle*), const Item& item, Pop pop) {
  constexpr size_t kPushes = 2'000'000;
  constexpr int kRounds = 200;
  Handle* b = make(kLimit);
  // Fills every queue to the bound first, so each of the timed appends lands on a full queue.
  fill(b, item, kLimit);
  auto t0 = Clock::now();
  fill(b, item, kPushes);
  auto t1 = Clock::now();
  // Counts readings, not appends: each reading here stands for one append per queue.
  const double push_per_s = kPushes / std::chrono::duration<double>(t1 - t0).count();

  double pop_seconds = 0;
  size_t popped = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Refilled to the bound before every round; only the pop itself is timed.
    fill(b, item, kLimit);
    auto p0 = Clock::now();
    popped += pop(b);
    pop_seconds += std::chrono::duration<double>(Clock::now() - p0).count();
  }
  // Read from the buffer created with capacity 1000, after its pop rounds.
  const size_t full_reserved = b->queues->storage_bytes();
  release(b);

  // A second buffer starting at capacity 0 and filled to the bound, so its storage is what growth
  // on demand ends up holding.
  Handle* grown = make(0);
  fill(grown, item, kLimit);
  const size_t full_grown = grown->queues->storage_bytes();
  release(grown);

  // The queue count is taken from the queue type's kQueues constant, found through the type of the
  // handle's queues member.
  const size_t queues = decltype(Handle::queues)::element_type::kQueues;
  std::printf("%-18s item %4zu B x%zu queues | push %6.2f M readings/s | pop %6.2f M items/s | full: %7zu B (capacity 1000), %7zu B (grown)\n",
              name, sizeof(Item), queues, push_per_s / 1e6, popped / pop_seconds / 1e6, full_reserved, full_grown);
}

}  // namespace

int main() {
  // Room for one full queue, so a single pop_all can empty it.
  std::vector<CMotorStatusData> motor_out(kLimit);
  run("motor", motor_buffer_new, motor_buffer_free, nimbal::motor_item(nimbal::ops::MotorStatusData{
                                                        {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 0, 1}}),
      [&](MotorBuffer* b) {
        size_t n = 0;
        motor_buffer_pop_all(b, motor_out.data(), kLimit, &n);
        return n;
      });

  std::vector<CTouchFingerItem> touch_out(5 * kLimit);
  run("touch", touch_buffer_new, touch_buffer_free, nimbal::ops::TouchFingerItem{}, [&](TouchBuffer* b) {
    // This pop fills one output slice per queue and reports a count per queue; the five slices
    // each take kLimit items and the counts are summed.
    CTouchFingerItem* out[5];
    size_t max[5], counts[5];
    for (size_t i = 0; i < 5; ++i) {
      out[i] = touch_out.data() + i * kLimit;
      max[i] = kLimit;
    }
    touch_buffer_pop_all(b, out, max, counts);
    return counts[0] + counts[1] + counts[2] + counts[3] + counts[4];
  });

  std::vector<uint16_t> summary_out(6 * kLimit);
  run("pressure summary", pressure_summary_buffer_new, pressure_summary_buffer_free, uint16_t{7},
      [&](PressureSummaryBuffer* b) {
        // Six queues here, each with its own kLimit-sized slice of summary_out.
        uint16_t* out[6];
        size_t max[6], counts[6], total = 0;
        for (size_t i = 0; i < 6; ++i) {
          out[i] = summary_out.data() + i * kLimit;
          max[i] = kLimit;
        }
        pressure_summary_buffer_pop_all(b, out, max, counts);
        for (size_t c : counts) total += c;
        return total;
      });

  std::vector<CPressureDetailedItem> detailed_out(6 * kLimit);
  run("pressure detailed", pressure_detailed_buffer_new, pressure_detailed_buffer_free, CPressureDetailedItem{9, {}},
      [&](PressureDetailedBuffer* b) {
        CPressureDetailedItem* out[6];
        size_t max[6], counts[6], total = 0;
        for (size_t i = 0; i < 6; ++i) {
          out[i] = detailed_out.data() + i * kLimit;
          max[i] = kLimit;
        }
        pressure_detailed_buffer_pop_all(b, out, max, counts);
        for (size_t c : counts) total += c;
        return total;
      });

  std::vector<CArrayPressureTouchData> array_out(kLimit);
  run("array pressure", array_pressure_touch_buffer_new, array_pressure_touch_buffer_free,
      nimbal::ArrayPressureItem{}, [&](ArrayPressureBuffer* b) {
        // This pop returns its count directly instead of through an out parameter.
        return static_cast<size_t>(array_pressure_touch_buffer_pop_all(b, array_out.data(), kLimit));
      });
  return 0;
}
