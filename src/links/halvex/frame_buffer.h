// Frames read from the adapter and not yet taken by a receiver, kept per
// (channel, identifier) in arrival order. Bounded per key and in total: the
// oldest frame goes first, with a Debug record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "links/halvex/host_frame.h"

namespace nimbal::halvex {

class FrameBuffer {
 public:
  static constexpr size_t kMaxPerKey = 256;
  static constexpr size_t kMaxTotal = 2048;

  void push(uint8_t channel, uint32_t can_id, GsHostFrame frame);
  // The oldest frame under (channel, can_id).
  std::optional<GsHostFrame> pop(uint8_t channel, uint32_t can_id);
  // The oldest frame of the channel's lowest identifier that has one.
  std::optional<GsHostFrame> pop_any(uint8_t channel);
  size_t size() const { return total_; }
  void clear();

 private:
  struct Entry {
    uint64_t seq;
    GsHostFrame frame;
  };
  using Key = std::pair<uint8_t, uint32_t>;
  void drop_front(std::map<Key, std::deque<Entry>>::iterator it);

  std::map<Key, std::deque<Entry>> lists_;
  size_t total_ = 0;
  uint64_t next_seq_ = 0;
};

}  // namespace nimbal::halvex
