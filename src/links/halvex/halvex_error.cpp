/*
 * Builds the Halvex error variants. Each factory fixes a kind and a display message for the base
 * Error. UsbError and InvalidFrame also keep the bare text that text() and debug() return.
 */
#include "links/halvex/halvex_error.h"

#include <fmt/format.h>

namespace nimbal {

// The prefixed display text becomes the base Error's message, while text_ keeps the unprefixed
// detail, so text() never includes "USB error: " or "Invalid frame: ".
HalvexError::HalvexError(Kind kind, std::string display, std::string text)
    : Error(display), kind_(kind), text_(std::move(text)) {}

HalvexError HalvexError::usb(std::string text) {
  std::string display = fmt::format("USB error: {}", text);
  return HalvexError(Kind::UsbError, std::move(display), std::move(text));
}

HalvexError HalvexError::device_not_found() {
  return HalvexError(Kind::DeviceNotFound, "Halvex USB2CANFD device not found", {});
}

HalvexError HalvexError::device_not_open() { return HalvexError(Kind::DeviceNotOpen, "Device not open", {}); }

HalvexError HalvexError::invalid_frame(std::string text) {
  std::string display = fmt::format("Invalid frame: {}", text);
  return HalvexError(Kind::InvalidFrame, std::move(display), std::move(text));
}

HalvexError HalvexError::timeout() { return HalvexError(Kind::Timeout, "Operation timeout", {}); }

HalvexError HalvexError::channel_not_started() {
  return HalvexError(Kind::ChannelNotStarted, "Channel not started", {});
}

std::string HalvexError::debug() const {
  switch (kind_) {
    // The {:?} form prints the text quoted and escaped inside the variant name.
    case Kind::UsbError: return fmt::format("UsbError({:?})", text_);
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::DeviceNotOpen: return "DeviceNotOpen";
    case Kind::InvalidFrame: return fmt::format("InvalidFrame({:?})", text_);
    case Kind::Timeout: return "Timeout";
    case Kind::ChannelNotStarted: return "ChannelNotStarted";
  }
  // Reached only for a kind value outside the enumerators, such as one produced by a cast.
  return "Unknown";
}

}  // namespace nimbal
