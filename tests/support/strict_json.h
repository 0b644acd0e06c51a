// A small strict JSON reader for tests: RFC 8259 grammar, UTF-8 checked,
// object members kept in their order, duplicate keys refused, and (in
// compact mode) no whitespace anywhere between tokens.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbal::testing {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a number's literal text, or a string's decoded bytes
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool is(Type t) const { return type == t; }
  // Member by key, or null when absent.
  const JsonValue* find(std::string_view key) const;
  std::vector<std::string> keys() const;
};

class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JsonSyntaxError with the offset of the fault.
JsonValue parse_json(std::string_view text, bool compact = true);

}  // namespace nimbal::testing
