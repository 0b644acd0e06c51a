/*
 * Checks how the collector runtime's worker count comes from COLLECTOR_THREADS, and that the main
 * and collector runtimes are each built once. parse_collector_threads is checked against a table
 * of accepted and rejected strings. collector_worker_count is checked against the 256-thread cap
 * and its warning. The environment and concurrent-first-use cases run a RuntimeChild test in a
 * child process through run_self, so each case gets fresh runtimes built from its own environment.
 * Children print counts as key=value, which printed reads back.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <iostream>
#include <thread>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "foundation/thread_name.h"
#include "support/self_exec.h"
#include "support/threads.h"

using namespace nimbal;
using nimbal::testing::count_threads_named;
using nimbal::testing::in_self_child;
using nimbal::testing::run_self;
using nimbal::testing::wait_until;

namespace {

// The expected worker name, cut to the platform's thread-name length limit, so it matches the name
// a worker can actually carry.
std::string collector_thread_name() {
  return std::string("collector-worker").substr(0, max_thread_name_length());
}

// The number printed by a child after `key=`.
long printed(const std::string& out, const std::string& key) {
  // Returns -1 when the key is missing. Otherwise stol parses the digits after "key=", so
  // "workers=6" gives 6; stol throws if no number follows.
  auto pos = out.find(key + "=");
  if (pos == std::string::npos) return -1;
  return std::stol(out.substr(pos + key.size() + 1));
}

}  // namespace

TEST(CollectorThreads, ValueTable) {
  struct Case {
    const char* value;
    uint64_t count;
  };
  // Each rejected value falls back to 4: unset, empty, zero, a sign other than a single leading
  // plus, whitespace, non-digit bytes, hex, and anything above 18446744073709551615. A single plus
  // and leading zeros are accepted, so "+6" and "006" both give 6.
  const Case cases[] = {
      {nullptr, 4},  // unset
      {"", 4},
      {"+", 4},
      {"-", 4},
      {"-6", 4},
      {"6x", 4},
      {"0", 4},
      {"+0", 4},
      {"000", 4},
      {" 6", 4},
      {"6 ", 4},
      {"6\n", 4},
      {"++6", 4},
      {"+-6", 4},
      {"0x10", 4},
      {"\xff" "6", 4},  // not UTF-8
      {"123456789012345678901", 4},  // 21 digits
      {"18446744073709551616", 4},   // 2^64
      {"99999999999999999999", 4},
      {"6", 6},
      {"+6", 6},
      {"006", 6},
      {"1", 1},
      {"0000000000000000000000000007", 7},
      {"256", 256},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_collector_threads(c.value), c.count) << (c.value ? c.value : "(unset)");
  }
}

TEST(CollectorThreads, CountAboveLimitIsCappedWithWarning) {
  LogCapture capture;
  // Values up to 256, and invalid values that fall back to 4, must log nothing.
  EXPECT_EQ(collector_worker_count("256"), 256u);
  EXPECT_EQ(collector_worker_count("6"), 6u);
  EXPECT_EQ(collector_worker_count("x"), 4u);
  EXPECT_TRUE(capture.records().empty());

  // Both values above the cap return 256 and each logs one Warn record on the runtime target. The
  // message shows the parsed number, so "+18446744073709551615" appears without its plus sign.
  EXPECT_EQ(collector_worker_count("257"), 256u);
  EXPECT_EQ(collector_worker_count("+18446744073709551615"), 256u);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, targets::kRuntime);
  EXPECT_EQ(records[0].message, "COLLECTOR_THREADS=257 is above the limit of 256 threads; using 256");
  EXPECT_EQ(records[1].message,
            "COLLECTOR_THREADS=18446744073709551615 is above the limit of 256 threads; using 256");
}

// Child body: the collector runtime as built from this process's environment.
TEST(RuntimeChild, CollectorWorkersFromEnvironment) {
  // Skipped in a normal run; only a child started by run_self executes the body.
  if (!in_self_child()) GTEST_SKIP() << "runs in a child process";
  Runtime& rt = collector_runtime();
  // Waits for the core workers to start and take their names, so the printed count is not taken
  // while workers are still starting.
  wait_until([&] { return count_threads_named(collector_thread_name()) >= rt.core_workers(); });
  std::cout << "workers=" << count_threads_named(collector_thread_name()) << std::endl;
}

TEST(CollectorThreads, RuntimeTakesCountFromEnvironment) {
  struct Case {
    std::vector<std::string> env;
    long workers;
  };
  const Case cases[] = {
      {{"COLLECTOR_THREADS"}, 4},
      {{"COLLECTOR_THREADS="}, 4},
      {{"COLLECTOR_THREADS=0"}, 4},
      {{"COLLECTOR_THREADS=+006"}, 6},
      {{"COLLECTOR_THREADS=1"}, 1},
      {{"COLLECTOR_THREADS=9"}, 9},
  };
  for (const auto& c : cases) {
    // Each case runs the child with its environment entries. The printed worker count must equal
    // the parse result: 4 for the bare name, an empty value or zero, and 6 for "+006".
    auto r = run_self("RuntimeChild.CollectorWorkersFromEnvironment", c.env);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // A skipped child still exits 0, so the passed line is required to prove the body actually
    // ran.
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    EXPECT_EQ(printed(r.out, "workers"), c.workers) << c.env[0] << "\n" << r.out;
  }
}

// Child body: many host threads make their first blocking call at once.
TEST(RuntimeChild, ConcurrentFirstUseBuildsOnce) {
  if (!in_self_child()) GTEST_SKIP() << "runs in a child process";
  constexpr int kThreads = 16;
  // The barrier releases all 16 threads together, so their first block_on_runtime and
  // CollectorThreadScope calls race to build each runtime.
  std::barrier start(kThreads);
  std::vector<Runtime*> seen(kThreads);
  std::vector<Runtime*> seen_collector(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = block_on_runtime([] { return current_runtime(); });
      CollectorThreadScope scope;
      seen_collector[i] = current_runtime();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Every thread must see the same main runtime object and the same collector runtime object.
    EXPECT_EQ(seen[i], &main_runtime());
    EXPECT_EQ(seen_collector[i], &collector_runtime());
  }
  size_t cores = main_runtime().core_workers();
  EXPECT_GE(cores, 1u);
  EXPECT_TRUE(wait_until([&] { return count_threads_named("main-worker") >= cores; }));
  EXPECT_TRUE(wait_until([&] { return count_threads_named(collector_thread_name()) >= 4; }));
  // The pause gives extra workers time to start before counting, so any surplus threads show up in
  // the printed totals.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::cout << "main_workers=" << count_threads_named("main-worker") << " cores=" << cores
            << " hw=" << std::thread::hardware_concurrency()
            << " collector_workers=" << count_threads_named(collector_thread_name()) << std::endl;
}

TEST(RuntimeBuild, ConcurrentFirstUseBuildsEachRuntimeOnce) {
  auto r = run_self("RuntimeChild.ConcurrentFirstUseBuildsOnce", {"COLLECTOR_THREADS"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // hardware_concurrency may return 0, so the expected core count is at least 1. The child must
  // run exactly that many main workers, plus 4 collector workers because the variable carries no
  // value.
  long hw = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(printed(r.out, "cores"), hw) << r.out;
  EXPECT_EQ(printed(r.out, "main_workers"), hw) << r.out;
  EXPECT_EQ(printed(r.out, "collector_workers"), 4) << r.out;
}
