// Cutting the adapter's byte stream into CAN frames and configuration replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "links/frame_queue.h"
#include "links/zqwl/zqwl_frame.h"

namespace nimbal {

// Received CAN frames not yet taken, one first-in-first-out list per CAN
// identifier. Bounded per identifier and in total: traffic nobody asked for
// drops the oldest frames instead of growing without end.
class ZqwlFrameBuffer {
 public:
  static constexpr size_t kDefaultMaxPerId = 256;
  static constexpr size_t kDefaultMaxTotal = 4096;

  explicit ZqwlFrameBuffer(size_t max_per_id = kDefaultMaxPerId, size_t max_total = kDefaultMaxTotal)
      : queue_(max_per_id, max_total) {}

  void push(ZqwlFrame frame);
  // With an identifier: the oldest frame of that identifier. Without: the
  // oldest frame of any identifier.
  std::optional<ZqwlFrame> take(std::optional<uint32_t> can_id) {
    return can_id ? queue_.pop(*can_id) : queue_.pop_oldest();
  }
  void clear() { queue_.clear(); }

  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  size_t count(uint32_t can_id) const { return queue_.count(can_id); }

 private:
  FrameQueue<uint32_t, ZqwlFrame> queue_;
};

using ZqwlConfigQueue = std::deque<ConfigFrame>;

// Configuration replies kept at most; the oldest is dropped beyond this.
inline constexpr size_t kZqwlMaxConfigQueue = 16;

// Consumes every whole packet at the front of `rx`: configuration replies
// go to `config_queue`, CAN frames to `frames`, heartbeats and garbage are
// dropped. An incomplete packet stays at the front for the next call.
void process_rx_buffer(std::vector<uint8_t>& rx, ZqwlConfigQueue& config_queue, ZqwlFrameBuffer& frames);

}  // namespace nimbal
