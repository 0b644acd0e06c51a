// The Halvex driver's buffer of frames not yet taken: order, keys and bounds.
#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "links/halvex/frame_buffer.h"

using namespace nimbal;
using namespace nimbal::halvex;

namespace {

// Each frame carries its tag as its single data byte, so the tests can tell which pushed frame a
// pop returned.
GsHostFrame frame(uint32_t id, uint8_t tag) {
  GsHostFrame f;
  f.echo_id = kRxEchoId;
  f.can_id = id;
  f.dlc = 1;
  f.data = {tag};
  return f;
}

// An empty result maps to 0xFF, which no assertion here expects, so a missing frame fails the
// comparison instead of reading an absent value.
uint8_t tag_of(const std::optional<GsHostFrame>& f) { return f ? f->data.at(0) : 0xFF; }

}  // namespace

TEST(HalvexFrameBuffer, KeysAndOrder) {
  FrameBuffer b;
  b.push(0, 0x20, frame(0x20, 1));
  b.push(0, 0x10, frame(0x10, 2));
  b.push(1, 0x05, frame(0x05, 3));
  // Key (0, 0x20) now holds tags 1 then 4; the frames queue per key in push order.
  b.push(0, 0x20, frame(0x20, 4));
  EXPECT_EQ(b.size(), 4u);
  // A key is the pair of channel and identifier: 0x05 was pushed on channel 1 only, and channel 2
  // has nothing.
  EXPECT_FALSE(b.pop(0, 0x05));
  EXPECT_FALSE(b.pop(2, 0x20));
  // Any identifier: the channel's lowest identifier with frames, oldest first.
  EXPECT_EQ(tag_of(b.pop_any(0)), 2);
  // Once 0x10 is empty, the next lowest identifier 0x20 yields its oldest frame, tag 1.
  EXPECT_EQ(tag_of(b.pop_any(0)), 1);
  EXPECT_EQ(tag_of(b.pop(0, 0x20)), 4);
  EXPECT_FALSE(b.pop_any(0));
  EXPECT_EQ(tag_of(b.pop_any(1)), 3);
  EXPECT_EQ(b.size(), 0u);
  b.push(3, 1, frame(1, 9));
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.pop_any(3));
}

TEST(HalvexFrameBuffer, BoundPerKeyDropsOldest) {
  FrameBuffer b;
  LogCapture cap;
  // Two pushes past kMaxPerKey each drop the oldest frame under that key, so tags 0 and 1 are lost
  // and 2 is the oldest left.
  for (size_t i = 0; i < FrameBuffer::kMaxPerKey + 2; ++i) b.push(0, 0x77, frame(0x77, static_cast<uint8_t>(i)));
  EXPECT_EQ(b.size(), FrameBuffer::kMaxPerKey);
  EXPECT_EQ(cap.count("Halvex frame_buffer full for channel=0, can_id=0x77 (256 frames), dropping oldest frame"), 2u);
  EXPECT_EQ(tag_of(b.pop(0, 0x77)), 2);
}

TEST(HalvexFrameBuffer, BoundInTotalDropsOldestOfAnyKey) {
  FrameBuffer b;
  // The oldest frame sits under the highest key, so the drop has to search.
  b.push(1, 0x7FF, frame(0x7FF, 0xAA));
  // The ids cycle through 0..99 on channel 0, spreading the frames over 100 keys until the total
  // reaches kMaxTotal.
  for (size_t i = 1; i < FrameBuffer::kMaxTotal; ++i) {
    uint32_t id = static_cast<uint32_t>(i % 100);
    b.push(0, id, frame(id, 0));
  }
  EXPECT_EQ(b.size(), FrameBuffer::kMaxTotal);
  LogCapture cap;
  // The full buffer drops the oldest frame of any key, which is the 0x7FF frame on channel 1, so
  // the size stays at kMaxTotal.
  b.push(0, 5, frame(5, 0xBB));
  EXPECT_EQ(b.size(), FrameBuffer::kMaxTotal);
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex frame_buffer full (2048 frames), dropping oldest frame of channel=1, can_id=0x7FF"));
  EXPECT_FALSE(b.pop_any(1));
  // The next oldest frame is the first one from the loop, i = 1, which was pushed under id 1 on
  // channel 0.
  b.push(0, 6, frame(6, 0xCC));
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex frame_buffer full (2048 frames), dropping oldest frame of channel=0, can_id=0x1"));
  EXPECT_EQ(b.size(), FrameBuffer::kMaxTotal);
}
