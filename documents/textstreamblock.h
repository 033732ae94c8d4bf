// What the text form's units share inline, as the reading or writing of every token takes it: the
// byte classes of the read-ahead block, the decoding of one UTF-8 sequence, the tables of kept
// tokens, the steps that pass blanks and words in the block, and the text of a number written.
#pragma once

#include "documents/textnumber.h"
#include "documents/textstream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrix {
namespace textstream {

constexpr bool IsDelimiter(char16_t unit) {
  return unit == u';' || unit == u'=' || unit == u'{' || unit == u'}';
}

constexpr bool IsBlank(char16_t unit) {
  return unit == u' ' || unit == u'\t';
}

// One UTF-8 sequence at `at` (before `end`) as one or two units, as the reader has always taken
// them: the following bytes without a look at their marker bits, a surrogate's own 3-byte form
// as that unit, a 4-byte form as a pair, and "?" for a sequence that gives no unit (a stray
// byte, a 5- or 6-byte form, a 4-byte form outside the planes, a sequence cut by the end).
// Returns the bytes taken.
inline size_t DecodeSequence(const uint8_t* at, const uint8_t* end, char16_t (&units)[2],
                             int32_t& count) {
  const uint8_t first = *at;
  count = 1;
  units[0] = first;
  if (first < 0x80) {
    return 1;
  }
  int32_t following = 0;
  char32_t code = 0;
  if ((first & 0xE0) == 0xC0) {
    following = 1;
    code = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    following = 2;
    code = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    following = 3;
    code = first & 0x07;
  } else if ((first & 0xFC) == 0xF8) {
    following = 4;
  } else if ((first & 0xFE) == 0xFC) {
    following = 5;
  }
  units[0] = u'?';
  if (following == 0) {
    return 1;
  }
  if (end - at <= following) {
    return static_cast<size_t>(end - at);
  }
  for (int32_t i = 1; i <= following; ++i) {
    code = (code << 6) | (at[i] & 0x3F);
  }
  if (following <= 2) {
    units[0] = static_cast<char16_t>(code);
  } else if (following == 3 && code >= 0x10000 && code <= 0x10FFFF) {
    units[0] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    count = 2;
  }
  return static_cast<size_t>(following) + 1;
}

// Byte classes of the plain ASCII bytes the scanners pass over at once.
enum : uint8_t {
  KByteWord = 1,   // part of a word
  KByteQuoted = 2, // part of a quoted text as it stands
};

constexpr std::array<uint8_t, 256> SByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int32_t byte = 0; byte < 0x80; ++byte) {
    const auto unit = static_cast<char16_t>(byte);
    const bool lineEnd = unit == u'\n' || unit == u'\r';
    classes[byte] =
        static_cast<uint8_t>((lineEnd || IsBlank(unit) || IsDelimiter(unit) ? 0 : KByteWord) |
                             (lineEnd || unit == u'"' || unit == u'\\' ? 0 : KByteQuoted));
  }
  return classes;
}
inline constexpr std::array<uint8_t, 256> KByteClasses = SByteClasses();

// The kept token of a table of kept names (a power of two long) that equals the token (`found`
// set), or the slot for it: the first of the few slots its hash gives that is free or, when none
// is, the first.
template <class T, size_t N>
T& KeptSlotOf(std::array<T, N>& table, std::string_view token, bool& found) {
  static_assert((N & (N - 1)) == 0);
  constexpr size_t KProbes = 4;
  size_t hash = token.size();
  for (const char byte : token) {
    hash = hash * 31 + static_cast<uint8_t>(byte);
  }
  hash ^= hash >> 7;
  T* free = nullptr;
  for (size_t i = 0; i < KProbes; ++i) {
    T& slot = table[(hash + i) & (N - 1)];
    found = !token.empty() && slot.token == token;
    if (found) {
      return slot;
    }
    if (free == nullptr && slot.token.empty()) {
      free = &slot;
    }
  }
  return free != nullptr ? *free : table[hash & (N - 1)];
}

} // namespace textstream

inline void ATextStream::TakeWordInBlock(size_t stop, size_t terminator) {
  mLine.PassWord(mAt, stop, terminator);
  const uint8_t after = mBlock[terminator];
  if (textstream::IsDelimiter(after)) {
    mPendingDelimiter = after;
    mDelimiterPending = true;
  }
  mAt = terminator + 1;
}

inline size_t ATextStream::SSkipBlanks(const uint8_t* block, size_t at, size_t end,
                                       TLinePlace& line) {
  for (;;) {
    const size_t blanks = at;
    // Byte by byte: the indentation of a document's lines repeats, so the processor predicts
    // where each run ends, and the next token's scan need not wait for the bytes to be compared.
    while (at < end && textstream::IsBlank(block[at])) {
      ++at;
    }
    if (at > blanks) {
      line.BeginAt(blanks);
    }
    if (at == end || block[at] != '\n') {
      return at;
    }
    line.BeginAt(at);
    line.EndAt(at);
    ++at;
  }
}

inline void ATextStream::SkipBlanksInBlock() {
  if (mAfterCarriageReturn || mHasDecodedAhead) {
    return;
  }
  mAt = SSkipBlanks(mBlock.get(), mAt, mBlockEnd, mLine);
}

template <class TKept, size_t N>
const TKept* ATextStream::TakeKnownToken(std::array<TKept, N>& kept, TKept*& slot) {
  bool found = false;
  size_t stop = 0;
  size_t terminator = 0;
  const std::string_view word = WordInBlock(stop, terminator);
  if (!word.empty()) {
    const TKept& known = textstream::KeptSlotOf(kept, word, found);
    if (found) {
      TakeWordInBlock(stop, terminator);
      return &known;
    }
  }
  TKept& known = textstream::KeptSlotOf(kept, Token(), found);
  if (found) {
    ConsumeToken();
    return &known;
  }
  slot = &known;
  return nullptr;
}

inline bool ATextStream::IsAtWordInBlock() {
  if (mTokenReady || mDelimiterPending) {
    return false;
  }
  SkipBlanksInBlock();
  return !mAfterCarriageReturn && !mHasDecodedAhead;
}

} // namespace kestrix
