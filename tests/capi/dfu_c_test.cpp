// start_dfu through the C interface: a start that is refused (a path that
// names no regular file, an image of a size the update cannot take, a slave
// id without a table entry) says why and reaches nothing of the hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"
#include "sim/tesso2_hands.h"
#include "support/temp_fifo.h"

namespace {

using nimbal::Level;
using nimbal::LogCapture;

std::atomic<int> g_dfu_calls{0};

void count_state(uint8_t, uint8_t) { ++g_dfu_calls; }
void count_progress(uint8_t, float) { ++g_dfu_calls; }

// After a refused start: a getter's request is the first the hand hears, it
// never entered its bootloader and no DFU callback ran.
void expect_nothing_reached_the_hand(nimbal::sim::Tesso2SerialHand& hand, DeviceHandler* h) {
  EXPECT_EQ(nimbal_get_rs485_baudrate(h, 1), 115200u);
  const auto heard = hand.model().requests();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].fc, 3);
  EXPECT_FALSE(hand.in_bootloader());
  EXPECT_EQ(g_dfu_calls, 0);
}

TEST(DfuC, PathThatIsNoRegularFileIsRefusedBeforeTheHandHearsAnything) {
  const nimbal::testing::TempFifo fifo;
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"fifo", fifo.path()}, {"device node", "/dev/zero"}};
  set_dfu_state_callback(count_state);
  set_dfu_progress_callback(count_progress);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbal::sim::Tesso2SerialHand hand(1);
    DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
    ASSERT_NE(h, nullptr);
    LogCapture log;
    g_dfu_calls = 0;
    EXPECT_TRUE(nimbal::testing::returns_unaided(fifo, [&] { start_dfu(h, 1, c.path.c_str(), 0); }));
    EXPECT_TRUE(log.contains(Level::Error, "Firmware path is not a regular file: " + c.path));

    expect_nothing_reached_the_hand(hand, h);
    modbus_close(h);
  }
  set_dfu_state_callback(nullptr);
  set_dfu_progress_callback(nullptr);
}

// A sparse file of `size` bytes in `dir`.
std::string sized_file(const std::string& dir, const std::string& name, off_t size) {
  const std::string p = dir + "/" + name;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return p;
}

TEST(DfuC, RefusedStartLogsItsReasonAtError) {
  char tmpl[] = "/tmp/dfu_c_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string small = sized_file(dir, "small.bin", 60);
  const std::string good = sized_file(dir, "good.bin", 1024);
  const std::string large = sized_file(dir, "large.bin", off_t{1} << 24);
  struct Case {
    uint8_t slave;
    std::string path;
    std::string error;  // the only Error line
  };
  const Case cases[] = {
      {1, small, "Error reading ota file, file_size: 60"},
      {1, large, "Firmware file is too large, file_size: 16777216 (at most 16777215)"},
      {248, good, "start_dfu, invalid slave id: 248 (0 to 247)"},
      {255, good, "start_dfu, invalid slave id: 255 (0 to 247)"},
  };
  set_dfu_state_callback(count_state);
  set_dfu_progress_callback(count_progress);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    nimbal::sim::Tesso2SerialHand hand(1);
    DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
    ASSERT_NE(h, nullptr);
    LogCapture log;
    g_dfu_calls = 0;
    start_dfu(h, c.slave, c.path.c_str(), 0);
    std::vector<std::string> errors;
    for (const auto& r : log.records()) {
      if (r.level != Level::Error) continue;
      errors.push_back(r.message);
      EXPECT_EQ(r.target, "qz_nimbal_sdk::nimbal::device_ota");
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.error});

    expect_nothing_reached_the_hand(hand, h);
    modbus_close(h);
  }
  set_dfu_state_callback(nullptr);
  set_dfu_progress_callback(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
