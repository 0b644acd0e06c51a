// One hand state read over every link: motor status, device information and
// the touch records must agree, apart from what a link defines differently
// (CAN 2.0 and protobuf report motor values in tenths, protobuf reports no
// motor states and no touch data, and names the hand's hardware by its link).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "links/halvex/driver.h"
#include "links/zqwl/zqwl_driver.h"
#include "ops/device_info.h"
#include "ops/motor_status.h"
#include "ops/touch_sensor.h"
#include "ops_test_util.h"
#include "proto/nimbal_schema.pb.h"
#include "sim/canfd_hand.h"
#include "sim/halvex_adapter.h"
#include "sim/protobuf_hand.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/tactile_sensors.h"
#include "sim/zqwl_adapter_sim.h"

namespace nimbal::ops {
// Readable failures.
void PrintTo(const MotorStatusData& d, std::ostream* os) {
  *os << fmt::format("positions {} speeds {} currents {} states {}", d.positions, d.speeds, d.currents, d.states);
}
void PrintTo(const TouchFingerItem& t, std::ostream* os) {
  *os << fmt::format("normal {}/{}/{} tangential {}/{}/{} dir {}/{}/{} proximity {:X}/{:X}/{:X} status {}", t.normal1,
                     t.normal2, t.normal3, t.tangential1, t.tangential2, t.tangential3, t.dir1, t.dir2, t.dir3,
                     t.self_proximity1, t.self_proximity2, t.mutual_proximity, t.status);
}
}  // namespace nimbal::ops

using namespace nimbal;
using namespace nimbal::testing;
using ops::DeviceInfo;
using ops::MotorStatusData;
using ops::TouchFingerItem;
using sim::RegisterKind;

namespace {

constexpr uint8_t kSlave = 10;  // within CAN 2.0's range, the protobuf hand's RS-485 id
constexpr HardwareType kHw = HardwareType::Tesso1AdvancedTouch;

// The one hand state every simulated front end is seeded from. Motor values
// are in host units (Normalized mode); some are not multiples of ten, so the
// links that carry tenths show their difference.
struct HandState {
  SkuType sku = SkuType::MediumLeft;
  std::string serial = "QZMTL22405100042";
  std::string firmware = "V1.9.4";
  MotorStatusData motor = {
      {1000, 0, 505, 250, 995, 10},
      {-105, 100, 0, 35, 0, -20},
      {15, 200, -10, 0, 640, 5},
      {0, 1, 2, 3, 255, 2},
  };
  // What the hand reports as states: 4 and 258 stand for "other" and 2.
  std::vector<uint16_t> reported_states = {0, 1, 2, 3, 4, 258};
};

const HandState kState;

void seed_registers(sim::ModbusHandModel& m, const HandState& s) {
  std::vector<uint16_t> regs;
  for (uint16_t p : s.motor.positions) regs.push_back(p);
  for (int16_t v : s.motor.speeds) regs.push_back(static_cast<uint16_t>(v));
  for (int16_t c : s.motor.currents) regs.push_back(static_cast<uint16_t>(c));
  regs.insert(regs.end(), s.reported_states.begin(), s.reported_states.end());
  m.set_range(kSlave, RegisterKind::Input, 2000, regs);
  m.set(kSlave, RegisterKind::Holding, 901, static_cast<uint16_t>(s.sku));
  m.set_text(kSlave, 3010, 10, s.serial);
  m.set_text(kSlave, 3000, 10, s.firmware);
}

// A first-generation hand on the protobuf link holds percent bytes.
sim::FirstGenHandState protobuf_state(const HandState& s) {
  sim::FirstGenHandState p;
  for (size_t i = 0; i < 6; ++i) {
    p.positions[i] = static_cast<uint8_t>(s.motor.positions[i] / 10);
    p.speeds[i] = static_cast<uint8_t>(static_cast<int8_t>(s.motor.speeds[i] / 10));
    p.currents[i] = static_cast<uint8_t>(static_cast<int8_t>(s.motor.currents[i] / 10));
  }
  p.hand_type = s.sku == SkuType::MediumRight ? ::nimbal_proto::HandType::REGULAR_RIGHT
                                              : ::nimbal_proto::HandType::REGULAR_LEFT;
  p.board_sn = s.serial;
  p.fw_version = s.firmware;
  return p;
}

enum class Path { Rtu, HostCallbacks, HostOperation, CanFdCallbacks, CanFdZqwl, CanFdHalvex, Can2, Protobuf };

struct LinkCase {
  Path path;
  const char* name;
  bool tenths;        // motor values travel in tenths
  bool states;        // motor states travel
  bool touch;         // touch records travel
  HardwareType reads_as;
  friend std::ostream& operator<<(std::ostream& os, const LinkCase& c) { return os << c.name; }
};

const LinkCase kLinks[] = {
    {Path::Rtu, "Rtu", false, true, true, kHw},
    {Path::HostCallbacks, "HostCallbacks", false, true, true, kHw},
    {Path::HostOperation, "HostOperation", false, true, true, kHw},
    {Path::CanFdCallbacks, "CanFdCallbacks", false, true, true, kHw},
    {Path::CanFdZqwl, "CanFdZqwl", false, true, true, kHw},
    {Path::CanFdHalvex, "CanFdHalvex", false, true, true, kHw},
    {Path::Can2, "Can2", true, true, true, kHw},
    {Path::Protobuf, "Protobuf", true, false, false, HardwareType::Tesso1Protobuf},
};

MotorStatusData expected_motor(const HandState& s, const LinkCase& c) {
  MotorStatusData d = s.motor;
  if (c.tenths) {
    for (auto& p : d.positions) p = static_cast<uint16_t>(p / 10 * 10);
    for (auto& v : d.speeds) v = static_cast<int16_t>(v / 10 * 10);
    for (auto& v : d.currents) v = static_cast<int16_t>(v / 10 * 10);
  }
  if (!c.states) d.states.assign(6, 0);
  return d;
}

// The simulated hand behind one link, with a context that reaches it.
class Rig {
 public:
  Rig(const LinkCase& c, const HandState& s) {
    switch (c.path) {
      case Path::Rtu: link_.emplace(LinkKind::Rtu, kHands); break;
      case Path::HostCallbacks: link_.emplace(LinkKind::HostCallbacks, kHands); break;
      case Path::HostOperation: link_.emplace(LinkKind::HostOperation, kHands); break;
      case Path::CanFdCallbacks: link_.emplace(LinkKind::CanFd, kHands); break;
      case Path::Can2: link_.emplace(LinkKind::Can2, kHands); break;
      case Path::CanFdZqwl:
      case Path::CanFdHalvex: {
        hand_ = std::make_unique<sim::SimModbusHand>(kHands);
        fd_hand_ = std::make_unique<sim::CanFdHand>(hand_->model());
        fd_hand_->attach(bus_);
        if (c.path == Path::CanFdZqwl) {
          zqwl_ = std::make_unique<sim::ZqwlAdapterSim>(bus_);
          init_zqwl_device(zqwl_->path(), 1'000'000, 5'000'000, true);
        } else {
          halvex_ = std::make_unique<sim::HalvexSimAdapter>();
          halvex::set_halvex_usb_backend(halvex_.get());
          halvex_->connect_bus(0, bus_);
          halvex::init_halvex_device(0, true, 1'000'000, 5'000'000);
        }
        ctx_.emplace(DeviceContext::create(ProtocolType::CanFd, 1));
        break;
      }
      case Path::Protobuf:
        pb_ = std::make_unique<sim::ProtobufHand>();
        pb_->set_state(protobuf_state(s));
        ctx_.emplace(DeviceContext::open_protobuf_with_slave_and_baudrate(pb_->path(), kSlave, 115200));
        break;
    }
    if (link_) seed_registers(link_->model(), s);
    if (hand_) seed_registers(hand_->model(), s);
  }
  ~Rig() {
    ctx_.reset();
    if (zqwl_) close_zqwl_device();
    if (halvex_) {
      halvex::close_halvex_device();
      halvex::set_halvex_usb_backend(nullptr);
    }
  }

  DeviceContext& ctx() { return link_ ? link_->ctx() : *ctx_; }

 private:
  static constexpr std::initializer_list<std::pair<uint8_t, HardwareType>> kHands = {{kSlave, kHw}};
  std::optional<HandLink> link_;
  sim::SimCanBus bus_;
  std::unique_ptr<sim::SimModbusHand> hand_;
  std::unique_ptr<sim::CanFdHand> fd_hand_;
  std::unique_ptr<sim::ZqwlAdapterSim> zqwl_;
  std::unique_ptr<sim::HalvexSimAdapter> halvex_;
  std::unique_ptr<sim::ProtobufHand> pb_;
  std::optional<DeviceContext> ctx_;
};

// The touch records as the register link reads them: the reference every
// other link is held to.
std::vector<TouchFingerItem> reference_touch() {
  Rig rtu(kLinks[0], kState);
  rtu.ctx().set_hw_type(kSlave, kHw);
  return ops::get_touch_sensor_status(rtu.ctx(), kSlave);
}

class LinkConformance : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkConformance, MotorStatusDeviceInfoAndTouchAgree) {
  const LinkCase& c = GetParam();
  Rig rig(c, kState);

  // Device information first: it decides the slave's hardware type.
  const DeviceInfo info = ops::get_device_info(rig.ctx(), kSlave);
  EXPECT_EQ(info.sku_type, kState.sku);
  EXPECT_EQ(info.hand_type, ops::HandSide::Left);
  EXPECT_EQ(info.hardware_type, c.reads_as);
  EXPECT_EQ(info.serial_number, kState.serial);
  EXPECT_EQ(info.firmware_version, kState.firmware);
  EXPECT_EQ(info.hardware_version, "");
  EXPECT_EQ(rig.ctx().get_hw_type(kSlave), c.reads_as);

  EXPECT_EQ(ops::get_motor_status(rig.ctx(), kSlave), expected_motor(kState, c));

  if (c.touch) {
    EXPECT_EQ(ops::get_touch_sensor_status(rig.ctx(), kSlave), reference_touch());
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkConformance, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// The reference reading itself holds the hand's sensor values: every finger
// reports its own, not zeros or another finger's.
TEST(LinkConformanceReference, TouchRecordsHoldEachFingersReading) {
  const auto items = reference_touch();
  ASSERT_EQ(items.size(), ops::kTouchFingers);
  for (size_t f = 0; f < ops::kTouchFingers; ++f) {
    SCOPED_TRACE(f);
    const sim::SimTouchFinger want = sim::sim_touch_finger(f);
    EXPECT_EQ(items[f].normal1, want.normal[0]);
    EXPECT_EQ(items[f].tangential1, want.tangential[0]);
    EXPECT_EQ(items[f].self_proximity1, want.self_proximity1);
    EXPECT_EQ(items[f].status, want.status);
  }
}

}  // namespace
