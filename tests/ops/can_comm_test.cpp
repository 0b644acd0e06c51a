// CAN 2.0 exchanges through the host's CAN callbacks, and late replies
// through those and the ZQWL adapter.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_driver.h"
#include "ops/can_comm.h"
#include "ops/motor_status.h"
#include "ops_test_util.h"
#include "sim/sim_can_bus.h"
#include "sim/zqwl_adapter_sim.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using ::testing::ElementsAre;
using sim::RegisterKind;

namespace {

// Keeps the messages logged to the CAN exchange target and requires each one at Debug level, so a
// line moved to another level fails here.
std::vector<std::string> comm_lines(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target == targets::kApiCanComm) {
      EXPECT_EQ(r.level, Level::Debug);
      out.push_back(r.message);
    }
  }
  return out;
}

// A CAN 2.0 link with slave 1 as a Tesso2Basic hand. The exchange functions below take no context,
// and the link's simulated hand answers them.
class CanComm : public ::testing::Test {
 protected:
  HandLink link{LinkKind::Can2, {{1, HardwareType::Tesso2Basic}}};
  LogCapture cap;
};

// Six input registers from 2018 come back as an 8-byte reply. The request is a single frame to
// identifier 0xC6 with one zero data byte, and the log line gives the command, the reply
// identifier and the data.
TEST_F(CanComm, ReadCommandSendsOneZeroByteAndReturnsTheReply) {
  link.model().set_range(1, RegisterKind::Input, 2018, std::vector<uint16_t>{0, 1, 2, 3, 0, 1});
  EXPECT_THAT(send_can_cmd(1, CanCommand::StateRead, can2::Channel::All), ElementsAre(0, 0, 0, 1, 2, 3, 0, 1));
  const auto sent = link.can_bus().sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slave_id, 1);
  EXPECT_EQ(sent[0].id, 0xC6u);
  EXPECT_EQ(sent[0].data, std::vector<uint8_t>{0});
  EXPECT_EQ(comm_lines(cap), std::vector<std::string>{
                                 "send_can_cmd, cmd: StateRead, resp_can_id: 0xC6, data: [0, 0, 0, 1, 2, 3, 0, 1]"});
}

// The reply's first byte echoes the parameter address, 13 for UnitMode, and the returned value is
// the seven bytes after it. The request carries the address followed by seven zeros.
TEST_F(CanComm, ParameterReadAndItsFailures) {
  link.model().set(1, RegisterKind::Holding, 937, 1);
  EXPECT_THAT(get_can_params(1, CanParamAddress::UnitMode), ElementsAre(1, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(link.can_frames(), (std::vector<sim::SimCanFrame>{{0xD6, {13, 0, 0, 0, 0, 0, 0, 0}}}));
  EXPECT_EQ(comm_lines(cap), std::vector<std::string>{
                                 "get_can_params, resp_can_id: 0xD6, UnitMode, data: [13, 1, 0, 0, 0, 0, 0, 0]"});

  // A reply holding the address alone is an empty value.
  link.can_hand().silence(cmd::ParamRead);
  // With the hand silenced, the only reply is this queued one holding just the address, which
  // yields an empty value. The next read finds no reply left and fails.
  link.can_bus().push_reply(0xD6, {13});
  EXPECT_TRUE(get_can_params(1, CanParamAddress::UnitMode).empty());

  // No reply at all.
  EXPECT_EQ(error_of([] { get_can_params(1, CanParamAddress::UnitMode); }),
            "get_can_params: no response data, can_id: 0, address: UnitMode");

  // A reply for another parameter.
  link.can_hand().clear_faults();
  // The hand answers with address 12, so the check rejects the reply. The log line is still
  // written first, naming the echoed address's parameter, LockCurrentThumbAux.
  link.can_hand().echo_wrong_address(12);
  // Clears the earlier reads' lines so only this exchange's line is compared.
  cap.clear();
  EXPECT_EQ(error_of([] { get_can_params(1, CanParamAddress::UnitMode); }),
            "get_can_params: address mismatch, expected: 13, got: 12");
  EXPECT_EQ(comm_lines(cap), std::vector<std::string>{"get_can_params, resp_can_id: 0xD6, LockCurrentThumbAux, "
                                                      "data: [12, 1, 0, 0, 0, 0, 0, 0]"});
}

// A write frame to 0xCE is the address followed by up to seven value bytes, zero-padded to eight;
// set_can_param_byte sends one value byte. Each write logs a request line and then a reply line.
TEST_F(CanComm, ParameterWrite) {
  const std::vector<uint8_t> seven = {1, 2, 3, 4, 5, 6, 7};
  set_can_params(1, CanParamAddress::LockCurrentThumbAux, seven);
  set_can_param_byte(1, CanParamAddress::UnitMode, 1);
  EXPECT_EQ(link.can_frames(), (std::vector<sim::SimCanFrame>{{0xCE, {12, 1, 2, 3, 4, 5, 6, 7}},
                                                              {0xCE, {13, 1, 0, 0, 0, 0, 0, 0}}}));
  EXPECT_EQ(comm_lines(cap)[0], "set_can_params, slave_id: 1, address: LockCurrentThumbAux, data: [12, 1, 2, 3, 4, 5, 6, 7]");
  EXPECT_EQ(comm_lines(cap)[1], "set_can_params, resp_can_id: 0xCE, data: [12, 1, 2, 3, 4, 5, 6, 7]");

  const std::vector<uint8_t> eight(8, 1);
  link.clear();
  // Eight value bytes do not fit after the address, so they are refused before anything is sent.
  EXPECT_EQ(error_of([&] { set_can_params(1, CanParamAddress::UnitMode, eight); }), "data length must be <= 7");
  EXPECT_TRUE(link.nothing_sent());

  // Any non-empty reply is accepted, even one for another parameter.
  link.can_hand().silence(cmd::ParamConfig);
  // The first write takes the single queued reply; the second finds none and fails.
  link.can_bus().push_reply(0xCE, {3});
  set_can_param_byte(1, CanParamAddress::UnitMode, 1);
  EXPECT_EQ(error_of([] { set_can_param_byte(1, CanParamAddress::UnitMode, 1); }),
            "set_can_params: no response data, can_id: 0, address: UnitMode");
}

// A multi-frame reply chunk: the address, a length field, then six data bytes zero-padded.
std::vector<uint8_t> chunk(uint8_t addr, uint8_t len_field, std::vector<uint8_t> data) {
  std::vector<uint8_t> c = {addr, len_field};
  data.resize(6, 0);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

TEST_F(CanComm, MultiFrameReadGathersEveryReplyFrame) {
  const uint32_t id = sim::make_can_id(1, cmd::MultiRead, kAllChannel);
  link.can_hand().silence(cmd::MultiRead);  // only the replies queued here arrive
  link.can_bus().push_reply(id, chunk(2, 6, {'Q', 'Z', 'X', 'T', 'R', '1'}));
  // The second chunk's length field 0x83 makes only three of its six bytes count, so the read
  // returns "QZXTR1" followed by "234". The request is a single frame carrying 2 for SerialNumber.
  link.can_bus().push_reply(id, chunk(2, 0x80 | 3, {'2', '3', '4'}));
  const auto data = get_can_multi_frames(1, MultiFrameReadType::SerialNumber);
  EXPECT_EQ(std::string(data.begin(), data.end()), "QZXTR1234");
  ASSERT_EQ(link.can_frames().size(), 1u);
  EXPECT_EQ(link.can_frames()[0].id, id);
  EXPECT_EQ(link.can_frames()[0].data,
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));

  // No chunks remain queued, so this read gets no reply and fails.
  EXPECT_EQ(error_of([] { get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion); }),
            fmt::format("get_can_multi_frames: no response data, can_id: 0, read_type: FirmwareVersion"));
}

// CAN 2.0 slave ids run from 0 to 15, and each exchange checks this before any frame is sent.
TEST_F(CanComm, SlaveIdAboveFifteenSendsNothing) {
  EXPECT_EQ(error_of([] { send_can_cmd(17, CanCommand::PositionRead, can2::Channel::All); }),
            "slave id 17 is out of range for CAN 2.0 (0-15)");
  EXPECT_EQ(error_of([] { get_can_params(16, CanParamAddress::SkuType); }),
            "slave id 16 is out of range for CAN 2.0 (0-15)");
  EXPECT_EQ(error_of([] { set_can_param_byte(200, CanParamAddress::LedSwitch, 1); }),
            "slave id 200 is out of range for CAN 2.0 (0-15)");
  EXPECT_EQ(error_of([] { get_can_multi_frames(255, MultiFrameReadType::SerialNumber); }),
            "slave id 255 is out of range for CAN 2.0 (0-15)");
  EXPECT_TRUE(link.nothing_sent());
}

// When the transmit callback fails, the exchange ends with that error and no frame reaches the
// bus.
TEST_F(CanComm, TransmitFailureEndsTheExchangeBeforeReceiving) {
  link.can_bus().fail_tx_from(1);
  EXPECT_EQ(error_of([] { get_can_params(1, CanParamAddress::UnitMode); }), "CAN TX callback error");
  EXPECT_TRUE(link.can_frames().empty());
}

// ---- Late replies ----------------------------------------------------------

enum class Carrier { HostCallbacks, Zqwl };

// The slave that the late-reply rigs talk to.
constexpr uint8_t kLateSlave = 3;

// A CAN 2.0 hand and a context reaching it through the host's CAN callbacks
// or the simulated ZQWL adapter. A held-back reply is put on the same way.
class LateRig {
 public:
  // For the callback carrier, the hand sits behind CanHostBus. For the adapter carrier, a bus node
  // with identifier 0 and mask 0 passes every frame to the hand, and the adapter simulator
  // provides the path that init_zqwl_device opens. The context is created only after the carrier
  // is in place.
  explicit LateRig(Carrier carrier) {
    model.add_slave(kLateSlave);
    if (carrier == Carrier::HostCallbacks) {
      host_ = std::make_unique<sim::CanHostBus>(hand);
    } else {
      bus_.add_node(0, 0, [this](const sim::SimCanFrame& f) { return hand.on_frame(f.id, f.data); });
      zqwl_ = std::make_unique<sim::ZqwlAdapterSim>(bus_);
      init_zqwl_device(zqwl_->path(), 1'000'000, 1'000'000, false);
    }
    ctx_.emplace(DeviceContext::create(ProtocolType::Can, 0));
    ctx_->set_hw_type(kLateSlave, HardwareType::Tesso2Basic);
  }
  // Drops the context before closing the adapter device, the reverse of setup.
  ~LateRig() {
    ctx_.reset();
    if (zqwl_) close_zqwl_device();
  }

  DeviceContext& ctx() { return *ctx_; }

  // Frames that arrive now, after their request gave up.
  void deliver_late(const std::vector<sim::SimCanFrame>& frames) {
    for (const sim::SimCanFrame& f : frames) {
      if (host_) {
        host_->push_reply(f.id, f.data);
      } else {
        zqwl_->deliver(f);
      }
    }
    if (zqwl_) {
      ASSERT_TRUE(zqwl_->pty().wait_sent(std::chrono::milliseconds(2000)));
    }
  }
  // Delivers the replies the hand held back, after their request has already failed.
  void deliver_held() { deliver_late(hand.take_held_replies()); }

  // Motor values that name request n: positions 100n, speeds 10n, currents 20n.
  void set_motor_values(int n) {
    std::vector<uint16_t> regs;
    for (int k = 0; k < 6; ++k) regs.push_back(u16(100 * n));
    for (int k = 0; k < 6; ++k) regs.push_back(u16(10 * n));
    for (int k = 0; k < 6; ++k) regs.push_back(u16(20 * n));
    model.set_range(kLateSlave, RegisterKind::Input, 2000, regs);
  }

  sim::ModbusHandModel model;
  sim::CanHand hand{model};

 private:
  sim::SimCanBus bus_;
  std::unique_ptr<sim::CanHostBus> host_;
  std::unique_ptr<sim::ZqwlAdapterSim> zqwl_;
  std::optional<DeviceContext> ctx_;
};

class CanLateReply : public ::testing::TestWithParam<Carrier> {};

// The first status read fails because its position reply is held. Once that reply arrives late,
// each following read must return its own round's values and never the stale position 100.
TEST_P(CanLateReply, MotorStatusReadsAfterALatePositionGetTheirOwnValues) {
  LateRig rig(GetParam());
  rig.set_motor_values(1);
  rig.hand.hold_next_reply(cmd::PositionRead);
  EXPECT_THAT(error_of([&] { ops::get_motor_status(rig.ctx(), kLateSlave); }),
              ::testing::HasSubstr("send_can_cmd, no response data"));
  rig.deliver_held();

  for (int n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    rig.set_motor_values(n);
    const ops::MotorStatusData d = ops::get_motor_status(rig.ctx(), kLateSlave);
    EXPECT_EQ(d.positions, std::vector<uint16_t>(6, u16(100 * n)));
    EXPECT_EQ(d.speeds, std::vector<int16_t>(6, static_cast<int16_t>(10 * n)));
    EXPECT_EQ(d.currents, std::vector<int16_t>(6, static_cast<int16_t>(20 * n)));
  }
  // Each request went out once: the failed position read, then four reads
  // of four commands each.
  EXPECT_EQ(rig.hand.received().size(), 1u + 4 * 4);
}

// The held reply carries 1 and arrives after its read failed. The reads of 2, 3 and 4 must each
// return their own value.
TEST_P(CanLateReply, ParameterReadsAfterALateOneGetTheirOwnValues) {
  LateRig rig(GetParam());
  rig.model.set(kLateSlave, RegisterKind::Holding, 901, 1);
  rig.hand.hold_next_reply(cmd::ParamRead);
  EXPECT_EQ(error_of([] { get_can_params(kLateSlave, CanParamAddress::SkuType); }),
            "get_can_params: no response data, can_id: 0, address: SkuType");
  rig.deliver_held();
  for (uint8_t n = 2; n <= 4; ++n) {
    rig.model.set(kLateSlave, RegisterKind::Holding, 901, n);
    EXPECT_THAT(get_can_params(kLateSlave, CanParamAddress::SkuType), ElementsAre(n, 0, 0, 0, 0, 0, 0)) << int(n);
  }
}

// Stale frames that keep coming fail the request before it is sent; the
// next one drains the rest and gets its own answer.
TEST_P(CanLateReply, DrainingEndsAfterFourStaleFrames) {
  LateRig rig(GetParam());
  rig.model.set(kLateSlave, RegisterKind::Holding, 901, 7);
  rig.hand.silence(cmd::ParamRead);
  EXPECT_EQ(error_of([] { get_can_params(kLateSlave, CanParamAddress::SkuType); }),
            "get_can_params: no response data, can_id: 0, address: SkuType");
  rig.hand.clear_faults();
  const uint32_t id = sim::make_can_id(kLateSlave, cmd::ParamRead, kAllChannel);
  // Five stale replies for the same identifier, one more than the four the drain tolerates.
  rig.deliver_late(std::vector<sim::SimCanFrame>(5, {id, {1, 9, 0, 0, 0, 0, 0, 0}}));
  // Forgets the requests so far, so the checks below count only what the next two reads send.
  rig.hand.clear_received();

  // The request fails while draining, before it is sent, as the empty received list shows. The
  // next read drains what is left and is answered after one request.
  EXPECT_EQ(error_of([] { get_can_params(kLateSlave, CanParamAddress::SkuType); }),
            "CAN receive queue did not become idle after draining stale responses");
  EXPECT_TRUE(rig.hand.received().empty());
  EXPECT_THAT(get_can_params(kLateSlave, CanParamAddress::SkuType), ElementsAre(7, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(rig.hand.received().size(), 1u);
}

// Two handles' threads, each reading its own slave after a late reply of its
// own: each drops only its own stale frame and reads its own value.
TEST(CanLateReplyConcurrency, EachIdentifierDrainsOnlyItsOwn) {
  // Each slave first gets a held reply carrying 10 + slave, then its register is set to the slave
  // id. So a read returning 13 or 14 took a stale frame.
  LateRig rig(Carrier::HostCallbacks);
  constexpr uint8_t kOther = 4;
  rig.model.add_slave(kOther);
  for (uint8_t slave : {kLateSlave, kOther}) {
    rig.model.set(slave, RegisterKind::Holding, 901, u16(10 + slave));
    rig.hand.hold_next_reply(cmd::ParamRead);
    EXPECT_THAT(error_of([slave] { get_can_params(slave, CanParamAddress::SkuType); }),
                ::testing::HasSubstr("no response data"));
    rig.model.set(slave, RegisterKind::Holding, 901, slave);
  }
  rig.deliver_held();

  std::vector<uint8_t> got[2];
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    // A failed read is recorded as 0xFF, so the expectations below also require that no read
    // fails.
    threads.emplace_back([&got, t] {
      const uint8_t slave = t == 0 ? kLateSlave : kOther;
      for (int i = 0; i < 50; ++i) {
        try {
          got[t].push_back(get_can_params(slave, CanParamAddress::SkuType).at(0));
        } catch (const std::exception&) {
          got[t].push_back(0xFF);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got[0], std::vector<uint8_t>(50, kLateSlave));
  EXPECT_EQ(got[1], std::vector<uint8_t>(50, kOther));
}

// Names the instances Zqwl and HostCallbacks in test output.
INSTANTIATE_TEST_SUITE_P(Carriers, CanLateReply, ::testing::Values(Carrier::HostCallbacks, Carrier::Zqwl),
                         [](const auto& info) {
                           return std::string(info.param == Carrier::Zqwl ? "Zqwl" : "HostCallbacks");
                         });

}  // namespace
