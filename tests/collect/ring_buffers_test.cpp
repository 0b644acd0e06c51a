/*
 * Unit tests for RingQueue and the push_bounded append rule, then for each C buffer handle: motor,
 * touch, pressure summary, pressure detailed and array pressure. The helpers build items whose
 * fields carry a numeric tag, so a test can tell which push a popped item came from and which
 * queue it sat in. Each helper pushes the way a collector does: inside the handle's
 * queues->with_lock, through push_bounded at kLimit. The tests check that pops take the oldest
 * items first, copy at most the given maximum and leave the rest queued. They also check that
 * short lists are zero-padded and that calls with null or out-of-range arguments return -1 without
 * taking anything. Everything runs on one thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "collect/buffer_handles.h"
#include "collect/ring_queue.h"
#include "qz_nimbal_sdk.h"

namespace {

using nimbal::push_bounded;
using nimbal::RingQueue;
namespace ops = nimbal::ops;

// The bound every helper push uses; pushing more than 1000 items into one queue makes push_bounded
// drop the oldest.
constexpr size_t kLimit = 1000;

// A motor status whose lists all hold `n` values derived from `tag`.
ops::MotorStatusData motor_status(uint16_t tag, size_t n = 6) {
  // Each list gets its own pattern so a mixed-up copy shows. For tag 40, n 6: positions 40..45,
  // speeds -40..-45, currents 1..6, states 0,1,2,3,0,1.
  ops::MotorStatusData s;
  for (size_t i = 0; i < n; ++i) {
    s.positions.push_back(static_cast<uint16_t>(tag + i));
    s.speeds.push_back(static_cast<int16_t>(-static_cast<int>(tag) - static_cast<int>(i)));
    s.currents.push_back(static_cast<int16_t>(i + 1));
    s.states.push_back(static_cast<uint8_t>(i % 4));
  }
  return s;
}

void push_motor(MotorBuffer* b, const ops::MotorStatusData& s, size_t limit = kLimit) {
  // As RecordsCarryEveryListAndPadShortOnes shows, motor_item keeps the first six values of each
  // list and zero-pads shorter ones.
  const nimbal::MotorItem item = nimbal::motor_item(s);
  // The drop flag that push_bounded returns is discarded, so pushes past the limit lose the oldest
  // item silently.
  b->queues->with_lock([&](auto& q) { push_bounded(q[0], item, limit); });
}

void push_motor_tags(MotorBuffer* b, uint16_t first, size_t count) {
  // Tags run first..first+count-1, so with first 0 a popped positions[0] equals the index of its
  // push.
  for (size_t i = 0; i < count; ++i) push_motor(b, motor_status(static_cast<uint16_t>(first + i)));
}

ops::TouchFingerItem touch_item(uint16_t tag) {
  ops::TouchFingerItem t;
  t.normal1 = tag;
  t.tangential2 = static_cast<uint16_t>(tag + 1);
  // This value needs more than 16 bits, so a copy that narrowed the field would fail the pop check
  // on it.
  t.self_proximity1 = 0x10000u + tag;
  t.mutual_proximity = 0xABCDEFu;
  t.status = 7;
  return t;
}

// One reading: finger f gets the item tagged reading*10 + f.
void push_touch_reading(TouchBuffer* b, uint16_t reading) {
  // All five fingers are pushed under one lock hold; reading 3 gives fingers 0..4 the tags 30..34.
  b->queues->with_lock([&](auto& q) {
    for (size_t f = 0; f < 5; ++f) push_bounded(q[f], touch_item(static_cast<uint16_t>(reading * 10 + f)), kLimit);
  });
}

void push_summary_reading(PressureSummaryBuffer* b, uint16_t reading) {
  b->queues->with_lock([&](auto& q) {
    // Six channels, tagged like the touch readings: reading 2 gives 20..25.
    for (size_t c = 0; c < 6; ++c) push_bounded(q[c], static_cast<uint16_t>(reading * 10 + c), kLimit);
  });
}

CPressureDetailedItem detailed_item(size_t channel, uint16_t tag) {
  CPressureDetailedItem item{};
  // Channel 5 carries 46 values and the others 9, holding tag, tag+1, ... up to count values.
  item.count = channel == 5 ? 46 : 9;
  for (size_t v = 0; v < item.count; ++v) item.values[v] = static_cast<uint16_t>(tag + v);
  return item;
}

void push_detailed_reading(PressureDetailedBuffer* b, uint16_t tag) {
  b->queues->with_lock([&](auto& q) {
    // Adding 100*c tells the channels apart: tag 1000 puts 1500..1545 on channel 5 and 1000..1008
    // on channel 0.
    for (size_t c = 0; c < 6; ++c) push_bounded(q[c], detailed_item(c, static_cast<uint16_t>(tag + 100 * c)), kLimit);
  });
}

void push_array(ArrayPressureBuffer* b, uint16_t tag, size_t n) {
  ops::ArrayPressureTouchData d;
  d.status = tag;
  d.flag = true;
  // Values run tag+1..tag+n; tag 100 with n 30 makes the 25th value 125.
  for (size_t i = 0; i < n; ++i) d.values.push_back(static_cast<uint16_t>(tag + i + 1));
  const nimbal::ArrayPressureItem item = nimbal::array_pressure_item(d);
  b->queues->with_lock([&](auto& q) { push_bounded(q[0], item, kLimit); });
}

std::array<size_t, 5> touch_lengths(const TouchBuffer* b) {
  std::array<size_t, 5> out{};
  // The EXPECT fails the calling test if len_all refuses the handle, while out stays all zero.
  EXPECT_EQ(touch_buffer_len_all(b, out.data()), 0);
  return out;
}

// ---- the queue and the append rule ----

TEST(RingQueue, KeepsAppendOrderAcrossWrapAndGrowth) {
  RingQueue<int> q;
  // A small reservation makes the ring wrap within the first rounds.
  q.reserve(4);
  int next_in = 0, next_out = 0;
  // Interleave appends and takes so the ring wraps, then grows while wrapped.
  for (int round = 0; round < 50; ++round) {
    // Three in and two out per round leave one more item each time, so the ring has to grow while
    // its head sits mid-buffer.
    for (int k = 0; k < 3; ++k) q.push_back(next_in++);
    int out[2];
    q.take_front(2, out);
    EXPECT_EQ(out[0], next_out++);
    EXPECT_EQ(out[1], next_out++);
  }
  // Draining the remaining 50 must continue the sequence exactly where the takes stopped.
  std::vector<int> rest(q.size());
  q.take_front(rest.size(), rest.data());
  for (int v : rest) EXPECT_EQ(v, next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_TRUE(q.empty());
}

TEST(RingQueue, AppendsWithinReservedRoomDoNotReallocate) {
  RingQueue<uint16_t> q;
  // The reservation equals the limit, so once the queue is full push_bounded drops the oldest item
  // instead of growing.
  q.reserve(1000);
  for (uint16_t i = 0; i < 1000; ++i) push_bounded(q, i, 1000);
  EXPECT_EQ(q.capacity(), 1000u);
  // Each of these 500 pushes drops one item, so the size stays at 1000 and the capacity is
  // unchanged.
  for (uint16_t i = 0; i < 500; ++i) push_bounded(q, i, 1000);
  EXPECT_EQ(q.capacity(), 1000u);
  EXPECT_EQ(q.size(), 1000u);
}

TEST(RingQueue, PushBoundedDropsOldestAtTheLimit) {
  struct Case {
    size_t preload, limit, expect_len;
    int expect_front;
    bool expect_drop;
  };
  // From the cases, push_bounded drops one front item only when the queue is non-empty and its
  // size is at or above the limit. It then appends and returns whether it dropped. Tracing {5, 3}:
  // 5 items are over the limit, one goes, which leaves 4, and the append makes 5 again with front
  // 1.
  const Case cases[] = {
      {0, 3, 1, 100, false},  // empty queue: nothing to drop
      {2, 3, 3, 0, false},    // below the limit
      {3, 3, 3, 1, true},     // at the limit: oldest goes
      {5, 3, 5, 1, true},     // above it (another appender's limit): one goes, length kept
      {0, 0, 1, 100, false},  // limit 0 on an empty queue still appends
      {1, 0, 1, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preload) + "/" + std::to_string(c.limit));
    RingQueue<int> q;
    for (size_t i = 0; i < c.preload; ++i) q.push_back(static_cast<int>(i));
    EXPECT_EQ(push_bounded(q, 100, c.limit), c.expect_drop);
    EXPECT_EQ(q.size(), c.expect_len);
    int front = -1;
    // Draining a moved-to queue also checks that the move carries every item in order.
    RingQueue<int> copy = std::move(q);
    std::vector<int> all(copy.size());
    copy.take_front(all.size(), all.data());
    front = all.front();
    EXPECT_EQ(front, c.expect_front);
    EXPECT_EQ(all.back(), 100);
  }
}

// ---- constructors ----

TEST(RingBuffers, ConstructorsRefuseImpossibleSizes) {
  // One factory per buffer kind: each creates a buffer, frees it and reports whether creation
  // succeeded.
  const std::function<bool(size_t)> make[] = {
      [](size_t c) { MotorBuffer* b = motor_buffer_new(c); motor_buffer_free(b); return b != nullptr; },
      [](size_t c) { TouchBuffer* b = touch_buffer_new(c); touch_buffer_free(b); return b != nullptr; },
      [](size_t c) {
        PressureSummaryBuffer* b = pressure_summary_buffer_new(c);
        pressure_summary_buffer_free(b);
        return b != nullptr;
      },
      [](size_t c) {
        PressureDetailedBuffer* b = pressure_detailed_buffer_new(c);
        pressure_detailed_buffer_free(b);
        return b != nullptr;
      },
      [](size_t c) {
        ArrayPressureBuffer* b = array_pressure_touch_buffer_new(c);
        array_pressure_touch_buffer_free(b);
        return b != nullptr;
      },
  };
  // Capacities 0, 10 and 5000 are accepted; capacities near SIZE_MAX are refused with a null
  // handle rather than an exception.
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  for (size_t k = 0; k < std::size(make); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(make[k](0));
    EXPECT_TRUE(make[k](10));
    EXPECT_TRUE(make[k](5000));
    EXPECT_FALSE(make[k](kMax));
    EXPECT_FALSE(make[k](kMax / 2));
    EXPECT_FALSE(make[k](kMax / 3 + 7));
  }
}

// ---- motor buffer ----

TEST(MotorBuffer, HoldsAtMostTheLimitWhateverTheCapacity) {
  // One capacity below the limit and one above it; both end at kLimit items, so capacity is only
  // the starting room, not the bound.
  for (size_t capacity : {size_t{10}, size_t{5000}}) {
    SCOPED_TRACE(capacity);
    MotorBuffer* b = motor_buffer_new(capacity);
    push_motor_tags(b, 0, 1500);
    EXPECT_EQ(motor_buffer_len(b), kLimit);
    std::vector<CMotorStatusData> out(2000);
    size_t n = 0;
    ASSERT_EQ(motor_buffer_pop_all(b, out.data(), out.size(), &n), 0);
    ASSERT_EQ(n, kLimit);
    // 1500 pushed and 1000 kept means tags 0..499 were dropped and the survivors run 500..1499.
    EXPECT_EQ(out[0].positions[0], 500);  // the 500 oldest were dropped
    EXPECT_EQ(out[999].positions[0], 1499);
    motor_buffer_free(b);
  }
}

TEST(MotorBuffer, PopCopiesTheOldestAndLeavesTheRest) {
  MotorBuffer* b = motor_buffer_new(16);
  push_motor_tags(b, 0, 250);
  std::vector<CMotorStatusData> out(100);
  // n starts at a value no pop would give, to show that a successful pop always writes it.
  size_t n = 999;
  ASSERT_EQ(motor_buffer_pop_all(b, out.data(), 100, &n), 0);
  ASSERT_EQ(n, 100u);
  // The first pop of 100 gets tags 0..99, oldest first.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i].positions[0], i);
  EXPECT_EQ(motor_buffer_len(b), 150u);
  ASSERT_EQ(motor_buffer_pop_all(b, out.data(), 100, &n), 0);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(out[0].positions[0], 100);
  ASSERT_EQ(motor_buffer_pop_all(b, out.data(), 100, &n), 0);
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(out[49].positions[0], 249);
  EXPECT_EQ(motor_buffer_is_empty(b), 1);
  // Popping an empty buffer succeeds with 0 items; it is not refused.
  ASSERT_EQ(motor_buffer_pop_all(b, out.data(), 100, &n), 0);  // empty: 0 items
  EXPECT_EQ(n, 0u);
  motor_buffer_free(b);
}

TEST(MotorBuffer, RecordsCarryEveryListAndPadShortOnes) {
  // A buffer made with capacity 0 still accepts pushes.
  MotorBuffer* b = motor_buffer_new(0);
  push_motor(b, motor_status(40, 6));
  // Four values per list: slots 4 and 5 must come out zero.
  push_motor(b, motor_status(50, 4));
  // Nine values per list: only the first six survive, so positions[5] is 65.
  push_motor(b, motor_status(60, 9));
  ops::MotorStatusData mixed = motor_status(70, 6);
  // Only states is empty here, so each list is padded on its own while currents stays full.
  mixed.states.clear();
  push_motor(b, mixed);
  CMotorStatusData out[4];
  size_t n = 0;
  ASSERT_EQ(motor_buffer_pop_all(b, out, 4, &n), 0);
  ASSERT_EQ(n, 4u);
  const CMotorStatusData& full = out[0];
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(full.positions[i], 40 + i);
    EXPECT_EQ(full.speeds[i], -40 - i);
    EXPECT_EQ(full.currents[i], i + 1);
    EXPECT_EQ(full.states[i], i % 4);
  }
  EXPECT_EQ(out[1].positions[3], 53);
  EXPECT_EQ(out[1].speeds[3], -53);
  for (int i = 4; i < 6; ++i) {
    EXPECT_EQ(out[1].positions[i], 0);
    EXPECT_EQ(out[1].speeds[i], 0);
    EXPECT_EQ(out[1].currents[i], 0);
    EXPECT_EQ(out[1].states[i], 0);
  }
  EXPECT_EQ(out[2].positions[5], 65);  // values beyond the sixth are ignored
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[3].states[i], 0);
  EXPECT_EQ(out[3].currents[5], 6);
  motor_buffer_free(b);
}

TEST(MotorBuffer, RefusedCallsTakeNothing) {
  MotorBuffer* b = motor_buffer_new(8);
  push_motor_tags(b, 0, 3);
  CMotorStatusData out[4];
  size_t n = 77;
  // For the motor buffer a zero maximum is refused with -1, while the array-pressure buffer
  // returns 0 for it. In every refused call n keeps 77.
  EXPECT_EQ(motor_buffer_pop_all(b, out, 0, &n), -1);
  EXPECT_EQ(motor_buffer_pop_all(b, nullptr, 4, &n), -1);
  EXPECT_EQ(motor_buffer_pop_all(b, out, 4, nullptr), -1);
  EXPECT_EQ(motor_buffer_pop_all(nullptr, out, 4, &n), -1);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(motor_buffer_len(b), 3u);
  EXPECT_EQ(motor_buffer_is_empty(b), 0);
  // A null handle reads as length 0 but as -1 from is_empty, so only is_empty tells the error
  // apart from an empty buffer.
  EXPECT_EQ(motor_buffer_len(nullptr), 0u);
  EXPECT_EQ(motor_buffer_is_empty(nullptr), -1);
  // Clear and free accept a null handle and do nothing.
  motor_buffer_clear(nullptr);
  motor_buffer_free(nullptr);
  motor_buffer_clear(b);
  EXPECT_EQ(motor_buffer_is_empty(b), 1);
  EXPECT_EQ(motor_buffer_len(b), 0u);
  motor_buffer_free(b);
}

TEST(MotorBuffer, QueuesOutliveAReleasedHandle) {
  MotorBuffer* b = motor_buffer_new(4);
  // The handle holds the queues through a shared_ptr; this copy stands in for a collector that
  // keeps pushing after the handle is freed.
  std::shared_ptr<nimbal::MotorQueues> collector_ref = b->queues;
  motor_buffer_free(b);
  const nimbal::MotorItem item = nimbal::motor_item(motor_status(1));
  // 2000 pushes against limit 1000 leave exactly 1000 items.
  for (int i = 0; i < 2000; ++i) collector_ref->with_lock([&](auto& q) { push_bounded(q[0], item, kLimit); });
  EXPECT_EQ(collector_ref->lengths()[0], kLimit);
  // A count of 1 shows that freeing the handle released its own reference.
  EXPECT_EQ(collector_ref.use_count(), 1);
}

// ---- touch buffer ----

TEST(TouchBuffer, PopAllSkipsANullFingerAndKeepsItsItems) {
  // Capacity 4 is below the three readings' needs per finger only once growth is counted; finger f
  // of reading r is tagged r*10+f.
  TouchBuffer* b = touch_buffer_new(4);
  for (uint16_t r = 1; r <= 3; ++r) push_touch_reading(b, r);
  CTouchFingerItem f[5][3];
  // A null output for finger 2 skips that finger: its count is 0 and its three items stay queued.
  CTouchFingerItem* out[5] = {f[0], f[1], nullptr, f[3], f[4]};
  // Finger 4 may take only 2 of its 3 items, leaving tag 34.
  const size_t max[5] = {3, 3, 3, 3, 2};
  size_t counts[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(touch_buffer_pop_all(b, out, max, counts), 0);
  const size_t want_counts[5] = {3, 3, 0, 3, 2};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(counts[i], want_counts[i]) << i;
  EXPECT_EQ(f[0][0].normal1, 10);
  // Third reading, finger 1: tag 31.
  EXPECT_EQ(f[1][2].normal1, 31);
  // Second reading, finger 3 is tagged 23, and tangential2 is tag+1, giving 24.
  EXPECT_EQ(f[3][1].tangential2, 24);
  EXPECT_EQ(f[4][1].normal1, 24);
  EXPECT_EQ(f[0][0].self_proximity1, 0x10000u + 10);
  EXPECT_EQ(f[0][0].mutual_proximity, 0xABCDEFu);
  EXPECT_EQ(f[0][0].status, 7);
  EXPECT_EQ(touch_lengths(b), (std::array<size_t, 5>{0, 0, 3, 0, 1}));
  // A zero maximum keeps that finger's items too.
  const size_t max2[5] = {1, 1, 0, 1, 1};
  CTouchFingerItem* out2[5] = {f[0], f[1], f[2], f[3], f[4]};
  ASSERT_EQ(touch_buffer_pop_all(b, out2, max2, counts), 0);
  EXPECT_EQ(counts[2], 0u);
  EXPECT_EQ(counts[4], 1u);
  EXPECT_EQ(f[4][0].normal1, 34);
  EXPECT_EQ(touch_lengths(b), (std::array<size_t, 5>{0, 0, 3, 0, 0}));
  touch_buffer_free(b);
}

TEST(TouchBuffer, PopFingerTouchesOnlyItsQueue) {
  TouchBuffer* b = touch_buffer_new(0);
  for (uint16_t r = 1; r <= 4; ++r) push_touch_reading(b, r);
  CTouchFingerItem out[8];
  size_t n = 0;
  // Finger 1 takes 3 of its 4 items, tags 11, 21 and 31.
  ASSERT_EQ(touch_buffer_pop_finger(b, 1, out, 3, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(out[0].normal1, 11);
  EXPECT_EQ(out[2].normal1, 31);
  // Only finger 1 got shorter; the other fingers keep all four readings.
  EXPECT_EQ(touch_lengths(b), (std::array<size_t, 5>{4, 1, 4, 4, 4}));
  ASSERT_EQ(touch_buffer_pop_finger(b, 4, out, 8, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out[3].normal1, 44);
  touch_buffer_clear(b);
  EXPECT_EQ(touch_lengths(b), (std::array<size_t, 5>{0, 0, 0, 0, 0}));
  touch_buffer_free(b);
}

TEST(TouchBuffer, RefusedCallsTakeNothing) {
  TouchBuffer* b = touch_buffer_new(2);
  push_touch_reading(b, 1);
  CTouchFingerItem f[5][1];
  CTouchFingerItem* out[5] = {f[0], f[1], f[2], f[3], f[4]};
  const size_t max[5] = {1, 1, 1, 1, 1};
  size_t counts[5];
  size_t n = 0;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  // Each case must return -1 and leave one item in every finger queue, checked after every call.
  const Case cases[] = {
      {"pop_all NULL buffer", [&] { return touch_buffer_pop_all(nullptr, out, max, counts); }},
      {"pop_all NULL out", [&] { return touch_buffer_pop_all(b, nullptr, max, counts); }},
      {"pop_all NULL max", [&] { return touch_buffer_pop_all(b, out, nullptr, counts); }},
      {"pop_all NULL counts", [&] { return touch_buffer_pop_all(b, out, max, nullptr); }},
      {"finger 5", [&] { return touch_buffer_pop_finger(b, 5, f[0], 1, &n); }},
      {"finger huge", [&] { return touch_buffer_pop_finger(b, SIZE_MAX, f[0], 1, &n); }},
      {"finger max 0", [&] { return touch_buffer_pop_finger(b, 0, f[0], 0, &n); }},
      {"finger NULL out", [&] { return touch_buffer_pop_finger(b, 0, nullptr, 1, &n); }},
      {"finger NULL count", [&] { return touch_buffer_pop_finger(b, 0, f[0], 1, nullptr); }},
      {"finger NULL buffer", [&] { return touch_buffer_pop_finger(nullptr, 0, f[0], 1, &n); }},
      {"len_all NULL out", [&] { return touch_buffer_len_all(b, nullptr); }},
      {"len_all NULL buffer", [&] {
         size_t l[5];
         return touch_buffer_len_all(nullptr, l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);
    // The lengths are checked after each call, so a refused call that still took an item would be
    // caught at that case.
    EXPECT_EQ(touch_lengths(b), (std::array<size_t, 5>{1, 1, 1, 1, 1}));
  }
  touch_buffer_clear(nullptr);
  touch_buffer_free(nullptr);
  touch_buffer_free(b);
}

// ---- pressure buffers ----

TEST(PressureSummaryBuffer, ChannelsRunZeroToFive) {
  // Three readings; channel c of reading r holds r*10+c.
  PressureSummaryBuffer* b = pressure_summary_buffer_new(8);
  for (uint16_t r = 1; r <= 3; ++r) push_summary_reading(b, r);
  uint16_t v[4] = {};
  size_t n = 9;
  // Channel 6 is out of range, and a zero maximum, a null output, a null count or a null handle
  // are refused too.
  EXPECT_EQ(pressure_summary_buffer_pop_finger(b, 6, v, 4, &n), -1);
  EXPECT_EQ(pressure_summary_buffer_pop_finger(b, 0, v, 0, &n), -1);
  EXPECT_EQ(pressure_summary_buffer_pop_finger(b, 0, nullptr, 4, &n), -1);
  EXPECT_EQ(pressure_summary_buffer_pop_finger(b, 0, v, 4, nullptr), -1);
  EXPECT_EQ(pressure_summary_buffer_pop_finger(nullptr, 0, v, 4, &n), -1);
  // Channel 5 gives up 15 and 25, leaving only 35.
  ASSERT_EQ(pressure_summary_buffer_pop_finger(b, 5, v, 2, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(v[0], 15);
  EXPECT_EQ(v[1], 25);
  uint16_t c[6][4] = {};
  uint16_t* out[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
  const size_t max[6] = {4, 4, 4, 4, 4, 4};
  size_t counts[6];
  // pop_all refuses a null max array.
  EXPECT_EQ(pressure_summary_buffer_pop_all(b, out, nullptr, counts), -1);
  ASSERT_EQ(pressure_summary_buffer_pop_all(b, out, max, counts), 0);
  // Channel 5 has only 35 left, while channels 0..4 each start at 10+i.
  const size_t want[6] = {3, 3, 3, 3, 3, 1};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(counts[i], want[i]) << i;
    EXPECT_EQ(c[i][0], i == 5 ? 35 : 10 + i) << i;
  }
  // A second pop_all on the emptied buffer succeeds with all counts 0.
  ASSERT_EQ(pressure_summary_buffer_pop_all(b, out, max, counts), 0);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(counts[i], 0u);
  push_summary_reading(b, 4);
  // Clearing drops reading 4 from every channel before it is popped.
  pressure_summary_buffer_clear(b);
  ASSERT_EQ(pressure_summary_buffer_pop_all(b, out, max, counts), 0);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(counts[i], 0u);
  pressure_summary_buffer_clear(nullptr);
  pressure_summary_buffer_free(nullptr);
  pressure_summary_buffer_free(b);
}

TEST(PressureDetailedBuffer, ItemsPopAsQueued) {
  // Capacity 2 with one reading per channel.
  PressureDetailedBuffer* b = pressure_detailed_buffer_new(2);
  push_detailed_reading(b, 1000);
  CPressureDetailedItem item{};
  size_t n = 0;
  EXPECT_EQ(pressure_detailed_buffer_pop_finger(b, 6, &item, 1, &n), -1);
  // Channel 5 holds one 46-value item tagged 1500, so its values run 1500..1545.
  ASSERT_EQ(pressure_detailed_buffer_pop_finger(b, 5, &item, 1, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(item.count, 46);
  for (uint16_t v = 0; v < 46; ++v) EXPECT_EQ(item.values[v], 1500 + v);
  CPressureDetailedItem c[6][1];
  CPressureDetailedItem* out[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
  const size_t max[6] = {1, 1, 1, 1, 1, 1};
  size_t counts[6];
  EXPECT_EQ(pressure_detailed_buffer_pop_all(nullptr, out, max, counts), -1);
  ASSERT_EQ(pressure_detailed_buffer_pop_all(b, out, max, counts), 0);
  // Channel 5 was already emptied by pop_finger; the other channels each still hold one item.
  EXPECT_EQ(counts[5], 0u);
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(c[0][0].count, 9);
  EXPECT_EQ(c[0][0].values[8], 1008);
  // Value slots past count come out zero.
  for (size_t v = 9; v < 46; ++v) EXPECT_EQ(c[0][0].values[v], 0) << v;
  // Channel 4 is tagged 1000 + 400.
  EXPECT_EQ(c[4][0].values[0], 1400);
  push_detailed_reading(b, 1);
  pressure_detailed_buffer_clear(b);
  // After a clear, pop_finger succeeds with 0 items.
  EXPECT_EQ(pressure_detailed_buffer_pop_finger(b, 0, &item, 1, &n), 0);
  EXPECT_EQ(n, 0u);
  pressure_detailed_buffer_clear(nullptr);
  pressure_detailed_buffer_free(nullptr);
  pressure_detailed_buffer_free(b);
}

// ---- array-pressure buffer ----

TEST(ArrayPressureBuffer, RecordsHoldAtMost25Values) {
  // Three records of 30, 10 and 0 values.
  ArrayPressureBuffer* b = array_pressure_touch_buffer_new(4);
  // Thirty values are cut to the first 25.
  push_array(b, 100, 30);
  push_array(b, 200, 10);
  push_array(b, 300, 0);
  CArrayPressureTouchData out[3];
  // pop_all returns the number of records copied instead of a status code.
  ASSERT_EQ(array_pressure_touch_buffer_pop_all(b, out, 3), 3);
  EXPECT_EQ(out[0].count, 25);
  EXPECT_EQ(out[0].status, 100);
  EXPECT_TRUE(out[0].flag);
  EXPECT_EQ(out[0].values[24], 125);
  EXPECT_EQ(out[1].count, 10);
  EXPECT_EQ(out[1].values[9], 210);
  for (size_t j = 10; j < 25; ++j) EXPECT_EQ(out[1].values[j], 0) << j;
  // A record with no values is still queued and popped, with count 0.
  EXPECT_EQ(out[2].count, 0);
  EXPECT_EQ(array_pressure_touch_buffer_len(b), 0u);
  array_pressure_touch_buffer_free(b);
}

TEST(ArrayPressureBuffer, PopReturnsTheCountAndKeepsWhatDoesNotFit) {
  ArrayPressureBuffer* b = array_pressure_touch_buffer_new(0);
  for (uint16_t i = 0; i < 5; ++i) push_array(b, i, 1);
  CArrayPressureTouchData out[5];
  // Null handles and null outputs return -1.
  EXPECT_EQ(array_pressure_touch_buffer_pop_all(nullptr, out, 5), -1);
  EXPECT_EQ(array_pressure_touch_buffer_pop_all(b, nullptr, 5), -1);
  // A zero maximum returns 0 and keeps all five records, unlike the motor pop, which refuses it.
  EXPECT_EQ(array_pressure_touch_buffer_pop_all(b, out, 0), 0);
  EXPECT_EQ(array_pressure_touch_buffer_len(b), 5u);
  ASSERT_EQ(array_pressure_touch_buffer_pop_all(b, out, 2), 2);
  EXPECT_EQ(out[1].status, 1);
  EXPECT_EQ(array_pressure_touch_buffer_len(b), 3u);
  // A SIZE_MAX maximum takes just the 3 remaining records, oldest first, status 2.
  ASSERT_EQ(array_pressure_touch_buffer_pop_all(b, out, SIZE_MAX), 3);
  EXPECT_EQ(out[0].status, 2);
  // An empty buffer returns 0.
  EXPECT_EQ(array_pressure_touch_buffer_pop_all(b, out, 5), 0);
  push_array(b, 9, 1);
  array_pressure_touch_buffer_clear(b);
  EXPECT_EQ(array_pressure_touch_buffer_len(b), 0u);
  // A null handle reads as length 0; clear and free accept null.
  EXPECT_EQ(array_pressure_touch_buffer_len(nullptr), 0u);
  array_pressure_touch_buffer_clear(nullptr);
  array_pressure_touch_buffer_free(nullptr);
  array_pressure_touch_buffer_free(b);
}

}  // namespace
