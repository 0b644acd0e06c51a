/*
 * Reads touch sensor data from a tactile hand and decodes it into per-finger items or raw
 * capacitive channels. Each public operation first checks the hardware type held by the device
 * context, then picks a path. A Tesso1AdvancedTouch hand on CAN answers three multi-frame reads
 * per finger, which assemble_can_touch_frames joins and parse_can_touch_channel decodes. Every
 * other case reads one block of input registers without retry and hands it to the decoder for its
 * generation. The decoders take spans, and every path fails through fail() on short replies, bad
 * indices or the wrong hardware.
 */
#include "ops/touch_sensor.h"

#include <numeric>

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/device_info.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiTouchSensor;
constexpr uint16_t kCapacitiveMask = 0x0814;  // 2, 4, 11
// Each 8-byte CAN reply frame holds a two-byte header (count/sequence byte, type byte) and then
// these six payload bytes.
constexpr size_t kFramePayload = 6;
constexpr uint8_t kMultiReply = 0;

// Start register and register count of each finger in record order. The ranges are contiguous, 9 +
// 16·3 + 11 = 68 registers from 4000, which is kTesso1TouchCount. Thumb and pinky ranges are
// shorter, and decode_tesso1_finger reads only two points and one proximity from them.
constexpr Tesso1FingerRange kTesso1Ranges[kTouchFingers] = {
    {4000, 9}, {4009, 16}, {4025, 16}, {4041, 16}, {4057, 11}};

// Only a span shorter than the layout fails; a longer span is accepted and its extra values are
// ignored.
void require_values(std::span<const uint16_t> values, size_t need) {
  if (values.size() < need) fail("touch registers: {} values, need {}", values.size(), need);
}

uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The failure names the finger and the block, so a short CAN reply can be traced to the read that
// returned it.
void require_block(can2::Channel channel, std::string_view what, std::span<const uint8_t> block, size_t need) {
  if (block.size() < need) {
    fail("{} {} too short: {} bytes, need {}", channel_name(channel), what, block.size(), need);
  }
}

}  // namespace

// Tests bit t of kCapacitiveMask. Any t above 11 is rejected before the shift, so only types 2, 4
// and 11 pass.
bool is_capacitive_type(HardwareType type) {
  const uint8_t t = to_u8(type);
  return t <= 11 && ((kCapacitiveMask >> t) & 1u) != 0;
}

bool is_tesso1_touch_type(HardwareType type) {
  return type == HardwareType::Tesso1Touch || type == HardwareType::Tesso1AdvancedTouch;
}

can2::Channel touch_channel(size_t finger) {
  static constexpr can2::Channel kChannels[kTouchFingers] = {can2::Channel::Thumb, can2::Channel::Index,
                                                             can2::Channel::Middle, can2::Channel::Ring,
                                                             can2::Channel::Pinky};
  if (finger >= kTouchFingers) fail("touch finger {} out of range", finger);
  return kChannels[finger];
}

// A channel value that matches no case also reads as Reserved.
std::string_view channel_name(can2::Channel channel) {
  switch (channel) {
    case can2::Channel::Thumb: return "Thumb";
    case can2::Channel::ThumbAux: return "ThumbAux";
    case can2::Channel::Index: return "Index";
    case can2::Channel::Middle: return "Middle";
    case can2::Channel::Ring: return "Ring";
    case can2::Channel::Pinky: return "Pinky";
    case can2::Channel::All: return "All";
    case can2::Channel::Reserved: return "Reserved";
  }
  return "Reserved";
}

// ---- Register layouts ----------------------------------------------------------

Tesso1FingerRange tesso1_finger_range(size_t finger) {
  if (finger >= kTouchFingers) fail("touch finger {} out of range", finger);
  return kTesso1Ranges[finger];
}

// The word at offset address − first is the low half and the next word is the high half; the check
// requires both to lie in values. Example: first 4009, address 4018 and 16 values give offset 9,
// so the result is values[9] | values[10] << 16.
uint32_t register_u32_at(std::span<const uint16_t> values, uint16_t address, uint16_t first) {
  if (address < first || size_t{address} - first + 1 >= values.size()) {
    fail("register {} outside the {} values read from {}", address, values.size(), first);
  }
  const size_t at = address - first;
  return uint32_t{values[at]} | uint32_t{values[at + 1]} << 16;
}

// Offsets are relative to the finger's own range, so values must start at range.address. A
// 16-register finger has point triples at 0..8, low/high proximity pairs at 9, 11 and 13, and
// status at 15. A shorter finger has two triples, one proximity at 6..7 and status in its last
// register.
TouchFingerItem decode_tesso1_finger(size_t finger, std::span<const uint16_t> values) {
  const Tesso1FingerRange range = tesso1_finger_range(finger);
  require_values(values, range.count);
  const uint16_t a = range.address;
  auto r = [&](int offset) { return values[static_cast<size_t>(offset)]; };
  auto u32 = [&](int offset) { return register_u32_at(values, static_cast<uint16_t>(a + offset), a); };
  TouchFingerItem item;
  item.normal1 = r(0);
  item.tangential1 = r(1);
  item.dir1 = r(2);
  item.normal2 = r(3);
  item.tangential2 = r(4);
  item.dir2 = r(5);
  if (range.count == 16) {
    item.normal3 = r(6);
    item.tangential3 = r(7);
    item.dir3 = r(8);
    item.self_proximity1 = u32(9);
    item.self_proximity2 = u32(11);
    item.mutual_proximity = u32(13);
    item.status = r(15);
  } else {
    item.self_proximity1 = u32(6);
    item.status = r(range.count - 1);  // thumb +8, pinky +10 (+8 and +9 unused)
  }
  return item;
}

// Each finger's slice starts at its address minus the block start, e.g. the middle finger at 4025
// starts at offset 25 of a block from 4000. That slice goes to the per-finger decoder.
std::array<TouchFingerItem, kTouchFingers> decode_tesso1_touch_status(std::span<const uint16_t> values) {
  require_values(values, kTesso1TouchCount);
  std::array<TouchFingerItem, kTouchFingers> items;
  for (size_t f = 0; f < kTouchFingers; ++f) {
    const Tesso1FingerRange range = kTesso1Ranges[f];
    items[f] = decode_tesso1_finger(f, values.subspan(range.address - reg::kT1TouchStatus, range.count));
  }
  return items;
}

// Layout of the 30 registers: force triples of all fingers at 0..14, proximity word pairs at
// 15..24, statuses at 25..29. Example for finger 2: force at 6, 7 and 8, proximity at 19 (high)
// and 20 (low), status at 27. Only the first point and the first proximity are filled; the rest
// stay zero.
std::array<TouchFingerItem, kTouchFingers> decode_tesso2_touch_status(std::span<const uint16_t> values) {
  require_values(values, kTesso2TouchCount);
  std::array<TouchFingerItem, kTouchFingers> items;
  for (size_t f = 0; f < kTouchFingers; ++f) {
    TouchFingerItem& item = items[f];
    item.normal1 = values[3 * f];
    item.tangential1 = values[3 * f + 1];
    item.dir1 = values[3 * f + 2];
    // High word first here, unlike the first-generation block.
    item.self_proximity1 = uint32_t{values[15 + 2 * f]} << 16 | values[16 + 2 * f];
    item.status = values[25 + f];
  }
  return items;
}

TouchFingerItem decode_tesso2_finger(std::span<const uint16_t> values) {
  require_values(values, kTesso2FingerCount);
  TouchFingerItem item;
  item.normal1 = values[0];
  item.tangential1 = values[1];
  item.dir1 = values[2];
  // The four bytes in wire order (s3 high, s3 low, s4 high, s4 low) read as a
  // little-endian number.
  const uint16_t s3 = values[3], s4 = values[4];
  // Example: s3 = 0x1234 and s4 = 0x5678 give the bytes 12 34 56 78 and the value 0x78563412.
  item.self_proximity1 = uint32_t{static_cast<uint8_t>(s3 >> 8)} | uint32_t{static_cast<uint8_t>(s3)} << 8 |
                         uint32_t{static_cast<uint8_t>(s4 >> 8)} << 16 | uint32_t{static_cast<uint8_t>(s4)} << 24;
  item.status = values[5];
  return item;
}

// That is 47 channels in all on first-generation types and 30 on Tesso2Touch; any other type
// fails.
std::array<uint16_t, kTouchFingers> raw_channel_counts(HardwareType type) {
  if (is_tesso1_touch_type(type)) return {7, 11, 11, 11, 7};
  if (type == HardwareType::Tesso2Touch) return {6, 6, 6, 6, 6};
  fail("Operation requires capacitive tactile sensors");
}

// Channels are taken in finger order from one flat span, two registers each, with j running across
// all fingers. Example: registers 0x1234 and 0xAB05 give 0x051234, dropping the second register's
// high byte.
TouchRawData decode_raw_channels(const std::array<uint16_t, kTouchFingers>& counts,
                                 std::span<const uint16_t> values) {
  const size_t channels = std::accumulate(counts.begin(), counts.end(), size_t{0});
  require_values(values, 2 * channels);
  TouchRawData out;
  std::vector<uint32_t>* lists[kTouchFingers] = {&out.thumb, &out.index, &out.middle, &out.ring, &out.pinky};
  size_t j = 0;
  for (size_t f = 0; f < kTouchFingers; ++f) {
    for (uint16_t k = 0; k < counts[f]; ++k, ++j) {
      lists[f]->push_back(uint32_t{values[2 * j]} | uint32_t{static_cast<uint8_t>(values[2 * j + 1])} << 16);
    }
  }
  return out;
}

// ---- CAN 2.0 touch data --------------------------------------------------------

std::vector<uint8_t> assemble_can_touch_frames(std::span<const uint8_t> received) {
  // Byte 0 of a frame holds the total frame count in its high nibble and the sequence number in
  // its low nibble. Byte 1 is a type and bytes 2..7 are the payload.
  if (received.size() % can2::kFrameLen != 0) {
    fail("Invalid frame data length: {}, must be multiple of 8", received.size());
  }
  if (received.empty()) fail("No frames received");
  std::vector<uint8_t> out;
  const size_t frames = received.size() / can2::kFrameLen;
  unsigned expected_total = 0;
  size_t base_index = 0;
  unsigned base_seq = 0;
  for (size_t i = 0; i < frames; ++i) {
    const auto frame = received.subspan(i * can2::kFrameLen, can2::kFrameLen);
    const auto payload = frame.subspan(2, kFramePayload);
    const unsigned total = frame[0] >> 4, seq = frame[0] & 0x0F;
    log_debug(kTarget, "Parsing touch frame {}: total={}, seq={}, type=0x{:02X}, data={::02X}", i, total, seq,
              frame[1], payload);
    // The first frame, or any later frame with sequence 1, starts a sequence. Earlier payload is
    // dropped, and the total and base are taken from this frame.
    if (i == 0 || seq == 1) {
      if (i != 0) {
        log_debug(kTarget, "Detected new frame sequence start at frame {}, resetting", i);
        out.clear();
      }
      expected_total = total;
      base_index = i;
      // A first frame may start above 1, and its own number then becomes the base; e.g. a first
      // frame with seq 3 makes the next frame expect 4.
      base_seq = i == 0 ? seq : 1;
      out.insert(out.end(), payload.begin(), payload.end());
      continue;
    }
    // A frame of another total is skipped but still advances i, so the next accepted frame is
    // expected one sequence number further on.
    if (total != expected_total) {
      log_debug(kTarget, "Frame total mismatch at frame {}: expected {}, got {}, skipping", i, expected_total, total);
      continue;
    }
    // Example: with base seq 1 at frame 0, frame 2 must carry seq 3.
    const unsigned want = (base_seq + (i - base_index)) % 256;
    if (seq != want) {
      log_debug(kTarget, "Frame sequence mismatch at frame {}: expected {}, got {}", i, want, seq);
      fail("Frame sequence mismatch: expected {}, got {}", want, seq);
    }
    out.insert(out.end(), payload.begin(), payload.end());
  }
  // A sequence is complete only when its count of 6-byte payloads equals the total it announced,
  // e.g. total 3 needs 18 bytes.
  const size_t count = out.size() / kFramePayload;
  if (count != expected_total) fail("Incomplete frames: expected {}, got {}", expected_total, count);
  return out;
}

TouchFingerItem parse_can_touch_channel(can2::Channel channel, std::span<const uint8_t> force,
                                        std::span<const uint8_t> proximity, std::span<const uint8_t> status) {
  log_debug(kTarget, "Channel {} raw data - force({} bytes): {::02X}, proximity({} bytes): {::02X}, status({} bytes): {::02X}",
            channel_name(channel), force.size(), force, proximity.size(), proximity, status.size(), status);
  // Index, middle and ring carry three points and three proximities. Thumb and pinky carry two
  // points and one proximity, and any other channel fails.
  const bool three_points =
      channel == can2::Channel::Index || channel == can2::Channel::Middle || channel == can2::Channel::Ring;
  const bool two_points = channel == can2::Channel::Thumb || channel == can2::Channel::Pinky;
  if (!three_points && !two_points) fail("Invalid channel: {}", channel_name(channel));

  TouchFingerItem item;
  require_block(channel, "status_data", status, 2);
  item.status = le16(status, 0);

  // Three points need 3 × 6 = 18 force bytes and two need 12. Each point is normal, tangential and
  // direction as little-endian 16-bit values.
  require_block(channel, "force_data", force, three_points ? 18 : 12);
  item.normal1 = le16(force, 0);
  item.tangential1 = le16(force, 2);
  item.dir1 = le16(force, 4);
  item.normal2 = le16(force, 6);
  item.tangential2 = le16(force, 8);
  item.dir2 = le16(force, 10);
  if (three_points) {
    item.normal3 = le16(force, 12);
    item.tangential3 = le16(force, 14);
    item.dir3 = le16(force, 16);
  } else if (channel == can2::Channel::Thumb) {
    log_debug(kTarget, "Thumb parsed: normal1={}, tangential1={}, dir1={}, normal2={}, tangential2={}, dir2={}",
              item.normal1, item.tangential1, item.dir1, item.normal2, item.tangential2, item.dir2);
  }

  // Proximities are little-endian 32-bit values: 12 bytes for self1, self2 and mutual, or 4 bytes
  // for self1 alone.
  require_block(channel, "proximity_data", proximity, three_points ? 12 : 4);
  item.self_proximity1 = le32(proximity, 0);
  if (three_points) {
    item.self_proximity2 = le32(proximity, 4);
    item.mutual_proximity = le32(proximity, 8);
  } else {
    log_debug(kTarget, "{} self_proximity1={}", channel_name(channel), item.self_proximity1);
  }
  return item;
}

std::vector<uint8_t> receive_can_touch_data(uint8_t slave_id, can2::Channel channel, TouchDataKind kind) {
  // The request is one 8-byte frame whose first byte selects force, proximity or status; the other
  // bytes stay zero.
  const uint32_t id = can2::identifier(slave_id, CanCommand::TouchSensorRead, channel);
  std::vector<uint8_t> request(can2::kFrameLen, 0);
  request[0] = static_cast<uint8_t>(kind);
  const CanFrame reply = can_exchange(slave_id, id, std::move(request), kMultiReply);
  log_debug(kTarget, "Received touch data: can_id=0x{:X}, data_len={}", reply.id, reply.data.size());
  // The reply data is the concatenated 8-byte frames, and they are joined here into one payload.
  return assemble_can_touch_frames(reply.data);
}

// ---- Operations ----------------------------------------------------------------

namespace {

// Fails unless the device context reports a tactile hardware type for this slave.
HardwareType tactile_type(const DeviceContext& ctx, uint8_t slave_id) {
  const HardwareType hw = ctx.get_hw_type(slave_id);
  if (!is_tactile(hw)) fail("Operation requires Tactile sensor device");
  return hw;
}

// Makes fifteen exchanges: for each finger in order, a force, a proximity and a status read, then
// one item built from the three blocks.
std::vector<TouchFingerItem> can_touch_status(uint8_t slave_id) {
  std::vector<TouchFingerItem> items;
  for (size_t f = 0; f < kTouchFingers; ++f) {
    const can2::Channel channel = touch_channel(f);
    const auto force = receive_can_touch_data(slave_id, channel, TouchDataKind::Force);
    const auto proximity = receive_can_touch_data(slave_id, channel, TouchDataKind::Proximity);
    const auto status = receive_can_touch_data(slave_id, channel, TouchDataKind::Status);
    items.push_back(parse_can_touch_channel(channel, force, proximity, status));
  }
  return items;
}

}  // namespace

std::vector<TouchFingerItem> get_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id) {
  const HardwareType hw = tactile_type(ctx, slave_id);
  // Only a Tesso1AdvancedTouch hand on CAN uses the frame reads; every other tactile case, on any
  // protocol, reads registers.
  if (ctx.protocol() == ProtocolType::Can && hw == HardwareType::Tesso1AdvancedTouch) {
    return can_touch_status(slave_id);
  }
  // Tactile types outside the first generation use the Tesso2 layout, 30 registers instead of 68.
  const bool tesso1 = is_tesso1_touch_type(hw);
  const uint16_t count = tesso1 ? kTesso1TouchCount : kTesso2TouchCount;
  const std::vector<uint16_t> values = read_input_registers_without_retry(
      ctx, slave_id, tesso1 ? reg::kT1TouchStatus : reg::kT2TouchStatus, count);
  log_debug(kTarget, "get_touch_sensor_status: values length: {}, values: {}", values.size(), values);
  // A short reply fails here with this operation's own message, before the decoder's check is
  // reached.
  if (values.size() < count) fail("get_touch_sensor_status: invalid values length");
  const auto items = tesso1 ? decode_tesso1_touch_status(values) : decode_tesso2_touch_status(values);
  return {items.begin(), items.end()};
}

TouchFingerItem get_single_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id, uint8_t index) {
  const HardwareType hw = tactile_type(ctx, slave_id);
  // The index is checked before the type branch, so both layouts reject 5 and above.
  if (index >= kTouchFingers) fail("get_single_touch_sensor_status: invalid index");
  if (is_tesso1_touch_type(hw)) {
    const Tesso1FingerRange range = tesso1_finger_range(index);
    const std::vector<uint16_t> values = read_input_registers_without_retry(ctx, slave_id, range.address, range.count);
    if (values.size() < range.count) {
      fail("get_single_touch_sensor_status: invalid values length, {}", values.size());
    }
    return decode_tesso1_finger(index, values);
  }
  // Each Tesso2 finger has its own six-register block, e.g. index 3 starts at kT2FingerTouchStatus
  // + 18.
  const std::vector<uint16_t> values = read_input_registers_without_retry(
      ctx, slave_id, static_cast<uint16_t>(reg::kT2FingerTouchStatus + kTesso2FingerCount * index),
      kTesso2FingerCount);
  log_debug(kTarget, "get_single_touch_sensor_status: values: {}", values);
  if (values.size() < kTesso2FingerCount) {
    fail("get_single_touch_sensor_status: invalid values length, {}", values.size());
  }
  return decode_tesso2_finger(values);
}

TouchRawData nimbal_get_touch_sensor_raw_data(DeviceContext& ctx, uint8_t slave_id) {
  const HardwareType hw = ctx.get_hw_type(slave_id);
  const TouchVendor vendor = ctx.get_cached_touch_vendor(slave_id);
  // Needs a capacitive hardware type and a cached vendor that is unknown or capacitive. A known
  // other vendor fails even on a capacitive type.
  if (!is_capacitive_type(hw) || (vendor != TouchVendor::Unknown && vendor != TouchVendor::Capacitive)) {
    fail("Operation requires capacitive tactile sensors");
  }
  const auto counts = raw_channel_counts(hw);
  // Two registers per channel: 94 on first-generation types and 60 on Tesso2Touch.
  const uint16_t count = static_cast<uint16_t>(2 * std::accumulate(counts.begin(), counts.end(), 0));
  const std::vector<uint16_t> values = read_input_registers_without_retry(ctx, slave_id, reg::kCapacitiveRaw, count);
  if (values.size() < count) {
    log_warn(kTarget, "nimbal_get_touch_sensor_raw_data: invalid values length, {}", values.size());
    fail("invalid values length");
  }
  return decode_raw_channels(counts, values);
}

}  // namespace nimbal::ops
