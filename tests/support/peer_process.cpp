/*
 * Spawns a peer program with its standard output on a pipe and reads that output line by line with
 * deadlines. fill() is the only code that polls and reads the pipe, appending to buffer_.
 * read_line consumes whole lines from the buffer, wait() keeps draining the pipe while it reaps
 * the child, and rest() hands over what remains.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace nimbal::testing {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action's copy on standard output
  // does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn takes argv[0] as a path without searching PATH and reports failure through its
  // return code.
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  out_ = fds[0];
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
}

bool PeerProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{out_, POLLIN, 0};
  // poll waits at most the time left; a timeout or error returns false with the buffer unchanged.
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(out_, buf, sizeof buf);
  // Zero bytes or an error marks end of output, and eof_ stops later calls from polling again.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Without a full line, a partial last line stays in buffer_ until more arrives or rest() takes
    // it.
    if (!fill(deadline)) return std::nullopt;
  }
}

int PeerProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Past the deadline the child is killed and reaped with a blocking wait, so the status reports
    // SIGKILL.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    fill(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
  // Clearing pid_ keeps the destructor from signalling a process already reaped.
  pid_ = -1;
  // Output is collected until 50 ms pass with nothing new or the pipe reaches end of file.
  while (fill(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string PeerProcess::rest() { return std::exchange(buffer_, {}); }

}  // namespace nimbal::testing
