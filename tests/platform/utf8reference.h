// The UTF-8 and OS-text codecs written the plain way, one byte or unit at a time with no fast
// path, which the tests and the fuzz target hold the framework's codecs to: what the codecs must
// write for any input, byte for byte and unit for unit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix::test {

// The UTF-16 form of `bytes`: read as UTF-8 (a maximal ill-formed part becomes one '?', 3-byte
// forms of single surrogates are read), or when `lossless` as OS text (each byte of an ill-formed
// part becomes U+DC00 + byte, surrogate forms count as ill-formed).
inline std::u16string ReferenceDecode(std::string_view bytes, bool lossless) {
  std::u16string units;
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t needed = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x80) {
      units.push_back(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED && lossless ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    char32_t c = lead & (0x7F >> (needed + 1));
    size_t k = 1;
    for (; needed > 0 && k <= needed && i + k < bytes.size(); ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < low || next > high)
        break;
      c = (c << 6) | (next & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    if (needed == 0 || k <= needed) {
      units.push_back(lossless ? static_cast<char16_t>(0xDC00 + lead) : u'?');
      i += lossless ? 1 : k;
      continue;
    }
    i += k;
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
      continue;
    }
    units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
  return units;
}

// The UTF-8 form of `units` (a pair as one 4-byte form, a lone surrogate as its 3-byte form), or
// when `lossless` the OS text, in which a lone U+DC80..U+DCFF is the byte it stands for.
inline std::string ReferenceEncode(std::u16string_view units, bool lossless) {
  std::string bytes;
  const auto put = [&bytes](unsigned value) { bytes.push_back(static_cast<char>(value)); };
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (lossless && c >= 0xDC80 && c <= 0xDCFF) {
      put(c - 0xDC00);
      continue;
    }
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return bytes;
}

} // namespace kestrix::test
