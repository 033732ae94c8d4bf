// UTF-8 <-> UTF-16 conversion for text that enters or leaves the process.
//
// Two codecs share one implementation:
// - UTF-8 (files, JSON, databases, channels): a valid surrogate pair is written as one 4-byte
//   form and a 4-byte form is read as a pair; a lone surrogate is written as its 3-byte form, and
//   3-byte forms of single surrogates are read back (older files hold them). Bytes that are not
//   UTF-8 (stray continuation bytes, cut or overlong sequences, values above U+10FFFF) become one
//   '?' per maximal ill-formed part, so no valid character next to them is lost.
// - OS text (file names, argv, the environment, /proc): decoded losslessly. Every byte that is
//   not part of a valid UTF-8 sequence becomes the unit U+DC00 + byte (U+DC80..U+DCFF) and such a
//   unit, when it is not the second half of a pair, is written back as that byte, so any Linux
//   byte string survives decoding and encoding unchanged. Strict UTF-8 is used here: the 3-byte
//   forms of surrogates count as ill-formed bytes.
//
// The pointer forms write into caller buffers: a decoder writes at most one unit per byte read,
// an encoder at most three bytes per unit. The std::string forms allocate their result.
// Pure functions of their arguments: safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix::platform {

// Decodes UTF-8 into `out` (room for `size` units); returns the number of units written.
size_t DecodeUtf8(const char* bytes, size_t size, char16_t* out);
// Encodes UTF-16 as UTF-8 into `out` (room for Utf8Length(units, count) bytes, which is at most
// 3 * `count`); returns the bytes written.
size_t EncodeUtf8(const char16_t* units, size_t count, char* out);
// The number of bytes EncodeUtf8 writes for the units.
size_t Utf8Length(const char16_t* units, size_t count);
// The units before the first 0 unit (all `count` when there is none) and the bytes EncodeUtf8
// writes for them.
struct Utf8Extent {
  size_t units;
  size_t bytes;
};
Utf8Extent Utf8ExtentToZero(const char16_t* units, size_t count);
// Decodes OS text losslessly into `out` (room for `size` units); returns the units written.
size_t DecodeOsText(const char* bytes, size_t size, char16_t* out);
// Encodes UTF-16 as OS text into `out` (room for 3 * `count` bytes); returns the bytes written.
size_t EncodeOsText(const char16_t* units, size_t count, char* out);
// True when DecodeUtf8 reads the bytes without a replacement.
bool IsValidUtf8(const char* bytes, size_t size);

// The widest vector instructions the codecs use: by default the processor's widest, or the width
// that the environment variable KESTRIX_UTF8_VECTORS names ("sse2", "baseline", "avx2" or
// "avx512"), read at the first conversion. Each width has paths of its own, all giving the same
// results; tests and benchmarks narrow the limit to run the narrower paths on a processor that
// has wider ones.
// - Sse2: what every x86-64 processor has;
// - Baseline: SSSE3 as well (the byte shuffle), which every processor without AVX2 in use has;
// - Avx2, Avx512: AVX2, then AVX-512 with byte and word compression.
enum class Utf8Vectors { Sse2, Baseline, Avx2, Avx512 };
// Limits the codecs to `widest` (they never use what the processor lacks) for every thread;
// returns the previous limit.
Utf8Vectors LimitUtf8Vectors(Utf8Vectors widest);
// The widest width whose paths all run on this processor, whatever the limit: a limit wider than
// it runs the paths of this one.
Utf8Vectors ProcessorUtf8Vectors();

// The UTF-16 form of UTF-8 text.
std::u16string Utf8ToUtf16(std::string_view bytes);
// The UTF-8 form of UTF-16 text.
std::string Utf16ToUtf8(std::u16string_view units);
// The UTF-16 form of OS text; Utf16ToOsText gives the same bytes back.
std::u16string OsTextToUtf16(std::string_view bytes);
// The OS text of UTF-16 text (escaped bytes restored).
std::string Utf16ToOsText(std::u16string_view units);

} // namespace kestrix::platform
