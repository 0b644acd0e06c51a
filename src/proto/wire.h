// Strict wire codec of the schema's messages, walking the schema tables:
// defaults left out (a float -0.0 too), repeated numbers packed, present
// sub-messages written even when empty; decoding refuses wrong wire types,
// bad varints, truncated or overlong content and invalid UTF-8, and keeps
// enumeration numbers the schema does not declare.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "proto/schema.h"

namespace nimbal::proto {

// Nesting budget of a decode: sub-messages and skipped groups.
inline constexpr int kRecursionLimit = 100;

// A failed decode: a description ("buffer underflow") and the (message,
// field) pairs from the innermost field outwards.
class DecodeError : public Error {
 public:
  explicit DecodeError(std::string description);

  const std::string& description() const noexcept { return description_; }
  const std::vector<std::pair<std::string_view, std::string_view>>& path() const noexcept { return path_; }
  // Adds the next enclosing field.
  void push(std::string_view message, std::string_view field);
  // "failed to decode Protobuf message: FingerStatus.positions: MtrCmd.expect_status: buffer underflow"
  const char* what() const noexcept override { return text_.c_str(); }
  // Debugging form: DecodeError { description: "buffer underflow", path: [("MtrCmd", "expect_status")] }
  std::string debug() const;

 private:
  void render();
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
  std::string text_;
};

// Exact size of the encoding, computed without writing.
size_t encoded_len(const pb::Message& msg);
// Appends the encoding to `out` (one resize of `out`).
void encode_to(const pb::Message& msg, std::vector<uint8_t>& out);
std::vector<uint8_t> encode(const pb::Message& msg);

// Merges the encoded fields into `msg`: scalars replaced, repeated fields
// appended, sub-messages merged. Throws DecodeError; `msg` is then partly
// merged and should be discarded.
void merge(pb::Message& msg, std::span<const uint8_t> bytes, int recursion_budget = kRecursionLimit);

// A new message decoded from `bytes`; throws DecodeError.
template <typename M>
  requires std::is_base_of_v<pb::Message, M>
M decode(std::span<const uint8_t> bytes) {
  M msg;
  merge(msg, bytes);
  return msg;
}

}  // namespace nimbal::proto
