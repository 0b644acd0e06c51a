// Finding which slave ids answer on a CAN link: each candidate in turn gets
// one read request; through an adapter, an answer slower than the time limit
// counts as a timeout (the host's CAN callbacks are never timed).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/device_context.h"

namespace nimbal {

inline constexpr uint64_t kDefaultScanTimeoutMs = 300;
// CAN 2.0 identifiers carry the slave id in four bits.
inline constexpr uint8_t kMaxCan2SlaveId = 15;

// CAN 2.0: reads the SkuType parameter of each candidate (default 1, 2) and
// returns the first that answered. Candidates above 15 are skipped: their
// frames would reach the slave at the id's low four bits. Never fails.
std::optional<uint8_t> scan_can_ids(std::optional<std::vector<uint8_t>> candidate_ids,
                                    std::optional<uint64_t> timeout_ms);

// CAN FD: reads the SKU of each candidate (default 126, 127) through `ctx`,
// a context of protocol CanFd, and returns the first that answered.
std::optional<uint8_t> scan_canfd_ids(DeviceContext& ctx, std::optional<std::vector<uint8_t>> candidate_ids,
                                      std::optional<uint64_t> timeout_ms);

}  // namespace nimbal
