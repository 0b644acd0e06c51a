// Pressure, three-axis force and array-pressure readings, and the
// array-pressure sleep switch, against the simulated hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "ops/array_pressure.h"
#include "ops/force3d.h"
#include "ops/pressure_touch.h"
#include "ops_test_util.h"
#include "qz_nimbal_sdk.h"
#include "sim/rtu_wire.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using H = nimbal::HardwareType;
using sim::RegisterKind;

namespace {

// Tests the tactile readings over a HandLink against the simulated hand: pressure summary and
// detail, three-axis force summary and finger arrays, array-pressure status and its sleep switch.
// The tests check returned values, request addresses, log lines and refusals by hardware type. For
// length checks, with_counts installs counted_reply as the host's Modbus operation callback, which
// answers each read with a chosen number of registers; it removes the callback when the wrapped
// call returns. Each refusal case also checks that nothing reached the link.
constexpr uint8_t kSlave = 1;

// A host whose operation callback answers reads with `g_counts` registers
// each (the last count repeats), value 1000 + position.
std::vector<uint16_t> g_counts;
// Position in g_counts for the next read; once past the end, the last count is reused.
size_t g_read = 0;
// Answers a read synchronously with status 0. It echoes the request's first two bytes (slave and
// function code) and fills n values, 1000, 1001 and so on. g_counts must not be empty, since
// size() - 1 is the clamp bound.
int counted_reply(const uint8_t* request, uint32_t, ModbusCompletionFn complete, void* context) {
  const uint16_t n = g_counts[std::min(g_read++, g_counts.size() - 1)];
  std::vector<uint16_t> values(n);
  for (uint16_t i = 0; i < n; ++i) values[i] = u16(1000 + i);
  const auto frame = sim::rtu_read_response(request[0], request[1], values);
  complete(frame.data(), static_cast<int32_t>(frame.size()), 0, context);
  return 0;
}

// Runs f while reads are answered with the given counts.
template <typename F>
auto with_counts(std::vector<uint16_t> counts, F f) {
  // Resetting the counts and position first makes each call start from its first count.
  g_counts = std::move(counts);
  g_read = 0;
  set_modbus_operation_callback(&counted_reply);
  // Reset's destructor removes the callback when with_counts returns, including when f throws.
  struct Reset {
    ~Reset() { set_modbus_operation_callback(nullptr); }
  } reset;
  // f's result is built before Reset's destructor clears the callback.
  return f();
}

// ---- Pressure --------------------------------------------------------------------------

TEST(PressureTouch, SummaryAndDetailFromTheHand) {
  // The same expectations must hold over RTU, the host-operation link and CAN FD.
  for (LinkKind k : {LinkKind::Rtu, LinkKind::HostOperation, LinkKind::CanFd}) {
    HandLink link(k, {{kSlave, H::Tesso2TouchPressure}});
    EXPECT_EQ(get_modulus_touch_summary(link.ctx(), kSlave), (std::vector<uint16_t>{100, 101, 102, 103, 104, 105}))
        << link_name(k);
    const std::vector<uint16_t> detail = get_modulus_touch_data(link.ctx(), kSlave);
    ASSERT_EQ(detail.size(), 91u);
    for (size_t i = 0; i < 91; ++i) EXPECT_EQ(detail[i], 2000 + i);
    const auto channels = modulus_touch_channels(detail);
    for (size_t c = 0; c < 6; ++c) {
      // The 91 detail values split into five channels of 9 and a last of 46 (5*9 + 46 = 91);
      // channel c starts at 2000 + 9c.
      ASSERT_EQ(channels[c].size(), c < 5 ? 9u : 46u);
      EXPECT_EQ(channels[c].front(), 2000 + 9 * c);
    }
    EXPECT_EQ(channels[5].back(), 2090);
  }
}

TEST(PressureTouch, AnswerLengths) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2TouchPressure}});
  // The summary passes any answer on.
  EXPECT_EQ(with_counts({4}, [&] { return get_modulus_touch_summary(link.ctx(), kSlave); }).size(), 4u);
  EXPECT_EQ(with_counts({7}, [&] { return get_modulus_touch_summary(link.ctx(), kSlave); }).size(), 7u);
  LogCapture cap;
  // Fewer than 91 values is an error and logs a Warn with the expected and received counts.
  EXPECT_EQ(with_counts({90}, [&] { return error_of([&] { get_modulus_touch_data(link.ctx(), kSlave); }); }),
            "insufficient values length");
  EXPECT_TRUE(cap.contains(Level::Warn, "get_modulus_touch_data: insufficient values, expected 91, got: 90"));
  // With 93 values, the first 91 are kept (last 1090) and the two extras are logged at Debug.
  const auto cut = with_counts({93}, [&] { return get_modulus_touch_data(link.ctx(), kSlave); });
  ASSERT_EQ(cut.size(), 91u);
  EXPECT_EQ(cut.back(), 1090);
  EXPECT_TRUE(cap.contains(Level::Debug, "get_modulus_touch_data: truncating 93 -> 91, extra data: [1091, 1092]"));
  // Splitting into channels also refuses fewer than 91 values.
  EXPECT_NE(error_of([&] { modulus_touch_channels(std::vector<uint16_t>(90)); }), "");
  // The link records no traffic for these calls.
  EXPECT_TRUE(link.nothing_sent());
}

// Tesso2Touch lacks the pressure sensor; a slave id of 248 is outside 0-247; CAN 2.0 has no form
// for the summary.
TEST(PressureTouch, Refusals) {
  {
    HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2Touch}});
    EXPECT_EQ(error_of([&] { get_modulus_touch_summary(link.ctx(), kSlave); }),
              "Operation requires Pressure Tactile sensor device");
    EXPECT_EQ(error_of([&] { get_modulus_touch_data(link.ctx(), kSlave); }),
              "Operation requires Pressure Tactile sensor device");
    EXPECT_EQ(error_of([&] { get_modulus_touch_data(link.ctx(), 248); }), "Invalid slave ID: 248 (must be 0-247)");
    EXPECT_TRUE(link.nothing_sent());
  }
  HandLink link(LinkKind::Can2, {{kSlave, H::Tesso2TouchPressure}});
  EXPECT_EQ(error_of([&] { get_modulus_touch_summary(link.ctx(), kSlave); }),
            "Operation requires Modbus or CAN FD protocol");
  EXPECT_TRUE(link.nothing_sent());
}

// ---- Three-axis force ------------------------------------------------------------------

TEST(Force3d, PairPackingTable) {
  struct Case {
    // first and end select a half-open range of register pairs, not register indices.
    std::vector<uint16_t> registers;
    size_t first, end;
    std::vector<Force3dValue> want;
    std::vector<uint32_t> packed;
  };
  // For each pair, the first register's high byte and low byte become the two byte fields and the
  // next register becomes the 16-bit field. packed() places the second byte highest, then the
  // first byte, then the 16-bit value: 0x0102, 0x0304 gives 0x02010304.
  const std::vector<Case> cases = {
      {{0x0102, 0x0304}, 0, 1, {{0x01, 0x02, 0x0304}}, {0x02010304}},
      {{0x1234, 0x5678}, 0, 1, {{0x12, 0x34, 0x5678}}, {0x34125678}},
      {{1, 2, 0xAABB, 0xCCDD, 5, 6}, 1, 3, {{0xAA, 0xBB, 0xCCDD}, {0x00, 0x05, 6}}, {0xBBAACCDD, 0x05000006}},
      {{1, 2}, 1, 1, {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = pack_register_pairs_u32(c.registers, c.first, c.end);
    EXPECT_EQ(got, c.want);
    std::vector<uint32_t> packed;
    for (const auto& v : got) packed.push_back(v.packed());
    EXPECT_EQ(packed, c.packed);
  }
  // Pair index 1 needs registers 2 and 3, but only three registers exist, so the call raises an
  // error.
  EXPECT_NE(error_of([] { pack_register_pairs_u32(std::vector<uint16_t>{1, 2, 3}, 0, 2); }), "");
}

TEST(Force3d, SummaryAndArraysFromTheHand) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2TouchForce3D}});
  // The summary holds four entries from the simulated hand, each with an empty values list.
  const Force3dTouchSummary s = get_force3d_touch_summary(link.ctx(), kSlave);
  for (uint8_t k = 0; k < 4; ++k) {
    EXPECT_EQ(s.entries[k].summary, (Force3dValue{u8(0x10 + k), u8(0x20 + k), u16(0x3000 + k)}));
    EXPECT_TRUE(s.entries[k].values.empty());
  }
  for (uint8_t n = 0; n < 4; ++n) {
    link.clear();
    const Force3dFingerArray a = get_force3d_finger_array(link.ctx(), kSlave, n);
    ASSERT_EQ(a.size(), 31u);
    // Finger n's array is 31 values from a single read of 62 registers (31 pairs) at 7200 + 100n.
    for (uint8_t i = 0; i < 31; ++i) EXPECT_EQ(a[i], (Force3dValue{u8(0x40 + n), i, u16(0x5000 + 0x100 * n + i)}));
    const auto requests = link.model().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, 7200 + 100 * n);
    EXPECT_EQ(requests[0].count, 62);
  }
}

TEST(Force3d, LengthsAndRefusals) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2TouchForce3D}});
  // Finger indices run 0 to 3.
  EXPECT_EQ(error_of([&] { get_force3d_finger_array(link.ctx(), kSlave, 4); }), "Force3D: invalid finger index 4");
  // Array answers of 61 registers and summary answers of 7 are refused.
  EXPECT_EQ(with_counts({61}, [&] { return error_of([&] { get_force3d_finger_array(link.ctx(), kSlave, 0); }); }),
            "Force3D array: invalid values length 61");
  EXPECT_EQ(with_counts({7}, [&] { return error_of([&] { get_force3d_touch_summary(link.ctx(), kSlave); }); }),
            "Force3D summary: invalid values length 7");
  const auto nine = with_counts({9}, [&] { return get_force3d_touch_summary(link.ctx(), kSlave); });
  // Entry 3's 16-bit field comes from register index 7, which counted_reply fills with 1000 + 7.
  EXPECT_EQ(nine.entries[3].summary.second, 1007);
  EXPECT_TRUE(link.nothing_sent());
  // The tactile check does not narrow to the sensor kind.
  link.ctx().set_hw_type(kSlave, H::Tesso1Touch);
  EXPECT_EQ(get_force3d_touch_summary(link.ctx(), kSlave).entries[0].summary.second, 0x3000);
  // Tesso2Basic and Tesso2VisionTouch are refused before anything is sent.
  for (H hw : {H::Tesso2Basic, H::Tesso2VisionTouch}) {
    link.clear();
    link.ctx().set_hw_type(kSlave, hw);
    EXPECT_EQ(error_of([&] { get_force3d_touch_summary(link.ctx(), kSlave); }), "Operation requires Tactile sensor device");
    EXPECT_EQ(error_of([&] { get_force3d_finger_array(link.ctx(), kSlave, 0); }), "Operation requires Tactile sensor device");
    EXPECT_TRUE(link.nothing_sent());
  }
}

// ---- Array pressure ----------------------------------------------------------------------

TEST(ArrayPressure, StatusFlagAndValues) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2TouchArrayPressure}});
  // The simulated status is 3 with the flag set; the 25 values run 300, 301 and so on.
  ArrayPressureTouchData d = get_array_pressure_status(link.ctx(), kSlave);
  EXPECT_EQ(d.status, 3);
  EXPECT_TRUE(d.flag);
  ASSERT_EQ(d.values.size(), 25u);
  for (size_t j = 0; j < 25; ++j) EXPECT_EQ(d.values[j], 300 + j);
  // Input register 8021 set to 2 clears the flag.
  link.model().set(kSlave, RegisterKind::Input, 8021, 2);
  EXPECT_FALSE(get_array_pressure_status(link.ctx(), kSlave).flag);

  // The values come as they are read; a short status read fails.
  d = with_counts({2, 20}, [&] { return get_array_pressure_status(link.ctx(), kSlave); });
  EXPECT_EQ(d.status, 1000);
  EXPECT_FALSE(d.flag);
  EXPECT_EQ(d.values.size(), 20u);
  // A status read answered with one register is refused.
  EXPECT_EQ(with_counts({1}, [&] { return error_of([&] { get_array_pressure_status(link.ctx(), kSlave); }); }),
            "ArrayPressure status: invalid values length 1");
}

TEST(ArrayPressure, SleepSwitch) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2TouchArrayPressure}});
  LogCapture cap;
  set_array_pressure_sleep(link.ctx(), kSlave, true);
  set_array_pressure_sleep(link.ctx(), kSlave, false);
  // Sleep on and off write 1 and 0 to holding register 8016, each as its own write.
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{{kSlave, 8016, {1}}, {kSlave, 8016, {0}}}));
  // 0x10 is the Modbus write-multiple-registers function code.
  EXPECT_EQ(link.model().requests().at(0).fc, 0x10);
  EXPECT_TRUE(cap.contains(Level::Info, "ArrayPressure sleep: on"));
  EXPECT_TRUE(cap.contains(Level::Info, "ArrayPressure sleep: off"));
  link.clear();
  // Once the context reports Tesso2Basic, both the sleep switch and the status read are refused
  // before any traffic.
  link.ctx().set_hw_type(kSlave, H::Tesso2Basic);
  EXPECT_EQ(error_of([&] { set_array_pressure_sleep(link.ctx(), kSlave, true); }),
            "Operation requires Tactile sensor device");
  EXPECT_EQ(error_of([&] { get_array_pressure_status(link.ctx(), kSlave); }), "Operation requires Tactile sensor device");
  EXPECT_TRUE(link.nothing_sent());
}

}  // namespace
