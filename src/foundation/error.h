// The library's error family. Causes are chained through std::nested_exception.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbal {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Error(msg) with the exception being handled as its cause.
[[noreturn]] void throw_with_cause(const std::string& msg);

// The top message of an exception.
std::string error_message(const std::exception& e);
// The top message followed by every cause, separated by ": ".
std::string error_chain(const std::exception& e);
// The same for the exception being handled (inside a catch block).
std::string current_error_message();
std::string current_error_chain();

template <typename... A>
[[noreturn]] void fail(fmt::format_string<A...> f, A&&... a) {
  throw Error(fmt::format(f, std::forward<A>(a)...));
}

// Error of the firmware-update response parser.
class DfuParseError : public Error {
 public:
  enum class Kind { NotEnoughData, InvalidFormat };
  static DfuParseError not_enough_data(size_t expected, size_t actual);
  static DfuParseError invalid_format(std::string text);
  Kind kind() const { return kind_; }
  size_t expected() const { return expected_; }
  size_t actual() const { return actual_; }
  const std::string& text() const { return text_; }
  std::string debug() const;

 private:
  DfuParseError(Kind k, std::string display, size_t expected, size_t actual, std::string text);
  Kind kind_;
  size_t expected_ = 0;
  size_t actual_ = 0;
  std::string text_;
};

// No reply frame arrived for a Modbus request carried in CAN FD frames.
class NoCanFdResponse : public Error {
 public:
  NoCanFdResponse() : Error("No response from slave") {}
  static std::string_view debug() { return "NoCanFdResponse"; }
};

}  // namespace nimbal
