// The byte stream a Modbus RTU client runs over: a serial port in the
// library, a scripted stream in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbal {

using SteadyTime = std::chrono::steady_clock::time_point;

class RtuTransport {
 public:
  virtual ~RtuTransport() = default;

  // Drops every byte received and not yet read.
  virtual void discard_input() = 0;
  // Writes every byte; returns false when the deadline passed first. Throws
  // Error on a failure of the link.
  virtual bool write_all(std::span<const uint8_t> bytes, SteadyTime deadline) = 0;
  // Waits for input until the deadline and reads what is there, at most
  // buf.size() bytes; returns 0 when the deadline passed with nothing read.
  // Throws Error on a failure of the link (a hang-up included).
  virtual size_t read_some(std::span<uint8_t> buf, SteadyTime deadline) = 0;
  // Releases the link; later calls fail.
  virtual void close() = 0;
};

}  // namespace nimbal
