// Device operations on a CAN FD context read and move the same simulated hand
// as over Modbus RTU: through the host's CAN callbacks and through the
// simulated ZQWL and Halvex adapters.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "device/device_context.h"
#include "device/register_ops.h"
#include "links/halvex/driver.h"
#include "links/zqwl/zqwl_driver.h"
#include "ops/motor_control.h"
#include "ops/motor_status.h"
#include "ops_test_util.h"
#include "sim/canfd_hand.h"
#include "sim/halvex_adapter.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

using namespace nimbal;
using namespace nimbal::testing;
using sim::RegisterKind;

namespace {

constexpr uint8_t kSlave = 1;

TEST(CanFdLink, MotorStatusEqualsTheRtuReading) {
  HandLink rtu(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2Basic}});
  HandLink fd(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Basic}});
  for (HandLink* link : {&rtu, &fd}) {
    link->model().set_range(kSlave, RegisterKind::Input, 2000,
                            std::vector<uint16_t>{1000, 0, 500, 250, 990, 10, 0xFF9C, 100, 0, 0, 0, 5, 10, 20, 0,
                                                  0, 0xFFFF, 0, 0, 1, 2, 3, 4, 258});
  }
  const ops::MotorStatusData over_fd = ops::get_motor_status(fd.ctx(), kSlave);
  EXPECT_EQ(over_fd, ops::get_motor_status(rtu.ctx(), kSlave));
  EXPECT_EQ(over_fd.positions, (std::vector<uint16_t>{1000, 0, 500, 250, 990, 10}));
  EXPECT_EQ(over_fd.states, (std::vector<uint8_t>{0, 1, 2, 3, 255, 2}));
}

TEST(CanFdLink, FingerCommandsReachTheHand) {
  HandLink fd(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Basic}});
  const std::vector<uint16_t> positions{500, 400, 1000, 1000, 0, 1000};
  ops::set_finger_positions(fd.ctx(), kSlave, positions);
  EXPECT_EQ(fd.writes(), (std::vector<HeardWrite>{{kSlave, 1070, {50 | 40 << 8, 100 | 100 << 8, 0 | 100 << 8}}}));
}

// One hand: its RTU side on a pseudo-terminal, its CAN FD side on a bus
// behind a simulated adapter.
class CanFdAdapters : public ::testing::Test {
 protected:
  CanFdAdapters() {
    fd_hand.attach(bus);
    rtu.emplace(DeviceContext::open(hand.path(), 115200));
  }
  void TearDown() override {
    close_zqwl_device();
    halvex::close_halvex_device();
    halvex::set_halvex_usb_backend(nullptr);
  }

  // Reads over the adapter equal the RTU readings; a finger command lands.
  void check_link() {
    DeviceContext fd = DeviceContext::create(ProtocolType::CanFd, 1);
    hand.model().set_range(kSlave, RegisterKind::Input, 2000,
                           std::vector<uint16_t>{10, 20, 30, 40, 50, 60, 1, 2, 3, 4, 5, 6, 0xFFFE, 0, 0, 0, 0, 0});
    EXPECT_EQ(ops::get_motor_status(fd, kSlave), ops::get_motor_status(*rtu, kSlave));
    EXPECT_EQ(read_holding_registers(fd, kSlave, 930, 30), read_holding_registers(*rtu, kSlave, 930, 30));
    ops::set_finger_positions(fd, kSlave, std::vector<uint16_t>{100, 200, 300, 400, 500, 600});
    EXPECT_EQ(hand.model().get_range(kSlave, RegisterKind::Holding, 1070, 3),
              (std::vector<uint16_t>{10 | 20 << 8, 30 | 40 << 8, 50 | 60 << 8}));
    // Every request went out as an extended CAN FD frame.
    for (const auto& f : fd_hand.received()) {
      EXPECT_TRUE(f.fd);
      EXPECT_TRUE(f.extended);
    }
    EXPECT_FALSE(fd_hand.received().empty());
  }

  sim::SimModbusHand hand;
  sim::CanFdHand fd_hand{hand.model()};
  sim::SimCanBus bus;
  std::optional<DeviceContext> rtu;
};

TEST_F(CanFdAdapters, OverZqwl) {
  sim::ZqwlAdapterSim adapter(bus);
  init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true);
  check_link();
  close_zqwl_device();
}

TEST_F(CanFdAdapters, OverHalvex) {
  sim::HalvexSimAdapter adapter;
  halvex::set_halvex_usb_backend(&adapter);
  adapter.connect_bus(0, bus);
  halvex::init_halvex_device(0, true, 1'000'000, 5'000'000);
  check_link();
  halvex::close_halvex_device();
}

}  // namespace
