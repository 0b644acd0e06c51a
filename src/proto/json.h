// Compact JSON of the schema's messages, for log lines: keys in declaration
// order in lowerCamelCase, defaults left out, enumeration values by name,
// 64-bit integers as strings, bytes as Base64, non-finite floats as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "proto/schema.h"

namespace nimbal::proto {

// A message that cannot be rendered: an enumeration field holds a number its
// enumeration does not declare. what() is "Invalid variant {}".
class JsonError : public Error {
 public:
  using Error::Error;
  // Error("Invalid variant 5", line: 0, column: 0)
  std::string debug() const;
};

// Appends the message's JSON object to `out`. Throws JsonError; `out` then
// holds an unfinished object and is to be discarded.
void append_json(std::string& out, const pb::Message& msg);
// The message's JSON object; throws JsonError.
std::string to_json(const pb::Message& msg);

// Appends `s` as a JSON string, quoted and escaped.
void append_json_string(std::string& out, std::string_view s);

// How many messages have been rendered by this process (top-level calls).
uint64_t json_render_count() noexcept;

}  // namespace nimbal::proto
