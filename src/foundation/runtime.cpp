/*
 * Implements the worker pools. Each Runtime holds one locked task queue and counts of live,
 * starting, idle and looking workers. spawn, the workers and a lazily started watcher thread read
 * these counts to decide when to wake a sleeper or add a worker. Threads are detached, so
 * destruction sets stopping_ and waits on done_cv_ until the counts show every thread gone. A
 * thread-local pointer records the calling thread's runtime; worker start-up and the scope classes
 * set it, and spawn_on_runtime and spawn_blocking route through it, falling back to the main
 * runtime.
 */
#include "foundation/runtime.h"

#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/thread_name.h"

namespace nimbal {

namespace {

// The runtime whose context the thread is in: set on workers, on collector
// threads and for the length of block_on_runtime.
thread_local Runtime* tl_runtime = nullptr;
// The collector a thread serves; only stored and returned here, never dereferenced.
thread_local const void* tl_serving_collector = nullptr;

constexpr std::chrono::milliseconds kKeepAlive{10'000};
// With its one core worker, a blocking pool can reach 512 threads.
constexpr size_t kBlockingExtra = 511;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A runtime with zero workers could never run a task, so at least one is started.
RuntimeConfig normalized(RuntimeConfig c) {
  if (c.workers == 0) c.workers = 1;
  return c;
}

Runtime* build_main_runtime() {
  size_t cores = std::thread::hardware_concurrency();
  // Core workers match the hardware thread count (1 when unknown), with up to 512 extras.
  return new Runtime({"main-worker", cores == 0 ? 1 : cores, 512, kKeepAlive});
}

Runtime* build_collector_runtime() {
  // Core count comes from COLLECTOR_THREADS, with up to 4 extras.
  size_t workers = collector_worker_count(std::getenv("COLLECTOR_THREADS"));
  return new Runtime({"collector-worker", workers, 4, kKeepAlive});
}

}  // namespace

Runtime::Runtime(RuntimeConfig config) : config_(normalized(std::move(config))) {
  for (size_t i = 0; i < config_.workers; ++i) {
    {
      std::lock_guard l(mu_);
      // Counted before the thread starts, so a worker that runs and ends at once never drives
      // live_ below zero.
      ++live_;
      ++starting_;
      if (live_ > peak_) peak_ = live_;
    }
    if (!start_thread(&Runtime::worker_main)) {
      undo_worker_start();
      // The started workers use this object: let them end before failing.
      std::unique_lock l(mu_);
      // Workers take any queued task before they see stopping_ and end.
      stopping_ = true;
      work_cv_.notify_all();
      done_cv_.wait(l, [&] { return live_ == 0; });
      throw Error(fmt::format("Failed to start the {} threads", config_.name));
    }
  }
}

Runtime::~Runtime() {
  std::unique_lock l(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  watch_cv_.notify_all();
  // Workers test stopping_ only with an empty queue, so every queued task runs before this wait
  // ends.
  done_cv_.wait(l, [&] { return live_ == 0 && !watcher_live_; });
}

void Runtime::spawn(Task task) {
  bool start_watcher = false;
  bool wake = false;
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(task));
    queue_hint_.store(queue_.size(), std::memory_order_relaxed);
    // Wake a sleeping worker unless enough are looking or already woken.
    if (idle_ > wakeups_ && queue_.size() > looking_ + wakeups_) {
      // With idle_ 2, wakeups_ 0, looking_ 0 and one task queued, one worker is notified and
      // wakeups_ becomes 1; a second push wakes another only because the queue has reached 2.
      ++wakeups_;
      wake = true;
    }
    // More tasks than workers ready to take them: watch for a stall.
    if (!watching_ && queue_.size() > idle_ + starting_ + looking_) {
      watching_ = true;
      // The watcher thread is started once; afterwards it is only notified.
      if (watcher_started_) {
        watch_cv_.notify_one();
      } else {
        watcher_started_ = watcher_live_ = true;
        start_watcher = true;
      }
    }
  }
  if (wake) work_cv_.notify_one();
  // Started outside the lock; on failure the flags are reset so a later spawn can try again, and
  // done_cv_ is notified because the destructor waits on watcher_live_.
  if (start_watcher && !start_thread(&Runtime::watcher_main)) {
    std::lock_guard l(mu_);
    watcher_started_ = watcher_live_ = watching_ = false;
    done_cv_.notify_all();
  }
}

bool Runtime::start_thread(void (Runtime::*body)()) noexcept {
  try {
    // Detached: the destructor tracks threads through live_ and watcher_live_ instead of joining.
    std::thread([this, body] { (this->*body)(); }).detach();
    return true;
  } catch (const std::exception& e) {
    log_warn(targets::kPlatformWorkers, "failed to start a {} thread: {}", config_.name, e.what());
    return false;
  }
}

void Runtime::undo_worker_start() noexcept {
  std::lock_guard l(mu_);
  --live_;
  --starting_;
  if (live_ == 0) done_cv_.notify_all();
}

void Runtime::worker_main() {
  set_current_thread_name(config_.name);
  // Blocking-pool workers report the runtime named in context, so tasks they spawn go to the
  // parent runtime, not the pool.
  tl_runtime = config_.context != nullptr ? config_.context : this;
  std::unique_lock l(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        queue_hint_.store(queue_.size(), std::memory_order_relaxed);
        ++taken_;
        l.unlock();
        // An exception from a task is swallowed, so the worker keeps serving.
        try {
          task();
        } catch (...) {
        }
      }  // the task's captures are released before the lock is taken again
      // Releasing captures unlocked matters because a capture's destructor that calls spawn would
      // block on the non-recursive mu_.
      l.lock();
      continue;
    }
    // Reached only with an empty queue, so stopping drains the queue first.
    if (stopping_) break;
    if (config_.spin.count() > 0) {
      ++looking_;
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + config_.spin;
      // Spins on the atomic hint without the lock; spawn skips the notify while looking_ covers
      // the new task.
      while (queue_hint_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        cpu_relax();
      }
      l.lock();
      --looking_;
      if (!queue_.empty() || stopping_) continue;
    }
    ++idle_;
    // An extra worker wakes after keep_alive even when nothing was posted.
    bool timed_out = work_cv_.wait_for(l, config_.keep_alive) == std::cv_status::timeout;
    --idle_;
    // wakeups_ is an upper bound: any wake, timeout or spurious, consumes one, never below zero.
    if (wakeups_ > 0) --wakeups_;
    // An extra worker leaves when it found nothing to do for a while.
    if (timed_out && queue_.empty() && live_ > config_.workers) break;
  }
  if (--live_ == 0) done_cv_.notify_all();
}

void Runtime::watcher_main() {
  set_current_thread_name(config_.name);
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      watching_ = false;
      watch_cv_.wait(l);
      continue;
    }
    watching_ = true;
    // Progress is judged by taken_: if it is unchanged after one stall period, no task left the
    // queue meanwhile.
    const uint64_t seen = taken_;
    watch_cv_.wait_for(l, config_.stall);
    if (stopping_) break;
    // A worker is added only when tasks wait, none was taken during the stall, no worker is idle,
    // starting or looking, and the cap is not reached.
    if (!queue_.empty() && taken_ == seen && idle_ == 0 && starting_ == 0 && looking_ == 0 &&
        live_ < max_workers()) {
      ++live_;
      ++starting_;
      if (live_ > peak_) peak_ = live_;
      l.unlock();
      // Started without the lock; on failure the counts are rolled back.
      if (!start_thread(&Runtime::worker_main)) undo_worker_start();
      l.lock();
    }
  }
  watcher_live_ = false;
  done_cv_.notify_all();
}

Runtime& Runtime::blocking_pool() {
  // call_once makes concurrent first callers wait for the one build.
  std::call_once(blocking_once_, [&] {
    // Same thread name, one core worker, up to 511 extras; context points back here.
    blocking_ = std::make_unique<Runtime>(RuntimeConfig{.name = config_.name,
                                                           .workers = 1,
                                                           .max_extra = kBlockingExtra,
                                                           .keep_alive = kKeepAlive,
                                                           .context = this});
  });
  return *blocking_;
}

size_t Runtime::worker_count() const {
  std::lock_guard l(mu_);
  return live_;
}

size_t Runtime::peak_worker_count() const {
  std::lock_guard l(mu_);
  return peak_;
}

size_t Runtime::queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

Runtime& main_runtime() {
  // Never destroyed, so its detached workers never outlive it.
  static Runtime* const rt = build_main_runtime();
  return *rt;
}

Runtime& collector_runtime() {
  static Runtime* const rt = build_collector_runtime();
  return *rt;
}

Runtime* current_runtime() noexcept { return tl_runtime; }

uint64_t parse_collector_threads(const char* value) noexcept {
  constexpr uint64_t kDefault = 4;
  if (value == nullptr) return kDefault;
  std::string_view s(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects a number whose next digit would overflow: "18446744073709551616" returns 4, as do
    // "0", "+" and "12a"; "+8" returns 8.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefault;
    n = n * 10 + digit;
  }
  return n == 0 ? kDefault : n;
}

size_t collector_worker_count(const char* value) noexcept {
  uint64_t n = parse_collector_threads(value);
  // A value of "1000" gives 256 and a Warn record.
  if (n > kCollectorThreadsLimit) {
    log_warn(targets::kRuntime, "COLLECTOR_THREADS={} is above the limit of {} threads; using {}", n,
             kCollectorThreadsLimit, kCollectorThreadsLimit);
    return kCollectorThreadsLimit;
  }
  return static_cast<size_t>(n);
}

// Saves the previous runtime so that nested scopes restore it in turn.
CollectorThreadScope::CollectorThreadScope() : previous_(tl_runtime) { tl_runtime = &collector_runtime(); }

CollectorThreadScope::~CollectorThreadScope() { tl_runtime = previous_; }

const void* serving_collector() noexcept { return tl_serving_collector; }

ServingCollectorScope::ServingCollectorScope(const void* collector) noexcept : previous_(tl_serving_collector) {
  tl_serving_collector = collector;
}

ServingCollectorScope::~ServingCollectorScope() { tl_serving_collector = previous_; }

namespace detail {

RuntimeScope::RuntimeScope() : previous_(tl_runtime) {
  // A thread already in a runtime keeps it; only a plain thread gets the main runtime.
  if (previous_ == nullptr) tl_runtime = &main_runtime();
}

RuntimeScope::~RuntimeScope() { tl_runtime = previous_; }

}  // namespace detail

void spawn_on_runtime(Task op) {
  Runtime* rt = tl_runtime;
  (rt != nullptr ? *rt : main_runtime()).spawn(std::move(op));
}

void spawn_blocking(Task job) {
  Runtime* rt = tl_runtime;
  (rt != nullptr ? *rt : main_runtime()).blocking_pool().spawn(std::move(job));
}

}  // namespace nimbal
