// A FIFO in a fresh temporary folder, to stand where a file is expected, and
// a call that must come back without anyone opening the FIFO's other end.
#pragma once

#include <functional>
#include <string>

namespace nimbal::testing {

class TempFifo {
 public:
  TempFifo();
  ~TempFifo();
  TempFifo(const TempFifo&) = delete;
  TempFifo& operator=(const TempFifo&) = delete;

  const std::string& path() const { return path_; }
  // Opens and closes the writing end, so a reader waiting in open() goes on
  // (and reads the end of the stream). False when no reader was there.
  bool release() const;

 private:
  std::string dir_;
  std::string path_;
};

// Runs `fn` on a thread of its own. False when it has not come back after a
// generous wait; the FIFO is then released until it does, so the test ends.
bool returns_unaided(const TempFifo& fifo, const std::function<void()>& fn);

}  // namespace nimbal::testing
