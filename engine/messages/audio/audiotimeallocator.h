// Audio-time allocators: per-purpose pools of fixed-size elements that the audio thread takes and
// gives back lock-free, grown ahead of demand on the audio-idle thread, with a cache per thread.
//
// Thread-safety: Allocate and Free on any thread; growth only on the KAudioIdle thread, the
// refill ring's chains reach the free list only on the KAudio thread (one writer and one reader of
// the ring). Lifetime: a counted engine heap object (OObject2); each ping in flight holds a
// reference, so the allocator outlives its messages. Its elements' memory goes with its chunks.
// The design (chunks, the free list, growth by pings, the threads' caches):
// engine/messages/audio/design.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/atomic.h"
#include "core/lockfreestack.h"
#include "engine/memory/elementchain.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"

namespace kestrix {

struct TElementMagazine;

// The chunk blocks that hold an allocator's elements; destroying it frees them all.
class OAudioTimeAllocatorChunks : public OObject2 {
public:
  OAudioTimeAllocatorChunks() = default;
  ~OAudioTimeAllocatorChunks() override;

  // A new 16-byte aligned chunk of `bytes`, kept in the list.
  void* AddChunk(size_t bytes);
  int32_t ChunkCount() const { return static_cast<int32_t>(mChunks.size()); }

private:
  std::vector<void*> mChunks;
};

class OAudioTimeAllocatorBase : public OObject2 {
public:
  static constexpr int32_t KChunkBytes = 0x200000;
  static constexpr int32_t KRingSlots = 513;
  static constexpr int32_t KNameCapacity = 33;

  struct TStatistics {
    // Elements out of the shared free list (those in threads' caches included).
    TAtomicInt32 inUse;
    // The most in use since the last growth.
    int32_t mostInUse = 0;
    // Requests that found the free list empty since the last growth.
    int32_t misses = 0;
    bool idlePingPending = false;
    bool audioPingPending = false;
  };

  // The name is narrow (UTF-8) text, kept as at most 33 UTF-16 units. The element size is
  // rounded up to 16. With a positive initial count that many elements are made and put on the
  // free list at once (on the calling thread).
  OAudioTimeAllocatorBase(const char* name, int32_t elementSize, int32_t initialCount);
  // Reports the statistics (when growth is on) and lets the chunks go.
  ~OAudioTimeAllocatorBase() override;

  // An element whose link word is cleared, or null; either way may ask for a refill.
  void* Allocate();
  // An element without asking for a refill (misses and the high mark are still counted).
  void* AllocateWithoutPing();
  // An element, counted as in use only.
  void* AllocatePlain();
  // Takes up to n elements at once, as n calls of Allocate would, with one look at the thread's
  // cache; returns how many it took (fewer only when the free list ran dry: each element short
  // counts as a miss).
  int32_t AllocateMany(void** elements, int32_t n);
  void Free(void* element);
  // Puts a whole chain back: a short one into the thread's cache, element by element, a longer
  // one onto the shared list at once.
  void FreeChain(void* first, void* last, int32_t count);

  // The idle ping's handler: on the KAudio thread it passes the ping on to the KAudioIdle thread;
  // there it grows the allocator (unless only the ping still holds it), clears the pending flag
  // and drops the ping's reference.
  void HandleIdlePing();
  // The audio ping's handler (KAudio thread): moves every chain of the refill ring onto the free
  // list, clears the pending flag and drops the ping's reference.
  void HandleAudioPing();
  // Folds the statistics in, raises the target to 1.5 times the demand seen and, when fewer
  // elements exist, makes the difference and sends an audio ping (KAudioIdle thread).
  void Grow();
  // Raises the target to at least `count` elements (any thread). On the KAudioIdle thread the
  // missing elements are made at once, as growth makes them; elsewhere an idle ping asks that
  // thread to make them.
  void Reserve(int32_t count);

  void SetGrowthEnabled(bool enabled);
  bool IsGrowthEnabled() const;

  int32_t ElementSize() const { return mElementSize; }
  int32_t ElementCount() const;
  int32_t TargetCount() const;
  // Elements taken and not given back (those in threads' caches are not in use).
  int32_t InUse() const;
  int32_t MostInUse() const;
  int32_t Misses() const;
  int32_t LargestElementCount() const { return mLargestElementCount; }
  int32_t LargestInUse() const { return mLargestInUse; }
  int32_t TotalMisses() const { return mTotalMisses; }
  // The name as UTF-16 units, 0-terminated.
  const char16_t* Name() const { return mName.Units(); }
  // The elements of one chunk: 2 MiB / the element size.
  int32_t ElementsPerChunk() const { return KChunkBytes / mElementSize; }
  // Whether the refill ring holds chains the audio thread has not taken yet.
  bool HasPendingRefill() const;
  // Whether an idle or an audio ping is on its way.
  bool IsIdlePingPending() const;
  bool IsAudioPingPending() const;

private:
  friend struct TElementMagazine;

  // The calling thread's cache of this allocator's elements; null when the thread has no slot
  // left for one.
  TElementMagazine* OwnMagazine();
  TElementMagazine* ClaimMagazine();
  // How a take counts: with a ping when the high mark rises or nothing is free, without the
  // ping, or as in use only.
  enum class ETake { KPing, KNoPing, KPlain };
  void* Take(ETake take);
  void* TakeFromList(ETake take);
  // Up to n elements for AllocateMany, from the cache or straight from the shared list; how
  // many.
  int32_t TakeFromMagazine(TElementMagazine& magazine, void** elements, int32_t n);
  int32_t TakeFromList(void** elements, int32_t n);
  // Takes up to a batch of elements from the shared list into the empty cache; how many.
  int32_t Refill(TElementMagazine& magazine, ETake take);
  // Puts a freed element into the cache; a full cache first gives a batch back.
  void Keep(TElementMagazine& magazine, TLockFreeNode* element);
  // Gives the cache's top n elements back to the shared list as one chain.
  void Drain(TElementMagazine& magazine, int32_t n);
  // Elements in threads' caches.
  int32_t CachedCount() const;
  void ForgetMagazines();
  // Counts n elements taken from the shared list and raises the high mark as the take asks.
  void CountTakenFromList(int32_t n, ETake take);
  void CountMisses(int32_t n, ETake take);
  // Raises the target to at least n.
  void RaiseTarget(int32_t n);
  // Makes the elements the target lacks, with an audio ping (KAudioIdle thread).
  void MakeMissingElements();
  // Makes at least n elements in whole chunks and leaves them as one chain in the refill ring;
  // nothing when the ring is full.
  void CreateElements(int32_t n);
  // Moves the ring's chains onto the free list.
  void TakeRefills();
  void* Pop();
  // Asks the audio-idle thread for growth (directly, or through the audio thread from a
  // calculation worker) unless growth is off or a ping is pending; the ping holds a reference.
  void SendIdlePing();
  void ForwardIdlePing();
  void SendAudioPing();
  void FoldStatistics();
  void SendStatistics();

  int32_t mElementCount = 0;
  int32_t mTargetCount = 0;
  TStatistics mStatistics;
  int32_t mElementSize;
  int32_t mRingWrite = 0;
  int32_t mRingRead = 0;
  TElementChain mRing[KRingSlots];
  TLockFreeStack mFreeList;
  OAudioTimeAllocatorChunks* mChunks;
  bool mGrowthEnabled = true;
  OString33 mName;
  int32_t mLargestElementCount = 0;
  int32_t mLargestInUse = 0;
  int32_t mTotalMisses = 0;
  // Whether the allocator is in the table of live objects (pings can name it).
  bool mLive;
};

// An allocator of elements of type T (or of a larger size given at construction).
template <typename T> class OAudioTimeAllocator : public OAudioTimeAllocatorBase {
public:
  OAudioTimeAllocator(const char* name, int32_t initialCount,
                      int32_t elementSize = static_cast<int32_t>(sizeof(T)))
      : OAudioTimeAllocatorBase(name, elementSize, initialCount) {}

  T* Allocate() { return static_cast<T*>(OAudioTimeAllocatorBase::Allocate()); }
  void Free(T* element) { OAudioTimeAllocatorBase::Free(element); }
};

// An allocator of untyped elements of N bytes.
template <int32_t N> class OUntypedAudioTimeAllocator : public OAudioTimeAllocatorBase {
public:
  OUntypedAudioTimeAllocator(const char* name, int32_t initialCount)
      : OAudioTimeAllocatorBase(name, N, initialCount) {}
};

// Asks the allocator it names to refill or give back on the idle thread (`Idle`) or the audio
// thread.
template <bool Idle> struct OAudioTimeAllocatorPing {
  static constexpr const char* KName =
      Idle ? "OAudioTimeAllocator.IdlePing" : "OAudioTimeAllocator.AudioPing";
  OLive<OAudioTimeAllocatorBase, OLiveObjects::EKind::KAudioTimeAllocator> allocator{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("AllocatorPtr", &OAudioTimeAllocatorPing::allocator));
  }
};

// The statistics of an allocator being destroyed, reported to the GUI thread.
struct OAudioTimeAllocationStatisticsLogAllocationStatistics {
  static constexpr const char* KName = "AudioTimeAllocationStatistics.LogAllocationStatistics";
  OText<OAudioTimeAllocatorBase::KNameCapacity> name{};
  int32_t largestElementCount = 0;
  int32_t largestInUse = 0;
  int32_t totalMisses = 0;
  static constexpr auto SFields() {
    using M = OAudioTimeAllocationStatisticsLogAllocationStatistics;
    return std::tuple(OMessageMember("Name", &M::name),
                      OMessageMember("LargestElementCount", &M::largestElementCount),
                      OMessageMember("LargestInUse", &M::largestInUse),
                      OMessageMember("TotalMisses", &M::totalMisses));
  }
};

} // namespace kestrix
