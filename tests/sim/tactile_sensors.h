// What the simulated hand's tactile sensors report, and the hand's own
// encoding of it into each register layout and into CAN 2.0 touch frames.
// The values follow fixed formulas so that tests (and C hosts) can state
// them exactly:
//   finger f (0 thumb .. 4 pinky), point p: normal 1000(f+1) + 100p + 1,
//     tangential the same + 1, direction the same + 2;
//   self proximity 1: 0x10203040 + 0x01010101 f, self proximity 2:
//     0x50607080 + 0x01010101 f, mutual: 0x90A0B0C0 + 0x01010101 f,
//     status 0x0100 + f;
//   raw channel j of finger f: 0x010000 (f+1) + 0x100 j + 0x11 (24 bits);
//   pressure summary channel i: 100 + i; pressure detail value k: 2000 + k;
//   force summary pair k: (0x10+k)<<8 | (0x20+k), 0x3000 + k;
//   force array of finger n, pair i: (0x40+n)<<8 | i, 0x5000 + 0x100 n + i;
//   array pressure: status 3, flag register 1, value j: 300 + j.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/enums.h"

namespace nimbal::sim {

struct SimTouchFinger {
  uint16_t normal[3] = {};
  uint16_t tangential[3] = {};
  uint16_t dir[3] = {};
  uint32_t self_proximity1 = 0;
  uint32_t self_proximity2 = 0;
  uint32_t mutual_proximity = 0;
  uint16_t status = 0;
};

// The full reading of finger f; a layout carries only part of it.
SimTouchFinger sim_touch_finger(size_t finger);
uint32_t sim_raw_channel(size_t finger, size_t channel);

// Writes the sensor input registers of a hand of this type.
void seed_tactile_registers(std::map<uint16_t, uint16_t>& input, HardwareType hw);

// CAN 2.0 touch data of one finger (0..4): kind 1 force, 2 proximity, 3
// status, as the data block (little-endian numbers) and as reply frames
// [total << 4 | sequence number from 1, kind, six payload bytes].
std::vector<uint8_t> sim_touch_can_block(size_t finger, uint8_t kind);
std::vector<std::vector<uint8_t>> sim_touch_can_frames(const std::vector<uint8_t>& block, uint8_t kind);

}  // namespace nimbal::sim
