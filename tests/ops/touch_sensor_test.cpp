// Touch readings: the register layouts and CAN 2.0 touch frames decoded from
// fixed bytes, and every reading against the simulated hand of each kind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "ops/touch_sensor.h"
#include "ops_test_util.h"
#include "qz_nimbal_sdk.h"
#include "sim/rtu_wire.h"
#include "sim/tactile_sensors.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using H = nimbal::HardwareType;
using sim::RegisterKind;

namespace {

// Every simulated hand answers on slave 1.
constexpr uint8_t kSlave = 1;
// Command code of the CAN 2.0 touch read frames expected in
// AdvancedTouchOverCan2ReadsFifteenSequences and silenced in the fault test.
constexpr uint8_t kTouchRead = 13;

// What each layout carries of the simulated finger.
TouchFingerItem tesso1_item(size_t f) {
  // The first-generation layout gives every finger two points and one self proximity. Only fingers
  // 1 to 3 add a third point, a second self proximity and a mutual proximity; the rest stay
  // default.
  const sim::SimTouchFinger s = sim::sim_touch_finger(f);
  TouchFingerItem i;
  i.normal1 = s.normal[0], i.tangential1 = s.tangential[0], i.dir1 = s.dir[0];
  i.normal2 = s.normal[1], i.tangential2 = s.tangential[1], i.dir2 = s.dir[1];
  i.self_proximity1 = s.self_proximity1;
  i.status = s.status;
  if (f >= 1 && f <= 3) {
    i.normal3 = s.normal[2], i.tangential3 = s.tangential[2], i.dir3 = s.dir[2];
    i.self_proximity2 = s.self_proximity2;
    i.mutual_proximity = s.mutual_proximity;
  }
  return i;
}

TouchFingerItem tesso2_item(size_t f) {
  // The second-generation layout carries one point, one self proximity and the status per finger,
  // whatever the finger.
  const sim::SimTouchFinger s = sim::sim_touch_finger(f);
  TouchFingerItem i;
  i.normal1 = s.normal[0], i.tangential1 = s.tangential[0], i.dir1 = s.dir[0];
  i.self_proximity1 = s.self_proximity1;
  i.status = s.status;
  return i;
}

std::vector<TouchFingerItem> expected_items(H hw) {
  // Five expected items, each built in the layout the hardware type reads.
  std::vector<TouchFingerItem> out;
  for (size_t f = 0; f < kTouchFingers; ++f) out.push_back(is_tesso1_touch_type(hw) ? tesso1_item(f) : tesso2_item(f));
  return out;
}

// A host whose operation callback answers every read with `g_reply_count`
// registers of value 7.
uint16_t g_reply_count = 0;
// Builds an RTU read response that echoes the request's first two bytes and carries g_reply_count
// registers of 7, then completes at once with status 0. Tests use it to give a read a reply of the
// wrong length.
int short_reply(const uint8_t* request, uint32_t, ModbusCompletionFn complete, void* context) {
  std::vector<uint16_t> values(g_reply_count, 7);
  const auto frame = sim::rtu_read_response(request[0], request[1], values);
  complete(frame.data(), static_cast<int32_t>(frame.size()), 0, context);
  return 0;
}

// Installs short_reply for a single call and removes it afterwards, so later calls in the same
// test go back to the simulated link.
std::string error_with_reply_count(uint16_t count, const std::function<void()>& f) {
  g_reply_count = count;
  set_modbus_operation_callback(&short_reply);
  std::string err = error_of(f);
  set_modbus_operation_callback(nullptr);
  return err;
}

// Register list of n zeros, used where only a few positions matter.
std::vector<uint16_t> zeros(size_t n) { return std::vector<uint16_t>(n, 0); }

// ---- Register layouts --------------------------------------------------------------

TEST(TouchLayouts, DecodeTable) {
  // Each case decodes fixed registers with one of the layout functions and compares a single
  // finger item.
  struct Case {
    const char* name;
    std::function<TouchFingerItem()> decode;
    TouchFingerItem want;
  };
  auto item = [](auto fill) {
    TouchFingerItem i;
    fill(i);
    return i;
  };
  const std::vector<Case> cases = {
      {"first generation thumb: low word first, no third point",
       [] {
         // Thumb, first generation: registers 0 to 8 hold 10 to 18, then 6 and 7 are overwritten.
         // The six point values come from 0 to 5, self_proximity1 is r[7] << 16 | r[6] = 2 * 65536
         // + 1 with the low word first, and the status is r[8] = 18.
         auto r = zeros(68);
         for (int k = 0; k < 9; ++k) r[k] = u16(10 + k);
         r[6] = 1, r[7] = 2;
         return decode_tesso1_touch_status(r)[0];
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 10, i.tangential1 = 11, i.dir1 = 12, i.normal2 = 13, i.tangential2 = 14, i.dir2 = 15;
         i.self_proximity1 = 2 * 65536 + 1;
         i.status = 18;
       })},
      {"first generation index: three points, three proximities",
       [] {
         // Index occupies registers 9 to 24, 16 in all: nine point values (109 to 117), then three
         // low-word-first pairs. The pairs are self_proximity1 from r[18] and r[19],
         // self_proximity2 from 120 and 121, and the mutual proximity from 122 and 123. The status
         // is r[24].
         auto r = zeros(68);
         for (int k = 9; k < 25; ++k) r[k] = u16(100 + k);
         r[18 - 9 + 9] = 0x1234, r[19] = 0x0001;  // 4018, 4019
         return decode_tesso1_touch_status(r)[1];
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 109, i.tangential1 = 110, i.dir1 = 111, i.normal2 = 112, i.tangential2 = 113, i.dir2 = 114;
         i.normal3 = 115, i.tangential3 = 116, i.dir3 = 117;
         i.self_proximity1 = 65536 + 0x1234;
         i.self_proximity2 = 121u << 16 | 120u;
         i.mutual_proximity = 123u << 16 | 122u;
         i.status = 124;
       })},
      {"first generation pinky: status after two unused registers",
       [] {
         // Pinky takes registers 57 to 67: six point values, a proximity pair at 63 and 64, unused
         // 65 and 66, and the status at 67, the last of the 68.
         auto r = zeros(68);
         for (int k = 57; k < 68; ++k) r[k] = u16(k);
         return decode_tesso1_touch_status(r)[4];
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 57, i.tangential1 = 58, i.dir1 = 59, i.normal2 = 60, i.tangential2 = 61, i.dir2 = 62;
         i.self_proximity1 = 64u << 16 | 63u;
         i.status = 67;
       })},
      {"first generation single finger from its own range",
       [] {
         // A single-finger read holds just that finger's registers: 0x5678 then 0x1234 makes
         // 0x12345678, again low word first.
         std::vector<uint16_t> r = {1, 2, 3, 4, 5, 6, 0x5678, 0x1234, 9};
         return decode_tesso1_finger(0, r);
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 1, i.tangential1 = 2, i.dir1 = 3, i.normal2 = 4, i.tangential2 = 5, i.dir2 = 6;
         i.self_proximity1 = 0x12345678;
         i.status = 9;
       })},
      {"second generation thumb: high word first",
       [] {
         // The second-generation block has 30 registers: three point values per finger at 3f, a
         // proximity pair per finger from 15 + 2f with the high word first, and a status per
         // finger at 25 + f.
         auto r = zeros(30);
         r[0] = 7, r[1] = 8, r[2] = 9, r[15] = 0x0001, r[16] = 0x1234, r[25] = 0x55;
         return decode_tesso2_touch_status(r)[0];
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 7, i.tangential1 = 8, i.dir1 = 9;
         i.self_proximity1 = 65536 + 0x1234;
         i.status = 0x55;
       })},
      {"second generation pinky",
       [] {
         auto r = zeros(30);
         // Pinky: points at 12 to 14, proximity 1 << 16 | 2 = 65538 from registers 23 and 24,
         // status at 29.
         r[12] = 1, r[13] = 2, r[14] = 3, r[23] = 1, r[24] = 2, r[29] = 4;
         return decode_tesso2_touch_status(r)[4];
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 1, i.tangential1 = 2, i.dir1 = 3;
         i.self_proximity1 = 65538;
         i.status = 4;
       })},
      {"second generation single finger: wire bytes little-endian",
       [] {
         // The pair 0x1234, 0x5678 is the byte sequence 12 34 56 78, read little-endian as
         // 0x78563412.
         std::vector<uint16_t> r = {11, 12, 13, 0x1234, 0x5678, 14};
         return decode_tesso2_finger(r);
       },
       item([](TouchFingerItem& i) {
         i.normal1 = 11, i.tangential1 = 12, i.dir1 = 13;
         i.self_proximity1 = 0x78563412;
         i.status = 14;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), c.want) << c.name;
}

TEST(TouchLayouts, RawChannelSplits) {
  struct Case {
    std::array<uint16_t, kTouchFingers> counts;
    size_t registers;
  };
  // Each channel uses two registers, so the registers are twice the channel total. For example, 7
  // + 11 + 11 + 11 + 7 = 47 channels give 94 registers, and 6 × 5 = 30 give 60.
  for (const Case c : {Case{{7, 11, 11, 11, 7}, 94}, Case{{6, 6, 6, 6, 6}, 60}}) {
    std::vector<uint16_t> r(c.registers);
    for (size_t j = 0; j < c.registers / 2; ++j) {
      r[2 * j] = u16(0x1000 + j);
      r[2 * j + 1] = u16(0xAB00 | j);  // the high byte is dropped
    }
    // Channels are dealt to the fingers in order of their counts. Channel j takes the first
    // register as its low 16 bits and the second register's low byte as bits 16 to 23, giving (j
    // << 16) | (0x1000 + j).
    const TouchRawData d = decode_raw_channels(c.counts, r);
    const std::vector<uint32_t>* lists[] = {&d.thumb, &d.index, &d.middle, &d.ring, &d.pinky};
    size_t j = 0;
    for (size_t f = 0; f < kTouchFingers; ++f) {
      ASSERT_EQ(lists[f]->size(), c.counts[f]);
      for (uint32_t v : *lists[f]) {
        EXPECT_EQ(v, (j << 16) | (0x1000 + j)) << "channel " << j;
        ++j;
      }
    }
    // One register short of twice the channel total must throw, not decode a partial list.
    r.pop_back();
    EXPECT_NE(error_of([&] { decode_raw_channels(c.counts, r); }), "");
  }
  // One channel: 0x1234 and 0xAB05 give 5 * 65536 + 0x1234.
  std::vector<uint16_t> one = zeros(60);
  one[0] = 0x1234, one[1] = 0xAB05;
  EXPECT_EQ(decode_raw_channels({6, 6, 6, 6, 6}, one).thumb[0], 5u * 65536 + 0x1234);
}

TEST(TouchLayouts, ShortListsAreRefusedNotRead) {
  // Minimum lengths: 68 and 30 for the two status blocks, 6 for a second-generation finger, and 16
  // for first-generation finger 1.
  EXPECT_NE(error_of([] { decode_tesso1_touch_status(zeros(67)); }), "");
  EXPECT_NE(error_of([] { decode_tesso2_touch_status(zeros(29)); }), "");
  EXPECT_NE(error_of([] { decode_tesso2_finger(zeros(5)); }), "");
  EXPECT_NE(error_of([] { decode_tesso1_finger(1, zeros(15)); }), "");
  // register_u32_at reads two registers at address minus base, low word first. 4002 - 4000 = 2
  // needs a fourth register, while {0, 2, 1} at 4001 gives 1 << 16 | 2 = 65538.
  EXPECT_NE(error_of([] { register_u32_at(zeros(3), 4002, 4000); }), "");
  EXPECT_EQ(register_u32_at(std::vector<uint16_t>{0, 2, 1}, 4001, 4000), 65538u);
}

// ---- CAN 2.0 touch frames -----------------------------------------------------------

std::vector<uint8_t> frames_of(std::initializer_list<uint8_t> heads) {
  // Each head byte becomes an 8-byte frame: the head, 0x01, then six copies of the frame's 1-based
  // position in the input, so the payload shows which frames were kept.
  std::vector<uint8_t> out;
  uint8_t n = 0;
  for (uint8_t h : heads) {
    ++n;
    out.insert(out.end(), {h, 0x01, n, n, n, n, n, n});
  }
  return out;
}

std::vector<uint8_t> payload_of(std::initializer_list<uint8_t> frame_numbers) {
  // Expected payload: the six data bytes of each listed frame, in order.
  std::vector<uint8_t> out;
  for (uint8_t n : frame_numbers) out.insert(out.end(), 6, n);
  return out;
}

TEST(TouchCanFrames, AssemblyTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> received;
    std::vector<uint8_t> want;
    std::string error;
  };
  // The table shows the head's high nibble as the frame count of a sequence and a low nibble of 1
  // as a new start that drops what came before. So 0x31 0x32 0x31 0x32 0x33 yields frames 3 to 5.
  // A count that disagrees with the frames received is an error, as is input that is empty or not
  // a whole number of 8-byte frames.
  const std::vector<Case> cases = {
      {"one sequence of three", frames_of({0x31, 0x32, 0x33}), payload_of({1, 2, 3}), ""},
      {"a start of two alone", frames_of({0x23}), {}, "Incomplete frames: expected 2, got 1"},
      {"a skipped frame still counts", frames_of({0x31, 0x22, 0x32, 0x33}), {}, "Frame sequence mismatch: expected 3, got 2"},
      {"a new sequence restarts", frames_of({0x31, 0x32, 0x31, 0x32, 0x33}), payload_of({3, 4, 5}), ""},
      {"one frame of one", frames_of({0x11}), payload_of({1}), ""},
      {"too many frames", frames_of({0x21, 0x22, 0x23}), {}, "Incomplete frames: expected 2, got 3"},
      {"not whole frames", std::vector<uint8_t>(12, 0x11), {}, "Invalid frame data length: 12, must be multiple of 8"},
      {"nothing", {}, {}, "No frames received"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got;
    const std::string err = error_of([&] { got = assemble_can_touch_frames(c.received); });
    EXPECT_EQ(err, c.error) << c.name;
    // got is compared only when no error is expected, since a throwing call leaves it empty.
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(TouchCanFrames, ChannelParseTable) {
  using C = can2::Channel;
  const std::vector<uint8_t> status = {0x34, 0x12};
  std::vector<uint8_t> force18, prox12;
  // Force values are little-endian byte pairs, so k, 0x10 reads as 0x1000 + k. Proximities are
  // four little-endian bytes, so 01 02 03 0x40+k reads as 0x4k030201.
  for (uint8_t k = 0; k < 9; ++k) force18.insert(force18.end(), {k, 0x10});
  for (uint8_t k = 0; k < 3; ++k) prox12.insert(prox12.end(), {0x01, 0x02, 0x03, static_cast<uint8_t>(0x40 + k)});
  const std::vector<uint8_t> force12(force18.begin(), force18.begin() + 12);
  const std::vector<uint8_t> prox4(prox12.begin(), prox12.begin() + 4);

  TouchFingerItem three;
  three.normal1 = 0x1000, three.tangential1 = 0x1001, three.dir1 = 0x1002;
  three.normal2 = 0x1003, three.tangential2 = 0x1004, three.dir2 = 0x1005;
  three.normal3 = 0x1006, three.tangential3 = 0x1007, three.dir3 = 0x1008;
  three.self_proximity1 = 0x40030201, three.self_proximity2 = 0x41030201, three.mutual_proximity = 0x42030201;
  three.status = 0x1234;
  // Thumb and pinky carry only two points and one self proximity, so their expected item is three
  // with the rest cleared.
  TouchFingerItem two = three;
  two.normal3 = two.tangential3 = two.dir3 = 0;
  two.self_proximity2 = two.mutual_proximity = 0;

  struct Case {
    const char* name;
    C channel;
    std::vector<uint8_t> force, proximity, status;
    TouchFingerItem want;
    std::string error;
  };
  // Index, middle and ring need 18 force bytes and 12 proximity bytes; thumb and pinky need 12 and
  // 4. Status needs 2 bytes. Longer blocks are accepted and their extra bytes ignored, while
  // ThumbAux and All are not fingers and are refused.
  const std::vector<Case> cases = {
      {"index: nine forces, three proximities", C::Index, force18, prox12, status, three, ""},
      {"ring as index", C::Ring, force18, prox12, status, three, ""},
      {"thumb: six forces, one proximity; extra bytes ignored", C::Thumb, force18, prox12, status, two, ""},
      {"pinky at the minimum", C::Pinky, force12, prox4, status, two, ""},
      // Short blocks fail instead of reading as no touch.
      {"index force of 12", C::Index, force12, prox12, status, {}, "Index force_data too short: 12 bytes, need 18"},
      {"middle force of 17", C::Middle, std::vector<uint8_t>(force18.begin(), force18.end() - 1), prox12, status, {},
       "Middle force_data too short: 17 bytes, need 18"},
      {"thumb force of 11", C::Thumb, std::vector<uint8_t>(force12.begin(), force12.end() - 1), prox4, status, {},
       "Thumb force_data too short: 11 bytes, need 12"},
      {"pinky proximity of 3", C::Pinky, force12, std::vector<uint8_t>(prox4.begin(), prox4.end() - 1), status, {},
       "Pinky proximity_data too short: 3 bytes, need 4"},
      {"index proximity of 4", C::Index, force18, prox4, status, {}, "Index proximity_data too short: 4 bytes, need 12"},
      {"status of one byte", C::Thumb, force12, prox4, {0x34}, {}, "Thumb status_data too short: 1 bytes, need 2"},
      {"thumb aux has no sensor", C::ThumbAux, force18, prox12, status, {}, "Invalid channel: ThumbAux"},
      {"all is no finger", C::All, force18, prox12, status, {}, "Invalid channel: All"},
  };
  for (const auto& c : cases) {
    TouchFingerItem got;
    const std::string err = error_of([&] { got = parse_can_touch_channel(c.channel, c.force, c.proximity, c.status); });
    EXPECT_EQ(err, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// ---- Five-finger status against the simulated hand ---------------------------------

constexpr H kTactileTypes[] = {H::Tesso1Touch,         H::Tesso1AdvancedTouch, H::Tesso2Touch,
                               H::Tesso2TouchPressure, H::Tesso2TouchForce3D,  H::Tesso2TouchArrayPressure};

TEST(TouchStatus, EveryTactileTypeOverEveryRegisterLink) {
  for (LinkKind link_kind : kRegisterLinks) {
    for (H hw : kTactileTypes) {
      HandLink link(link_kind, {{kSlave, hw}});
      // Each status read is one input-register read (function 0x04): 68 registers at 4000 for the
      // first generation, 30 at 4200 otherwise.
      const auto items = get_touch_sensor_status(link.ctx(), kSlave);
      EXPECT_EQ(items, expected_items(hw)) << link_name(link_kind) << " type " << int(to_u8(hw));
      const auto requests = link.model().requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].fc, 0x04);
      EXPECT_EQ(requests[0].address, is_tesso1_touch_type(hw) ? 4000 : 4200);
      EXPECT_EQ(requests[0].count, is_tesso1_touch_type(hw) ? 68 : 30);
    }
  }
}

TEST(TouchStatus, AdvancedTouchOverCan2ReadsFifteenSequences) {
  HandLink link(LinkKind::Can2, {{kSlave, H::Tesso1AdvancedTouch}});
  // Advanced touch over CAN reads channels 0, 2, 3, 4 and 5, each with three frames whose first
  // byte selects the block, giving fifteen exchanges. The faults in the next test show that blocks
  // 1 and 2 carry force and proximity data.
  EXPECT_EQ(get_touch_sensor_status(link.ctx(), kSlave), expected_items(H::Tesso1AdvancedTouch));
  std::vector<sim::SimCanFrame> want;
  for (uint8_t channel : {0, 2, 3, 4, 5}) {
    for (uint8_t kind : {1, 2, 3}) want.push_back(frame(kSlave, kTouchRead, channel, {kind, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(link.can_frames(), want) << describe(link.can_frames());
  EXPECT_EQ(link.model().request_count(), 0u);
}

TEST(TouchStatus, ShortCanBlockFailsTheReadingWhereItArrives) {
  HandLink link(LinkKind::Can2, {{kSlave, H::Tesso1AdvancedTouch}});
  // 12 force bytes suit the thumb, not the index.
  link.can_hand().short_touch_block(1, 12);
  EXPECT_EQ(error_of([&] { get_touch_sensor_status(link.ctx(), kSlave); }),
            "Index force_data too short: 12 bytes, need 18");
  EXPECT_EQ(link.can_frames().size(), 6u);

  link.clear();
  link.can_hand().clear_faults();
  // One frame of proximity data: enough for the thumb, not for the index.
  link.can_hand().short_touch_block(2, 6);
  EXPECT_EQ(error_of([&] { get_touch_sensor_status(link.ctx(), kSlave); }),
            "Index proximity_data too short: 6 bytes, need 12");
  EXPECT_EQ(link.can_frames().size(), 6u);

  // A silent hand: the first exchange fails, nothing more is asked.
  link.clear();
  link.can_hand().clear_faults();
  link.can_hand().silence(kTouchRead);
  // Nothing answers the first read, so only one frame goes out.
  EXPECT_EQ(error_of([&] { get_touch_sensor_status(link.ctx(), kSlave); }), "No frames received");
  EXPECT_EQ(link.can_frames().size(), 1u);
}

TEST(TouchStatus, OtherTactileTypesOnCan2TakeTheRegisterForm) {
  HandLink link(LinkKind::Can2, {{kSlave, H::Tesso1Touch}});
  // Without host Modbus callbacks the register layer has no transport.
  EXPECT_EQ(error_of([&] { get_touch_sensor_status(link.ctx(), kSlave); }), "Modbus RTU context is not initialized");
  EXPECT_TRUE(link.can_frames().empty());
}

TEST(TouchStatus, Refusals) {
  // Two non-tactile types and a non-touch first-generation type are refused by both the
  // five-finger and the single-finger read.
  for (H hw : {H::Tesso2Basic, H::Tesso2VisionTouch, H::Tesso1Advanced}) {
    HandLink link(LinkKind::Rtu, {{kSlave, hw}});
    EXPECT_EQ(error_of([&] { get_touch_sensor_status(link.ctx(), kSlave); }), "Operation requires Tactile sensor device");
    EXPECT_EQ(error_of([&] { get_single_touch_sensor_status(link.ctx(), kSlave, 0); }),
              "Operation requires Tactile sensor device");
    EXPECT_TRUE(link.nothing_sent());
  }
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso1Touch}});
  EXPECT_EQ(error_of([&] { get_touch_sensor_status(link.ctx(), 248); }), "Invalid slave ID: 248 (must be 0-247)");
  // Replies one register short (67 of 68, then 29 of 30) are refused. They come from short_reply,
  // which is why nothing_sent still holds afterwards.
  EXPECT_EQ(error_with_reply_count(67, [&] { get_touch_sensor_status(link.ctx(), kSlave); }),
            "get_touch_sensor_status: invalid values length");
  link.ctx().set_hw_type(kSlave, H::Tesso2Touch);
  EXPECT_EQ(error_with_reply_count(29, [&] { get_touch_sensor_status(link.ctx(), kSlave); }),
            "get_touch_sensor_status: invalid values length");
  EXPECT_TRUE(link.nothing_sent());
}

// ---- One finger ----------------------------------------------------------------------

TEST(TouchSingle, EachFingerOfEachLayout) {
  for (H hw : kTactileTypes) {
    HandLink link(LinkKind::Rtu, {{kSlave, hw}});
    for (uint8_t f = 0; f < kTouchFingers; ++f) {
      link.clear();
      // link.clear() before each finger leaves exactly that finger's read in requests.
      const TouchFingerItem got = get_single_touch_sensor_status(link.ctx(), kSlave, f);
      EXPECT_EQ(got, is_tesso1_touch_type(hw) ? tesso1_item(f) : tesso2_item(f)) << int(to_u8(hw)) << "/" << int(f);
      const auto requests = link.model().requests();
      ASSERT_EQ(requests.size(), 1u);
      const Tesso1FingerRange r1 = tesso1_finger_range(f);
      // Second-generation fingers read 6 registers at 4250 + 6f (finger 2 reads from 4262);
      // first-generation ranges come from tesso1_finger_range.
      EXPECT_EQ(requests[0].address, is_tesso1_touch_type(hw) ? r1.address : 4250 + 6 * f);
      EXPECT_EQ(requests[0].count, is_tesso1_touch_type(hw) ? r1.count : 6);
    }
  }
}

TEST(TouchSingle, Refusals) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2Touch}});
  // Finger indexes run from 0 to kTouchFingers - 1, so 5 is refused. Replies of 5 of 6 registers,
  // and 15 of the 16 a first-generation middle finger reads, are reported with their length.
  EXPECT_EQ(error_of([&] { get_single_touch_sensor_status(link.ctx(), kSlave, 5); }),
            "get_single_touch_sensor_status: invalid index");
  EXPECT_EQ(error_with_reply_count(5, [&] { get_single_touch_sensor_status(link.ctx(), kSlave, 1); }),
            "get_single_touch_sensor_status: invalid values length, 5");
  link.ctx().set_hw_type(kSlave, H::Tesso1Touch);
  EXPECT_EQ(error_with_reply_count(15, [&] { get_single_touch_sensor_status(link.ctx(), kSlave, 2); }),
            "get_single_touch_sensor_status: invalid values length, 15");
  EXPECT_TRUE(link.nothing_sent());
}

// ---- Raw capacitive channels ---------------------------------------------------------

TEST(TouchRaw, CapacitiveHandsGiveTheirChannels) {
  for (H hw : {H::Tesso1Touch, H::Tesso1AdvancedTouch, H::Tesso2Touch}) {
    HandLink link(LinkKind::Rtu, {{kSlave, hw}});
    // One read of 60 registers at 4300 for Tesso2Touch and 94 for the others, matching the splits
    // in RawChannelSplits.
    const TouchRawData d = nimbal_get_touch_sensor_raw_data(link.ctx(), kSlave);
    const std::vector<uint32_t>* lists[] = {&d.thumb, &d.index, &d.middle, &d.ring, &d.pinky};
    const auto counts = raw_channel_counts(hw);
    for (size_t f = 0; f < kTouchFingers; ++f) {
      ASSERT_EQ(lists[f]->size(), counts[f]);
      for (size_t j = 0; j < counts[f]; ++j) EXPECT_EQ((*lists[f])[j], sim::sim_raw_channel(f, j));
    }
    const auto requests = link.model().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, 4300);
    EXPECT_EQ(requests[0].count, hw == H::Tesso2Touch ? 60 : 94);
  }
}

TEST(TouchRaw, Refusals) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2Touch}});
  // A cached Pressure vendor refuses a Tesso2Touch hand; with the vendor set back to Capacitive,
  // the types listed below are still refused, all before anything is sent.
  link.ctx().set_cached_touch_vendor(kSlave, nimbal::TouchVendor::Pressure);
  EXPECT_EQ(error_of([&] { nimbal_get_touch_sensor_raw_data(link.ctx(), kSlave); }),
            "Operation requires capacitive tactile sensors");
  link.ctx().set_cached_touch_vendor(kSlave, nimbal::TouchVendor::Capacitive);
  for (H hw : {H::Tesso2TouchPressure, H::Tesso2TouchForce3D, H::Tesso2Basic}) {
    link.ctx().set_hw_type(kSlave, hw);
    EXPECT_EQ(error_of([&] { nimbal_get_touch_sensor_raw_data(link.ctx(), kSlave); }),
              "Operation requires capacitive tactile sensors");
  }
  EXPECT_TRUE(link.nothing_sent());
  link.ctx().set_hw_type(kSlave, H::Tesso2Touch);
  LogCapture cap;
  // A reply of 59 of 60 registers throws the short message and logs the full one, with the length,
  // as a warning.
  EXPECT_EQ(error_with_reply_count(59, [&] { nimbal_get_touch_sensor_raw_data(link.ctx(), kSlave); }),
            "invalid values length");
  EXPECT_TRUE(cap.contains(Level::Warn, "nimbal_get_touch_sensor_raw_data: invalid values length, 59"));
}

}  // namespace
