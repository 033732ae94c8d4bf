// TString's encodings (UTF-8, the narrow system encoding, low bytes, hexadecimal, Base64) and
// number texts. The codecs are platform/ostext's; numbers are written with std::to_chars or the C
// library in the C locale (platform/clocale), never in the user's locale, and every text is sized
// to its content, so no value or caller format can overrun a buffer.
#include "core/encoding.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string_view>
#include <vector>

#include "platform/clocale.h"
#include "platform/ostext.h"

namespace kestrix {
namespace {

// Scratch space for a conversion: on the stack for short texts, on the heap for long ones.
template <class T> class TScratch {
public:
  explicit TScratch(size_t size) {
    if (size > kInline) {
      mHeap.resize(size);
    }
  }
  T* Data() { return mHeap.empty() ? mInline : mHeap.data(); }

private:
  static constexpr size_t kInline = 512;
  T mInline[kInline];
  std::vector<T> mHeap;
};

// The units up to the first 0 unit (the whole text for normal strings).
std::u16string_view TextOf(const TString& text) {
  return std::u16string_view(text.Data());
}

// A TString of ASCII characters.
TString FromAscii(std::string_view text) {
  return TString::FromCharsN(text.data(), static_cast<int32_t>(text.size()));
}

// The n units, 0 units included, then a terminator.
TString FromUnits(const char16_t* units, size_t n) {
  return TString::FromStdWString(std::u16string_view(units, n));
}

// Encodes all units of the text (embedded 0 units too) and a terminator into a byte string.
TByteString EncodeWithTerminator(const TString& text, bool osText) {
  const size_t n = static_cast<size_t>(std::max(text.Length(), 0));
  TScratch<char> bytes(3 * n + 1);
  const size_t written = osText ? platform::EncodeOsText(text.Data(), n, bytes.Data())
                                : platform::EncodeUtf8(text.Data(), n, bytes.Data());
  return TByteString::SFromText(bytes.Data(), static_cast<int32_t>(written));
}

// The encoded bytes of the text up to its first 0 unit.
std::string EncodeToStd(const TString& text, bool osText) {
  const std::u16string_view units = TextOf(text);
  return osText ? platform::Utf16ToOsText(units) : platform::Utf16ToUtf8(units);
}

// Only a 0 byte decodes to a 0 unit, so the text ends at the first 0 byte. The units are decoded
// straight into the string; text that decodes to fewer units than bytes is copied once more.
TString DecodeUtf8ToFirstZero(const char* bytes, size_t n) {
  if (const void* const zero = std::memchr(bytes, 0, n)) {
    n = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
  }
  if (n == 0) {
    return TString();
  }
  TString text;
  char16_t* const units = text.PrepareChars(static_cast<int32_t>(n + 1));
  const size_t written = platform::DecodeUtf8(bytes, n, units);
  if (written < n) {
    return FromUnits(units, written);
  }
  units[n] = 0;
  return text;
}

TString DecodeOsText(const char* bytes, size_t n) {
  TScratch<char16_t> units(n);
  return FromUnits(units.Data(), platform::DecodeOsText(bytes, n, units.Data()));
}

template <class T> TString FromIntegerText(T value, int base = 10) {
  char digits[32];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value, base);
  std::string_view text(digits, static_cast<size_t>(end.ptr - digits));
  if (base == 16) {
    std::transform(digits, end.ptr, digits,
                   [](char c) { return static_cast<char>(c >= 'a' ? c - 0x20 : c); });
  }
  return FromAscii(text);
}

// The ASCII form of the text for the C library's number readers: every unit above 0x7F
// becomes 0x7F, which no number contains and which is no white space.
std::string NarrowForParsing(const TString& text) {
  const std::u16string_view units = TextOf(text);
  std::string narrow(units.size(), '\0');
  std::transform(units.begin(), units.end(), narrow.begin(),
                 [](char16_t u) { return static_cast<char>(u < 0x80 ? u : 0x7F); });
  return narrow;
}

bool IsCSpace(char16_t u) {
  return u == ' ' || (u >= '\t' && u <= '\r');
}

// A number read by the C library's rules for base-16 integers: white space, a sign, an optional
// "0x", then digits. `end` is where reading stopped (the start when no digit was read);
// `magnitude` saturates at `limit` and `overflow` tells that it did.
struct THexReading {
  const char16_t* end;
  uint64_t magnitude;
  bool negative;
  bool overflow;
};

THexReading ReadHex(const char16_t* text, uint64_t limit) {
  const char16_t* p = text;
  while (IsCSpace(*p)) {
    ++p;
  }
  THexReading reading{text, 0, false, false};
  if (*p == '+' || *p == '-') {
    reading.negative = *p++ == '-';
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0) {
    p += 2;
  }
  for (int digit = HexDigitValue(*p); digit >= 0; digit = HexDigitValue(*++p)) {
    reading.end = p + 1;
    if (reading.magnitude > (limit - static_cast<uint64_t>(digit)) / 16) {
      reading.overflow = true;
      reading.magnitude = limit;
      continue;
    }
    reading.magnitude = reading.magnitude * 16 + static_cast<uint64_t>(digit);
  }
  return reading;
}

// The decimal reader of ToInt and ToInt64: spaces, a sign, digits, spaces. A magnitude above
// `positiveLimit` (or one more after '-') is flagged and saturates.
int64_t ReadDecimal(const TString& text, int64_t positiveLimit, bool* valid) {
  const char16_t* p = text.Data();
  while (*p == ' ') {
    ++p;
  }
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') {
    ++p;
  }
  const bool startsWithDigit = *p >= '0' && *p <= '9';
  const uint64_t limit = static_cast<uint64_t>(positiveLimit) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (limit - digit) / 10) {
      overflow = true;
      magnitude = limit;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  while (*p == ' ') {
    ++p;
  }
  if (valid != nullptr) {
    *valid = startsWithDigit && *p == 0 && !overflow;
  }
  // -limit is representable: limit is at most the magnitude of the type's smallest value.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The conversion of a caller's printf format that holds exactly one conversion of the wanted
// kind. Length modifiers that widen the argument ("l", "ll", "j", "z", "t") are dropped, so that
// the int32 argument is read as an int, as the 32-bit "%ld" of the original platform did.
// Returns the rewritten format, or nothing when the format does not qualify.
bool RewriteSingleConversion(const char* format, std::string_view conversions,
                             std::string_view allowedModifiers, std::string& rewritten) {
  int found = 0;
  for (const char* p = format; *p != 0; ++p) {
    rewritten.push_back(*p);
    if (*p != '%') {
      continue;
    }
    if (p[1] == '%') {
      rewritten.push_back(*++p);
      continue;
    }
    ++p;
    while (*p != 0 && std::strchr("-+ #0'", *p) != nullptr) {
      rewritten.push_back(*p++);
    }
    while (*p == '.' || (*p >= '0' && *p <= '9')) {
      rewritten.push_back(*p++);
    }
    while (*p != 0 && std::strchr("hlLjztq", *p) != nullptr) {
      if (allowedModifiers.find(*p) == std::string_view::npos) {
        return false;
      }
      if (*p == 'h') {
        rewritten.push_back(*p);
      }
      ++p;
    }
    if (*p == 0 || conversions.find(*p) == std::string_view::npos) {
      return false;
    }
    rewritten.push_back(*p);
    ++found;
  }
  return found == 1;
}

// Text of a double with printf's "%.*f" in the C locale, trailing zeros of the fraction
// removed but never the first character, then a '.' left at the end.
std::string TrimFraction(std::string text) {
  if (text.empty() || text.find('.') == std::string::npos) {
    return text;
  }
  while (text.size() > 1 && text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// The number of digits before the decimal point, as the round-trip formats count them.
int64_t IntegerDigits(double x) {
  if (x == 0 || std::isnan(x)) {
    return 1;
  }
  double d = std::log10(std::fabs(x));
  if (d != std::trunc(d)) {
    d = d > 0 ? std::ceil(d) : std::floor(d);
  }
  if (d < INT32_MIN || d > INT32_MAX) {
    return INT32_MIN;
  }
  return static_cast<int64_t>(d);
}

// Room for the longest text of a round-trip form: a sign, "0." and the 341 places of the smallest
// subnormal double (17 digits after 324 places), or a sign and the 309 digits of the largest.
constexpr size_t KRoundTripTextSize = 400;

// The text of printf's "%.*f" in the C locale, which std::to_chars makes exactly, without the
// locale and without the C library's multi-precision arithmetic.
TString RoundTripText(double value, int32_t significantDigits) {
  const int64_t precision =
      std::isinf(value) ? 0 : std::max<int64_t>(0, significantDigits - IntegerDigits(value));
  char text[KRoundTripTextSize];
  const std::to_chars_result written = std::to_chars(
      text, text + sizeof text, value, std::chars_format::fixed, static_cast<int>(precision));
  return FromAscii(TrimFraction(std::string(text, written.ptr)));
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// --- TByteString -----------------------------------------------------------------------------

TByteString& TByteString::operator=(const TByteString& other) noexcept {
  TStringBuffer::AddRef(other.mBuffer);
  TStringBuffer::Release(mBuffer);
  mBuffer = other.mBuffer;
  return *this;
}

TByteString& TByteString::operator=(TByteString&& other) noexcept {
  TStringBuffer* const taken = other.mBuffer;
  other.mBuffer = nullptr;
  TStringBuffer::Release(mBuffer);
  mBuffer = taken;
  return *this;
}

TByteString TByteString::SFromText(const char* bytes, int32_t n) {
  n = std::max(n, 0);
  TStringBuffer* const buffer = TStringBuffer::Allocate(n + 1);
  if (n > 0) {
    std::memcpy(buffer->Bytes(), bytes, static_cast<size_t>(n));
  }
  buffer->Bytes()[n] = 0;
  return TByteString(buffer);
}

TByteString TByteString::SFromBlock(const void* bytes, int32_t n) {
  n = std::max(n, 0);
  TStringBuffer* const buffer = TStringBuffer::Allocate(n);
  if (n > 0) {
    std::memcpy(buffer->Bytes(), bytes, static_cast<size_t>(n));
  }
  return TByteString(buffer);
}

// --- Encodings -------------------------------------------------------------------------------

TByteString TString::ToUtf8() const {
  return EncodeWithTerminator(*this, false);
}

TByteString TString::ToAnsi() const {
  return EncodeWithTerminator(*this, true);
}

TByteString TString::ToByteString(int32_t kind) const {
  switch (kind) {
  case KByteStringAnsi:
    return ToAnsi();
  case KByteStringUtf8:
    return ToUtf8();
  case KByteStringLowBytes: {
    const char16_t* const units = Data();
    const int32_t length = std::max(Length(), 0);
    int32_t n = 0;
    while (n < length && (units[n] & 0xFF) != 0) {
      ++n;
    }
    TScratch<char> bytes(static_cast<size_t>(n));
    std::transform(units, units + n, bytes.Data(), [](char16_t u) { return static_cast<char>(u); });
    return TByteString::SFromText(bytes.Data(), n);
  }
  default:
    return TByteString();
  }
}

bool TString::ToAnsiBuffer(char* buffer, int32_t size) const {
  if (buffer == nullptr || size <= 0) {
    return false;
  }
  const TByteString bytes = ToAnsi();
  const int32_t needed = bytes.ByteLength();
  std::memcpy(buffer, bytes.Data(), static_cast<size_t>(std::min(needed, size)));
  buffer[size - 1] = 0;
  return needed <= size;
}

std::string TString::ToUtf8StdString() const {
  return EncodeToStd(*this, false);
}

std::string TString::ToAnsiStdString() const {
  return EncodeToStd(*this, true);
}

std::ostream& operator<<(std::ostream& stream, const TString& text) {
  return stream << text.ToAnsiStdString();
}

TString TString::ToBase64() const {
  const TByteString utf8 = ToUtf8();
  const auto* const bytes = reinterpret_cast<const unsigned char*>(utf8.Data());
  const int32_t n = utf8.ByteLength() - 1; // without the terminator
  std::string text;
  text.reserve(static_cast<size_t>((n + 2) / 3 * 4));
  for (int32_t i = 0; i < n; i += 3) {
    const int32_t left = n - i;
    const uint32_t group = (uint32_t{bytes[i]} << 16) |
                           (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (left > 2 ? uint32_t{bytes[i + 2]} : 0);
    text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    text.push_back(left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
    text.push_back(left > 2 ? kBase64Alphabet[group & 0x3F] : '=');
  }
  return FromAscii(text);
}

TString TString::FromUtf8(const char* text) {
  return text == nullptr ? TString() : DecodeUtf8ToFirstZero(text, std::strlen(text));
}

TString TString::FromUtf8N(const char* bytes, int32_t n) {
  if (bytes == nullptr || n <= 0) {
    return TString();
  }
  return DecodeUtf8ToFirstZero(bytes, static_cast<size_t>(n));
}

TString TString::FromUtf8StdString(const std::string& text) {
  return FromUtf8(text.c_str());
}

TString TString::FromAnsi(const char* text) {
  return text == nullptr ? TString() : DecodeOsText(text, std::strlen(text));
}

TString TString::FromAnsiN(const char* text, int32_t n) {
  if (text == nullptr || n <= 0) {
    return TString();
  }
  return DecodeOsText(text, static_cast<size_t>(n));
}

TString TString::FromAnsiStdString(const std::string& text) {
  return FromAnsi(text.c_str());
}

bool TString::IsValidUtf8(const char* bytes, int32_t n) {
  if (n <= 0) {
    return true;
  }
  return platform::IsValidUtf8(bytes, static_cast<size_t>(n));
}

bool TString::IsValidUtf8Z(const char* text) {
  return text == nullptr || platform::IsValidUtf8(text, std::strlen(text));
}

int32_t TString::Utf8ToUtf16(const char* bytes, int32_t n, char16_t* out) {
  if (n <= 0) {
    return 0;
  }
  return static_cast<int32_t>(platform::DecodeUtf8(bytes, static_cast<size_t>(n), out));
}

TString TString::FromHexBytes(const TByteString& bytes, bool upperCase, bool skipHighZero) {
  const char* const digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.Data());
  std::string text;
  text.reserve(2 * static_cast<size_t>(bytes.ByteLength()));
  for (int32_t i = 0; i < bytes.ByteLength(); ++i) {
    if (!skipHighZero || data[i] >= 16) {
      text.push_back(digits[data[i] >> 4]);
    }
    text.push_back(digits[data[i] & 0x0F]);
  }
  return FromAscii(text);
}

// --- Numbers to text -------------------------------------------------------------------------

TString TString::FromInt(int32_t value) {
  return FromIntegerText(value);
}

TString TString::SFromInt(int32_t value) {
  return FromIntegerText(value);
}

TString TString::FromHex(uint32_t value) {
  return FromIntegerText(value, 16);
}

TString TString::FromInt64(int64_t value) {
  return FromIntegerText(value);
}

TString TString::FromUInt64(uint64_t value) {
  return FromIntegerText(value);
}

TString TString::SFromUInt64(uint64_t value) {
  return FromIntegerText(value);
}

TString TString::FromHex64(uint64_t value) {
  const TString digits = FromIntegerText(value, 16);
  return TString("0x") + Repeat(16 - digits.Length(), u'0') + digits;
}

TString TString::FromFloat(float value) {
  return FromAscii(platform::FormatInCLocale("%g", static_cast<double>(value)));
}

TString TString::FromDouble(double value) {
  return FromAscii(platform::FormatInCLocale("%g", value));
}

TString TString::FromIntPadded(int32_t value, int32_t width, int32_t minimumDigits) {
  return FromAscii(platform::FormatInCLocale("%*.*d", width, minimumDigits, value));
}

TString TString::FromIntFormat(int32_t value, const char* format) {
  std::string rewritten;
  if (format == nullptr || !RewriteSingleConversion(format, "diouxXc", "hljzt", rewritten)) {
    return TString();
  }
  return FromAscii(platform::FormatInCLocale(rewritten.c_str(), value));
}

TString TString::FromDoubleFormat(double value, const char* format) {
  std::string rewritten;
  if (format == nullptr || !RewriteSingleConversion(format, "fFeEgGaA", "l", rewritten)) {
    return TString();
  }
  return FromAscii(platform::FormatInCLocale(rewritten.c_str(), value));
}

TString TString::FromFixed(double value, int32_t width, int32_t precision, bool trim) {
  std::string text = platform::FormatInCLocale("%*.*f", width, precision, value);
  if (trim && text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    text.erase(text.find_last_not_of('.') + 1);
  }
  return FromAscii(text);
}

TString TString::FromFloatRoundTrip(float value) {
  return RoundTripText(static_cast<double>(value), 9);
}

TString TString::FromDoubleRoundTrip(double value) {
  return RoundTripText(value, 17);
}

// --- Text to numbers -------------------------------------------------------------------------

int32_t TString::ToInt(bool* valid) const {
  return static_cast<int32_t>(ReadDecimal(*this, INT32_MAX, valid));
}

int64_t TString::ToInt64(bool* valid) const {
  return ReadDecimal(*this, INT64_MAX, valid);
}

int32_t TString::ParseHexInt(bool* valid) const {
  const char16_t* const text = Data();
  const THexReading reading = ReadHex(text, uint64_t{1} << 63);
  const int64_t value =
      reading.negative ? static_cast<int64_t>(0 - reading.magnitude)
                       : static_cast<int64_t>(std::min<uint64_t>(reading.magnitude, INT64_MAX));
  const bool ok = *text != 0 && reading.end != text && *reading.end == 0 && value >= -0x40000000 &&
                  value <= 0x3FFFFFFF;
  if (valid != nullptr) {
    *valid = ok;
  }
  return ok ? static_cast<int32_t>(value) : INT32_MIN;
}

uint32_t TString::ParseHex32(bool* valid) const {
  const char16_t* const text = Data();
  const THexReading reading = ReadHex(text, UINT32_MAX);
  const uint32_t magnitude = static_cast<uint32_t>(reading.magnitude);
  if (valid != nullptr) {
    const char16_t* rest = reading.end;
    while (IsCSpace(*rest)) {
      ++rest;
    }
    *valid = reading.end != text && *rest == 0 && !reading.overflow;
  }
  return reading.negative ? 0 - magnitude : magnitude;
}

float TString::ToFloat(bool* valid) const {
  const std::string narrow = NarrowForParsing(*this);
  const char* end = nullptr;
  const float value = platform::ParseFloatInCLocale(narrow.c_str(), &end);
  if (valid != nullptr) {
    const char* rest = end;
    while (IsCSpace(static_cast<char16_t>(*rest))) {
      ++rest;
    }
    *valid = end != narrow.c_str() && *rest == 0 && value != FLT_MAX && std::isfinite(value);
  }
  return value;
}

double TString::ToDouble(bool* valid) const {
  const std::string narrow = NarrowForParsing(*this);
  const char* end = nullptr;
  double value = platform::ParseDoubleInCLocale(narrow.c_str(), &end);
  if (end == narrow.c_str()) {
    value = DBL_MAX;
  }
  if (valid != nullptr) {
    const char* rest = end;
    while (*rest == ' ') {
      ++rest;
    }
    *valid = *rest == 0 && value != DBL_MAX && std::isfinite(value);
  }
  return value;
}

int HexDigitValue(char16_t u) {
  if (u >= '0' && u <= '9') {
    return u - '0';
  }
  if (u >= 'a' && u <= 'f') {
    return u - 'a' + 10;
  }
  if (u >= 'A' && u <= 'F') {
    return u - 'A' + 10;
  }
  return -1;
}

} // namespace kestrix
