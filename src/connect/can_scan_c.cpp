// The CAN id scan for hosts.
#include <optional>
#include <vector>

#include "connect/can_scan.h"
#include "foundation/c_guard.h"
#include "foundation/runtime.h"
#include "qz_nimbal_sdk.h"

extern "C" {

// Returns the first candidate id that answered, or 0 when none answered or the guarded body gave
// its fallback.
NIMBAL_API uint8_t scan_can_devices(const uint8_t* candidate_ids, size_t count, uint64_t timeout_ms) {
  return nimbal::c_guard<uint8_t>(0, [&] {
    std::optional<std::vector<uint8_t>> ids;
    // A NULL pointer or a zero count leaves ids empty, so scan_can_ids uses its defaults 1 and 2.
    // Ids above 15 are skipped there.
    if (candidate_ids != nullptr && count != 0) ids.emplace(candidate_ids, candidate_ids + count);
    const std::optional<uint8_t> found =
        nimbal::block_on_runtime([&] { return nimbal::scan_can_ids(std::move(ids), timeout_ms); });
    return found.value_or(0);
  });
}

}  // extern "C"
