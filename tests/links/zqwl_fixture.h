// A simulated ZQWL adapter on a pseudo-terminal with a CAN bus behind it, and
// the driver closed again after every test.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ota_flag.h"
#include "links/zqwl/zqwl_driver.h"
#include "sim/sim_can_bus.h"
#include "sim/zqwl_adapter_sim.h"

namespace nimbal::testing {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

class ZqwlSimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    close_zqwl_device();
  }

  // Opens the adapter and forgets the configuration traffic.
  void open(bool can_fd, uint32_t arb = 1'000'000, uint32_t data = 5'000'000) {
    init_zqwl_device(adapter.path(), arb, data, can_fd);
    adapter.clear_received();
    log.clear();
  }

  size_t lines(const std::string& text) const { return log.count(text); }

  sim::SimCanBus bus;
  sim::ZqwlAdapterSim adapter{bus};
  LogCapture log;
};

}  // namespace nimbal::testing
