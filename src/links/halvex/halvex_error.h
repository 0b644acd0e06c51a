// Error of every Halvex adapter operation.
#pragma once

#include <string>

#include "foundation/error.h"

namespace nimbal {

class HalvexError : public Error {
 public:
  enum class Kind { UsbError, DeviceNotFound, DeviceNotOpen, InvalidFrame, Timeout, ChannelNotStarted };

  static HalvexError usb(std::string text);
  static HalvexError device_not_found();
  static HalvexError device_not_open();
  static HalvexError invalid_frame(std::string text);
  static HalvexError timeout();
  static HalvexError channel_not_started();

  Kind kind() const { return kind_; }
  // The text a UsbError or InvalidFrame carries; empty for the others.
  const std::string& text() const { return text_; }
  // The variant with its field, e.g. UsbError("Pipe error").
  std::string debug() const;

 private:
  HalvexError(Kind kind, std::string display, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace nimbal
