/*
 * Recognises a start-upgrade command carrying the guard, in serial form or as a bare CAN payload,
 * and lists the byte positions to hide. The fmt formatter prints bytes as two-digit hex separated
 * by commas and substitutes asterisks at those positions.
 */
#include "foundation/dfu_log_mask.h"

#include "foundation/dfu_guard.h"

namespace nimbal {

namespace {

// Code, three size bytes, two guard bytes, data limit.
constexpr size_t kStartPayload = 7;

// At least seven bytes are needed, starting with the start code, with the guard stored high byte
// first at offsets 4 and 5.
bool start_payload_with_guard(std::span<const uint8_t> p) {
  if (p.size() < kStartPayload || p[0] != kDfuStartUpgrade) return false;
  const uint16_t guard = dfu_start_guard();
  return p[4] == static_cast<uint8_t>(guard >> 8) && p[5] == static_cast<uint8_t>(guard);
}

}  // namespace

std::vector<size_t> dfu_hidden_positions(std::span<const uint8_t> bytes) {
  // Serial form: header, slave id, length 7, payload, checksum.
  if (bytes.size() >= 4 + kStartPayload && bytes[0] == kDfuFrameHeader && bytes[2] == kStartPayload &&
      start_payload_with_guard(bytes.subspan(3))) {
    return {7, 8, 3 + kStartPayload};
  }
  // CAN form: the payload alone, possibly padded.
  if (start_payload_with_guard(bytes)) return {4, 5};
  return {};
}

}  // namespace nimbal

fmt::format_context::iterator fmt::formatter<nimbal::LoggedBytes>::format(const nimbal::LoggedBytes& b,
                                                                         fmt::format_context& ctx) const {
  const std::vector<size_t> hidden = nimbal::dfu_hidden_positions(b.bytes);
  auto out = ctx.out();
  *out++ = '[';
  size_t h = 0;
  for (size_t i = 0; i < b.bytes.size(); ++i) {
    if (i > 0) out = fmt::format_to(out, ", ");
    // Positions arrive in increasing order, so a single forward cursor h is enough.
    if (h < hidden.size() && hidden[h] == i) {
      out = fmt::format_to(out, "**");
      ++h;
    } else {
      out = fmt::format_to(out, "{:02X}", b.bytes[i]);
    }
  }
  *out++ = ']';
  return out;
}
