// Wildcard matching without recursion.
//
// The pattern is compiled into items: a literal unit, a single wildcard ('?') or a run of a set
// ('*' or '[...]'). Only runs branch. The search walks the items in order and pushes one frame
// per run it enters, holding the run's start and the end it currently tries; the ends are tried
// from the longest down, which gives the greedy, earliest-run-first result of a backtracking
// matcher. Whether the rest of the pattern can match from a text position depends on nothing
// else, so when a run's frame runs out of ends, every position it covered is recorded as a dead
// start for that run (one bit per text position, kept only for runs that failed); later
// attempts stop there at once. Each run item thus scans each text position at most once, and
// the frame stack is never deeper than the number of runs.
#include "core/wildcard.h"

#include <array>
#include <cstdint>
#include <utility>

namespace kestrix {
namespace {

// Set membership for units 0 .. 127, with entry 128 standing for every unit above 127.
using TUnitSet = std::array<bool, 129>;

bool Contains(const TUnitSet& set, char16_t unit) {
  if (unit == 0)
    return false;
  return unit < 128 ? set[unit] : set[128];
}

enum class EItemKind { kLiteral, kOne, kRun };

struct TItem {
  EItemKind kind;
  char16_t unit;  // kLiteral
  TUnitSet set{}; // kRun
};

TUnitSet AnyUnit() {
  TUnitSet set{};
  set.fill(true);
  set[0] = false;
  return set;
}

void AddRange(TUnitSet& set, unsigned char from, unsigned char to) {
  for (int c = from; c <= to && c < 128; ++c)
    if (c != 0)
      set[c] = true;
}

// Reads the set that starts after the '[' at pattern[open]. Returns the index just past its ']',
// or 0 when the set is not closed.
size_t ReadSet(const char* pattern, size_t open, TUnitSet& set) {
  size_t i = open + 1;
  const bool negated = pattern[i] == '^';
  if (negated)
    ++i;
  TUnitSet members{};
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
  if (negated) {
    for (size_t c = 1; c < set.size(); ++c)
      set[c] = c == 128 || !members[c];
  } else {
    set = members;
  }
  return i + 1;
}

std::vector<TItem> Compile(const char* pattern) {
  std::vector<TItem> items;
  size_t i = 0;
  while (pattern[i] != 0) {
    const char byte = pattern[i];
    if (byte == '*') {
      items.push_back({EItemKind::kRun, 0, AnyUnit()});
      ++i;
      continue;
    }
    if (byte == '?') {
      items.push_back({EItemKind::kOne, 0, {}});
      ++i;
      continue;
    }
    if (byte == '[') {
      TItem run{EItemKind::kRun, 0, {}};
      if (const size_t next = ReadSet(pattern, i, run.set); next != 0) {
        items.push_back(run);
        i = next;
        continue;
      }
    }
    // A pattern byte compares as a signed char widened to 16 bits, so only ASCII can match.
    items.push_back({EItemKind::kLiteral,
                     static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte))),
                     {}});
    ++i;
  }
  return items;
}

// One run being tried: it started at `start`, currently ends at `end` and will try every end
// down to `start`; `last` is the longest end it tried first.
struct TFrame {
  size_t item;
  int32_t start;
  int32_t end;
  int32_t last;
};

// The start positions 0 ... length from which one run cannot lead to a match, one bit each;
// storage is made when the run first fails.
class TDeadStarts {
public:
  bool Contains(int32_t pos) const {
    return !mBits.empty() && ((mBits[static_cast<size_t>(pos) / 64] >> (pos % 64)) & 1) != 0;
  }

  void Add(int32_t first, int32_t last, int32_t length) {
    if (mBits.empty())
      mBits.assign(static_cast<size_t>(length) / 64 + 1, 0);
    for (int32_t pos = first; pos <= last; ++pos)
      mBits[static_cast<size_t>(pos) / 64] |= uint64_t{1} << (pos % 64);
  }

private:
  std::vector<uint64_t> mBits;
};

class TMatcher {
public:
  TMatcher(std::u16string_view text, std::vector<TItem> items)
      : mText(text), mItems(std::move(items)), mDead(mItems.size()) {}

  bool Match(std::vector<TWildcardPart>& parts);

private:
  bool Descend(size_t& item, int32_t& pos);
  bool Backtrack(size_t& item, int32_t& pos);
  void CollectParts(std::vector<TWildcardPart>& parts) const;

  std::u16string_view mText;
  std::vector<TItem> mItems;
  // Per item; used for runs only.
  std::vector<TDeadStarts> mDead;
  std::vector<TFrame> mFrames;
};

bool TMatcher::Match(std::vector<TWildcardPart>& parts) {
  size_t item = 0;
  int32_t pos = 0;
  for (;;) {
    if (Descend(item, pos)) {
      CollectParts(parts);
      return true;
    }
    if (!Backtrack(item, pos))
      return false;
  }
}

// Follows the items from (item, pos), entering each run at its longest end, until the pattern
// is used up (a match when the text is too) or an item fails.
bool TMatcher::Descend(size_t& item, int32_t& pos) {
  const auto length = static_cast<int32_t>(mText.size());
  for (;;) {
    if (item == mItems.size())
      return pos == length;
    const TItem& current = mItems[item];
    if (current.kind == EItemKind::kLiteral) {
      if (pos >= length || mText[pos] != current.unit)
        return false;
      ++item;
      ++pos;
      continue;
    }
    if (current.kind == EItemKind::kOne) {
      if (pos >= length)
        return false;
      ++item;
      ++pos;
      continue;
    }
    const TDeadStarts& dead = mDead[item];
    if (dead.Contains(pos))
      return false;
    // Ends beyond a dead start are dead as well: the run from there tried them all.
    int32_t end = pos;
    while (end < length && Contains(current.set, mText[end]) && !dead.Contains(end + 1))
      ++end;
    mFrames.push_back({item, pos, end, end});
    ++item;
    pos = end;
  }
}

// Moves the innermost run that still has a shorter end to it and returns where to go on from;
// runs without one are recorded as dead and dropped. False when no run is left.
bool TMatcher::Backtrack(size_t& item, int32_t& pos) {
  while (!mFrames.empty()) {
    TFrame& frame = mFrames.back();
    if (frame.end > frame.start) {
      --frame.end;
      item = frame.item + 1;
      pos = frame.end;
      return true;
    }
    mDead[frame.item].Add(frame.start, frame.last, static_cast<int32_t>(mText.size()));
    mFrames.pop_back();
  }
  return false;
}

void TMatcher::CollectParts(std::vector<TWildcardPart>& parts) const {
  parts.clear();
  int32_t pos = 0;
  auto frame = mFrames.begin();
  for (const TItem& item : mItems) {
    if (item.kind == EItemKind::kLiteral) {
      ++pos;
      continue;
    }
    if (item.kind == EItemKind::kOne) {
      parts.push_back({pos, pos + 1});
      ++pos;
      continue;
    }
    parts.push_back({frame->start, frame->end});
    pos = frame->end;
    ++frame;
  }
}

} // namespace

bool MatchWildcardParts(std::u16string_view text, const char* pattern,
                        std::vector<TWildcardPart>& parts) {
  parts.clear();
  if (pattern == nullptr || pattern[0] == 0)
    return false;
  if (const size_t zero = text.find(u'\0'); zero != std::u16string_view::npos)
    text = text.substr(0, zero);
  // Positions are int32, as the lengths of TString are.
  if (text.size() > static_cast<size_t>(INT32_MAX))
    return false;
  TMatcher matcher(text, Compile(pattern));
  return matcher.Match(parts);
}

} // namespace kestrix
