// Pushers append as collectors do while poppers drain through the C functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "collect/buffer_handles.h"
#include "collect/ring_queue.h"
#include "qz_nimbal_sdk.h"

namespace {

using nimbal::push_bounded;

constexpr size_t kPushers = 4;
constexpr size_t kPoppers = 4;
constexpr uint16_t kPerPusher = 20000;

// Every item is (pusher, sequence); popped and dropped items together must
// account for every push exactly once, and each pusher's items leave in order.
void run_motor(size_t limit) {
  // The starting capacity of 64 is below both limits used, so the queue grows or drops while the
  // threads contend.
  MotorBuffer* b = motor_buffer_new(64);
  ASSERT_NE(b, nullptr);
  // over_limit counts pops that saw more than `limit` items queued.
  std::atomic<size_t> dropped{0}, pushers_left{kPushers}, over_limit{0};
  // One byte per (pusher, sequence); it is written only after the threads are joined.
  std::vector<std::vector<uint8_t>> seen(kPushers, std::vector<uint8_t>(kPerPusher, 0));
  // Each popper appends only to its own vector, so the vectors need no lock.
  std::vector<std::vector<std::pair<uint16_t, uint16_t>>> popped(kPoppers);

  std::vector<std::thread> threads;
  for (size_t p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (uint16_t s = 0; s < kPerPusher; ++s) {
        nimbal::MotorItem item;
        item.positions[0] = static_cast<uint16_t>(p);
        item.positions[1] = s;
        item.position_count = 2;
        // The push runs under the queues' lock, as collectors push. A true result means
        // push_bounded dropped the oldest item, which is counted so popped plus dropped can be
        // matched against pushes.
        if (b->queues->with_lock([&](auto& q) { return push_bounded(q[0], item, limit); })) ++dropped;
      }
      // Decremented after a pusher's last push, so a popper that reads zero has seen every push
      // happen.
      --pushers_left;
    });
  }
  for (size_t c = 0; c < kPoppers; ++c) {
    threads.emplace_back([&, c] {
      // Up to 37 items per pop, so a full drain takes many partial batches.
      CMotorStatusData out[37];
      for (;;) {
        // Read before popping: if every push had finished by then, a pop that returns nothing
        // proves the queue is drained for good.
        const bool last = pushers_left.load() == 0;
        // With limit 100 this catches any moment where a reader sees the queue above its bound.
        if (motor_buffer_len(b) > limit) ++over_limit;
        size_t n = 0;
        // An ASSERT here returns only from this thread's lambda; the failure is still recorded.
        ASSERT_EQ(motor_buffer_pop_all(b, out, 37, &n), 0);
        for (size_t i = 0; i < n; ++i) popped[c].emplace_back(out[i].positions[0], out[i].positions[1]);
        if (last && n == 0) break;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  size_t total = 0;
  for (size_t c = 0; c < kPoppers; ++c) {
    // Starts at -1 so sequence 0 passes; within one popper, items of one pusher must come out with
    // rising sequence numbers.
    std::vector<int> last_seq(kPushers, -1);
    for (auto [p, s] : popped[c]) {
      ASSERT_LT(p, kPushers);
      // An item popped by two poppers would find its byte already set.
      ASSERT_EQ(seen[p][s], 0) << "item popped twice";
      seen[p][s] = 1;
      EXPECT_GT(static_cast<int>(s), last_seq[p]) << "order broken";
      last_seq[p] = s;
      ++total;
    }
  }
  EXPECT_EQ(motor_buffer_len(b), 0u);
  // With 4 pushers of 20000 items each, popped plus dropped must be 80000.
  EXPECT_EQ(total + dropped.load(), kPushers * kPerPusher);
  EXPECT_EQ(over_limit.load(), 0u);
  motor_buffer_free(b);
}

TEST(RingBufferConcurrency, MotorPushersAndPoppersLoseNothing) {
  // The limit equals all 80000 pushes, so the bound is never reached.
  run_motor(kPushers * kPerPusher);  // no bound reached: every item is popped
}

TEST(RingBufferConcurrency, MotorBoundHoldsUnderContention) {
  // A limit of 100 under four pushers forces frequent drops, yet the accounting must still
  // balance.
  run_motor(100);
}

// A touch reading goes into the five finger queues in one acquisition and a
// pop of all fingers takes them in one: each pop sees whole readings.
TEST(RingBufferConcurrency, TouchPopsSeeWholeReadings) {
  // Capacity 0: the five queues grow from empty under contention.
  TouchBuffer* b = touch_buffer_new(0);
  std::atomic<size_t> pushers_left{kPushers};
  std::atomic<size_t> readings_popped{0}, torn{0};
  std::atomic<size_t> dropped{0};
  // 5000 readings per pusher, 20000 in all.
  constexpr uint16_t kReadings = 5000;
  std::vector<std::thread> threads;
  for (size_t p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (uint16_t r = 0; r < kReadings; ++r) {
        nimbal::ops::TouchFingerItem item;
        item.normal1 = static_cast<uint16_t>(p);
        item.normal2 = r;
        // All five finger pushes happen in one lock hold, so no pop can fall between them.
        b->queues->with_lock([&](auto& q) {
          bool d = false;
          for (size_t f = 0; f < 5; ++f) {
            item.status = static_cast<uint16_t>(f);
            // d keeps only the last finger's result. The five queues always receive and lose items
            // together, so they share one length and drop together, and one flag per reading is
            // enough.
            d = push_bounded(q[f], item, 300);
          }
          // One count per dropped reading.
          if (d) ++dropped;
        });
      }
      --pushers_left;
    });
  }
  for (size_t c = 0; c < kPoppers; ++c) {
    threads.emplace_back([&] {
      // Up to 16 items per finger per pop.
      CTouchFingerItem f[5][16];
      CTouchFingerItem* out[5] = {f[0], f[1], f[2], f[3], f[4]};
      const size_t max[5] = {16, 16, 16, 16, 16};
      for (;;) {
        const bool last = pushers_left.load() == 0;
        size_t counts[5];
        ASSERT_EQ(touch_buffer_pop_all(b, out, max, counts), 0);
        // Counts that differ across fingers mean a pop split a reading.
        for (size_t k = 1; k < 5; ++k) {
          if (counts[k] != counts[0]) ++torn;
        }
        for (size_t i = 0; i < counts[0]; ++i) {
          for (size_t k = 1; k < 5; ++k) {
            // Item i of every finger must come from the same push (normal1 is the pusher, normal2
            // the reading) and carry its own finger index in status.
            if (f[k][i].normal1 != f[0][i].normal1 || f[k][i].normal2 != f[0][i].normal2 || f[k][i].status != k) {
              ++torn;
            }
          }
        }
        // Each finger-0 item stands for one whole reading.
        readings_popped += counts[0];
        if (last && counts[0] == 0) break;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  // 4 pushers times 5000 readings give 20000, split between pops and drops.
  EXPECT_EQ(readings_popped.load() + dropped.load(), kPushers * kReadings);
  touch_buffer_free(b);
}

}  // namespace
