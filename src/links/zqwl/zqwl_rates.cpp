/*
 * Maps a bit rate in bits per second to the adapter's rate code by linear search of two fixed
 * tables. Arbitration codes step by 0x10 in the high nibble, and data codes run from 0 to 10 in
 * the low nibble; for example, 500'000 gives 0x20 and 5. An unlisted rate gives nullopt, which
 * init_zqwl_device turns into an IoError.
 */
#include "links/zqwl/zqwl_rates.h"

#include <array>
#include <utility>

namespace nimbal {

namespace {

constexpr std::array<std::pair<uint32_t, uint8_t>, 15> kArbRates{{
    {1'000'000, 0x00}, {800'000, 0x10}, {500'000, 0x20}, {400'000, 0x30}, {250'000, 0x40},
    {200'000, 0x50},   {125'000, 0x60}, {100'000, 0x70}, {50'000, 0x80},  {40'000, 0x90},
    {25'000, 0xA0},    {20'000, 0xB0},  {15'000, 0xC0},  {10'000, 0xD0},  {5'000, 0xE0},
}};

constexpr std::array<std::pair<uint32_t, uint8_t>, 11> kDataRates{{
    {5'000'000, 0}, {4'000'000, 1}, {2'000'000, 2}, {1'000'000, 3}, {800'000, 4}, {500'000, 5},
    {400'000, 6},   {250'000, 7},   {200'000, 8},   {125'000, 9},   {100'000, 10},
}};

// Only an exact match counts: 499'999 finds nothing.
template <size_t N>
std::optional<uint8_t> lookup(const std::array<std::pair<uint32_t, uint8_t>, N>& table, uint32_t rate) {
  for (const auto& [r, code] : table) {
    if (r == rate) return code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint8_t> zqwl_arb_rate_code(uint32_t rate) { return lookup(kArbRates, rate); }
std::optional<uint8_t> zqwl_data_rate_code(uint32_t rate) { return lookup(kDataRates, rate); }

}  // namespace nimbal
