// Runs a peer program (a libmodbus server or client) as a child process and
// reads its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nimbal::testing {

class PeerProcess {
 public:
  // Starts argv[0] with the given arguments; throws std::runtime_error.
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();  // terminates the child if it still runs
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of output (without its newline), or nullopt when the
  // timeout passes or the output ends first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the child to end (killing it after the timeout); returns its
  // exit status (128 + signal when killed by a signal).
  int wait(std::chrono::milliseconds timeout);
  // Output not yet returned by read_line, after wait().
  std::string rest();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace nimbal::testing
