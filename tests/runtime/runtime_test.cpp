/*
 * Tests Runtime and the shared main and collector runtimes through spawn_on_runtime,
 * block_on_runtime, current_runtime and CollectorThreadScope. Helpers record where code ran as a
 * Seen value holding thread name, runtime and thread id, and a Gate holds tasks on workers with a
 * bounded wait. The tests cover worker naming and truncation, and check that block_on_runtime runs
 * on the caller's thread and passes back its value or exception. They check that spawns go to the
 * caller's runtime and that a blocking call nested in a worker task does not starve the pool. They
 * also cover how test runtimes grow, shrink, stop at a cap, drop task failures and drain when
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "foundation/runtime.h"
#include "foundation/thread_name.h"
#include "support/threads.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nimbal::testing::wait_until;

namespace {

// runtime stays null on a thread that is not inside any runtime, which is how the host thread is
// expected to look.
struct Seen {
  std::string name;
  Runtime* runtime = nullptr;
  std::thread::id id;
};

Seen here() { return {current_thread_name(), current_runtime(), std::this_thread::get_id()}; }

// Spawns from the calling thread and waits for the task to report where it ran.
Seen spawn_and_see() {
  auto p = std::make_shared<std::promise<Seen>>();
  auto f = p->get_future();
  spawn_on_runtime([p] { p->set_value(here()); });
  // The 10-second bound turns a task that never runs into an exception instead of a hang.
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("spawned task did not run");
  return f.get();
}

// Truncates to the longest thread name the platform keeps; on Linux "collector-worker" becomes
// "collector-worke".
std::string cut(const std::string& name) { return name.substr(0, max_thread_name_length()); }

// A gate that tasks wait on (bounded, so a fault fails instead of hanging).
class Gate {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock l(mu_);
    // Returns false if 10 seconds pass without open. The predicate makes spurious wakeups
    // harmless, and an open that happens before the wait returns immediately.
    return cv_.wait_for(l, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(Runtime, WorkerNamesReadBack) {
  Seen main = spawn_and_see();
  EXPECT_EQ(main.name, "main-worker");
  EXPECT_EQ(main.runtime, &main_runtime());

  Seen collector;
  std::thread([&] {
    CollectorThreadScope scope;
    collector = spawn_and_see();
  }).join();
  EXPECT_EQ(collector.name, cut("collector-worker"));
  EXPECT_EQ(collector.runtime, &collector_runtime());
#if defined(__linux__)
  EXPECT_EQ(collector.name, "collector-worke");
#endif

  Runtime rt({"a-rather-long-worker-name", 1});
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  rt.spawn([p] { p->set_value(current_thread_name()); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), cut("a-rather-long-worker-name"));
}

TEST(Runtime, BlockOnRunsOnCallerThread) {
  // The test thread starts outside any runtime. block_on_runtime must enter the main runtime only
  // for the call and leave it afterwards.
  ASSERT_EQ(current_runtime(), nullptr);
  const auto caller = std::this_thread::get_id();
  Seen inside = block_on_runtime([] { return here(); });
  EXPECT_EQ(inside.id, caller);
  EXPECT_EQ(inside.runtime, &main_runtime());
  EXPECT_EQ(current_runtime(), nullptr);

  // The output comes back unchanged, move-only values included.
  auto boxed = block_on_runtime([] { return std::make_unique<int>(42); });
  EXPECT_EQ(*boxed, 42);
  int value = 7;
  // A reference result must come back as the same object, so &ref equals &value.
  int& ref = block_on_runtime([&]() -> int& { return value; });
  EXPECT_EQ(&ref, &value);

  // Failures are the caller's; the thread leaves the runtime all the same.
  EXPECT_THROW(block_on_runtime([]() -> int { throw Error("boom"); }), Error);
  EXPECT_EQ(current_runtime(), nullptr);

  // Nested calls on the same thread stay on it and keep the runtime.
  auto nested = block_on_runtime([] { return block_on_runtime([] { return here(); }); });
  EXPECT_EQ(nested.id, caller);
  EXPECT_EQ(nested.runtime, &main_runtime());
}

TEST(Runtime, SpawnFromHostOrBlockingCallRunsOnMainWorker) {
  Seen from_host = spawn_and_see();
  EXPECT_EQ(from_host.runtime, &main_runtime());
  EXPECT_NE(from_host.id, std::this_thread::get_id());

  // A spawn made inside a blocking call on the host still runs on a main worker rather than on the
  // blocked caller.
  Seen from_block = block_on_runtime([] { return spawn_and_see(); });
  EXPECT_EQ(from_block.name, "main-worker");
  EXPECT_EQ(from_block.runtime, &main_runtime());
}

TEST(Runtime, SpawnFromCollectorThreadRunsOnCollectorWorker) {
  Seen spawned, blocked, spawned_inside_block;
  std::thread::id collector_thread;
  std::thread([&] {
    CollectorThreadScope scope;
    collector_thread = std::this_thread::get_id();
    spawned = spawn_and_see();
    blocked = block_on_runtime([] { return here(); });
    // Inside the collector's blocking call, spawned work must stay on the collector runtime.
    spawned_inside_block = block_on_runtime([] { return spawn_and_see(); });
  }).join();
  EXPECT_EQ(spawned.runtime, &collector_runtime());
  EXPECT_EQ(spawned.name, cut("collector-worker"));
  EXPECT_NE(spawned.id, collector_thread);
  EXPECT_EQ(blocked.runtime, &collector_runtime());
  EXPECT_EQ(blocked.id, collector_thread);
  EXPECT_EQ(spawned_inside_block.runtime, &collector_runtime());
  EXPECT_EQ(spawned_inside_block.name, cut("collector-worker"));
  // The scope ends with the thread's collector role.
  EXPECT_EQ(current_runtime(), nullptr);
}

class NestedBlocking : public ::testing::TestWithParam<size_t> {};

// A task on a worker calls a blocking entry point whose operation waits for
// work spawned meanwhile; with one or two workers it completes and the other
// spawned tasks keep running.
TEST_P(NestedBlocking, CompletesWhileSpawnedTasksKeepRunning) {
  const size_t workers = GetParam();
  Runtime rt({"nest-worker", workers, 512});

  // Tasks that hold every core worker until the nested call is done.
  std::atomic<bool> stop{false};
  std::atomic<long> ticks{0};
  // Busy loops fill all but one core worker, so the outer task below takes the last one. With 1
  // worker the loop adds nothing; with 2 it adds one loop.
  for (size_t i = 0; i + 1 < workers; ++i) {
    rt.spawn([&] {
      while (!stop) {
        ++ticks;
        std::this_thread::sleep_for(100us);
      }
    });
  }

  struct Outcome {
    bool inner_ran = false;
    bool others_ran = false;
    Seen inner, outer;
  };
  auto done = std::make_shared<std::promise<Outcome>>();
  auto f = done->get_future();
  // The outer task blocks inside block_on_runtime and waits for work it spawns there while every
  // core worker is occupied. The inner task must run on a different thread, and the peak worker
  // count must exceed the configured number.
  rt.spawn([&, done] {
    Outcome o;
    o.outer = here();
    block_on_runtime([&] {
      // Work the operation waits for, spawned from inside it.
      auto inner = std::make_shared<std::promise<Seen>>();
      auto inner_f = inner->get_future();
      spawn_on_runtime([inner] { inner->set_value(here()); });
      o.inner_ran = inner_f.wait_for(10s) == std::future_status::ready;
      if (o.inner_ran) o.inner = inner_f.get();
      // Independent tasks complete while this operation is still blocked.
      auto left = std::make_shared<std::atomic<int>>(20);
      for (int i = 0; i < 20; ++i) spawn_on_runtime([left] { --*left; });
      long before = ticks;
      // With two workers, ticks must also advance, showing the busy loop kept running. With one
      // worker there is no loop, so only the 20 decrements are required.
      o.others_ran = wait_until([&] { return *left == 0 && (workers == 1 || ticks > before); });
    });
    done->set_value(o);
  });

  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  Outcome o = f.get();
  stop = true;
  EXPECT_TRUE(o.inner_ran);
  EXPECT_TRUE(o.others_ran);
  EXPECT_EQ(o.outer.runtime, &rt);
  EXPECT_EQ(o.inner.runtime, &rt);
  EXPECT_EQ(o.inner.name, "nest-worker");
  EXPECT_NE(o.inner.id, o.outer.id);
  EXPECT_GT(rt.peak_worker_count(), workers);
}

INSTANTIATE_TEST_SUITE_P(Workers, NestedBlocking, ::testing::Values(1, 2));

TEST(Runtime, ExtraWorkersLeaveWhenIdle) {
  Runtime rt({"idle-worker", 1, 8, 50ms});
  Gate gate;
  std::atomic<int> ran{0};
  rt.spawn([&] {
    gate.wait();
    ++ran;
  });
  rt.spawn([&] {
    gate.wait();
    ++ran;
  });
  rt.spawn([&] { ++ran; });
  EXPECT_TRUE(wait_until([&] { return ran == 1; }));
  // Two tasks are parked at the gate and the third has still run, so the runtime must be running
  // three workers.
  EXPECT_EQ(rt.worker_count(), 3u);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return ran == 3; }));
  // Once the gate opens, the extra workers leave after idling; the long pause then confirms the
  // core worker alone remains.
  EXPECT_TRUE(wait_until([&] { return rt.worker_count() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rt.worker_count(), 1u);  // the core worker stays
  EXPECT_EQ(rt.peak_worker_count(), 3u);
}

TEST(Runtime, GrowthStopsAtTheLimit) {
  Runtime rt({"capped-worker", 1, 1});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    rt.spawn([&] {
      gate.wait();
      ++ran;
    });
  }
  rt.spawn([&] { ++ran; });
  // Both gated tasks hold workers and growth stops at two, so the third task waits in the queue
  // and nothing has run yet.
  EXPECT_TRUE(wait_until([&] { return rt.queued() == 1; }));
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_EQ(ran, 0);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return ran == 3; }));
  EXPECT_EQ(rt.peak_worker_count(), 2u);
}

TEST(Runtime, FreeWorkersTakeTasksWithoutGrowth) {
  Runtime rt({"calm-worker", 2});
  // Each task is awaited before the next spawn, so a worker is always free and the pool must never
  // exceed two workers.
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> done{false};
    rt.spawn([&] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
  }
  EXPECT_EQ(rt.peak_worker_count(), 2u);
}

TEST(Runtime, TaskFailuresAreDropped) {
  Runtime rt({"drop-worker", 1, 0});
  std::atomic<bool> after{false};
  // Both an Error and a thrown int are dropped. The later task must still run and the count must
  // stay at one worker.
  rt.spawn([] { throw Error("dropped"); });
  rt.spawn([] { throw 5; });
  rt.spawn([&] { after = true; });
  EXPECT_TRUE(wait_until([&] { return after.load(); }));
  EXPECT_EQ(rt.worker_count(), 1u);
}

TEST(Runtime, DestroyingATestRuntimeRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Runtime rt({"drain-worker", 1, 0});
    // The runtime leaves scope right after queuing, so all 100 increments must run before its
    // destructor returns.
    for (int i = 0; i < 100; ++i) rt.spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}
