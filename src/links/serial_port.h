// Serial ports and streams: opening with the library's fixed line settings,
// the read and write halves of one stream, writes, and the stream listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/cancel.h"

namespace nimbal {

using SerialClock = std::chrono::steady_clock;
inline constexpr SerialClock::time_point kNoDeadline = SerialClock::time_point::max();

enum class ReadOutcome : uint8_t { Data, EndOfStream, TimedOut, Cancelled };

struct ReadResult {
  ReadOutcome outcome;
  size_t count = 0;  // bytes read, for Data
};

// One open serial device. Closing (destruction) releases its lock; share it
// through SerialStreamPtr, so the last holder closes it. A read and a write
// may run at the same time on different threads.
class SerialStream {
 public:
  SerialStream(int fd, std::string name, uint32_t baud_rate) noexcept;
  ~SerialStream();
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  const std::string& name() const noexcept { return name_; }
  uint32_t baud_rate() const noexcept { return baud_rate_; }
  int fd() const noexcept { return fd_; }

  // One read of up to buf.size() bytes. Waits until bytes arrive, the stream
  // ends, the deadline passes or the token is cancelled. When bytes and
  // cancellation are both ready, either may win (a fair random choice).
  // Throws Error with the system's text on a read error.
  ReadResult read(std::span<uint8_t> buf, SerialClock::time_point deadline = kNoDeadline,
                  const CancellationToken* token = nullptr) const;

  // Writes every byte, continuing partial writes. Throws Error on a write
  // error, "failed to write whole buffer" when the device accepts nothing,
  // "serial write timed out" at the deadline and "serial write cancelled".
  void write_all(std::span<const uint8_t> data, SerialClock::time_point deadline = kNoDeadline,
                 const CancellationToken* token = nullptr) const;

  // Waits until every byte written has left the device's output queue.
  // Throws "serial flush timed out" at the deadline; without one the limit is
  // that of writing the bytes queued when the flush began (write_deadline).
  void flush() const;
  void flush(SerialClock::time_point deadline) const;
  // Bytes written and not yet sent by the device.
  size_t output_queued() const;

  // True when the far end hung up or the device reports an error: the
  // stream carries nothing any more.
  bool hung_up() const noexcept;

  // Discards whatever is queued in either direction.
  void discard_pending() const;
  // Discards received bytes not yet read.
  void discard_input() const;

  // The deadline for writing `count` bytes from now: a grace period plus
  // twice their time on the wire at the stream's rate.
  SerialClock::time_point write_deadline(size_t count) const;

 private:
  int fd_;
  std::string name_;
  uint32_t baud_rate_;
};

using SerialStreamPtr = std::shared_ptr<SerialStream>;

// Time on the wire of `count` bytes at `baud_rate` (ten bits a byte).
std::chrono::microseconds serial_wire_time(size_t count, uint32_t baud_rate);
// The time allowed for writing (or draining) `count` bytes: a 5 s grace
// period plus twice their time on the wire.
std::chrono::microseconds serial_write_allowance(size_t count, uint32_t baud_rate);

// Looks at `queued` (bytes still waiting to leave) until it reports none,
// pausing about as long as they take on the wire. False once the deadline
// has passed with bytes still queued. Throws what `queued` throws.
bool wait_output_drained(const std::function<size_t()>& queued, SerialClock::time_point deadline,
                         uint32_t baud_rate);

// Opens `port_name` raw 8N1, no flow control, at any bit rate, DTR untouched;
// pending data is discarded (for any rate but 0). Claims exclusive use with an
// exclusive advisory lock, then switches to shared use with a shared lock, so
// a second open fails while any holder keeps the port open. Errors carry the
// system's text; a refused lock reads "Unable to acquire exclusive lock on
// serial port: Device or resource busy".
SerialStreamPtr open_serial_port(const std::string& port_name, uint32_t baud_rate);

// Opens like open_serial_port but keeps exclusive use and the exclusive lock
// for the stream's whole life (the ZQWL adapter's port).
SerialStreamPtr open_serial_port_exclusive(const std::string& port_name, uint32_t baud_rate);

// The read half of one stream behind its own mutex; keeps the stream open.
class SerialReadHalf {
 public:
  explicit SerialReadHalf(SerialStreamPtr stream) : stream_(std::move(stream)) {}

  // Exclusive access to the read half while alive.
  class Lock {
   public:
    ReadResult read(std::span<uint8_t> buf, SerialClock::time_point deadline = kNoDeadline,
                    const CancellationToken* token = nullptr) const {
      return stream_->read(buf, deadline, token);
    }
    const SerialStream& stream() const { return *stream_; }

   private:
    friend class SerialReadHalf;
    Lock(std::mutex& mu, const SerialStream* stream) : lock_(mu), stream_(stream) {}
    std::unique_lock<std::mutex> lock_;
    const SerialStream* stream_;
  };

  Lock lock() { return Lock(mu_, stream_.get()); }

 private:
  std::mutex mu_;
  SerialStreamPtr stream_;
};

// The write half of one stream behind its own mutex; keeps the stream open.
class SerialWriteHalf {
 public:
  explicit SerialWriteHalf(SerialStreamPtr stream) : stream_(std::move(stream)) {}

  class Lock {
   public:
    void write_all(std::span<const uint8_t> data, SerialClock::time_point deadline = kNoDeadline,
                   const CancellationToken* token = nullptr) const {
      stream_->write_all(data, deadline, token);
    }
    const SerialStream& stream() const { return *stream_; }

   private:
    friend class SerialWriteHalf;
    Lock(std::mutex& mu, const SerialStream* stream) : lock_(mu), stream_(stream) {}
    std::unique_lock<std::mutex> lock_;
    const SerialStream* stream_;
  };

  Lock lock() { return Lock(mu_, stream_.get()); }

 private:
  std::mutex mu_;
  SerialStreamPtr stream_;
};

using SerialReader = std::shared_ptr<SerialReadHalf>;
using SerialWriter = std::shared_ptr<SerialWriteHalf>;

struct SerialConnection {
  SerialReader reader;
  SerialWriter writer;
};

// Opens the port and splits it into its two halves; the port closes once
// every copy of both is gone. Errors are those of open_serial_port.
SerialConnection connect_serial_port(const std::string& port_name, uint32_t baud_rate);

// Locks the writer and writes all bytes (no flush). Throws on a failed write.
void serial_write(const SerialWriter& writer, std::span<const uint8_t> bytes);

// serial_write, then a 50 ms pause after a successful write.
void serial_write_then_wait(const SerialWriter& writer, std::span<const uint8_t> bytes);

// Copies the bytes and writes them from a detached task on the current
// runtime; a failure only reaches the log.
void serial_write_spawn(SerialWriter writer, std::span<const uint8_t> bytes);

using SerialDataFn = std::function<void(std::vector<uint8_t>)>;

// Holds the reader's lock and hands every received chunk (at most 4096 bytes)
// to `on_data`, in order, until the token is cancelled, the stream ends, a
// read fails or `on_data` throws (logged like a read error). Blocks its thread; callers run it as a detached task. Without a
// token it runs until the stream ends or fails.
void listen_serial_stream(SerialReader reader, SerialDataFn on_data,
                          std::shared_ptr<CancellationToken> token);

}  // namespace nimbal
