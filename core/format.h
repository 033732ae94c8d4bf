// Text formatting: SFormat fills the numbered placeholders "$1" ... "$9" of a format text with its
// arguments, TStringBuilder collects text piece by piece in a growable UTF-16 buffer.
//
//   const TString line = SFormat("Copy $1 to $2").AddStringArgument(from)
//                            .AddStringArgument(to).ToString();
//   TStringBuilder text;
//   text.Append("count: ").AppendInt(n).Append(u'.');
//
// Both are values owned by one thread at a time; neither takes a lock. SFormat keeps its own
// copies of the texts added, so the finished text shares no buffer with the caller's strings. The
// placeholders' rules and the builder's capacity: core/design.md.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"

namespace kestrix {

class SFormat {
public:
  // Scans the format for placeholders.
  explicit SFormat(const TString& format);
  // The same with a char format, each byte sign-extended.
  explicit SFormat(const char* format);

  // Adds a copy of the text, in a buffer of its own, as the next argument.
  SFormat& AddStringArgument(const TString& text);
  // Adds the decimal text of the value as the next argument.
  SFormat& AddIntArgument(int32_t value);
  // Adds the decimal text of the value as the next argument.
  SFormat& AddUInt64Argument(uint64_t value);
  // Adds the string itself (sharing its buffer) as the next argument.
  SFormat& PushArgument(const TString& text);
  // Adds a char text, each byte sign-extended, as the next argument.
  SFormat& AddCStringArgument(const char* text);

  // The format with its placeholders filled.
  TString ToString() const;
  // Whether a number from 1 to the highest placeholder number has no placeholder.
  bool HasUnusedNumbers() const;

private:
  // A placeholder at a unit position: its number 1 ... 9, or -1 for "$$".
  struct TPlaceholder {
    int32_t position;
    int32_t number;
  };

  void Scan();

  std::vector<TString> mTexts; // the format, then the arguments
  std::vector<TPlaceholder> mPlaceholders;
  int32_t mHighestNumber = 0;
};

class TStringBuilder {
public:
  // Empty, without storage.
  TStringBuilder() = default;
  // Empty, with room for at least n units.
  explicit TStringBuilder(int32_t capacity);
  // The text of the string.
  explicit TStringBuilder(const TString& text);
  // count units of the string from start, clipped to the string.
  TStringBuilder(const TString& text, int32_t start, int32_t count);
  // The units up to the terminator.
  explicit TStringBuilder(const char16_t* text);
  // The bytes up to the terminator, each sign-extended.
  explicit TStringBuilder(const char* text);
  // The other builder's used units.
  TStringBuilder(const TStringBuilder& other);
  TStringBuilder(TStringBuilder&& other) noexcept;
  TStringBuilder& operator=(const TStringBuilder& other);
  TStringBuilder& operator=(TStringBuilder&& other) noexcept;
  ~TStringBuilder();

  // Grows the storage to at least n units (32 doubled as often as needed); never shrinks it.
  void Reserve(int32_t n);
  // Replaces the content by n units.
  void Assign(const char16_t* units, int32_t n);

  // Appends one unit (a 0 unit too).
  TStringBuilder& Append(char16_t unit);
  // Appends n units, or the units up to the terminator when n < 0.
  TStringBuilder& Append(const char16_t* units, int32_t n);
  // Appends the units up to the terminator.
  TStringBuilder& Append(const char16_t* units) { return Append(units, -1); }
  // Appends the string's text.
  TStringBuilder& Append(const TString& text);
  // Appends the other builder's used units.
  TStringBuilder& Append(const TStringBuilder& other);
  // Appends n bytes, or the bytes up to the terminator when n < 0, each sign-extended.
  TStringBuilder& Append(const char* text, int32_t n);
  // Appends the bytes up to the terminator, each sign-extended.
  TStringBuilder& Append(const char* text) { return Append(text, -1); }
  // Appends the decimal digits of the value, with '-' when negative.
  TStringBuilder& AppendInt(int32_t value);
  // Appends "true" or "false".
  TStringBuilder& AppendBool(bool value);

  // The units in use.
  int32_t Length() const { return mLength; }
  // The units the storage holds.
  int32_t Capacity() const { return mStorage == nullptr ? 0 : mStorage->byteLength / 2; }
  // Whether no unit is in use.
  bool IsEmpty() const { return mLength == 0; }
  // The unit at an index; not checked against the length.
  char16_t CharAt(int32_t index) const { return mStorage->Units()[index]; }
  // The first used unit (not 0-terminated), or null when the length is 0.
  const char16_t* Data() const { return mLength == 0 ? nullptr : mStorage->Units(); }

  // Drops the last n units; n <= Length().
  void RemoveLast(int32_t n) { mLength -= n; }
  // Drops every unit and keeps the storage.
  void Clear() { mLength = 0; }
  // Whether the used units equal the string's text.
  bool Equals(const TString& text) const;
  // Whether the used units equal the other builder's.
  bool Equals(const TStringBuilder& other) const;
  // Whether the other builder holds n units and they equal this builder's first n units.
  bool EqualsPrefix(int32_t n, const TStringBuilder& other) const;
  // Exchanges storage and lengths with the other builder.
  void Swap(TStringBuilder& other) noexcept;

  // The text of the used units, up to the first 0 unit among them.
  TString ToString() const;

private:
  // Reserves room for n more units and returns where they go.
  char16_t* Extend(int32_t n);

  TStringBuffer* mStorage = nullptr;
  int32_t mLength = 0;
};

} // namespace kestrix
