/*
 * Formats a float as the shortest decimal text that reads back as the same value. std::to_chars in
 * scientific form supplies the digits and the decimal exponent, and these are then laid out either
 * in plain notation or in exponent notation.
 */
#include "proto/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace nimbal::proto {

void append_float_text(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits and their decimal exponent.
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (negative) out.push_back('-');
  // Exponent form is used for exponents outside -4..15. For example, 1.5e-5 has digits "15" and
  // exp -5, giving "1.5e-5". A single digit gets no point, as in 1e16.
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exp);
    return;
  }
  // Example: 0.00123 has digits "123" and exp -3, so the output is "0." followed by two zeros and
  // then "123".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  auto int_len = static_cast<size_t>(exp) + 1;
  // Here all digits fit before the point: 16777216 has 8 digits and exp 7, so int_len is 8 and the
  // result is "16777216.0". For 3.7, int_len is 1, so the digits split into "3.7".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

std::string float_text(float v) {
  std::string out;
  append_float_text(out, v);
  return out;
}

}  // namespace nimbal::proto
