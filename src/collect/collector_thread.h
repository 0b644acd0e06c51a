// The collector's own operating-system thread and the slot that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collect/data_collector.h"

namespace nimbal {

// A started collector thread. `failure` is set when its body ended with an
// error instead of returning.
struct CollectorThread {
  std::thread thread;
  std::shared_ptr<std::string> failure;
};

// Held by the handle and by the thread it holds. `released` is set when the
// handle was freed from the collector's own thread: nobody joins that thread
// then, and it detaches itself once its loop has ended. A waiter takes the
// thread out and joins it without the lock (the thread may need the lock to
// let go of itself); until that join ends, `joining` holds off other starts
// and waits, which wait on `joined`.
struct ThreadSlot {
  std::mutex mu;
  std::condition_variable joined;
  std::optional<CollectorThread> joinable;
  bool joining = false;
  std::atomic<bool> released{false};
};

// Sets `running` (false to true) and starts the thread. Nothing when the
// collector was already running (Warn logged); throws when the system
// refuses the thread, with `running` cleared again.
std::optional<CollectorThread> spawn_collector_thread(std::shared_ptr<DataCollector> collector,
                                                      std::shared_ptr<ThreadSlot> slot);

// The thread's body: the loop, run on this thread within the collector runtime.
void collector_thread_main(std::shared_ptr<DataCollector> collector);

// True on the thread running the loop of `collector`, host callbacks included,
// and in a job that thread waits for (a CAN FD exchange on a worker).
bool on_collector_thread(const DataCollector& collector);

// How collector threads are started: std::thread unless a test installs a
// starter that refuses (nullptr restores std::thread).
using ThreadStarter = std::thread (*)(std::function<void()> body);
void set_collector_thread_starter(ThreadStarter starter);

}  // namespace nimbal
