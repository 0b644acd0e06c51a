/*
 * Checks that serial_write_spawn returns without waiting for the port's writer, that it writes in
 * a background task, that it reports failures only through the log, and that it keeps each spawned
 * buffer in one piece on the wire. Each test talks to a PtyDevice that plays the port. Results are
 * read from the bytes the device received and from LogCapture records filtered to the serial-port
 * log target.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "links/serial_port.h"
#include "sim/pty_device.h"

using namespace nimbal;
using namespace std::chrono_literals;
using sim::Bytes;
using sim::PtyDevice;

namespace {

// Matches level, target and the exact message text, so any change in log wording fails the tests
// that use it.
bool has_record(const LogCapture& logs, Level level, std::string_view msg) {
  for (const auto& r : logs.records())
    if (r.level == level && r.target == targets::kSerialPort && r.message == msg) return true;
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

}  // namespace

TEST(SerialWriteSpawn, ReturnsAtOnceAndWritesInTheBackground) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  LogCapture logs;
  // While another thread holds the writer the call still returns at once.
  main_runtime();  // built before: its first start is not what this measures
  // The promise is fulfilled only after the holder owns the writer lock. Waiting on it before
  // spawning is what makes the spawn run against a held writer; without it the write could finish
  // first and the test would measure nothing.
  std::promise<void> held;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto busy = conn.writer->lock();
    held.set_value();
    std::this_thread::sleep_for(300ms);
    released = true;
  });
  held.get_future().wait();
  Bytes bytes = {0x01, 0x02, 0xFE};
  block_on_runtime([&] { serial_write_spawn(conn.writer, bytes); });
  // Returned while the writer was still held: the write did not wait for it.
  EXPECT_FALSE(released);
  bytes.assign(3, 0);  // the call took its own copy
  EXPECT_TRUE(has_record(logs, Level::Debug, "serial_write_spawn called with 3 bytes: [01, 02, FE]"));
  // The holder keeps the writer for 300 ms, so nothing can have reached the device yet.
  EXPECT_TRUE(dev.received().empty());
  holder.join();
  ASSERT_TRUE(dev.wait_received(3, 2000ms));
  // These are the original values, even though the caller's buffer was zeroed after the spawn.
  EXPECT_EQ(dev.received(), (Bytes{0x01, 0x02, 0xFE}));
  EXPECT_TRUE(eventually([&] { return has_record(logs, Level::Debug, "serial_write 3 bytes: [01, 02, FE]"); }));
}

TEST(SerialWriteSpawn, FailureIsOnlyLogged) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 115200);
  dev.hang_up();
  LogCapture logs;
  EXPECT_NO_THROW(block_on_runtime([&] { serial_write_spawn(conn.writer, Bytes{0x5A}); }));
  ASSERT_TRUE(eventually([&] { return has_record(logs, Level::Error, "serial_write failed: Input/output error"); }));
  size_t errors = 0;
  // Counting every Error record shows the failure is reported exactly once, with no second report
  // after the first.
  for (const auto& r : logs.records()) errors += r.level == Level::Error;
  EXPECT_EQ(errors, 1u);
}

TEST(SerialWriteSpawn, WritesOfABurstNeverInterleave) {
  PtyDevice dev;
  auto conn = connect_serial_port(dev.path(), 6'000'000);
  constexpr int kWrites = 50;
  // 50 writes of 3000 bytes give 150000 bytes in all, at 6000000 baud, to be received within 5 s.
  constexpr size_t kSize = 3000;
  block_on_runtime([&] {
    for (int i = 0; i < kWrites; ++i) serial_write_spawn(conn.writer, Bytes(kSize, static_cast<uint8_t>(i)));
  });
  ASSERT_TRUE(dev.wait_received(kWrites * kSize, 5000ms));
  Bytes got = dev.received();
  std::vector<bool> seen(kWrites, false);
  // Each write fills its 3000 bytes with its own index. Stepping by kSize and checking that every
  // byte of a block equals its first byte therefore catches two writes mixed together, and seen
  // catches a block that appears twice. The order of whole writes is not checked.
  for (size_t off = 0; off < got.size(); off += kSize) {
    uint8_t v = got[off];
    ASSERT_LT(v, kWrites);
    EXPECT_FALSE(seen[v]);
    seen[v] = true;
    for (size_t k = 0; k < kSize; ++k) ASSERT_EQ(got[off + k], v) << "write " << int(v) << " was split";
  }
}
