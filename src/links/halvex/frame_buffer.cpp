#include "links/halvex/frame_buffer.h"

#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal::halvex {

void FrameBuffer::drop_front(std::map<Key, std::deque<Entry>>::iterator it) {
  it->second.pop_front();
  --total_;
  if (it->second.empty()) lists_.erase(it);
}

void FrameBuffer::push(uint8_t channel, uint32_t can_id, GsHostFrame frame) {
  Key key{channel, can_id};
  if (auto it = lists_.find(key); it != lists_.end() && it->second.size() >= kMaxPerKey) {
    log_debug(targets::kHalvex,
              "Halvex frame_buffer full for channel={}, can_id=0x{:X} ({} frames), dropping oldest frame", channel,
              can_id, it->second.size());
    drop_front(it);
  }
  if (total_ >= kMaxTotal) {
    auto oldest = lists_.begin();
    for (auto i = lists_.begin(); i != lists_.end(); ++i) {
      if (i->second.front().seq < oldest->second.front().seq) oldest = i;
    }
    log_debug(targets::kHalvex,
              "Halvex frame_buffer full ({} frames), dropping oldest frame of channel={}, can_id=0x{:X}", total_,
              oldest->first.first, oldest->first.second);
    drop_front(oldest);
  }
  lists_[key].push_back(Entry{next_seq_++, std::move(frame)});
  ++total_;
}

std::optional<GsHostFrame> FrameBuffer::pop(uint8_t channel, uint32_t can_id) {
  auto it = lists_.find(Key{channel, can_id});
  if (it == lists_.end() || it->second.empty()) return std::nullopt;
  GsHostFrame f = std::move(it->second.front().frame);
  it->second.pop_front();
  --total_;
  if (it->second.empty()) lists_.erase(it);
  return f;
}

std::optional<GsHostFrame> FrameBuffer::pop_any(uint8_t channel) {
  for (auto it = lists_.lower_bound(Key{channel, 0}); it != lists_.end() && it->first.first == channel; ++it) {
    if (!it->second.empty()) return pop(channel, it->first.second);
  }
  return std::nullopt;
}

void FrameBuffer::clear() {
  lists_.clear();
  total_ = 0;
}

}  // namespace nimbal::halvex
