// The full slave-id list of the Modbus detection: every id from 1 to 247,
// in order, at every rate of the generation. Slow: about 70 ms an id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/modbus_detect.h"
#include "connect/serial_detect_fixture.h"

namespace n = nimbal;

TEST(FullDetect, AsksEveryIdAtEveryRateUntilTheHand) {
  n::test::RatedHand hand(460800, {{247, n::HardwareType::Tesso1Basic}});
  n::LogCapture cap;
  const auto config = n::detect_modbus_on_port(hand.path(), n::HandGeneration::Tesso1, false);
  EXPECT_EQ(config, (n::DeviceConfig{hand.path(), n::ProtocolType::Modbus, n::Baudrate::Baud460800, 247}));
  std::vector<std::string> expected;
  for (const char* rate : {"Baud115200", "Baud460800"}) {
    expected.push_back(std::string("Trying Tesso1 baudrate: ") + rate);
    for (int id = 1; id <= 247; ++id) expected.push_back(fmt::format("Trying slave_id: 0x{:X}", id));
  }
  std::vector<std::string> seen;
  for (const auto& l : n::test::lines_of(cap, n::test::kDeviceCtxTarget, {"Trying "})) seen.push_back(l.message);
  EXPECT_EQ(seen, expected);
}
