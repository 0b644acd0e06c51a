/*
 * Cuts the adapter's byte stream into packets. process_rx_buffer walks rx from an offset and sorts
 * packets by their first bytes: "I;" starts a configuration reply, while 0x5A starts a heartbeat
 * or a CAN frame depending on the second byte. It resyncs after garbage by skipping one byte or
 * jumping to the next header. CAN frames go to ZqwlFrameBuffer, whose FrameQueue enforces
 * per-identifier and total limits.
 */
#include "links/zqwl/zqwl_rx.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_error.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kZqwl;

// The slice is clamped to the buffer size, so logging a short buffer stays in range.
std::span<const uint8_t> head(std::span<const uint8_t> b, size_t n) { return b.first(std::min(n, b.size())); }

}  // namespace

// queue_.push reports a dropped frame when a limit was hit. key_full tells whether that
// identifier's own limit was hit or the total limit.
void ZqwlFrameBuffer::push(ZqwlFrame frame) {
  const uint32_t id = frame.can_id;
  auto dropped = queue_.push(id, std::move(frame));
  if (!dropped) return;
  if (dropped->key_full) {
    log_debug(kTarget, "Frame buffer full for CAN ID: 0x{:X} ({} frames), dropping oldest frame", dropped->key,
              dropped->count);
  } else {
    log_debug(kTarget, "Frame buffer full ({} frames), dropping oldest frame of CAN ID: 0x{:X}", dropped->count,
              dropped->key);
  }
}

void process_rx_buffer(std::vector<uint8_t>& rx, ZqwlConfigQueue& config_queue, ZqwlFrameBuffer& frames) {
  // Consumed bytes are counted in `off` and removed from the front once, on the way out.
  size_t off = 0;
  // The destructor erases the consumed prefix once per call, on every return path including an
  // exception.
  struct Compact {
    std::vector<uint8_t>& rx;
    size_t& off;
    ~Compact() { rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(off)); }
  } compact{rx, off};

  while (off < rx.size()) {
    std::span<const uint8_t> buf(rx.data() + off, rx.size() - off);
    log_trace(kTarget, "🔍 Parsing buffer, size: {}, first 32 bytes: {::02X}", buf.size(), head(buf, 32));

    // Configuration packets are checked before searching for 0x5A; otherwise the "I;" bytes would
    // be skipped as garbage before a header.
    if (buf.size() >= 2 && buf[0] == 'I' && buf[1] == ';') {
      if (buf.size() < kZqwlConfigLen) {
        log_trace(kTarget, "Incomplete config frame, need {} bytes, have {}", kZqwlConfigLen, buf.size());
        return;
      }
      // A bad footer drops only the 'I', so scanning resumes one byte later.
      if (buf[20] != 'E' || buf[21] != '.') {
        log_warn(kTarget, "Invalid config frame footer, skipping first byte");
        off += 1;
        continue;
      }
      auto packet = buf.first(kZqwlConfigLen);
      off += kZqwlConfigLen;
      log_debug(kTarget, "Parsing config frame ({} bytes): {::02X}", kZqwlConfigLen, packet);
      const uint8_t code = packet[2];
      // Only function codes 0x40-0x44 are queued; any other code is consumed and logged.
      if (code >= 0x40 && code <= 0x44) {
        ConfigFrame cf;
        cf.is_write = packet[3] == 'W';
        cf.func_code = code;
        std::copy(packet.begin() + 4, packet.begin() + 20, cf.data.begin());
        log_info(kTarget, "✅ Received config frame - func_code: 0x{:02X}, is_write: {}", code, cf.is_write);
        // At 16 queued replies, the oldest one is dropped first.
        if (config_queue.size() >= kZqwlMaxConfigQueue) {
          log_debug(kTarget, "Config queue full ({} frames), dropping oldest config frame", config_queue.size());
          config_queue.pop_front();
        }
        config_queue.push_back(cf);
      } else {
        log_warn(kTarget, "Failed to decode config frame: {}", ZqwlError::invalid_func_code(code).debug());
      }
      continue;
    }

    auto hdr = std::find(buf.begin(), buf.end(), kZqwlHeader);
    if (hdr == buf.end()) {
      log_warn(kTarget, "No frame header (0x5A) found in buffer, clearing {} bytes: {::02X}", buf.size(),
               head(buf, 32));
      // With no header anywhere, everything that is left is discarded.
      off = rx.size();
      return;
    }
    if (hdr != buf.begin()) {
      const size_t skip = static_cast<size_t>(hdr - buf.begin());
      log_debug(kTarget, "Skipping {} bytes before frame header: {::02X}", skip, buf.first(skip));
      off += skip;
      buf = buf.subspan(skip);
    }
    // A lone 0x5A at the end is kept until its length byte arrives.
    if (buf.size() < 2) {
      log_trace(kTarget, "Buffer too short for header check");
      return;
    }
    if (buf[1] == 0xFE) {
      if (buf.size() < kZqwlQuadHeartbeatLen) {
        log_trace(kTarget, "Incomplete heartbeat packet (quad)");
        return;
      }
      log_debug(kTarget, "Skipping heartbeat packet (quad channel)");
      off += kZqwlQuadHeartbeatLen;
      continue;
    }
    if (buf[1] == 0xFF) {
      if (buf.size() < kZqwlHeartbeatLen) {
        log_trace(kTarget, "Incomplete heartbeat packet");
        return;
      }
      off += kZqwlHeartbeatLen;
      continue;
    }

    // Bit 7 is the selector bit and is not part of the length; for example, 0x08 and 0x88 both
    // give dlc 8 and a 16-byte packet with the footer at index 15.
    const size_t dlc = buf[1] & 0x7F;
    const size_t frame_len = dlc + kZqwlFrameOverhead;
    log_trace(kTarget, "CAN frame: byte1=0x{:02X}, dlc={}, frame_len={}", buf[1], dlc, frame_len);
    if (buf.size() < frame_len) {
      log_trace(kTarget, "Incomplete CAN frame, need {} bytes, have {}", frame_len, buf.size());
      return;
    }
    if (buf[frame_len - 1] == kZqwlFooter) {
      auto packet = buf.first(frame_len);
      off += frame_len;
      log_trace(kTarget, "Parsing CAN frame ({} bytes): {::02X}", frame_len, packet);
      // The packet is consumed even if parsing fails, since off has already advanced.
      try {
        ZqwlFrame frame = parse_zqwl_frame(packet);
        log_debug(kTarget, "✅ Received CAN frame - ID: 0x{:X}, DLC: {}, Data: {::02X}", frame.can_id,
                  frame.data.size(), frame.data);
        frames.push(std::move(frame));
      } catch (const ZqwlError& e) {
        log_warn(kTarget, "Failed to parse CAN frame: {}", e.what());
      }
    } else {
      log_warn(kTarget, "Invalid frame footer at position {}: 0x{:02X}, expected 0x{:02X}", frame_len - 1,
               buf[frame_len - 1], kZqwlFooter);
      // Only the header byte is skipped, so a header hidden inside the bad packet can still be
      // found.
      off += 1;
    }
  }
}

}  // namespace nimbal
