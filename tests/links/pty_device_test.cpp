// The simulated-device rig itself, driven through the plain slave side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "sim/pty_device.h"

using namespace std::chrono_literals;
using nimbal::sim::Bytes;
using nimbal::sim::Exchange;
using nimbal::sim::PtyDevice;

namespace {

class Slave {
 public:
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. O_NONBLOCK
  // makes each read return at once, so read() does its waiting in poll.
  explicit Slave(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~Slave() { ::close(fd_); }
  bool ok() const { return fd_ >= 0; }
  void write(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads until `n` bytes arrived or the time is up; returns what came.
  Bytes read(size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // The poll gets only the time still left, so the total wait stays within the timeout. A
      // timeout, a poll error or a read of 0 or less ends the loop with what came so far.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[256];
      ssize_t k = ::read(fd_, buf, sizeof buf);
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace

TEST(PtyDevice, ScriptedRepliesFollowTheRequestsAndTheyAreRecorded) {
  // The script answers A1 once three request bytes have arrived and B1 B2 after two more. {1, 2}
  // is short of three; {3, 4, 5} completes the first step with byte 3 and the second with bytes 4
  // and 5, so both replies come back together.
  PtyDevice dev(nimbal::sim::scripted_replies({{3, {0xA1}}, {2, {0xB1, 0xB2}}}));
  Slave s(dev.path());
  ASSERT_TRUE(s.ok());
  s.write({1, 2});
  EXPECT_TRUE(s.read(1, 50ms).empty()) << "no reply before the whole request";
  s.write({3, 4, 5});
  EXPECT_EQ(s.read(3, 1000ms), (Bytes{0xA1, 0xB1, 0xB2}));
  s.write({6});
  EXPECT_TRUE(s.read(1, 50ms).empty()) << "silent after the script";
  // Byte 6 goes unanswered but is still recorded, so received holds all six.
  ASSERT_TRUE(dev.wait_received(6, 1000ms));
  EXPECT_EQ(dev.received(), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(PtyDevice, FaultKnobs) {
  // An echo device: every received chunk is sent back unchanged, so each knob's effect shows in
  // what comes back.
  PtyDevice dev([](std::span<const uint8_t> in) { return Bytes(in.begin(), in.end()); });
  Slave s(dev.path());
  ASSERT_TRUE(s.ok());

  dev.set_reply_delay(80ms);
  auto t0 = std::chrono::steady_clock::now();
  s.write({7});
  EXPECT_EQ(s.read(1, 1000ms), Bytes{7});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);
  dev.set_reply_delay(0ms);

  // The filter drops the last reply byte and puts 0xEE in front, so the echo of {1, 2} comes back
  // as {0xEE, 1}.
  dev.set_reply_filter([](Bytes r) {
    r.pop_back();
    r.insert(r.begin(), 0xEE);
    return r;
  });
  s.write({1, 2});
  EXPECT_EQ(s.read(2, 1000ms), (Bytes{0xEE, 1}));
  dev.set_reply_filter(nullptr);

  dev.set_silent(true);
  s.write({9});
  EXPECT_TRUE(s.read(1, 50ms).empty());
  // Four bytes have come in so far (7, then 1 and 2, then 9), which shows the silenced byte was
  // received though not answered.
  EXPECT_TRUE(dev.wait_received(4, 1000ms));
  dev.set_silent(false);

  // send pushes bytes to the slave without any request to answer.
  dev.send({0xDE, 0xAD}, 30ms);
  EXPECT_EQ(s.read(2, 1000ms), (Bytes{0xDE, 0xAD}));
}

TEST(PtyDevice, HangUpEndsTheSlavesStream) {
  PtyDevice dev;
  Slave s(dev.path());
  ASSERT_TRUE(s.ok());
  dev.hang_up();
  // After hang_up the device can no longer report its line settings, and the slave sees no more
  // data.
  EXPECT_THROW(dev.line_settings(), std::runtime_error);
  EXPECT_TRUE(s.read(1, 500ms).empty());
}

// Paced, the device answers as a wire at the line's rate would: not before
// the request and the reply could have crossed it, one byte at a time.
TEST(PtyDevice, PacedRepliesTakeTheirWireTime) {
  struct Case {
    tcflag_t extra;  // stop bits (a pseudo-terminal keeps no parity)
    int bits;        // per character
  };
  // Raw mode gives 8 data bits, so with a start bit and one stop bit a character is 10 bits;
  // CSTOPB adds a second stop bit for 11.
  for (const Case c : {Case{0, 10}, Case{CSTOPB, 11}}) {
    SCOPED_TRACE(c.bits);
    PtyDevice dev(nimbal::sim::scripted_replies({{2, {1, 2, 3, 4, 5, 6}}}));
    const int fd = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    t.c_cflag |= c.extra;
    ::cfsetspeed(&t, B2400);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    dev.set_paced(true);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fd, "\x01\x02", 2), 2);
    Bytes got;
    int reads = 0;
    while (got.size() < 6) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      uint8_t buf[16];
      const ssize_t k = ::read(fd, buf, sizeof buf);
      ASSERT_GT(k, 0);
      got.insert(got.end(), buf, buf + k);
      ++reads;
    }
    // With 10 bits the lower bound is 8 × 10 × 1,000,000 / 2400 = 33,333 µs; with 11 bits it is
    // 36,666 µs.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(dev.wait_sent(5000ms));
    EXPECT_EQ(dev.sent_count(), 6u);
    // Several reads show that the six reply bytes were spaced out rather than delivered in one
    // burst.
    EXPECT_GT(reads, 1) << "the bytes trickle in";
    // Two request and six reply characters at 2400 bit/s.
    EXPECT_GE(elapsed, std::chrono::microseconds(8 * c.bits * 1'000'000 / 2400));
  }
}
