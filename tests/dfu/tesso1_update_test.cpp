// First-generation firmware updates end to end against the simulated
// bootloader, over both ways into it: the protobuf link and the Modbus route.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_control.h"
#include "dfu/dfu_tesso1.h"
#include "foundation/logging.h"
#include "sim/first_gen_bootloader.h"
#include "support/temp_fifo.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using sim::FirstGenApp;

// Records every state and progress value an update reports, from whichever thread calls the
// observers, and lets the test block until a wanted state arrives. Each observer appends under mu
// and wakes all waiters.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DfuState> states;
  std::vector<float> progress;

  DfuStateObserver on_state() {
    return [this](DfuState s) {
      std::lock_guard l(mu);
      states.push_back(s);
      cv.notify_all();
    };
  }
  DfuProgressObserver on_progress() {
    return [this](float p) {
      std::lock_guard l(mu);
      progress.push_back(p);
      cv.notify_all();
    };
  }
  // Waits up to 30 seconds for the latest state to be Completed or Aborted and returns it, or
  // nullopt on timeout. Only the last entry is examined.
  std::optional<DfuState> wait_end() {
    std::unique_lock l(mu);
    auto ended = [&] {
      return !states.empty() && (states.back() == DfuState::Completed || states.back() == DfuState::Aborted);
    };
    if (!cv.wait_for(l, 30s, ended)) return std::nullopt;
    return states.back();
  }
  // True once the latest state equals s; false after 30 seconds.
  bool wait_state(DfuState s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return !states.empty() && states.back() == s; });
  }
  // Copies are taken under the lock so they can be compared while observers may still run.
  std::vector<DfuState> all_states() {
    std::lock_guard l(mu);
    return states;
  }
  std::vector<float> all_progress() {
    std::lock_guard l(mu);
    return progress;
  }
};

// An image followed by the 20-byte trailer: size, version and CRC, each
// big-endian, at trailer offsets 0, 10 and 16.
class FirmwareFile {
 public:
  // Image bytes come from mt19937 seeded with the image size, so equal sizes give equal images.
  // The stated CRC defaults to the simulated bootloader's own computation; passing crc states a
  // different one. A non-zero file_size truncates the file, or pads it with zero bytes after the
  // trailer.
  explicit FirmwareFile(size_t image_size, std::optional<uint32_t> crc = std::nullopt, size_t file_size = 0) {
    std::mt19937 rng(static_cast<uint32_t>(image_size));
    image_.resize(image_size);
    for (auto& b : image_) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> bytes = image_;
    const uint32_t c = crc.value_or(sim::FirstGenBootloader::image_crc(image_));
    // Trailer bytes that no field uses stay 0xEE.
    std::vector<uint8_t> trailer(20, 0xEE);
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<uint8_t>(image_size >> (24 - 8 * i));
    trailer[10] = static_cast<uint8_t>(kVersion >> 8);
    trailer[11] = static_cast<uint8_t>(kVersion);
    for (int i = 0; i < 4; ++i) trailer[16 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    if (file_size != 0) bytes.resize(file_size);
    char tmpl[] = "/tmp/nimbal_fw1_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ~FirmwareFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& image() const { return image_; }

  static constexpr uint16_t kVersion = 0x0103;

 private:
  std::string path_;
  std::vector<uint8_t> image_;
};

// Returns 21, 22 and so on across the whole test process, so each update uses a slave id that no
// earlier test left registered as updating.
uint8_t next_slave() {
  static uint8_t id = 20;
  id = static_cast<uint8_t>(id + 1);
  return id;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Short pauses keep runs quick. The 1.5-second inactivity limit lets silent scripts end Aborted
// well inside Seen's 30-second waits.
DfuTesso1Timing fast() {
  return {.reopen_pause = 20ms,
          .ready_pause = 100ms,
          .trigger_pause = 150ms,
          .reply_pause = 5ms,
          .hand_info_pause = 100ms,
          .inactivity_limit = 1500ms};
}

// The protobuf route opens a context bound to the slave; the Modbus route opens a plain context on
// the same path, both at 115200 baud.
DeviceContext open_for(FirstGenApp app, const std::string& path, uint8_t slave) {
  return app == FirstGenApp::Protobuf ? DeviceContext::open_protobuf_with_slave_and_baudrate(path, slave, 115200)
                                      : DeviceContext::open(path, 115200);
}

const char* route_name(FirstGenApp app) { return app == FirstGenApp::Protobuf ? "protobuf" : "modbus"; }

// The exact state sequence of a successful update, each state reported once.
const std::vector<DfuState> kFullRun = {DfuState::Starting, DfuState::Started, DfuState::Transfer,
                                        DfuState::Completed};

class Tesso1Update : public ::testing::TestWithParam<FirstGenApp> {};

TEST_P(Tesso1Update, RunsToCompletionAndStoresTheImage) {
  const uint8_t slave = next_slave();
  sim::FirstGenBootHand hand(GetParam(), slave);
  FirmwareFile file(1300);
  Seen seen;
  LogCapture log;
  DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
  // States arrive through the observers, so the end is awaited rather than read at return.
  start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
  ASSERT_EQ(seen.wait_end(), DfuState::Completed);
  EXPECT_EQ(seen.all_states(), kFullRun);
  EXPECT_EQ(seen.all_progress(), (std::vector<float>{999.0f / 1300.0f, 1.0f}));
  EXPECT_EQ(hand.bootloader().image(), file.image());
  EXPECT_TRUE(hand.bootloader().updated());
  const sim::FirstGenBootTotals t = hand.bootloader().totals();
  EXPECT_EQ(t.declared_size, 1300u);
  EXPECT_EQ(t.declared_version, FirmwareFile::kVersion);
  EXPECT_EQ(t.info_requests, 1u);
  EXPECT_EQ(t.triggers, 1u);
  // A 1300-byte image takes three requests: 500 bytes at 0, 499 at 500, and the remaining 301 at
  // 999, since 999 + 301 = 1300.
  EXPECT_EQ(t.data_offsets, (std::vector<uint32_t>{0, 500, 999}));
  EXPECT_EQ(t.data_sizes, (std::vector<size_t>{500, 499, 301}));
  // Only the protobuf route asks the hand for its information, and only once.
  EXPECT_EQ(hand.hand_info_requests(), GetParam() == FirstGenApp::Protobuf ? 1u : 0u);
  EXPECT_TRUE(log.contains(fmt::format("[{}] start_dfu", slave)));
  EXPECT_TRUE(log.contains("OTA finished"));
  EXPECT_TRUE(log.contains("All OTA data sent, waiting for completion at offset 1300"));
  // The first trigger works, so no second of the five attempts is logged.
  EXPECT_EQ(log.count(fmt::format("[{}] Sending trigger/awaken attempt 1/5", slave)), 1u);
  EXPECT_EQ(log.count(fmt::format("[{}] Sending trigger/awaken attempt 2/5", slave)), 0u);
  // A stop after the end changes nothing.
  stop_dfu(slave);
  EXPECT_EQ(seen.all_states(), kFullRun);
}

// The file is loaded and checked before the hand is touched: nothing is sent,
// the state never moves and the context keeps its link.
TEST_P(Tesso1Update, BadFileFailsBeforeAnyByteReachesTheHand) {
  // 492 image bytes plus the 20-byte trailer make 512, one short of the trailer loader's minimum.
  FirmwareFile small(492);  // 512 bytes with its trailer
  const testing::TempFifo fifo;
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"", "file path is empty"}, Case{"/nonexistent/fw.bin", "file not exists"},
                        Case{small.path(), "File size is too small"},
                        Case{fifo.path(), "Firmware file is not a regular file"},
                        Case{"/dev/zero", "Firmware file is not a regular file"}}) {
    SCOPED_TRACE(c.path + ": " + c.error);
    const uint8_t slave = next_slave();
    sim::FirstGenBootHand hand(GetParam(), slave);
    Seen seen;
    DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
    std::string error;
    EXPECT_TRUE(testing::returns_unaided(fifo, [&] {
      error = error_of([&] {
        start_dfu_tesso1_on_context(ctx, c.path, seen.on_state(), seen.on_progress(), 0, slave, fast());
      });
    }));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(seen.all_states().empty());
    // Each refusal comes from the file checks before the link is used: the hand's port heard
    // nothing, it never entered its bootloader, and the context still holds its route's link.
    EXPECT_TRUE(hand.pty().received().empty());
    EXPECT_FALSE(hand.in_bootloader());
    EXPECT_TRUE(GetParam() == FirstGenApp::Protobuf ? ctx.has_protobuf_ctx() : ctx.has_modbus_client());
  }
}

// One scripted bootloader misbehaviour, paired with the expected final state, whether the stored
// image equals the file's, the data offsets requested and a log line to find.
struct Fault {
  const char* name;
  sim::FirstGenBootScript script;
  DfuState end;
  bool image_whole;
  std::vector<uint32_t> offsets;  // empty: not checked
  const char* log_line;           // "" : none checked
};

TEST_P(Tesso1Update, FaultTable) {
  // A repeated or missing offset is recovered and still completes. An offset past the image is
  // refused by the chunk reader with its message. Silence after two or three exchanges ends
  // Aborted. Refused information aborts with the device's reply logged. Replies for another module
  // do not stop completion.
  const std::vector<Fault> faults = {
      {"repeated offset", {.repeat_offset_after = 2}, DfuState::Completed, true, {0, 500, 500, 999}, ""},
      {"missing offset", {.no_offset_after = 2}, DfuState::Completed, true, {0, 500, 0, 999}, ""},
      {"offset beyond the image",
       {.beyond_image_after = 2},
       DfuState::Aborted,
       false,
       {0, 500},
       "Failed to read OTA data: OTA offset 1301 exceeds image size 1300"},
      {"silent after the information", {.silent_after = 2}, DfuState::Aborted, false, {}, ""},
      {"silent mid-transfer", {.silent_after = 3}, DfuState::Aborted, false, {0}, ""},
      {"information refused", {.refuse_info = true}, DfuState::Aborted, false, {},
       "Device failed to validate FW info, {\"cmdCode\":\"OTACMD_SEND_FW_INFO\",\"cmdStatus\":\"ERR_FW_INFO_WRONG\","
       "\"cmdExtraInfo\":{\"firmwareInfoErrcode\":\"FW_SIZE\"}}"},
      {"replies from another module", {.foreign_replies = true}, DfuState::Completed, true, {0, 500, 999}, ""},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const uint8_t slave = next_slave();
    sim::FirstGenBootHand hand(GetParam(), slave);
    hand.bootloader().set_script(f.script);
    FirmwareFile file(1300);
    Seen seen;
    LogCapture log;
    DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
    start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
    ASSERT_EQ(seen.wait_end(), f.end);
    const std::vector<DfuState> states = seen.all_states();
    // Exactly one terminal state is reported, whichever way the update ends.
    EXPECT_EQ(std::count(states.begin(), states.end(), DfuState::Completed) +
                  std::count(states.begin(), states.end(), DfuState::Aborted),
              1);
    EXPECT_EQ(hand.bootloader().image() == file.image(), f.image_whole);
    if (!f.offsets.empty()) {
      EXPECT_EQ(hand.bootloader().totals().data_offsets, f.offsets);
    }
    // An empty log_line means no check; only its first character is tested.
    if (*f.log_line != 0) {
      EXPECT_TRUE(log.contains(f.log_line)) << f.log_line;
    }
  }
}

// Faults of the port and the image that the scripted bootloader alone does not
// make.
TEST_P(Tesso1Update, PortAndImageFaults) {
  {
    SCOPED_TRACE("the port hangs up mid-transfer");
    const uint8_t slave = next_slave();
    sim::FirstGenBootHand hand(GetParam(), slave);
    hand.hang_up_after_data(2);
    FirmwareFile file(1300);
    Seen seen;
    DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
    // An inactivity limit of 60 seconds, longer than the 30-second wait, means an Aborted seen in
    // time comes from the hang-up, not the inactivity clock.
    start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave,
                                {.reopen_pause = 20ms, .ready_pause = 100ms, .trigger_pause = 150ms,
                                 .reply_pause = 5ms, .hand_info_pause = 100ms, .inactivity_limit = 60s});
    EXPECT_EQ(seen.wait_end(), DfuState::Aborted);
    EXPECT_NE(hand.bootloader().image(), file.image());
  }
  {
    SCOPED_TRACE("the image does not match the stated checksum");
    const uint8_t slave = next_slave();
    sim::FirstGenBootHand hand(GetParam(), slave);
    // The trailer states 0x12345678 as the CRC; the bootloader records it and leaves the image not
    // updated.
    FirmwareFile file(1300, 0x12345678);
    Seen seen;
    DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
    start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
    EXPECT_EQ(seen.wait_end(), DfuState::Aborted);
    EXPECT_FALSE(hand.bootloader().updated());
    EXPECT_EQ(hand.bootloader().totals().declared_crc, 0x12345678u);
  }
  {
    SCOPED_TRACE("an answer before the trigger is dropped");
    const uint8_t slave = next_slave();
    sim::FirstGenBootHand hand(GetParam(), slave);
    hand.set_early_answer(true);
    FirmwareFile file(1300);
    Seen seen;
    LogCapture log;
    DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
    start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
    EXPECT_EQ(seen.wait_end(), DfuState::Completed);
    // Had the early answer reached the driver, the update would have left
    // Starting before the trigger phase and no trigger would have been sent.
    EXPECT_EQ(hand.bootloader().totals().triggers, 1u);
    // Fails only if the log shows Started ending the trigger retries while no trigger attempt was
    // ever logged.
    EXPECT_FALSE(log.contains(fmt::format("[{}] DFU state transitioned to Started, stopping trigger retries", slave)) &&
                 !log.contains(fmt::format("[{}] Sending trigger/awaken attempt 1/5", slave)));
  }
}

// Bad bytes on the line once the transfer runs: in place of the answer to
// the second data request, or ahead of it, or in place of every answer from
// it on. The update ends once, with the image whole only when it completes.
TEST_P(Tesso1Update, ReplyFaultsMidTransfer) {
  enum class Kind { GarbageOnce, CorruptOnce, NoiseAhead, GarbageFromThen };
  struct Row {
    const char* name;
    Kind kind;
    DfuState end;
  };
  // A lost or corrupted answer aborts, while noise in front of an intact answer still lets the
  // update complete.
  const Row rows[] = {
      {"garbage in place of one answer", Kind::GarbageOnce, DfuState::Aborted},
      {"one answer with a byte flipped", Kind::CorruptOnce, DfuState::Aborted},
      {"noise ahead of an answer", Kind::NoiseAhead, DfuState::Completed},
      {"garbage in place of every answer", Kind::GarbageFromThen, DfuState::Aborted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint8_t slave = next_slave();
    sim::FirstGenBootHand hand(GetParam(), slave);
    auto struck = std::make_shared<std::atomic<bool>>(false);
    hand.pty().set_reply_filter([&hand, struck, kind = row.kind](sim::Bytes reply) {
      // Replies pass unchanged until the hand is in its bootloader, the reply has bytes, and two
      // data requests have been seen. The fault therefore lands on the answer to the second
      // request or later.
      if (!hand.in_bootloader() || reply.empty() || hand.bootloader().totals().data_offsets.size() < 2) return reply;
      // exchange sets struck and returns its old value, so only the first qualifying reply is
      // changed, except with GarbageFromThen, which changes every one.
      if (struck->exchange(true) && kind != Kind::GarbageFromThen) return reply;
      // Seeded with the reply size, so the same reply is spoiled the same way on every run.
      std::minstd_rand rng(static_cast<uint32_t>(reply.size()));
      switch (kind) {
        case Kind::GarbageOnce:
        case Kind::GarbageFromThen:
          for (auto& b : reply) b = static_cast<uint8_t>(rng());
          break;
        // XOR with 0x5A flips four bits of the middle byte and keeps the reply length.
        case Kind::CorruptOnce: reply[reply.size() / 2] ^= 0x5A; break;
        case Kind::NoiseAhead: {
          sim::Bytes noise(23);
          for (auto& b : noise) b = static_cast<uint8_t>(rng());
          reply.insert(reply.begin(), noise.begin(), noise.end());
          break;
        }
      }
      return reply;
    });
    FirmwareFile file(1300);
    Seen seen;
    DeviceContext ctx = open_for(GetParam(), hand.path(), slave);
    start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
    const std::optional<DfuState> end = seen.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(struck->load()) << "the fault struck mid-transfer";
    EXPECT_EQ(*end, row.end);
    const std::vector<DfuState> states = seen.all_states();
    EXPECT_EQ(std::count(states.begin(), states.end(), DfuState::Completed) +
                  std::count(states.begin(), states.end(), DfuState::Aborted),
              1);
    // The stored image and the updated flag match the file only when the update completes.
    EXPECT_EQ(hand.bootloader().image() == file.image(), row.end == DfuState::Completed);
    EXPECT_EQ(hand.bootloader().updated(), row.end == DfuState::Completed);
  }
}

// Runs each Tesso1Update test once per route, named protobuf and modbus.
INSTANTIATE_TEST_SUITE_P(Routes, Tesso1Update, ::testing::Values(FirstGenApp::Protobuf, FirstGenApp::Modbus),
                         [](const auto& info) { return std::string(route_name(info.param)); });

// The protobuf route re-opens the port as it comes back after the reboot,
// within 5 x dfu_param attempts (at least 15).
TEST(Tesso1ProtobufRoute, ReopensThePortWhenItComesBack) {
  const uint8_t slave = next_slave();
  sim::FirstGenBootHand hand(FirstGenApp::Protobuf, slave);
  // The port stays gone for 150 ms after the reboot, within the reopen attempts.
  hand.set_reboot_gap(150ms);
  FirmwareFile file(1300);
  Seen seen;
  DeviceContext ctx = open_for(FirstGenApp::Protobuf, hand.path(), slave);
  start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
  ASSERT_EQ(seen.wait_end(), DfuState::Completed);
  EXPECT_EQ(seen.all_states(), kFullRun);
  EXPECT_EQ(hand.bootloader().image(), file.image());
}

TEST(Tesso1ProtobufRoute, PortThatNeverComesBackEndsAborted) {
  const uint8_t slave = next_slave();
  sim::FirstGenBootHand hand(FirstGenApp::Protobuf, slave);
  // nullopt keeps the port from ever coming back.
  hand.set_reboot_gap(std::nullopt);
  FirmwareFile file(1300);
  Seen seen;
  LogCapture log;
  DeviceContext ctx = open_for(FirstGenApp::Protobuf, hand.path(), slave);
  // The reopen failure is thrown by the start call itself, after Starting and Aborted are
  // reported, and no request ever reached the bootloader.
  EXPECT_EQ(error_of([&] {
              start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
            }),
            fmt::format("Failed to re-open serial port {} after device reboot", hand.path()));
  EXPECT_EQ(seen.all_states(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
  EXPECT_EQ(hand.bootloader().totals().requests, 0u);
}

// The Modbus route makes one re-open attempt after its wait.
TEST(Tesso1ModbusRoute, PortNotBackAtTheReopenEndsAborted) {
  const uint8_t slave = next_slave();
  sim::FirstGenBootHand hand(FirstGenApp::Modbus, slave);
  hand.set_reboot_gap(std::nullopt);
  FirmwareFile file(1300);
  Seen seen;
  DeviceContext ctx = open_for(FirstGenApp::Modbus, hand.path(), slave);
  // Only that some error is thrown is checked; the hand is still in its bootloader afterwards.
  EXPECT_NE(error_of([&] {
              start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
            }),
            "no error");
  EXPECT_EQ(seen.all_states(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
  EXPECT_TRUE(hand.in_bootloader());
}

// A second start for a slave in update is refused and leaves it running;
// stop_dfu then ends it.
TEST(Tesso1Stop, SecondStartIsRefusedAndStopEndsTheUpdate) {
  const uint8_t slave = next_slave();
  sim::FirstGenBootHand hand(FirstGenApp::Modbus, slave);
  // The script keeps the transfer from finishing, so the update is still in Transfer when the
  // second start and the stop arrive.
  hand.bootloader().set_script({.keep_asking_first = true});
  FirmwareFile file(1300);
  Seen seen;
  LogCapture log;
  DeviceContext ctx = open_for(FirstGenApp::Modbus, hand.path(), slave);
  start_dfu_tesso1_on_context(ctx, file.path(), seen.on_state(), seen.on_progress(), 0, slave, fast());
  ASSERT_TRUE(seen.wait_state(DfuState::Transfer));

  // A second hand and context for the same slave id: the refusal follows the slave, not the port,
  // and the new port hears nothing.
  sim::FirstGenBootHand other_hand(FirstGenApp::Modbus, slave);
  DeviceContext other = open_for(FirstGenApp::Modbus, other_hand.path(), slave);
  Seen refused;
  EXPECT_EQ(error_of([&] {
              start_dfu_tesso1_on_context(other, file.path(), refused.on_state(), refused.on_progress(), 0, slave,
                                          fast());
            }),
            "dfu is not available");
  EXPECT_TRUE(log.contains(fmt::format("[{}] start_dfu, while dfu is not available, state: Transfer", slave)));
  EXPECT_TRUE(refused.all_states().empty());
  EXPECT_TRUE(other_hand.pty().received().empty());

  // stop_dfu ends the running update, appending Aborted after Transfer.
  stop_dfu(slave);
  EXPECT_EQ(seen.wait_end(), DfuState::Aborted);
  EXPECT_EQ(seen.all_states(),
            (std::vector<DfuState>{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Aborted}));
  // Once aborted the driver sends nothing more (a write already queued may
  // still land).
  std::this_thread::sleep_for(100ms);
  const size_t requests = hand.bootloader().totals().requests;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hand.bootloader().totals().requests, requests);
}

}  // namespace
}  // namespace nimbal
