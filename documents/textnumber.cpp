// The number texts of the text document form.
#include "documents/textnumber.h"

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

template <class T> TString NumberText(T value) {
  using TWord = typename TBits<T>::TWord;
  const bool negative = std::signbit(value);
  if (std::isnan(value)) {
    const TWord mantissa = std::bit_cast<TWord>(value) & TBits<T>::KMantissa;
    char digits[20] = {};
    const auto end = std::to_chars(digits, digits + sizeof digits, mantissa, 16).ptr;
    return TString(negative ? "-" : "") + KNanOpen + std::string(digits, end).c_str() + ")";
  }
  if (std::isinf(value)) {
    return TString(negative ? "-" : "") + KInfinity;
  }
  if (value == 0 && negative) {
    return TString("-0");
  }
  const double wide = value;
  if (wide >= KSmallestInteger && wide <= KLargestInteger && wide == std::floor(wide)) {
    return TString::FromInt(static_cast<int32_t>(wide));
  }
  char text[40] = {};
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return TString(std::string(text, end).c_str());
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
