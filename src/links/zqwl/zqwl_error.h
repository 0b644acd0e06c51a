// Errors of the ZQWL USB-CAN adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace nimbal {

// The kind records which factory made the error. Only the accessor that matches the kind carries a
// value; the others stay 0 or empty.
class ZqwlError : public Error {
 public:
  enum class Kind {
    InvalidFrameLength,
    InvalidFrameHeader,
    InvalidFrameFooter,
    InvalidFuncCode,
    IoError,
    Timeout,
    DeviceNotOpen,
    ChannelNotStarted,
  };

  static ZqwlError invalid_frame_length(size_t length);
  static ZqwlError invalid_frame_header(uint8_t byte);
  static ZqwlError invalid_frame_footer(uint8_t byte);
  static ZqwlError invalid_func_code(uint8_t byte);
  static ZqwlError io_error(std::string text);
  static ZqwlError timeout();
  static ZqwlError device_not_open();
  static ZqwlError channel_not_started();

  Kind kind() const { return kind_; }
  size_t length() const { return length_; }
  uint8_t byte() const { return byte_; }
  const std::string& text() const { return text_; }
  // Variant name with its payload, e.g. InvalidFuncCode(69) or IoError("gone").
  std::string debug() const;

 private:
  // The constructor is private, so every instance comes from a factory; display becomes the Error
  // message.
  ZqwlError(Kind kind, const std::string& display) : Error(display), kind_(kind) {}
  Kind kind_;
  size_t length_ = 0;
  uint8_t byte_ = 0;
  std::string text_;
};

}  // namespace nimbal
