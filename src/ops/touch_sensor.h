// Touch sensor readings of a tactile hand: the status of all five fingers,
// of one finger, and the raw capacitive channels. Register layouts differ by
// hand generation; a Tesso1AdvancedTouch hand on CAN 2.0 answers multi-frame
// touch reads instead. Every reply is length-checked before it is decoded.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "device/device_context.h"
#include "foundation/enums.h"
#include "ops/can_frames.h"

namespace nimbal::ops {

// Touch fingers in record order: 0 Thumb, 1 Index, 2 Middle, 3 Ring, 4 Pinky.
inline constexpr size_t kTouchFingers = 5;

struct TouchFingerItem {
  uint16_t normal1 = 0, normal2 = 0, normal3 = 0;
  uint16_t tangential1 = 0, tangential2 = 0, tangential3 = 0;
  uint16_t dir1 = 0, dir2 = 0, dir3 = 0;
  uint32_t self_proximity1 = 0, self_proximity2 = 0;
  uint32_t mutual_proximity = 0;
  uint16_t status = 0;
  friend bool operator==(const TouchFingerItem&, const TouchFingerItem&) = default;
};

// Raw capacitive channels, 24 bits each: (7, 11, 11, 11, 7) channels on
// hardware types 2 and 4, six per finger on type 11.
struct TouchRawData {
  std::vector<uint32_t> thumb, index, middle, ring, pinky;
  friend bool operator==(const TouchRawData&, const TouchRawData&) = default;
};

// Hardware sets of the checks (the tactile set is is_tactile of device_info.h).
bool is_capacitive_type(HardwareType type);    // 2, 4, 11
bool is_tesso1_touch_type(HardwareType type);  // 2, 4

// The CAN 2.0 channel of a touch finger (0..4).
can2::Channel touch_channel(size_t finger);
std::string_view channel_name(can2::Channel channel);

// ---- Register layouts (pure) -------------------------------------------------

inline constexpr uint16_t kTesso1TouchCount = 68;
inline constexpr uint16_t kTesso2TouchCount = 30;
inline constexpr uint16_t kTesso2FingerCount = 6;

// One finger's range within the first-generation block from 4000.
struct Tesso1FingerRange {
  uint16_t address;
  uint16_t count;
};
Tesso1FingerRange tesso1_finger_range(size_t finger);

// The register at `address` (low word) and the next (high word) of values
// read from `first`; the caller has checked the length.
uint32_t register_u32_at(std::span<const uint16_t> values, uint16_t address, uint16_t first);

// First-generation finger from the registers of its own range.
TouchFingerItem decode_tesso1_finger(size_t finger, std::span<const uint16_t> values);
// The 68 (or more) registers from 4000.
std::array<TouchFingerItem, kTouchFingers> decode_tesso1_touch_status(std::span<const uint16_t> values);
// The 30 (or more) registers from 4200.
std::array<TouchFingerItem, kTouchFingers> decode_tesso2_touch_status(std::span<const uint16_t> values);
// The 6 (or more) registers from 4250 + 6 * finger.
TouchFingerItem decode_tesso2_finger(std::span<const uint16_t> values);
// Channel counts per finger for a capacitive type.
std::array<uint16_t, kTouchFingers> raw_channel_counts(HardwareType type);
// Raw channels: two registers each, the second one's low byte as bits 16..23.
TouchRawData decode_raw_channels(const std::array<uint16_t, kTouchFingers>& counts,
                                 std::span<const uint16_t> values);

// ---- CAN 2.0 touch data ------------------------------------------------------

enum class TouchDataKind : uint8_t { Force = 1, Proximity = 2, Status = 3 };

// Joins the six payload bytes of each 8-byte reply frame of one sequence.
std::vector<uint8_t> assemble_can_touch_frames(std::span<const uint8_t> received);
// One finger's item from its three data blocks. A block shorter than the
// finger's layout fails instead of reading as no touch.
TouchFingerItem parse_can_touch_channel(can2::Channel channel, std::span<const uint8_t> force_data,
                                        std::span<const uint8_t> proximity_data,
                                        std::span<const uint8_t> status_data);
// One request and its multi-frame reply, assembled.
std::vector<uint8_t> receive_can_touch_data(uint8_t slave_id, can2::Channel channel, TouchDataKind kind);

// ---- Operations ----------------------------------------------------------------

std::vector<TouchFingerItem> get_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id);
TouchFingerItem get_single_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id, uint8_t index);
TouchRawData nimbal_get_touch_sensor_raw_data(DeviceContext& ctx, uint8_t slave_id);

}  // namespace nimbal::ops
