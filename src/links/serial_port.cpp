/*
 * Opens serial devices raw at any bit rate under flock advisory locks and wraps each descriptor in
 * a SerialStream. A stream's reads and writes are non-blocking calls, with poll waiting on the
 * device and on an optional cancellation token's wake descriptor. Write deadlines and flush limits
 * come from the time the bytes take on the wire at the stream's rate, and a flush checks the
 * kernel's output queue count until it reaches zero. connect_serial_port splits one shared stream
 * into read and write halves, each behind its own mutex. serial_write locks the write half, and
 * listen_serial_stream holds the read half's lock for its whole loop, handing each chunk to a
 * callback.
 */
#include "links/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include <fmt/ranges.h>

#include "foundation/dfu_log_mask.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/serial_rate.h"

namespace nimbal {

namespace {

// Size of each buffer listen_serial_stream reads into, so no chunk handed to its callback exceeds
// 4096 bytes.
constexpr size_t kListenChunk = 4096;
constexpr auto kWritePause = std::chrono::milliseconds(50);
// A write waits this long plus twice its time on the wire before giving up,
// so a device that stops taking bytes never blocks a writer for good.
constexpr auto kWriteGrace = std::chrono::seconds(5);
// How often a flush looks at the output queue.
constexpr auto kDrainPollMin = std::chrono::milliseconds(1);
// The time between looks is clamped to this range, so a slow rate or a long queue is still checked
// every 20 ms and a fast rate does not spin below 1 ms.
constexpr auto kDrainPollMax = std::chrono::milliseconds(20);

std::string sys_text(int err) { return std::strerror(err); }

// The reason a non-blocking lock was refused: the port is held elsewhere.
std::string lock_refusal_text(int err) {
  // flock reports a held lock as EWOULDBLOCK, which is mapped to EBUSY so the message gives the
  // system's busy-device text.
  return sys_text(err == EWOULDBLOCK ? EBUSY : err);
}

// Closes the descriptor when it leaves scope unless release() hands it on, so every fail() between
// open and return closes the descriptor.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void configure_line(int fd, uint32_t baud_rate) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) fail("{}", sys_text(errno));
  // Raw: no echo, no line editing, no translation; 8N1; receiver on; modem
  // status lines ignored; no flow control. HUPCL is kept, so DTR is untouched.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 INPCK);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~CRTSCTS;
#endif
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With VMIN and VTIME at zero, read returns at once with whatever is buffered, so all waiting is
  // left to poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("{}", sys_text(errno));
  // The rate is set after tcsetattr, through set_serial_rate, which also takes rates that have no
  // termios speed constant.
  set_serial_rate(fd, baud_rate);
  // Stale bytes are discarded only for a nonzero rate.
  if (baud_rate != 0 && ::tcflush(fd, TCIOFLUSH) != 0) fail("{}", sys_text(errno));
}

// Turns a deadline into poll's timeout: -1 (wait forever) for kNoDeadline, 0 once the deadline has
// passed, and otherwise rounded up so poll does not wake before it, e.g. 1.2 ms left gives 2.
// Clamped to INT_MAX.
int poll_timeout_ms(SerialClock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto now = SerialClock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One generator per thread, seeded once from random_device; only its low bit is used, for
// wait_ready's tie-break.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

enum class Ready { Device, Cancelled, TimedOut };

// Waits until `fd` reports `events`, the token is cancelled or the deadline
// passes. Both ready at once: a fair random pick.
Ready wait_ready(int fd, short events, SerialClock::time_point deadline,
                 const CancellationToken* token) {
  for (;;) {
    // The second entry watches the token's wake descriptor; without a token poll is given only the
    // first entry.
    pollfd fds[2] = {{fd, events, 0}, {token ? token->wake_fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, token ? 2 : 1, poll_timeout_ms(deadline));
    if (n < 0) {
      // After EINTR the timeout is computed again from the same deadline, so retries never extend
      // the total wait.
      if (errno == EINTR) continue;
      fail("{}", sys_text(errno));
    }
    bool device = fds[0].revents != 0;
    // is_cancelled is checked as well, so a token that is already cancelled counts even when its
    // wake descriptor shows nothing.
    bool cancelled = token && (fds[1].revents != 0 || token->is_cancelled());
    if (device && cancelled) return coin_flip() ? Ready::Device : Ready::Cancelled;
    if (device) return Ready::Device;
    if (cancelled) return Ready::Cancelled;
    // A zero return counts as a timeout only once the clock confirms the deadline; an early wake
    // loops again, and with kNoDeadline poll waits without limit, so this case cannot arise.
    if (n == 0 && deadline != kNoDeadline && SerialClock::now() >= deadline) return Ready::TimedOut;
  }
}

}  // namespace

SerialStream::SerialStream(int fd, std::string name, uint32_t baud_rate) noexcept
    : fd_(fd), name_(std::move(name)), baud_rate_(baud_rate) {}

// Closing the descriptor also drops the flock lock taken when it was opened.
SerialStream::~SerialStream() { ::close(fd_); }

ReadResult SerialStream::read(std::span<uint8_t> buf, SerialClock::time_point deadline,
                              const CancellationToken* token) const {
  for (;;) {
    switch (wait_ready(fd_, POLLIN, deadline, token)) {
      case Ready::Cancelled:
        return {ReadOutcome::Cancelled};
      case Ready::TimedOut:
        return {ReadOutcome::TimedOut};
      case Ready::Device:
        break;
    }
    // The descriptor is non-blocking, so a wake-up with no bytes gives EAGAIN and the loop waits
    // again.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {ReadOutcome::Data, static_cast<size_t>(n)};
    // A zero-byte read into an empty buffer counts as Data with count 0; into a non-empty buffer
    // it means the far end ended the stream.
    if (n == 0) return {buf.empty() ? ReadOutcome::Data : ReadOutcome::EndOfStream};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    fail("{}", sys_text(errno));
  }
}

void SerialStream::write_all(std::span<const uint8_t> data, SerialClock::time_point deadline,
                             const CancellationToken* token) const {
  while (!data.empty()) {
    // Writes first and waits only when the device refuses with EAGAIN, so a device that can take
    // bytes is never polled.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) fail("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) fail("{}", sys_text(errno));
    // Cancellation and the deadline act only while the write is waiting; bytes already written
    // stay written when either ends it.
    switch (wait_ready(fd_, POLLOUT, deadline, token)) {
      case Ready::Cancelled:
        fail("serial write cancelled");
      case Ready::TimedOut:
        fail("serial write timed out");
      case Ready::Device:
        break;
    }
  }
}

size_t SerialStream::output_queued() const {
  int queued = 0;
  if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) fail("{}", sys_text(errno));
  // A negative count is reported as zero.
  return queued > 0 ? static_cast<size_t>(queued) : 0;
}

// The limit comes from the bytes queued now, e.g. 1000 bytes at 115200 bit/s take 86805 us on the
// wire, so the limit is 5 s plus about 174 ms.
void SerialStream::flush() const { flush(write_deadline(output_queued())); }

void SerialStream::flush(SerialClock::time_point deadline) const {
  if (!wait_output_drained([this] { return output_queued(); }, deadline, baud_rate_))
    fail("serial flush timed out");
}

bool SerialStream::hung_up() const noexcept {
  // With no events and a zero timeout, poll only reports the hang-up, error and invalid states it
  // always reports, and returns without waiting.
  pollfd p{fd_, 0, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A poll failure other than EINTR is reported as hung up.
  if (n < 0) return true;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialStream::discard_pending() const {
  if (::tcflush(fd_, TCIOFLUSH) != 0) fail("{}", sys_text(errno));
}

void SerialStream::discard_input() const {
  if (::tcflush(fd_, TCIFLUSH) != 0) fail("{}", sys_text(errno));
}

SerialClock::time_point SerialStream::write_deadline(size_t count) const {
  return SerialClock::now() + serial_write_allowance(count, baud_rate_);
}

std::chrono::microseconds serial_wire_time(size_t count, uint32_t baud_rate) {
  // Ten bits per byte on the wire.
  return std::chrono::microseconds(count * 10'000'000ull / (baud_rate ? baud_rate : 1));
}

std::chrono::microseconds serial_write_allowance(size_t count, uint32_t baud_rate) {
  return kWriteGrace + 2 * serial_wire_time(count, baud_rate);
}

bool wait_output_drained(const std::function<size_t()>& queued, SerialClock::time_point deadline,
                         uint32_t baud_rate) {
  for (;;) {
    const size_t left = queued();
    // The queue is checked before the deadline, so a queue found empty succeeds even after the
    // deadline has passed.
    if (left == 0) return true;
    if (SerialClock::now() >= deadline) return false;
    // Look again about when the queued bytes should be gone.
    std::chrono::microseconds pause =
        std::clamp<std::chrono::microseconds>(serial_wire_time(left, baud_rate), kDrainPollMin, kDrainPollMax);
    // The pause never runs past the deadline, so the last look comes about at the deadline.
    if (deadline != kNoDeadline) {
      pause = std::min(pause, std::chrono::ceil<std::chrono::microseconds>(deadline - SerialClock::now()));
    }
    std::this_thread::sleep_for(pause);
  }
}

namespace {

// Opens and configures the device in exclusive use under an exclusive lock.
int open_exclusive_fd(const std::string& port_name, uint32_t baud_rate) {
  // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK keeps open from
  // waiting and makes every later read and write non-blocking.
  int fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("{}", sys_text(errno));
  FdGuard guard(fd);

  // The lock first: an opener that is refused must leave the holder's
  // exclusive-use flag alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    fail("Unable to acquire exclusive lock on serial port: {}", lock_refusal_text(errno));
  // While TIOCEXCL is set, further opens of the device are refused to processes without privilege.
  if (::ioctl(fd, TIOCEXCL) != 0) fail("{}", sys_text(errno));
  configure_line(fd, baud_rate);
  return guard.release();
}

}  // namespace

SerialStreamPtr open_serial_port_exclusive(const std::string& port_name, uint32_t baud_rate) {
  return std::make_shared<SerialStream>(open_exclusive_fd(port_name, baud_rate), port_name, baud_rate);
}

SerialStreamPtr open_serial_port(const std::string& port_name, uint32_t baud_rate) {
  log_debug(targets::kSerialBase, "opening serial_port: {}, baudrate: {}", port_name, baud_rate);
  // The port is first claimed exactly as for exclusive use, so a port some other holder already
  // has is refused here.
  int fd = open_exclusive_fd(port_name, baud_rate);
  FdGuard guard(fd);

  // Shared use from here on: the shared lock still refuses another opener's
  // exclusive lock, but the exclusive-use flag is cleared.
  if (::ioctl(fd, TIOCNXCL) != 0) fail("{}", sys_text(errno));
  // The shared lock is requested non-blocking, so this fails rather than waits if the lock cannot
  // be had.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
    fail("Unable to acquire shared lock on serial port: {}", lock_refusal_text(errno));

  return std::make_shared<SerialStream>(guard.release(), port_name, baud_rate);
}

SerialConnection connect_serial_port(const std::string& port_name, uint32_t baud_rate) {
  SerialStreamPtr stream = open_serial_port(port_name, baud_rate);
  log_info(targets::kSerialPort, "Connected to port: {}", port_name);
  // Both halves share one stream pointer, and the descriptor closes when the last copy of either
  // half is gone.
  return {std::make_shared<SerialReadHalf>(stream), std::make_shared<SerialWriteHalf>(stream)};
}

void serial_write(const SerialWriter& writer, std::span<const uint8_t> bytes) {
  // The writer's lock is held for the whole write, so writes from different threads never
  // interleave their bytes.
  auto lock = writer->lock();
  // An empty span skips the write but is still logged.
  if (!bytes.empty()) {
    lock.write_all(bytes, lock.stream().write_deadline(bytes.size()));
  }
  // Logged only after a successful write, since a failed write throws before this line.
  log_debug(targets::kSerialPort, "serial_write {} bytes: {}", bytes.size(), logged_bytes(bytes));
}

void serial_write_then_wait(const SerialWriter& writer, std::span<const uint8_t> bytes) {
  serial_write(writer, bytes);
  std::this_thread::sleep_for(kWritePause);
}

void listen_serial_stream(SerialReader reader, SerialDataFn on_data,
                          std::shared_ptr<CancellationToken> token) {
  {
    // The read half stays locked for the listener's whole life, so no other reader takes bytes
    // from this stream meanwhile.
    auto lock = reader->lock();
    log_debug(targets::kSerialPort, "listen_serial_stream started");
    for (;;) {
      // A fresh buffer for each chunk; on_data gets its own vector, cut to the bytes actually
      // read.
      std::vector<uint8_t> buf(kListenChunk);
      ReadResult r;
      try {
        // No deadline: only bytes, the end of the stream, the token or a read error end this wait.
        r = lock.read(buf, kNoDeadline, token.get());
      } catch (const std::exception& e) {
        log_error(targets::kSerialPort, "failed to read from serial: {}", error_message(e));
        break;
      }
      if (r.outcome == ReadOutcome::Cancelled) {
        log_debug(targets::kSerialPort, "收到 cancel 信号，listen_serial_stream 退出...");
        break;
      }
      if (r.outcome == ReadOutcome::EndOfStream) {
        log_warn(targets::kSerialPort, "serial_read EOF，end of stream");
        break;
      }
      log_debug(targets::kSerialPort, "serial_read {} bytes", r.count);
      try {
        on_data(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.count)));
      } catch (...) {
        log_error(targets::kSerialPort, "serial data handler failed: {}", current_error_message());
        break;
      }
    }
    log_debug(targets::kSerialPort, "listen_serial_stream exited");
  }
  // The lock scope has already ended, so the reader's mutex is unlocked before the reader, and
  // possibly the stream with it, is released here.
  on_data = nullptr;
  token.reset();
  reader.reset();
}

}  // namespace nimbal
