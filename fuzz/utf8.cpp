// Random bytes into the UTF-8 and OS-text decoders and the number readers. Besides the
// sanitizers' checks, it stops on a broken invariant: OS text must come back byte for byte, a
// decoder never writes more units than it read bytes, valid UTF-8 re-encodes to text that decodes
// to the same units, and a valid decimal number prints back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "platform/ostext.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void CheckCodecs(const char* bytes, size_t size) {
  using namespace kestrix::platform;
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
