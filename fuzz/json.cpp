// Random bytes, read as a JSON file, as UTF-8 text and as UTF-16 units, into the JSON object
// reader. Besides the sanitizers' checks, it stops on a broken invariant: an object read from text
// writes back to text that reads to the same object, in both layouts, and equals its copy; bytes
// read as a file are read as their text is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/json.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Doubles that are not finite cannot come from text, so every value read writes back exactly.
void CheckText(const kestrix::TString& text) {
  using namespace kestrix::NJson;
  TObject object;
  if (!ParseObject(text, object)) {
    return;
  }
  const TObject copy = object;
  Check(copy == object);
  for (const int32_t options : {0, int32_t{kPrettyPrint}}) {
    TObject again;
    Check(ParseObject(ToText(object, options), again));
    Check(again == object);
  }
}

// A file's bytes are read only where they are UTF-8 without a 0 byte, and then as their text.
void CheckFile(const char* bytes, size_t size) {
  using namespace kestrix::NJson;
  TObject fromFile;
  if (!ParseObjectFromUtf8(bytes, size, fromFile)) {
    return;
  }
  std::string_view text(bytes, size);
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  Check(text.find('\0') == std::string_view::npos &&
        kestrix::TString::IsValidUtf8(text.data(), static_cast<int32_t>(text.size())));
  TObject fromText;
  Check(ParseObject(kestrix::TString::FromUtf8N(text.data(), static_cast<int32_t>(text.size())),
                    fromText));
  Check(fromText == fromFile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* const bytes = reinterpret_cast<const char*>(data);
  CheckFile(bytes, size);
  CheckText(kestrix::TString::FromUtf8N(bytes, static_cast<int32_t>(size)));
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  CheckText(kestrix::TString::FromStdWString(units));
  return 0;
}
