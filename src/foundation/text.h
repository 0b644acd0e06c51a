// Serial-number rule and C-string helpers.
#pragma once

#include <string>
#include <string_view>

#include "foundation/enums.h"

namespace nimbal {

// The hardware type a serial number's prefix names; unknown formats log a
// warning and count as Tesso2Basic.
HardwareType hardware_type_from_sn(std::string_view sn);

std::string strip_nul_chars(std::string_view text);

// The text read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text in double quotes, with \" \\ \n \r \t \0 escaped and other
// control bytes as \u{hex}.
std::string debug_quoted(std::string_view text);

// A malloc'ed NUL-terminated copy without inner NULs; released with free().
char* to_c_string(std::string_view text);

}  // namespace nimbal
