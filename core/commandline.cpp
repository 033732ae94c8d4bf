// Conversion of wide texts and argument vectors through the platform's text conversion.
#include "core/commandline.h"

#include <string_view>

#include "platform/ostext.h"

namespace kestrix {
namespace {

// Building a string view from a null pointer is undefined, so null becomes an empty view here. The
// view borrows the caller's text and is used just for the one conversion call.
std::u16string_view ViewOf(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

} // namespace

std::string WideToAnsi(const char16_t* text) {
  return platform::Utf16ToOsText(ViewOf(text));
}

std::string WideToUtf8(const char16_t* text) {
  return platform::Utf16ToUtf8(ViewOf(text));
}

std::vector<std::string> ArgvToAnsi(int32_t argc, const char16_t* const* argv) {
  std::vector<std::string> arguments;
  // Every argument adds one entry, null ones too, so the indices match those of argv. An argc of 0
  // gives an empty vector.
  for (int32_t i = 0; i < argc; ++i)
    arguments.push_back(WideToAnsi(argv[i]));
  return arguments;
}

std::vector<std::string> ArgvToUtf8(int32_t argc, const char16_t* const* argv) {
  std::vector<std::string> arguments;
  for (int32_t i = 0; i < argc; ++i)
    arguments.push_back(WideToUtf8(argv[i]));
  return arguments;
}

std::vector<std::string> ArgvToAnsi(int32_t argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // A std::string must not be built from a null pointer, hence the empty literal in its place.
  for (int32_t i = 0; i < argc; ++i)
    arguments.emplace_back(argv[i] ? argv[i] : "");
  return arguments;
}

} // namespace kestrix
