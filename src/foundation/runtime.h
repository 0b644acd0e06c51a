// The library's two runtimes (named worker pools) and the helpers through
// which every C entry point runs its operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace nimbal {

using Task = std::function<void()>;

class Runtime;

struct RuntimeConfig {
  std::string name;      // the name of every thread the runtime starts
  size_t workers = 1;    // started with the runtime, always running
  size_t max_extra = 0;  // added while every worker is busy and tasks wait
  std::chrono::milliseconds keep_alive{10'000};  // idle time after which an extra worker leaves
  std::chrono::microseconds stall{2'000};  // no task taken for this long while tasks wait: add a worker
  std::chrono::microseconds spin{20};      // a worker out of tasks looks for more this long before sleeping
  Runtime* context = nullptr;       // the runtime the workers belong to (null: this one)
};

// A named pool of worker threads serving one task queue. When tasks wait and
// every worker stays busy (no task is taken for `stall`), a watcher thread
// adds a worker, up to `workers + max_extra`, so tasks that block their
// workers never starve the tasks they wait for. Short tasks arriving in a
// burst do not add workers, and a worker out of tasks keeps looking for a
// moment before it sleeps, so that handing over a task seldom has to wake a
// sleeping thread.
class Runtime {
 public:
  // Starts the workers; throws Error when the system refuses to start them.
  explicit Runtime(RuntimeConfig config);
  // Lets the workers finish every queued task, then waits for them to end.
  // The two process-wide runtimes are never destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; its outcome, exceptions included, is dropped.
  void spawn(Task task);

  const std::string& name() const noexcept { return config_.name; }
  size_t core_workers() const noexcept { return config_.workers; }
  size_t max_workers() const noexcept { return config_.workers + config_.max_extra; }
  size_t worker_count() const;       // threads alive now
  size_t peak_worker_count() const;  // most threads alive at once
  size_t queued() const;             // tasks waiting for a worker

  // The pool that runs this runtime's blocking jobs, built on first use:
  // threads of the same name, one kept, more started while jobs wait.
  Runtime& blocking_pool();

 private:
  bool start_thread(void (Runtime::*body)()) noexcept;
  void worker_main();
  void watcher_main();
  void undo_worker_start() noexcept;

  const RuntimeConfig config_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // idle workers wait here
  std::condition_variable watch_cv_;    // the watcher waits here
  std::condition_variable done_cv_;     // the destructor waits here
  std::deque<Task> queue_;
  std::atomic<size_t> queue_hint_{0};  // queue_.size(), read without the lock by looking workers
  uint64_t taken_ = 0;     // tasks taken from the queue so far
  size_t live_ = 0;        // workers started and not yet ended
  size_t starting_ = 0;    // started, not yet serving
  size_t idle_ = 0;        // waiting for a task
  size_t looking_ = 0;     // out of tasks, looking for more before sleeping
  size_t wakeups_ = 0;     // idle workers notified and not yet awake (at most)
  size_t peak_ = 0;
  bool watcher_started_ = false;
  bool watcher_live_ = false;
  bool watching_ = false;  // the watcher checks for stalls until the queue is empty
  bool stopping_ = false;
  std::once_flag blocking_once_;
  std::unique_ptr<Runtime> blocking_;
};

// Built once on first use (concurrent first callers wait for the one build),
// never destroyed. Throw Error when the worker threads cannot be started.
Runtime& main_runtime();
Runtime& collector_runtime();

// The runtime the calling thread belongs to (workers, collector threads and
// threads inside block_on_runtime), or nullptr for a plain host thread.
Runtime* current_runtime() noexcept;

// Worker count of the collector runtime for a COLLECTOR_THREADS value (null
// when unset): 4 unless the value is an optional "+" and decimal digits
// giving a number from 1 to 2^64-1.
uint64_t parse_collector_threads(const char* value) noexcept;
inline constexpr size_t kCollectorThreadsLimit = 256;
// The same, capped at kCollectorThreadsLimit with a Warn record.
size_t collector_worker_count(const char* value) noexcept;

// Marks the calling thread as a data-collector thread while alive: the
// collector runtime (built on first use) becomes the thread's runtime, so
// block_on_runtime and spawn_on_runtime called on it use that runtime.
class CollectorThreadScope {
 public:
  CollectorThreadScope();
  ~CollectorThreadScope();
  CollectorThreadScope(const CollectorThreadScope&) = delete;
  CollectorThreadScope& operator=(const CollectorThreadScope&) = delete;

 private:
  Runtime* previous_;
};

// The data collector the calling thread works for: set on a collector's own
// thread and, for its length, on a job that thread waits for. Only compared.
const void* serving_collector() noexcept;

// Sets serving_collector() for the scope's length.
class ServingCollectorScope {
 public:
  explicit ServingCollectorScope(const void* collector) noexcept;
  ~ServingCollectorScope();
  ServingCollectorScope(const ServingCollectorScope&) = delete;
  ServingCollectorScope& operator=(const ServingCollectorScope&) = delete;

 private:
  const void* previous_;
};

namespace detail {
// Makes the main runtime (built on first use) the calling thread's runtime
// unless it already belongs to one; restores the previous state on
// destruction. Used by block_on_runtime.
class RuntimeScope {
 public:
  RuntimeScope();
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  Runtime* previous_;
};
}  // namespace detail

// Runs the operation to completion on the calling thread and returns its
// result: no thread switch, no allocation. Called on a worker, the worker is
// simply busy meanwhile; the runtime adds workers for tasks that wait.
template <typename F>
decltype(auto) block_on_runtime(F&& op) {
  detail::RuntimeScope scope;
  return std::forward<F>(op)();
}

// Queues the operation on the calling thread's runtime (the main runtime for
// host threads) and returns at once; its outcome, exceptions included, is dropped.
void spawn_on_runtime(Task op);

// Queues a job that blocks its thread on the blocking pool of the calling
// thread's runtime (the main runtime's for host threads) and returns at once.
void spawn_blocking(Task job);

}  // namespace nimbal
