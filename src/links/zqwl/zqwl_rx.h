// Cutting the adapter's byte stream into CAN frames and configuration replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "links/zqwl/zqwl_frame.h"

namespace nimbal {

// Received CAN frames not yet taken, one first-in-first-out list per CAN
// identifier. Bounded per identifier and in total: traffic nobody asked for
// drops the oldest frames instead of growing without end.
class ZqwlFrameBuffer {
 public:
  static constexpr size_t kDefaultMaxPerId = 256;
  static constexpr size_t kDefaultMaxTotal = 4096;

  explicit ZqwlFrameBuffer(size_t max_per_id = kDefaultMaxPerId, size_t max_total = kDefaultMaxTotal);

  void push(ZqwlFrame frame);
  // With an identifier: the oldest frame of that identifier. Without: the
  // oldest frame of any identifier.
  std::optional<ZqwlFrame> take(std::optional<uint32_t> can_id);
  void clear();

  size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  size_t count(uint32_t can_id) const;

 private:
  struct Entry {
    uint64_t seq;
    ZqwlFrame frame;
  };
  ZqwlFrame pop_front(uint32_t can_id);

  size_t max_per_id_;
  size_t max_total_;
  std::unordered_map<uint32_t, std::deque<Entry>> lists_;
  std::set<std::pair<uint64_t, uint32_t>> fronts_;  // (arrival, identifier) of each list's head
  uint64_t next_seq_ = 0;
  size_t total_ = 0;
};

using ZqwlConfigQueue = std::deque<ConfigFrame>;

// Configuration replies kept at most; the oldest is dropped beyond this.
inline constexpr size_t kZqwlMaxConfigQueue = 16;

// Consumes every whole packet at the front of `rx`: configuration replies
// go to `config_queue`, CAN frames to `frames`, heartbeats and garbage are
// dropped. An incomplete packet stays at the front for the next call.
void process_rx_buffer(std::vector<uint8_t>& rx, ZqwlConfigQueue& config_queue, ZqwlFrameBuffer& frames);

}  // namespace nimbal
