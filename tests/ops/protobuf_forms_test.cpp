// Device operations on the protobuf link of a first-generation hand: the
// message the simulated hand received, and what the operation returned.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/nimbal_schema.pb.h"
#include "sim/protobuf_hand.h"

#include "device/device_context.h"
#include "foundation/callbacks.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/action_sequence.h"
#include "ops/device_info.h"
#include "ops/motor_config.h"
#include "ops/motor_control.h"
#include "ops/motor_status.h"
#include "ops/peripheral.h"
#include "ops/system_settings.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::ops;
using namespace nimbal::testing;
using namespace std::chrono_literals;
using sim::Bytes;
namespace np = ::nimbal_proto;

namespace {

// Slave id of the simulated hand; 10 is the lowest id set_slave_id accepts on this link, per the
// refusal messages below.
constexpr uint8_t kSlave = 10;
// Source addresses the hand sees on requests. Motion, status, voltage, button, hand-type and
// RS-485 requests come from kMainBoard; force-level and hand-information requests come from kApp.
constexpr uint8_t kMainBoard = 1, kApp = 3;
// The error that every operation without a protobuf form throws.
const std::string kNoForm = "Operation requires Modbus or CAN FD protocol";

// The simulated hand is declared before the context, so it is constructed first and its path
// exists when the context opens it. Destruction runs in reverse, closing the context before the
// hand.
struct PbLink {
  sim::ProtobufHand hand;
  DeviceContext ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(hand.path(), kSlave, 115200);

  // The requests once `count` have arrived.
  std::vector<sim::HandFrame> heard(size_t count) {
    // EXPECT rather than ASSERT: on a timeout the failure is recorded and whatever requests did
    // arrive are still returned for comparison.
    EXPECT_TRUE(hand.wait_requests(count, 5s));
    return hand.requests();
  }
};

// One request as the hand read it.
struct Heard {
  // Source and destination addresses of the frame, with the bytes it carried in payload.
  uint8_t source;
  uint8_t destination;
  Bytes payload;
  // Defaulted equality lets gtest compare whole request lists, and operator<< prints the payload
  // in hex when they differ.
  friend bool operator==(const Heard&, const Heard&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Heard& h) {
    return os << fmt::format("{} -> {}: {::02X}", h.source, h.destination, h.payload);
  }
};

// Keeps only the fields the tests compare, dropping the rest of each HandFrame.
std::vector<Heard> as_heard(const std::vector<sim::HandFrame>& frames) {
  std::vector<Heard> out;
  for (const auto& f : frames) out.push_back({f.source, f.destination, f.payload});
  return out;
}

// Wraps a reply message as sent from the hand (kSlave) to the given address, for scripting answers
// of the wrong kind or with missing fields.
Bytes reply_frame(uint8_t to, const google::protobuf::Message& m) { return sim::envelope_frame(kSlave, to, m); }

// A refused operation sent nothing: the exchange queued after it is the
// first request the hand read.
void expect_nothing_before_next(PbLink& link) {
  // Counts requests before the probe, so the check holds whatever the link sent earlier in the
  // test.
  const size_t before = link.hand.requests().size();
  // Against the default simulated state get_sku_type returns MediumRight. Its request must be the
  // only one added, which proves the refused operation put nothing on the wire ahead of it.
  EXPECT_EQ(get_sku_type(link.ctx, kSlave), nimbal::SkuType::MediumRight);
  const auto frames = link.hand.requests();
  ASSERT_EQ(frames.size(), before + 1);
  // These are the hand-type query bytes also expected in SkuTypeFromTheHandType.
  EXPECT_EQ(frames.back().payload, (Bytes{0x32, 0x02, 0x08, 0x01}));
}

// ---- Finger motion --------------------------------------------------------

TEST(ProtobufMotion, CommandsCarryPercentBytesAndMoveTheHand) {
  // Each case pairs an operation with the exact payload the hand must receive.
  struct Case {
    std::string name;
    std::function<void(DeviceContext&)> op;
    Bytes payload;
  };
  // Values reach the hand as one byte per finger, divided by ten with truncation and clamped: 999
  // becomes 99 and 4000 becomes 100. Speeds and currents are signed bytes, so -1000 is 0x9C and
  // -15 is 0xFF, while 5 truncates to 0. Single-finger calls place Index in the third byte, Middle
  // in the fourth and Pinky in the sixth; Pinky's 2000 clamps to 100.
  const std::vector<Case> cases = {
      {"positions", [](auto& c) { set_finger_positions(c, kSlave, std::vector<uint16_t>{0, 250, 500, 999, 1000, 4000}); },
       {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 0, 25, 50, 99, 100, 100}},
      {"speeds", [](auto& c) { set_finger_speeds(c, kSlave, std::vector<int16_t>{1000, -1000, 15, -15, 0, 30000}); },
       {0x12, 0x0C, 0x08, 0x02, 0x12, 0x08, 0x12, 0x06, 100, 0x9C, 1, 0xFF, 0, 100}},
      {"currents", [](auto& c) { set_finger_currents(c, kSlave, std::vector<int16_t>{-30000, 5, 10, 250, -250, 0}); },
       {0x12, 0x0C, 0x08, 0x03, 0x12, 0x08, 0x1A, 0x06, 0x9C, 0, 1, 25, 0xE7, 0}},
      // Single fingers command the other five to 0.
      {"position", [](auto& c) { set_finger_position(c, kSlave, nimbal::Finger::Middle, 700); },
       {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 0, 0, 0, 70, 0, 0}},
      {"speed", [](auto& c) { set_finger_speed(c, kSlave, nimbal::Finger::Index, -555); },
       {0x12, 0x0C, 0x08, 0x02, 0x12, 0x08, 0x12, 0x06, 0, 0, 0xC9, 0, 0, 0}},
      {"current", [](auto& c) { set_finger_current(c, kSlave, nimbal::Finger::Pinky, 2000); },
       {0x12, 0x0C, 0x08, 0x03, 0x12, 0x08, 0x1A, 0x06, 0, 0, 0, 0, 0, 100}},
      // A Tesso1 hand takes the positions alone.
      {"positions and speeds",
       [](auto& c) {
         set_finger_positions_and_speeds(c, kSlave, std::vector<uint16_t>{100, 200, 300, 400, 500, 600},
                                         std::vector<uint16_t>{9, 9, 9, 9, 9, 9});
       },
       {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 10, 20, 30, 40, 50, 60}},
      {"positions and durations",
       [](auto& c) {
         set_finger_positions_and_durations(c, kSlave, std::vector<uint16_t>{60, 50, 40, 30, 20, 10},
                                            std::vector<uint16_t>{9, 9, 9, 9, 9, 9});
       },
       {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbLink link;
    link.ctx.set_unit_mode(kSlave, nimbal::FingerUnitMode::Physical);  // percent whatever the mode
    c.op(link.ctx);
    // Exactly one request, sent from the main board to the slave.
    EXPECT_EQ(as_heard(link.heard(1)), (std::vector<Heard>{{kMainBoard, kSlave, c.payload}}));
    // The hand holds what it was told; its status reads it back.
    const MotorStatusData status = get_motor_status(link.ctx, kSlave);
    // Bytes from index 8 on are the six finger values. Every payload here is 14 bytes long, so the
    // empty fallback is not taken by these cases.
    const Bytes field = c.payload.size() == 14 ? Bytes(c.payload.begin() + 8, c.payload.end()) : Bytes{};
    std::vector<int> expected, got;
    // payload[3] tells the command kinds apart as this test reads them. Value 1 is positions, read
    // unsigned; values 2 and 3 are speeds and currents, read as signed bytes. For example, 0x9C
    // gives -100 and then -1000.
    for (uint8_t b : field) expected.push_back(c.payload[3] == 1 ? b * 10 : static_cast<int8_t>(b) * 10);
    if (c.payload[3] == 1) got.assign(status.positions.begin(), status.positions.end());
    if (c.payload[3] == 2) got.assign(status.speeds.begin(), status.speeds.end());
    if (c.payload[3] == 3) got.assign(status.currents.begin(), status.currents.end());
    EXPECT_EQ(got, expected);
  }
}

// A single-finger speed logs its own line, then the six-value line, with the other fingers at 0.
TEST(ProtobufMotion, SingleSpeedLogsBothLines) {
  PbLink link;
  LogCapture cap;
  set_finger_speed(link.ctx, kSlave, nimbal::Finger::Index, -555);
  EXPECT_TRUE(cap.contains(Level::Debug, "set_finger_speed, finger: Index, speed: -555"));
  EXPECT_TRUE(cap.contains(Level::Debug, "set_finger_speeds: [0, 0, -555, 0, 0, 0]"));
}

TEST(ProtobufMotion, CommandsWithoutProtobufFormSendNothing) {
  struct Case {
    std::string name;
    std::function<void(DeviceContext&)> op;
    std::string error;
  };
  // Operations with no protobuf form throw kNoForm, while the five-position list fails the count
  // check. Setting Tesso2Basic makes set_finger_positions_and_speeds refuse, whereas in the
  // previous test, under the context's initial hardware type, it sent positions alone.
  const std::vector<Case> cases = {
      {"pwm", [](auto& c) { set_finger_pwm(c, kSlave, nimbal::Finger::Thumb, 10); }, kNoForm},
      {"pwms", [](auto& c) { set_finger_pwms(c, kSlave, std::vector<int16_t>(6, 1)); }, kNoForm},
      {"with millis", [](auto& c) { set_finger_position_with_millis(c, kSlave, nimbal::Finger::Thumb, 10, 100); }, kNoForm},
      {"with speed", [](auto& c) { set_finger_position_with_speed(c, kSlave, nimbal::Finger::Thumb, 10, 100); }, kNoForm},
      {"five positions", [](auto& c) { set_finger_positions(c, kSlave, std::vector<uint16_t>(5, 1)); },
       "positions must contain exactly 6 values, got 5"},
      {"tesso2 positions and speeds",
       [](auto& c) {
         c.set_hw_type(kSlave, nimbal::HardwareType::Tesso2Basic);
         set_finger_positions_and_speeds(c, kSlave, std::vector<uint16_t>(6, 1), std::vector<uint16_t>(6, 1));
       },
       kNoForm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbLink link;
    EXPECT_EQ(error_of([&] { c.op(link.ctx); }), c.error);
    // Each refusal must leave the wire empty, which is checked by the next request being the
    // hand-type probe.
    expect_nothing_before_next(link);
  }
}

// ---- Motor status ---------------------------------------------------------

TEST(ProtobufMotorStatus, ReadsTheFirstFingerStatusTimesTen) {
  PbLink link;
  sim::FirstGenHandState s;
  s.positions = {100, 0, 50, 25, 99, 1};
  // Speeds and currents are raw bytes that the read treats as signed: 0xF6 gives -100, 0x80 gives
  // -1280, 0x7F gives 1270, and current 0xFF gives -10.
  s.speeds = {0xF6, 10, 0, 0x80, 0x7F, 0};
  s.currents = {1, 2, 0, 0, 0, 0xFF};
  link.hand.set_state(s);
  const MotorStatusData d = get_motor_status(link.ctx, kSlave);
  // One status request from the main board. Positions are multiplied by ten, so 99 becomes 990.
  EXPECT_EQ(as_heard(link.hand.requests()), (std::vector<Heard>{{kMainBoard, kSlave, {0x4A, 0x02, 0x08, 0x01}}}));
  EXPECT_EQ(d.positions, (std::vector<uint16_t>{1000, 0, 500, 250, 990, 10}));
  EXPECT_EQ(d.speeds, (std::vector<int16_t>{-100, 100, 0, -1280, 1270, 0}));
  EXPECT_EQ(d.currents, (std::vector<int16_t>{10, 20, 0, 0, 0, -10}));
  EXPECT_EQ(d.states, (std::vector<uint8_t>(6, 0)));

  // As many values as the hand reports; six states all the same.
  s.positions = {1, 2, 3, 4, 5};
  link.hand.set_state(s);
  const MotorStatusData five = get_motor_status(link.ctx, kSlave);
  // No count check stops a five-value reply on this link; it is returned without error.
  EXPECT_EQ(five.positions, (std::vector<uint16_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(five.states, (std::vector<uint8_t>(6, 0)));
}

TEST(ProtobufMotorStatus, RefusesAReplyWithoutFingerStatus) {
  // Three unusable replies: a response of another kind, a motor feedback holding only a sequence
  // number, and a hand-built frame with a three-byte payload. Each one yields the same parse
  // error.
  np::UMtrToMain other;
  other.mutable_hand_type_resp()->set_hand_type(np::HandType::REGULAR_LEFT);
  np::UMtrToMain empty_feedback;
  empty_feedback.mutable_motor_feedback()->set_seq_num(3);
  for (const Bytes& reply : {reply_frame(kMainBoard, other), reply_frame(kMainBoard, empty_feedback),
                             sim::build_hand_frame(kSlave, kMainBoard, Bytes{0x12, 0x05, 0x01})}) {
    PbLink link;
    link.hand.script({sim::answer(reply)});
    EXPECT_EQ(error_of([&] { get_motor_status(link.ctx, kSlave); }), "Failed to parse finger status response");
  }
}

// ---- Motor settings -------------------------------------------------------

TEST(ProtobufSettings, ForceLevelGoesOutAsForceControlForAnySlave) {
  // Slaves 10, 3 and 248 cover ids at, below and above the lowest protobuf slave id.
  for (uint8_t slave : {uint8_t{kSlave}, uint8_t{3}, uint8_t{248}}) {
    SCOPED_TRACE(slave);
    PbLink link;
    set_force_level(link.ctx, slave, ops::HandForceLevel::Full);
    // Ids below 10 are expected at destination 2 and the others unchanged. The source is kApp and
    // the payload is the same for every slave.
    const uint8_t destination = slave >= 10 ? slave : 2;
    EXPECT_EQ(as_heard(link.heard(1)), (std::vector<Heard>{{kApp, destination, {0x22, 0x04, 0x32, 0x02, 0x08, 0x03}}}));
    // Full is stored in the hand as force level 3.
    EXPECT_EQ(link.hand.state().force_level, 3);
  }
}

// Counts calls to the host write callback.
int host_writes = 0;
int count_write(uint8_t, uint16_t, const uint16_t*, uint16_t) {
  ++host_writes;
  return 0;
}

TEST(ProtobufSettings, ForceLevelNeverReachesTheHostsModbusCallbacks) {
  PbLink link;
  host_writes = 0;
  // Registered around the call and unregistered before asserting, so later tests start without it.
  // A count of zero shows the protobuf link did not go through the host's Modbus write.
  register_modbus_write_callback(&count_write);
  set_force_level(link.ctx, kSlave, ops::HandForceLevel::Small);
  register_modbus_write_callback(nullptr);
  EXPECT_EQ(host_writes, 0);
  EXPECT_EQ(as_heard(link.heard(1)), (std::vector<Heard>{{kApp, kSlave, {0x22, 0x04, 0x32, 0x02, 0x08, 0x01}}}));
}

TEST(ProtobufSettings, ForceLevelReadsTheHandInformation) {
  struct Case {
    int level;
    ops::HandForceLevel expected;
  };
  // Levels 1, 2 and 3 map to Small, Normal and Full; 0 and 9 fall back to Small.
  for (const Case c : {Case{1, ops::HandForceLevel::Small}, Case{2, ops::HandForceLevel::Normal}, Case{3, ops::HandForceLevel::Full},
                       Case{0, ops::HandForceLevel::Small}, Case{9, ops::HandForceLevel::Small}}) {
    SCOPED_TRACE(c.level);
    PbLink link;
    sim::FirstGenHandState s;
    s.force_level = c.level;
    link.hand.set_state(s);
    EXPECT_EQ(get_force_level(link.ctx, kSlave), c.expected);
    // The read is a hand-information request from kApp, not a main-board query.
    EXPECT_EQ(as_heard(link.hand.requests()), (std::vector<Heard>{{kApp, kSlave, {0x1A, 0x02, 0x08, 0x01}}}));
  }
  // What set_force_level left in the hand is what the read returns.
  PbLink link;
  set_force_level(link.ctx, kSlave, ops::HandForceLevel::Full);
  // Round trip through the simulated hand: Full written, Full read.
  EXPECT_EQ(get_force_level(link.ctx, kSlave), ops::HandForceLevel::Full);

  // A hand-information reply holding only a serial number lacks the force level and is refused.
  np::UMtrToApp bare;
  bare.mutable_hand_info_resp()->set_board_sn("X");
  link.hand.script({sim::answer(reply_frame(kApp, bare))});
  EXPECT_EQ(error_of([&] { get_force_level(link.ctx, kSlave); }), "Failed to parse force level response");
}

TEST(ProtobufSettings, UnitModeIsCachedThoughTheLinkHasNoForm) {
  PbLink link;
  LogCapture cap;
  // The call throws kNoForm, yet it still logs and updates the context's cached unit mode, which
  // get_unit_mode returns afterwards.
  EXPECT_EQ(error_of([&] { set_finger_unit_mode(link.ctx, kSlave, nimbal::FingerUnitMode::Physical); }), kNoForm);
  EXPECT_TRUE(cap.contains(Level::Info, "set_finger_unit_mode, slave_id: 10, mode: Physical"));
  EXPECT_EQ(link.ctx.get_unit_mode(kSlave), nimbal::FingerUnitMode::Physical);
  // Caching the mode puts nothing on the wire.
  expect_nothing_before_next(link);
}

TEST(ProtobufSettings, OperationsWithoutProtobufFormSendNothing) {
  struct Case {
    std::string name;
    std::function<void(DeviceContext&)> op;
    std::string error;
  };
  // Most refusals share kNoForm. get_led_info and run_action_sequence have their own messages, and
  // set_slave_id rejects 9 and 255 as outside 10-254, before anything is sent.
  const std::vector<Case> cases = {
      {"max speed", [](auto& c) { set_finger_max_speed(c, kSlave, nimbal::Finger::Index, 500); }, kNoForm},
      {"lock current", [](auto& c) { set_thumb_aux_lock_current(c, kSlave, 100); }, kNoForm},
      {"protected current", [](auto& c) { set_finger_protected_current(c, kSlave, nimbal::Finger::Pinky, 300); }, kNoForm},
      {"led", [](auto& c) { set_led_enabled(c, kSlave, true); }, kNoForm},
      {"led read", [](auto& c) { get_switch_enabled(c, kSlave, Switch::Led); }, kNoForm},
      {"led info", [](auto& c) { get_led_info(c, kSlave); },
       "get_led_info is not supported for Protobuf protocol. Use set_led_info instead."},
      {"rs485 rate read", [](auto& c) { get_serial_port_baudrate(c, kSlave); }, kNoForm},
      {"silent sku", [](auto& c) { get_sku_type_silent(c, kSlave); }, kNoForm},
      {"run action", [](auto& c) { run_action_sequence(c, kSlave, 5); },
       "run_action_sequence is not supported on the protobuf link"},
      {"slave id 9", [](auto& c) { set_slave_id(c, kSlave, 9); }, "invalid slave id for Protobuf: 9 (must be 10-254)"},
      {"slave id 255", [](auto& c) { set_slave_id(c, kSlave, 255); },
       "invalid slave id for Protobuf: 255 (must be 10-254)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbLink link;
    EXPECT_EQ(error_of([&] { c.op(link.ctx); }), c.error);
    expect_nothing_before_next(link);
  }
}

// ---- Voltage and button ---------------------------------------------------

TEST(ProtobufPeripheral, VoltageIsTheBatteryInMillivolts) {
  struct Case {
    float volts;
    uint16_t millivolts;
  };
  // Volts times 1000, saturated to the uint16 range: 3.7 gives 3700, 70 V caps at 65535, -1.5
  // floors at 0, and 0.0123 gives 12.
  for (const Case c : {Case{3.7f, 3700}, Case{70.0f, 65535}, Case{-1.5f, 0}, Case{0.0123f, 12}}) {
    SCOPED_TRACE(c.volts);
    PbLink link;
    link.ctx.set_hw_type(kSlave, nimbal::HardwareType::Tesso2Basic);  // not consulted on this link
    sim::FirstGenHandState s;
    s.bat_volt = c.volts;
    link.hand.set_state(s);
    EXPECT_EQ(get_voltage(link.ctx, kSlave), c.millivolts);
    EXPECT_EQ(as_heard(link.hand.requests()), (std::vector<Heard>{{kMainBoard, kSlave, {0x22, 0x02, 0x08, 0x01}}}));
  }
  PbLink link;
  np::UMtrToMain other;
  other.mutable_hand_type_resp()->set_hand_type(np::HandType::REGULAR_LEFT);
  link.hand.script({sim::answer(reply_frame(kMainBoard, other))});
  // A reply of another kind fails to parse.
  EXPECT_EQ(error_of([&] { get_voltage(link.ctx, kSlave); }), "Failed to parse voltage response");
}

TEST(ProtobufPeripheral, ButtonEventCarriesItsTimestamp) {
  struct Case {
    int press;
    uint8_t expected;
  };
  // Press statuses 1 and 2 pass through; 0 and the unknown 7 both give 0. The timestamp is copied
  // in every case.
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{0, 0}, Case{7, 0}}) {
    SCOPED_TRACE(c.press);
    PbLink link;
    sim::FirstGenHandState s;
    s.press_status = c.press;
    s.button_timestamp = 123456;
    link.hand.set_state(s);
    const ButtonEvent e = get_button_event(link.ctx, kSlave);
    EXPECT_EQ(e.press_status, c.expected);
    EXPECT_EQ(e.timestamp, 123456u);
    EXPECT_EQ(as_heard(link.hand.requests()), (std::vector<Heard>{{kMainBoard, kSlave, {0x3A, 0x02, 0x08, 0x01}}}));
  }
  PbLink link;
  np::UMtrToMain other;
  other.mutable_bat_volt_resp()->set_bat_volt(1.0f);
  link.hand.script({sim::answer(reply_frame(kMainBoard, other))});
  EXPECT_EQ(error_of([&] { get_button_event(link.ctx, kSlave); }), "Failed to parse button event response");
}

// ---- Device information ---------------------------------------------------

TEST(ProtobufDeviceInfo, SkuTypeFromTheHandType) {
  struct Case {
    int hand_type;
    nimbal::SkuType sku;
  };
  // Only hand types 1 and 3 give MediumRight; 0, 2, 4 and the unknown 9 give MediumLeft.
  for (const Case c : {Case{0, nimbal::SkuType::MediumLeft}, Case{1, nimbal::SkuType::MediumRight}, Case{2, nimbal::SkuType::MediumLeft},
                       Case{3, nimbal::SkuType::MediumRight}, Case{4, nimbal::SkuType::MediumLeft}, Case{9, nimbal::SkuType::MediumLeft}}) {
    SCOPED_TRACE(c.hand_type);
    PbLink link;
    sim::FirstGenHandState s;
    s.hand_type = c.hand_type;
    link.hand.set_state(s);
    // Slave 248 is the destination as given, and the request comes from kMainBoard.
    EXPECT_EQ(get_sku_type(link.ctx, 248), c.sku);
    EXPECT_EQ(as_heard(link.hand.requests()), (std::vector<Heard>{{kMainBoard, 248, {0x32, 0x02, 0x08, 0x01}}}));
  }
  PbLink link;
  np::UMtrToMain other;
  other.mutable_bat_volt_resp()->set_bat_volt(1.0f);
  link.hand.script({sim::answer(reply_frame(kMainBoard, other))});
  EXPECT_EQ(error_of([&] { get_sku_type(link.ctx, kSlave); }), "Failed to parse hand type response");
}

TEST(ProtobufDeviceInfo, HandInformationThenHandType) {
  PbLink link;
  // Set beforehand, so the test can see get_device_info overwrite it.
  link.ctx.set_hw_type(kSlave, nimbal::HardwareType::Tesso2Basic);
  sim::FirstGenHandState s;
  s.hand_type = np::HandType::MINI_RIGHT;
  link.hand.set_state(s);
  const DeviceInfo info = get_device_info(link.ctx, kSlave);
  // Two requests in this order: hand information from kApp, then the hand type from kMainBoard.
  EXPECT_EQ(as_heard(link.hand.requests()), (std::vector<Heard>{{kApp, kSlave, {0x1A, 0x02, 0x08, 0x01}},
                                                                {kMainBoard, kSlave, {0x32, 0x02, 0x08, 0x01}}}));
  EXPECT_EQ(info.sku_type, nimbal::SkuType::MediumRight);
  // MINI_RIGHT maps to MediumRight and the Right side.
  EXPECT_EQ(info.hand_type, ops::HandSide::Right);
  // The hardware type comes back as Tesso1Protobuf and is written into the context, replacing
  // Tesso2Basic.
  EXPECT_EQ(info.hardware_type, nimbal::HardwareType::Tesso1Protobuf);
  EXPECT_EQ(info.serial_number, s.board_sn);
  EXPECT_EQ(info.firmware_version, s.fw_version);
  // No hardware version is reported here, so it is empty.
  EXPECT_EQ(info.hardware_version, "");
  EXPECT_EQ(link.ctx.get_hw_type(kSlave), nimbal::HardwareType::Tesso1Protobuf);
}

TEST(ProtobufDeviceInfo, SilentHandTypeGivesMediumLeft) {
  PbLink link;
  link.ctx.set_hw_type(kSlave, nimbal::HardwareType::Tesso2Basic);
  np::UMtrToApp hand_info;
  hand_info.mutable_hand_info_resp()->set_board_sn("SN-1");
  hand_info.mutable_hand_info_resp()->set_fw_version("FW-2");
  // Hand information is answered; the hand-type request gets silence.
  link.hand.script({sim::answer(reply_frame(kApp, hand_info)), sim::silence()});
  const DeviceInfo info = get_device_info(link.ctx, kSlave);
  // A silent hand-type request defaults to MediumLeft and Left instead of failing, and the rest of
  // the information is kept.
  EXPECT_EQ(info.sku_type, nimbal::SkuType::MediumLeft);
  EXPECT_EQ(info.hand_type, ops::HandSide::Left);
  EXPECT_EQ(info.hardware_type, nimbal::HardwareType::Tesso1Protobuf);
  EXPECT_EQ(info.serial_number, "SN-1");
  EXPECT_EQ(info.firmware_version, "FW-2");
  EXPECT_EQ(link.ctx.get_hw_type(kSlave), nimbal::HardwareType::Tesso1Protobuf);
  // Both requests were still sent.
  EXPECT_EQ(link.hand.requests().size(), 2u);

  // Without hand information nothing is asked further and the table stays.
  np::UMtrToMain other;
  other.mutable_bat_volt_resp()->set_bat_volt(1.0f);
  link.ctx.set_hw_type(kSlave, nimbal::HardwareType::Tesso2Basic);
  // A reply of the wrong message type to the hand-information request aborts get_device_info
  // before the hand-type request. The count only rises to 3, and the cached Tesso2Basic is kept.
  link.hand.script({sim::answer(reply_frame(kApp, other))});
  EXPECT_EQ(error_of([&] { get_device_info(link.ctx, kSlave); }), "Failed to parse device info response");
  EXPECT_EQ(link.hand.requests().size(), 3u);
  EXPECT_EQ(link.ctx.get_hw_type(kSlave), nimbal::HardwareType::Tesso2Basic);
  // Slave 248 fails as well, with no request reaching the hand; only a non-empty error is checked.
  EXPECT_EQ(error_of([&] { get_device_info(link.ctx, 248); }).empty(), false);
  EXPECT_EQ(link.hand.requests().size(), 3u);
}

// ---- RS-485 settings ------------------------------------------------------

TEST(ProtobufSystem, RateAndIdKeepTheOtherSetting) {
  struct Case {
    std::string name;
    std::function<void(DeviceContext&)> op;
    Bytes config;  // the rs485_cfg sent
    sim::ProtobufHand::Rs485 after;
  };
  // Each setter first reads the current RS-485 settings, then sends a config that carries the
  // changed field and the read value of the other. The hand starts at id 10 and 460800, so a rate
  // change keeps id 10 and an id change keeps 460800.
  const std::vector<Case> cases = {
      {"3 Mbit/s", [](auto& c) { set_serialport_baudrate(c, kSlave, 3000000); },
       {0x5A, 0x07, 0x08, 0x0A, 0x10, 0xC0, 0x8D, 0xB7, 0x01}, {10, 3000000}},
      {"115200", [](auto& c) { set_serialport_baudrate(c, kSlave, 115200); },
       {0x5A, 0x06, 0x08, 0x0A, 0x10, 0x80, 0x84, 0x07}, {10, 115200}},
      {"id 10", [](auto& c) { set_slave_id(c, kSlave, 10); }, {0x5A, 0x06, 0x08, 0x0A, 0x10, 0x80, 0x90, 0x1C},
       {10, 460800}},
      {"id 254", [](auto& c) { set_slave_id(c, kSlave, 254); },
       {0x5A, 0x07, 0x08, 0xFE, 0x01, 0x10, 0x80, 0x90, 0x1C}, {254, 460800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbLink link;
    // Known starting settings let each case check which field was kept.
    link.hand.set_rs485({10, 460800});
    c.op(link.ctx);
    EXPECT_EQ(as_heard(link.heard(2)), (std::vector<Heard>{{kMainBoard, kSlave, {0x52, 0x02, 0x08, 0x01}},
                                                          {kMainBoard, kSlave, c.config}}));
    // The hand's stored settings after the call confirm both fields.
    const auto rs485 = link.hand.rs485();
    EXPECT_EQ(rs485.id, c.after.id);
    EXPECT_EQ(rs485.baudrate, c.after.baudrate);
  }
}

}  // namespace
