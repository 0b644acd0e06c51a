// Helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

using Bytes = std::vector<uint8_t>;

// Each byte becomes two upper-case hex digits joined by single spaces, so {0x51, 0x0A} gives "51
// 0A".
inline std::string hex(const Bytes& b) { return fmt::format("{:02X}", fmt::join(b, " ")); }

inline Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
