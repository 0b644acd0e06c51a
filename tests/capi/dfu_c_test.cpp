// start_dfu through the C interface: a firmware path that names no regular
// file is refused before anything reaches the hand.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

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

    // A getter after the refused start is the first request the hand hears.
    EXPECT_EQ(nimbal_get_rs485_baudrate(h, 1), 115200u);
    const auto heard = hand.model().requests();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].fc, 3);
    EXPECT_FALSE(hand.in_bootloader());
    EXPECT_EQ(g_dfu_calls, 0);
    modbus_close(h);
  }
  set_dfu_state_callback(nullptr);
  set_dfu_progress_callback(nullptr);
}

}  // namespace
