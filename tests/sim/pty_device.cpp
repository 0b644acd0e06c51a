/*
 * Runs a pseudo-terminal whose slave side is what the code under test opens, with one device
 * thread doing all I/O on the master. The thread polls the master and an eventfd, records received
 * bytes, asks the handler for a reply and queues it in outbox_ with a due time. Sends from other
 * threads join the same queue and wake the thread. Optional pacing writes replies byte by byte at
 * the terminal's configured character time and holds them back while a request would still be on
 * the wire. Hang-ups may be requested from any thread, but only the device thread carries them out
 * and closes the master while running.
 */
#include "sim/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nimbal::sim {

namespace {

[[noreturn]] void sys_fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

PtyDevice::PtyDevice(Handler handler) {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) sys_fail("openpty");
  // The library gets a name of this device alone: the kernel hands a freed
  // /dev/pts number to the next terminal of any process, so a library that
  // reopens the path after a hang-up would reach another test's device.
  static std::atomic<unsigned> seq{0};
  // The process id and a counter keep each device's link name distinct both across processes and
  // within one process.
  std::string link = "/tmp/nimbal-pty-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  ::unlink(link.c_str());
  // If the link cannot be made, the real /dev/pts name is used and link_ stays empty, so nothing
  // is unlinked later.
  if (::symlink(name, link.c_str()) == 0) {
    link_ = link;
    path_ = link;
  } else {
    path_ = name;
  }
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) sys_fail("tcgetattr");
  ::cfmakeraw(&t);
  if (::tcsetattr(slave_, TCSANOW, &t) != 0) sys_fail("tcsetattr");
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Writing to this eventfd wakes poll whenever the queue, pacing, pause or hang-up state changes.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) sys_fail("eventfd");
  // The handler is held through a shared_ptr so that on_received can call its own copy outside the
  // lock while set_handler replaces it.
  if (handler) handler_ = std::make_shared<Handler>(std::move(handler));
  thread_ = std::thread([this] { run(); });
}

PtyDevice::~PtyDevice() {
  {
    std::lock_guard lk(mu_);
    // stop_ is set under the lock and followed by a wake, so the thread sees it on its next pass;
    // the join comes before the close so the thread never polls a closed descriptor.
    stop_ = true;
  }
  wake();
  thread_.join();
  std::lock_guard lk(mu_);
  close_pty_locked();
  ::close(wake_fd_);
}

void PtyDevice::wake() const {
  uint64_t one = 1;
  // The result is ignored, since any non-zero counter makes poll report the eventfd readable.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void PtyDevice::close_pty_locked() {
  remove_link();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

void PtyDevice::remove_link() {
  if (!link_.empty()) ::unlink(link_.c_str());
}

void PtyDevice::finish_hang_up_locked() {
  remove_link();
  ::close(master_);
  master_ = -1;
  // The slave's hang-up completes asynchronously; until then its reads fail
  // with EIO, afterwards they report end of stream. Wait for the latter.
  ::fcntl(slave_, F_SETFL, ::fcntl(slave_, F_GETFL) | O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint8_t b;
  // Checks every millisecond for up to two seconds until read returns 0; an EIO or EAGAIN result
  // keeps it waiting.
  while (::read(slave_, &b, 1) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(1));
  ::close(slave_);
  slave_ = -1;
}

void PtyDevice::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

void PtyDevice::set_reply_delay(milliseconds delay) {
  std::lock_guard lk(mu_);
  reply_delay_ = delay;
}

void PtyDevice::set_silent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}

void PtyDevice::set_line_rate(uint32_t bits_per_second) {
  std::lock_guard lk(mu_);
  line_rate_ = bits_per_second;
}

bool PtyDevice::at_line_rate_locked() const {
  // Requests are dropped while the master's output rate differs from line_rate_; a closed master
  // or a failed read counts as a mismatch.
  if (master_ < 0) return false;
  try {
    return read_line_settings(master_).output_rate == line_rate_;
  } catch (const std::exception&) {
    return false;
  }
}

void PtyDevice::set_paused(bool paused) {
  {
    std::lock_guard lk(mu_);
    paused_ = paused;
  }
  wake();
}

void PtyDevice::set_paced(bool paced) {
  {
    std::lock_guard lk(mu_);
    paced_ = paced;
  }
  wake();
}

size_t PtyDevice::sent_count() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::chrono::nanoseconds PtyDevice::paced_char_time() const {
  {
    std::lock_guard lk(mu_);
    if (!paced_) return {};
  }
  // Only the device thread closes the master, and only it calls this.
  LineSettings s;
  try {
    s = read_line_settings(master_);
  } catch (const std::runtime_error&) {
    return {};
  }
  if (s.output_rate == 0) return {};
  // A start bit, the data bits, an optional parity bit and one or two stop bits. With 8N1 that is
  // 10 bits, so at 115200 bit/s a character takes 10e9 / 115200 = 86805 ns.
  const int bits = 1 + s.data_bits + (s.parity ? 1 : 0) + (s.two_stop_bits ? 2 : 1);
  return std::chrono::nanoseconds(int64_t{bits} * 1'000'000'000 / s.output_rate);
}

namespace {

// Sleeps most of the way, then spins: wire times are microseconds.
void wait_until(std::chrono::steady_clock::time_point t) {
  using namespace std::chrono;
  for (auto now = steady_clock::now(); now < t; now = steady_clock::now()) {
    // Once more than 300 µs remain it sleeps until about 200 µs before the target, then spins on
    // the clock.
    if (t - now > microseconds(300)) std::this_thread::sleep_for(t - now - microseconds(200));
  }
}

}  // namespace

void PtyDevice::write_paced(int fd, Outgoing out, std::chrono::nanoseconds char_time) {
  // Each byte goes out one character time after the previous one, counted from the later of its
  // due time and now, so the first byte also waits one character time.
  const auto start = std::max(out.due, std::chrono::steady_clock::now());
  for (size_t i = out.offset; i < out.bytes.size(); ++i) {
    wait_until(start + char_time * static_cast<int64_t>(i - out.offset + 1));
    while (::write(fd, &out.bytes[i], 1) != 1) {
      // A full master is retried after a poll of up to 10 ms; any other error stops writing the
      // rest of the reply.
      if (errno != EAGAIN && errno != EINTR) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    // sent_ grows byte by byte, so a paced reply can be watched as it progresses.
    std::lock_guard lk(mu_);
    ++sent_;
  }
}

void PtyDevice::set_reply_filter(ReplyFilter filter) {
  std::lock_guard lk(mu_);
  filter_ = filter ? std::make_shared<ReplyFilter>(std::move(filter)) : nullptr;
}

void PtyDevice::send(Bytes bytes, milliseconds delay) {
  // Empty sends are dropped here, so an empty answer part queues nothing.
  if (bytes.empty()) return;
  {
    std::lock_guard lk(mu_);
    auto due = std::chrono::steady_clock::now() + delay;
    if (paced_) due = std::max(due, line_free_);  // not while a request is still arriving
    outbox_.push_back({due, std::move(bytes)});
  }
  wake();
}

bool PtyDevice::wait_sent(milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Also ends on a hang-up. The thread clears the queue when it hangs up, so the result is then
  // true, unless bytes were sent again after the hang-up.
  return cv_.wait_for(lk, timeout, [&] { return outbox_.empty() || hung_up_; }) && outbox_.empty();
}

void PtyDevice::hang_up() {
  // Blocks until the device thread has carried out the hang-up, dropping the lock around wake so
  // that thread can take it; since only the device thread sets hung_up_, code on that thread uses
  // request_hang_up instead.
  std::unique_lock lk(mu_);
  hang_up_requested_ = true;
  lk.unlock();
  wake();
  lk.lock();
  cv_.wait(lk, [&] { return hung_up_; });
}

void PtyDevice::request_hang_up() {
  {
    std::lock_guard lk(mu_);
    hang_up_requested_ = true;
  }
  wake();
}

Bytes PtyDevice::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void PtyDevice::clear_received() {
  std::lock_guard lk(mu_);
  received_.clear();
}

bool PtyDevice::wait_received(size_t count, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= count; });
}

LineSettings PtyDevice::line_settings() const {
  std::lock_guard lk(mu_);
  if (master_ < 0) throw std::runtime_error("pseudo-terminal closed");
  return read_line_settings(master_);
}

void PtyDevice::on_received(std::span<const uint8_t> chunk) {
  // Computed before mu_ is taken, because paced_char_time locks it itself.
  const std::chrono::nanoseconds char_time = paced_char_time();
  std::shared_ptr<Handler> handler;
  std::shared_ptr<ReplyFilter> filter;
  milliseconds delay;
  {
    std::lock_guard lk(mu_);
    received_.insert(received_.end(), chunk.begin(), chunk.end());
    cv_.notify_all();
    if (char_time.count() > 0) {
      // On a wire the request's bytes would still be arriving.
      line_free_ = std::max(line_free_, std::chrono::steady_clock::now()) +
                   char_time * static_cast<int64_t>(chunk.size());
    }
    if (silent_) return;
    // Bytes are still recorded but not answered while the device is silent or the terminal runs at
    // a rate other than line_rate_.
    if (line_rate_ != 0 && !at_line_rate_locked()) return;
    handler = handler_;
    filter = filter_;
    delay = reply_delay_;
  }
  if (!handler) return;
  // The handler and filter run outside the lock, so they may call send and other locking members.
  Bytes reply = (*handler)(chunk);
  if (filter) reply = (*filter)(std::move(reply));
  if (reply.empty()) return;
  std::lock_guard lk(mu_);
  auto due = std::chrono::steady_clock::now() + delay;
  // A paced reply waits both for its delay and for the end of the request's simulated
  // transmission.
  if (char_time.count() > 0) due = std::max(due, line_free_);
  outbox_.push_back({due, std::move(reply)});
}

void PtyDevice::run() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    int timeout = -1;
    bool want_out = false;
    bool want_in = false;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      // The hang-up runs here on the device thread; queued replies are discarded and waiters are
      // woken.
      if (hang_up_requested_ && !hung_up_) {
        finish_hang_up_locked();
        outbox_.clear();
        hung_up_ = true;
        cv_.notify_all();
      }
      // While paused, the master is not polled for input, so incoming bytes wait in the
      // pseudo-terminal.
      want_in = !paused_;
      if (hung_up_) {
        timeout = -1;
      } else if (!outbox_.empty()) {
        auto now = std::chrono::steady_clock::now();
        // Paced replies due within milliseconds are timed by the writer.
        if (outbox_.front().due <= now || (paced_ && outbox_.front().due - now < milliseconds(5))) {
          want_out = true;
        } else {
          // Poll sleeps until the first reply is due, rounded up to whole milliseconds so it does
          // not wake early.
          timeout = static_cast<int>(
              std::chrono::ceil<milliseconds>(outbox_.front().due - now).count());
        }
      }
    }
    int fd = hung_up_ ? -1 : master_;  // only this thread closes the master
    // After a hang-up the second entry has descriptor -1, which poll ignores, so only the eventfd
    // can wake the thread.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                     {fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    if (fd < 0) continue;
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) on_received(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    }
    if (want_out && (fds[1].revents & POLLOUT)) {
      if (const auto char_time = paced_char_time(); char_time.count() > 0) {
        // The reply stays queued until its last byte is out.
        std::unique_lock lk(mu_);
        // The front reply is copied and written without the lock, so sends and state changes can
        // go on meanwhile; it is popped only after its last byte, and only if the queue still
        // holds it.
        Outgoing out = outbox_.front();
        lk.unlock();
        write_paced(fd, std::move(out), char_time);
        lk.lock();
        if (!outbox_.empty()) outbox_.pop_front();
        if (outbox_.empty()) cv_.notify_all();
        continue;
      }
      std::lock_guard lk(mu_);
      // Without pacing, every reply already due is written in turn; a partial write keeps its
      // offset and waits for the next POLLOUT.
      while (!outbox_.empty() && outbox_.front().due <= std::chrono::steady_clock::now()) {
        Outgoing& out = outbox_.front();
        ssize_t n = ::write(fd, out.bytes.data() + out.offset, out.bytes.size() - out.offset);
        if (n <= 0) break;
        out.offset += static_cast<size_t>(n);
        sent_ += static_cast<size_t>(n);
        if (out.offset < out.bytes.size()) break;
        outbox_.pop_front();
      }
      if (outbox_.empty()) cv_.notify_all();
    }
  }
}

// Counts received bytes rather than frames, so each scripted reply is released once request_size
// more bytes have arrived, however they are split. For example, sizes 8 and 8 with chunks of 5, 6
// and 5 give no reply, then the first reply with 3 bytes left over, then the second. The state is
// shared so copies of the handler keep one position.
PtyDevice::Handler scripted_replies(std::vector<Exchange> script) {
  struct State {
    std::vector<Exchange> script;
    size_t next = 0;
    size_t pending = 0;
  };
  auto state = std::make_shared<State>(State{std::move(script)});
  return [state](std::span<const uint8_t> chunk) {
    Bytes reply;
    state->pending += chunk.size();
    while (state->next < state->script.size() &&
           state->pending >= state->script[state->next].request_size) {
      state->pending -= state->script[state->next].request_size;
      const Bytes& r = state->script[state->next++].reply;
      reply.insert(reply.end(), r.begin(), r.end());
    }
    return reply;
  };
}

}  // namespace nimbal::sim
