#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dfu/dfu_frames.h"
#include "foundation/dfu_guard.h"
#include "foundation/dfu_log_mask.h"
#include "foundation/logging.h"
#include "links/serial_port.h"
#include "sim/pty_device.h"

namespace nimbal {
namespace {

using Bytes = std::vector<uint8_t>;

std::string dump(const Bytes& b) { return fmt::format("{}", logged_bytes(b)); }

TEST(DfuLogMask, StartCommandHidesTheGuard) {
  const Bytes can = build_start_upgrade(1, 0x000102, ProtocolType::Can);
  EXPECT_EQ(dump(can), "[F1, 00, 01, 02, **, **, 08]");
  Bytes padded = build_start_upgrade(1, 0x000102, ProtocolType::CanFd);
  padded.push_back(0);
  EXPECT_EQ(dump(padded), "[F1, 00, 01, 02, **, **, 40, 00]");
  // The serial checksum would give the guard away too.
  EXPECT_EQ(dump(build_start_upgrade(3, 0x000102, ProtocolType::Modbus)),
            "[A5, 03, 07, F1, 00, 01, 02, **, **, 40, **]");
}

TEST(DfuLogMask, OtherBytesReadAsHex) {
  const uint8_t other_hi = static_cast<uint8_t>((dfu_start_guard() >> 8) ^ 0xFF);
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{0x5A, 0x01}, "[5A, 01]"},
      {build_exit_upgrade(1, 4, ProtocolType::Modbus), "[A5, 01, 02, F4, 04, A0]"},
      // A start command with another guard value is not ours to hide.
      {{0xF1, 0, 1, 2, other_hi, 0, 8}, fmt::format("[F1, 00, 01, 02, {:02X}, 00, 08]", other_hi)},
      // Too short to carry a guard.
      {{0xF1, 0, 1, 2, 0, 0}, "[F1, 00, 01, 02, 00, 00]"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(c.bytes), c.text);
}

TEST(DfuLogMask, SerialWriteDumpKeepsTheGuardOut) {
  sim::PtyDevice dev;
  LogCapture log;
  const Bytes cmd = build_start_upgrade(1, 0x000102, ProtocolType::Modbus);
  {
    SerialConnection conn = connect_serial_port(dev.path(), 115200);
    serial_write(conn.writer, cmd);
  }
  // The device gets the real bytes; the log does not.
  ASSERT_TRUE(dev.wait_received(cmd.size(), std::chrono::seconds(10)));
  EXPECT_EQ(dev.received(), cmd);
  EXPECT_TRUE(log.contains(Level::Debug, "serial_write 11 bytes: [A5, 01, 07, F1, 00, 01, 02, **, **, 40, **]"));
}

}  // namespace
}  // namespace nimbal
