// The stream parser: collects received chunks, finds the frames of one
// device kind in them, checks length and CRC, decodes each valid frame and
// publishes it, with the parser's current name, to every subscriber.
// Bytes that fit no frame are logged and dropped, and the parser picks up
// again at the next frame magic; a frame is never lost to the way its bytes
// were split into chunks (a header or a magic cut by a chunk's end waits for
// the rest).
// A frame never outweighs a complete, valid frame that begins at a later
// magic and ends within its claimed length: the parser drops it and goes on
// from the earliest such frame. So a damaged length, or a magic in noise,
// holds back no frame behind it, and the outcome does not depend on how
// the bytes were split into chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/broadcast.h"
#include "proto/envelope.h"
#include "proto/frame.h"

namespace nimbal::proto {

// One published item: the name given with the chunk that completed the
// frame, and the decoded message.
struct ParsedMessage {
  std::string name;
  DeviceMessage message;
  // Module bytes of the frame the message came in.
  uint8_t source = 0;
  uint8_t destination = 0;
};

class MsgParser {
 public:
  static constexpr size_t kBufferMaxSize = 81920;
  static constexpr size_t kChannelCapacity = 16384;

  using Channel = Broadcast<ParsedMessage>;
  using Subscription = Channel::Receiver;

  // At Debug logs "ParserType: ..., Project ID: 0x.., Header version: ..,
  // header_prefix: [..]".
  explicit MsgParser(std::string name, ProtoType kind, size_t channel_capacity = kChannelCapacity);
  MsgParser(const MsgParser&) = delete;
  MsgParser& operator=(const MsgParser&) = delete;

  // Appends the chunk and publishes every frame it completes. One pusher at
  // a time; the name replaces the parser's name unless the chunk is refused
  // (empty, or the buffer would overflow).
  void push(std::string name, std::vector<uint8_t> chunk);

  // A new subscriber, starting at the next message published. Safe from any
  // thread, also while pushes go on. A subscriber more than the channel's
  // capacity behind is told how many messages it missed (Lagged) and goes
  // on with the oldest one still held. Subscriptions end (Closed) once the
  // parser is gone and they read everything.
  Subscription subscribe() const { return channel_.subscribe(); }

  const std::string& name() const { return name_; }
  ProtoType kind() const { return kind_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  // Received bytes not yet consumed; consuming moves a start offset, and the
  // consumed bytes are given back before the next chunk is appended.
  class Pending {
   public:
    void reserve(size_t n) { bytes_.reserve(n); }
    size_t size() const { return bytes_.size() - start_; }
    const uint8_t* data() const { return bytes_.data() + start_; }
    std::span<const uint8_t> bytes() const { return {data(), size()}; }
    uint8_t operator[](size_t i) const { return bytes_[start_ + i]; }
    void consume(size_t n) {
      start_ += std::min(n, size());
      if (start_ == bytes_.size()) clear();
    }
    void compact() {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    void append(std::span<const uint8_t> chunk) { bytes_.insert(bytes_.end(), chunk.begin(), chunk.end()); }
    void clear() {
      bytes_.clear();
      start_ = 0;
    }

   private:
    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
  };

  // A later frame inside the front frame's claimed length.
  struct Inner {
    size_t end;
    size_t at;
  };
  struct CrcCheck {
    uint32_t stored;
    uint32_t computed;
    bool ok() const { return stored == computed; }
  };

  void parse();
  void publish(DeviceMessage message, uint8_t source, uint8_t destination);
  size_t frame_length_at(size_t at, size_t& padding) const;
  CrcCheck check_crc(std::span<const uint8_t> frame) const;
  size_t find_inner_frame();
  size_t find_prefix() const;
  void drop_front(size_t n);
  void drop_all_but_partial_prefix();
  void reset_frame();
  void resynchronise();

  std::string name_;
  ProtoType kind_;
  std::vector<uint8_t> prefix_;
  size_t header_size_;
  uint8_t header_version_;
  Pending buffer_;
  size_t min_frame_;
  size_t expected_length_ = 0;
  size_t padding_ = 0;
  // While the front frame's length is known: magics up to scan_end_ were
  // looked at, and inner_ holds, by end, the frames found inside the claimed
  // length that have not yet arrived whole.
  size_t scan_end_ = 0;
  std::vector<Inner> inner_;
  Channel channel_;
};

}  // namespace nimbal::proto
