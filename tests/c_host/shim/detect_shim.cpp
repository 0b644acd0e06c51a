/*
 * Builds simulated hands for detection tests and replaces the serial-port listing. A ShimRatedHand
 * is heap-owned by the caller. The listing lives in one global that shim_unlist_ports clears.
 */
#include "detect_shim.h"

#include <cstring>
#include <memory>

#include "connect/serial_detect_fixture.h"
#include "support/listed_ports.h"

#define SHIM_API extern "C" __attribute__((visibility("default")))

struct ShimRatedHand {
  // The hand is set up with a single slave entry of type Tesso2Basic.
  ShimRatedHand(uint32_t rate, uint8_t slave) : hand(rate, {{slave, nimbal::HardwareType::Tesso2Basic}}) {}
  nimbal::test::RatedHand hand;
};

namespace {

std::unique_ptr<nimbal::test::ListedPorts> g_listed;

// Fails when out is null or when the text plus its NUL does not fit. A 10-character text needs
// size of at least 11.
bool copy_text(const std::string& text, char* out, size_t size) {
  if (out == nullptr || text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

SHIM_API ShimRatedHand* shim_rated_hand_new(uint32_t rate, uint8_t slave, char* path, size_t path_size) {
  try {
    auto hand = std::make_unique<ShimRatedHand>(rate, slave);
    // On failure the unique_ptr destroys the hand, and nothing is returned.
    if (!copy_text(hand->hand.path(), path, path_size)) return nullptr;
    return hand.release();
  } catch (...) {
    return nullptr;
  }
}

SHIM_API void shim_rated_hand_free(ShimRatedHand* hand) { delete hand; }

SHIM_API int shim_list_missing_then(const char* path, char* name, size_t name_size) {
  try {
    // The old listing is destroyed before the new one is built, so two never exist together.
    g_listed.reset();
    g_listed = std::make_unique<nimbal::test::ListedPorts>(
        std::vector<nimbal::test::ListedPort>{{""}, {std::string(path)}});
    // Entry 1 is the path, after the empty first entry. The result is 1 only if the listing is
    // available and that name fits in the buffer.
    return g_listed->available() && copy_text(g_listed->name(1), name, name_size) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SHIM_API void shim_unlist_ports(void) { g_listed.reset(); }
