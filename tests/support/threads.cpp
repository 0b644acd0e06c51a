/*
 * Linux helpers that poll a condition against a steady-clock deadline and inspect this process's
 * threads through /proc/self/task, whose per-thread comm and stat files give each thread's name
 * and scheduler state.
 */
#include "support/threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace nimbal::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so one that already holds counts even with a
    // zero timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

size_t count_threads_named(const std::string& name) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  // When /proc cannot be read, the count is zero.
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  closedir(d);
  return n;
}

long current_thread_tid() { return static_cast<long>(syscall(SYS_gettid)); }

bool thread_asleep(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "tid (name) S ...": the state follows the name's closing parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  // S is an interruptible sleep and D an uninterruptible one; a running thread (R) counts as not
  // asleep.
  return state == 'S' || state == 'D';
}

}  // namespace nimbal::testing
