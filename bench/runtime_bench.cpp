// Times the two ways an entry point hands over its operation: how long a
// spawned (setter-like) call takes to return, and what block_on_runtime adds
// over calling the operation directly. Prints medians from one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/handle_lock.h"
#include "foundation/runtime.h"

using namespace nimbal;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<long> g_done{0};

__attribute__((noinline)) long operation(long x) {
  asm volatile("" : "+r"(x));
  return x + 1;
}

double ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

struct Stats {
  double median, p90, p99;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

void wait_for_done(long target) {
  while (g_done.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Each call timed on its own; the tasks run on the workers meanwhile.
template <typename Spawn>
Stats time_spawns(int calls, Spawn spawn) {
  std::vector<double> samples;
  samples.reserve(calls);
  long target = g_done.load() + calls;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    spawn();
    auto t1 = Clock::now();
    samples.push_back(ns_between(t0, t1));
  }
  wait_for_done(target);
  return stats(std::move(samples));
}

// One call at a time, the pool idle in between: what a host calling one
// setter after another sees.
template <typename Spawn>
Stats time_isolated_spawns(int calls, Spawn spawn) {
  std::vector<double> samples;
  samples.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    long target = g_done.load() + 1;
    auto t0 = Clock::now();
    spawn();
    auto t1 = Clock::now();
    samples.push_back(ns_between(t0, t1));
    while (g_done.load() < target) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return stats(std::move(samples));
}

// For reference: what waking one sleeping thread costs on this machine, the
// least a call that hands work to an idle pool can cost.
Stats time_thread_wakes(int wakes) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, quit = false;
  std::atomic<long> seen{0};
  std::thread sleeper([&] {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return ready || quit; });
      if (quit) return;
      ready = false;
      seen.fetch_add(1);
    }
  });
  std::vector<double> samples;
  for (int i = 0; i < wakes; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    auto t0 = Clock::now();
    {
      std::lock_guard l(mu);
      ready = true;
    }
    cv.notify_one();
    auto t1 = Clock::now();
    samples.push_back(ns_between(t0, t1));
    while (seen.load() <= i) std::this_thread::yield();
  }
  {
    std::lock_guard l(mu);
    quit = true;
  }
  cv.notify_one();
  sleeper.join();
  return stats(std::move(samples));
}

struct Ctx {
  long value = 0;
};

}  // namespace

int main() {
  constexpr int kCalls = 200'000;
  constexpr int kBatches = 2'000;
  constexpr int kPerBatch = 1'000;

  // Build the main runtime first so that no figure includes its start.
  block_on_runtime([] { return 0; });
  double clock_cost;
  {
    std::vector<double> v;
    for (int i = 0; i < 10'000; ++i) {
      auto a = Clock::now();
      auto b = Clock::now();
      v.push_back(ns_between(a, b));
    }
    clock_cost = stats(v).median;
  }

  Stats spawn = time_spawns(kCalls, [] { spawn_on_runtime([] { g_done.fetch_add(1); }); });

  auto cell = std::make_shared<LockedContext<Ctx>>();
  Stats setter = time_spawns(kCalls, [&] {
    cell->spawn([](Ctx& c) {
      c.value = operation(c.value);
      g_done.fetch_add(1);
    });
  });

  constexpr int kIsolated = 20'000;
  Stats spawn_one = time_isolated_spawns(kIsolated, [] { spawn_on_runtime([] { g_done.fetch_add(1); }); });
  Stats setter_one = time_isolated_spawns(kIsolated, [&] {
    cell->spawn([](Ctx& c) {
      c.value = operation(c.value);
      g_done.fetch_add(1);
    });
  });

  Stats wake = time_thread_wakes(kIsolated);

  // block_on_runtime against a direct call, in alternating batches.
  std::vector<double> direct, blocked;
  long sink = 0;
  for (int b = 0; b < kBatches; ++b) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerBatch; ++i) sink = operation(sink);
    auto t1 = Clock::now();
    for (int i = 0; i < kPerBatch; ++i) sink = block_on_runtime([&] { return operation(sink); });
    auto t2 = Clock::now();
    direct.push_back(ns_between(t0, t1) / kPerBatch);
    blocked.push_back(ns_between(t1, t2) / kPerBatch);
  }
  Stats d = stats(direct), bl = stats(blocked);

  std::printf("machine: %u hardware threads, main runtime %zu workers (peak %zu)\n",
              std::thread::hardware_concurrency(), main_runtime().core_workers(),
              main_runtime().peak_worker_count());
  std::printf("clock read: %.1f ns (included in the per-call figures below)\n", clock_cost);
  auto row = [](const char* what, int calls, const Stats& st) {
    std::printf("%-52s %7d calls: median %6.0f ns, p90 %6.0f ns, p99 %6.0f ns\n", what, calls, st.median, st.p90,
                st.p99);
  };
  row("spawn_on_runtime return, one call at a time", kIsolated, spawn_one);
  row("setter (handle queue) return, one call at a time", kIsolated, setter_one);
  row("(reference: waking one sleeping thread)", kIsolated, wake);
  row("spawn_on_runtime return, back-to-back burst", kCalls, spawn);
  row("setter (handle queue) return, back-to-back burst", kCalls, setter);
  std::printf("direct call: median %.2f ns; block_on_runtime: median %.2f ns; added cost %.2f ns per call\n",
              d.median, bl.median, bl.median - d.median);
  std::printf("target setter return <= 5000 ns median: back-to-back %s, one call at a time %s\n",
              std::max(spawn.median, setter.median) <= 5000 ? "met" : "NOT met",
              std::max(spawn_one.median, setter_one.median) <= 5000 ? "met" : "NOT met");
  return sink == -1 ? 1 : 0;
}
