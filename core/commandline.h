// Text conversion of the command line: wide texts and argument vectors into the narrow system
// encoding ("ANSI") or UTF-8.
//
//   const std::vector<std::string> args = ArgvToAnsi(argc, argv);   // the bytes as given
//
// The narrow system encoding is UTF-8 here, decoded and encoded losslessly: units U+DC80..U+DCFF
// stand for bytes that are not UTF-8 and are written back as those bytes.
//
// Thread-safety: any thread; the functions work on the caller's data only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix {

// The text in the narrow system encoding; empty for null.
std::string WideToAnsi(const char16_t* text);
// The text in UTF-8; empty for null.
std::string WideToUtf8(const char16_t* text);
// Each argument in the narrow system encoding (null arguments give empty strings).
std::vector<std::string> ArgvToAnsi(int32_t argc, const char16_t* const* argv);
// Each argument in UTF-8.
std::vector<std::string> ArgvToUtf8(int32_t argc, const char16_t* const* argv);
// The program's own arguments, already in the system encoding: their bytes, unchanged.
std::vector<std::string> ArgvToAnsi(int32_t argc, const char* const* argv);

} // namespace kestrix
