// Register reads and writes of a CAN FD context against the simulated hand's
// CAN FD side, carried through the host's CAN callbacks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "qz_nimbal_sdk.h"
#include "sim/rtu_wire.h"
#include "support/hand_links.h"

using namespace nimbal;
using namespace nimbal::testing;
using sim::RegisterKind;

namespace {

constexpr uint8_t kSlave = 2;

// Returns what() of any std::exception, or a marker text, so a call that fails to throw shows up
// as a mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

using Requests = std::vector<std::pair<uint16_t, uint16_t>>;  // (address, count)

// The address and count of each request the model received, in arrival order.
Requests heard(const sim::ModbusHandModel& m) {
  Requests out;
  for (const auto& r : m.requests()) out.emplace_back(r.address, r.count);
  return out;
}

// Values step by 3 from the start, e.g. ramp(3, 40) gives 40, 43, 46, so a chunk placed at the
// wrong offset shows.
std::vector<uint16_t> ramp(size_t n, uint16_t from) {
  std::vector<uint16_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(from + i * 3));
  return v;
}

// 59 registers from 3000 give requests at 3000, 3029 and 3058 of 29, 29 and 1 registers.
TEST(CanFdRegisters, ReadsAreCutInto29RegisterRequests) {
  HandLink link(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Touch}});
  const struct {
    uint16_t count;
    Requests requests;
  } cases[] = {
      {29, {{3000, 29}}},
      {30, {{3000, 29}, {3029, 1}}},
      {58, {{3000, 29}, {3029, 29}}},
      {59, {{3000, 29}, {3029, 29}, {3058, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    link.model().set_range(kSlave, RegisterKind::Input, 3000, ramp(c.count, 40));
    // Clears the recorded requests and frames, so each case sees only its own traffic.
    link.clear();
    EXPECT_EQ(read_input_registers(link.ctx(), kSlave, 3000, c.count, false), ramp(c.count, 40));
    EXPECT_EQ(heard(link.model()), c.requests);
    // One CAN FD frame per request, to slave 2 from master 1.
    ASSERT_EQ(link.can_frames().size(), c.requests.size());
    for (const auto& f : link.can_frames()) EXPECT_EQ(f.id, 0x00020108u);
  }
}

// 60 registers from 1200 give requests of 27, 27 and 6 registers at 1200, 1227 and 1254.
TEST(CanFdRegisters, WritesAreCutInto27RegisterRequestsAndStopAtTheFirstFailure) {
  HandLink link(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Basic}});
  const uint16_t at = 1200;
  const struct {
    size_t count;
    Requests requests;
  } cases[] = {
      {27, {{at, 27}}},
      {28, {{at, 27}, {at + 27, 1}}},
      {60, {{at, 27}, {at + 27, 27}, {at + 54, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    link.model().set_range(kSlave, RegisterKind::Holding, at, std::vector<uint16_t>(c.count, 0));
    link.clear();
    write_multiple_registers(link.ctx(), kSlave, at, ramp(c.count, 7), true);
    EXPECT_EQ(heard(link.model()), c.requests);
    EXPECT_EQ(link.model().get_range(kSlave, RegisterKind::Holding, at, static_cast<uint16_t>(c.count)),
              ramp(c.count, 7));
  }

  // The middle chunk of 60 is refused: the third is not sent, the first stays written.
  link.model().set_range(kSlave, RegisterKind::Holding, at, std::vector<uint16_t>(60, 0));
  link.clear();
  // Faults apply to successive requests: the zero delay lets the first chunk pass and exception 2
  // refuses the second. The third is never sent, so two frames, the first 27 registers written and
  // register 1227 still 0.
  link.model().add_fault(kSlave, sim::Fault::delayed(std::chrono::milliseconds(0)));  // the first passes
  link.model().add_fault(kSlave, sim::Fault::exception(2));
  EXPECT_EQ(error_of([&] { write_multiple_registers(link.ctx(), kSlave, at, ramp(60, 7), false); }),
            "CAN FD Modbus exception response: function=0x10, code=0x02");
  EXPECT_EQ(link.can_frames().size(), 2u);
  EXPECT_EQ(link.model().get_range(kSlave, RegisterKind::Holding, at, 27), ramp(27, 7));
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, at + 27), 0);
}

// 65535 plus 2 and 65520 plus 17 both pass 65536, so they are refused with no frame sent.
TEST(CanFdRegisters, CountAndRangeAreCheckedBeforeAnythingIsSent) {
  HandLink link(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Basic}});
  auto& ctx = link.ctx();
  const struct {
    const char* name;
    std::function<void()> op;
    std::string error;
  } cases[] = {
      {"read none", [&] { read_holding_registers(ctx, kSlave, 10, 0); }, "register count must be positive"},
      {"read past the end", [&] { read_input_registers(ctx, kSlave, 65535, 2, true); },
       "register range exceeds address space: address=65535, count=2"},
      {"write none", [&] { write_multiple_registers(ctx, kSlave, 10, {}, true); }, "register count must be positive"},
      {"write past the end",
       [&] { write_multiple_registers(ctx, kSlave, 65520, std::vector<uint16_t>(17, 1), true); },
       "register range exceeds address space: address=65520, count=17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.op), c.error);
    EXPECT_TRUE(link.nothing_sent());
  }
  // At the very end of the address space: the hand lacks the register and says so.
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, kSlave, 65535, 1); }),
            "CAN FD Modbus exception response: function=0x03, code=0x02");
  EXPECT_EQ(heard(link.model()), (Requests{{65535, 1}}));
}

TEST(CanFdRegisters, SingleWritesAndSilentSlaves) {
  HandLink link(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Basic}});
  // The frame payload is an RTU write-single request passed through rtu_seal: slave, function
  // 0x06, address 904 as 0x03 0x88, then the value.
  write_single_register(link.ctx(), kSlave, 904, 0, false);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 904), 0);
  ASSERT_EQ(link.can_frames().size(), 1u);
  std::vector<uint8_t> request{kSlave, 0x06, 0x03, 0x88, 0, 0};
  sim::rtu_seal(request);
  EXPECT_EQ(link.can_frames()[0].data, request);

  // A write nobody answers counts as done; a read fails.
  link.model().add_fault(kSlave, sim::Fault::silence(), 2);
  write_single_register(link.ctx(), kSlave, 904, 1, true);
  EXPECT_EQ(error_of([&] { read_holding_registers(link.ctx(), kSlave, 904, 1); }), "No response from slave");
}

TEST(CanFdRegisters, OtherNodesTrafficIsSkipped) {
  HandLink link(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Basic}});
  // Another hand (slave 5) and another master talk on the bus ahead of every reply.
  link.canfd_hand().set_chatter({{0x00050107, {5, 3, 2, 0, 1, 0, 0, 0}, true, true},
                                 {0x00020907, {kSlave, 3, 2, 0, 1, 0, 0, 0}, true, true}});
  link.model().set(kSlave, RegisterKind::Holding, 904, 1);
  EXPECT_EQ(read_holding_registers(link.ctx(), kSlave, 904, 1), std::vector<uint16_t>{1});
  write_multiple_registers(link.ctx(), kSlave, 904, std::vector<uint16_t>{0}, true);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 904), 0);
}

TEST(CanFdRegisters, SameValuesAsOverRtu) {
  HandLink rtu(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2Touch}});
  HandLink fd(LinkKind::CanFd, {{kSlave, HardwareType::Tesso2Touch}});
  // Input registers from 3000 get equal data on both links; the other reads rely on each model's
  // own contents.
  for (HandLink* link : {&rtu, &fd}) link->model().set_range(kSlave, RegisterKind::Input, 3000, ramp(59, 9));
  const struct {
    bool holding;
    uint16_t address;
    uint16_t count;
  } reads[] = {{false, 2000, 24}, {false, 3000, 59}, {true, 930, 22}, {true, 1010, 59}};
  // Counts of 59 cross two chunk boundaries on the CAN FD side, yet the values must equal the RTU
  // link's.
  for (const auto& r : reads) {
    SCOPED_TRACE(r.address);
    if (r.holding) {
      EXPECT_EQ(read_holding_registers(fd.ctx(), kSlave, r.address, r.count),
                read_holding_registers(rtu.ctx(), kSlave, r.address, r.count));
    } else {
      EXPECT_EQ(read_input_registers(fd.ctx(), kSlave, r.address, r.count, false),
                read_input_registers(rtu.ctx(), kSlave, r.address, r.count, false));
    }
  }
}

}  // namespace
