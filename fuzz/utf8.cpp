// Random bytes into the UTF-8 and OS-text codecs and the number readers. Besides the
// sanitizers' checks, it stops on a broken invariant: both decoders write what a plain reference
// decoder writes for the bytes, and both encoders, given the bytes as UTF-16 units, what a plain
// reference encoder writes, into buffers of exactly that size, with the codecs held to each width
// of vectors in turn; OS text comes back byte for byte,
// valid UTF-8 re-encodes to text that decodes to the same units, and a valid decimal number
// prints back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "platform/ostext.h"
#include "tests/platform/utf8reference.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The fast codecs against the plain reference, byte for byte and unit for unit.
void CheckAgainstReference(const char* bytes, size_t size) {
  using namespace kestrix::platform;
  using kestrix::test::ReferenceDecode;
  using kestrix::test::ReferenceEncode;
  const std::string_view text(bytes, size);
  const auto decoded = std::make_unique<char16_t[]>(size);
  Check(std::u16string(decoded.get(), DecodeUtf8(bytes, size, decoded.get())) ==
        ReferenceDecode(text, false));
  Check(std::u16string(decoded.get(), DecodeOsText(bytes, size, decoded.get())) ==
        ReferenceDecode(text, true));

  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), bytes, 2 * units.size());
  const std::string expected = ReferenceEncode(units, false);
  Check(Utf8Length(units.data(), units.size()) == expected.size());
  const auto encoded = std::make_unique<char[]>(expected.size());
  Check(EncodeUtf8(units.data(), units.size(), encoded.get()) == expected.size() &&
        std::string_view(encoded.get(), expected.size()) == expected);
  const std::string expectedOs = ReferenceEncode(units, true);
  const auto encodedOs = std::make_unique<char[]>(expectedOs.size());
  Check(EncodeOsText(units.data(), units.size(), encodedOs.get()) == expectedOs.size() &&
        std::string_view(encodedOs.get(), expectedOs.size()) == expectedOs);
}

void CheckCodecs(const char* bytes, size_t size) {
  using namespace kestrix::platform;
  for (const Utf8Vectors width :
       {Utf8Vectors::Sse2, Utf8Vectors::Baseline, Utf8Vectors::Avx2, Utf8Vectors::Avx512}) {
    const Utf8Vectors before = LimitUtf8Vectors(width);
    CheckAgainstReference(bytes, size);
    LimitUtf8Vectors(before);
  }
  std::vector<char16_t> units(size);
  const size_t decoded = DecodeUtf8(bytes, size, units.data());
  Check(decoded <= size);
  const std::u16string text(units.data(), decoded);
  if (IsValidUtf8(bytes, size)) {
    Check(Utf8ToUtf16(Utf16ToUtf8(text)) == text);
  }

  const std::string os(bytes, size);
  const std::u16string osUnits = OsTextToUtf16(os);
  Check(osUnits.size() <= size);
  Check(Utf16ToOsText(osUnits) == os);

  const kestrix::TString fromUtf8 = kestrix::TString::FromUtf8N(bytes, static_cast<int32_t>(size));
  Check(fromUtf8.IsWellFormed());
  Check(kestrix::TString::FromAnsiN(bytes, static_cast<int32_t>(size)).ToAnsiStdString() ==
        std::string(os.c_str()));
}

void CheckNumbers(const kestrix::TString& text) {
  bool valid = false;
  const int32_t i32 = text.ToInt(&valid);
  if (valid) {
    Check(kestrix::TString::FromInt(i32).ToInt() == i32);
  }
  const int64_t i64 = text.ToInt64(&valid);
  if (valid) {
    Check(kestrix::TString::FromInt64(i64).ToInt64() == i64);
  }
  const int32_t hex = text.ParseHexInt(&valid);
  Check(valid ? hex >= -0x40000000 && hex <= 0x3FFFFFFF : hex == INT32_MIN);
  text.ParseHex32(&valid);
  text.ToFloat(&valid);
  const double d = text.ToDouble(&valid);
  if (valid) {
    bool again = false;
    Check(kestrix::TString::FromDoubleRoundTrip(d).ToDouble(&again) == d && again);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* const bytes = reinterpret_cast<const char*>(data);
  CheckCodecs(bytes, size);
  CheckNumbers(kestrix::TString::FromUtf8N(bytes, static_cast<int32_t>(size)));
  // Number texts are ASCII: read the bytes one unit each as well, so that the fuzzer reaches
  // the readers with every unit below 0x100.
  CheckNumbers(kestrix::TString::FromCharsN(bytes, static_cast<int32_t>(size)));
  return 0;
}
