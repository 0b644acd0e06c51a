/*
 * Turns a stream of received RTU bytes into requests for the ModbusHandModel, and turns its
 * outcomes back into response frames. on_bytes buffers input under a lock and cuts whole frames
 * using rtu_request_length. It records each frame and passes CRC-valid ones through
 * rtu_heard_request, the model and rtu_reply_bytes. The two free functions keep no state and serve
 * other fronts as well.
 */
#include "sim/modbus_rtu_front.h"

#include <limits>

#include "sim/rtu_wire.h"

namespace nimbal::sim {
HeardRequest rtu_heard_request(std::span<const uint8_t> frame) {
  HeardRequest heard;
  // Slave and function are taken from the first two bytes whether or not the frame parses;
  // address, count and values are filled only for a parsed frame.
  heard.slave = frame[0];
  heard.fc = frame[1];
  bool malformed = false;
  if (auto parsed = rtu_parse_request(frame)) {
    heard.address = parsed->address;
    if (parsed->fc == 0x06) {
      heard.count = 1;
      heard.values = {parsed->value};
    } else {
      heard.count = parsed->count;
      heard.values = parsed->values;
    }
    // A byte count that disagrees with the register count makes values empty, while address and
    // count are kept.
    malformed = !parsed->byte_count_ok;
  }
  if (malformed) heard.values.clear();  // the model answers IllegalDataValue
  return heard;
}

std::vector<uint8_t> rtu_reply_bytes(const HeardRequest& r, const Outcome& o) {
  std::vector<uint8_t> bytes;
  if (o.exception) {
    bytes = rtu_exception(r.slave, r.fc, *o.exception);
  } else if (r.fc == 0x03 || r.fc == 0x04) {
    bytes = rtu_read_response(r.slave, r.fc, o.values);
  } else if (r.fc == 0x06) {
    bytes = rtu_write_echo(r.slave, r.fc, r.address, r.values.at(0));
  } else {
    bytes = rtu_write_echo(r.slave, r.fc, r.address, r.count);
  }
  // The last byte belongs to the CRC, so flipping it makes the frame fail its check.
  if (o.corrupt_crc) bytes.back() ^= 0xFF;
  return bytes;
}

std::vector<RtuReply> ModbusRtuFront::on_bytes(std::span<const uint8_t> bytes) {
  std::vector<RtuReply> replies;
  std::lock_guard lock(mu_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  while (true) {
    size_t need = rtu_request_length(buffer_);
    // Zero means too few bytes to know the length yet, so the loop waits for more input.
    if (need == 0) break;
    if (need == std::numeric_limits<size_t>::max()) {
      // Unknown function: its length is unknown, take what arrived as one frame.
      need = buffer_.size();
      // Fewer than four bytes cannot hold slave, function and a two-byte CRC.
      if (need < 4) break;
    }
    if (buffer_.size() < need) break;
    std::vector<uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(need));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(need));
    frames_.push_back(frame);
    // After a bad CRC the rest of the buffer is discarded too, since frame boundaries after it are
    // unknown; the bad frame is still recorded.
    if (!rtu_crc_ok(frame)) {
      buffer_.clear();
      break;
    }
    const HeardRequest heard = rtu_heard_request(frame);
    Outcome o = model_.serve(heard);
    if (o.silent) continue;
    // With a stray byte, a lone zero byte is sent with no delay ahead of the reply.
    if (o.stray_byte) replies.push_back({{0x00}, {}});
    replies.push_back({rtu_reply_bytes(heard, o), o.delay});
  }
  return replies;
}

std::vector<std::vector<uint8_t>> ModbusRtuFront::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

void ModbusRtuFront::clear_frames() {
  std::lock_guard lock(mu_);
  frames_.clear();
}

}  // namespace nimbal::sim
