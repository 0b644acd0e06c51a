// One collection pass against the simulated hand: what it reads, in which
// order, what it pushes and what it reports.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "collect/collection_passes.h"
#include "collector_rig.h"
#include "foundation/logging.h"
#include "ops/array_pressure.h"
#include "ops/motor_status.h"
#include "ops/pressure_touch.h"
#include "ops/touch_sensor.h"

using namespace nimbal;
using namespace nimbal::testing;
using sim::Fault;
using sim::RegisterKind;

namespace {

// Asks `take` for SIZE_MAX items from every queue of `q`, so no count limit applies to what it
// moves out. The result holds one vector per queue, indexed like the queues, and the tests read it
// by finger or channel number.
template <typename Q>
std::array<std::vector<typename Q::Item>, Q::kQueues> drain(Q& q) {
  std::array<size_t, Q::kQueues> want;
  want.fill(SIZE_MAX);
  std::array<std::vector<typename Q::Item>, Q::kQueues> got;
  q.take(want, got);
  return got;
}

// Lists the addresses the simulated hand was asked for, in the order the requests arrived; the
// tests compare this list with the expected read order of a pass.
std::vector<uint16_t> addresses(const sim::ModbusHandModel& m) {
  std::vector<uint16_t> out;
  for (const auto& r : m.requests()) out.push_back(r.address);
  return out;
}

// Runs `f` under the context's lock, outside any collector, so a test can read the same simulated
// registers a pass reads and build its expected items from them.
template <typename F>
auto read_direct(CollectorRig& rig, F f) {
  return rig.handle->ctx->with_lock(f);
}

// A fault that lets a request through unchanged.
Fault pass_through() { return Fault::delayed(std::chrono::milliseconds(0)); }

}  // namespace

// Each case gets a fresh rig, so request logs and queues start empty and nothing carries over
// between passes.
TEST(CollectionPass, EachPassReadsInOrderAndPushesWhatItRead) {
  struct Case {
    const char* name;
    uint8_t slave;
    BufferSetKind kind;
    bool summary, detailed;
    std::function<PassResult(DataCollector&)> pass;
    std::vector<uint16_t> heard;  // addresses, motor first
  };
  // `heard` is the exact request sequence: the hybrid pass, for example, reads 2000, then 6001,
  // then 6010. The summary and detailed flags only choose which pressure queues the rig attaches.
  const std::vector<Case> cases = {
      {"motor", kBasicSlave, BufferSetKind::MotorOnly, false, false, collect_motor_status, {kMotorAddress}},
      {"touch", kTouchSlave, BufferSetKind::Capacitive, false, false, collect_motor_and_touch, {kMotorAddress, 4200}},
      {"vendor", kArraySlave, BufferSetKind::ArrayPressure, false, false, collect_motor_and_vendor_touch,
       {kMotorAddress, 8020, 8100}},
      {"summary", kPressureSlave, BufferSetKind::Pressure, true, false, collect_motor_and_pressure_summary,
       {kMotorAddress, kSummaryAddress}},
      {"detailed", kPressureSlave, BufferSetKind::Pressure, false, true, collect_motor_and_pressure_detailed,
       {kMotorAddress, kDetailAddress}},
      {"hybrid", kPressureSlave, BufferSetKind::Pressure, true, true, collect_motor_and_pressure_hybrid,
       {kMotorAddress, kSummaryAddress, kDetailAddress}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CollectorRig rig;
    // The direct read also sends a request; clearing the log afterwards leaves only the pass's own
    // requests for the address check.
    const auto motor = read_direct(rig, [&](DeviceContext& c) { return ops::get_motor_status(c, k.slave); });
    rig.hand.model().clear_requests();
    auto c = rig.collector(k.slave, k.kind, k.summary, k.detailed);
    const PassResult r = k.pass(*c);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(addresses(rig.hand.model()), k.heard);
    EXPECT_EQ(r.motor.state, ReadState::Ok);
    const auto motors = drain(*rig.motor)[0];
    ASSERT_EQ(motors.size(), 1u);
    const CMotorStatusData got = motor_status_to_c_data(motors[0]);
    const CMotorStatusData want = motor_status_to_c_data(motor_item(motor));
    // The queued motor item and the one built from the direct read are both converted to the C
    // struct and compared byte for byte.
    EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got));
    const bool sensor = k.kind != BufferSetKind::MotorOnly;
    EXPECT_EQ(r.sensor.state, sensor ? ReadState::Ok : ReadState::NotRun);
    // A separate detailed state is reported only when both flags are set, which is only the hybrid
    // case. The detailed-only pass reports its single pressure read through `sensor`, and
    // `detailed` stays NotRun.
    EXPECT_EQ(r.detailed.state, k.summary && k.detailed ? ReadState::Ok : ReadState::NotRun);
    if (k.kind == BufferSetKind::Capacitive) {
      const auto items = read_direct(rig, [&](DeviceContext& c) { return ops::get_touch_sensor_status(c, k.slave); });
      // Five finger queues each hold exactly one item, equal to the direct read's entry for the
      // same finger index.
      const auto fingers = drain(*rig.touch);
      for (size_t f = 0; f < 5; ++f) {
        ASSERT_EQ(fingers[f].size(), 1u) << f;
        EXPECT_EQ(fingers[f][0], items[f]) << f;
      }
    }
    if (k.kind == BufferSetKind::ArrayPressure) {
      const auto data = read_direct(rig, [&](DeviceContext& c) { return ops::get_array_pressure_status(c, k.slave); });
      const auto q = drain(*rig.array)[0];
      ASSERT_EQ(q.size(), 1u);
      const CArrayPressureTouchData a = array_pressure_to_c_data(q[0]);
      const CArrayPressureTouchData b = array_pressure_to_c_data(array_pressure_item(data));
      EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    }
    if (k.summary && k.kind == BufferSetKind::Pressure) {
      const auto ch = drain(*rig.summary_q);
      for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(ch[i].size(), 1u);
        // Channel i holds one value: the input register at kSummaryAddress + i, so channels 0 to 5
        // cover registers 6001 to 6006.
        EXPECT_EQ(ch[i][0], rig.hand.model().get(k.slave, RegisterKind::Input, static_cast<uint16_t>(kSummaryAddress + i)));
      }
    }
    if (k.detailed && k.kind == BufferSetKind::Pressure) {
      // Every value of the read in exactly one item, in read order.
      const auto ch = drain(*rig.detailed_q);
      std::vector<uint16_t> all;
      for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(ch[i].size(), 1u);
        // The 91 detail registers are cut into five items of 9 values and a last item of 46, since
        // 5 × 9 + 46 = 91. Slots past `count` in the 46-wide array must be zero.
        EXPECT_EQ(ch[i][0].count, i < 5 ? 9 : 46);
        all.insert(all.end(), ch[i][0].values, ch[i][0].values + ch[i][0].count);
        for (size_t j = ch[i][0].count; j < 46; ++j) EXPECT_EQ(ch[i][0].values[j], 0);
      }
      EXPECT_EQ(all, rig.hand.model().get_range(k.slave, RegisterKind::Input, kDetailAddress, 91));
    }
  }
}

// One rig is shared by all four passes, so the zero counts at the end cover every pass together.
// With `running` already false, each pass returns "Collector stopped", leaves the motor NotRun,
// and sends nothing.
TEST(CollectionPass, StoppedBeforeThePassTouchesNothing) {
  CollectorRig rig;
  const std::vector<std::function<PassResult(DataCollector&)>> passes = {
      collect_motor_status, collect_motor_and_pressure_summary, collect_motor_and_pressure_detailed,
      collect_motor_and_pressure_hybrid};
  for (const auto& pass : passes) {
    auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure);
    c->running.store(false);
    const PassResult r = pass(*c);
    EXPECT_EQ(error_text(r), "Collector stopped");
    EXPECT_EQ(r.motor.state, ReadState::NotRun);
  }
  EXPECT_EQ(rig.hand.model().request_count(), 0u);
  EXPECT_EQ(rig.motor_len(), 0u);
  EXPECT_EQ(rig.sensor_items(), 0u);
}

// The test thread holds the handle lock, starts the pass, and spins until the lock reports a
// waiter, so the pass is known to be blocked. It then clears `running` before the guard releases
// the lock at the end of the block. The pass must return stopped without sending any request.
TEST(CollectionPass, StoppedWhileWaitingForTheLockReleasesItWithoutADeviceCall) {
  for (bool combined : {false, true}) {
    CollectorRig rig;
    auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure);
    PassResult r;
    std::thread pass;
    {
      // The host holds the context in a long call.
      HandleLock::Guard held = rig.handle->ctx->handle_lock().lock();
      pass = std::thread([&] { r = combined ? collect_motor_and_pressure_hybrid(*c) : collect_motor_status(*c); });
      while (rig.handle->ctx->handle_lock().waiting() == 0) std::this_thread::yield();
      c->running.store(false);
    }
    pass.join();
    EXPECT_EQ(error_text(r), "Collector stopped");
    EXPECT_EQ(rig.hand.model().request_count(), 0u);
    EXPECT_EQ(rig.motor_len() + rig.sensor_items(), 0u);
    // The lock was given back: the handle serves the host again.
    CMotorStatusData* s = nimbal_get_motor_status(rig.handle, kBasicSlave);
    EXPECT_NE(s, nullptr);
    free_motor_status_data(s);
  }
}

TEST(CollectionPass, StopDuringTheReads) {
  // The hand holds the motor reply back until the stop has been made.
  for (bool combined : {false, true}) {
    SCOPED_TRACE(combined);
    CollectorRig rig;
    auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure);
    // Faults apply to successive requests, so only the first one, the motor read, is delayed by 40
    // ms. That gives the stop time to land while the motor read is still in flight.
    rig.hand.model().add_fault(kPressureSlave, Fault::delayed(std::chrono::milliseconds(40)));
    PassResult r;
    std::thread pass([&] { r = combined ? collect_motor_and_pressure_hybrid(*c) : collect_motor_status(*c); });
    while (rig.hand.model().request_count() == 0) std::this_thread::yield();
    c->running.store(false);
    pass.join();
    // The two passes react differently to a stop that arrives mid-read. The hybrid pass finishes
    // its reads and pushes everything. The motor-only pass reads the motor successfully but pushes
    // nothing and reports stopped.
    if (combined) {  // pushes what it read and succeeds
      EXPECT_TRUE(r.ok()) << error_text(r);
      EXPECT_EQ(rig.motor_len(), 1u);
      EXPECT_EQ(rig.summary_len(5), 1u);
      EXPECT_EQ(rig.detailed_len(5), 1u);
    } else {
      EXPECT_EQ(error_text(r), "Collector stopped");
      EXPECT_EQ(r.motor.state, ReadState::Ok);
      EXPECT_EQ(rig.motor_len(), 0u);
    }
  }
}

TEST(CollectionPass, FailedReads) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;  // one per request, in order
    std::function<PassResult(DataCollector&)> pass;
    size_t heard;
    size_t motor_items;
    ReadState sensor, detailed;
    bool summary_pushed, detailed_pushed;
  };
  // The faults of a case are consumed by successive requests. `pass_through` entries let the
  // earlier reads answer normally, so the exception lands on the intended read.
  const Fault ex = Fault::exception(4);
  const std::vector<Case> cases = {
      {"motor read fails: no sensor read", {ex}, collect_motor_and_pressure_hybrid, 1, 0, ReadState::NotRun,
       ReadState::NotRun, false, false},
      {"motor pass fails", {ex}, collect_motor_status, 1, 0, ReadState::NotRun, ReadState::NotRun, false, false},
      {"summary fails", {pass_through(), ex}, collect_motor_and_pressure_summary, 2, 1, ReadState::Failed,
       ReadState::NotRun, false, false},
      {"hybrid: summary fails, detailed read all the same", {pass_through(), ex}, collect_motor_and_pressure_hybrid,
       3, 1, ReadState::Failed, ReadState::Ok, false, false},
      {"hybrid: detailed fails", {pass_through(), pass_through(), ex}, collect_motor_and_pressure_hybrid, 3, 1,
       ReadState::Ok, ReadState::Failed, false, false},
      {"hybrid: both fail", {pass_through(), ex, ex}, collect_motor_and_pressure_hybrid, 3, 1, ReadState::Failed,
       ReadState::Failed, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CollectorRig rig;
    auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure);
    for (const Fault& f : k.faults) rig.hand.model().add_fault(kPressureSlave, f);
    const PassResult r = k.pass(*c);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(rig.hand.model().request_count(), k.heard);
    EXPECT_EQ(rig.motor_len(), k.motor_items);
    // One queued motor item means the motor read succeeded; zero means it failed.
    EXPECT_EQ(r.motor.state, k.motor_items == 1 ? ReadState::Ok : ReadState::Failed);
    EXPECT_EQ(r.sensor.state, k.sensor);
    EXPECT_EQ(r.detailed.state, k.detailed);
    // No case pushes pressure items: when either read of the hybrid pass fails, the read that
    // succeeded is not pushed either.
    EXPECT_EQ(rig.summary_len(), 0u);
    EXPECT_EQ(rig.detailed_len(), 0u);
  }
}

// The faults are consumed per request: motor passes, summary gets exception 2, detailed gets
// exception 4. Both-failed matches summary-only and differs from detailed-only, which shows the
// summary error is the one returned.
TEST(CollectionPass, HybridReturnsTheSummaryErrorFirst) {
  CollectorRig rig;
  auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure);
  // Exception 2 answers the summary read, exception 4 the detailed read.
  rig.hand.model().add_fault(kPressureSlave, pass_through());
  rig.hand.model().add_fault(kPressureSlave, Fault::exception(2));
  rig.hand.model().add_fault(kPressureSlave, Fault::exception(4));
  const PassResult both = collect_motor_and_pressure_hybrid(*c);
  rig.hand.model().add_fault(kPressureSlave, pass_through());
  rig.hand.model().add_fault(kPressureSlave, Fault::exception(2));
  const PassResult summary_only = collect_motor_and_pressure_hybrid(*c);
  rig.hand.model().add_fault(kPressureSlave, pass_through());
  rig.hand.model().add_fault(kPressureSlave, pass_through());
  rig.hand.model().add_fault(kPressureSlave, Fault::exception(4));
  const PassResult detailed_only = collect_motor_and_pressure_hybrid(*c);
  EXPECT_EQ(error_text(both), error_text(summary_only));
  EXPECT_NE(error_text(both), error_text(detailed_only));
}

// Each iteration pushes two motor items, one from the summary pass before it rejects the device
// and one from the motor pass, so three iterations give 3 × 2 = 6.
TEST(CollectionPass, SlaveWithoutTheSensorStillGetsItsMotorItems) {
  CollectorRig rig;
  auto c = rig.collector(kBasicSlave, BufferSetKind::Pressure);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error_text(collect_motor_and_pressure_summary(*c)), "Operation requires Pressure Tactile sensor device");
    EXPECT_TRUE(collect_motor_status(*c).ok());
  }
  EXPECT_EQ(rig.motor_len(), 6u);
  EXPECT_EQ(rig.sensor_items(), 0u);
}

TEST(CollectionPass, BufferSetOfAnotherKind) {
  struct Case {
    uint8_t slave;
    BufferSetKind kind;
    std::function<PassResult(DataCollector&)> pass;
    const char* text;
    size_t heard;
  };
  // `heard` shows when the buffer kind is checked. The touch and pressure passes check after both
  // reads (2 requests), while the vendor pass checks after the motor read alone (1 request). In
  // every case even the motor item is withheld.
  const std::vector<Case> cases = {
      {kTouchSlave, BufferSetKind::MotorOnly, collect_motor_and_touch, "Invalid buffer type for capacitive collection",
       2},
      {kArraySlave, BufferSetKind::Pressure, collect_motor_and_vendor_touch,
       "Invalid buffer type for vendor touch collection", 1},
      {kPressureSlave, BufferSetKind::Capacitive, collect_motor_and_pressure_summary,
       "Invalid buffer type for pressure collection", 2},
  };
  for (const Case& k : cases) {
    CollectorRig rig;
    auto c = rig.collector(k.slave, k.kind);
    EXPECT_EQ(error_text(k.pass(*c)), k.text);
    EXPECT_EQ(rig.hand.model().request_count(), k.heard) << k.text;
    EXPECT_EQ(rig.motor_len() + rig.sensor_items(), 0u);
  }
}

TEST(CollectionPass, PushesCheckLengths) {
  CollectorRig rig;
  auto summary_only = rig.collector(kPressureSlave, BufferSetKind::Pressure, true, false);
  auto detailed_only = rig.collector(kPressureSlave, BufferSetKind::Pressure, false, true);
  auto touch = rig.collector(kTouchSlave, BufferSetKind::Capacitive);
  LogCapture cap;
  // A summary push needs at least six values. Five are rejected with a warning and nothing is
  // queued; seven fill channels 0 to 5 with 1 to 6 and drop the seventh.
  push_summary(*summary_only, {1, 2, 3, 4, 5});
  EXPECT_TRUE(cap.contains(Level::Warn, "Modulus Summary data length incorrect: 5, expected 6"));
  EXPECT_EQ(rig.summary_len(), 0u);
  push_summary(*summary_only, {1, 2, 3, 4, 5, 6, 7});
  const auto ch = drain(*rig.summary_q);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ch[i], std::vector<uint16_t>{static_cast<uint16_t>(i + 1)});
  cap.clear();
  // Pushing to a collector that lacks the matching buffer queues nothing and logs nothing.
  push_summary(*detailed_only, {1, 2, 3});  // no summary buffer: nothing, silently
  push_detailed(*summary_only, std::vector<uint16_t>(90));
  EXPECT_TRUE(cap.records().empty());
  push_detailed(*detailed_only, std::vector<uint16_t>(90));
  EXPECT_TRUE(cap.contains(Level::Warn, "Modulus Detailed data length incorrect: 90, expected 91"));
  EXPECT_EQ(rig.detailed_len(), 0u);
  push_touch(*touch, std::vector<ops::TouchFingerItem>(4));
  EXPECT_TRUE(cap.contains(Level::Warn, "Touch data length incorrect: 4"));
  EXPECT_EQ(rig.touch_len(), 0u);
  // Every warning is logged under the data collector's target.
  for (const auto& r : cap.records()) EXPECT_EQ(r.target, "qz_nimbal_sdk::nimbal::data_collector");
}

// The set has only a detailed buffer. The summary pass still reads and succeeds, pushes just the
// motor item, and logs no warning about the missing summary buffer.
TEST(CollectionPass, SummaryPassOnADetailedOnlySetPushesTheMotorAlone) {
  CollectorRig rig;
  auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure, false, true);
  LogCapture cap;
  EXPECT_TRUE(collect_motor_and_pressure_summary(*c).ok());
  EXPECT_EQ(rig.motor_len(), 1u);
  EXPECT_EQ(rig.sensor_items(), 0u);
  for (const auto& r : cap.records()) EXPECT_NE(r.level, Level::Warn) << r.message;
}

// Values 500 to 590 make positions traceable: channel 0 gets 500 to 508, channel 4 gets 536 to
// 544, and channel 5 gets 545 to 590, which is 46 values.
TEST(CollectionPass, DetailedItemsCut) {
  std::vector<uint16_t> v(91);
  for (size_t i = 0; i < 91; ++i) v[i] = static_cast<uint16_t>(500 + i);
  const auto items = detailed_items(v);
  size_t at = 0;
  for (size_t ch = 0; ch < 6; ++ch) {
    EXPECT_EQ(items[ch].count, ch < 5 ? 9 : 46);
    for (size_t j = 0; j < 46; ++j) {
      EXPECT_EQ(items[ch].values[j], j < items[ch].count ? 500 + at + j : 0) << ch << " " << j;
    }
    at += items[ch].count;
  }
  EXPECT_EQ(at, 91u);
}

// Channel 3 is prefilled with 0 to limit − 1 and the motor queue with `limit` copies. After one
// pass the lengths stay at the limit, the front becomes 1, and the back is the newly read
// register, so each push drops the oldest item.
TEST(CollectionPass, FullQueuesDropTheirOldest) {
  CollectorRig rig;
  auto c = rig.collector(kPressureSlave, BufferSetKind::Pressure);
  rig.summary_q->with_lock([](PressureSummaryQueues::Queues& q) {
    for (auto& ch : q)
      for (uint16_t i = 0; i < kCollectorItemLimit; ++i) ch.push_back(i);
  });
  MotorItem old{};
  old.positions[0] = 7;
  rig.motor->with_lock([&](MotorQueues::Queues& q) {
    for (size_t i = 0; i < kCollectorItemLimit; ++i) q[0].push_back(old);
  });
  ASSERT_TRUE(collect_motor_and_pressure_summary(*c).ok());
  EXPECT_EQ(rig.motor_len(), kCollectorItemLimit);
  EXPECT_EQ(rig.summary_len(3), kCollectorItemLimit);
  const auto ch = drain(*rig.summary_q);
  EXPECT_EQ(ch[3].front(), 1);  // 0 was dropped
  EXPECT_EQ(ch[3].back(), rig.hand.model().get(kPressureSlave, RegisterKind::Input, kSummaryAddress + 3));
}
