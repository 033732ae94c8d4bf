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
#include "core/wildcard.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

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
  if (n < 4)
    return std::equal(a, a + n, b);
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

void TMatcher::AddDead(const TFrame& frame) {
  if (!mDeadKnown) {
    std::fill_n(mDeadBits, mDeadWords, uint64_t{0});
    mDeadKnown = true;
  }
  uint64_t* const bits = mDeadBits + frame.item->run * mWordsPerRun;
  for (int32_t pos = frame.start; pos <= frame.last; ++pos)
    bits[static_cast<size_t>(pos) / 64] |= uint64_t{1} << (pos % 64);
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

// A compiled pattern and the text it was compiled from.
struct TCachedPattern {
  std::string text;
  std::shared_ptr<const TWildcardPattern> compiled;
};

// Whether the entry holds the pattern text: one pass over both, without measuring the text first.
bool Holds(const TCachedPattern& entry, const char* text) {
  return entry.compiled != nullptr && std::strcmp(entry.text.c_str(), text) == 0;
}

// Finds the pattern's text among the entries; null when none holds it.
template <size_t kCount>
TCachedPattern* Find(std::array<TCachedPattern, kCount>& entries, const char* text) {
  for (TCachedPattern& entry : entries)
    if (Holds(entry, text))
      return &entry;
  return nullptr;
}

constexpr size_t kThreadPatterns = 8;
constexpr size_t kSharedPatterns = 64;

// The patterns compiled for all threads, the oldest replaced first. Made on first use and never
// destroyed, as threads may match while the static objects of the process are destroyed.
struct TSharedPatterns {
  std::mutex lock;
  std::array<TCachedPattern, kSharedPatterns> entries;
  size_t nextVictim = 0;
};

TSharedPatterns& SharedPatterns() {
  static TSharedPatterns* const patterns = new TSharedPatterns;
  return *patterns;
}

// The compiled pattern from the shared cache, compiled and kept there when it is new.
std::shared_ptr<const TWildcardPattern> SharedCompiled(const char* text) {
  TSharedPatterns& shared = SharedPatterns();
  const std::lock_guard<std::mutex> scope(shared.lock);
  if (const TCachedPattern* const entry = Find(shared.entries, text))
    return entry->compiled;
  TCachedPattern& entry = shared.entries[shared.nextVictim];
  shared.nextVictim = (shared.nextVictim + 1) % shared.entries.size();
  entry.text = text;
  entry.compiled = std::make_shared<const TWildcardPattern>(entry.text.c_str());
  return entry.compiled;
}

// The patterns the thread matched with last, the one used last looked at first. Entries are found
// by the pattern's text, so a caller's buffer that is rewritten between calls is looked up again.
struct TThreadPatterns {
  std::array<TCachedPattern, kThreadPatterns> entries;
  TCachedPattern* last = &entries[0];
  size_t nextVictim = 0;
};

TThreadPatterns& ThreadPatterns() {
  thread_local TThreadPatterns own;
  return own;
}

// The compiled pattern when it is not the one the thread used last: kept apart from the check of
// that one, so that the check stays a short call.
[[gnu::noinline]] const TWildcardPattern& LookUp(TThreadPatterns& own, const char* text) {
  if (TCachedPattern* const entry = Find(own.entries, text)) {
    own.last = entry;
    return *entry->compiled;
  }
  TCachedPattern& entry = own.entries[own.nextVictim];
  own.nextVictim = (own.nextVictim + 1) % own.entries.size();
  entry.compiled = SharedCompiled(text);
  entry.text = text;
  own.last = &entry;
  return *entry.compiled;
}

} // namespace

const TWildcardPattern& TWildcardPattern::SCompiled(const char* pattern) {
  const char* const text = pattern != nullptr ? pattern : "";
  TThreadPatterns& own = ThreadPatterns();
  if (Holds(*own.last, text))
    return *own.last->compiled;
  return LookUp(own, text);
}

TWildcardPattern::TWildcardPattern(const char* pattern) : mItems(Compile(pattern ? pattern : "")) {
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
}

bool TWildcardPattern::Match(std::u16string_view text, TWildcardPart* parts) const {
  if (mItems.empty())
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
  return MatchItems(text, mItems, mUnits.data(), mRunCount, mLiteralHead.size(),
                    mLiteralTail.size(), parts);
}

bool TWildcardPattern::Match(std::u16string_view text, std::vector<TWildcardPart>& parts) const {
  parts.resize(mPartCount);
  if (Match(text, parts.data()))
    return true;
  parts.clear();
  return false;
}

bool MatchWildcardParts(std::u16string_view text, const char* pattern,
                        std::vector<TWildcardPart>& parts) {
  return TWildcardPattern::SCompiled(pattern).Match(text, parts);
}

} // namespace kestrix
