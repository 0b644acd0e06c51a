// Byte dumps for log lines that keep the start-upgrade guard out: the dump
// reads like {::02X} of the bytes ("[A5, 01, F1]"), but when the bytes are a
// start-upgrade command carrying the guard, the guard bytes (and the serial
// checksum, which would give them away) read "**".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace nimbal {

struct LoggedBytes {
  std::span<const uint8_t> bytes;
};

inline LoggedBytes logged_bytes(std::span<const uint8_t> bytes) { return LoggedBytes{bytes}; }

// Positions that a dump of `bytes` hides, in increasing order.
std::vector<size_t> dfu_hidden_positions(std::span<const uint8_t> bytes);

}  // namespace nimbal

template <>
struct fmt::formatter<nimbal::LoggedBytes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const nimbal::LoggedBytes& b, fmt::format_context& ctx) const;
};
