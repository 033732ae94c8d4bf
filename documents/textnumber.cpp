// The number texts of the text document form.
#include "documents/textnumber.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrix {
namespace {

// The whole numbers written as integers.
constexpr double KSmallestInteger = -1073741824.0;
constexpr double KLargestInteger = 1073741823.0;

constexpr char KNanOpen[] = "nan(0x";
constexpr char KInfinity[] = "inf";

// The bit layout of a float or a double.
template <class T> struct TBits;
template <> struct TBits<float> {
  using TWord = uint32_t;
  static constexpr TWord KMantissa = 0x007FFFFFu;
  static constexpr TWord KSign = 0x80000000u;
  static constexpr TWord KExponent = 0x7F800000u;
};
template <> struct TBits<double> {
  using TWord = uint64_t;
  static constexpr TWord KMantissa = 0x000FFFFFFFFFFFFFull;
  static constexpr TWord KSign = 0x8000000000000000ull;
  static constexpr TWord KExponent = 0x7FF0000000000000ull;
};

// The most significant digits a float's text needs: nine always read back, by either road.
constexpr int KFloatDigits = 9;

// Whether the text reads back to the float both as a float and as a double rounded to a float:
// a shortest text can lie so near the half-way point between two floats that the double nearest
// to it lies on the other side.
bool ReadsBackByBothRoads(std::string_view text, float value) {
  float asFloat = 0;
  double asDouble = 0;
  const char* const end = text.data() + text.size();
  return std::from_chars(text.data(), end, asFloat).ptr == end &&
         std::from_chars(text.data(), end, asDouble).ptr == end && asFloat == value &&
         static_cast<float>(asDouble) == value;
}

// The shortest text of the finite value; for a float, the shortest that reads back by both
// roads. Returns the end of the text.
template <class T> char* ShortestText(T value, char* buffer, char* end) {
  char* written = std::to_chars(buffer, end, value).ptr;
  if constexpr (std::is_same_v<T, float>) {
    for (int digits = 1;
         digits <= KFloatDigits &&
         !ReadsBackByBothRoads(std::string_view(buffer, static_cast<size_t>(written - buffer)),
                               value);
         ++digits) {
      written = std::to_chars(buffer, end, value, std::chars_format::general, digits).ptr;
    }
  }
  return written;
}

// Writes the text into the buffer, returning the characters written.
template <class T> std::string_view NumberText(T value, char (&buffer)[KNumberTextSize]) {
  using TWord = typename TBits<T>::TWord;
  char* const end = buffer + KNumberTextSize;
  const bool negative = std::signbit(value);
  char* at = buffer;
  if (std::isnan(value) || std::isinf(value) || (value == 0 && negative)) {
    if (negative) {
      *at++ = '-';
    }
    if (std::isinf(value)) {
      at = std::copy_n(KInfinity, sizeof KInfinity - 1, at);
    } else if (value == 0) {
      *at++ = '0';
    } else {
      const TWord mantissa = std::bit_cast<TWord>(value) & TBits<T>::KMantissa;
      at = std::copy_n(KNanOpen, sizeof KNanOpen - 1, at);
      at = std::to_chars(at, end, mantissa, 16).ptr;
      *at++ = ')';
    }
    return std::string_view(buffer, static_cast<size_t>(at - buffer));
  }
  const double wide = value;
  if (wide >= KSmallestInteger && wide <= KLargestInteger && wide == std::floor(wide)) {
    at = std::to_chars(buffer, end, static_cast<int32_t>(wide)).ptr;
  } else {
    at = ShortestText(value, buffer, end);
  }
  return std::string_view(buffer, static_cast<size_t>(at - buffer));
}

template <class T> TString NumberText(T value) {
  char buffer[KNumberTextSize];
  const std::string_view text = NumberText(value, buffer);
  return TString::FromCharsN(text.data(), static_cast<int32_t>(text.size()));
}

// The NaN of "nan(0x<hex>)" or "-nan(0x<hex>)" with a mantissa the type holds; false for any
// other token.
template <class T> bool ReadNanText(std::string_view token, T& value) {
  using TWord = typename TBits<T>::TWord;
  const bool negative = token.starts_with('-');
  const std::string_view rest = token.substr(negative ? 1 : 0);
  if (!rest.starts_with(KNanOpen) || !rest.ends_with(')')) {
    return false;
  }
  const std::string_view digits = rest.substr(sizeof KNanOpen - 1, rest.size() - sizeof KNanOpen);
  TWord mantissa = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), mantissa, 16);
  if (error != std::errc() || end != digits.data() + digits.size() || mantissa == 0 ||
      (mantissa & ~TBits<T>::KMantissa) != 0) {
    return false;
  }
  value = std::bit_cast<T>(
      static_cast<TWord>((negative ? TBits<T>::KSign : 0) | TBits<T>::KExponent | mantissa));
  return true;
}

} // namespace

TString TextOfDouble(double value) {
  return NumberText(value);
}

TString TextOfFloat(float value) {
  return NumberText(value);
}

std::string_view TextOfDouble(double value, char (&buffer)[KNumberTextSize]) {
  return NumberText(value, buffer);
}

std::string_view TextOfFloat(float value, char (&buffer)[KNumberTextSize]) {
  return NumberText(value, buffer);
}

bool ReadTextNan(std::string_view token, double& value) {
  return ReadNanText(token, value);
}

bool ReadTextNan(std::string_view token, float& value) {
  return ReadNanText(token, value);
}

double ReadTextDouble(const TString& token) {
  double value = 0;
  return ReadNanText(token.ToUtf8StdString(), value) ? value : token.ToDouble();
}

float ReadTextFloat(const TString& token) {
  float value = 0;
  return ReadNanText(token.ToUtf8StdString(), value) ? value : token.ToFloat();
}

} // namespace kestrix
