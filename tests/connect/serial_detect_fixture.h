// Shared pieces of the serial detection tests: simulated hands bound to one
// bit rate, and the log lines of one target.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/enums.h"
#include "foundation/logging.h"
#include "sim/sim_modbus_hand.h"

namespace nimbal::test {

inline constexpr std::string_view kDeviceCtxTarget = "qz_nimbal_sdk::modbus::device_ctx";
inline constexpr std::string_view kScannerTarget = "qz_nimbal_sdk::nimbal::device_scanner";

struct Line {
  Level level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};

inline void PrintTo(const Line& l, std::ostream* os) { *os << static_cast<int>(l.level) << " " << l.message; }

// Records of `target` whose message begins with one of `prefixes` (all when
// none is given), in order.
inline std::vector<Line> lines_of(const LogCapture& cap, std::string_view target,
                                  std::initializer_list<std::string_view> prefixes = {}) {
  std::vector<Line> out;
  for (const auto& r : cap.records()) {
    if (r.target != target) continue;
    bool keep = prefixes.size() == 0;
    for (auto p : prefixes) keep = keep || std::string_view(r.message).starts_with(p);
    if (keep) out.push_back({r.level, r.message});
  }
  return out;
}

// A Modbus hand that understands the library only at `rate` bit/s.
class RatedHand {
 public:
  RatedHand(uint32_t rate, std::initializer_list<std::pair<uint8_t, HardwareType>> slaves) : hand_(slaves) {
    hand_.pty().set_line_rate(rate);
  }
  const std::string& path() const { return hand_.path(); }
  sim::ModbusHandModel& model() { return hand_.model(); }
  sim::PtyDevice& pty() { return hand_.pty(); }

 private:
  sim::SimModbusHand hand_;
};

}  // namespace nimbal::test
