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
  auto starts = [&](std::string_view p) { return sn.substr(0, p.size()) == p; };
  if (sn.size() >= 5 && starts("QZMR") && side(sn[4])) return HardwareType::Tesso1Basic;
  if (sn.size() >= 5 && starts("QZME") && side(sn[4])) return HardwareType::Tesso1Advanced;
  if (sn.size() >= 6 && starts("QZMT") && side(sn[4])) {
    if (sn[5] == '2') return HardwareType::Tesso1AdvancedTouch;
    if (sn[5] == '1') return HardwareType::Tesso1Touch;
  }
  if (sn.size() >= 5 && starts("QZXT") && side(sn[4])) return HardwareType::Tesso2Touch;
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

char* to_c_string(std::string_view text) {
  std::string s = strip_nul_chars(text);
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace nimbal
