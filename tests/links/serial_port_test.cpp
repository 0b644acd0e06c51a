/*
 * Exercises the serial-port layer against a PtyDevice: opening with raw 8N1 settings and exclusive
 * locking, reads and writes on a stream bounded by deadlines and tokens, the write-allowance and
 * drain arithmetic, the logging serial_write helpers, and listen_serial_stream. The listener reads
 * in a loop and hands each chunk to a callback until it is cancelled, reaches end of stream,
 * fails, or its callback throws. connect_serial_port gives a reader half and a writer half of one
 * port, and the port stays locked until every half and every copy of a stream is gone. Log checks
 * compare exact messages under the serial targets, so the text constants here must match the
 * library's.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/serial_port.h"
#include "sim/pty_device.h"
#include "support/child.h"

using namespace nimbal;
using namespace std::chrono_literals;
using sim::Bytes;
using sim::PtyDevice;

namespace {

// The refusal text for a held port; the system's error text follows it after a colon.
constexpr const char* kExclusiveLockText = "Unable to acquire exclusive lock on serial port";
// The exact log text of the listener's cancel and end-of-stream lines, compared verbatim.
constexpr const char* kCancelLine = "收到 cancel 信号，listen_serial_stream 退出...";
constexpr const char* kEofLine = "serial_read EOF，end of stream";

Bytes pattern(size_t n) {
  Bytes b(n);
  // The i/256 term shifts each 256-byte block, so i=256 gives 1 where i=0 gave 0, and a lost or
  // repeated block changes the data.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
  return b;
}

// The messages logged under one target, in order.
std::vector<std::string> lines_of(const LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

// True when one record matches the level, target and message exactly.
bool has_record(const LogCapture& logs, Level level, std::string_view target, std::string_view msg) {
  for (const auto& r : logs.records())
    if (r.level == level && r.target == target && r.message == msg) return true;
  return false;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 2000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Returns the error text of a failed open, or an empty string when the open succeeds. The returned
// stream is dropped at once, so a successful call leaves the port free again.
std::string open_error(const std::string& path, uint32_t rate) {
  try {
    open_serial_port(path, rate);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Puts the slave into a cooked, non-8N1 state, so the test sees what the open changes.
void spoil_line(const std::string& path) {
  // Every setting below is the opposite of what open_serial_port must set, except HUPCL, which the
  // open leaves alone.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  t.c_iflag |= ICRNL | IXON | IXOFF;
  t.c_oflag |= OPOST;
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_cflag &= ~(CSIZE | CLOCAL | CREAD);
  t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
  // VMIN 5 and VTIME 3 would make reads wait for bytes; the open must reset both to 0.
  t.c_cc[VMIN] = 5;
  t.c_cc[VTIME] = 3;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  ::close(fd);
}

// Collects the chunks a listener hands over.
struct Chunks {
  // The listener calls in from its own thread, so every field is touched only under mu. The
  // callback captures this, so a Chunks must outlive any listener it feeds.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> chunks;
  size_t total = 0;

  SerialDataFn fn() {
    return [this](std::vector<uint8_t> c) {
      std::lock_guard lk(mu);
      total += c.size();
      chunks.push_back(std::move(c));
      cv.notify_all();
    };
  }
  // Returns false if fewer than n bytes arrived within the timeout.
  bool wait_total(size_t n, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return total >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return chunks.size();
  }
};

}  // namespace

// ---- opening ---------------------------------------------------------------

class SerialOpenAtRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SerialOpenAtRate, SetsRaw8N1AtTheRateAndCarriesBytes) {
  const uint32_t rate = GetParam();
  PtyDevice dev;
  // Spoiling the line first proves that each setting checked below comes from the open, not from
  // the pseudo-terminal's defaults.
  spoil_line(dev.path());
  LogCapture logs;

  // The rates include 5,000,000 and 6,000,000, and both the input and the output rate must come
  // out equal to the request.
  SerialStreamPtr port = open_serial_port(dev.path(), rate);

  EXPECT_TRUE(has_record(logs, Level::Debug, targets::kSerialBase,
                         fmt::format("opening serial_port: {}, baudrate: {}", dev.path(), rate)));
  sim::LineSettings s = dev.line_settings();
  EXPECT_EQ(s.output_rate, rate);
  EXPECT_EQ(s.input_rate, rate);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_FALSE(s.parity);
  EXPECT_FALSE(s.two_stop_bits);
  EXPECT_FALSE(s.rts_cts);
  EXPECT_FALSE(s.xon_xoff);
  EXPECT_TRUE(s.ignore_modem_lines);
  EXPECT_TRUE(s.receiver_on);
  EXPECT_FALSE(s.canonical);
  EXPECT_FALSE(s.echo);
  EXPECT_FALSE(s.signals);
  EXPECT_FALSE(s.output_processing);
  EXPECT_FALSE(s.cr_translation);
  // VMIN and VTIME at 0 make a read return at once with whatever is there, so waiting is left to
  // the stream's deadlines.
  EXPECT_EQ(s.vmin, 0);
  EXPECT_EQ(s.vtime, 0);
  EXPECT_TRUE(s.hang_up_on_close) << "modem-line settings are left as they were";

  // Bytes that need raw mode (CR, XON/XOFF, ^C) pass unchanged both ways.
  const Bytes out = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x00, 0xFF};
  port->write_all(out, SerialClock::now() + 1s);
  ASSERT_TRUE(dev.wait_received(out.size(), 2000ms));
  EXPECT_EQ(dev.received(), out);

  dev.send({0x0D, 0x03, 0x7F, 0x11});
  Bytes in(16);
  // The read returns as soon as the four bytes are in, though the buffer holds 16; r.count tells
  // how many were filled.
  ReadResult r = port->read(in, SerialClock::now() + 2s);
  ASSERT_EQ(r.outcome, ReadOutcome::Data);
  in.resize(r.count);
  EXPECT_EQ(in, (Bytes{0x0D, 0x03, 0x7F, 0x11}));
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialOpenAtRate, ::testing::Values(115200u, 5'000'000u, 6'000'000u));

TEST(SerialOpen, DiscardsWhatWasPendingBeforeTheOpen) {
  PtyDevice dev;
  // wait_sent and the short sleep let the bytes reach the port's input queue before the open, so
  // the open is what discards them.
  dev.send({1, 2, 3, 4});
  ASSERT_TRUE(dev.wait_sent(2000ms));
  std::this_thread::sleep_for(20ms);

  SerialStreamPtr port = open_serial_port(dev.path(), 115200);
  Bytes in(16);
  EXPECT_EQ(port->read(in, SerialClock::now() + 100ms).outcome, ReadOutcome::TimedOut);
}

TEST(SerialOpen, MissingDeviceReportsTheSystemText) {
  LogCapture logs;
  // The refusal carries the system's text for a missing path, and the opening line is logged
  // before the attempt fails.
  EXPECT_EQ(open_error("/dev/nimbal-no-such-port", 115200), "No such file or directory");
  EXPECT_TRUE(has_record(logs, Level::Debug, targets::kSerialBase,
                         "opening serial_port: /dev/nimbal-no-such-port, baudrate: 115200"));
}

TEST(SerialOpen, HeldPortIsRefusedUntilEveryHolderClosedIt) {
  PtyDevice dev;
  LogCapture logs;
  auto conn = connect_serial_port(dev.path(), 115200);
  EXPECT_TRUE(has_record(logs, Level::Info, targets::kSerialPort,
                         fmt::format("Connected to port: {}", dev.path())));

  // The lock text is followed by the system's busy text.
  const std::string expected = std::string(kExclusiveLockText) + ": Device or resource busy";
  std::string err = open_error(dev.path(), 115200);
  EXPECT_EQ(err, expected);
  EXPECT_NE(err.find("busy"), std::string::npos);

  // Another process using the library is refused the same way.
  fflush(stdout);  // the child must not repeat what the test runner buffered
  // The child runs in /tmp and writes the refusal text to its standard output for the parent to
  // compare.
  auto child = nimbal::testing::run_in_child("/tmp", [&] {
    std::string e = open_error(dev.path(), 115200);
    fputs(e.c_str(), stdout);
    fflush(stdout);
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, expected);

  // The reader alone still holds the port.
  conn.writer.reset();
  EXPECT_EQ(open_error(dev.path(), 115200), expected);
  conn.reader.reset();

  // Once both halves are gone, a new open succeeds, here at 6,000,000.
  SerialStreamPtr again = open_serial_port(dev.path(), 6'000'000);
  SerialStreamPtr copy = again;
  again.reset();
  EXPECT_EQ(open_error(dev.path(), 115200), expected) << "a copy of the stream still holds it";
  copy.reset();
  // With the last copy dropped the port is free, so open_error reports success.
  EXPECT_EQ(open_error(dev.path(), 115200), "");
}

// The exclusive-use flag of the terminal behind `fd` (1 or 0).
int exclusive_use(int fd) {
  // Starts at -1 so that a failing ioctl shows as neither 1 nor 0.
  int on = -1;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &on), 0);
  return on;
}

// An advisory lock `op` taken through a descriptor of its own: 0 when it is
// granted, else the errno of the open or of the lock.
int lock_from_elsewhere(const std::string& path, int op) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  // LOCK_NB makes a held lock fail at once with an errno rather than block the test.
  int err = ::flock(fd, op | LOCK_NB) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST(SerialOpen, HolderKeepsItsUseAndLockWhateverARefusedOpenerTries) {
  struct Case {
    const char* name;
    bool exclusive;       // opened for the ZQWL adapter
    int excl_flag;        // exclusive use of the holder's port
    bool shared_granted;  // a shared lock from another descriptor
  };
  const Case cases[] = {
      {"shared", false, 0, true},
      {"exclusive", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyDevice dev;
    // The shared holder leaves exclusive use off, so other descriptors can still take shared
    // locks. The exclusive holder also turns exclusive use on, so others are refused at the open
    // or, for root, at the lock.
    SerialStreamPtr holder = c.exclusive ? open_serial_port_exclusive(dev.path(), 115200)
                                         : open_serial_port(dev.path(), 115200);
    EXPECT_EQ(exclusive_use(holder->fd()), c.excl_flag);
    // Without exclusive use another descriptor opens (root opens regardless);
    // the holder's lock then decides.
    int shared = lock_from_elsewhere(dev.path(), LOCK_SH);
    EXPECT_EQ(shared == 0, c.shared_granted) << std::strerror(shared);
    int excl = lock_from_elsewhere(dev.path(), LOCK_EX);
    // An exclusive lock from elsewhere is refused in both cases, either by the lock or by the busy
    // open.
    EXPECT_TRUE(excl == EWOULDBLOCK || excl == EBUSY) << std::strerror(excl);

    // Refused openers of either kind leave the holder's port as it was.
    EXPECT_NE(open_error(dev.path(), 115200), "");
    // Both refused attempts must leave the holder's exclusive-use flag and lock as they were, so a
    // failing open does not undo settings on the shared terminal.
    EXPECT_THROW(open_serial_port_exclusive(dev.path(), 115200), Error);
    EXPECT_EQ(exclusive_use(holder->fd()), c.excl_flag);
    EXPECT_EQ(lock_from_elsewhere(dev.path(), LOCK_SH) == 0, c.shared_granted);
  }
}

// ---- stream reads and writes -----------------------------------------------

TEST(SerialStream, ReadWaitsForItsDeadlineOrForBytes) {
  PtyDevice dev;
  SerialStreamPtr port = open_serial_port(dev.path(), 115200);
  Bytes in(8);

  auto t0 = SerialClock::now();
  // With no bytes the read waits until its deadline, at least the 80ms, and reports TimedOut.
  EXPECT_EQ(port->read(in, t0 + 80ms).outcome, ReadOutcome::TimedOut);
  EXPECT_GE(SerialClock::now() - t0, 80ms);

  dev.send({9, 8, 7}, 30ms);
  // The read returns with 3 bytes as soon as they come, without waiting to fill the 8-byte buffer.
  ReadResult r = port->read(in, SerialClock::now() + 2s);
  ASSERT_EQ(r.outcome, ReadOutcome::Data);
  EXPECT_EQ(r.count, 3u);
}

TEST(SerialStream, CancellationEndsWaitsAndIsPickedFairlyAgainstReadyBytes) {
  PtyDevice dev;
  SerialStreamPtr port = open_serial_port(dev.path(), 115200);
  CancellationToken token;
  Bytes in(1);

  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  // With no deadline, only the token, cancelled from another thread after 30ms, can end this read.
  EXPECT_EQ(port->read(in, kNoDeadline, &token).outcome, ReadOutcome::Cancelled);
  canceller.join();

  // Bytes ready and the token cancelled: neither side always wins.
  dev.send(pattern(400));
  ASSERT_TRUE(dev.wait_sent(2000ms));
  std::this_thread::sleep_for(20ms);
  int data = 0;
  int cancelled = 0;
  // The token stays cancelled while 400 bytes wait, read one at a time. Since data can never reach
  // 400, the loop runs all 300 times, and each outcome must win more than 30 of them.
  for (int i = 0; i < 300 && data < 400; ++i) {
    ReadResult r = port->read(in, kNoDeadline, &token);
    (r.outcome == ReadOutcome::Data ? data : cancelled)++;
  }
  EXPECT_GT(data, 30);
  EXPECT_GT(cancelled, 30);
}

TEST(SerialStream, LargeWritesArriveWholeAndInOrder) {
  PtyDevice dev;
  SerialStreamPtr port = open_serial_port(dev.path(), 6'000'000);
  // 200,000 patterned bytes at 6,000,000 with a 10s deadline must arrive complete and in order.
  const Bytes big = pattern(200'000);
  port->write_all(big, SerialClock::now() + 10s);
  ASSERT_TRUE(dev.wait_received(big.size(), 5000ms));
  EXPECT_EQ(dev.received(), big);
}

TEST(SerialStream, StalledDeviceEndsAWriteAtItsDeadlineOrOnCancel) {
  PtyDevice dev;
  // A paused device reads nothing, so a 1,000,000-byte write cannot finish.
  dev.set_paused(true);
  SerialStreamPtr port = open_serial_port(dev.path(), 115200);
  const Bytes big = pattern(1'000'000);
  try {
    port->write_all(big, SerialClock::now() + 100ms);
    FAIL() << "write to a stalled device returned";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "serial write timed out");
  }
  CancellationToken token;
  // A token that is already cancelled ends the write even with no deadline.
  token.cancel();
  try {
    port->write_all(big, kNoDeadline, &token);
    FAIL() << "write to a stalled device returned";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "serial write cancelled");
  }
}

TEST(SerialStream, WriteAllowanceIsAGracePeriodPlusTwiceTheWireTime) {
  using std::chrono::microseconds;
  struct Case {
    size_t count;
    uint32_t rate;
    microseconds wire;
  };
  // Wire time is count × 10 bits ÷ rate in whole microseconds: 1152 at 115200 is 100,000, 600 at
  // 6,000,000 is 1,000, 1 at 9600 is 1,041.67 cut to 1,041, and 3 at rate 0, taken as 1, is
  // 30,000,000. The allowance adds 5s to twice that, which is 5.2s for the 1152-byte case.
  const Case cases[] = {
      {0, 115200, microseconds(0)},
      {1152, 115200, microseconds(100'000)},      // ten bits a byte
      {600, 6'000'000, microseconds(1'000)},
      {1, 9600, microseconds(1'041)},             // rounded down
      {3, 0, microseconds(30'000'000)},           // rate 0 counts as 1 bit/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " bytes at " << c.rate);
    EXPECT_EQ(serial_wire_time(c.count, c.rate), c.wire);
    EXPECT_EQ(serial_write_allowance(c.count, c.rate), microseconds(5'000'000) + 2 * c.wire);
  }

  PtyDevice dev;
  SerialStreamPtr port = open_serial_port(dev.path(), 115200);
  auto before = SerialClock::now();
  // write_deadline uses the port's own rate, so the deadline must fall between the two clock
  // readings plus the 1152-byte allowance.
  auto deadline = port->write_deadline(1152);
  auto after = SerialClock::now();
  EXPECT_GE(deadline, before + serial_write_allowance(1152, 115200));
  EXPECT_LE(deadline, after + serial_write_allowance(1152, 115200));
}

// Draining looks at the output queue until it is empty or the deadline passed.
TEST(SerialStream, DrainWaitEndsWhenTheQueueEmptiesOrAtItsDeadline) {
  struct Case {
    const char* name;
    std::vector<size_t> queue;  // what each look reports; the last repeats
    bool past_deadline;
    bool drained;
    size_t looks;
  };
  const Case cases[] = {
      {"empties", {300, 120, 1, 0}, false, true, 4},
      {"empty at once", {0}, true, true, 1},
      {"stalled, deadline passed", {50}, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t looks = 0;
    // Each look returns the next queued value, repeats the last one once the list runs out, and
    // counts the looks.
    auto queued = [&] {
      size_t v = c.queue[std::min(looks, c.queue.size() - 1)];
      ++looks;
      return v;
    };
    auto deadline = c.past_deadline ? SerialClock::now() - 1ms : kNoDeadline;
    // The queue is looked at before the deadline is checked. An empty queue counts as drained even
    // past the deadline, and a non-empty one past it fails after that single look; 300, 120, 1, 0
    // takes four looks.
    EXPECT_EQ(wait_output_drained(queued, deadline, 6'000'000), c.drained);
    EXPECT_EQ(looks, c.looks);
  }

  // A queue that never empties ends at a deadline still ahead when the wait began.
  EXPECT_FALSE(wait_output_drained([] { return size_t{10}; }, SerialClock::now() + 30ms, 6'000'000));
}

TEST(SerialStream, FlushReturnsOnceTheBytesLeft) {
  PtyDevice dev;
  SerialStreamPtr port = open_serial_port(dev.path(), 115200);
  // The write gets the allowance for its 3 bytes, and flush must return both with and without a
  // deadline, leaving nothing queued.
  port->write_all(Bytes{1, 2, 3}, port->write_deadline(3));
  port->flush();
  port->flush(SerialClock::now());
  EXPECT_EQ(port->output_queued(), 0u);
  ASSERT_TRUE(dev.wait_received(3, 2000ms));
}

// ---- serial_write and serial_write_then_wait ------------------------------

TEST(SerialWrite, WritesAndLogsTheBytes) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  LogCapture logs;

  // The log line gives the count and the bytes as two-digit hex in brackets.
  serial_write(conn.writer, Bytes{0x5A, 0x01, 0xA5});
  ASSERT_TRUE(dev.wait_received(3, 2000ms));
  EXPECT_EQ(dev.received(), (Bytes{0x5A, 0x01, 0xA5}));
  EXPECT_TRUE(has_record(logs, Level::Debug, targets::kSerialPort, "serial_write 3 bytes: [5A, 01, A5]"));

  // An empty write still logs, with empty brackets, and sends nothing; the sleep gives any stray
  // bytes time to show up.
  serial_write(conn.writer, Bytes{});
  EXPECT_TRUE(has_record(logs, Level::Debug, targets::kSerialPort, "serial_write 0 bytes: []"));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(dev.received().size(), 3u);
}

TEST(SerialWrite, FailedWriteReturnsTheErrorAndLogsNothing) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  // After a hang-up the write fails with the system's I/O error text, and the success line is not
  // logged.
  dev.hang_up();
  LogCapture logs;
  try {
    serial_write(conn.writer, Bytes{1, 2});
    FAIL() << "write after a hang-up succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Input/output error");
  }
  EXPECT_TRUE(lines_of(logs, targets::kSerialPort).empty());
}

TEST(SerialWrite, ThenWaitPausesFiftyMillisecondsAfterASuccessfulWriteOnly) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);

  auto t0 = std::chrono::steady_clock::now();
  // The pause comes after the write, so the call takes at least 50ms even though the bytes left
  // before it.
  serial_write_then_wait(conn.writer, Bytes{0xAA, 0x55});
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 50ms);
  // The bytes were written before the pause; the device's reader thread may
  // still be on its way to them.
  ASSERT_TRUE(dev.wait_received(2, 5s)) << "the bytes never reached the device";
  EXPECT_EQ(dev.received(), (Bytes{0xAA, 0x55}));

  // A failed write returns its error; nothing more reached the device.
  dev.hang_up();
  EXPECT_THROW(serial_write_then_wait(conn.writer, Bytes{1}), Error);
  EXPECT_EQ(dev.received(), (Bytes{0xAA, 0x55}));
}

TEST(SerialWrite, ReaderAndWriterWorkAtTheSameTime) {
  PtyDevice dev([](std::span<const uint8_t> in) { return Bytes(in.begin(), in.end()); });
  auto conn = connect_serial_port(dev.path(), 5'000'000);

  // A reader blocked in a read must not hold up the writer of the same stream.
  auto reading = std::async(std::launch::async, [&] {
    auto lock = conn.reader->lock();
    Bytes in(4);
    return lock.read(in, SerialClock::now() + 3s);
  });
  std::this_thread::sleep_for(30ms);
  serial_write(conn.writer, Bytes{7, 7});
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  ReadResult r = reading.get();
  EXPECT_EQ(r.outcome, ReadOutcome::Data);
}

// ---- listen_serial_stream ---------------------------------------------------

TEST(SerialListener, DeliversTenThousandBytesInOrderInChunksOfAtMost4096) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 6'000'000);
  auto token = std::make_shared<CancellationToken>();
  Chunks got;
  LogCapture logs;
  // The listener gets its own share of the reader half, the callback and the token.
  std::thread listener(listen_serial_stream, conn.reader, got.fn(), token);

  const Bytes data = pattern(10'000);
  dev.send(data);
  ASSERT_TRUE(got.wait_total(data.size()));
  token->cancel();
  listener.join();

  Bytes joined;
  // The expected lines are the start line, one serial_read line per chunk with its size in
  // delivery order, then the cancel and exit lines.
  std::vector<std::string> expected_lines = {"listen_serial_stream started"};
  for (const auto& c : got.chunks) {
    EXPECT_GT(c.size(), 0u);
    EXPECT_LE(c.size(), 4096u);
    joined.insert(joined.end(), c.begin(), c.end());
    expected_lines.push_back(fmt::format("serial_read {} bytes", c.size()));
  }
  EXPECT_EQ(joined, data);
  // 10,000 bytes cannot fit in two chunks of at most 4096, so there must be at least three.
  EXPECT_GE(got.chunks.size(), 3u);
  expected_lines.push_back(kCancelLine);
  expected_lines.push_back("listen_serial_stream exited");
  EXPECT_EQ(lines_of(logs, targets::kSerialPort), expected_lines);
}

TEST(SerialListener, CancelEndsItWithoutFurtherCallsAndReleasesEverything) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  auto token = std::make_shared<CancellationToken>();
  // alive is captured only by the callback, so its use count shows whether the listener still
  // holds the callback.
  auto alive = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  LogCapture logs;

  SerialDataFn on_data = [alive, &calls](std::vector<uint8_t>) { calls++; };
  auto done = std::async(std::launch::async, listen_serial_stream, conn.reader, std::move(on_data), token);
  ASSERT_TRUE(eventually([&] { return logs.contains("listen_serial_stream started"); }));
  dev.send({1, 2, 3});
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));

  token->cancel();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(lines_of(logs, targets::kSerialPort),
            (std::vector<std::string>{"listen_serial_stream started", "serial_read 3 bytes", kCancelLine,
                                      "listen_serial_stream exited"}));
  EXPECT_TRUE(has_record(logs, Level::Debug, targets::kSerialPort, kCancelLine));
  // After returning, the listener keeps neither the callback nor the token.
  EXPECT_EQ(alive.use_count(), 1) << "the on-data function was dropped";
  EXPECT_EQ(token.use_count(), 1) << "the token was dropped";

  // Bytes sent after the cancel never reach the callback.
  dev.send({4, 5, 6});
  ASSERT_TRUE(dev.wait_sent(1000ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);

  // The reader's lock is free again and the unread bytes stayed with the port.
  auto reading = std::async(std::launch::async, [&] {
    auto lock = conn.reader->lock();
    Bytes in(8);
    // A one-second deadline is enough because the three bytes are already waiting.
    ReadResult r = lock.read(in, SerialClock::now() + 1s);
    in.resize(r.count);
    return in;
  });
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reading.get(), (Bytes{4, 5, 6}));

  // Once the caller lets go of its halves, the port is closed.
  conn = {};
  // open_error returns empty here, which shows the listener kept no share of the port.
  EXPECT_EQ(open_error(dev.path(), 115200), "");
}

TEST(SerialListener, CancelBeforeAnyByteEndsIt) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  auto token = std::make_shared<CancellationToken>();
  // A token cancelled before the call ends the listener before any read delivers a chunk.
  token->cancel();
  std::atomic<int> calls{0};
  LogCapture logs;
  listen_serial_stream(conn.reader, [&](std::vector<uint8_t>) { calls++; }, token);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(lines_of(logs, targets::kSerialPort),
            (std::vector<std::string>{"listen_serial_stream started", kCancelLine,
                                      "listen_serial_stream exited"}));
}

// An on-data function that throws ends the listener like a read error.
TEST(SerialListener, FailingOnDataFunctionEndsItWithItsExitLine) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  auto token = std::make_shared<CancellationToken>();
  auto alive = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  LogCapture logs;
  // The throw ends the listener after the first chunk. It is caught and logged at Error, and
  // listen_serial_stream itself returns normally.
  SerialDataFn on_data = [alive, &calls](std::vector<uint8_t>) {
    calls++;
    throw Error("chunk refused");
  };
  auto done = std::async(std::launch::async, listen_serial_stream, conn.reader, std::move(on_data), token);
  dev.send({1, 2, 3});
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(lines_of(logs, targets::kSerialPort),
            (std::vector<std::string>{"listen_serial_stream started", "serial_read 3 bytes",
                                      "serial data handler failed: chunk refused", "listen_serial_stream exited"}));
  EXPECT_TRUE(has_record(logs, Level::Error, targets::kSerialPort, "serial data handler failed: chunk refused"));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(alive.use_count(), 1) << "the on-data function was dropped";
  EXPECT_EQ(token.use_count(), 1) << "the token was dropped";

  // The reader is free again.
  dev.send({4});
  // Taking the lock here would block if the listener still held it.
  auto lock = conn.reader->lock();
  Bytes in(4);
  EXPECT_EQ(lock.read(in, SerialClock::now() + 2s).outcome, ReadOutcome::Data);
}

// A far end that hangs up while the listener is busy with a chunk: its next
// read reports the end of the stream.
class SerialListenerHangUp : public ::testing::TestWithParam<bool> {};

TEST_P(SerialListenerHangUp, FarEndHangingUpEndsItAtEndOfStream) {
  const bool with_token = GetParam();
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  // The listener runs both with a token and with a null one, and end of stream ends it either way.
  auto token = with_token ? std::make_shared<CancellationToken>() : nullptr;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  LogCapture logs;
  auto done = std::async(std::launch::async, listen_serial_stream, conn.reader,
                         [&, released](std::vector<uint8_t>) {
                           calls++;
                           released.wait();
                         },
                         token);
  dev.send({0x42});
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  dev.hang_up();
  release.set_value();

  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(lines_of(logs, targets::kSerialPort),
            (std::vector<std::string>{"listen_serial_stream started", "serial_read 1 bytes", kEofLine,
                                      "listen_serial_stream exited"}));
  EXPECT_TRUE(has_record(logs, Level::Warn, targets::kSerialPort, kEofLine));
  EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(TokenOrNone, SerialListenerHangUp, ::testing::Bool());

// A hang-up while the listener waits: depending on how far the system got
// with the hang-up, the wait ends in end of stream or in an I/O error.
TEST(SerialListener, FarEndHangingUpWhileItWaitsEndsIt) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  auto token = std::make_shared<CancellationToken>();
  LogCapture logs;
  auto done = std::async(std::launch::async, listen_serial_stream, conn.reader,
                         [](std::vector<uint8_t>) {}, token);
  ASSERT_TRUE(eventually([&] { return logs.contains("listen_serial_stream started"); }));
  std::this_thread::sleep_for(20ms);
  dev.hang_up();

  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  auto lines = lines_of(logs, targets::kSerialPort);
  // Exactly one line falls between the start and exit lines: the end-of-stream warning or the read
  // error, depending on how far the hang-up got.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "listen_serial_stream started");
  EXPECT_TRUE(has_record(logs, Level::Warn, targets::kSerialPort, kEofLine) ||
              has_record(logs, Level::Error, targets::kSerialPort,
                         "failed to read from serial: Input/output error"))
      << lines[1];
  EXPECT_EQ(lines[2], "listen_serial_stream exited");
}
