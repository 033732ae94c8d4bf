// The number texts of the text document form: floats and doubles that read back bit for bit.
//
// A whole number from -1073741824 to 1073741823 is its integer ("3"), -0.0 is "-0"; any other
// finite value is the shortest decimal text that reads back to the same value ("2.5", "0.1",
// "3.4028235e+38"; a float by the shortest text of the float that reads back both as a float and
// as a double then rounded to a float, as a reader of float arrays may take it). Infinities are
// "inf" and "-inf"; a NaN is "nan(0x" and its mantissa bits in hex, then ")", with "-" before it
// when its sign is set. Every text is one a C conversion (strtod, strtof) reads: an infinity or a
// quiet NaN comes back whole there, a NaN's payload as far as the C library keeps it;
// ReadTextDouble and ReadTextFloat give every bit back.
//
//   const TString text = TextOfDouble(-0.0);        // "-0"
//   double value = ReadTextDouble(text);             // -0.0
//
// Thread-safety: plain functions without state.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/string.h"

namespace kestrix {

// The text of a double, and of a float (by the float's own shortest text).
TString TextOfDouble(double value);
TString TextOfFloat(float value);
// The same texts written into the buffer, which the returned characters lie in.
constexpr size_t KNumberTextSize = 48;
std::string_view TextOfDouble(double value, char (&buffer)[KNumberTextSize]);
std::string_view TextOfFloat(float value, char (&buffer)[KNumberTextSize]);
// The value of a number token: "nan(0x...)" with its exact mantissa, otherwise the C-locale
// conversion, which gives what it gives for a token that is no number.
double ReadTextDouble(const TString& token);
float ReadTextFloat(const TString& token);
// The NaN of a "nan(0x...)" or "-nan(0x...)" token with a mantissa the type holds, exactly; false
// (and the value untouched) for any other token.
[[nodiscard]] bool ReadTextNan(std::string_view token, double& value);
[[nodiscard]] bool ReadTextNan(std::string_view token, float& value);

} // namespace kestrix
