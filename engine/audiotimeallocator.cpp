// Audio-time allocators: taking and freeing elements, growth on the audio-idle thread and the
// refill ring between it and the audio thread.
#include "engine/audiotimeallocator.h"

#include <algorithm>
#include <atomic>

#include "core/threadkind.h"
#include "engine/enginememory.h"
#include "engine/utilities.h"

namespace kestrix {
namespace {

// Keeps free lists of equal-sized elements that are taken and freed without locks, and enlarges
// them away from the audio thread. A miss or a new peak in Allocate() sends an idle ping; its
// handler runs Grow(), which creates elements, puts them as a chain into a ring and sends an audio
// ping. That handler moves the chains from the ring to the free list with TakeRefills(). The ring
// has one writer and one reader, and each ping under way holds a reference to the allocator.
std::atomic_ref<int32_t> Word(int32_t& word) {
  return std::atomic_ref<int32_t>(word);
}

// atomic_ref needs a non-const object; the cast is harmless because the word is just loaded.
int32_t LoadWord(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load();
}

std::atomic_ref<bool> Flag(bool& flag) {
  return std::atomic_ref<bool>(flag);
}

std::atomic<OAudioTimeAllocatorBase::TPingRoute> gPingRoute{nullptr};

// False without a route or when the route refuses; the caller must then take back its pending flag
// and reference.
bool PostPing(const char* type, OAudioTimeAllocatorBase* allocator, int32_t sender,
              int32_t receiver, int32_t flags) {
  const OAudioTimeAllocatorBase::TPingRoute route = gPingRoute.load();
  return route && route(type, allocator, sender, receiver, flags);
}

int32_t NextRingSlot(int32_t slot) {
  return slot + 1 < OAudioTimeAllocatorBase::KRingSlots ? slot + 1 : 0;
}

} // namespace

OAudioTimeAllocatorChunks::~OAudioTimeAllocatorChunks() {
  for (void* chunk : mChunks)
    EngineDeleteAligned(chunk);
}

void* OAudioTimeAllocatorChunks::AddChunk(size_t bytes) {
  // Room is made first, so that push_back() cannot throw after the chunk is allocated and leak it.
  mChunks.reserve(mChunks.size() + 1);
  void* const chunk = EngineNewAligned(bytes);
  mChunks.push_back(chunk);
  return chunk;
}

// Element sizes are rounded up to a multiple of 16, at least 16: 5 becomes 16 and 20 becomes 32.
// The first elements go through the ring too, but are taken out right here, so they are ready
// without a ping. With a count of 0 or less the allocator starts empty.
OAudioTimeAllocatorBase::OAudioTimeAllocatorBase(const char* name, int32_t elementSize,
                                                 int32_t initialCount)
    : mInitialCount(initialCount), mElementSize((std::max(elementSize, 16) + 15) & ~15),
      mChunks(new OAudioTimeAllocatorChunks) {
  NarrowTextToUnits(name, mName, KNameCapacity);
  if (initialCount <= 0)
    return;
  mTargetCount = initialCount;
  CreateElements(initialCount);
  TakeRefills();
}

OAudioTimeAllocatorBase::~OAudioTimeAllocatorBase() {
  FoldStatistics();
  mChunks->Release();
}

void* OAudioTimeAllocatorBase::Pop() {
  TLockFreeNode* const element = mFreeList.Pop();
  // The link lies in the element itself and is cleared, so the caller does not receive a pointer
  // into the free list.
  if (element)
    TLockFreeStack::SLink(element, nullptr);
  return element;
}

void OAudioTimeAllocatorBase::CountTaken() {
  const int32_t inUse = mStatistics.inUse.Increment() + 1;
  AtomicStoreMax(&mStatistics.mostInUse, inUse);
}

void* OAudioTimeAllocatorBase::Allocate() {
  void* const element = Pop();
  if (!element) {
    Word(mStatistics.misses).fetch_add(1);
    SendIdlePing();
    return nullptr;
  }
  const int32_t inUse = mStatistics.inUse.Increment() + 1;
  int32_t most = Word(mStatistics.mostInUse).load();
  bool raised = false;
  // A failed swap reloads `most`, so the loop ends when this call raises the mark or another
  // thread has raised it far enough. Only the call that raised it pings.
  while (inUse > most && !(raised = Word(mStatistics.mostInUse).compare_exchange_weak(most, inUse)))
    continue;
  if (raised)
    SendIdlePing();
  return element;
}

// Records misses and peaks like Allocate(), but leaves it to a later ping to act on them.
void* OAudioTimeAllocatorBase::AllocateWithoutPing() {
  void* const element = Pop();
  if (!element) {
    Word(mStatistics.misses).fetch_add(1);
    return nullptr;
  }
  CountTaken();
  return element;
}

// Leaves misses and the peak alone, so a failure here does not add to the demand that Grow() sees.
void* OAudioTimeAllocatorBase::AllocatePlain() {
  void* const element = Pop();
  if (element)
    mStatistics.inUse.Increment();
  return element;
}

void OAudioTimeAllocatorBase::Free(void* element) {
  if (!element)
    return;
  mFreeList.Push(static_cast<TLockFreeNode*>(element));
  mStatistics.inUse.Decrement();
}

// The elements must already be linked from first to last, and count must match them: it is
// subtracted from the use count without a check.
void OAudioTimeAllocatorBase::FreeChain(void* first, void* last, int32_t count) {
  if (!first || !last)
    return;
  mFreeList.PushChain(static_cast<TLockFreeNode*>(first), static_cast<TLockFreeNode*>(last));
  mStatistics.inUse -= count;
}

// Turning growth off stops new pings; an idle ping already under way still runs Grow().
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

void OAudioTimeAllocatorBase::CreateElements(int32_t n) {
  const int32_t write = Word(mRingWrite).load(std::memory_order_relaxed);
  // One slot stays unused, because equal read and write positions mean an empty ring. When the
  // ring is full nothing is created.
  if (n <= 0 || NextRingSlot(write) == Word(mRingRead).load(std::memory_order_acquire))
    return;
  const int32_t perChunk = ElementsPerChunk();
  // Whole chunks are made: 10 elements at 8 per chunk take 2 chunks and give 16.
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
  // Release publishes the finished chain; the acquire load in TakeRefills() pairs with it.
  Word(mRingWrite).store(NextRingSlot(write), std::memory_order_release);
}

void OAudioTimeAllocatorBase::TakeRefills() {
  int32_t read = Word(mRingRead).load(std::memory_order_relaxed);
  const int32_t write = Word(mRingWrite).load(std::memory_order_acquire);
  for (; read != write; read = NextRingSlot(read)) {
    TElementChain chain = mRing[read].Take();
    if (!chain.IsEmpty())
      mFreeList.PushChain(chain.first, chain.last);
  }
  // Stored after the chains are out, since from then on the writer may reuse their slots.
  Word(mRingRead).store(read, std::memory_order_release);
}

void OAudioTimeAllocatorBase::FoldStatistics() {
  mLargestElementCount = std::max(mLargestElementCount, ElementCount());
  mLargestInUse = std::max(mLargestInUse, MostInUse());
  // The exchange reads and clears in one step, so a miss counted at the same moment is not lost.
  mTotalMisses += Word(mStatistics.misses).exchange(0);
}

void OAudioTimeAllocatorBase::Grow() {
  // Must be read before FoldStatistics(), which sets the misses to 0.
  const int32_t demand = MostInUse() + Misses();
  FoldStatistics();
  // Half as much again as the demand: a peak of 18 and 2 misses give a target of 30, so 24
  // existing elements lead to 6 more. The target does not shrink.
  mTargetCount = std::max(mTargetCount, demand + demand / 2);
  // Restarts the peak from current use, so that the next rise above it counts as new and pings
  // again.
  Word(mStatistics.mostInUse).store(InUse());
  const int32_t missing = mTargetCount - ElementCount();
  if (missing <= 0)
    return;
  CreateElements(missing);
  SendAudioPing();
}

void OAudioTimeAllocatorBase::HandleIdlePing() {
  // A ping from a calculation thread comes by way of the audio thread, which passes it on with its
  // reference and pending flag intact.
  if (IsCurrentThreadKind(KAudio)) {
    ForwardIdlePing();
    return;
  }
  // A count of 1 means that the ping itself holds the last reference, so growing would be wasted.
  if (ReferenceCount() > 1)
    Grow();
  // Cleared before Release(), which may destroy the allocator.
  Flag(mStatistics.idlePingPending).store(false);
  Release();
}

void OAudioTimeAllocatorBase::HandleAudioPing() {
  TakeRefills();
  Flag(mStatistics.audioPingPending).store(false);
  Release();
}

void OAudioTimeAllocatorBase::SSetPingRoute(TPingRoute route) {
  gPingRoute.store(route);
}

void OAudioTimeAllocatorBase::SendIdlePing() {
  // The exchange lets one ping be under way at a time; later callers find the flag set and leave.
  if (!IsGrowthEnabled() || Flag(mStatistics.idlePingPending).exchange(true))
    return;
  // Taken before posting, because the receiver may handle the ping and release it before
  // PostPing() returns.
  AddRef();
  const int32_t receiver = IsCurrentThreadOfKind(KAudioCalc) ? KAudio : KAudioIdle;
  if (PostPing(KIdlePingMessage, this, GetCurrentThreadKind(), receiver, 1))
    return;
  Flag(mStatistics.idlePingPending).store(false);
  Release();
}

// Takes no new reference: the one from SendIdlePing() travels on and is released here if posting
// fails.
void OAudioTimeAllocatorBase::ForwardIdlePing() {
  if (PostPing(KIdlePingMessage, this, KAudio, KAudioIdle, 0))
    return;
  Flag(mStatistics.idlePingPending).store(false);
  Release();
}

void OAudioTimeAllocatorBase::SendAudioPing() {
  if (!IsGrowthEnabled() || Flag(mStatistics.audioPingPending).exchange(true))
    return;
  AddRef();
  if (PostPing(KAudioPingMessage, this, KAudioIdle, KAudio, 0))
    return;
  Flag(mStatistics.audioPingPending).store(false);
  Release();
}

} // namespace kestrix
