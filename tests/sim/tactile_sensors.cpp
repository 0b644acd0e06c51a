/*
 * Builds the simulated hand's tactile readings from fixed formulas and writes them into register
 * maps or CAN 2.0 byte blocks. sim_touch_finger and sim_raw_channel produce the values. The seed
 * helpers place them at each generation's addresses, and seed_tactile_registers picks the helpers
 * for a HardwareType. sim_touch_can_block packs one finger little-endian, and sim_touch_can_frames
 * slices a block into numbered eight-byte frames.
 */
#include "sim/tactile_sensors.h"

namespace nimbal::sim {

namespace {

using Table = std::map<uint16_t, uint16_t>;

constexpr size_t kFingers = 5;
constexpr uint16_t kUnusedRegister = 0x7777;

// Fingers 1 to 3 carry three sensing points and fingers 0 and 4 carry two, so every layout below
// leaves out the third point of the outer fingers.
bool three_points(size_t f) { return f >= 1 && f <= 3; }

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// First generation: 68 registers from 4000, 32-bit values low word first.
void seed_tesso1_status(Table& in) {
  // One running address: finger 0 takes 9 registers, fingers 1 to 3 take 16 each, and finger 4
  // takes 11 including the two fillers, ending at 4067.
  uint16_t a = 4000;
  auto put = [&](uint16_t v) { in[a++] = v; };
  auto put32 = [&](uint32_t v) {
    put(static_cast<uint16_t>(v & 0xFFFF));
    put(static_cast<uint16_t>(v >> 16));
  };
  for (size_t f = 0; f < kFingers; ++f) {
    const SimTouchFinger s = sim_touch_finger(f);
    const size_t points = three_points(f) ? 3 : 2;
    for (size_t p = 0; p < points; ++p) {
      put(s.normal[p]);
      put(s.tangential[p]);
      put(s.dir[p]);
    }
    put32(s.self_proximity1);
    if (three_points(f)) {
      put32(s.self_proximity2);
      put32(s.mutual_proximity);
    }
    if (f == 4) {
      put(kUnusedRegister);
      put(kUnusedRegister);
    }
    put(s.status);
  }
}

// Second generation: 30 registers from 4200 (proximity high word first) and
// six per finger from 4250 (proximity bytes least significant first).
void seed_tesso2_status(Table& in) {
  for (uint16_t f = 0; f < kFingers; ++f) {
    const SimTouchFinger s = sim_touch_finger(f);
    // Three tables indexed by finger: force triples at 4200 to 4214, proximity pairs at 4215 to
    // 4224 and statuses at 4225 to 4229.
    in[static_cast<uint16_t>(4200 + 3 * f)] = s.normal[0];
    in[static_cast<uint16_t>(4201 + 3 * f)] = s.tangential[0];
    in[static_cast<uint16_t>(4202 + 3 * f)] = s.dir[0];
    in[static_cast<uint16_t>(4215 + 2 * f)] = static_cast<uint16_t>(s.self_proximity1 >> 16);
    in[static_cast<uint16_t>(4216 + 2 * f)] = static_cast<uint16_t>(s.self_proximity1 & 0xFFFF);
    in[static_cast<uint16_t>(4225 + f)] = s.status;

    const uint16_t b = static_cast<uint16_t>(4250 + 6 * f);
    const uint32_t p = s.self_proximity1;
    in[b] = s.normal[0];
    in[b + 1] = s.tangential[0];
    in[b + 2] = s.dir[0];
    // The lower-order proximity byte goes in each register's high half; for finger 0, 0x10203040
    // becomes 0x4030 then 0x2010.
    in[b + 3] = static_cast<uint16_t>((p & 0xFF) << 8 | ((p >> 8) & 0xFF));
    in[b + 4] = static_cast<uint16_t>(((p >> 16) & 0xFF) << 8 | (p >> 24));
    in[b + 5] = s.status;
  }
}

// Two registers per channel: the low 16 bits, then bits 16..23 with a noise
// byte above them.
void seed_raw(Table& in, const uint16_t (&counts)[kFingers]) {
  // Channels of all fingers follow one another, so the first-generation counts (47 channels) fill
  // 4300 to 4393; finger 0 channel 0, 0x010011, is stored as 0x0011 then 0xA501.
  uint16_t a = 4300;
  for (size_t f = 0; f < kFingers; ++f) {
    for (size_t j = 0; j < counts[f]; ++j) {
      const uint32_t v = sim_raw_channel(f, j);
      in[a++] = static_cast<uint16_t>(v & 0xFFFF);
      in[a++] = static_cast<uint16_t>(0xA500 | ((v >> 16) & 0xFF));
    }
  }
}

}  // namespace

SimTouchFinger sim_touch_finger(size_t f) {
  SimTouchFinger s;
  for (size_t p = 0; p < 3; ++p) {
    // Example: finger 1, point 2 gives base 2201, tangential 2202 and direction 2203.
    const uint16_t base = static_cast<uint16_t>(1000 * (f + 1) + 100 * p + 1);
    s.normal[p] = base;
    s.tangential[p] = static_cast<uint16_t>(base + 1);
    s.dir[p] = static_cast<uint16_t>(base + 2);
  }
  const uint32_t step = 0x01010101u * static_cast<uint32_t>(f);
  s.self_proximity1 = 0x10203040u + step;
  s.self_proximity2 = 0x50607080u + step;
  s.mutual_proximity = 0x90A0B0C0u + step;
  s.status = static_cast<uint16_t>(0x0100 + f);
  return s;
}

uint32_t sim_raw_channel(size_t finger, size_t channel) {
  return static_cast<uint32_t>(0x010000 * (finger + 1) + 0x100 * channel + 0x11);
}

void seed_tactile_registers(Table& in, HardwareType hw) {
  const uint8_t t = static_cast<uint8_t>(hw);
  // A type counts as tactile when its enum value is at most 14 and the mask has that bit set; any
  // other type leaves the map untouched.
  const bool tactile = t <= 14 && ((0x7814u >> t) & 1u);
  if (!tactile) return;
  if (hw == HardwareType::Tesso1Touch || hw == HardwareType::Tesso1AdvancedTouch) {
    seed_tesso1_status(in);
    static constexpr uint16_t kCounts[kFingers] = {7, 11, 11, 11, 7};
    seed_raw(in, kCounts);
  } else {
    // Every tactile type that is not first-generation uses this layout; only Tesso2Touch then adds
    // raw channels.
    seed_tesso2_status(in);
  }
  if (hw == HardwareType::Tesso2Touch) {
    static constexpr uint16_t kCounts[kFingers] = {6, 6, 6, 6, 6};
    seed_raw(in, kCounts);
  }
  if (hw == HardwareType::Tesso2TouchPressure) {
    for (uint16_t i = 0; i < 6; ++i) in[static_cast<uint16_t>(6001 + i)] = static_cast<uint16_t>(100 + i);
    for (uint16_t k = 0; k < 91; ++k) in[static_cast<uint16_t>(6010 + k)] = static_cast<uint16_t>(2000 + k);
  }
  // Every tactile map holds the force and array-pressure registers.
  for (uint16_t k = 0; k < 4; ++k) {
    in[static_cast<uint16_t>(7100 + 2 * k)] = static_cast<uint16_t>((0x10 + k) << 8 | (0x20 + k));
    in[static_cast<uint16_t>(7101 + 2 * k)] = static_cast<uint16_t>(0x3000 + k);
  }
  for (uint16_t n = 0; n < 4; ++n) {
    for (uint16_t i = 0; i < 31; ++i) {
      // Force arrays exist for four fingers, 100 registers apart with 31 pairs each, so finger n
      // spans 7200+100n to 7261+100n.
      const uint16_t a = static_cast<uint16_t>(7200 + 100 * n + 2 * i);
      in[a] = static_cast<uint16_t>((0x40 + n) << 8 | i);
      in[static_cast<uint16_t>(a + 1)] = static_cast<uint16_t>(0x5000 + 0x100 * n + i);
    }
  }
  in[8020] = 3;
  in[8021] = 1;
  for (uint16_t j = 0; j < 25; ++j) in[static_cast<uint16_t>(8100 + j)] = static_cast<uint16_t>(300 + j);
}

std::vector<uint8_t> sim_touch_can_block(size_t finger, uint8_t kind) {
  const SimTouchFinger s = sim_touch_finger(finger);
  // Block sizes: kind 1 is 6 bytes per point (12 or 18), kind 2 is 4 or 12 bytes, kind 3 is 2; any
  // other kind yields an empty block.
  const size_t points = three_points(finger) ? 3 : 2;
  std::vector<uint8_t> out;
  switch (kind) {
    case 1:
      for (size_t p = 0; p < points; ++p) {
        put_le16(out, s.normal[p]);
        put_le16(out, s.tangential[p]);
        put_le16(out, s.dir[p]);
      }
      break;
    case 2:
      put_le32(out, s.self_proximity1);
      if (points == 3) {
        put_le32(out, s.self_proximity2);
        put_le32(out, s.mutual_proximity);
      }
      break;
    case 3: put_le16(out, s.status); break;
    default: break;
  }
  return out;
}

std::vector<std::vector<uint8_t>> sim_touch_can_frames(const std::vector<uint8_t>& block, uint8_t kind) {
  // Rounds up to whole six-byte slices; an empty block gives no frames.
  const size_t total = (block.size() + 5) / 6;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < total; ++i) {
    // Example: an 18-byte force block gives frames headed 0x31, 0x32, 0x33, each then kind 1 and
    // six bytes; a short last slice is zero-padded.
    std::vector<uint8_t> f = {static_cast<uint8_t>(total << 4 | (i + 1)), kind};
    for (size_t k = 6 * i; k < 6 * i + 6; ++k) f.push_back(k < block.size() ? block[k] : 0);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace nimbal::sim
