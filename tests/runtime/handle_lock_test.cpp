/*
 * Tests HandleLock and LockedContext, which guard a value behind a per-handle lock that callers
 * take directly with lock or with_lock, or queue work on with spawn. The tests check that waiters
 * get the lock in arrival order. They check that a thread already holding a handle is refused with
 * an Error rather than blocking on itself, including from inside spawned work. They check that a
 * burst on one handle runs in call order without delaying another handle, and that queued work
 * keeps the context alive after the last handle reference is gone. Finally, they check that a
 * throwing operation does not stop the queue, and that each operation runs on the runtime of the
 * thread that queued it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "foundation/handle_lock.h"
#include "foundation/runtime.h"
#include "support/threads.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nimbal::testing::wait_until;

namespace {

// Context whose order vector records the sequence in which operations ran.
struct Log {
  std::vector<int> order;
};

using Cell = LockedContext<Log>;

}  // namespace

TEST(HandleLock, WaitersGetTheLockInArrivalOrder) {
  // Each round uses a fresh lock, so the ordering is checked three times from a clean state.
  for (int round = 0; round < 3; ++round) {
    HandleLock lock;
    std::vector<int> order;  // guarded by `lock`
    std::vector<std::thread> threads;
    {
      // The lock is held for the whole loop, so none of the eight threads can acquire it until
      // this scope ends.
      auto held = lock.lock();
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          auto g = lock.lock();
          order.push_back(i);
        });
        // The next thread starts only after the previous one is counted as waiting. This fixes the
        // arrival order at 0, 1, ..., 7, and the final order must match it exactly.
        ASSERT_TRUE(wait_until([&] { return lock.waiting() == static_cast<size_t>(i + 1); }));
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

TEST(HandleLock, SameThreadReentryIsRefused) {
  auto a = std::make_shared<Cell>();
  auto b = std::make_shared<Cell>();
  std::string refusal, refusal_through_b;
  bool other_handle_ok = false;
  // While inside with_lock this thread holds a's lock. A direct re-entry must throw, and so must a
  // re-entry made while also holding b. Both messages are compared once the outer call has
  // returned.
  a->with_lock([&](Log&) {
    EXPECT_TRUE(a->handle_lock().held_by_this_thread());
    try {
      a->with_lock([](Log&) { ADD_FAILURE() << "re-entered"; });
    } catch (const Error& e) {
      refusal = e.what();
    }
    // Another handle is independent; the first stays refused inside it.
    other_handle_ok = b->with_lock([&](Log&) {
      try {
        a->with_lock([](Log&) { ADD_FAILURE() << "re-entered"; });
      } catch (const Error& e) {
        refusal_through_b = e.what();
      }
      return true;
    });
    EXPECT_TRUE(a->handle_lock().held_by_this_thread());
  });
  EXPECT_EQ(refusal, "Device handle is already locked by this thread");
  EXPECT_EQ(refusal_through_b, "Device handle is already locked by this thread");
  EXPECT_TRUE(other_handle_ok);
  EXPECT_FALSE(a->handle_lock().held_by_this_thread());
  EXPECT_FALSE(b->handle_lock().held_by_this_thread());

  // The refusal leaves the lock usable by everyone.
  bool taken = false;
  // Another thread can still take a after the refused attempts, so a refusal leaves no stale hold
  // behind.
  std::thread([&] { a->with_lock([&](Log&) { taken = true; }); }).join();
  EXPECT_TRUE(taken);
  EXPECT_NO_THROW(a->with_lock([](Log&) {}));
}

TEST(HandleLock, ReentryFromSpawnedOperationIsRefused) {
  auto a = std::make_shared<Cell>();
  auto result = std::make_shared<std::promise<std::string>>();
  auto f = result->get_future();
  // This operation runs with a's lock held on a runtime worker. A blocking call made there that
  // locks a again must be refused rather than wait on itself.
  a->spawn([a, result](Log&) {
    try {
      block_on_runtime([&] { a->with_lock([](Log&) {}); });
      result->set_value("not refused");
    } catch (const Error& e) {
      result->set_value(e.what());
    }
  });
  // The 10-second bound turns a self-deadlock into a test failure instead of a hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "Device handle is already locked by this thread");
}

// A burst on one handle runs in call order on one worker; another handle's
// work does not wait behind it.
TEST(HandleLock, BurstRunsInOrderWithoutDelayingOtherHandles) {
  constexpr int kBurst = 100'000;
  Runtime rt({"burst-worker", 1, 512});
  auto a = std::make_shared<Cell>();
  auto b = std::make_shared<Cell>();
  auto b_ran = std::make_shared<std::promise<void>>();
  std::shared_future<void> b_done = b_ran->get_future().share();
  std::atomic<int> a_done{0};
  std::atomic<int> a_done_when_b_ran{-1};
  std::atomic<bool> first_waited_for_b{false};

  auto queued = std::make_shared<std::promise<void>>();
  auto queued_f = queued->get_future();
  // One task queues the whole burst and then b's operation back to back. The queued promise
  // signals that all 100,000 plus one spawns have been made.
  rt.spawn([&, queued] {
    for (int i = 0; i < kBurst; ++i) {
      a->spawn([&, i, b_done](Log& log) {
        // The first operation holds its worker until the other handle's ran.
        if (i == 0) first_waited_for_b = b_done.wait_for(10s) == std::future_status::ready;
        log.order.push_back(i);
        ++a_done;
      });
    }
    // b's operation is queued after every one of a's operations and records how many of them had
    // finished when it ran.
    b->spawn([&, b_ran](Log&) {
      a_done_when_b_ran = a_done.load();
      b_ran->set_value();
    });
    queued->set_value();
  });
  ASSERT_EQ(queued_f.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return a_done == kBurst; }, 60s)) << a_done;

  EXPECT_TRUE(first_waited_for_b);
  // a's first operation waits for b before counting itself, so a value of 0 shows that b ran while
  // the whole burst was still pending and never queued behind it.
  EXPECT_EQ(a_done_when_b_ran, 0);
  a->with_lock([&](Log& log) {
    ASSERT_EQ(log.order.size(), static_cast<size_t>(kBurst));
    // Every slot must hold its own index, so the 100,000 operations ran exactly in spawn order.
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(log.order[i], i);
  });
  // The spawning task, the burst's runner and the other handle's runner.
  EXPECT_LE(rt.peak_worker_count(), 3u);
}

TEST(HandleLock, ContextOutlivesTheHandle) {
  struct Ctx {
    std::atomic<bool>* destroyed;
    int runs = 0;
    ~Ctx() { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  std::atomic<int> runs{0};
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  {
    // The destroyed flag is passed to the context's constructor. The context's destructor sets it,
    // which lets the test see when the context is freed.
    auto cell = std::make_shared<LockedContext<Ctx>>(&destroyed);
    // This first operation holds the queue at the gate, so the ten that follow are still pending
    // when the cell's last shared_ptr leaves the scope.
    cell->spawn([open](Ctx&) { open.wait_for(10s); });
    for (int i = 0; i < 10; ++i) {
      cell->spawn([&](Ctx& c) {
        ++c.runs;
        // The count is copied out to an outer atomic because the context is destroyed once the
        // queue drains, before the test reads the result.
        runs = c.runs;
      });
    }
  }  // the handle closes with work still queued
  // While work is still queued the context must exist. Once the gate opens, all ten increments
  // run, and only then is the context destroyed.
  EXPECT_FALSE(destroyed);
  gate->set_value();
  EXPECT_TRUE(wait_until([&] { return destroyed.load(); }));
  EXPECT_EQ(runs, 10);
}

TEST(HandleLock, SpawnedFailuresAreDroppedAndTheQueueGoesOn) {
  auto a = std::make_shared<Cell>();
  std::atomic<bool> after{false};
  // The thrown Error has no caller to reach. The test only requires the next queued operation to
  // run.
  a->spawn([](Log&) { throw Error("dropped"); });
  a->spawn([&](Log&) { after = true; });
  EXPECT_TRUE(wait_until([&] { return after.load(); }));
}

// Work queued from a host thread and from a collector thread on one handle
// keeps its order, each operation on its own caller's runtime.
TEST(HandleLock, OrderHoldsAcrossRuntimes) {
  auto a = std::make_shared<Cell>();
  std::mutex mu;
  std::vector<std::pair<int, Runtime*>> ran;
  auto record = [&](int i) {
    return [&, i](Log&) {
      std::lock_guard l(mu);
      ran.emplace_back(i, current_runtime());
    };
  };
  std::mutex turn_mu;
  std::condition_variable turn_cv;
  int next = 0;
  constexpr int kItems = 40;
  // The host and the collector thread alternate strictly: the host spawns even items and the
  // collector odd ones, each waiting under turn_mu until next equals its item. Spawn order is
  // therefore 0, 1, 2, ... across both threads.
  auto take_turns = [&](int parity) {
    for (int i = parity; i < kItems; i += 2) {
      std::unique_lock l(turn_mu);
      turn_cv.wait(l, [&] { return next == i; });
      a->spawn(record(i));
      ++next;
      turn_cv.notify_all();
    }
  };
  std::thread collector([&] {
    // The scope marks this thread as a collector thread for its lifetime, so its spawns are
    // expected on the collector runtime.
    CollectorThreadScope scope;
    take_turns(1);
  });
  take_turns(0);
  collector.join();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(mu);
    return ran.size() == kItems;
  }));
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(ran[i].first, i);
    // The run order must equal the spawn order. Each item must have run on its spawning thread's
    // runtime: main for even items, collector for odd ones.
    EXPECT_EQ(ran[i].second, i % 2 == 0 ? &main_runtime() : &collector_runtime()) << i;
  }
}
