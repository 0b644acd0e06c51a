/*
 * Starts and runs a collector's thread. The spawn first claims `running`, then hands the installed
 * starter a body that runs the loop. The body keeps its own copies of the collector and slot, and
 * stores any escaping error in the shared failure string. When the handle was released from this
 * thread, the body detaches itself from the slot.
 */
#include "collect/collector_thread.h"

#include <atomic>
#include <utility>

#include "collect/collection_loop.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"

namespace nimbal {

namespace {

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// Atomic, so a test can swap the starter while spawns happen on other threads.
std::atomic<ThreadStarter> thread_starter{&start_std_thread};

}  // namespace

void set_collector_thread_starter(ThreadStarter starter) {
  thread_starter.store(starter != nullptr ? starter : &start_std_thread);
}

void collector_thread_main(std::shared_ptr<DataCollector> collector) {
  CollectorThreadScope scope;
  ServingCollectorScope serving(collector.get());
  run_data_collector(*collector);
}

bool on_collector_thread(const DataCollector& collector) { return serving_collector() == &collector; }

std::optional<CollectorThread> spawn_collector_thread(std::shared_ptr<DataCollector> collector,
                                                      std::shared_ptr<ThreadSlot> slot) {
  bool expected = false;
  // Only the caller that moves `running` from false to true starts a thread; any later caller gets
  // nothing.
  if (!collector->running.compare_exchange_strong(expected, true)) {
    log_warn(targets::kDataCollector, "Data collector is already running");
    return std::nullopt;
  }
  try {
    auto failure = std::make_shared<std::string>();
    auto body = [collector, slot = std::move(slot), failure]() mutable {
      try {
        collector_thread_main(std::move(collector));
      } catch (...) {
        *failure = current_error_chain();
        // An error with no text still leaves `failure` non-empty, since wait treats non-empty as
        // failed.
        if (failure->empty()) *failure = "unknown error";
      }
      if (slot->released.load()) {
        // The lock waits for the start that stores this thread in the slot.
        std::lock_guard<std::mutex> lock(slot->mu);
        if (slot->joinable) slot->joinable->thread.detach();
        slot->joinable.reset();
      }
    };
    CollectorThread t{thread_starter.load()(std::move(body)), failure};
    return t;
  } catch (...) {
    // Clears the claim, so a later start can try again.
    collector->running.store(false);
    throw;
  }
}

}  // namespace nimbal
