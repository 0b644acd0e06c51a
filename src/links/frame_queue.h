// CAN frames received by an adapter driver and not yet taken by a receiver:
// one first-in-first-out list per key, bounded per key and in total. At a
// bound the oldest frame goes first (of its key, or of any key).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace nimbal {

template <typename Key, typename Frame>
class FrameQueue {
 public:
  // A frame a push dropped to stay within a bound.
  struct Dropped {
    Key key;
    bool key_full;  // its key's list was full (else the whole queue was)
    size_t count;   // the frames of that list, or of the queue, before the drop
  };

  FrameQueue(size_t max_per_key, size_t max_total)
      : max_per_key_(std::max<size_t>(max_per_key, 1)), max_total_(std::max<size_t>(max_total, 1)) {}

  std::optional<Dropped> push(const Key& key, Frame frame) {
    std::optional<Dropped> dropped;
    if (auto it = lists_.find(key); it != lists_.end() && it->second.size() >= max_per_key_) {
      dropped = Dropped{key, true, it->second.size()};
      pop_front(it);
    } else if (total_ >= max_total_) {
      auto oldest = lists_.find(fronts_.begin()->second);
      dropped = Dropped{oldest->first, false, total_};
      pop_front(oldest);
    }
    auto& list = lists_[key];
    const uint64_t seq = next_seq_++;
    if (list.empty()) fronts_.emplace(seq, key);
    list.push_back(Entry{seq, std::move(frame)});
    ++total_;
    return dropped;
  }

  // The oldest frame under `key`.
  std::optional<Frame> pop(const Key& key) {
    auto it = lists_.find(key);
    if (it == lists_.end()) return std::nullopt;
    return pop_front(it);
  }

  // The oldest frame of any key.
  std::optional<Frame> pop_oldest() {
    if (fronts_.empty()) return std::nullopt;
    return pop_front(lists_.find(fronts_.begin()->second));
  }

  // The oldest frame of the lowest key from `first` to `last`.
  std::optional<Frame> pop_lowest_in(const Key& first, const Key& last) {
    auto it = lists_.lower_bound(first);
    if (it == lists_.end() || last < it->first) return std::nullopt;
    return pop_front(it);
  }

  size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  size_t count(const Key& key) const {
    auto it = lists_.find(key);
    return it == lists_.end() ? 0 : it->second.size();
  }

  void clear() {
    lists_.clear();
    fronts_.clear();
    total_ = 0;
  }

 private:
  struct Entry {
    uint64_t seq;
    Frame frame;
  };
  using Lists = std::map<Key, std::deque<Entry>>;

  // Lists are never left empty: a list's last frame takes its key with it.
  Frame pop_front(typename Lists::iterator it) {
    auto& list = it->second;
    fronts_.erase({list.front().seq, it->first});
    Frame frame = std::move(list.front().frame);
    list.pop_front();
    --total_;
    if (list.empty()) {
      lists_.erase(it);
    } else {
      fronts_.emplace(list.front().seq, it->first);
    }
    return frame;
  }

  size_t max_per_key_;
  size_t max_total_;
  Lists lists_;
  std::set<std::pair<uint64_t, Key>> fronts_;  // (arrival, key) of each list's head
  uint64_t next_seq_ = 0;
  size_t total_ = 0;
};

}  // namespace nimbal
