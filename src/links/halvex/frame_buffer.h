// Frames read from the adapter and not yet taken by a receiver, kept per
// (channel, identifier) in arrival order. Bounded per key and in total: the
// oldest frame goes first, with a Debug record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "links/frame_queue.h"
#include "links/halvex/host_frame.h"

namespace nimbal::halvex {

class FrameBuffer {
 public:
  static constexpr size_t kMaxPerKey = 256;
  static constexpr size_t kMaxTotal = 2048;

  void push(uint8_t channel, uint32_t can_id, GsHostFrame frame);
  // The oldest frame under (channel, can_id).
  std::optional<GsHostFrame> pop(uint8_t channel, uint32_t can_id) { return queue_.pop(Key{channel, can_id}); }
  // The oldest frame of the channel's lowest identifier that has one.
  std::optional<GsHostFrame> pop_any(uint8_t channel) {
    return queue_.pop_lowest_in(Key{channel, 0}, Key{channel, UINT32_MAX});
  }
  size_t size() const { return queue_.size(); }
  void clear() { queue_.clear(); }

 private:
  using Key = std::pair<uint8_t, uint32_t>;
  FrameQueue<Key, GsHostFrame> queue_{kMaxPerKey, kMaxTotal};
};

}  // namespace nimbal::halvex
