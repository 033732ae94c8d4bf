// The compiled patterns each thread keeps.
//
// Each thread keeps its compiled patterns in a table of its own, found by the caller's buffer and
// else by a hash of the pattern's text, so that a thread matching against a list of patterns finds
// each without a lock. The table grows with the list; only past its memory bound does it drop
// patterns, one for each new one.
#include "core/wildcard.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrix {
namespace {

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

} // namespace kestrix
