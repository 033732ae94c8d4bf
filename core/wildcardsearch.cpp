// The search for patterns with sets, without recursion.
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
#include "core/wildcardsearch.h"

#include "core/wildcarditems.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kestrix::wildcard {
namespace {

bool Contains(const TItem& run, char16_t unit) {
  if (unit >= 128)
    return run.setHasHigh;
  return ((run.set[unit / 64] >> (unit % 64)) & 1) != 0;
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

} // namespace

// Matches a text that has the pattern's literal head and tail, with its bookkeeping on the stack;
// kept apart so that a text rejected by those checks sets none of it up.
[[gnu::noinline]] bool MatchItems(std::u16string_view text, const std::vector<TItem>& items,
                                  const char16_t* units, size_t runCount, size_t head, size_t tail,
                                  TWildcardPart* parts) {
  TMatcher matcher(text, items, units, runCount, head, tail);
  return matcher.Match(parts);
}

} // namespace kestrix::wildcard
