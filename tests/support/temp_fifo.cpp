/*
 * Creates a FIFO inside a fresh private temporary folder and removes both on destruction.
 * returns_unaided runs a call that may block opening that FIFO and, if it hangs, keeps opening the
 * writing end until the call returns.
 */
#include "support/temp_fifo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace nimbal::testing {

TempFifo::TempFifo() {
  char tmpl[] = "/tmp/nimbal_fifo_XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then names the created folder.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ + "/fw.bin";
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

TempFifo::~TempFifo() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

bool TempFifo::release() const {
  // Opening for writing with O_NONBLOCK fails at once when no reader has the FIFO open, so this
  // returns false instead of blocking.
  int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool returns_unaided(const TempFifo& fifo, const std::function<void()>& fn) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  const bool unaided = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) fifo.release();
  t.join();
  return unaided;
}

}  // namespace nimbal::testing
