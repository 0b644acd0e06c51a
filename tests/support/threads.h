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

// The calling thread's kernel id, for thread_asleep.
long current_thread_tid();

// Whether thread `tid` of this process is asleep in the kernel, as it is
// when blocked on a lock or a join (Linux: /proc/self/task/<tid>/stat).
bool thread_asleep(long tid);

}  // namespace nimbal::testing
