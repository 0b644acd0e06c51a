// Gathering a CAN 2.0 reply that may come as several frames, for the adapter
// drivers' receive handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/can_frame.h"

namespace nimbal {

// How the reply to a request comes back; bits 3-6 of the expected identifier
// name the command: 11 is a MultiRead (frames with an address and a length
// byte, the last flagged in bit 7 of the length), 13 a sequenced reply (byte
// 0 holds the frame total and the sequence number). Any identifier: Single.
enum class CanReplyMode { Single, MultiRead, Sequenced };
CanReplyMode can_reply_mode(uint32_t expected_can_id);

class CanReplyGatherer {
 public:
  // Logs under `target`; `log_progress` adds the detection, per-frame and
  // completion lines of the sequenced mode and the MultiRead completion line.
  CanReplyGatherer(CanReplyMode mode, uint32_t expected_can_id, std::string_view target, bool log_progress)
      : mode_(mode), expected_(expected_can_id), target_(target), log_progress_(log_progress) {}

  // Takes the next frame received and returns the reply once there is one:
  // the frame as received in single mode, for a frame too short for its
  // mode's header and for a sequenced frame with total or number 0 (anything
  // gathered is dropped); the gathered data under the expected identifier
  // once the last frame is in.
  std::optional<CanFrame> add(uint32_t can_id, const std::vector<uint8_t>& data);

  // Frames gathered so far.
  size_t frames() const { return count_; }
  bool has_data() const { return !gathered_.empty(); }
  // The part gathered so far, under the expected identifier.
  CanFrame take_partial() { return CanFrame{expected_, std::move(gathered_)}; }

 private:
  CanReplyMode mode_;
  uint32_t expected_;
  std::string_view target_;
  bool log_progress_;
  std::vector<uint8_t> gathered_;
  size_t count_ = 0;
};

}  // namespace nimbal
