/*
 * Picks a reply mode from the command bits of the expected identifier, then joins multi-frame
 * replies into one CanFrame. A receiver builds a gatherer with can_reply_mode's result and feeds
 * it each received frame until add returns a value.
 */
#include "links/can_reply.h"

#include "foundation/logging.h"

namespace nimbal {

namespace {

constexpr uint32_t kMultiReadCommand = 11;
constexpr uint32_t kSequencedCommand = 13;

}  // namespace

CanReplyMode can_reply_mode(uint32_t expected_can_id) {
  if (expected_can_id == 0) return CanReplyMode::Single;
  // For example, 0x58 >> 3 is 0xB (11), so it is MultiRead, and 0x68 >> 3 is 13, so it is
  // Sequenced. The mask keeps only those four bits.
  switch ((expected_can_id >> 3) & 0xF) {
    case kMultiReadCommand:
      return CanReplyMode::MultiRead;
    case kSequencedCommand:
      return CanReplyMode::Sequenced;
    default:
      return CanReplyMode::Single;
  }
}

std::optional<CanFrame> CanReplyGatherer::add(uint32_t can_id, const std::vector<uint8_t>& data) {
  // A MultiRead frame needs an address byte and a length byte; a sequenced frame needs only its
  // total/sequence byte.
  const size_t header = mode_ == CanReplyMode::MultiRead ? 2 : 1;
  if (mode_ == CanReplyMode::Single || data.size() < header) return CanFrame{can_id, data};

  if (mode_ == CanReplyMode::MultiRead) {
    const uint8_t addr = data[0];
    const uint8_t len = data[1] & 0x7F;
    const bool last = (data[1] & 0x80) != 0;
    gathered_.insert(gathered_.end(), data.begin(), data.end());
    ++count_;
    log_debug(target_, "MultiRead frame {}: addr=0x{:X}, len={}, is_last={}", count_, addr, len, last);
    if (!last) return std::nullopt;
    if (log_progress_) log_debug(target_, "All MultiRead frames received, total data: {} bytes", gathered_.size());
    return take_partial();
  }

  // For example, byte 0x31 means total 3 and sequence number 1. Whole frames, headers included,
  // are appended to gathered_.
  const unsigned total = data[0] >> 4;
  const unsigned seq = data[0] & 0xF;
  if (total == 0 || seq == 0) return CanFrame{can_id, data};
  if (log_progress_ && count_ == 0) log_debug(target_, "Multi-frame data detected: total={} frames", total);
  gathered_.insert(gathered_.end(), data.begin(), data.end());
  ++count_;
  if (log_progress_) log_debug(target_, "Received frame {}/{}, seq={}", count_, total, seq);
  // Completion counts frames received, not distinct sequence numbers. A repeated sequence number
  // still counts toward the total and is only logged.
  if (count_ < total) return std::nullopt;
  if (log_progress_) log_debug(target_, "All {} frames received, total data: {} bytes", total, gathered_.size());
  return take_partial();
}

}  // namespace nimbal
