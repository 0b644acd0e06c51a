// Helpers shared by the device-operation tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/error.h"
#include "sim/can_hand.h"
#include "support/hand_links.h"

namespace nimbal::testing {

// Catches any std::exception and returns an empty string when nothing is thrown, so tests can
// compare against an expected message or check for emptiness.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Test-name form of a link.
inline std::string link_test_name(LinkKind k) {
  // The switch covers every LinkKind, so gtest names read as the link; Unknown only appears for
  // values outside the enum.
  switch (k) {
    case LinkKind::Rtu: return "Rtu";
    case LinkKind::HostCallbacks: return "HostCallbacks";
    case LinkKind::HostOperation: return "HostOperation";
    case LinkKind::Can2: return "Can2";
    case LinkKind::CanFd: return "CanFd";
  }
  return "Unknown";
}

// Truncating casts for writing register and byte literals from int.
inline uint16_t u16(int v) { return static_cast<uint16_t>(v); }
inline uint8_t u8(int v) { return static_cast<uint8_t>(v); }

// CAN command codes as the hand knows them.
namespace cmd {
inline constexpr uint8_t Position = 1, Speed = 2, Current = 3, Pwm = 4, PositionRead = 5, SpeedRead = 6,
                         CurrentRead = 7, StateRead = 8, ParamConfig = 9, ParamRead = 10, MultiRead = 11,
                         PositionWithDuration = 12;
}
inline constexpr uint8_t kAllChannel = 6;

// Builds an expected CAN frame, with the id composed by make_can_id from slave, command and
// channel, for comparison with what the link sent.
inline sim::SimCanFrame frame(uint8_t slave, uint8_t command, uint8_t channel, std::vector<uint8_t> data) {
  return {sim::make_can_id(slave, command, channel), std::move(data)};
}

// Printable form appended to failed expectations: each write in brackets with its slave, address
// and values.
inline std::string describe(const std::vector<HeardWrite>& ws) {
  std::string s;
  for (const auto& w : ws) s += fmt::format("[slave {} @{} {}] ", w.slave, w.address, w.values);
  return s;
}

// Each CAN frame in brackets with its id in hex and its data bytes.
inline std::string describe(const std::vector<sim::SimCanFrame>& fs) {
  std::string s;
  for (const auto& f : fs) s += fmt::format("[0x{:X} {}] ", f.id, f.data);
  return s;
}

}  // namespace nimbal::testing
