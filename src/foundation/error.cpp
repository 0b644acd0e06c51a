/*
 * Builds error text and the firmware-update parse error. error_chain walks causes attached through
 * std::nested_exception, joining each message with ": ". The current_* functions do the same for
 * the exception being handled. DfuParseError keeps its display text for what() and its raw fields
 * for debug().
 */
#include "foundation/error.h"

namespace nimbal {

// std::throw_with_nested captures the exception being handled as the nested cause of the new
// Error.
void throw_with_cause(const std::string& msg) { std::throw_with_nested(Error(msg)); }

std::string error_message(const std::exception& e) { return e.what(); }

std::string error_chain(const std::exception& e) {
  std::string out = e.what();
  try {
    // Rethrows the attached cause, if any; with no cause nothing is thrown and the chain ends.
    // Example: "open failed" caused by "timeout" gives "open failed: timeout".
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += ": ";
    out += error_chain(cause);
  } catch (...) {
    out += ": unknown error";
  }
  return out;
}

std::string current_error_message() {
  try {
    // The bare throw rethrows the handled exception, so this must run inside a catch block; with
    // nothing being handled, throw calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string current_error_chain() {
  try {
    throw;
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return "unknown error";
  }
}

// The display string becomes what(); expected, actual and text are kept apart for debug().
DfuParseError::DfuParseError(Kind k, std::string display, size_t expected, size_t actual, std::string text)
    : Error(display), kind_(k), expected_(expected), actual_(actual), text_(std::move(text)) {}

DfuParseError DfuParseError::not_enough_data(size_t expected, size_t actual) {
  return DfuParseError(Kind::NotEnoughData,
                       fmt::format("data too short: expected {}, got {}", expected, actual), expected, actual, {});
}

DfuParseError DfuParseError::invalid_format(std::string text) {
  std::string display = fmt::format("invalid data format: {}", text);
  return DfuParseError(Kind::InvalidFormat, std::move(display), 0, 0, std::move(text));
}

std::string DfuParseError::debug() const {
  if (kind_ == Kind::NotEnoughData) {
    return fmt::format("NotEnoughData {{ expected: {}, actual: {} }}", expected_, actual_);
  }
  // {:?} prints text quoted and escaped, e.g. InvalidFormat("bad").
  return fmt::format("InvalidFormat({:?})", text_);
}

}  // namespace nimbal
