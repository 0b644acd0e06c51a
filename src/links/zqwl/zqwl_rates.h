// CAN bit rates the ZQWL adapter supports and their codes in the rate byte
// of the channel configuration (arbitration code high nibble, data code low).
#pragma once

#include <cstdint>
#include <optional>

namespace nimbal {

std::optional<uint8_t> zqwl_arb_rate_code(uint32_t rate);
std::optional<uint8_t> zqwl_data_rate_code(uint32_t rate);

}  // namespace nimbal
