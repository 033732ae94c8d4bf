// Wildcard matching without recursion.
//
// The pattern is compiled once into items: a literal unit, a single wildcard ('?') or a run of a
// set ('*' or '[...]'). Only runs branch. The search walks the items in order, each stretch of
// literals between two wildcards compared at once, four units to a word, and pushes one
// frame per run it enters, holding the run's start and the end it currently tries; the ends are
// tried from the longest down, which gives the greedy, earliest-run-first result of a
// backtracking matcher. Whether the rest of the pattern can match from a text position depends
// on nothing else, so when a run's frame runs out of ends, every position it covered is recorded
// as a dead start for that run (one bit per text position and run, kept only once a run failed);
// later attempts stop there at once. Each run item thus scans each text position at most once,
// and the frame stack is never deeper than the number of runs. A run with no run after it can
// only end where the rest of the pattern leaves just room, so it tries that one end. Frames and
// dead starts live on the stack for file-name-sized texts and patterns with few runs.
//
// A pattern without sets needs no search: between its '*' lie stretches of a fixed length, and the
// greedy result puts each stretch at the last place after which the stretches behind it still fit.
// Placing them from the right, each at its last place before the one placed after it, gives
// exactly those places in one scan of the text.
//
// Each thread keeps its compiled patterns in a table of its own, found by the caller's buffer and
// else by a hash of the pattern's text, so that a thread matching against a list of patterns finds
// each without a lock. The table grows with the list; only past its memory bound does it drop
// patterns, one for each new one.
#include "core/wildcard.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrix {
namespace {

using TItem = TWildcardPattern::TItem;

// kAny is the run of '*', which admits every unit of a text cut at its first 0.
enum EItemKind : uint8_t { kLiteral, kOne, kRun, kAny };

// Units 0 .. 127 one bit each, with a flag for every unit above 127.
struct TUnitSet {
  uint64_t bits[2] = {0, 0};
  bool high = false;

  void Add(unsigned char unit) { bits[unit / 64] |= uint64_t{1} << (unit % 64); }
  bool Has(unsigned char unit) const { return ((bits[unit / 64] >> (unit % 64)) & 1) != 0; }
};

bool Contains(const TItem& run, char16_t unit) {
  if (unit >= 128)
    return run.setHasHigh;
  return ((run.set[unit / 64] >> (unit % 64)) & 1) != 0;
}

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

// The four units at `units` as one word.
uint64_t FourUnits(const char16_t* units) {
  uint64_t word;
  std::memcpy(&word, units, sizeof word);
  return word;
}

// Whether the n units at a and b are the same: four at a time, the last four read again when n is
// not a multiple of four.
[[gnu::always_inline]] inline bool SameUnits(const char16_t* a, const char16_t* b, size_t n) {
  if (n < 4) {
    // A loop, where std::equal would call memcmp for these few units.
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i])
        return false;
    return true;
  }
  for (size_t i = 0; i + 4 < n; i += 4)
    if (FourUnits(a + i) != FourUnits(b + i))
      return false;
  return FourUnits(a + n - 4) == FourUnits(b + n - 4);
}

// One run being tried: it started at `start`, currently ends at `end` and will try every end
// down to `start`; `last` is the longest end it tried first. A run with a fixed rest tries one end
// only (`single`).
struct TFrame {
  const TItem* item;
  int32_t start;
  int32_t end;
  int32_t last;
  bool single;
};

// Storage of `count` elements: on the stack up to kInline, else one heap block.
template <typename T, size_t kInline> class TScratch {
public:
  explicit TScratch(size_t count)
      : mHeap(count > kInline ? std::make_unique<T[]>(count) : nullptr),
        mData(mHeap ? mHeap.get() : mInline) {}
  T* Data() { return mData; }

private:
  T mInline[kInline];
  std::unique_ptr<T[]> mHeap;
  T* mData;
};

constexpr size_t kInlineFrames = 16;
constexpr size_t kInlineDeadWords = 64;

// Matches a text whose first `head` and last `tail` units are known to equal the pattern's
// literals before its first wildcard and after its last one: the search covers the items and the
// units between those.
class TMatcher {
public:
  TMatcher(std::u16string_view text, const std::vector<TItem>& items, const char16_t* units,
           size_t runCount, size_t head, size_t tail)
      : mText(text.data()), mLength(static_cast<int32_t>(text.size() - tail)),
        mTextLength(static_cast<int32_t>(text.size())), mHead(static_cast<int32_t>(head)),
        mBegin(items.data()), mEnd(items.data() + items.size() - tail), mUnits(units),
        mWordsPerRun(text.size() / 64 + 1), mDeadWords(runCount * mWordsPerRun), mFrames(runCount),
        mDead(mDeadWords) {}

  bool Match(TWildcardPart* parts);

private:
  bool Descend(const TItem*& item, int32_t& pos);
  bool Backtrack(const TItem*& item, int32_t& pos);
  void CollectParts(TWildcardPart* parts) const;

  bool AllInSet(const TItem& run, int32_t from, int32_t to) const {
    for (int32_t pos = from; pos < to; ++pos)
      if (!Contains(run, mText[pos]))
        return false;
    return true;
  }

  // The longest end of the run from `start`: as far as its set admits the units, and short of
  // ends beyond a dead start, which are dead as well (the run from there tried them all). '*'
  // admits every unit, so before any run failed it reaches the end of the search.
  int32_t LongestEnd(const TItem& run, int32_t start) const {
    if (run.kind == kAny && !mDeadKnown)
      return mLength;
    int32_t end = start;
    while (end < mLength && Contains(run, mText[end]) && !IsDead(run, end + 1))
      ++end;
    return end;
  }

  // The longest end of the run from `start` up to `end` after which the literal that follows the
  // run can match: at an end where the text holds another unit, the rest fails at once.
  int32_t EndBeforeLiteral(const TItem* run, int32_t start, int32_t end) const {
    const TItem* const next = run + 1;
    if (next == mEnd || next->kind != kLiteral)
      return end;
    while (end > start && (end == mLength || mText[end] != next->unit))
      --end;
    return end;
  }

  bool IsDead(const TItem& run, int32_t pos) const {
    if (!mDeadKnown)
      return false;
    const size_t bit = static_cast<size_t>(pos);
    return ((mDeadBits[run.run * mWordsPerRun + bit / 64] >> (bit % 64)) & 1) != 0;
  }
  void AddDead(const TFrame& frame);

  const char16_t* mText;
  // Where the search ends: before the literal tail.
  int32_t mLength;
  int32_t mTextLength;
  int32_t mHead;
  const TItem* mBegin;
  const TItem* mEnd;
  // The unit of each item, as the pattern keeps them.
  const char16_t* mUnits;
  size_t mWordsPerRun;
  size_t mDeadWords;
  TScratch<TFrame, kInlineFrames> mFrames;
  TScratch<uint64_t, kInlineDeadWords> mDead;
  TFrame* mFrameBase = mFrames.Data();
  size_t mFrameCount = 0;
  uint64_t* mDeadBits = mDead.Data();
  // Whether the dead starts were cleared: done when the first run fails.
  bool mDeadKnown = false;
};

bool TMatcher::Match(TWildcardPart* parts) {
  const TItem* item = mBegin + mHead;
  int32_t pos = mHead;
  for (;;) {
    if (Descend(item, pos)) {
      if (parts != nullptr)
        CollectParts(parts);
      return true;
    }
    if (!Backtrack(item, pos))
      return false;
  }
}

// Follows the items from (item, pos), entering each run at its longest end, until the pattern
// is used up (a match when the text is too) or an item fails.
bool TMatcher::Descend(const TItem*& item, int32_t& pos) {
  for (;; ++item) {
    if (item == mEnd)
      return pos == mLength;
    const TItem& current = *item;
    // The literals up to the next wildcard at once: they end before the last wildcard's end.
    if (current.kind == kLiteral) {
      const auto count = static_cast<int32_t>(current.literals);
      if (count > mLength - pos ||
          !SameUnits(mText + pos, mUnits + (item - mBegin), static_cast<size_t>(count)))
        return false;
      pos += count;
      item += count - 1;
      continue;
    }
    if (current.kind == kOne) {
      if (pos >= mLength)
        return false;
      ++pos;
      continue;
    }
    if (IsDead(current, pos))
      return false;
    if (current.fixedRest >= 0) {
      const int32_t end = mTextLength - current.fixedRest;
      if (end < pos)
        return false;
      if (current.kind == kAny || AllInSet(current, pos, end)) {
        mFrameBase[mFrameCount++] = {item, pos, end, end, true};
        pos = end;
        continue;
      }
    }
    const int32_t end = LongestEnd(current, pos);
    const int32_t tried = EndBeforeLiteral(item, pos, end);
    mFrameBase[mFrameCount++] = {item, pos, tried, end, false};
    pos = tried;
  }
}

// Sets the bits from..to (both included), a word at a time.
void SetBits(uint64_t* bits, size_t from, size_t to) {
  const size_t first = from / 64;
  const size_t last = to / 64;
  const uint64_t low = ~uint64_t{0} << (from % 64);
  const uint64_t high = ~uint64_t{0} >> (63 - to % 64);
  if (first == last) {
    bits[first] |= low & high;
    return;
  }
  bits[first] |= low;
  std::fill(bits + first + 1, bits + last, ~uint64_t{0});
  bits[last] |= high;
}

void TMatcher::AddDead(const TFrame& frame) {
  if (!mDeadKnown) {
    std::fill_n(mDeadBits, mDeadWords, uint64_t{0});
    mDeadKnown = true;
  }
  SetBits(mDeadBits + frame.item->run * mWordsPerRun, static_cast<size_t>(frame.start),
          static_cast<size_t>(frame.last));
}

// Moves the innermost run that still has a shorter end to it and returns where to go on from;
// runs without one are recorded as dead and dropped. False when no run is left.
bool TMatcher::Backtrack(const TItem*& item, int32_t& pos) {
  while (mFrameCount > 0) {
    TFrame& frame = mFrameBase[mFrameCount - 1];
    if (frame.end > frame.start && !frame.single) {
      frame.end = EndBeforeLiteral(frame.item, frame.start, frame.end - 1);
      item = frame.item + 1;
      pos = frame.end;
      return true;
    }
    // The outermost run's dead starts would serve no later attempt.
    if (mFrameCount > 1)
      AddDead(frame);
    --mFrameCount;
  }
  return false;
}

// The walk starts after the literal head. A run's part starts where the walk stands, which is where
// the run was entered; its end is read alone, as it was written, so that the read is served from
// the store just made.
void TMatcher::CollectParts(TWildcardPart* parts) const {
  int32_t pos = mHead;
  const TFrame* frame = mFrameBase;
  for (const TItem* item = mBegin + mHead; item != mEnd; ++item) {
    if (item->kind == kLiteral) {
      pos += static_cast<int32_t>(item->literals);
      item += item->literals - 1;
      continue;
    }
    if (item->kind == kOne) {
      *parts++ = {pos, pos + 1};
      ++pos;
      continue;
    }
    const int32_t end = frame->end;
    *parts++ = {pos, end};
    pos = end;
    ++frame;
  }
}

// Whether the text starts with the units.
bool StartsWith(std::u16string_view text, const std::u16string& units) {
  return text.size() >= units.size() && SameUnits(text.data(), units.data(), units.size());
}

// Whether the text ends with the units.
bool EndsWith(std::u16string_view text, const std::u16string& units) {
  return text.size() >= units.size() &&
         SameUnits(text.data() + text.size() - units.size(), units.data(), units.size());
}

// The high bit of each of the four units at `units` that is 0 (and maybe of units after such a
// unit): nonzero exactly when one of them is 0.
uint64_t ZeroUnitBits(const char16_t* units) {
  constexpr uint64_t kOnes = 0x0001000100010001;
  constexpr uint64_t kHighBits = 0x8000800080008000;
  const uint64_t word = FourUnits(units);
  return (word - kOnes) & ~word & kHighBits;
}

// The units before the first 0 unit. Eight units are tested a step, as two independent words; the
// last step ends at the text's end and may test some units again.
size_t LengthBeforeZero(std::u16string_view text) {
  const char16_t* const units = text.data();
  const size_t size = text.size();
  size_t from = 0;
  if (size >= 8) {
    for (;; from += 8) {
      from = std::min(from, size - 8);
      if ((ZeroUnitBits(units + from) | ZeroUnitBits(units + from + 4)) != 0)
        break;
      if (from == size - 8)
        return size;
    }
  }
  while (from < size && units[from] != 0)
    ++from;
  return from;
}

// Matches a text that has the pattern's literal head and tail, with its bookkeeping on the stack;
// kept apart so that a text rejected by those checks sets none of it up.
[[gnu::noinline]] bool MatchItems(std::u16string_view text, const std::vector<TItem>& items,
                                  const char16_t* units, size_t runCount, size_t head, size_t tail,
                                  TWildcardPart* parts) {
  TMatcher matcher(text, items, units, runCount, head, tail);
  return matcher.Match(parts);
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

// Whether the stretch, whose units are `units` (0 for a '?'), matches the text at `at`; the text
// holds no 0 unit, so a '?' takes any.
[[gnu::always_inline]] inline bool Fits(const TStretch& stretch, const char16_t* units,
                                        const char16_t* at) {
  if (!stretch.hasOne)
    return SameUnits(at, units, stretch.length);
  for (uint32_t i = 0; i < stretch.length; ++i)
    if (units[i] != 0 && units[i] != at[i])
      return false;
  return true;
}

// The high bit of each of the four units of the word that is 0, exactly (no carry between units).
uint64_t ZeroUnitsExactly(uint64_t word) {
  constexpr uint64_t kLowBits = 0x7FFF7FFF7FFF7FFF;
  return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

// The last position in [low, high] where the text holds the unit, four units a step; -1 when
// there is none.
int32_t LastUnit(const char16_t* text, int32_t low, int32_t high, char16_t unit) {
  const uint64_t units = unit * uint64_t{0x0001000100010001};
  for (; high - 3 >= low; high -= 4) {
    const uint64_t found = ZeroUnitsExactly(FourUnits(text + high - 3) ^ units);
    if (found != 0)
      return high - 3 + (63 - std::countl_zero(found)) / 16;
  }
  for (; high >= low; --high)
    if (text[high] == unit)
      return high;
  return -1;
}

// The last place in [low, high] where the stretch matches the text; -1 when there is none. The
// places are those where its first literal (its anchor) lies.
int32_t LastPlace(const TStretch& stretch, const char16_t* units, const char16_t* text, int32_t low,
                  int32_t high) {
  if (stretch.anchor < 0)
    return high >= low ? high : -1;
  const char16_t unit = units[stretch.anchor];
  for (int32_t at = high; at >= low; --at) {
    at = LastUnit(text + stretch.anchor, low, at, unit);
    if (at < 0 || Fits(stretch, units, text + at))
      return at;
  }
  return -1;
}

// The parts of the '?' of the stretch placed at `at`.
void AddOnes(const TStretch& stretch, const char16_t* units, int32_t at, TWildcardPart* parts) {
  if (!stretch.hasOne)
    return;
  TWildcardPart* part = parts + stretch.firstPart;
  for (uint32_t i = 0; i < stretch.length; ++i) {
    const int32_t pos = at + static_cast<int32_t>(i);
    if (units[i] == 0)
      *part++ = {pos, pos + 1};
  }
}

// A compiled pattern that a thread keeps and the hash of its text.
struct TCachedPattern {
  uint64_t hash = 0;
  std::unique_ptr<const TWildcardPattern> compiled;
};

// The hash of the text's `length` bytes, eight at a time, each word multiplied in and its high
// bits folded down, so that a short pattern takes a few steps.
uint64_t HashOf(const char* text, size_t length) {
  constexpr uint64_t kFactor = 0x9E3779B97F4A7C15;
  uint64_t hash = length * kFactor;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    hash = (hash ^ word) * kFactor;
    hash ^= hash >> 29;
  }
  uint64_t rest = 0;
  for (size_t shift = 0; i < length; ++i, shift += 8)
    rest |= uint64_t{static_cast<unsigned char>(text[i])} << shift;
  hash = (hash ^ rest) * kFactor;
  return hash ^ (hash >> 32);
}

// Whether the n bytes at a and b are the same, one at a time: the first byte that differs ends
// the comparison, so a text that ends with its 0 before the other is not read further.
bool SameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return false;
  return true;
}

// Whether the eight bytes at `bytes` lie within one page.
bool WithinPage(const char* bytes) {
  constexpr uintptr_t kPageSize = 4096;
  return (reinterpret_cast<uintptr_t>(bytes) & (kPageSize - 1)) <= kPageSize - 8;
}

// The eight bytes at `bytes`, which lie within one page but may run past the end of the text they
// start in: a page is mapped as a whole, so the read cannot fault, and the bytes past the text's
// end, which the caller masks off, are hidden from the sanitizers, which would report them.
using TUnalignedWord [[gnu::may_alias, gnu::aligned(1)]] = uint64_t;
[[gnu::no_sanitize_address, gnu::no_sanitize_thread]] uint64_t WordAt(const char* bytes) {
  return *reinterpret_cast<const TUnalignedWord*>(bytes);
}

// Whether the text is the stored one of `length` bytes, compared with its 0 eight bytes a step.
// Only a step whose words lie each within a page is taken a word at a time; within it, the first
// byte where the text differs (its 0 byte, if it is shorter) decides, whatever bytes follow.
[[gnu::always_inline]] inline bool SameText(const char* stored, size_t length, const char* text) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  const size_t n = length + 1;
  for (size_t i = 0; i < n; i += 8) {
    if (!WithinPage(text + i) || !WithinPage(stored + i))
      return SameBytes(stored + i, text + i, n - i);
    const size_t left = n - i;
    const uint64_t mask = left >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * left)) - 1;
    if (((WordAt(text + i) ^ WordAt(stored + i)) & mask) != 0)
      return false;
  }
  return true;
}

// The memory a thread may keep compiled patterns in, several thousand file-name patterns; a table
// is at most half full.
constexpr size_t kMostKeptBytes = size_t{4} << 20;
constexpr size_t kFirstSlots = 16;
// The caller's buffers that a thread remembers by their address, each in one of two slots: at
// first 512, later twice the slots of patterns.
constexpr size_t kFirstRecentBuffers = 512;
// How many remembered buffers a new one may move on to their other slot.
constexpr int kMostMoves = 16;

// A caller's buffer that held a pattern's text when the thread looked it up, and the pattern, which
// the table kept while it dropped no pattern: the record serves only while the table's count of
// drops is still `drops`. It also names the record and the pattern that the caller looked up after
// this one the last time, which a caller cycling through a list looks up next; the record there
// may since have moved, and is checked as any other.
struct TRecentBuffer {
  const char* text = nullptr;
  const TWildcardPattern* compiled = nullptr;
  uint64_t drops = 0;
  const TWildcardPattern* nextCompiled = nullptr;
  size_t next = 0;
};

// The two slots where a buffer may be remembered, from two products of its address, among the
// 2^(64 - shift) slots.
struct TRecentSlots {
  TRecentSlots(const char* text, int shift) {
    const auto address = reinterpret_cast<uintptr_t>(text);
    first = static_cast<size_t>((address * 0x9E3779B97F4A7C15) >> shift);
    second = static_cast<size_t>((address * 0xC2B2AE3D27D4EB4F) >> shift);
  }
  size_t Other(size_t slot) const { return slot == first ? second : first; }

  size_t first;
  size_t second;
};

// The memory a kept pattern takes: itself, its heap blocks, and its share of the slots of patterns
// and of buffers.
size_t KeptBytes(const TWildcardPattern& compiled) {
  return sizeof(TWildcardPattern) + compiled.HeapBytes() + 2 * sizeof(TCachedPattern) +
         4 * sizeof(TRecentBuffer);
}

// The patterns one thread compiled, open addressing on the hash of their text. The table grows
// with the patterns the thread uses, so that a list of any length cycled through stays compiled,
// up to kMostKeptBytes; past that, each new pattern drops one kept pattern chosen at random, so
// that a longer list still finds a share of its patterns compiled that shrinks with its length,
// instead of none. A caller's list of patterns usually lies in buffers that stay where they are,
// so the entry a buffer gave is remembered by the buffer's address as well, in one of two slots
// (a buffer whose slots are taken moves one of the buffers there to its other slot, as far as that
// goes), and tried first as long as the table drops no pattern; its text is compared all the same,
// so a buffer that was rewritten between calls is looked up again.
class TThreadPatterns {
public:
  // The buffer of the last call first, which serves a caller matching many texts against one
  // pattern without finding the slots.
  [[gnu::always_inline]] const TWildcardPattern& Find(const char* text) {
    if (Serves(mLast, text))
      return *mLast.compiled;
    if (mPrevious != nullptr) {
      TRecentBuffer& predicted = mRecent[mPrevious->next];
      if (Serves(predicted, text)) {
        Follow(predicted);
        return *predicted.compiled;
      }
    }
    const TRecentSlots slots(text, mRecentShift);
    TRecentBuffer& first = mRecent[slots.first];
    TRecentBuffer& recent = first.text == text ? first : mRecent[slots.second];
    if (Serves(recent, text)) {
      Follow(recent);
      return *recent.compiled;
    }
    return FindByText(text);
  }

  // How many patterns the thread compiled.
  uint64_t Compiled() const { return mCompiled; }

private:
  size_t Mask() const { return mSlots.size() - 1; }

  // Whether the record gives the pattern of the text: its buffer, a pattern still kept, and the
  // same text.
  [[gnu::always_inline]] bool Serves(const TRecentBuffer& buffer, const char* text) const {
    if (buffer.text != text || buffer.drops != mDrops)
      return false;
    const std::string& stored = buffer.compiled->Text();
    return SameText(stored.c_str(), stored.size(), text);
  }

  // Makes the record the last one, notes it as the one that followed the record before, and
  // brings in what the caller looked up after it the last time: that record and its pattern,
  // whose lines a list too long for the processor's first cache would otherwise wait for, one
  // after the other, at the next call.
  [[gnu::always_inline]] void Follow(TRecentBuffer& recent) {
    const auto index = static_cast<size_t>(&recent - mRecent.data());
    if (mPrevious != nullptr && mPrevious->next != index) {
      mPrevious->next = index;
      mPrevious->nextCompiled = recent.compiled;
    }
    mPrevious = &recent;
    mLast = recent;
    __builtin_prefetch(&mRecent[recent.next]);
    __builtin_prefetch(recent.nextCompiled);
  }

  // The entry of the text, found or added, remembered for the buffer.
  [[gnu::noinline]] const TWildcardPattern& FindByText(const char* text) {
    const TWildcardPattern& compiled = *mSlots[SlotOf(text)].compiled;
    mLast = {text, &compiled, mDrops};
    Remember(mLast, TRecentSlots(text, mRecentShift));
    mPrevious = nullptr;
    return compiled;
  }

  // Forgets what the buffer held before and puts it in a free one of its slots, else in its first
  // slot, and the buffer that was there in its own other slot, and so on; the last one moved may
  // be forgotten.
  void Remember(TRecentBuffer buffer, TRecentSlots slots) {
    for (const size_t slot : {slots.first, slots.second})
      if (mRecent[slot].text == buffer.text)
        mRecent[slot] = {};
    const bool secondFree =
        mRecent[slots.first].text != nullptr && mRecent[slots.second].text == nullptr;
    size_t slot = secondFree ? slots.second : slots.first;
    for (int move = 0; move < kMostMoves && mRecent[slot].text != nullptr; ++move) {
      std::swap(buffer, mRecent[slot]);
      slot = TRecentSlots(buffer.text, mRecentShift).Other(slot);
    }
    mRecent[slot] = buffer;
  }

  // The slot of the text's pattern, found or added.
  size_t SlotOf(const char* text) {
    const size_t length = std::strlen(text);
    const uint64_t hash = HashOf(text, length);
    size_t slot = hash & Mask();
    for (; mSlots[slot].compiled != nullptr; slot = (slot + 1) & Mask()) {
      const TCachedPattern& entry = mSlots[slot];
      const std::string& stored = entry.compiled->Text();
      if (entry.hash == hash && stored.size() == length && SameText(stored.c_str(), length, text))
        return slot;
    }
    return Add(hash, text);
  }

  size_t Add(uint64_t hash, const char* text) {
    auto compiled = std::make_unique<const TWildcardPattern>(text);
    const size_t bytes = KeptBytes(*compiled);
    while (mCount > 0 && mKeptBytes + bytes > kMostKeptBytes)
      DropOne();
    if (2 * (mCount + 1) > mSlots.size())
      Grow();
    size_t slot = hash & Mask();
    while (mSlots[slot].compiled != nullptr)
      slot = (slot + 1) & Mask();
    mSlots[slot] = {hash, std::move(compiled)};
    ++mCount;
    ++mCompiled;
    mKeptBytes += bytes;
    return slot;
  }

  // Drops the pattern of a slot chosen at random, or of the next slot that holds one.
  void DropOne() {
    mRandom ^= mRandom << 13;
    mRandom ^= mRandom >> 7;
    mRandom ^= mRandom << 17;
    size_t slot = mRandom & Mask();
    while (mSlots[slot].compiled == nullptr)
      slot = (slot + 1) & Mask();
    mKeptBytes -= KeptBytes(*mSlots[slot].compiled);
    --mCount;
    ++mDrops;
    Erase(slot);
  }

  // Empties the slot and moves back each entry after it that would no longer be found past the
  // hole, so that every entry stays reachable from its own first slot.
  void Erase(size_t slot) {
    size_t hole = slot;
    for (size_t next = (hole + 1) & Mask(); mSlots[next].compiled != nullptr;
         next = (next + 1) & Mask()) {
      const size_t home = mSlots[next].hash & Mask();
      if (((next - home) & Mask()) >= ((next - hole) & Mask())) {
        mSlots[hole] = std::move(mSlots[next]);
        hole = next;
      }
    }
    mSlots[hole] = {};
  }

  // Doubles the table, and the buffers' slots with it once they are fewer than twice its slots.
  void Grow() {
    std::vector<TCachedPattern> old(2 * mSlots.size());
    old.swap(mSlots);
    for (TCachedPattern& entry : old) {
      if (entry.compiled == nullptr)
        continue;
      size_t slot = entry.hash & Mask();
      while (mSlots[slot].compiled != nullptr)
        slot = (slot + 1) & Mask();
      mSlots[slot] = std::move(entry);
    }
    if (mRecent.size() >= 2 * mSlots.size())
      return;
    mPrevious = nullptr;
    mRecent.assign(2 * mSlots.size(), {});
    mRecentShift = 64 - std::countr_zero(mRecent.size());
  }

  TRecentBuffer mLast;
  // The record of the last call's buffer, while no record moved since.
  TRecentBuffer* mPrevious = nullptr;
  std::vector<TRecentBuffer> mRecent = std::vector<TRecentBuffer>(kFirstRecentBuffers);
  int mRecentShift = 64 - std::countr_zero(kFirstRecentBuffers);
  std::vector<TCachedPattern> mSlots = std::vector<TCachedPattern>(kFirstSlots);
  size_t mCount = 0;
  size_t mKeptBytes = 0;
  uint64_t mCompiled = 0;
  uint64_t mDrops = 0;
  uint64_t mRandom = 0x9E3779B97F4A7C15;
};

TThreadPatterns& ThreadPatterns() {
  thread_local TThreadPatterns own;
  return own;
}

} // namespace

const TWildcardPattern& TWildcardPattern::SCompiled(const char* pattern) {
  return ThreadPatterns().Find(pattern != nullptr ? pattern : "");
}

uint64_t TWildcardPattern::SCompiledByThisThread() {
  return ThreadPatterns().Compiled();
}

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

// The region between the head and the tail starts with the first stretch and ends with the last;
// those between are placed from the right, each at its last place before the one after it, and
// each '*' takes what lies between the stretches around it. The minimum length leaves room for
// every stretch.
bool TWildcardPattern::MatchStretches(std::u16string_view text, TWildcardPart* parts) const {
  const char16_t* const units = mUnits.data();
  const TStretch* const first = mStretches.data();
  const TStretch* const last = first + mStretches.size() - 1;
  const auto from = static_cast<int32_t>(mLiteralHead.size());
  const auto to = static_cast<int32_t>(text.size() - mLiteralTail.size());
  if (first == last) {
    if (to - from != static_cast<int32_t>(first->length) ||
        !Fits(*first, units + first->item, text.data() + from))
      return false;
    if (parts != nullptr)
      AddOnes(*first, units + first->item, from, parts);
    return true;
  }
  const int32_t lastAt = to - static_cast<int32_t>(last->length);
  if (!Fits(*first, units + first->item, text.data() + from) ||
      !Fits(*last, units + last->item, text.data() + lastAt))
    return false;
  const int32_t low = from + static_cast<int32_t>(first->length);
  int32_t end = lastAt;
  for (const TStretch* stretch = last - 1; stretch != first; --stretch) {
    const auto length = static_cast<int32_t>(stretch->length);
    const int32_t at = LastPlace(*stretch, units + stretch->item, text.data(), low, end - length);
    if (at < 0)
      return false;
    if (parts != nullptr) {
      parts[stretch[1].firstPart - 1] = {at + length, end};
      AddOnes(*stretch, units + stretch->item, at, parts);
    }
    end = at;
  }
  if (parts != nullptr) {
    parts[first[1].firstPart - 1] = {low, end};
    AddOnes(*first, units + first->item, from, parts);
    AddOnes(*last, units + last->item, lastAt, parts);
  }
  return true;
}

bool TWildcardPattern::Match(std::u16string_view text, TWildcardPart* parts) const {
  if (mText.empty())
    return false;
  // The head has no 0 unit, so the text starts with it exactly when its part before a 0 does;
  // most texts that do not match fail here, before the text is measured.
  if (!StartsWith(text, mLiteralHead))
    return false;
  text = text.substr(0, LengthBeforeZero(text));
  // Positions are int32, as the lengths of TString are.
  if (text.size() > static_cast<size_t>(INT32_MAX) || text.size() < mMinimumLength ||
      !EndsWith(text, mLiteralTail))
    return false;
  // Without a wildcard the head is the whole pattern.
  if (mPartCount == 0)
    return text.size() == mLiteralHead.size();
  // A lone '*' between the head and the tail takes every unit between them.
  if (mPartCount == 1 && mItems[mLiteralHead.size()].kind == kAny) {
    if (parts != nullptr)
      parts[0] = {static_cast<int32_t>(mLiteralHead.size()),
                  static_cast<int32_t>(text.size() - mLiteralTail.size())};
    return true;
  }
  if (!mStretches.empty())
    return MatchStretches(text, parts);
  return MatchItems(text, mItems, mUnits.data(), mRunCount, mLiteralHead.size(),
                    mLiteralTail.size(), parts);
}

bool TWildcardPattern::Match(std::u16string_view text, std::vector<TWildcardPart>& parts) const {
  // A file name's few parts go to the stack first, so that a text that does not match leaves the
  // vector alone but for clearing it.
  constexpr size_t kInlineParts = 8;
  if (mPartCount > kInlineParts) {
    parts.resize(mPartCount);
    if (Match(text, parts.data()))
      return true;
    parts.clear();
    return false;
  }
  TWildcardPart found[kInlineParts];
  parts.clear();
  if (!Match(text, found))
    return false;
  parts.assign(found, found + mPartCount);
  return true;
}

namespace {

// The unit a literal byte of a pattern matches (see LiteralItem).
char16_t LiteralUnit(char byte) {
  return static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte)));
}

// Whether the byte is certainly a literal of the pattern at the head (before any wildcard or set)
// or the tail (after every one): a ']' may close a set, and a '[' at the head may open one.
bool IsHeadLiteral(char byte) {
  return byte != '*' && byte != '?' && byte != '[';
}
bool IsTailLiteral(char byte) {
  return byte != '*' && byte != '?' && byte != ']';
}

// Whether the units hold the pattern bytes [from, to) as literals somewhere.
bool HoldsLiterals(std::u16string_view units, const char* pattern, size_t from, size_t to) {
  const size_t length = to - from;
  for (size_t at = 0; at + length <= units.size(); ++at) {
    size_t i = 0;
    while (i < length && units[at + i] == LiteralUnit(pattern[from + i]))
      ++i;
    if (i == length)
      return true;
  }
  return false;
}

// Whether the pattern's text alone shows that the text cannot match, without the pattern's
// compiled form: an empty pattern; literals before the first wildcard that the text does not start
// with, or after the last one that the text (up to its first 0 unit) does not end with; or, for a
// pattern "*literals*", literals that the text does not hold. Most patterns of a list fail so for
// most texts, and go without a look-up.
bool FailsAtOnce(std::u16string_view text, const char* pattern) {
  if (pattern[0] == 0)
    return true;
  size_t head = 0;
  for (; pattern[head] != 0 && IsHeadLiteral(pattern[head]); ++head) {
    if (head >= text.size() || text[head] != LiteralUnit(pattern[head]))
      return true;
  }
  const size_t length = std::strlen(pattern);
  if (head == length || !IsTailLiteral(pattern[length - 1])) {
    if (length < 3 || pattern[0] != '*' || pattern[length - 1] != '*')
      return false;
    for (size_t i = 1; i + 1 < length; ++i) {
      if (!IsHeadLiteral(pattern[i]) || !IsTailLiteral(pattern[i]))
        return false;
    }
    return !HoldsLiterals(text.substr(0, LengthBeforeZero(text)), pattern, 1, length - 1);
  }
  const size_t units = LengthBeforeZero(text);
  for (size_t i = 1; i <= length && IsTailLiteral(pattern[length - i]); ++i) {
    if (i > units || text[units - i] != LiteralUnit(pattern[length - i]))
      return true;
  }
  return false;
}

} // namespace

bool MatchWildcardParts(std::u16string_view text, const char* pattern,
                        std::vector<TWildcardPart>& parts) {
  if (FailsAtOnce(text, pattern != nullptr ? pattern : "")) {
    parts.clear();
    return false;
  }
  return TWildcardPattern::SCompiled(pattern).Match(text, parts);
}

} // namespace kestrix
