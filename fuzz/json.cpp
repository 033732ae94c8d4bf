// Random bytes, read as UTF-8 and as UTF-16 units, into the JSON object reader. Besides the
// sanitizers' checks, it stops on a broken invariant: an object read from text writes back to
// text that reads to the same object, in both layouts.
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
  for (const int32_t options : {0, int32_t{kPrettyPrint}}) {
    TObject again;
    Check(ParseObject(ToText(object, options), again));
    Check(again == object);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* const bytes = reinterpret_cast<const char*>(data);
  CheckText(kestrix::TString::FromUtf8N(bytes, static_cast<int32_t>(size)));
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  CheckText(kestrix::TString::FromStdWString(units));
  return 0;
}
