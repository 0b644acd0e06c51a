#include "collect/collector_thread.h"

#include <utility>

#include "collect/collection_loop.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"

namespace nimbal {

void collector_thread_main(std::shared_ptr<DataCollector> collector) {
  CollectorThreadScope scope;
  run_data_collector(*collector);
}

std::optional<CollectorThread> spawn_collector_thread(std::shared_ptr<DataCollector> collector) {
  bool expected = false;
  if (!collector->running.compare_exchange_strong(expected, true)) {
    log_warn(targets::kDataCollector, "Data collector is already running");
    return std::nullopt;
  }
  try {
    auto failure = std::make_shared<std::string>();
    CollectorThread t{std::thread([collector, failure]() mutable {
                        try {
                          collector_thread_main(std::move(collector));
                        } catch (...) {
                          *failure = current_error_chain();
                          if (failure->empty()) *failure = "unknown error";
                        }
                      }),
                      failure};
    return t;
  } catch (...) {
    collector->running.store(false);
    throw;
  }
}

}  // namespace nimbal
