/*
 * Maps a serial-number prefix to a hardware type, removes NUL bytes, decodes bytes as UTF-8 with
 * U+FFFD for bad sequences, and quotes text for debug output. to_c_string builds on
 * strip_nul_chars.
 */
#include "foundation/text.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {
namespace {
bool side(char c) { return c == 'L' || c == 'R'; }
}  // namespace

HardwareType hardware_type_from_sn(std::string_view sn) {
  // substr clamps to the view's length, so a shorter sn just compares unequal. The size checks
  // guard the reads of sn[4] and sn[5].
  auto starts = [&](std::string_view p) { return sn.substr(0, p.size()) == p; };
  if (sn.size() >= 5 && starts("QZMR") && side(sn[4])) return HardwareType::Tesso1Basic;
  if (sn.size() >= 5 && starts("QZME") && side(sn[4])) return HardwareType::Tesso1Advanced;
  if (sn.size() >= 6 && starts("QZMT") && side(sn[4])) {
    if (sn[5] == '2') return HardwareType::Tesso1AdvancedTouch;
    if (sn[5] == '1') return HardwareType::Tesso1Touch;
  }
  if (sn.size() >= 5 && starts("QZXT") && side(sn[4])) return HardwareType::Tesso2Touch;
  // This test must come after the QZXT test, because QZX is its prefix: "QZXTL" gives Tesso2Touch,
  // while "QZXTA" fails side() and ends up here as Tesso2Basic.
  if (sn.size() >= 3 && starts("QZX")) return HardwareType::Tesso2Basic;
  log_warn(targets::kConfig, "Unknown SN format: {}", sn);
  return HardwareType::Tesso2Basic;
}

std::string strip_nul_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out.push_back(c);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte.
    size_t len = 0;
    // These follow UTF-8 rules. E0 and F0 need a higher second byte, which rejects overlong forms;
    // ED caps it to exclude surrogates; F4 caps it at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Lead bytes 80–C1 and F5–FF start no valid sequence, so each such byte becomes one
    // replacement.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    // For example, E2 28 stops at j=1: one U+FFFD is written, and 0x28 is then read as ASCII. E2
    // 82 at the end of the input stops at j=2 and consumes both bytes.
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // the maximal invalid prefix counts as one
    }
    i += j;
  }
  return out;
}

char* to_c_string(std::string_view text) {
  std::string s = strip_nul_chars(text);
  // Inner NULs are removed first so that strlen on the result covers all the text. The +1 leaves
  // room for the terminator.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace nimbal
