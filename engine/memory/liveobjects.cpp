// The table of live engine objects: a bounded window of words per address, claimed and cleared
// by compare-and-exchange.
#include "engine/memory/liveobjects.h"

#include <atomic>

#include "engine/memory/internalerror.h"

namespace kestrix {
namespace {

// Keeps a set of object addresses in a fixed array that threads share without a lock. SAdd,
// SRemove and SContains hash an address to the same window start and walk the same words, so an
// entry is found wherever in the window it was put. A free word is 0: SAdd swaps 0 for the entry,
// and SRemove swaps it back.
constexpr int32_t KBucketWords = 8;
constexpr int32_t KBucketBits = 13;
constexpr int32_t KBuckets = 1 << KBucketBits;
constexpr int32_t KWindowBuckets = 4;
constexpr uintptr_t KAlignmentMask = 7;
constexpr int KKindShift = 56;

std::atomic<uintptr_t> gTable[KBuckets * KBucketWords];

uintptr_t Entry(OLiveObjects::EKind kind, const void* object) {
  return reinterpret_cast<uintptr_t>(object) | static_cast<uintptr_t>(kind) << KKindShift;
}

// The first word of the address's window.
int32_t WindowStart(const void* object) {
  // The low three bits of a registered address are zero, so they are shifted out before the hash.
  const uint64_t hash = (reinterpret_cast<uintptr_t>(object) >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<int32_t>(hash >> (64 - KBucketBits)) * KBucketWords;
}

// The last bucket starts at word 65528, so its window wraps: i = 31 gives 65559, which is word 23.
std::atomic<uintptr_t>& WindowWord(int32_t start, int32_t i) {
  return gTable[(start + i) % (KBuckets * KBucketWords)];
}

} // namespace

bool OLiveObjects::SAdd(EKind kind, const void* object) {
  const auto address = reinterpret_cast<uintptr_t>(object);
  if (address == 0 || (address & KAlignmentMask) != 0 || (address >> KKindShift) != 0)
    return false;
  const int32_t start = WindowStart(object);
  for (int32_t i = 0; i < KWindowBuckets * KBucketWords; ++i) {
    uintptr_t empty = 0;
    if (WindowWord(start, i).compare_exchange_strong(
            empty, Entry(kind, object), std::memory_order_release, std::memory_order_relaxed))
      return true;
  }
  static TLogOnce full;
  full.Log("The table of live engine objects has no room for %p; messages cannot name it", object);
  return false;
}

void OLiveObjects::SRemove(EKind kind, const void* object) {
  const int32_t start = WindowStart(object);
  for (int32_t i = 0; i < KWindowBuckets * KBucketWords; ++i) {
    // Set again for each word, because a failed exchange overwrites it with what the word held.
    uintptr_t entry = Entry(kind, object);
    if (WindowWord(start, i).compare_exchange_strong(entry, 0, std::memory_order_release,
                                                     std::memory_order_relaxed))
      return;
  }
}

bool OLiveObjects::SContains(EKind kind, const void* address) {
  if (!address)
    return false;
  const uintptr_t wanted = Entry(kind, address);
  const int32_t start = WindowStart(address);
  // A free word does not end the search: SRemove may have cleared it in front of an entry still in
  // use.
  for (int32_t i = 0; i < KWindowBuckets * KBucketWords; ++i) {
    if (WindowWord(start, i).load(std::memory_order_acquire) == wanted)
      return true;
  }
  return false;
}

} // namespace kestrix
