// Audio-time allocators: taking and freeing elements, growth on the audio-idle thread and the
// refill ring between it and the audio thread.
#include "engine/messages/audio/audiotimeallocator.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/threadcache.h"
#include "engine/messages/heap/engineheap.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/queues/queue.h"

namespace kestrix {
namespace {

// The counters are plain int32_t fields, so every access shared between threads goes through an
// atomic_ref made on the spot. Calls that name no memory order are sequentially consistent.
std::atomic_ref<int32_t> Word(int32_t& word) {
  return std::atomic_ref<int32_t>(word);
}

// atomic_ref needs a non-const object here, hence the const_cast; the word is only loaded, which
// lets const getters use it.
int32_t LoadWord(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load();
}

std::atomic_ref<bool> Flag(bool& flag) {
  return std::atomic_ref<bool>(flag);
}

// The message carries a bare pointer, so the sender takes a reference first and the handler of the
// ping releases it. On false no handler will run, and the caller has to undo both the reference
// and the pending flag.
template <bool Idle>
[[nodiscard]] bool PostPing(OAudioTimeAllocatorBase* allocator, int32_t sender, int32_t receiver,
                            int32_t flags) {
  return OSendMessage(OAudioTimeAllocatorPing<Idle>{.allocator = allocator}, sender, receiver,
                      flags);
}

// The allocator a ping names, when it is live and that ping is on its way; else null, logged.
template <bool Idle>
OAudioTimeAllocatorBase* PingedAllocator(const OAudioTimeAllocatorPing<Idle>& message) {
  OAudioTimeAllocatorBase* const allocator = message.allocator;
  // A null pointer is returned as it is, without a log line. For a live allocator the pending flag
  // must be set: handling a ping nobody sent would release a reference nobody took.
  if (!allocator || (Idle ? allocator->IsIdlePingPending() : allocator->IsAudioPingPending()))
    return allocator;
  static TLogOnce unasked;
  unasked.Log("An allocator ping names an allocator not waiting for it (%p); dropped",
              static_cast<void*>(allocator));
  return nullptr;
}

void HandleIdlePingMessage(const OAudioTimeAllocatorPing<true>& message) {
  if (OAudioTimeAllocatorBase* const allocator = PingedAllocator(message))
    allocator->HandleIdlePing();
}

void HandleAudioPingMessage(const OAudioTimeAllocatorPing<false>& message) {
  if (OAudioTimeAllocatorBase* const allocator = PingedAllocator(message))
    allocator->HandleAudioPing();
}

// Runs during static initialization, so the message types are declared as a side effect of linking
// this code in. The statistics message gets a handler here that ignores it.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OAudioTimeAllocatorPing<true>, &HandleIdlePingMessage>();
  ODeclareMessage<OAudioTimeAllocatorPing<false>, &HandleAudioPingMessage>();
  ODeclareMessage<OAudioTimeAllocationStatisticsLogAllocationStatistics>();
  OBindMessageHandler<OAudioTimeAllocationStatisticsLogAllocationStatistics>(&OIgnoreMessage);
  return true;
}();

// Wraps from the last slot to 0. CreateElements treats the ring as full when the slot after the
// write position is the read position, so one slot stays empty and equal positions always mean an
// empty ring.
int32_t NextRingSlot(int32_t slot) {
  return slot + 1 < OAudioTimeAllocatorBase::KRingSlots ? slot + 1 : 0;
}

// --- Threads' caches of elements ---

constexpr int32_t KMagazineCapacity = 32;
// Half the capacity, so that a full cache that drains 16 still holds 16: the thread can then take
// or free about 16 more elements before it touches the shared list again.
constexpr int32_t KMagazineBatch = 16;
// A thread caches elements of at most 8 allocators at a time; for a further one ClaimMagazine
// returns null and the shared list serves it directly.
constexpr int32_t KMagazineSlots = 8;

} // namespace

// One thread's cache of one allocator's elements. The slot is claimed and forgotten under
// gMagazineLock; its elements are touched by the owning thread alone.
struct TElementMagazine {
  // Null marks a free slot. The owning thread reads it without the lock on every take and free.
  std::atomic<OAudioTimeAllocatorBase*> allocator{nullptr};
  // Written by the owning thread, read by others when they count.
  std::atomic<int32_t> count{0};
  // Used as a stack: entries 0 to count - 1 are valid and the last of them is handed out next.
  TLockFreeNode* elements[KMagazineCapacity] = {};

  // The exit hook: gives the ending thread's cached elements back to their allocators.
  static void SThreadEnded(void* magazines);
};

namespace {

struct TThreadMagazines {
  TElementMagazine slots[KMagazineSlots];
  // The list of threads with caches (under gMagazineLock).
  TThreadMagazines* previous = nullptr;
  TThreadMagazines* next = nullptr;
  bool listed = false;
};

// Constant initialization lets the fast paths reach the caches without a check for first use on
// the thread. The elements are given back by the exit hook, not by a destructor.
constinit thread_local TThreadMagazines tMagazines;
std::mutex gMagazineLock;
TThreadMagazines* gThreadsWithMagazines = nullptr;

// The thread's cache of the allocator, when it has one; claims none. The takes and frees look for
// it first and go on without a call when it serves them, so that they save no registers and
// set up no frame.
[[gnu::always_inline]] inline TElementMagazine*
FoundMagazine(const OAudioTimeAllocatorBase* allocator) {
  for (TElementMagazine& magazine : tMagazines.slots) {
    if (magazine.allocator.load(std::memory_order_relaxed) == allocator)
      return &magazine;
  }
  return nullptr;
}

// Made by the first allocator's constructor, so a thread that takes elements never makes it.
TThreadCacheExit& ThreadExit() {
  static TThreadCacheExit exit(&TElementMagazine::SThreadEnded);
  return exit;
}

} // namespace

// Holding the lock while draining keeps an allocator alive for that long: its destructor has to
// pass ForgetMagazines, which takes the same lock, before it releases the chunks. A slot that was
// already forgotten is null and is skipped.
void TElementMagazine::SThreadEnded(void* magazines) {
  auto* const thread = static_cast<TThreadMagazines*>(magazines);
  std::lock_guard guard(gMagazineLock);
  for (TElementMagazine& magazine : thread->slots) {
    if (OAudioTimeAllocatorBase* const allocator = magazine.allocator.load())
      allocator->Drain(magazine, magazine.count.load(std::memory_order_relaxed));
    magazine.allocator.store(nullptr);
  }
  if (thread->previous)
    thread->previous->next = thread->next;
  else
    gThreadsWithMagazines = thread->next;
  if (thread->next)
    thread->next->previous = thread->previous;
  // Lets a claim made later on this thread put it on the list again; ClaimMagazine sets both links
  // anew when it does.
  thread->listed = false;
}

// Inlined into the takes and frees: the cache is found and used without a call.
[[gnu::always_inline]] inline TElementMagazine* OAudioTimeAllocatorBase::OwnMagazine() {
  if (TElementMagazine* const magazine = FoundMagazine(this))
    return magazine;
  return ClaimMagazine();
}

TElementMagazine* OAudioTimeAllocatorBase::ClaimMagazine() {
  TElementMagazine* empty = nullptr;
  // The search needs no lock, because only the owning thread fills its slots; other threads can at
  // most empty one, so a slot found empty stays empty.
  for (TElementMagazine& magazine : tMagazines.slots) {
    if (!magazine.allocator.load(std::memory_order_relaxed)) {
      empty = &magazine;
      break;
    }
  }
  // Without a working exit hook the cached elements would be lost when the thread ends, so such a
  // thread gets no cache and its callers use the shared list.
  if (!empty || !ThreadExit().IsValid())
    return nullptr;
  std::lock_guard guard(gMagazineLock);
  if (!tMagazines.listed) {
    tMagazines.next = gThreadsWithMagazines;
    tMagazines.previous = nullptr;
    if (gThreadsWithMagazines)
      gThreadsWithMagazines->previous = &tMagazines;
    gThreadsWithMagazines = &tMagazines;
    tMagazines.listed = true;
    ThreadExit().Set(&tMagazines);
  }
  // The count is reset before the slot names the allocator, so the slot starts out as an empty
  // cache.
  empty->count.store(0, std::memory_order_relaxed);
  empty->allocator.store(this, std::memory_order_relaxed);
  return empty;
}

// Elements moved into a thread's cache count as in use from this moment, which is why takes from
// the cache touch no statistics. With 32 in use and a mark of 40, a refill of 16 gives 48, raises
// the mark and, for KPing, asks for growth. Plain takes are added to the use but leave the mark
// alone.
void OAudioTimeAllocatorBase::CountTakenFromList(int32_t n, ETake take) {
  const int32_t inUse = mStatistics.inUse.Add(n) + n;
  if (take == ETake::KPlain)
    return;
  int32_t most = Word(mStatistics.mostInUse).load();
  // A failed exchange reloads `most`, so the loop ends either when this thread raises the mark or
  // when another has raised it at least as far; only the one that raises it pings.
  while (inUse > most) {
    if (!Word(mStatistics.mostInUse).compare_exchange_weak(most, inUse))
      continue;
    if (take == ETake::KPing)
      SendIdlePing();
    return;
  }
}

void OAudioTimeAllocatorBase::CountMisses(int32_t n, ETake take) {
  if (take == ETake::KPlain)
    return;
  Word(mStatistics.misses).fetch_add(n);
  if (take == ETake::KPing)
    SendIdlePing();
}

// Call it on an empty cache only, as it fills from index 0 and overwrites the count. It may return
// fewer than 16 when the shared list runs out, and leaves the cache untouched when it gets none.
int32_t OAudioTimeAllocatorBase::Refill(TElementMagazine& magazine, ETake take) {
  int32_t n = 0;
  for (; n < KMagazineBatch; ++n) {
    TLockFreeNode* const element = mFreeList.Pop();
    if (!element)
      break;
    magazine.elements[n] = element;
  }
  if (n == 0)
    return 0;
  magazine.count.store(n, std::memory_order_relaxed);
  CountTakenFromList(n, take);
  return n;
}

// Moves the top n elements to the shared list with one push. With 32 cached and n = 16, entries 16
// to 31 are chained and 0 to 15 stay. A larger n is cut down to what is cached.
void OAudioTimeAllocatorBase::Drain(TElementMagazine& magazine, int32_t n) {
  const int32_t count = magazine.count.load(std::memory_order_relaxed);
  n = std::min(n, count);
  if (n <= 0)
    return;
  TLockFreeNode* const* const top = magazine.elements + (count - n);
  // The links have to be complete before the push, since any thread may pop the elements right
  // after it.
  for (int32_t i = 0; i + 1 < n; ++i)
    TLockFreeStack::SLink(top[i], top[i + 1]);
  magazine.count.store(count - n, std::memory_order_relaxed);
  mFreeList.PushChain(top[0], top[n - 1]);
  mStatistics.inUse -= n;
}

// The lock keeps the list of threads and the claims steady, but the owners go on changing their
// counts without it, so the sum is a snapshot while other threads take and free.
int32_t OAudioTimeAllocatorBase::CachedCount() const {
  int32_t cached = 0;
  std::lock_guard guard(gMagazineLock);
  for (TThreadMagazines* thread = gThreadsWithMagazines; thread; thread = thread->next) {
    for (const TElementMagazine& magazine : thread->slots) {
      if (magazine.allocator.load(std::memory_order_relaxed) == this)
        cached += magazine.count.load(std::memory_order_relaxed);
    }
  }
  return cached;
}

// The cached elements are dropped, not returned, because their memory goes with the chunks. A slot
// left behind would match a later allocator built at the same address and hand out freed memory.
// Owners read their slots without the lock, so no thread may still be taking or freeing here.
void OAudioTimeAllocatorBase::ForgetMagazines() {
  std::lock_guard guard(gMagazineLock);
  for (TThreadMagazines* thread = gThreadsWithMagazines; thread; thread = thread->next) {
    for (TElementMagazine& magazine : thread->slots) {
      if (magazine.allocator.load(std::memory_order_relaxed) != this)
        continue;
      magazine.allocator.store(nullptr, std::memory_order_relaxed);
      magazine.count.store(0, std::memory_order_relaxed);
    }
  }
}

// The shared counter includes what the caches hold: with 48 taken off the list and 10 of them
// cached, 38 are in use.
int32_t OAudioTimeAllocatorBase::InUse() const {
  return mStatistics.inUse.Load() - CachedCount();
}

OAudioTimeAllocatorChunks::~OAudioTimeAllocatorChunks() {
  for (void* chunk : mChunks)
    EngineDeleteAligned(chunk);
}

void* OAudioTimeAllocatorChunks::AddChunk(size_t bytes) {
  // Room is made first, so that push_back cannot fail once the chunk exists and leave it without
  // an owner.
  mChunks.reserve(mChunks.size() + 1);
  void* const chunk = EngineNewAligned(bytes);
  mChunks.push_back(chunk);
  return chunk;
}

// A free element holds its list node in its own memory, so the size is at least 16 and is rounded
// up to a multiple of 16: 5 gives 16 and 20 gives 32. The constructing thread plays both ends of
// the refill ring, so the first elements are ready when it returns.
OAudioTimeAllocatorBase::OAudioTimeAllocatorBase(const char* name, int32_t elementSize,
                                                 int32_t initialCount)
    : mElementSize((std::max(elementSize, 16) + 15) & ~15), mChunks(new OAudioTimeAllocatorChunks),
      mLive(OLiveObjects::SAdd(OLiveObjects::EKind::KAudioTimeAllocator, this)) {
  static_cast<void>(ThreadExit());
  NarrowTextToString(name, mName);
  if (initialCount <= 0)
    return;
  mTargetCount = initialCount;
  CreateElements(initialCount);
  TakeRefills();
}

OAudioTimeAllocatorBase::~OAudioTimeAllocatorBase() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KAudioTimeAllocator, this);
  // Must come before the chunks are released, as the caches point into them.
  ForgetMagazines();
  FoldStatistics();
  if (IsGrowthEnabled())
    SendStatistics();
  mChunks->Release();
}

void OAudioTimeAllocatorBase::SendStatistics() {
  // The allocator's last word: when the queue to the GUI thread is full the figures are dropped
  // (the pool reported the overflow); nothing is kept to send them again.
  static_cast<void>(OSendMessage(
      OAudioTimeAllocationStatisticsLogAllocationStatistics{
          .name = OText<KNameCapacity>::SOf(mName),
          .largestElementCount = mLargestElementCount,
          .largestInUse = mLargestInUse,
          .totalMisses = mTotalMisses},
      KAudioIdle, KGui, 0));
}

// Clears the link, so that an element handed out does not still point into the free list.
void* OAudioTimeAllocatorBase::Pop() {
  TLockFreeNode* const element = mFreeList.Pop();
  if (element)
    TLockFreeStack::SLink(element, nullptr);
  return element;
}

void* OAudioTimeAllocatorBase::TakeFromList(ETake take) {
  void* const element = Pop();
  if (!element) {
    CountMisses(1, take);
    return nullptr;
  }
  CountTakenFromList(1, take);
  return element;
}

namespace {

// An element from the thread's cache of the allocator; null when it has none there.
[[gnu::always_inline]] inline void* TakeCached(const OAudioTimeAllocatorBase* allocator) {
  TElementMagazine* const magazine = FoundMagazine(allocator);
  if (!magazine)
    return nullptr;
  const int32_t count = magazine->count.load(std::memory_order_relaxed);
  if (count == 0)
    return nullptr;
  // The newest element goes out first. Its link may hold anything its last user or an earlier
  // chain left there, so it is cleared as Pop does.
  TLockFreeNode* const element = magazine->elements[count - 1];
  magazine->count.store(count - 1, std::memory_order_relaxed);
  std::atomic_ref<TLockFreeNode*>(element->next).store(nullptr, std::memory_order_relaxed);
  return element;
}

// Puts the element into the thread's cache of the allocator; false when that has no room or the
// thread has none.
[[gnu::always_inline]] inline bool KeepCached(const OAudioTimeAllocatorBase* allocator,
                                              void* element) {
  TElementMagazine* const magazine = FoundMagazine(allocator);
  if (!magazine)
    return false;
  const int32_t count = magazine->count.load(std::memory_order_relaxed);
  if (count == KMagazineCapacity)
    return false;
  magazine->elements[count] = static_cast<TLockFreeNode*>(element);
  magazine->count.store(count + 1, std::memory_order_relaxed);
  return true;
}

} // namespace

// Every take that the thread's cache does not serve at once: claiming a cache, refilling it, or
// the shared list.
[[gnu::noinline]] void* OAudioTimeAllocatorBase::Take(ETake take) {
  TElementMagazine* const magazine = OwnMagazine();
  if (!magazine)
    return TakeFromList(take);
  int32_t count = magazine->count.load(std::memory_order_relaxed);
  // One refill is tried before giving up. When the shared list is empty too, the take counts as a
  // miss, which adds to the demand Grow works from.
  if (count == 0 && (count = Refill(*magazine, take)) == 0) {
    CountMisses(1, take);
    return nullptr;
  }
  TLockFreeNode* const element = magazine->elements[--count];
  magazine->count.store(count, std::memory_order_relaxed);
  std::atomic_ref<TLockFreeNode*>(element->next).store(nullptr, std::memory_order_relaxed);
  return element;
}

// For takes that may ask for growth: a new high mark or a miss sends an idle ping. A take served
// by the cache does neither.
void* OAudioTimeAllocatorBase::Allocate() {
  if (void* const element = TakeCached(this))
    return element;
  return Take(ETake::KPing);
}

// Records the high mark and misses like Allocate but sends no ping, so the figures wait for a
// growth that something else starts.
void* OAudioTimeAllocatorBase::AllocateWithoutPing() {
  if (void* const element = TakeCached(this))
    return element;
  return Take(ETake::KNoPing);
}

// Leaves the high mark and the misses alone, so these takes do not drive growth; they still count
// as in use.
void* OAudioTimeAllocatorBase::AllocatePlain() {
  if (void* const element = TakeCached(this))
    return element;
  return Take(ETake::KPlain);
}

// Returns how many were taken, and only that many entries of the array are valid. With 5 cached,
// 20 in the list and n = 40, it hands out 5, then refills of 16 and 4, returns 25 and counts 15
// misses.
int32_t OAudioTimeAllocatorBase::AllocateMany(void** elements, int32_t n) {
  TElementMagazine* const magazine = OwnMagazine();
  const int32_t taken =
      magazine ? TakeFromMagazine(*magazine, elements, n) : TakeFromList(elements, n);
  if (taken < n)
    CountMisses(n - taken, ETake::KPing);
  return taken;
}

int32_t OAudioTimeAllocatorBase::TakeFromList(void** elements, int32_t n) {
  int32_t taken = 0;
  while (taken < n && (elements[taken] = Pop()))
    ++taken;
  if (taken > 0)
    CountTakenFromList(taken, ETake::KPing);
  return taken;
}

int32_t OAudioTimeAllocatorBase::TakeFromMagazine(TElementMagazine& magazine, void** elements,
                                                  int32_t n) {
  int32_t taken = 0;
  // The cache's count stays in a register while it hands elements out.
  int32_t count = magazine.count.load(std::memory_order_relaxed);
  while (taken < n) {
    if (count == 0) {
      // Refill can ping and leaves the count alone when it gets nothing, so the stored count is
      // first brought down to what is really cached.
      magazine.count.store(0, std::memory_order_relaxed);
      if ((count = Refill(magazine, ETake::KPing)) == 0)
        break;
    }
    const int32_t end = taken + std::min(count, n - taken);
    for (; taken < end; ++taken) {
      TLockFreeNode* const element = magazine.elements[--count];
      std::atomic_ref<TLockFreeNode*>(element->next).store(nullptr, std::memory_order_relaxed);
      elements[taken] = element;
    }
  }
  magazine.count.store(count, std::memory_order_relaxed);
  return taken;
}

[[gnu::always_inline]] inline void OAudioTimeAllocatorBase::Keep(TElementMagazine& magazine,
                                                                 TLockFreeNode* element) {
  int32_t count = magazine.count.load(std::memory_order_relaxed);
  if (count == KMagazineCapacity) {
    // Drain lowers the stored count and the local copy follows by the same 16, so a full cache
    // ends up with 17 after this element.
    Drain(magazine, KMagazineBatch);
    count -= KMagazineBatch;
  }
  magazine.elements[count] = element;
  magazine.count.store(count + 1, std::memory_order_relaxed);
}

// A full cache, a thread without one and null go the way of a chain of one element.
void OAudioTimeAllocatorBase::Free(void* element) {
  if (element && KeepCached(this, element))
    return;
  // Also the way a thread gets its cache on its first free, as a chain this short makes FreeChain
  // claim one.
  FreeChain(element, element, 1);
}

// The links must lead from first to last, and count must be the chain's length: it picks the route
// and is what the statistics are lowered by when the chain goes to the shared list.
void OAudioTimeAllocatorBase::FreeChain(void* first, void* last, int32_t count) {
  if (!first || !last)
    return;
  auto* const head = static_cast<TLockFreeNode*>(first);
  auto* const tail = static_cast<TLockFreeNode*>(last);
  // A short chain (a buffer's channels) goes into the thread's cache, a long one to the shared
  // list at once.
  TElementMagazine* const magazine = count < KMagazineBatch ? OwnMagazine() : nullptr;
  if (!magazine) {
    mFreeList.PushChain(head, tail);
    mStatistics.inUse -= count;
    return;
  }
  for (TLockFreeNode* element = head; element;) {
    // Read before Keep, because a drain may relink the element and another thread may take it. The
    // tail's own link is not followed, so it may hold anything.
    TLockFreeNode* const next =
        element == tail
            ? nullptr
            : std::atomic_ref<TLockFreeNode*>(element->next).load(std::memory_order_relaxed);
    Keep(*magazine, element);
    element = next;
  }
}

// Switching growth off stops new pings of both kinds and the statistics message at destruction; a
// ping already on its way is still handled.
void OAudioTimeAllocatorBase::SetGrowthEnabled(bool enabled) {
  Flag(mGrowthEnabled).store(enabled);
}

bool OAudioTimeAllocatorBase::IsGrowthEnabled() const {
  return Flag(const_cast<bool&>(mGrowthEnabled)).load();
}

int32_t OAudioTimeAllocatorBase::ElementCount() const {
  return LoadWord(mElementCount);
}

int32_t OAudioTimeAllocatorBase::MostInUse() const {
  return LoadWord(mStatistics.mostInUse);
}

int32_t OAudioTimeAllocatorBase::Misses() const {
  return LoadWord(mStatistics.misses);
}

bool OAudioTimeAllocatorBase::HasPendingRefill() const {
  return LoadWord(mRingRead) != LoadWord(mRingWrite);
}

bool OAudioTimeAllocatorBase::IsIdlePingPending() const {
  return Flag(const_cast<bool&>(mStatistics.idlePingPending)).load();
}

bool OAudioTimeAllocatorBase::IsAudioPingPending() const {
  return Flag(const_cast<bool&>(mStatistics.audioPingPending)).load();
}

// The writing end of the ring, for one thread at a time. Whole chunks are made: with 64 elements a
// chunk, n = 100 gives 2 chunks and 128 elements. When the ring is full nothing is made, and as
// the element count stays below the target a later call tries again.
void OAudioTimeAllocatorBase::CreateElements(int32_t n) {
  const int32_t write = Word(mRingWrite).load(std::memory_order_relaxed);
  if (n <= 0 || NextRingSlot(write) == Word(mRingRead).load(std::memory_order_acquire))
    return;
  const int32_t perChunk = ElementsPerChunk();
  const int32_t chunks = (n + perChunk - 1) / perChunk;
  TElementChain& chain = mRing[write];
  chain.Clear();
  for (int32_t c = 0; c < chunks; ++c) {
    char* const chunk =
        static_cast<char*>(mChunks->AddChunk(static_cast<size_t>(perChunk) * mElementSize));
    for (int32_t i = 0; i < perChunk; ++i)
      chain.Append(reinterpret_cast<TLockFreeNode*>(chunk + int64_t{i} * mElementSize));
  }
  Word(mElementCount).fetch_add(chunks * perChunk);
  // The release store publishes the finished chain; TakeRefills loads this position with acquire
  // before it reads the slot.
  Word(mRingWrite).store(NextRingSlot(write), std::memory_order_release);
}

// The reading end of the ring. It takes every chain published so far, so one ping can serve
// several refills, and hands the slots back to the writer with one release store at the end.
void OAudioTimeAllocatorBase::TakeRefills() {
  int32_t read = Word(mRingRead).load(std::memory_order_relaxed);
  const int32_t write = Word(mRingWrite).load(std::memory_order_acquire);
  for (; read != write; read = NextRingSlot(read)) {
    TElementChain chain = mRing[read].Take();
    if (!chain.IsEmpty())
      mFreeList.PushChain(chain.first, chain.last);
  }
  Word(mRingRead).store(read, std::memory_order_release);
}

// Misses are swapped for 0, so each is added to the total once. The totals are plain fields, so
// this must not run on two threads at once.
void OAudioTimeAllocatorBase::FoldStatistics() {
  mLargestElementCount = std::max(mLargestElementCount, ElementCount());
  mLargestInUse = std::max(mLargestInUse, MostInUse());
  mTotalMisses += Word(mStatistics.misses).exchange(0);
}

void OAudioTimeAllocatorBase::Grow() {
  // Read before folding, which resets the misses. A mark of 100 and 20 misses give a demand of 120
  // and a target of 180.
  const int32_t demand = MostInUse() + Misses();
  FoldStatistics();
  RaiseTarget(demand + demand / 2);
  // Starts a new period: the mark falls back to the present use, so the next growth reflects the
  // demand since this one.
  Word(mStatistics.mostInUse).store(InUse());
  MakeMissingElements();
}

// Makes the elements at once on the audio-idle thread; any other thread raises the target and
// pings, so there the elements arrive later.
void OAudioTimeAllocatorBase::Reserve(int32_t count) {
  if (count <= TargetCount())
    return;
  RaiseTarget(count);
  if (IsCurrentThreadKind(KAudioIdle))
    MakeMissingElements();
  else if (TargetCount() > ElementCount())
    SendIdlePing();
}

int32_t OAudioTimeAllocatorBase::TargetCount() const {
  return LoadWord(mTargetCount);
}

// The target never goes down here. A failed exchange reloads it, so of two threads raising it at
// once the larger value stays.
void OAudioTimeAllocatorBase::RaiseTarget(int32_t n) {
  int32_t target = Word(mTargetCount).load();
  while (n > target && !Word(mTargetCount).compare_exchange_weak(target, n)) {
  }
}

void OAudioTimeAllocatorBase::MakeMissingElements() {
  const int32_t missing = TargetCount() - ElementCount();
  if (missing <= 0)
    return;
  CreateElements(missing);
  // Sent even when the ring was full and nothing was made, so that the audio thread empties the
  // ring.
  SendAudioPing();
}

void OAudioTimeAllocatorBase::HandleIdlePing() {
  // A ping from an audio calculation thread arrives here first and is passed on; the pending flag
  // stays set and the ping's reference travels with it.
  if (IsCurrentThreadKind(KAudio)) {
    ForwardIdlePing();
    return;
  }
  // A count of 1 means only the ping still holds the allocator, so growing it would be wasted
  // work.
  if (ReferenceCount() > 1)
    Grow();
  // Cleared after growing, so that takes in the meantime send no second ping, and before Release,
  // which may drop the last reference.
  Flag(mStatistics.idlePingPending).store(false);
  Release();
}

void OAudioTimeAllocatorBase::HandleAudioPing() {
  TakeRefills();
  Flag(mStatistics.audioPingPending).store(false);
  Release();
}

void OAudioTimeAllocatorBase::SendIdlePing() {
  // The exchange comes last in the condition, so the flag is set only when a ping will really be
  // posted, and of several threads one posts it. The reference taken next keeps the allocator
  // alive until the ping is handled.
  if (!IsGrowthEnabled() || !mLive || Flag(mStatistics.idlePingPending).exchange(true))
    return;
  AddRef();
  const int32_t receiver = IsCurrentThreadOfKind(KAudioCalc) ? KAudio : KAudioIdle;
  if (PostPing<true>(this, GetCurrentThreadKind(), receiver, 1))
    return;
  // Clearing the flag lets a later take try again.
  Flag(mStatistics.idlePingPending).store(false);
  Release();
}

// Takes no reference of its own, as it hands on the one the first ping carried; when the post
// fails, that reference and the flag are given up here.
void OAudioTimeAllocatorBase::ForwardIdlePing() {
  if (PostPing<true>(this, KAudio, KAudioIdle, 0))
    return;
  Flag(mStatistics.idlePingPending).store(false);
  Release();
}

void OAudioTimeAllocatorBase::SendAudioPing() {
  if (!IsGrowthEnabled() || !mLive || Flag(mStatistics.audioPingPending).exchange(true))
    return;
  AddRef();
  if (PostPing<false>(this, KAudioIdle, KAudio, 0))
    return;
  // The new elements stay in the ring until a later audio ping gets through, and TakeRefills then
  // takes them along.
  Flag(mStatistics.audioPingPending).store(false);
  Release();
}

} // namespace kestrix
