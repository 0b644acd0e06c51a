/*
 * Builds each ZqwlError kind with its display message and stores the payload in one field: length_
 * for lengths, byte_ for offending bytes, text_ for I/O text. debug() renders the kind's name with
 * that payload.
 */
#include "links/zqwl/zqwl_error.h"

#include <fmt/format.h>

namespace nimbal {

ZqwlError ZqwlError::invalid_frame_length(size_t length) {
  ZqwlError e(Kind::InvalidFrameLength, fmt::format("Invalid frame length: {}", length));
  e.length_ = length;
  return e;
}

ZqwlError ZqwlError::invalid_frame_header(uint8_t byte) {
  ZqwlError e(Kind::InvalidFrameHeader, fmt::format("Invalid frame header: 0x{:02X}", byte));
  e.byte_ = byte;
  return e;
}

ZqwlError ZqwlError::invalid_frame_footer(uint8_t byte) {
  ZqwlError e(Kind::InvalidFrameFooter, fmt::format("Invalid frame footer: 0x{:02X}", byte));
  e.byte_ = byte;
  return e;
}

ZqwlError ZqwlError::invalid_func_code(uint8_t byte) {
  ZqwlError e(Kind::InvalidFuncCode, fmt::format("Invalid function code: 0x{:02X}", byte));
  e.byte_ = byte;
  return e;
}

// text_ keeps the raw text, while the message adds the "IO error: " prefix.
ZqwlError ZqwlError::io_error(std::string text) {
  ZqwlError e(Kind::IoError, fmt::format("IO error: {}", text));
  e.text_ = std::move(text);
  return e;
}

ZqwlError ZqwlError::timeout() { return ZqwlError(Kind::Timeout, "Operation timeout"); }
ZqwlError ZqwlError::device_not_open() { return ZqwlError(Kind::DeviceNotOpen, "Device not open"); }
ZqwlError ZqwlError::channel_not_started() { return ZqwlError(Kind::ChannelNotStarted, "Channel not started"); }

// Bytes appear in decimal here but in hex in the message; for example, 0x45 gives
// InvalidFuncCode(69) and "Invalid function code: 0x45".
std::string ZqwlError::debug() const {
  switch (kind_) {
    case Kind::InvalidFrameLength: return fmt::format("InvalidFrameLength({})", length_);
    case Kind::InvalidFrameHeader: return fmt::format("InvalidFrameHeader({})", byte_);
    case Kind::InvalidFrameFooter: return fmt::format("InvalidFrameFooter({})", byte_);
    case Kind::InvalidFuncCode: return fmt::format("InvalidFuncCode({})", byte_);
    // The {:?} format quotes and escapes the text.
    case Kind::IoError: return fmt::format("IoError({:?})", text_);
    case Kind::Timeout: return "Timeout";
    case Kind::DeviceNotOpen: return "DeviceNotOpen";
    case Kind::ChannelNotStarted: return "ChannelNotStarted";
  }
  // This is reached only for a kind value outside the enumerators.
  return "Unknown";
}

}  // namespace nimbal
