// The simulated CAN bus the adapter simulators relay to.
#include <gtest/gtest.h>

#include "sim/sim_can_bus.h"
#include "sim/zqwl_adapter_sim.h"

using namespace nimbal::sim;

namespace {

// Listeners see the frames nodes answer with and the frames put on by emit, but not the
// transmitted requests themselves. transmitted() counts every request, answered or not.
TEST(ZqwlSimBus, NodesAnswerByIdentifierAndListenersSeeAnswers) {
  SimCanBus bus;
  std::vector<SimCanFrame> seen;
  int listener = bus.attach([&](const SimCanFrame& f) { seen.push_back(f); });
  bus.add_node(0x100, [](const SimCanFrame& f) { return std::vector<SimCanFrame>{{0x101, f.data}}; });
  // Masked: every identifier 0x2X.
  int masked = bus.add_node(0x20, 0xFF0, [](const SimCanFrame& f) {
    // Each matching request gets two answers, its identifier plus 0x100 and plus 0x200, and the
    // listener sees them in that order.
    return std::vector<SimCanFrame>{{f.id + 0x100, {}}, {f.id + 0x200, {}}};
  });
  bus.transmit({0x100, {1, 2}});
  bus.transmit({0x2A, {}});
  bus.transmit({0x300, {}});  // nobody answers
  EXPECT_EQ(seen, (std::vector<SimCanFrame>{{0x101, {1, 2}}, {0x12A, {}}, {0x22A, {}}}));
  EXPECT_EQ(bus.transmitted().size(), 3u);

  // After removal 0x2A gets no answer, but the request still counts as transmitted, making four
  // for wait_transmitted.
  bus.remove_node(masked);
  bus.transmit({0x2A, {}});
  EXPECT_EQ(seen.size(), 3u);
  bus.emit({0x5, {9}});
  EXPECT_EQ(seen.back(), (SimCanFrame{0x5, {9}}));
  bus.detach(listener);
  bus.emit({0x6, {}});
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(bus.wait_transmitted(4, std::chrono::milliseconds(0)));
}

// The simulator's packets have the sizes the parser expects: 17- and 32-byte heartbeats, and a
// 22-byte config packet whose data is zero-padded to 16 bytes, with 'R' for a read.
TEST(ZqwlSimBus, AdapterPacketsForBusFrames) {
  EXPECT_EQ(ZqwlAdapterSim::encode({0x123, {1, 2}}), (Bytes{0x5A, 0x02, 0x00, 0x00, 0x00, 0x01, 0x23, 1, 2, 0xA5}));
  EXPECT_EQ(ZqwlAdapterSim::encode({0x801, {7}, true, true}),
            (Bytes{0x5A, 0x01, 0x05, 0x80, 0x00, 0x08, 0x01, 7, 0xA5}));
  EXPECT_EQ(ZqwlAdapterSim::heartbeat().size(), 17u);
  EXPECT_EQ(ZqwlAdapterSim::quad_heartbeat().size(), 32u);
  EXPECT_EQ(ZqwlAdapterSim::config_packet(0x44, false, {1}),
            (Bytes{'I', ';', 0x44, 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E', '.'}));
}

}  // namespace
