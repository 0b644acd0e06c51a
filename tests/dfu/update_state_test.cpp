/*
 * Tests the DFU update state machine: starting an update, reporting state changes and progress to
 * observers, ending or aborting it, counting updates over CAN, the per-slave device registry, and
 * stopping an update from other threads or from its own callback. Each test builds a DfuControl,
 * or takes one from the registry, and drives it with begin_dfu_update, set_dfu_state,
 * notify_dfu_progress and finish_dfu_transfer. A Seen records what that update's observers
 * received, and reach() brings a control to a chosen state without leaving those reports behind.
 * The registry returns the same entry for a repeated slave id, so each test that uses it takes its
 * own slave ids. The over-CAN counter is process-wide, so tests compare it against the value read
 * at their start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dfu/device_registry.h"
#include "dfu/dfu_control.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "foundation/ota_flag.h"
#include "links/zqwl/zqwl_device.h"
#include "links/zqwl_fixture.h"

namespace nimbal {
namespace {

// What the observers of one update saw.
struct Seen {
  // Guards both lists, because observers can run on update task threads while the test thread
  // reads them.
  std::mutex mu;
  std::vector<DfuState> states;
  std::vector<float> progress;

  // The observer captures this, so the Seen must outlive every state change made while its
  // observer is installed.
  DfuStateObserver on_state() {
    return [this](DfuState s) {
      std::lock_guard l(mu);
      states.push_back(s);
    };
  }
  DfuProgressObserver on_progress() {
    return [this](float p) {
      std::lock_guard l(mu);
      progress.push_back(p);
    };
  }
  // Returns the states recorded so far and empties the list, so each check sees only the changes
  // since the previous take. Progress values are never cleared.
  std::vector<DfuState> taken() {
    std::lock_guard l(mu);
    return std::exchange(states, {});
  }
};

// A control moved to `s` through a start, with the observers forgotten.
void reach(DfuControl& c, Seen& seen, DfuState s) {
  // A start must succeed here, so the control has to be Idle or finished. The ASSERT only returns
  // from reach, not from the calling test.
  ASSERT_TRUE(begin_dfu_update(c, seen.on_state(), seen.on_progress()));
  set_dfu_state(c, s);
  // Drops the Starting report and, when s differs from Starting, the report for s. Later checks
  // then see only the changes that follow.
  seen.taken();
}

// Only std::exception is caught; anything else propagates. A normal return gives "no error".
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Every state in order, used to show that a finished control ignores all of them.
constexpr DfuState kAll[] = {DfuState::Idle,      DfuState::Starting,  DfuState::Started,
                             DfuState::Transfer,  DfuState::Completed, DfuState::Aborted};

TEST(DfuState, EachChangeReachesTheObserverOnce) {
  DfuControl c;
  Seen seen;
  ASSERT_TRUE(begin_dfu_update(c, seen.on_state(), seen.on_progress()));
  // Each repeated state is ignored, so six calls give three reports. Those three follow the
  // Starting report from the start.
  for (DfuState s : {DfuState::Started, DfuState::Started, DfuState::Transfer, DfuState::Transfer,
                     DfuState::Completed, DfuState::Completed}) {
    set_dfu_state(c, s);
  }
  EXPECT_EQ(seen.taken(),
            (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Completed}));
  EXPECT_EQ(c.state, DfuState::Completed);
}

TEST(DfuState, FinishedOrStoppedUpdatesStayUntilTheNextStart) {
  for (DfuState end : {DfuState::Completed, DfuState::Aborted}) {
    DfuControl c;
    Seen seen;
    reach(c, seen, end);
    // Once Completed or Aborted, every state is ignored, including Idle, and no observer is
    // called.
    for (DfuState s : kAll) set_dfu_state(c, s);
    EXPECT_EQ(c.state, end) << enum_name(end);
    EXPECT_TRUE(seen.taken().empty()) << enum_name(end);
    // A new start leaves it and tells its own observer.
    Seen next;
    // Starting again from a finished state installs the new observers. The old Seen gets nothing.
    ASSERT_TRUE(begin_dfu_update(c, next.on_state(), next.on_progress()));
    EXPECT_EQ(next.taken(), std::vector{DfuState::Starting});
    EXPECT_TRUE(seen.taken().empty());
  }
}

TEST(DfuState, StartRefusedWhileBusy) {
  for (DfuState busy : {DfuState::Starting, DfuState::Started, DfuState::Transfer}) {
    DfuControl c;
    Seen first;
    Seen second;
    reach(c, first, busy);
    // In Starting, Started or Transfer a second start returns false and leaves both the state and
    // the first observers in place.
    EXPECT_FALSE(begin_dfu_update(c, second.on_state(), second.on_progress())) << enum_name(busy);
    EXPECT_EQ(c.state, busy);
    // The first update's observers stay installed.
    set_dfu_state(c, DfuState::Aborted);
    EXPECT_EQ(first.taken(), std::vector{DfuState::Aborted});
    EXPECT_TRUE(second.taken().empty());
  }
  DfuControl idle;
  Seen seen;
  // An Idle control accepts a start and reports Starting.
  EXPECT_TRUE(begin_dfu_update(idle, seen.on_state(), seen.on_progress()));
  EXPECT_EQ(seen.taken(), std::vector{DfuState::Starting});
}

TEST(DfuState, EndingCancelsTheUpdateTasks) {
  struct Case {
    DfuState to;
    bool cancels;
  };
  // Started and Transfer leave both tokens uncancelled. Aborted and Completed cancel both of them.
  for (const Case& k : {Case{DfuState::Started, false}, Case{DfuState::Transfer, false},
                        Case{DfuState::Aborted, true}, Case{DfuState::Completed, true}}) {
    DfuControl c;
    Seen seen;
    reach(c, seen, DfuState::Starting);
    // The tokens are set after reach, so only the change at 124 can cancel them.
    c.response_task_cancel = CancellationToken::make();
    c.serial_listener_cancel = CancellationToken::make();
    set_dfu_state(c, k.to);
    EXPECT_EQ(c.response_task_cancel->is_cancelled(), k.cancels) << enum_name(k.to);
    EXPECT_EQ(c.serial_listener_cancel->is_cancelled(), k.cancels) << enum_name(k.to);
  }
  // Nothing to cancel is fine.
  DfuControl bare;
  // A never-started control can go straight from Idle to Aborted, and having no tokens causes no
  // error.
  set_dfu_state(bare, DfuState::Aborted);
  EXPECT_EQ(bare.state, DfuState::Aborted);
}

TEST(DfuState, ProgressGoesToTheObserverUnchanged) {
  DfuControl c;
  // Before any start there is no progress observer, so the call does nothing.
  notify_dfu_progress(c, 0.5f);  // no observer: nothing
  Seen seen;
  reach(c, seen, DfuState::Transfer);
  // Values pass through without clamping: 1.5 arrives as 1.5. Progress changes no state and
  // triggers no state report.
  for (float p : {8.0f / 62.0f, 1.0f, 1.5f}) notify_dfu_progress(c, p);
  EXPECT_EQ(seen.progress, (std::vector<float>{8.0f / 62.0f, 1.0f, 1.5f}));
  EXPECT_EQ(c.state, DfuState::Transfer);
  EXPECT_TRUE(seen.taken().empty());
}

TEST(DfuState, FinishTransfer) {
  DfuControl c;
  Seen seen;
  reach(c, seen, DfuState::Transfer);
  // A non-zero status throws with the status in hex, and the control ends Aborted with one report.
  EXPECT_EQ(error_of([&] { finish_dfu_transfer(c, 0x1A); }), "Device rejected firmware completion: status 0x1A");
  EXPECT_EQ(c.state, DfuState::Aborted);
  EXPECT_EQ(seen.taken(), std::vector{DfuState::Aborted});

  // Aborted counts as finished, so the same control can be started again.
  reach(c, seen, DfuState::Transfer);
  EXPECT_NO_THROW(finish_dfu_transfer(c, 0));
  EXPECT_EQ(c.state, DfuState::Completed);
  EXPECT_EQ(seen.taken(), std::vector{DfuState::Completed});
}

TEST(DfuState, AbortGuard) {
  struct Case {
    DfuState at;
    bool armed;
    DfuState after;
  };
  // An armed guard aborts only a busy control: Starting, Started or Transfer. Idle, Completed and
  // Aborted stay as they are, and a disarmed guard leaves Transfer untouched.
  const Case cases[] = {
      {DfuState::Idle, true, DfuState::Idle},           {DfuState::Starting, true, DfuState::Aborted},
      {DfuState::Started, true, DfuState::Aborted},     {DfuState::Transfer, true, DfuState::Aborted},
      {DfuState::Completed, true, DfuState::Completed}, {DfuState::Aborted, true, DfuState::Aborted},
      {DfuState::Transfer, false, DfuState::Transfer},
  };
  for (const Case& k : cases) {
    // DfuAbortGuard takes a shared_ptr, so the control is made shared.
    auto c = std::make_shared<DfuControl>();
    Seen seen;
    // reach would move an Idle control to Starting, so the Idle case skips it.
    if (k.at != DfuState::Idle) reach(*c, seen, k.at);
    {
      DfuAbortGuard guard(c);
      if (!k.armed) guard.disarm();
    }
    EXPECT_EQ(c->state, k.after) << enum_name(k.at) << " armed " << k.armed;
    const auto calls = seen.taken();
    // Exactly one report when the guard changed the state, none otherwise.
    EXPECT_EQ(calls.size(), k.after != k.at ? 1u : 0u) << enum_name(k.at);
  }
}

TEST(DfuOverCan, EachUpdateCountsOnce) {
  const uint32_t base = ota_over_can_count();
  DfuControl a;
  DfuControl b;
  DfuControl idle;
  Seen sa;
  Seen sb;
  // A control that is not updating is not counted.
  count_dfu_over_can(idle);  // not updating: not counted
  EXPECT_EQ(ota_over_can_count(), base);
  reach(a, sa, DfuState::Starting);
  reach(b, sb, DfuState::Starting);
  count_dfu_over_can(a);
  // Counting the same control twice adds one, so a and b together give base + 2.
  count_dfu_over_can(a);
  count_dfu_over_can(b);
  EXPECT_EQ(ota_over_can_count(), base + 2);
  EXPECT_TRUE(ota_over_can_active());

  // One update ending, or an unrelated stop, leaves the other's count.
  set_dfu_state(a, DfuState::Completed);
  EXPECT_EQ(ota_over_can_count(), base + 1);
  // Aborting an already Completed control is ignored. Stopping slave 201, which neither control
  // belongs to, leaves b counted.
  set_dfu_state(a, DfuState::Aborted);
  stop_dfu(201);
  EXPECT_EQ(ota_over_can_count(), base + 1);
  EXPECT_TRUE(ota_over_can_active());
  set_dfu_state(b, DfuState::Aborted);
  EXPECT_EQ(ota_over_can_count(), base);
  // A counted update that ends through its guard is uncounted too.
  auto c = std::make_shared<DfuControl>();
  Seen sc;
  reach(*c, sc, DfuState::Transfer);
  count_dfu_over_can(*c);
  EXPECT_EQ(ota_over_can_count(), base + 1);
  { DfuAbortGuard guard(c); }
  EXPECT_EQ(ota_over_can_count(), base);
  end_ota_over_can();  // never below zero
  EXPECT_GE(ota_over_can_count(), 0u);
}

class DfuCompletion : public testing::ZqwlSimTest {
 protected:
  // Reads the zqwl device slot under its mutex. A non-null port counts as open.
  bool adapter_open() {
    ZqwlDeviceSlot& slot = zqwl_device_slot();
    std::lock_guard l(slot.mu);
    return slot.device.port != nullptr;
  }
};

TEST_F(DfuCompletion, CompletedClosesTheZqwlAdapterWhateverTheLink) {
  open(false);
  ASSERT_TRUE(adapter_open());
  DfuControl c;
  Seen seen;
  reach(c, seen, DfuState::Transfer);
  // Aborting leaves the adapter open. Completing closes it, even though this control was never
  // tied to the adapter.
  set_dfu_state(c, DfuState::Aborted);
  EXPECT_TRUE(adapter_open());
  reach(c, seen, DfuState::Transfer);
  set_dfu_state(c, DfuState::Completed);
  EXPECT_FALSE(adapter_open());
}

TEST(DfuRegistry, OneEntryPerSlaveId) {
  auto a = get_or_create_device_entry(210);
  auto b = get_or_create_device_entry(210);
  auto other = get_or_create_device_entry(211);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(a->slave_id, 210);
  EXPECT_EQ(a->parser.name(), "nimbal-device");
  EXPECT_EQ(a->parser.kind(), proto::ProtoType::Nimbal);
  // A new entry starts Idle with pending_offset -1, forwarding off and no state observer.
  EXPECT_EQ(a->dfu->state, DfuState::Idle);
  EXPECT_EQ(a->dfu->pending_offset, -1);
  EXPECT_FALSE(a->dfu->forwarding);
  EXPECT_FALSE(a->dfu->state_observer);
  // create_device_entry always makes a new entry with its own control, unlike get_or_create.
  auto fresh = create_device_entry(9);
  EXPECT_EQ(fresh->slave_id, 9);
  EXPECT_NE(fresh->dfu, a->dfu);
}

TEST(DfuStop, NeverUpdatedSlave) {
  LogCapture log;
  // A fresh registry entry would be Idle, so finding Aborted afterwards shows that stop_dfu left
  // an Aborted entry for a slave that never updated.
  stop_dfu(220);
  auto e = get_or_create_device_entry(220);
  EXPECT_EQ(e->dfu->state, DfuState::Aborted);
  EXPECT_TRUE(log.contains(Level::Info, "[220] stop_dfu"));
}

TEST(DfuStop, StopsOnceAndLeavesFinishedUpdates) {
  struct Case {
    uint8_t slave;
    DfuState at;
    DfuState after;
    size_t calls;
  };
  const Case cases[] = {
      {221, DfuState::Starting, DfuState::Aborted, 1},
      {222, DfuState::Transfer, DfuState::Aborted, 1},
      {223, DfuState::Completed, DfuState::Completed, 0},
      {224, DfuState::Aborted, DfuState::Aborted, 0},
  };
  for (const Case& k : cases) {
    auto e = get_or_create_device_entry(k.slave);
    Seen seen;
    {
      // The state is changed while holding the control's mutex, which stop_dfu also uses.
      DfuControlLock l(e->dfu->mu);
      reach(*e->dfu, seen, k.at);
    }
    stop_dfu(k.slave);
    // The second stop finds a finished update and reports nothing, so each busy case gets exactly
    // one report.
    stop_dfu(k.slave);
    EXPECT_EQ(e->dfu->state, k.after) << enum_name(k.at);
    EXPECT_EQ(seen.taken().size(), k.calls) << enum_name(k.at);
  }
}

// A DFU callback that stops its own slave's update: refused, not a deadlock,
// whether it runs on a start's thread (entry and control held) or on an
// update task's thread (control held).
TEST(DfuStop, CallbackStoppingItsOwnSlaveIsRefused) {
  // true runs the update on this thread while holding both the entry lock and the control lock;
  // false runs it on a new thread that holds only the control lock.
  for (bool on_start_thread : {true, false}) {
    const uint8_t slave = on_start_thread ? 230 : 231;
    auto e = get_or_create_device_entry(slave);
    std::string refusal;
    std::string other_stop = "not called";
    auto observer = [&, slave](DfuState s) {
      if (s != DfuState::Transfer) return;
      // Called from inside the Transfer report, so the stop of this slave must be refused and
      // logged, not wait on the locks its caller holds.
      refusal = error_of([&] { stop_dfu(slave); });
      other_stop = error_of([] { stop_dfu(232); });  // another slave: allowed
    };
    auto run = [&] {
      DfuControlLock l(e->dfu->mu);
      ASSERT_TRUE(begin_dfu_update(*e->dfu, observer, nullptr));
      set_dfu_state(*e->dfu, DfuState::Transfer);
    };
    LogCapture log;
    if (on_start_thread) {
      DeviceEntryLock entry_lock = lock_device_entry(*e);
      run();
    } else {
      std::thread task(run);
      task.join();
    }
    EXPECT_EQ(refusal, fmt::format("dfu of slave {} cannot be started or stopped from its own DFU callback", slave));
    EXPECT_TRUE(log.contains(Level::Warn, fmt::format("[{}] stop_dfu refused: {}", slave, refusal)));
    EXPECT_EQ(other_stop, "no error");
    // The refused stop leaves the update in Transfer.
    EXPECT_EQ(e->dfu->state, DfuState::Transfer);
    // From outside the callback the stop goes ahead.
    stop_dfu(slave);
    EXPECT_EQ(e->dfu->state, DfuState::Aborted);
  }
}

TEST(DfuConcurrency, StopWaitsForTheStartHoldingTheEntry) {
  const uint8_t slave = 240;
  auto e = get_or_create_device_entry(slave);
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string ev) {
    std::lock_guard l(mu);
    events.push_back(std::move(ev));
  };
  std::atomic<bool> stop_called{false};
  std::thread stopper;
  {
    // Holding the entry lock makes stop_dfu wait until this block ends. The stop then sees
    // Completed and leaves it alone, which is why no Aborted appears in events.
    DeviceEntryLock entry_lock = lock_device_entry(*e);
    {
      DfuControlLock l(e->dfu->mu);
      ASSERT_TRUE(begin_dfu_update(
          *e->dfu, [&](DfuState s) { record(std::string(enum_name(s))); }, nullptr));
      set_dfu_state(*e->dfu, DfuState::Transfer);
    }
    stopper = std::thread([&] {
      stop_called = true;
      stop_dfu(slave);
    });
    while (!stop_called) std::this_thread::yield();
    {
      DfuControlLock l(e->dfu->mu);
      set_dfu_state(*e->dfu, DfuState::Completed);
    }
    record("start returned");
  }
  stopper.join();
  // The stop landed after the start and left the completed update alone.
  EXPECT_EQ(events, (std::vector<std::string>{"Starting", "Transfer", "Completed", "start returned"}));
  EXPECT_EQ(e->dfu->state, DfuState::Completed);
}

TEST(DfuConcurrency, StopsRaceUpdateTasks) {
  const uint32_t base = ota_over_can_count();
  // The slave is reused each round. The previous round left it Aborted, so the next start is
  // accepted.
  for (int round = 0; round < 20; ++round) {
    const uint8_t slave = 241;
    auto e = get_or_create_device_entry(slave);
    Seen seen;
    {
      DeviceEntryLock entry_lock = lock_device_entry(*e);
      DfuControlLock l(e->dfu->mu);
      ASSERT_TRUE(begin_dfu_update(*e->dfu, seen.on_state(), seen.on_progress()));
      count_dfu_over_can(*e->dfu);
      e->dfu->serial_listener_cancel = CancellationToken::make();
    }
    std::shared_ptr<DfuControl> ctrl = e->dfu;
    // The task keeps switching between Started and Transfer under the control lock while three
    // stoppers race it. Once one stop aborts the update, every later change is ignored.
    std::thread task([ctrl] {
      for (int i = 0; i < 50; ++i) {
        DfuControlLock l(ctrl->mu);
        set_dfu_state(*ctrl, i % 2 ? DfuState::Transfer : DfuState::Started);
        notify_dfu_progress(*ctrl, static_cast<float>(i) / 50.0f);
      }
    });
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i) stoppers.emplace_back([slave] { stop_dfu(slave); });
    for (auto& t : stoppers) t.join();
    task.join();
    EXPECT_EQ(ctrl->state, DfuState::Aborted);
    EXPECT_TRUE(ctrl->serial_listener_cancel->is_cancelled());
    const auto states = seen.taken();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), DfuState::Aborted);
    // Three stoppers and later task changes still yield exactly one Aborted report, and the
    // over-CAN count returns to base.
    EXPECT_EQ(std::count(states.begin(), states.end(), DfuState::Aborted), 1);
    EXPECT_EQ(ota_over_can_count(), base);
  }
}

}  // namespace
}  // namespace nimbal
