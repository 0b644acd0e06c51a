/*
 * Pushes each frame into the queue bounded per (channel, identifier) key and in total, and turns
 * any eviction the queue reports into a Debug record. The wording depends on which limit was hit:
 * the key's own or the buffer's total.
 */
#include "links/halvex/frame_buffer.h"

#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal::halvex {

void FrameBuffer::push(uint8_t channel, uint32_t can_id, GsHostFrame frame) {
  auto dropped = queue_.push(Key{channel, can_id}, std::move(frame));
  if (!dropped) return;
  if (dropped->key_full) {
    log_debug(targets::kHalvex,
              "Halvex frame_buffer full for channel={}, can_id=0x{:X} ({} frames), dropping oldest frame",
              dropped->key.first, dropped->key.second, dropped->count);
  } else {
    log_debug(targets::kHalvex,
              "Halvex frame_buffer full ({} frames), dropping oldest frame of channel={}, can_id=0x{:X}",
              dropped->count, dropped->key.first, dropped->key.second);
  }
}

}  // namespace nimbal::halvex
