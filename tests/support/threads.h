// Helpers for tests of threads: polling with a deadline, counting threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace nimbal::testing {

// Polls `done` every millisecond until it holds (true) or the time is up (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Threads of this process whose name is exactly `name` (Linux: /proc/self/task).
size_t count_threads_named(const std::string& name);

}  // namespace nimbal::testing
