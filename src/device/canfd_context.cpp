#include "device/canfd_context.h"

#include "foundation/error.h"

// The CAN FD transaction (request lock, draining, response matching) is not
// built yet; until it is, every request on a CAN FD context fails here.
namespace nimbal {
namespace {
[[noreturn]] void unavailable() { fail("CAN FD transport not available"); }
}  // namespace

std::vector<uint16_t> canfd_read_holding_registers(uint8_t, uint8_t, uint16_t, uint16_t) { unavailable(); }
std::vector<uint16_t> canfd_read_input_registers(uint8_t, uint8_t, uint16_t, uint16_t) { unavailable(); }
void canfd_write_multiple_registers(uint8_t, uint8_t, uint16_t, std::span<const uint16_t>) { unavailable(); }
void canfd_write_request(uint8_t, uint8_t, std::span<const uint8_t>) { unavailable(); }

}  // namespace nimbal
