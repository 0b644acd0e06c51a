#include "support/threads.h"

#include <dirent.h>

#include <fstream>
#include <thread>

namespace nimbal::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

size_t count_threads_named(const std::string& name) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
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

}  // namespace nimbal::testing
