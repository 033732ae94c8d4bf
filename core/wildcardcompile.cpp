// Compiling a wildcard pattern: its items (a literal unit, a single wildcard or a run of a set),
// the literals before its first wildcard and after its last, and, for a pattern without sets, the
// stretches of a fixed length between its '*'.
#include "core/wildcard.h"

#include "core/wildcarditems.h"

#include <cstdint>
#include <vector>

namespace kestrix {
namespace {

using wildcard::EItemKind;
using wildcard::kAny;
using wildcard::kLiteral;
using wildcard::kOne;
using wildcard::kRun;
using wildcard::TItem;

// Units 0 .. 127 one bit each, with a flag for every unit above 127.
struct TUnitSet {
  uint64_t bits[2] = {0, 0};
  bool high = false;

  void Add(unsigned char unit) { bits[unit / 64] |= uint64_t{1} << (unit % 64); }
  bool Has(unsigned char unit) const { return ((bits[unit / 64] >> (unit % 64)) & 1) != 0; }
};

TUnitSet AnyUnit() {
  TUnitSet set;
  set.bits[0] = ~uint64_t{1};
  set.bits[1] = ~uint64_t{0};
  set.high = true;
  return set;
}

void AddRange(TUnitSet& set, unsigned char from, unsigned char to) {
  for (int c = from; c <= to && c < 128; ++c)
    if (c != 0)
      set.Add(static_cast<unsigned char>(c));
}

// Reads the set that starts after the '[' at pattern[open]. Returns the index just past its ']',
// or 0 when the set is not closed.
size_t ReadSet(const char* pattern, size_t open, TUnitSet& set) {
  size_t i = open + 1;
  const bool negated = pattern[i] == '^';
  if (negated)
    ++i;
  TUnitSet members;
  int previous = -1;
  if (pattern[i] == '-')
    previous = static_cast<unsigned char>(pattern[i++]);
  if (previous >= 0)
    AddRange(members, '-', '-');
  if (pattern[i] == ']') {
    previous = ']';
    AddRange(members, ']', ']');
    ++i;
  }
  while (pattern[i] != 0 && pattern[i] != ']') {
    const auto byte = static_cast<unsigned char>(pattern[i]);
    const char after = pattern[i + 1];
    if (byte == '-' && previous >= 0 && after != 0 && after != ']') {
      AddRange(members, static_cast<unsigned char>(previous), static_cast<unsigned char>(after));
      previous = static_cast<unsigned char>(after);
      i += 2;
      continue;
    }
    AddRange(members, byte, byte);
    previous = byte;
    ++i;
  }
  if (pattern[i] != ']')
    return 0;
  if (!negated) {
    set = members;
    return i + 1;
  }
  set = TUnitSet();
  for (unsigned char c = 1; c < 128; ++c)
    if (!members.Has(c))
      set.Add(c);
  set.high = true;
  return i + 1;
}

TItem RunItem(const TUnitSet& set, uint32_t run, EItemKind kind) {
  return {{set.bits[0], set.bits[1]}, set.high, kind, 0, run};
}

// A pattern byte compares as a signed char widened to 16 bits, so only ASCII can match.
TItem LiteralItem(char byte) {
  return {{0, 0},
          false,
          kLiteral,
          static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte))),
          0};
}

std::vector<TItem> Compile(const char* pattern) {
  std::vector<TItem> items;
  uint32_t runs = 0;
  size_t i = 0;
  while (pattern[i] != 0) {
    const char byte = pattern[i];
    if (byte == '*') {
      items.push_back(RunItem(AnyUnit(), runs++, kAny));
      ++i;
      continue;
    }
    if (byte == '?') {
      items.push_back({{0, 0}, false, kOne, 0, 0});
      ++i;
      continue;
    }
    if (byte == '[') {
      TUnitSet set;
      if (const size_t next = ReadSet(pattern, i, set); next != 0) {
        items.push_back(RunItem(set, runs++, kRun));
        i = next;
        continue;
      }
    }
    items.push_back(LiteralItem(byte));
    ++i;
  }
  // A run with no run after it can only end where the rest of the pattern leaves just room.
  int32_t rest = 0;
  uint32_t literals = 0;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    literals = item->kind == kLiteral ? literals + 1 : 0;
    item->literals = literals;
    if (item->kind == kLiteral || item->kind == kOne) {
      rest += rest >= 0 ? 1 : 0;
      continue;
    }
    item->fixedRest = rest;
    rest = -1;
  }
  return items;
}

using TStretch = TWildcardPattern::TStretch;

// The stretches between the literal head and tail, split at each '*'; none when a set lies there
// or the pattern has no wildcard.
std::vector<TStretch> Stretches(const std::vector<TItem>& items, size_t head, size_t tail,
                                size_t partCount) {
  if (partCount == 0)
    return {};
  std::vector<TStretch> stretches;
  uint32_t parts = 0;
  TStretch current{static_cast<uint32_t>(head), 0, -1, 0, false};
  for (size_t i = head; i < items.size() - tail; ++i) {
    const TItem& item = items[i];
    if (item.kind == kRun)
      return {};
    if (item.kind == kAny) {
      stretches.push_back(current);
      current = {static_cast<uint32_t>(i + 1), 0, -1, ++parts, false};
      continue;
    }
    if (item.kind == kOne) {
      current.hasOne = true;
      ++parts;
    } else if (current.anchor < 0) {
      current.anchor = static_cast<int32_t>(current.length);
    }
    ++current.length;
  }
  stretches.push_back(current);
  return stretches;
}

} // namespace

size_t TWildcardPattern::HeapBytes() const {
  return mText.capacity() + 1 +
         (mLiteralHead.capacity() + mLiteralTail.capacity() + mUnits.capacity() + 3) *
             sizeof(char16_t) +
         mItems.capacity() * sizeof(TItem) + mStretches.capacity() * sizeof(TStretch);
}

TWildcardPattern::TWildcardPattern(const char* pattern)
    : mText(pattern != nullptr ? pattern : ""), mItems(Compile(mText.c_str())) {
  for (const TItem& item : mItems) {
    mUnits.push_back(item.kind == kLiteral ? item.unit : 0);
    if (item.kind == kLiteral) {
      ++mMinimumLength;
      mLiteralTail.push_back(item.unit);
      if (mPartCount == 0)
        mLiteralHead.push_back(item.unit);
      continue;
    }
    mRunCount += item.kind == kOne ? 0 : 1;
    mMinimumLength += item.kind == kOne ? 1 : 0;
    mLiteralTail.clear();
    ++mPartCount;
  }
  mStretches = Stretches(mItems, mLiteralHead.size(), mLiteralTail.size(), mPartCount);
}

} // namespace kestrix
