// Shortest decimal text of a float that reads back as the same value.
#pragma once

#include <string>

namespace nimbal::proto {

// Always with a fractional part or an exponent: 0.0, 3.7, 16777216.0,
// 1e16, 1.5e-5 (exponent form from 1e16 up and below 1e-4), -0.0; NaN,
// inf and -inf for the non-finite values.
void append_float_text(std::string& out, float v);
std::string float_text(float v);

}  // namespace nimbal::proto
