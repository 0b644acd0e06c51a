/*
 * Parses JSON text into a JsonValue tree with a recursive-descent Reader that walks one
 * string_view by a single offset and throws JsonSyntaxError, carrying that offset, at the first
 * fault. Reader::value looks at the first character of each value and hands strings to string,
 * numbers to number, and recurses for arrays and objects with a depth counter. In compact mode any
 * whitespace between tokens fails; otherwise space skips it. parse_json reads one value and then
 * requires that nothing but skippable whitespace is left.
 */
#include "support/strict_json.h"

#include <cstdint>

namespace nimbal::testing {

// Linear scan in insertion order; the first member with that key wins, though the reader refuses
// duplicate keys anyway.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> JsonValue::keys() const {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.first);
  return out;
}

namespace {

struct Reader {
  std::string_view s;
  bool compact;
  // The only moving state: every helper reads from and advances this offset, and fail reports it.
  size_t i = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw JsonSyntaxError(what + " at offset " + std::to_string(i));
  }
  bool at_end() const { return i >= s.size(); }
  // Past the end this gives '\0', so callers can compare without a bounds check; a real NUL byte
  // is told apart by at_end.
  char peek() const { return at_end() ? '\0' : s[i]; }

  void space() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
      // In compact mode the first whitespace byte throws instead of being skipped, so each call to
      // space is also the check that tokens touch.
      if (compact) fail("whitespace in compact text");
      ++i;
    }
  }
  void expect(char c) {
    // The at_end test keeps expect('\0') from matching the '\0' that peek returns past the end.
    if (peek() != c || at_end()) fail(std::string("expected '") + c + "'");
    ++i;
  }
  void literal(std::string_view word) {
    // substr clamps at the end, so a cut-off word such as "tru" compares unequal and fails.
    if (s.substr(i, word.size()) != word) fail("bad literal");
    i += word.size();
  }

  // Encodes one code point as 1 to 4 bytes; for example U+00E9 gives 0xC3 (0xC0 | 3) then 0xA9
  // (0x80 | 0x29).
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits of either case; "00e9" gives 0xE9.
  uint32_t hex4() {
    if (i + 4 > s.size()) fail("short \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        fail("bad hex digit");
      }
    }
    return v;
  }

  // One UTF-8 sequence copied as it stands, checked for well-formedness.
  void utf8_char(std::string& out) {
    auto c = static_cast<unsigned char>(s[i]);
    // n counts continuation bytes; lo and hi bound only the first of them.
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0x80 to 0xC1 and above 0xF4 fall to the failure branch, which refuses stray
    // continuation bytes, overlong two-byte forms and leads beyond U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // Narrowing the second byte refuses overlong forms after E0 and F0, UTF-16 surrogates after
      // ED, and values above U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail("invalid UTF-8 lead byte");
    }
    // Bytes i through i+n must all lie inside the text.
    if (i + n >= s.size()) fail("truncated UTF-8");
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) fail("invalid UTF-8");
    for (size_t k = 2; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) fail("invalid UTF-8");
    }
    out.append(s.substr(i, n + 1));
    i += n + 1;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string");
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return out;
      }
      // Bytes below 0x20 must arrive escaped.
      if (c < 0x20) fail("raw control character in string");
      if (c >= 0x80) {
        utf8_char(out);
        continue;
      }
      ++i;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_end()) fail("unterminated escape");
      char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            literal("\\u");
            uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("unpaired surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  bool digit() const { return peek() >= '0' && peek() <= '9'; }

  // Checks the number grammar and returns the literal text unconverted, so "-0.5e+3" is kept as
  // written.
  std::string number() {
    size_t start = i;
    if (peek() == '-') ++i;
    // A leading zero takes one digit only; in "01" the "1" is left over and fails in the caller.
    if (peek() == '0') {
      ++i;
    } else if (digit()) {
      while (digit()) ++i;
    } else {
      fail("bad number");
    }
    if (peek() == '.') {
      ++i;
      if (!digit()) fail("digit expected after '.'");
      while (digit()) ++i;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i;
      if (peek() == '+' || peek() == '-') ++i;
      if (!digit()) fail("digit expected in exponent");
      while (digit()) ++i;
    }
    return std::string(s.substr(start, i - start));
  }

  JsonValue value(int depth) {
    // Nesting deeper than 200 levels fails, which bounds the recursion.
    if (depth > 200) fail("nesting too deep");
    space();
    JsonValue v;
    char c = peek();
    if (at_end()) fail("value expected");
    if (c == '{') {
      v.type = JsonValue::Type::Object;
      ++i;
      space();
      // Only an immediately closing brace makes an empty object; after a comma, string() demands a
      // quote, so a trailing comma fails.
      if (peek() == '}') {
        ++i;
        return v;
      }
      for (;;) {
        space();
        std::string key = string();
        if (v.find(key) != nullptr) fail("duplicate key " + key);
        space();
        expect(':');
        JsonValue member = value(depth + 1);
        v.members.emplace_back(std::move(key), std::move(member));
        space();
        if (peek() == ',') {
          ++i;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.type = JsonValue::Type::Array;
      ++i;
      space();
      // In "[1,]" the ']' reaches value, falls to number and fails.
      if (peek() == ']') {
        ++i;
        return v;
      }
      for (;;) {
        v.items.push_back(value(depth + 1));
        space();
        if (peek() == ',') {
          ++i;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.type = JsonValue::Type::String;
      v.text = string();
      return v;
    }
    if (c == 't') {
      literal("true");
      v.type = JsonValue::Type::Bool;
      v.boolean = true;
      return v;
    }
    if (c == 'f') {
      literal("false");
      v.type = JsonValue::Type::Bool;
      return v;
    }
    if (c == 'n') {
      literal("null");
      // Type stays at its default, Null.
      return v;
    }
    // Every other first character, digits and '-' included, goes to number, which rejects anything
    // that does not fit the grammar.
    v.type = JsonValue::Type::Number;
    v.text = number();
    return v;
  }
};

}  // namespace

JsonValue parse_json(std::string_view text, bool compact) {
  Reader r{text, compact};
  JsonValue v = r.value(0);
  r.space();
  // Rejects input such as "1 2" or "{}x"; in compact mode trailing whitespace has already thrown
  // in space.
  if (!r.at_end()) r.fail("trailing characters");
  return v;
}

}  // namespace nimbal::testing
