#include "proto/msg_parser.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "foundation/crc.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal::proto {

namespace {

constexpr std::string_view kTarget = targets::kProtoMsgParser;
constexpr size_t kNotFound = static_cast<size_t>(-1);

// Frames with header version 0 carry their length in bytes 6 and 7, and their
// module bytes just before it, whatever the kind's nominal header size.
size_t parse_header_size(ProtoType kind) {
  size_t size = header_size(kind);
  return header_version(kind) == 0 ? std::max<size_t>(size, 8) : size;
}

uint32_t be32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

}  // namespace

MsgParser::MsgParser(std::string name, ProtoType kind, size_t channel_capacity)
    : name_(std::move(name)),
      kind_(kind),
      prefix_(header_prefix(kind)),
      header_size_(parse_header_size(kind)),
      header_version_(proto::header_version(kind)),
      min_frame_(header_size_ + (header_version_ == 0 ? 4 : 2)),
      channel_(channel_capacity) {
  buffer_.reserve(kBufferMaxSize);
  log_debug(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {::x}", kind_,
            static_cast<unsigned>(kind_), header_version_, prefix_);
}

void MsgParser::push(std::string name, std::vector<uint8_t> chunk) {
  if (chunk.empty()) {
    log_error(kTarget, "Data should not be empty");
    return;
  }
  if (buffer_.size() + chunk.size() > kBufferMaxSize) {
    size_t held = buffer_.size();
    buffer_.clear();
    reset_frame();
    log_error(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
              kBufferMaxSize, held, chunk.size());
    return;
  }
  name_ = std::move(name);
  buffer_.compact();
  buffer_.append(chunk);
  parse();
}

size_t MsgParser::find_prefix() const {
  auto bytes = buffer_.bytes();
  auto at = std::search(bytes.begin(), bytes.end(), prefix_.begin(), prefix_.end());
  return at == bytes.end() ? kNotFound : static_cast<size_t>(at - bytes.begin());
}

void MsgParser::drop_front(size_t n) { buffer_.consume(n); }

// Empties a buffer that holds no whole prefix, except for a prefix begun at
// its very end: the rest of that magic may come with the next chunk.
void MsgParser::drop_all_but_partial_prefix() {
  auto bytes = buffer_.bytes();
  size_t keep = std::min(prefix_.size() - 1, bytes.size());
  for (; keep > 0; --keep) {
    if (std::equal(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end(), prefix_.begin())) break;
  }
  drop_front(buffer_.size() - keep);
  reset_frame();
}

void MsgParser::reset_frame() {
  expected_length_ = 0;
  padding_ = 0;
  scan_end_ = 0;
  inner_.clear();
}

// Length of the frame whose header starts at `at`; the header is buffered.
size_t MsgParser::frame_length_at(size_t at, size_t& padding) const {
  if (header_version_ == 0) {
    size_t n = static_cast<size_t>(buffer_[at + 6]) << 8 | buffer_[at + 7];
    padding = (4 - (header_size_ + n) % 4) % 4;
    return header_size_ + n + padding + 4;
  }
  size_t n = buffer_[at + prefix_.size()] | static_cast<size_t>(buffer_[at + prefix_.size() + 1]) << 8;
  padding = 0;
  return header_size_ + n + 2;
}

MsgParser::CrcCheck MsgParser::check_crc(std::span<const uint8_t> frame) const {
  const size_t n = frame.size();
  if (header_version_ == 0) return {be32(frame.subspan(n - 4)), crc32_mpeg2_words(frame.first(n - 4))};
  return {static_cast<uint16_t>(frame[n - 2] | frame[n - 1] << 8), crc16_modbus(frame.first(n - 2))};
}

// The earliest later magic inside the front frame's claimed length whose
// frame is buffered whole, has a valid CRC and ends within that length.
// Each magic is found once and each such frame's CRC checked once, when its
// last byte is in, however the bytes arrive.
size_t MsgParser::find_inner_frame() {
  auto later = [](const Inner& a, const Inner& b) { return a.end > b.end; };
  const size_t size = buffer_.size();
  // A magic is taken once its header is in; frames ending past the front
  // frame's length are of no interest.
  const size_t last = std::min(size - header_size_, expected_length_ - min_frame_);
  scan_end_ = std::max(scan_end_, prefix_.size());
  if (scan_end_ <= last) {
    auto bytes = buffer_.bytes();
    auto it = bytes.begin() + static_cast<std::ptrdiff_t>(scan_end_);
    const auto stop = bytes.begin() + static_cast<std::ptrdiff_t>(last + prefix_.size());
    while ((it = std::search(it, stop, prefix_.begin(), prefix_.end())) != stop) {
      size_t at = static_cast<size_t>(it - bytes.begin());
      size_t padding;
      size_t end = at + frame_length_at(at, padding);
      if (end <= expected_length_) {
        inner_.push_back({end, at});
        std::push_heap(inner_.begin(), inner_.end(), later);
      }
      ++it;
    }
    scan_end_ = last + 1;
  }
  size_t found = kNotFound;
  while (!inner_.empty() && inner_.front().end <= size) {
    std::pop_heap(inner_.begin(), inner_.end(), later);
    Inner f = inner_.back();
    inner_.pop_back();
    if (f.at < found && check_crc(buffer_.bytes().subspan(f.at, f.end - f.at)).ok()) found = f.at;
  }
  return found;
}

// Skips the magic of the frame at the front and goes to the next magic.
void MsgParser::resynchronise() {
  drop_front(prefix_.size());
  size_t next = find_prefix();
  if (next == kNotFound) {
    drop_all_but_partial_prefix();
    return;
  }
  drop_front(next);
  reset_frame();
}

void MsgParser::publish(DeviceMessage message, uint8_t source, uint8_t destination) {
  channel_.send(ParsedMessage{name_, std::move(message), source, destination});
}

void MsgParser::parse() {
  for (;;) {
    if (buffer_.size() <= header_size_) {
      log_trace(kTarget, "Buffer length: {}", buffer_.size());
      return;
    }
    if (expected_length_ == 0) {
      size_t at = find_prefix();
      if (at == kNotFound) {
        log_warn(kTarget, "Proto header is mismatch, drop the message, buffer: {::02x}", buffer_.bytes());
        log_warn(kTarget, "header_prefix: {}", prefix_);
        drop_all_but_partial_prefix();
        return;
      }
      if (at > 0) {
        log_warn(kTarget, "Found header at index: {}, unexpected_data: {}", at, buffer_.bytes().first(at));
        drop_front(at);
      }
      // A frame whose header is still incomplete waits for more bytes.
      if (buffer_.size() < header_size_) {
        log_trace(kTarget, "Buffer length: {}", buffer_.size());
        return;
      }
      expected_length_ = frame_length_at(0, padding_);
    }
    const size_t frame_len = expected_length_;
    size_t inner = find_inner_frame();
    if (inner != kNotFound) {
      log_warn(kTarget, "Valid frame at index: {} inside expected length: {}, dropping the bytes before it", inner,
               frame_len);
      drop_front(inner);
      reset_frame();
      continue;
    }
    if (frame_len > buffer_.size()) {
      log_trace(kTarget, "Expected length: {}, buffer length: {}", frame_len, buffer_.size());
      return;
    }

    std::span<const uint8_t> frame(buffer_.data(), frame_len);
    const CrcCheck crc = check_crc(frame);
    if (!crc.ok()) {
      if (header_version_ == 0) {
        log_error(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", crc.stored,
                  crc.computed);
      } else {
        log_error(
            kTarget,
            "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {::02x}",
            crc.stored, crc.computed, frame_len, frame);
      }
      log_error(kTarget, "CRC verification failed");
      resynchronise();
    } else {
      log_trace(kTarget, "CRC verification passed, buffer: {::02x}", frame);
      try {
        if (header_version_ != 0) throw ProtoDecodeError::unsupported_header_version(kind_, header_version_);
        std::span<const uint8_t> payload = frame.subspan(header_size_, frame_len - header_size_ - padding_ - 4);
        uint8_t source = frame[header_size_ - 3];
        uint8_t destination = frame[header_size_ - 4];
        log_debug(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", source,
                  destination, payload, payload.size());
        if (kind_ != ProtoType::Nimbal) throw ProtoDecodeError::unknown_proto_type(kind_);
        DeviceMessage message{decode_message(source, destination, payload)};
        // Rendered whatever the log level: a message that cannot be rendered
        // is not published.
        std::string json;
        try {
          json = to_json(message);
        } catch (JsonError& e) {
          throw ProtoDecodeError::json_error(std::move(e));
        }
        log_debug(kTarget, "Decoded message: {}", json);
        publish(std::move(message), source, destination);
        drop_front(frame_len);
        reset_frame();
      } catch (const ProtoDecodeError& e) {
        log_error(kTarget, "Failed to parse message, error: {}", e.debug());
        resynchronise();
      }
    }

    if (find_prefix() == kNotFound) return;
    log_trace(kTarget, "parsing next message");
  }
}

}  // namespace nimbal::proto
