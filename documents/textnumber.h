// The number texts of the text document form: floats and doubles that read back bit for bit,
// as the shortest decimal text that does (whole numbers as integers, "inf", "nan(0x...)" with the
// mantissa bits); every text is one the C conversions read. The forms: documents/design.md.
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
