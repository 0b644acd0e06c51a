// The adapter's port: held exclusively for as long as it is open.
#include <gtest/gtest.h>

#include "links/serial_port.h"
#include "sim/pty_device.h"

using namespace nimbal;

namespace {

// Returns what() of any std::exception thrown by f, or an empty string when f does not throw. An
// empty result therefore means the open succeeded.
std::string open_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ZqwlPort, ExclusiveOpenRefusesEveryOtherOpenerUntilClosed) {
  sim::PtyDevice dev;
  {
    // The port lives only in this block. Leaving the block closes it, which frees the device for
    // the final exclusive open.
    auto port = open_serial_port_exclusive(dev.path(), 6'000'000);
    EXPECT_EQ(dev.line_settings().output_rate, 6'000'000u);
    EXPECT_EQ(dev.line_settings().data_bits, 8);
    EXPECT_FALSE(dev.line_settings().parity);
    EXPECT_FALSE(dev.line_settings().rts_cts);
    // While the port is held, both a shared and an exclusive open fail with a message containing
    // busy.
    EXPECT_NE(open_error([&] { open_serial_port(dev.path(), 115200); }).find("busy"), std::string::npos);
    EXPECT_NE(open_error([&] { open_serial_port_exclusive(dev.path(), 115200); }).find("busy"), std::string::npos);
  }
  EXPECT_EQ(open_error([&] { open_serial_port_exclusive(dev.path(), 115200); }), "");
}

}  // namespace
