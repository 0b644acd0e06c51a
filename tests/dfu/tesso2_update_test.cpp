// Second-generation firmware updates end to end, against the simulated
// bootloader: over Modbus RTU on a pseudo-terminal, over CAN FD and over
// CAN 2.0 behind the host's CAN callbacks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_control.h"
#include "dfu/dfu_tesso2.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "foundation/ota_flag.h"
#include "links/halvex/driver.h"
#include "links/serial_port.h"
#include "links/zqwl/zqwl_driver.h"
#include "sim/halvex_adapter.h"
#include "sim/tesso2_hands.h"
#include "sim/zqwl_adapter_sim.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;

// What the observers of one update saw; waits for its end.
struct Seen {
  // Guards states and progress: the observers can be called on the update's own thread while the
  // test thread reads, and tests that wait on cv directly must hold it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DfuState> states;
  std::vector<float> progress;

  // The returned observer captures this, so the Seen must outlive the update. Each state is
  // appended under the lock and notify_all wakes wait_end, wait_progress and any test waiting on
  // cv.
  DfuStateObserver on_state() {
    return [this](DfuState s) {
      std::lock_guard l(mu);
      states.push_back(s);
      cv.notify_all();
    };
  }
  // Same as on_state, but for progress values, which wait_progress counts.
  DfuProgressObserver on_progress() {
    return [this](float p) {
      std::lock_guard l(mu);
      progress.push_back(p);
      cv.notify_all();
    };
  }
  // The final state, once one is seen (nothing after a generous wait).
  std::optional<DfuState> wait_end() {
    std::unique_lock l(mu);
    // Only the latest state decides, so the wait ends as soon as Completed or Aborted is the last
    // one recorded.
    auto ended = [&] {
      return !states.empty() && (states.back() == DfuState::Completed || states.back() == DfuState::Aborted);
    };
    // wait_for with a predicate returns false only if the predicate is still false after 30 s. The
    // nullopt then compares unequal to any expected state, so the test fails instead of hanging.
    if (!cv.wait_for(l, 30s, ended)) return std::nullopt;
    return states.back();
  }
  // True once at least n progress values have arrived, false if 30 s pass first.
  bool wait_progress(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return progress.size() >= n; });
  }
  // Returns a copy taken under the lock, so callers can inspect it without holding mu.
  std::vector<DfuState> all_states() {
    std::lock_guard l(mu);
    return states;
  }
  std::vector<float> all_progress() {
    std::lock_guard l(mu);
    return progress;
  }
};

// Writes size pseudo-random bytes to a fresh temporary file and keeps the same bytes in memory, so
// a test can compare them with the image the bootloader stored. Equal size and seed give equal
// bytes; the destructor deletes the file.
class ImageFile {
 public:
  explicit ImageFile(size_t size, uint32_t seed = 7) {
    // mkstemp rewrites the six X characters in place, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/nimbal_fw_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::mt19937 rng(seed);
    bytes_.resize(size);
    // Each byte is the low 8 bits of one 32-bit draw.
    for (auto& b : bytes_) b = static_cast<uint8_t>(rng());
    ::write(fd, bytes_.data(), bytes_.size());
    ::close(fd);
  }
  ~ImageFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
};

// Each test updates its own slave id, so state left by one test never
// meets another.
uint8_t next_slave() {
  // Ids cycle within 1..15: the first call gives 1 % 15 + 1 = 2, and 15 wraps to 15 % 15 + 1 = 1.
  // They stay valid for CAN 2.0, which refuses ids above 15, and they repeat after fifteen calls.
  static uint8_t id = 1;
  id = static_cast<uint8_t>(id % 15 + 1);
  return id;
}

// Turns a thrown std::exception into its message, and no exception into "no error", so tests can
// compare outcomes with EXPECT_EQ.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The port opens again once the update's listener has let it go.
bool port_reopens(const std::string& path) {
  // Up to 300 tries 20 ms apart, about 6 s in all. Only Error is caught; any other exception
  // leaves the loop.
  for (int i = 0; i < 300; ++i) {
    try {
      // The opened port is discarded at once; only the success of the open matters.
      open_serial_port(path, 115200);
      return true;
    } catch (const Error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

// The state sequence every successful update is expected to report, in this order.
const std::vector<DfuState> kFullRun = {DfuState::Starting, DfuState::Started, DfuState::Transfer,
                                        DfuState::Completed};

// Progress must rise strictly and end exactly at 1.0. ASSERT_FALSE here returns only from this
// helper, so the calling test goes on.
void expect_rising_to_one(const std::vector<float>& p) {
  ASSERT_FALSE(p.empty());
  for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << i;
  EXPECT_EQ(p.back(), 1.0f);
}

// The 130-byte image goes as chunks of 60, 60 and 10. Progress then appears from the second chunk
// on, as bytes sent over the total: 120/130 and then 130/130 = 1.0.
TEST(Tesso2SerialUpdate, RunsToCompletionAndStoresTheImage) {
  const uint8_t slave = next_slave();
  sim::Tesso2SerialHand hand(slave);
  ImageFile file(130);
  LogCapture log;
  Seen seen;
  DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
  start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress());
  ASSERT_EQ(seen.wait_end(), DfuState::Completed);

  EXPECT_EQ(seen.all_states(), kFullRun);
  EXPECT_EQ(seen.all_progress(), (std::vector<float>{120.0f / 130.0f, 1.0f}));
  // The bootloader's stored image must match the file byte for byte, and it must have accepted the
  // completion.
  EXPECT_EQ(hand.bootloader().image(), file.bytes());
  EXPECT_TRUE(hand.bootloader().accepted());
  EXPECT_EQ(hand.bootloader().totals().chunk_sizes, (std::vector<size_t>{60, 60, 10}));
  EXPECT_TRUE(log.contains(fmt::format("[{}] start_dfu", slave)));
  // {:#04x} counts the 0x prefix in its width of 4, so slave 3 prints as 0x03.
  EXPECT_TRUE(log.contains("Device ID: " + fmt::format("{:#04x}", slave) +
                           ", Firmware Version: 1.2.3, Hardware Version: 4.5.6"));
  EXPECT_TRUE(log.contains("Start Upgrade: success"));
  EXPECT_TRUE(log.contains("Send Transfer Done"));
  EXPECT_TRUE(log.contains(fmt::format("Device ID: {:#04x}, Transfer Done, status: 0", slave)));
  EXPECT_TRUE(log.contains(fmt::format("[{}] Device baudrate: Baud115200", slave)));
  // The port reopening shows the update released it, and a new context can then open the same
  // path.
  EXPECT_TRUE(port_reopens(hand.path()));
  EXPECT_NO_THROW(DeviceContext::open(hand.path(), 115200));
}

TEST(Tesso2SerialUpdate, ReopensAtTheDefaultRateWhenTheRateCannotBeRead) {
  const uint8_t slave = next_slave();
  sim::Tesso2SerialHand hand(slave);
  // Injects a fault for this slave so that reading the device's rate fails and the host falls back
  // to its default rate.
  hand.model().add_fault(slave, sim::Fault::exception(2), 2);
  ImageFile file(61);
  LogCapture log;
  Seen seen;
  DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
  start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress());
  ASSERT_EQ(seen.wait_end(), DfuState::Completed);
  bool warned = false;
  // The warning carries the error text in its middle, so it is matched by prefix and suffix.
  for (const auto& m : log.messages()) {
    if (m.starts_with(fmt::format("[{}] Failed to get device baudrate: ", slave)) &&
        m.ends_with(", using default 460800")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  // The pseudo-terminal's input rate shows the port really was reopened at 460800.
  EXPECT_EQ(hand.pty().line_settings().input_rate, 460800u);
  EXPECT_EQ(hand.bootloader().image(), file.bytes());
}

// One row of the serial fault table: the simulated bootloader's script, whether the hand uses a
// wrong guard, the expected final state, and log lines that must appear as prefixes.
struct SerialFault {
  const char* name;
  sim::BootloaderScript script;
  bool wrong_guard;
  DfuState end;
  std::vector<std::string> lines;  // "{id}" stands for the slave id, "{dev}" for it as 0x..
};

// Replaces every occurrence of each key; for slave 7, "{id}" becomes "7" and "{dev}" becomes
// "0x07". The search restarts from the start each time, which ends because no value contains a
// key.
std::string expand(std::string s, uint8_t slave) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{id}", std::to_string(slave)},
                            {"{dev}", fmt::format("{:#04x}", slave)}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

TEST(Tesso2SerialUpdate, FaultTable) {
  // Garbage, split, corrupted, foreign and unknown replies, a wrong guard, an exit mid-transfer, a
  // rejected completion and silence. The first four must still complete.
  const std::vector<SerialFault> cases = {
      {"garbage", {.garbage_before_replies = true}, false, DfuState::Completed, {}},
      {"split", {.split_replies = true}, false, DfuState::Completed,
       {"[{id}] Not enough data to parse, waiting for more..."}},
      {"checksum", {.bad_checksum_at = 3}, false, DfuState::Completed,
       {"[{id}] Parse error: Invalid checksum: "}},
      {"foreign", {.foreign_replies = true}, false, DfuState::Completed, {}},
      {"pwd", {}, true, DfuState::Aborted,
       {"Start Upgrade: pwd error", "Device ID: {dev}, Exit Upgrade with reason: 4 (Unknown)"}},
      {"exit", {.exit_at_chunk = std::pair<size_t, uint8_t>{2, 9}}, false, DfuState::Aborted,
       {"Device ID: {dev}, Exit Upgrade with reason: 9 (InvalidReason)"}},
      {"done", {.done_status = 0x1A}, false, DfuState::Aborted,
       {"[{id}] Device rejected firmware completion: status 0x1A"}},
      {"unknown", {.unknown_reply_at = 3}, false, DfuState::Aborted,
       {"[{id}] Parse error: Unknown command type, discarding first byte",
        "[{id}] No response from device for 300 ms, update aborted"}},
      {"silence", {.silent_after = 3}, false, DfuState::Aborted,
       {"[{id}] No response from device for 300 ms, update aborted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t slave = next_slave();
    // XOR with the nonzero 0x5A5A always changes the guard. Start Upgrade then answers with a pwd
    // error, and the host exits with value 4.
    sim::Tesso2SerialHand hand(slave, c.wrong_guard ? uint16_t(sim::kSimBootGuard ^ 0x5A5A) : sim::kSimBootGuard);
    hand.bootloader().set_script(c.script);
    ImageFile file(200);
    LogCapture log;
    Seen seen;
    DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
    // The 300 ms inactivity limit keeps the silent rows short and is the figure the expected "300
    // ms" log lines name.
    start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress(), {.inactivity_limit = 300ms});
    ASSERT_EQ(seen.wait_end(), c.end);
    // Once the port is free, the update can write nothing more.
    ASSERT_TRUE(port_reopens(hand.path()));
    for (const auto& line : c.lines) {
      const std::string want = expand(line, slave);
      bool found = false;
      // Prefix matching lets lines with trailing detail, such as the checksum values, still match.
      for (const auto& m : log.messages()) found = found || m.starts_with(want);
      EXPECT_TRUE(found) << want;
    }
    const auto totals = hand.bootloader().totals();
    // No command may reach the bootloader after the host has sent it an exit.
    EXPECT_EQ(totals.commands_after_exit, 0u);
    if (c.end == DfuState::Completed) {
      EXPECT_EQ(seen.all_states(), kFullRun);
      EXPECT_EQ(hand.bootloader().image(), file.bytes());
      expect_rising_to_one(seen.all_progress());
    } else {
      EXPECT_FALSE(hand.bootloader().accepted());
    }
    // With a wrong guard the host sends exactly one exit, with value 4, sends no chunk, and never
    // reports Started.
    if (c.wrong_guard) {
      EXPECT_EQ(totals.exit_values, std::vector<uint8_t>{4});
      EXPECT_EQ(totals.chunks, 0u);
      EXPECT_EQ(seen.all_states(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
    }
  }
}

// A line that sends every byte back (local echo), and bootloaders that ask
// for an offset again: the host's own commands are never taken for replies,
// and only a further step of the dialogue holds off the inactivity limit.
TEST(Tesso2SerialUpdate, EchoesAndRepeatedOffsets) {
  // One row of the echo and repeated-offset table: the script, the expected end, states, progress
  // values and chunk sizes.
  struct Case {
    const char* name;
    sim::BootloaderScript script;
    DfuState end;
    std::vector<DfuState> states;
    std::vector<float> progress;  // all of it when Completed; each value seen when Aborted
    std::vector<size_t> chunk_sizes;
  };
  const std::vector<DfuState> stalled_start = {DfuState::Starting, DfuState::Aborted};
  const std::vector<DfuState> stalled_transfer = {DfuState::Starting, DfuState::Started, DfuState::Transfer,
                                                  DfuState::Aborted};
  // 200 bytes go as 60, 60, 60 and 20. Progress from the second chunk on is 120/200 = 0.6, 180/200
  // = 0.9 and 1.0; a chunk asked for again repeats 0.6 and adds a fifth chunk of 60.
  const std::vector<Case> cases = {
      {"echo", {.echo = true}, DfuState::Completed, kFullRun, {0.6f, 0.9f, 1.0f}, {60, 60, 60, 20}},
      {"echo, only the query answered", {.silent_after = 1, .echo = true}, DfuState::Aborted, stalled_start, {}, {}},
      {"chunk asked again", {.repeat_chunk_at = 2}, DfuState::Completed, kFullRun, {0.6f, 0.6f, 0.9f, 1.0f},
       {60, 60, 60, 60, 20}},
      {"echo, chunk asked again", {.repeat_chunk_at = 2, .echo = true}, DfuState::Completed, kFullRun,
       {0.6f, 0.6f, 0.9f, 1.0f}, {60, 60, 60, 60, 20}},
      {"same offset for ever", {.repeat_first_offset = true}, DfuState::Aborted, stalled_transfer, {0.3f}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t slave = next_slave();
    sim::Tesso2SerialHand hand(slave);
    hand.bootloader().set_script(c.script);
    ImageFile file(200);
    LogCapture log;
    Seen seen;
    DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
    start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress(), {.inactivity_limit = 300ms});
    // If no end arrives within 30 s, stop_dfu ends the update so it cannot run on into later rows.
    // The nullopt then fails the comparison and continue skips the remaining checks.
    const std::optional<DfuState> end = seen.wait_end();
    if (!end) stop_dfu(slave);
    EXPECT_EQ(end, c.end);
    if (end != c.end) continue;
    ASSERT_TRUE(port_reopens(hand.path()));
    EXPECT_EQ(seen.all_states(), c.states);
    const std::vector<float> progress = seen.all_progress();
    if (c.end == DfuState::Completed) {
      EXPECT_EQ(progress, c.progress);
      EXPECT_EQ(hand.bootloader().image(), file.bytes());
      EXPECT_TRUE(hand.bootloader().accepted());
      EXPECT_EQ(hand.bootloader().totals().chunk_sizes, c.chunk_sizes);
      // A completed run must never have hit the inactivity limit along the way.
      EXPECT_FALSE(log.contains(fmt::format("[{}] No response from device for 300 ms, update aborted", slave)));
    } else {
      // Aborted runs are compared as sets, since a repeated offset can report the same value any
      // number of times.
      EXPECT_EQ(std::set<float>(progress.begin(), progress.end()),
                std::set<float>(c.progress.begin(), c.progress.end()));
      EXPECT_FALSE(hand.bootloader().accepted());
      EXPECT_TRUE(log.contains(fmt::format("[{}] No response from device for 300 ms, update aborted", slave)));
    }
  }
}

// With the bootloader silent after two replies and a 60 s limit, the update sits in Started until
// stop_dfu ends it.
TEST(Tesso2SerialUpdate, StopEndsAStalledUpdateAndASecondStartIsRefusedMeanwhile) {
  const uint8_t slave = next_slave();
  sim::Tesso2SerialHand hand(slave);
  hand.bootloader().set_script({.silent_after = 2});
  ImageFile file(200);
  LogCapture log;
  Seen seen;
  DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
  start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress(), {.inactivity_limit = 60s});
  {
    // Waits directly on Seen's cv with mu held, until Starting and Started are both recorded.
    std::unique_lock l(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(l, 30s, [&] { return seen.states.size() >= 2; }));
  }
  Seen other;
  // A second start for the same slave is refused while its first update runs. The refusal is
  // logged with the running state and reaches none of the second observers.
  DeviceContext again = DeviceContext::create(ProtocolType::Can, 0);
  EXPECT_EQ(error_of([&] { start_dfu_tesso2(again, slave, file.path(), other.on_state(), other.on_progress()); }),
            "dfu is not available");
  EXPECT_TRUE(log.contains(fmt::format("[{}] start_dfu, while dfu is not available, state: Started", slave)));
  EXPECT_TRUE(other.all_states().empty());

  // Stopping by slave id ends the stalled update Aborted, and its port is then released.
  stop_dfu(slave);
  ASSERT_EQ(seen.wait_end(), DfuState::Aborted);
  EXPECT_TRUE(port_reopens(hand.path()));
}

// Hanging up the pseudo-terminal takes the port from the serial listener. With a 60 s limit, only
// that can end the update, logged as the listener having stopped.
TEST(Tesso2SerialUpdate, ListenerThatLosesItsPortEndsTheUpdate) {
  const uint8_t slave = next_slave();
  sim::Tesso2SerialHand hand(slave);
  hand.bootloader().set_script({.silent_after = 2});
  ImageFile file(200);
  LogCapture log;
  Seen seen;
  DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
  start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress(), {.inactivity_limit = 60s});
  {
    std::unique_lock l(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(l, 30s, [&] { return seen.states.size() >= 2; }));
  }
  hand.pty().hang_up();
  ASSERT_EQ(seen.wait_end(), DfuState::Aborted);
  EXPECT_TRUE(log.contains(fmt::format("[{}] Serial listener stopped, update aborted", slave)));
}

// An EtherCAT context is refused with "invalid protocol type" before the file is looked at: the
// missing-file line is absent and no state is reported.
TEST(Tesso2Update, RefusesOtherLinksBeforeTouchingTheFile) {
  LogCapture log;
  Seen seen;
  DeviceContext ctx = DeviceContext::create(ProtocolType::EtherCAT, 0);
  EXPECT_EQ(error_of([&] { start_dfu_tesso2(ctx, 3, "/nonexistent/fw.bin", seen.on_state(), seen.on_progress()); }),
            "invalid protocol type");
  EXPECT_TRUE(log.contains("start_dfu_tesso2, but is not Modbus or CAN device"));
  EXPECT_FALSE(log.contains("start_dfu_tesso2, file not exists: /nonexistent/fw.bin"));
  EXPECT_TRUE(seen.all_states().empty());
}

// CAN FD (true) and CAN 2.0 (false).
class Tesso2CanUpdate : public ::testing::TestWithParam<bool> {};

// Over CAN the call returns only after the update has ended, so states are read without wait_end.
// CAN FD sends 61 bytes as 60 + 1, and progress is only the second chunk's 1.0. CAN 2.0 sends 62
// bytes as fifteen 4-byte chunks plus 2, giving 15 progress values from 8/62 up.
TEST_P(Tesso2CanUpdate, RunsToCompletionInsideTheCall) {
  const bool fd = GetParam();
  const uint8_t slave = next_slave();
  sim::Tesso2CanHand hand(fd, slave);
  ImageFile file(fd ? 61 : 62);
  Seen seen;
  LogCapture log;
  DeviceContext ctx = DeviceContext::create(fd ? ProtocolType::CanFd : ProtocolType::Can, 1);
  start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress());
  EXPECT_EQ(seen.all_states(), kFullRun);
  EXPECT_EQ(hand.bootloader().image(), file.bytes());
  EXPECT_TRUE(hand.bootloader().accepted());
  // Once the call returns, the counter must be back at zero.
  EXPECT_EQ(ota_over_can_count(), 0u);
  const auto progress = seen.all_progress();
  if (fd) {
    EXPECT_EQ(hand.bootloader().totals().chunk_sizes, (std::vector<size_t>{60, 1}));
    EXPECT_EQ(progress, std::vector<float>{1.0f});
  } else {
    std::vector<size_t> sizes(15, 4);
    sizes.push_back(2);
    EXPECT_EQ(hand.bootloader().totals().chunk_sizes, sizes);
    ASSERT_EQ(progress.size(), 15u);
    EXPECT_EQ(progress.front(), 8.0f / 62.0f);
    expect_rising_to_one(progress);
  }
  EXPECT_TRUE(log.contains("Send Transfer Done"));
  // Over CAN the start status is logged as a number rather than as text.
  EXPECT_TRUE(log.contains(fmt::format("Device ID: {:#04x}, Start Upgrade: 0", slave)));
}

// One row of the CAN fault table. An empty error means the call must return normally; an empty
// line means no log line is checked.
struct CanFault {
  const char* name;
  sim::BootloaderScript script;
  bool wrong_guard;
  bool foreign;
  DfuState end;
  std::string error;  // "" : the call succeeds
  std::string line;
};

TEST_P(Tesso2CanUpdate, FaultTable) {
  const bool fd = GetParam();
  // A rejected completion, an unknown reply and silence make the call throw; a wrong guard and an
  // exit mid-transfer end Aborted without an exception; foreign replies still complete.
  const std::vector<CanFault> cases = {
      {"pwd", {}, true, false, DfuState::Aborted, "", "Device ID: {dev}, Exit Upgrade: 4"},
      {"exit", {.exit_at_chunk = std::pair<size_t, uint8_t>{3, 2}}, false, false, DfuState::Aborted, "",
       "Device ID: {dev}, Exit Upgrade: 2"},
      {"done", {.done_status = 0x1A}, false, false, DfuState::Aborted,
       "Device rejected firmware completion: status 0x1A", "Device ID: {dev}, Transfer Done, status: 26"},
      {"unknown", {.unknown_reply_at = 4}, false, false, DfuState::Aborted, "Unknown command type", ""},
      {"silence", {.silent_after = 4}, false, false, DfuState::Aborted, "No response from slave", ""},
      {"foreign", {}, false, true, DfuState::Completed, "", "Send Transfer Done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t slave = next_slave();
    // Same guard inversion as the serial table, so Start Upgrade fails and exit value 4 is
    // expected.
    sim::Tesso2CanHand hand(fd, slave, c.wrong_guard ? uint16_t(sim::kSimBootGuard ^ 0x5A5A) : sim::kSimBootGuard);
    hand.bootloader().set_script(c.script);
    hand.set_foreign_replies(c.foreign);
    ImageFile file(300);
    Seen seen;
    LogCapture log;
    DeviceContext ctx = DeviceContext::create(fd ? ProtocolType::CanFd : ProtocolType::Can, 1);
    const std::string error =
        error_of([&] { start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress()); });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
    // Asserted first because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.all_states().empty());
    EXPECT_EQ(seen.all_states().back(), c.end);
    EXPECT_EQ(ota_over_can_count(), 0u);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(expand(c.line, slave))) << c.line;
    }
    EXPECT_EQ(hand.bootloader().totals().commands_after_exit, 0u);
    if (c.wrong_guard) {
      EXPECT_EQ(hand.bootloader().totals().exit_values, std::vector<uint8_t>{4});
    }
    if (c.end == DfuState::Completed) {
      EXPECT_EQ(hand.bootloader().image(), file.bytes());
    }
  }
}

// A bootloader that always asks for the first offset keeps the transfer going, so the blocking
// call runs on its own thread. stop_dfu from the test thread, after three progress values, makes
// it throw "dfu stopped".
TEST_P(Tesso2CanUpdate, StopReachesARunningTransfer) {
  const bool fd = GetParam();
  const uint8_t slave = next_slave();
  sim::Tesso2CanHand hand(fd, slave);
  hand.bootloader().set_script({.repeat_first_offset = true});
  ImageFile file(300);
  Seen seen;
  DeviceContext ctx = DeviceContext::create(fd ? ProtocolType::CanFd : ProtocolType::Can, 1);
  std::string error;
  std::thread update([&] {
    error = error_of([&] { start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress()); });
  });
  ASSERT_TRUE(seen.wait_progress(3));
  stop_dfu(slave);
  update.join();
  EXPECT_EQ(error, "dfu stopped");
  EXPECT_EQ(seen.all_states().back(), DfuState::Aborted);
  EXPECT_EQ(ota_over_can_count(), 0u);
  // The stop was served: a later update of the slave runs whole.
  hand.bootloader().set_script({});
  hand.leave_bootloader();
  Seen next;
  start_dfu_tesso2(ctx, slave, file.path(), next.on_state(), next.on_progress());
  EXPECT_EQ(next.all_states(), kFullRun);
}

// The host's transmit callback starts failing at the n-th frame of the update
// (entering the bootloader, the dialogue, a chunk): the call fails, the update
// ends Aborted and counts no longer; the same context then updates whole.
TEST_P(Tesso2CanUpdate, HostCallbackFailingMidUpdateAborts) {
  const bool fd = GetParam();
  // 1, 3 and 6 are the frame numbers at which transmission starts failing: on entering the
  // bootloader, in the dialogue, and in a chunk.
  for (size_t nth : {size_t{1}, size_t{3}, size_t{6}}) {
    SCOPED_TRACE(nth);
    const uint8_t slave = next_slave();
    sim::Tesso2CanHand hand(fd, slave);
    ImageFile file(300);
    Seen seen;
    DeviceContext ctx = DeviceContext::create(fd ? ProtocolType::CanFd : ProtocolType::Can, 1);
    // From the nth frame on, the host's transmit callback fails; passing 0 later turns this off
    // again.
    hand.host().fail_tx_from(nth);
    EXPECT_EQ(error_of([&] { start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress()); }),
              "CAN TX callback error");
    // Exactly nth attempts shows the update sent nothing after the first failing frame.
    EXPECT_EQ(hand.host().tx_attempts(), nth) << "nothing is sent after the failure";
    ASSERT_FALSE(seen.all_states().empty());
    EXPECT_EQ(seen.all_states().back(), DfuState::Aborted);
    EXPECT_EQ(ota_over_can_count(), 0u);
    EXPECT_FALSE(hand.bootloader().accepted());
    hand.host().fail_tx_from(0);
    hand.leave_bootloader();
    Seen next;
    start_dfu_tesso2(ctx, slave, file.path(), next.on_state(), next.on_progress());
    EXPECT_EQ(next.all_states(), kFullRun);
    EXPECT_EQ(hand.bootloader().image(), file.bytes());
  }
}

// The name generator gives the suffixes CanFd and Can2 for the two parameter values.
INSTANTIATE_TEST_SUITE_P(Links, Tesso2CanUpdate, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CanFd" : "Can2"; });

// Slave 16 is refused on CAN 2.0 with Starting then Aborted and not one frame sent. The hand is
// for slave 1 and only records what the host sends.
TEST(Tesso2Update, Can2SlaveAbove15IsRefusedBeforeAnythingIsSent) {
  sim::Tesso2CanHand hand(false, 1);
  ImageFile file(100);
  Seen seen;
  DeviceContext ctx = DeviceContext::create(ProtocolType::Can, 0);
  EXPECT_EQ(error_of([&] { start_dfu_tesso2(ctx, 16, file.path(), seen.on_state(), seen.on_progress()); }),
            "Invalid slave ID");
  EXPECT_EQ(seen.all_states(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
  EXPECT_TRUE(hand.host().sent().empty());
  EXPECT_EQ(ota_over_can_count(), 0u);
}

// The adapter carrying a CAN FD update disappears after a few chunks: the
// ZQWL adapter's port hangs up, or every Halvex transfer fails as for an
// unplugged device. The update ends Aborted with the image refused, the call
// returns, and the adapter still closes.
TEST(Tesso2AdapterUpdate, AdapterDisappearingMidTransferAborts) {
  // The same scenario runs first over the ZQWL adapter, then over the Halvex adapter.
  for (const bool halvex : {false, true}) {
    SCOPED_TRACE(halvex ? "Halvex" : "ZQWL");
    const uint8_t slave = next_slave();
    sim::Tesso2CanHand hand(true, slave);
    // 4000 bytes keep the transfer going well past the three progress values awaited below.
    ImageFile file(4000);
    Seen seen;
    std::unique_ptr<sim::ZqwlAdapterSim> zqwl;
    std::unique_ptr<sim::HalvexSimAdapter> usb;
    if (halvex) {
      usb = std::make_unique<sim::HalvexSimAdapter>();
      // The simulated USB backend is installed before the device is initialised, and removed only
      // after it is closed at the end of the iteration.
      halvex::set_halvex_usb_backend(usb.get());
      usb->connect_bus(0, hand.bus());
      halvex::init_halvex_device(0, true, 1000000, 5000000);
    } else {
      zqwl = std::make_unique<sim::ZqwlAdapterSim>(hand.bus());
      init_zqwl_device(zqwl->path(), 1000000, 5000000, true);
    }
    DeviceContext ctx = DeviceContext::create(ProtocolType::CanFd, 1);
    std::thread update([&] {
      (void)error_of([&] { start_dfu_tesso2(ctx, slave, file.path(), seen.on_state(), seen.on_progress()); });
    });
    EXPECT_TRUE(seen.wait_progress(3)) << "the transfer is under way";
    if (halvex) {
      // 256 failures are queued for both directions, so every later transfer fails.
      for (int i = 0; i < 256; ++i) {
        usb->push_in_failure(usb::Status::Failed, sim::HalvexSimAdapter::kNoDeviceText);
      }
      usb->script_bulk_out(std::vector<sim::HalvexOutStep>(
          256, sim::HalvexOutStep{usb::Status::Failed, 0, sim::HalvexSimAdapter::kNoDeviceText}));
    } else {
      zqwl->pty().hang_up();
    }
    update.join();
    ASSERT_FALSE(seen.all_states().empty());
    EXPECT_EQ(seen.all_states().back(), DfuState::Aborted);
    EXPECT_FALSE(hand.bootloader().accepted());
    EXPECT_EQ(hand.bootloader().totals().done_commands, 0u) << "the transfer never finished";
    // Both adapters are closed on every iteration, whichever one carried the update.
    close_zqwl_device();
    halvex::close_halvex_device();
    halvex::set_halvex_usb_backend(nullptr);
  }
}

}  // namespace
}  // namespace nimbal
