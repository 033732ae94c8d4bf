// Ring queues in handle memory, the queue pool with its routing, flow control and overflow
// reports, the GUI thread's OHandle cell ring and the thread-message list.
#include "engine/messages/queues/queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/atomic.h"
#include "core/atomic16.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/entrypoints.h"

namespace kestrix {
namespace {

// Carries messages between engine threads through byte rings in handle memory. A sender reserves
// an entry, writes the body in place and commits it; the receiving thread pops entries in ring
// order, copies each body out, runs the handler registered for its type and gives the space back.
// The pool fixes which ring serves which pair of thread kinds, publishes itself in the engine area
// and checks a pool that another process laid out before using it. Writers rely on freed space
// being zero, and one reader at a time may run a ring.
static_assert(offsetof(ORingQueue, readCursor) % 16 == 0);
// The cursor above needs a 16-byte boundary because SetReadPosition swaps it as one 16-byte value.
// The gaps of 64 bytes here and below keep fields written by different sides on separate cache
// lines, so that writers moving the write word do not take the reader's line.
static_assert(offsetof(ORingQueue, readCursor) >= offsetof(ORingQueue, bufferSize) + 4 + 64);
static_assert(offsetof(ORingQueue, writeWord) >= offsetof(ORingQueue, readCursor) + 16 + 64);
static_assert(offsetof(ORingQueue, releaseWord) >= offsetof(ORingQueue, writeWord) + 8 + 64);
static_assert(offsetof(ORingQueue, pending) >= offsetof(ORingQueue, busy) + 1 + 64);
static_assert(offsetof(TPendingCount, stripes) == TPendingCount::KLine);
static_assert(sizeof(TPendingCount::TStripe) == TPendingCount::KLine);
static_assert(offsetof(OQueue, ring) == 16);
static_assert(sizeof(LOQueuePool) < 0x40000, "one block of the engine object pool");

// Entry sizes are multiples of 4, which leaves the two low bits of a header for the status. An
// entry of 24 bytes reads 24 while reserved, 25 once committed and 26 once consumed; a header of 0
// means that no entry is there yet.
constexpr uint32_t KStatusMask = 3;
constexpr uint32_t KReserved = 0;
constexpr uint32_t KCommitted = 1;
constexpr uint32_t KConsumed = 2;
// The longest pause (in pause instructions, about 20 microseconds) of a writer that lost the
// write word to another: while the others wait, the winner takes the word for its next
// reservations without waiting for the line, which is what keeps the ring fast under many
// writers.
constexpr int32_t KMostPauses = 1024;
// The most bytes of consumed entries that the reader keeps before it frees them.
constexpr int32_t KMostReleaseBatch = 4096;

// One ring: the kinds at its two ends, its size in bytes and its numbered slot, or -1 when it is
// found by its kinds. A second queue for the same pair needs a slot, or it would replace the first
// in the kind table.
struct TQueueDefinition {
  int32_t sender;
  int32_t receiver;
  int32_t size;
  int32_t numberedSlot;
};

constexpr int32_t KAnyWorker = 0x4107FF;

// The position in this table is the queue index used throughout, and a pool from another process
// must match it entry by entry, so both processes need the same order. Sizes must be multiples of
// 4 and at least 16, as ORingQueue::Create demands. Slot 5 is where ReportOverflow sends.
constexpr TQueueDefinition KQueues[LOQueuePool::KQueueCount] = {
    {KGui, KAudio, 0x400000, -1},
    {KAudio, KAudio, 0x20000, -1},
    {KAnyWorker, KAudio, 0x40000, -1},
    {KAudio, KMidiOut, 0x40000, -1},
    {KAudio, KGui, 0x400000, -1},
    {KAudio, KAudioIdle, 0x40000, -1},
    {KFile, KAudio, 0x8000, -1},
    {KFile, KGui, 0x8000, -1},
    {KGui, KFile, 0x8000, -1},
    {KMidiIn, KAudio, 0x8000, -1},
    {KMidiIn, KGui, 0x8000, -1},
    {KGui, KMidiOut, 0x40000, -1},
    {KGui, KGui, 0x20000, -1},
    {KGui, KAudioIdle, 0x40000, -1},
    {KAudioIdle, KAudioIdle, 0x20000, -1},
    {KAudioIdle, KAudio, 0x40000, -1},
    {KAudioIdle, KGui, 0x200000, -1},
    {KOther, KAudioIdle, 0x40000, -1},
    {KOther, KGui, 0x40000, -1},
    {KOther, KAudio, 0x40000, -1},
    {KMidiOut, KGui, 2048, -1},
    {KGui, KAudio, 0x20000, 0},
    {KAudio, KGui, 0x20000, 1},
    {KFile, KAudio, 0x40000, 2},
    {KAudio, KFile, 0x10000, 3},
    {KAudio, KFile, 0x80000, 4},
    {0, KGui, 1024, 5},
};

// The low half of a word is a byte position. A low half of 0xFFFFFFFF comes out as -1, which the
// range checks in Reserve and FreeConsumed refuse.
int32_t Position(uint64_t word) {
  return static_cast<int32_t>(word & 0xFFFFFFFF);
}
uint32_t Generation(uint64_t word) {
  return static_cast<uint32_t>(word >> 32);
}
// Each move raises the generation, so a compare-exchange with an old value fails even when the
// position has come round to the same place. Word(64, 3) is 0x0000000300000040; the unsigned cast
// keeps a negative position out of the generation.
uint64_t Word(int32_t position, uint32_t generation) {
  return uint64_t{generation} << 32 | static_cast<uint32_t>(position);
}

std::atomic_ref<uint32_t> HeaderAt(char* buffer, int32_t position) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(buffer + position));
}

// Asks for the cache line of `address` in the state for writing, without waiting for it.
void PrefetchForWrite(const void* address) {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}

[[noreturn]] void Corrupt() {
  OThrowEngineError("Queue is corrupt.");
}

int32_t KindNumber(int32_t kind) {
  return ThreadKindNumber(kind);
}

bool ValidNumber(int32_t number) {
  return number >= 0 && number < LOQueuePool::KKindNumbers;
}

// The routing of this process, made from the queue definitions: the pool keeps copies for the
// other process, in shared memory where that process can write them, so they are never read.
struct TRouting {
  int32_t kindTable[LOQueuePool::KKindNumbers][LOQueuePool::KKindNumbers];
  int32_t numbered[LOQueuePool::KNumberedCount];
};

const TRouting& Routing() {
  static const TRouting routing = [] {
    TRouting made{};
    // Index 0 is a real queue, so pairs without one need -1 instead of the initialiser's zero.
    for (auto& row : made.kindTable)
      std::fill(std::begin(row), std::end(row), -1);
    for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
      const TQueueDefinition& definition = KQueues[i];
      if (definition.numberedSlot >= 0)
        made.numbered[definition.numberedSlot] = i;
      else
        made.kindTable[KindNumber(definition.sender)][KindNumber(definition.receiver)] = i;
    }
    return made;
  }();
  return routing;
}

// The pool this process uses and its implementation, as this process made or checked them: the
// implementation's address, a word of the pool in shared memory, is read once, when a pool that
// the other process published is taken.
std::atomic<const OQueuePool*> gUsedPool{nullptr};
std::atomic<LOQueuePool*> gUsedImplementation{nullptr};
std::atomic<bool> gUsedPoolIsForeign{false};

// The pool this process made and its implementation, as made (never re-read from the pool): the
// one it publishes again when the other process clears the entry.
std::atomic<OQueuePool*> gOwnPool{nullptr};
std::atomic<LOQueuePool*> gOwnImplementation{nullptr};

// The pool pointer goes last, with release order: SIsUsable and Impl compare against it first, and
// a thread that finds its pool there also sees the two values stored before it.
void UsePool(const OQueuePool* pool, LOQueuePool* implementation, bool foreign) {
  gUsedImplementation.store(implementation, std::memory_order_release);
  gUsedPoolIsForeign.store(foreign, std::memory_order_release);
  gUsedPool.store(pool, std::memory_order_release);
}

// Whether the block lies inside a segment mapped here, aligned for its type.
template <class T> bool IsMappedObject(const T* object) {
  return reinterpret_cast<uintptr_t>(object) % alignof(T) == 0 &&
         OEngineArea::SHoldsRange(object, sizeof(T));
}

// What is wrong with a pool implementation that the other process laid out; null when its queues
// are where and what this process's own definitions say.
const char* ForeignLayoutFault(const LOQueuePool* implementation) {
  // This test comes first because the ones after it read through the pointer.
  if (!IsMappedObject(implementation))
    return "has its queues outside the segments mapped here";
  if (implementation->queueCount != LOQueuePool::KQueueCount)
    return "holds another queue count";
  if (std::memcmp(implementation->kindTable, Routing().kindTable, sizeof Routing().kindTable) != 0)
    return "holds another kind table";
  if (std::memcmp(implementation->numbered, Routing().numbered, sizeof Routing().numbered) != 0)
    return "holds other numbered queues";
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    const OQueue& queue = implementation->queues[i];
    if (queue.sender != KQueues[i].sender || queue.receiver != KQueues[i].receiver)
      return "holds a queue of other kinds";
  }
  return nullptr;
}

int32_t WaitTimeout() {
  // The option is read once per process; with it a wait may last 1000000 ms, about 17 minutes,
  // instead of 3 seconds.
  static const int32_t timeout = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 3000;
  return timeout;
}

// Polls the condition until it holds or the timeout has passed. The condition is tested before the
// clock, so one that already holds gives true without a pause.
template <class TCondition> bool WaitFor(TCondition condition) {
  TTimeStamp start;
  start.SetNow();
  while (!condition()) {
    if (start.ElapsedMs() >= WaitTimeout())
      return false;
    YieldWhileWaiting();
  }
  return true;
}

// Gives the calling thread a kind for the scope and its own (or none) back afterwards.
class TKindScope {
public:
  // Whether the thread had a kind at all is kept apart from the kind, so that a thread without one
  // is left without one again.
  explicit TKindScope(int32_t kind)
      : mWasUnset(IsThreadKindUnset()), mPrevious(GetCurrentThreadKind()) {
    SetCurrentThreadKind(kind);
  }
  ~TKindScope() {
    if (mWasUnset)
      ClearCurrentThreadKind();
    else
      SetCurrentThreadKind(mPrevious);
  }
  TKindScope(const TKindScope&) = delete;
  TKindScope& operator=(const TKindScope&) = delete;

private:
  bool mWasUnset;
  int32_t mPrevious;
};

// Runs the receiver's queues on the calling thread as that kind.
void RunAs(int32_t kind) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  // GetHandleCell, ReserveDummy and ReportOverflow look at the calling thread's kind, so handlers
  // run here must see the kind they are run for.
  const TKindScope scope(kind);
  pool->RunReceiver(kind);
}

// Waits until the chosen queue is idle. After a timeout, if OEngineArea::SInitialisedHere holds,
// the caller runs all the audio queues itself, so that the messages are handled even when the
// audio thread does not run. A pair without a queue gives index -1, which QueueIdle reports as
// idle, so nothing is waited for.
void DefaultSyncWithAudioThread(int32_t sender, int32_t queueIndex, int32_t) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  const int32_t index = pool->ChooseQueue(sender, KAudio, queueIndex);
  if (!WaitFor([&] { return pool->QueueIdle(index); }) && OEngineArea::SInitialisedHere())
    RunAs(KAudio);
}

void DefaultSyncWithIdleThread() {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  if (!WaitFor([&] { return pool->ReceiverIdle(KAudioIdle); }) && OEngineArea::SInitialisedHere())
    RunAs(KAudioIdle);
}

std::atomic<OSyncWithAudioThread> gSyncWithAudio{nullptr};
std::atomic<OSyncWithIdleThread> gSyncWithIdle{nullptr};
std::atomic<void (*)()> gOutOfCells{nullptr};
std::atomic<OMarkMidiOverflow> gMidiOverflow{nullptr};

// Set while the pool is taken apart, so that handlers run meanwhile make no new pool.
std::atomic<bool> gDestroying{false};
std::mutex gCreation;

void HandlePreallocateHandles(OMessageBody*) {
  if (OQueuePool* const pool = OQueuePool::SGet())
    pool->PreallocateHandles();
}

void HandleFreePreallocatedHandles(OMessageBody*) {
  if (OQueuePool* const pool = OQueuePool::SGet())
    pool->FreePreallocatedHandles();
}

// Runs during static initialisation; the variable exists only to hold the initialiser. Types that
// need no action still get OIgnoreMessage, because RunNext logs a message whose type has no
// handler.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OQueuePoolDummyO>(&OIgnoreMessage);
  ODeclareMessage<OQueuePoolDummyA>(&OIgnoreMessage);
  ODeclareMessage<OQueuePoolPreallocateHandles>(&HandlePreallocateHandles);
  ODeclareMessage<OQueuePoolFreePreallocatedHandles>(&HandleFreePreallocatedHandles);
  ODeclareMessage<OQueuePoolOverflow>(&OIgnoreMessage);
  return true;
}();

// Compares only the bits above the low 16, so a kind that shares one of those with KGui counts as
// a GUI thread too.
bool IsGuiThread() {
  return (GetCurrentThreadKind() & KGui & ~0xFFFF) != 0;
}

// The stripe where the calling thread counts its commits: the threads of a process take the
// stripes in turn.
int32_t CommitStripe() {
  static std::atomic<int32_t> next{0};
  thread_local const int32_t stripe =
      next.fetch_add(1, std::memory_order_relaxed) % TPendingCount::KStripes;
  return stripe;
}

} // namespace

void TPendingCount::Increment() {
  std::atomic_ref<uint32_t>(stripes[CommitStripe()].committed).fetch_add(1);
}

// One counter is enough because one reader at a time handles a ring's messages. Release order
// makes a handler's effects visible to a thread whose Load sees the new count.
void TPendingCount::Decrement() {
  std::atomic_ref<uint32_t>(handled).fetch_add(1, std::memory_order_release);
}

int32_t TPendingCount::Load() const {
  // The handled count is read first: it never passes the number of commits, which only grows, so
  // a sum equal to it means that no committed message waited when it was read.
  const uint32_t done =
      std::atomic_ref<uint32_t>(const_cast<uint32_t&>(handled)).load(std::memory_order_acquire);
  uint32_t sum = 0;
  for (const TStripe& stripe : stripes)
    sum += std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stripe.committed))
               .load(std::memory_order_acquire);
  // Both counts may wrap, and the unsigned difference still holds: a sum of 2 with 0xFFFFFFFF
  // handled gives 3 waiting messages.
  return static_cast<int32_t>(sum - done);
}

// Resolves the handle for the whole size, so a position checked against that size lies in mapped
// memory. Callers keep to this one copy of the size, since another process can write the words. A
// ring without a buffer (both words 0) gives false with no log line.
bool ORingQueue::View(char*& buffer, int32_t& size) const {
  size = std::atomic_ref<int32_t>(const_cast<int32_t&>(bufferSize)).load(std::memory_order_relaxed);
  const uint32_t handle = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(bufferHandle))
                              .load(std::memory_order_relaxed);
  buffer =
      size >= 16 && size % 4 == 0
          ? static_cast<char*>(OHandleMemory::SResolveRange(handle, static_cast<uint32_t>(size)))
          : nullptr;
  if (!buffer && (handle != 0 || size != 0)) {
    static TLogOnce unmapped;
    unmapped.Log("A ring's buffer handle 0x%08x and size %d name no block mapped here; not used",
                 handle, size);
  }
  return buffer != nullptr;
}

char* ORingQueue::Buffer() const {
  char* buffer = nullptr;
  int32_t size = 0;
  return View(buffer, size) ? buffer : nullptr;
}

// Sets up an empty ring. When it fails both buffer words are 0, so reserving gives null and
// popping finds nothing. The buffer must start zeroed: a zero header tells the reader where the
// entries end and a writer that the space is free.
bool ORingQueue::Create(int32_t bytes) {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  if (bytes < 16 || bytes % 4 != 0)
    return false;
  uint32_t handle = 0;
  if (!OHandleMemory::SAllocate(handle, static_cast<uint32_t>(bytes)))
    return false;
  bufferHandle = handle;
  bufferSize = bytes;
  readCursor.handleWord = &bufferHandle;
  std::memset(Buffer(), 0, static_cast<size_t>(bytes));
  return true;
}

void ORingQueue::Free() {
  if (bufferHandle)
    OHandleMemory::SFree(bufferHandle, bufferSize);
  bufferHandle = 0;
  bufferSize = 0;
}

// Claims n payload bytes plus a 4-byte header and returns the payload, or null when there is no
// room. Moving the write word by compare-exchange claims the space, so writers need no lock. The
// entry then belongs to the caller, and the reader stops at it until Commit or Discard.
void* ORingQueue::Reserve(int32_t n) {
  if ((n + 4) % 4 != 0)
    OThrowEngineError("Size not divisible by 4");
  char* buffer = nullptr;
  int32_t size = 0;
  const int32_t entry = n + 4;
  if (!View(buffer, size) || n < 0 || entry > size - 4)
    return nullptr;
  std::atomic_ref<uint64_t> write(writeWord);
  std::atomic_ref<uint64_t> release(releaseWord);
  int32_t backoff = 1;
  uint64_t seen = write.load(std::memory_order_acquire);
  for (;;) {
    const int32_t position = Position(seen);
    // Loaded after the write word. The release position only moves forward, so an old value can
    // only understate the room, and the compare-exchanges below fail if the write word moved
    // meanwhile.
    const int32_t released = Position(release.load(std::memory_order_acquire));
    if (position < 0 || position > size - 4 || position % 4 || released < 0 ||
        released > size - 4 || released % 4)
      Corrupt();
    // The writer has wrapped and is behind the release position. The two must not meet, because
    // equal positions mean an empty ring, so one byte is held back: with write at 100 and release
    // at 124, 23 bytes count, and an entry of 20 fits but one of 24 does not.
    if (position < released) {
      if (released - position - 1 < entry)
        return nullptr;
    } else if (size - position - 4 < entry) {
      // The entry does not fit before the end, where 4 bytes are kept for the wrap marker: at 2000
      // in a ring of 2048, 44 bytes are left. Wrapping to 0 while the release position is 0 would
      // make a full ring look empty, so that counts as full.
      if (released == 0)
        return nullptr;
      // The writer that wins the move to 0 owns the old position and puts the marker there. Until
      // then the reader sees a zero header and stops. Winner and losers both go round again to
      // claim space from the new position.
      if (write.compare_exchange_strong(seen, Word(0, Generation(seen) + 1))) {
        uint32_t zero = 0;
        if (!HeaderAt(buffer, position).compare_exchange_strong(zero, KWrapMarker))
          OThrowEngineError("Allocated space not zeroed.");
        seen = write.load(std::memory_order_acquire);
      }
      continue;
    }
    // The entry's line is asked for while the write word is taken, so that the two waits overlap.
    PrefetchForWrite(buffer + position);
    if (!write.compare_exchange_weak(seen, Word(position + entry, Generation(seen) + 1),
                                     std::memory_order_acquire)) {
      // Another writer took the word meanwhile (`seen` now holds its value): a growing pause lets
      // the writers that compete for it take turns instead of failing together.
      for (int32_t i = 0; i < backoff; ++i)
        __builtin_ia32_pause();
      backoff = std::min(backoff * 2, KMostPauses);
      continue;
    }
    // The space is this writer's alone from here: its first word is checked and written without
    // a locked operation, which would wait for the cache line that neighbouring writers share.
    std::atomic_ref<uint32_t> header = HeaderAt(buffer, position);
    if (header.load(std::memory_order_relaxed) != 0)
      OThrowEngineError("Allocated space not zeroed.");
    // The stored size counts the header, so a payload of 20 gives 24; the reader steps from entry
    // to entry by it.
    header.store(static_cast<uint32_t>(entry) | KReserved, std::memory_order_relaxed);
    return buffer + position + 4;
  }
}

// Finds the header in front of a payload and throws unless it is freshly reserved, which catches a
// second Commit or Discard while the space has not been taken again.
std::atomic_ref<uint32_t> ORingQueue::NewHeader(void* payload, uint32_t& header) const {
  char* buffer = nullptr;
  int32_t size = 0;
  if (!View(buffer, size))
    Corrupt();
  const ptrdiff_t position = static_cast<char*>(payload) - 4 - buffer;
  if (position < 0 || position > size - 8 || position % 4)
    Corrupt();
  std::atomic_ref<uint32_t> word = HeaderAt(buffer, static_cast<int32_t>(position));
  header = word.load(std::memory_order_acquire);
  if (static_cast<int32_t>(header & ~KStatusMask) < 4)
    OThrowEngineError("Size of pMessage is non-positive.");
  if ((header & KStatusMask) != KReserved)
    OThrowEngineError("Status of pMessage is not new.");
  return word;
}

void ORingQueue::Commit(void* payload) {
  uint32_t header = 0;
  std::atomic_ref<uint32_t> word = NewHeader(payload, header);
  // Counted before the entry becomes visible: in the other order the reader could handle it first,
  // and the handled count would pass the commits, which Load relies on not happening.
  pending.Increment();
  word.store((header & ~KStatusMask) | KCommitted, std::memory_order_release);
}

// Marks an abandoned reservation as consumed, so that the reader steps over it. The pending count
// stays as it is, because PopEntry skips consumed entries without counting them as handled.
void ORingQueue::Discard(void* payload) {
  uint32_t header = 0;
  std::atomic_ref<uint32_t> word = NewHeader(payload, header);
  word.store((header & ~KStatusMask) | KConsumed, std::memory_order_release);
}

namespace {

// Writes back the handle pointer it read together with the new position in one 16-byte swap, so a
// pointer changed meanwhile causes a retry and is not overwritten.
void SetReadPosition(ORingQueue::TReadCursor& cursor, int32_t position) {
  // A first guess from the two halves; a failed swap returns the value as it is.
  ORingQueue::TReadCursor seen{};
  seen.handleWord = std::atomic_ref<uint32_t*>(cursor.handleWord).load(std::memory_order_acquire);
  seen.position = std::atomic_ref<int32_t>(cursor.position).load(std::memory_order_acquire);
  for (;;) {
    ORingQueue::TReadCursor next = seen;
    next.position = position;
    if (CompareExchange16(&cursor, seen, next))
      return;
  }
}

int32_t ReadPosition(const ORingQueue::TReadCursor& cursor) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(cursor.position))
      .load(std::memory_order_acquire);
}

// The size of an entry whose header is at `position`; raises when it leaves the ring.
int32_t EntrySize(uint32_t header, int32_t position, int32_t size) {
  const auto bytes = static_cast<int32_t>(header & ~KStatusMask);
  // Four bytes after the entry must still lie in the ring, because PopEntry reads the next header
  // there. A size of 0 is refused too, since the walk would not move on.
  if (bytes <= 0 || bytes > size - 4 - position)
    Corrupt();
  return bytes;
}

} // namespace

OMessageBody* ORingQueue::Pop() {
  int32_t bytes = 0;
  return PopEntry(bytes);
}

// Order is strict: a reserved entry stops the reader even when later ones are committed, so each
// reservation has to end in Commit or Discard. The read position moves on before the body is
// handled, so a handler that runs the same ring again gets the next message, while the space stays
// taken until Release.
OMessageBody* ORingQueue::PopEntry(int32_t& entryBytes) {
  char* buffer = nullptr;
  int32_t size = 0;
  if (!View(buffer, size))
    return nullptr;
  const int32_t start = ReadPosition(readCursor);
  int32_t position = start;
  // An entry takes at least 4 bytes, so one pass over the ring fits in these steps. Running out of
  // them means that the headers lead in a circle, which ends in Corrupt.
  for (int32_t steps = 0; steps <= size / 4; ++steps) {
    if (position < 0 || position > size - 4 || position % 4)
      Corrupt();
    const uint32_t header = HeaderAt(buffer, position).load(std::memory_order_acquire);
    if (header == KWrapMarker) {
      position = 0;
      continue;
    }
    const uint32_t status = header & KStatusMask;
    if (header == 0 || status == KReserved) {
      // Records the consumed entries skipped on the way, so that the next call does not walk them
      // again.
      if (position != start)
        SetReadPosition(readCursor, position);
      FreeConsumed();
      return nullptr;
    }
    if (status != KCommitted && status != KConsumed)
      Corrupt();
    const int32_t bytes = EntrySize(header, position, size);
    if (status == KConsumed) {
      position += bytes;
      continue;
    }
    const int32_t next = position + bytes;
    // If a writer has already wrapped, the cursor goes straight to 0. Otherwise it stays at the
    // next header, and a marker written there later is followed by the loop above or by
    // FreeConsumed.
    const bool wraps = HeaderAt(buffer, next).load(std::memory_order_acquire) == KWrapMarker;
    SetReadPosition(readCursor, wraps ? 0 : next);
    entryBytes = bytes;
    return reinterpret_cast<OMessageBody*>(buffer + position + 4);
  }
  Corrupt();
}

// Marks a popped entry as consumed, but frees space only once the distance from the release
// position reaches the smaller of 4096 bytes and a sixteenth of the ring, so that small messages
// do not each move the release word.
void ORingQueue::Release(void* payload) {
  char* buffer = nullptr;
  int32_t size = 0;
  const bool viewed = View(buffer, size);
  const ptrdiff_t at = static_cast<char*>(payload) - 4 - buffer;
  if (!viewed || at < 0 || at > size - 8 || at % 4)
    Corrupt();
  const auto position = static_cast<int32_t>(at);
  std::atomic_ref<uint32_t> word = HeaderAt(buffer, position);
  const uint32_t header = word.load(std::memory_order_relaxed);
  word.store((header & ~KStatusMask) | KConsumed, std::memory_order_release);
  const int32_t released =
      Position(std::atomic_ref<uint64_t>(releaseWord).load(std::memory_order_relaxed));
  const int64_t end = int64_t{position} + EntrySize(header, position, size);
  // After a wrap the end lies before the release position: in a ring of 2048, end 40 and release
  // 2000 give 88 bytes, below the limit of 128, so nothing is freed yet.
  if ((end - released + size) % size < std::min(KMostReleaseBatch, size / 16))
    return;
  FreeConsumed();
}

// Walks from the release position over consumed entries and wrap markers, zeroes them and
// publishes the new position once at the end. It stops at the first entry in another state, so a
// message whose handler is still running holds back the space after it, even when nested runs have
// finished later messages.
void ORingQueue::FreeConsumed() {
  char* buffer = nullptr;
  int32_t size = 0;
  if (!View(buffer, size))
    return;
  std::atomic_ref<uint64_t> release(releaseWord);
  const uint64_t start = release.load(std::memory_order_relaxed);
  int32_t position = Position(start);
  for (int32_t steps = 0; steps <= size / 4; ++steps) {
    if (position < 0 || position > size - 4 || position % 4)
      Corrupt();
    const uint32_t header = HeaderAt(buffer, position).load(std::memory_order_acquire);
    const bool consumed =
        header != KWrapMarker && header != 0 && (header & KStatusMask) == KConsumed;
    if (header != KWrapMarker && !consumed)
      break;
    const int32_t bytes = consumed ? EntrySize(header, position, size) : 4;
    const int32_t next = consumed ? position + bytes : 0;
    // A discarded entry or a marker can be freed before PopEntry has passed it. The read cursor
    // must move along, or it would point into space that writers fill anew.
    if (ReadPosition(readCursor) == position)
      SetReadPosition(readCursor, next);
    // The whole entry is cleared, not only its header, because a later entry may start at any
    // 4-byte step in this space and Reserve requires a zero there.
    for (int32_t i = 0; i < bytes; i += 4)
      HeaderAt(buffer, position + i).store(0, std::memory_order_relaxed);
    position = next;
  }
  if (position == Position(start))
    return;
  // Only the reader moves the release word, so it is published by a store, after the zeroing: a
  // writer that sees the new position finds the space before it zero.
  release.store(Word(position, Generation(start) + 1), std::memory_order_release);
}

// RunAll ends with a pop that finds nothing and frees what is left; a single run has to do this
// itself, since Release may hold the entry back for a batch.
bool ORingQueue::RunOne() {
  const bool ran = RunNext();
  if (ran)
    FreeConsumed();
  return ran;
}

namespace {

// A message copied out of its entry, so that its handler and whoever keeps it see what was read
// once: the other process can rewrite the entry at any time. The engine's bodies fit the room on
// the stack; a larger one takes a heap block.
class TPoppedCopy {
public:
  // Copies the body of an entry of `entryBytes`: its type word read once, the data its type
  // declares, when that fits the entry; null (nothing copied) when the type is unknown here or
  // larger than the entry, and `type` holds the type word read.
  OMessageBody* Take(const OMessageBody& entry, int32_t entryBytes, int32_t& type) {
    type = std::atomic_ref<uint16_t>(const_cast<uint16_t&>(entry.type))
               .load(std::memory_order_relaxed);
    const int32_t size = OMessageRegistry::SBodySize(type);
    // The entry size includes 4 bytes of header and 4 of type and cursor, so an entry of 24 has
    // room for 16 bytes of fields.
    if (size < 0 || size > entryBytes - 8)
      return nullptr;
    char* place = mInline;
    if (size + 4 > KInline) {
      mHeap = std::make_unique<char[]>(static_cast<size_t>(size) + 4);
      place = mHeap.get();
    }
    auto* const body = reinterpret_cast<OMessageBody*>(place);
    body->type = static_cast<uint16_t>(type);
    body->cursor = 0;
    std::memcpy(body->Data(), entry.Data(), static_cast<size_t>(size));
    return body;
  }

private:
  static constexpr int32_t KInline = 512;
  alignas(16) char mInline[KInline];
  std::unique_ptr<char[]> mHeap;
};

} // namespace

// Runs the handler of the next message on a private copy; false means that nothing was ready. A
// message that is dropped still counts as handled and returns true, so that a sender waiting for
// the queue is not held up and RunAll goes on.
bool ORingQueue::RunNext() {
  int32_t entryBytes = 0;
  OMessageBody* const entry = PopEntry(entryBytes);
  if (!entry)
    return false;
  TPoppedCopy copy;
  int32_t type = -1;
  OMessageBody* const body = copy.Take(*entry, entryBytes, type);
  const OMessageHandler handler = body ? OMessageRegistry::SLocalHandler(type) : nullptr;
  if (!handler) {
    static TLogOnce unhandled;
    unhandled.Log("A queued message of type %d (%s) has no handler here or does not fit its "
                  "entry; dropped",
                  type,
                  OMessageRegistry::STypeName(type) ? OMessageRegistry::STypeName(type) : "?");
    pending.Decrement();
    Release(entry);
    return true;
  }
  try {
    handler(body);
  } catch (...) {
    // The word is resolved for this one function type; an unknown number is logged, a null
    // function skipped, and the exception goes on to the caller in each case.
    const uint64_t word = std::atomic_ref<uint64_t>(errorFunction).load(std::memory_order_acquire);
    const void* function = nullptr;
    if (!OEntryPoints::SResolveWord(word, OEntryPoints::SPurpose<OQueueErrorFunction>(),
                                    function)) {
      static TLogOnce badCallback;
      badCallback.Log("A queue's error callback is no function registered here; not called");
    } else if (function) {
      const char* const name = OMessageRegistry::STypeName(type);
      reinterpret_cast<OQueueErrorFunction>(const_cast<void*>(function))(
          std::atomic_ref<uint64_t>(errorUserValue).load(), name ? name : "");
    }
    // A failed message is finished like a handled one before the rethrow, or the queue would stay
    // busy. The exception also ends RunAll before its last pop, so the batch is freed here.
    pending.Decrement();
    Release(entry);
    FreeConsumed();
    throw;
  }
  // Counted only after the handler has returned, which lets a synchronous sender take an idle
  // queue to mean that its message has run.
  pending.Decrement();
  Release(entry);
  return true;
}

// Runs messages until none is ready, including those committed meanwhile. The earlier busy value
// is put back on every exit, exceptions included, so a nested run from a handler leaves the flag
// set for the outer one.
void ORingQueue::RunAll() {
  std::atomic_ref<uint8_t> running(busy);
  struct TRestore {
    std::atomic_ref<uint8_t>& running;
    uint8_t previous;
    ~TRestore() { running.store(previous); }
  } restore{running, running.exchange(1)};
  char* buffer = nullptr;
  int32_t size = 0;
  if (View(buffer, size)) {
    int32_t write = 0;
    int32_t released = 0;
    Positions(write, released);
    // The positions come from shared memory: their distance is taken in 64 bits, where no pair of
    // them overflows.
    const int64_t distance = (int64_t{write} - released) % size;
    // After a wrap the distance is negative and one ring size is added: write 100, release 900 and
    // size 2048 give 1248 bytes in use.
    AtomicStoreMax(&highWater, static_cast<int32_t>((distance + size) % size));
  }
  while (RunNext()) {
  }
}

void ORingQueue::Positions(int32_t& write, int32_t& release) const {
  write = Position(std::atomic_ref<uint64_t>(const_cast<uint64_t&>(writeWord)).load());
  release = Position(std::atomic_ref<uint64_t>(const_cast<uint64_t&>(releaseWord)).load());
}

int32_t ORingQueue::HighWater() const {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(highWater)).load();
}

void ORingQueue::ResetHighWater() {
  std::atomic_ref<int32_t>(highWater).store(0);
}

// The user value is stored before the function, so RunNext, which loads the function first with
// acquire order, finds a value no older than that function.
void ORingQueue::SetErrorCallback(uint64_t userValue, OQueueErrorFunction function) {
  std::atomic_ref<uint64_t>(errorUserValue).store(userValue);
  std::atomic_ref<uint64_t>(errorFunction)
      .store(OEntryPoints::SWordOf(reinterpret_cast<const void*>(function),
                                   OEntryPoints::SPurpose<OQueueErrorFunction>()),
             std::memory_order_release);
}

void SetThreadMessageSync(OSyncWithAudioThread audio, OSyncWithIdleThread idle) {
  gSyncWithAudio.store(audio);
  gSyncWithIdle.store(idle);
}

void SetMidiOverflowHook(OMarkMidiOverflow hook) {
  gMidiOverflow.store(hook);
}

// Reserve passes flag 0 for a full queue and OWaitForThreadMessages passes 1; the default ignores
// the flag, so only a hook can tell the two apart.
void SyncWithAudioThread(int32_t sender, int32_t queueIndex, int32_t flag) {
  if (const OSyncWithAudioThread hook = gSyncWithAudio.load())
    hook(sender, queueIndex, flag);
  else
    DefaultSyncWithAudioThread(sender, queueIndex, flag);
}

void SyncWithIdleThread() {
  if (const OSyncWithIdleThread hook = gSyncWithIdle.load())
    hook();
  else
    DefaultSyncWithIdleThread();
}

// A ring that cannot be created does not stop the construction: it stays without a buffer, and
// sends through it fail like sends to a full queue.
LOQueuePool::LOQueuePool(OQueuePool* pool)
    : owner(pool), queueCount(KQueueCount), cellWrite(0), cellRead(0) {
  for (int32_t i = 0; i < KQueueCount; ++i) {
    const TQueueDefinition& definition = KQueues[i];
    OQueue& queue = queues[i];
    queue.sender = definition.sender;
    queue.receiver = definition.receiver;
    queue.flag = definition.numberedSlot == 5 ? 0 : 1;
    if (!queue.ring.Create(definition.size)) {
      static TLogOnce noRing;
      noRing.Log("Queue %d has no ring: handle memory is exhausted", i);
    }
  }
  std::memcpy(kindTable, Routing().kindTable, sizeof kindTable);
  std::memcpy(numbered, Routing().numbered, sizeof numbered);
  std::fill(std::begin(cells), std::end(cells), nullptr);
}

// Runs what is still queued for the GUI kind, and outside a shared area for the idle kind, on the
// calling thread. The rings go last, because RunReceiver still reads them. An engine exception
// ends the run of its kind only, and the destruction goes on.
LOQueuePool::~LOQueuePool() {
  OQueuePool* const pool = owner;
  const auto runAs = [&](int32_t kind) {
    const TKindScope scope(kind);
    try {
      pool->RunReceiver(kind);
    } catch (const OException&) {
      static TLogOnce failed;
      failed.Log("A message handler failed while the queue pool was taken apart");
    }
  };
  if (!OEngineArea::SIsShared())
    runAs(KAudioIdle);
  runAs(KGui);
  if (!OEngineArea::SIsShared())
    pool->FreePreallocatedHandles();
  for (OQueue& queue : queues)
    queue.ring.Free();
}

OQueuePool::OQueuePool() : mPool(new LOQueuePool(this)) {}

OQueuePool::~OQueuePool() {
  delete mPool;
}

// Returns the pool in use, making one when none is published. Null comes back before the area or
// the object pool exists, during SDestroy, for a published pool that SIsUsable refuses, and in the
// creator of a shared area until the attached process has published a pool, so callers have to
// test the result.
OQueuePool* OQueuePool::SGet() {
  if (!OEngineArea::SHeader() || !OObject::SPool() || gDestroying.load())
    return nullptr;
  auto* pool = static_cast<OQueuePool*>(OEngineArea::SGetObject(KAreaEntryQueuePool));
  if (pool) {
    if (!SIsUsable(pool))
      return nullptr;
    // This second entry is the answer that the publishing process waits for.
    if (OEngineArea::SIsShared() && OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) != pool)
      OEngineArea::SSetObject(KAreaEntryQueuePoolConfirmed, pool);
    return pool;
  }
  // The creator of a shared area uses the pool that the attached process lays out in its engine
  // object pool, and never makes one of its own there.
  if (OEngineArea::SIsShared() && OEngineArea::SIsCreator())
    return nullptr;
  std::lock_guard guard(gCreation);
  // Looked up again under the lock, since another thread may have made the pool while this one
  // waited.
  pool = static_cast<OQueuePool*>(OEngineArea::SGetObject(KAreaEntryQueuePool));
  if (pool)
    return SIsUsable(pool) ? pool : nullptr;
  // An entry cleared while this process's pool lives (the other process wrote it): that pool is
  // published again, never a new one made, so that clears cannot pile pools up.
  if (OQueuePool* const own = gOwnPool.load(std::memory_order_acquire)) {
    static TLogOnce cleared;
    cleared.Log("Queue pool: the published pool was cleared; this process's pool %p is published "
                "again",
                static_cast<void*>(own));
    UsePool(own, gOwnImplementation.load(std::memory_order_acquire), false);
    OEngineArea::SSetObject(KAreaEntryQueuePool, own);
    return own;
  }
  pool = new OQueuePool;
  // This process's own records are complete before the entry is set, so a thread that finds the
  // entry passes the first test in SIsUsable and does not take the pool for a foreign one.
  gOwnImplementation.store(pool->mPool, std::memory_order_release);
  gOwnPool.store(pool, std::memory_order_release);
  UsePool(pool, pool->mPool, false);
  OEngineArea::SSetObject(KAreaEntryQueuePool, pool);
  // Unconfirmed (the wait logged it), the pool stays published for the creator to take.
  if (OEngineArea::SIsShared() && !OEngineArea::SWaitForObject(KAreaEntryQueuePoolConfirmed, pool))
    LogToInstalledSink("Logging", "Queue pool: published without the creating process's answer");
  return pool;
}

// The pool already in use passes by its address alone, though a foreign one only until the peer
// has detached. A new address must be mapped here before its first word is read, and that word
// must match before the layout is compared.
bool OQueuePool::SIsUsable(OQueuePool* pool) {
  if (pool == gUsedPool.load(std::memory_order_acquire))
    return !gUsedPoolIsForeign.load(std::memory_order_acquire) || !OEngineArea::SPeerDetached();
  const char* fault = nullptr;
  LOQueuePool* implementation = nullptr;
  if (OEngineArea::SPeerDetached()) {
    fault = "comes from a process that was let go";
  } else if (!IsMappedObject(pool)) {
    fault = "lies outside the segments mapped here";
  } else if (std::atomic_ref<const void*>(*reinterpret_cast<const void**>(pool)).load() !=
             STypeWord()) {
    fault = "is no queue pool";
  } else {
    // Read once and kept by UsePool, so a later change of this word in shared memory does not
    // affect the pool in use.
    implementation = std::atomic_ref<LOQueuePool*>(pool->mPool).load(std::memory_order_acquire);
    fault = ForeignLayoutFault(implementation);
  }
  if (fault) {
    static TLogOnce refused;
    refused.Log("Queue pool: the pool at %p that the other process published %s; not used",
                static_cast<void*>(pool), fault);
    return false;
  }
  UsePool(pool, implementation, true);
  return true;
}

const void* OQueuePool::STypeWord() {
  static const void* const word = [] {
    alignas(OQueuePool) char place[sizeof(OQueuePool)];
    OQueuePool* const made = new (place) OQueuePool(TTypeWordOnly{});
    const void* first = nullptr;
    std::memcpy(&first, place, sizeof first);
    made->~OQueuePool();
    return first;
  }();
  return word;
}

// For the pool in use the pointer comes from this process's own record, since the pool object may
// lie in memory that another process can write.
LOQueuePool* OQueuePool::Impl() const {
  return this == gUsedPool.load(std::memory_order_acquire)
             ? gUsedImplementation.load(std::memory_order_acquire)
             : mPool;
}

void OQueuePool::SDestroy() {
  // The pool this process made, whatever the entry holds now: the other process may have cleared
  // it or written another address into it.
  OQueuePool* const pool = gOwnPool.load(std::memory_order_acquire);
  if (!pool)
    return;
  // Sent before the lock is taken and before gDestroying is set: a send calls SGet, which may lock
  // the same non-recursive mutex and gives null once the flag is up.
  if (OEngineArea::SIsShared())
    OSendMessage(OQueuePoolFreePreallocatedHandles{}, KGui, KAudioIdle, 0);
  std::lock_guard guard(gCreation);
  gDestroying.store(true);
  OEngineArea::SSetObject(KAreaEntryQueuePool, nullptr);
  gOwnPool.store(nullptr, std::memory_order_release);
  gOwnImplementation.store(nullptr, std::memory_order_release);
  // While the creating process is there and may still use the pool, its memory stays as it is
  // (the wait logged why) and goes with the area.
  if (OEngineArea::SIsShared() &&
      !OEngineArea::SWaitForObject(KAreaEntryQueuePoolConfirmed, nullptr) &&
      OEngineArea::SPeerPresent()) {
    LogToInstalledSink("Logging", "Queue pool: kept, the creating process may still use it");
    gDestroying.store(false);
    return;
  }
  OObject::SReleaseByKind(pool, KGui, true);
  gDestroying.store(false);
}

// An explicit index wins over the kinds but must lie in the table; -1 asks for routing by kind. A
// sender with both bits of 0x410000 uses the audio row, so a worker writing to the GUI shares the
// queue from audio to GUI. When the receiver is audio, the sender's own row counts, which gives
// the worker its separate queue into audio.
int32_t OQueuePool::ChooseQueue(int32_t sender, int32_t receiver, int32_t queueIndex) const {
  if (queueIndex != -1)
    return queueIndex >= 0 && queueIndex < LOQueuePool::KQueueCount ? queueIndex : -1;
  const int32_t c = KindNumber(receiver);
  const int32_t own = KindNumber(sender);
  const int32_t d = (sender & 0x410000) == 0x410000 ? KindNumber(KAudio) : own;
  if (!ValidNumber(c) || !ValidNumber(d) || !ValidNumber(own))
    return -1;
  return c == d ? Routing().kindTable[own][c] : Routing().kindTable[d][c];
}

// Writes the chosen index back, because Commit and Discard need it. Null means no queue, an
// undeclared type or no room, and only the last is reported as an overflow.
OMessageBody* OQueuePool::Reserve(OMessageId& id, int32_t sender, int32_t receiver,
                                  int32_t& queueIndex) {
  queueIndex = ChooseQueue(sender, receiver, queueIndex);
  if (queueIndex < 0) {
    static TLogOnce noQueue;
    noQueue.Log("No queue from kind 0x%x to kind 0x%x", sender, receiver);
    return nullptr;
  }
  const int32_t type = id.Resolve();
  const int32_t bodySize = OMessageRegistry::SBodySize(type);
  if (bodySize < 0) {
    static TLogOnce undeclared;
    undeclared.Log("Message type %s is not declared; not sent", id.Name() ? id.Name() : "?");
    return nullptr;
  }
  ORingQueue& ring = Impl()->queues[queueIndex].ring;
  // Adds 4 bytes for type and cursor and rounds up to a multiple of 4: a body of 10 bytes needs 14
  // and gets 16.
  const int32_t payload = (bodySize + 4 + 3) & ~3;
  void* reserved = ring.Reserve(payload);
  // A GUI sender waits for the audio or idle side to work the queue off and then tries once more;
  // other senders fail at once.
  if (!reserved && sender == KGui && (receiver == KAudio || receiver == KAudioIdle)) {
    if (receiver == KAudio)
      SyncWithAudioThread(sender, queueIndex, 0);
    else
      SyncWithIdleThread();
    reserved = ring.Reserve(payload);
  }
  if (!reserved) {
    if (KindNumber(sender) == KindNumber(KMidiIn)) {
      if (const OMarkMidiOverflow mark = gMidiOverflow.load())
        mark();
    }
    ReportOverflow(sender, receiver, queueIndex);
    return nullptr;
  }
  auto* const body = static_cast<OMessageBody*>(reserved);
  body->type = static_cast<uint16_t>(type);
  body->cursor = 0;
  return body;
}

OMessageBody* OQueuePool::ReserveDummy(int32_t sender, int32_t receiver, int32_t& queueIndex) {
  const bool audioSide = IsCurrentThreadOfKind(KAudio) || IsCurrentThreadOfKind(KAudioIdle);
  return Reserve(audioSide ? OMessageIdOf<OQueuePoolDummyA>() : OMessageIdOf<OQueuePoolDummyO>(),
                 sender, receiver, queueIndex);
}

// The report itself goes through Reserve, so a full overflow queue would report its own overflow
// without end; the test for that queue breaks the circle.
void OQueuePool::ReportOverflow(int32_t sender, int32_t receiver, int32_t queueIndex) {
  const int32_t overflowQueue = Routing().numbered[5];
  if (queueIndex == overflowQueue)
    return;
  OSendMessage(OQueuePoolOverflow{.senderKind = KindNumber(sender),
                                  .receiverKind = KindNumber(receiver),
                                  .queueIndex = queueIndex},
               GetCurrentThreadKind(), KGui, overflowQueue, 0);
}

// An index outside the table makes Ring return null, and this call, like Discard, RunAll and
// RunOne, then does nothing.
void OQueuePool::Commit(int32_t queueIndex, OMessageBody* body) {
  if (ORingQueue* const ring = Ring(queueIndex))
    ring->Commit(body);
}

void OQueuePool::Discard(int32_t queueIndex, OMessageBody* body) {
  if (ORingQueue* const ring = Ring(queueIndex))
    ring->Discard(body);
}

void OQueuePool::RunAll(int32_t queueIndex) {
  if (ORingQueue* const ring = Ring(queueIndex))
    ring->RunAll();
}

bool OQueuePool::RunOne(int32_t queueIndex) {
  ORingQueue* const ring = Ring(queueIndex);
  return ring && ring->RunOne();
}

// Runs the matching rings in table order, for KMidiOut queue 3 and then queue 11. Messages
// therefore keep their order within a ring but not across rings.
void OQueuePool::RunReceiver(int32_t receiver) {
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (KQueues[i].receiver == receiver)
      Impl()->queues[i].ring.RunAll();
  }
}

void OQueuePool::RunPair(int32_t senderNumber, int32_t receiverNumber) {
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (KindNumber(KQueues[i].sender) == senderNumber &&
        KindNumber(KQueues[i].receiver) == receiverNumber)
      Impl()->queues[i].ring.RunAll();
  }
}

// A queue matches when its sender has all the given bits above the low 16. When senderBits has
// none there, each queue to the receiver matches, for the GUI also the overflow queue, whose
// sender is 0.
void OQueuePool::RunSenders(int32_t senderBits, int32_t receiver) {
  const int32_t bits = senderBits & ~0xFFFF;
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if ((KQueues[i].sender & bits) == bits && KQueues[i].receiver == receiver)
      Impl()->queues[i].ring.RunAll();
  }
}

bool OQueuePool::Exists(int32_t sender, int32_t receiver, int32_t queueIndex) const {
  return ChooseQueue(sender, receiver, queueIndex) >= 0;
}

bool OQueuePool::AllIdle() const {
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (!Impl()->queues[i].ring.IsIdle())
      return false;
  }
  return true;
}

bool OQueuePool::ReceiverIdle(int32_t receiver) const {
  return !ReceiverBusy(receiver);
}

// An index outside the table counts as idle, so waiting for a pair without a queue ends at once.
bool OQueuePool::QueueIdle(int32_t queueIndex) const {
  return queueIndex < 0 || queueIndex >= LOQueuePool::KQueueCount ||
         Impl()->queues[queueIndex].ring.IsIdle();
}

bool OQueuePool::AnyBusy(int32_t senderNumber, int32_t receiver) const {
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (KindNumber(KQueues[i].sender) == senderNumber && KQueues[i].receiver == receiver &&
        !Impl()->queues[i].ring.IsIdle())
      return true;
  }
  return false;
}

bool OQueuePool::ReceiverBusy(int32_t receiver) const {
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (KQueues[i].receiver == receiver && !Impl()->queues[i].ring.IsIdle())
      return true;
  }
  return false;
}

int32_t OQueuePool::QueueCount() const {
  return LOQueuePool::KQueueCount;
}

bool OQueuePool::Info(int32_t index, int32_t& sender, int32_t& receiver, int32_t& numberedSlot,
                      int32_t& size) const {
  if (index < 0 || index >= LOQueuePool::KQueueCount)
    return false;
  sender = KQueues[index].sender;
  receiver = KQueues[index].receiver;
  numberedSlot = KQueues[index].numberedSlot;
  size = KQueues[index].size;
  return true;
}

ORingQueue* OQueuePool::Ring(int32_t index) {
  return index >= 0 && index < LOQueuePool::KQueueCount ? &Impl()->queues[index].ring : nullptr;
}

int32_t OQueuePool::NumberedQueue(int32_t slot) const {
  return slot >= 0 && slot < LOQueuePool::KNumberedCount ? Routing().numbered[slot] : -1;
}

void OQueuePool::SetErrorCallback(uint64_t userValue, OQueueErrorFunction function) {
  const bool idleToo = !OEngineArea::SIsShared();
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (KQueues[i].receiver == KGui || (idleToo && KQueues[i].receiver == KAudioIdle))
      Impl()->queues[i].ring.SetErrorCallback(userValue, function);
  }
}

namespace {

std::atomic_ref<int32_t> CellIndex(int32_t& index) {
  return std::atomic_ref<int32_t>(index);
}

int32_t NextCell(int32_t index) {
  return index + 1 >= LOQueuePool::KCellSlots ? 0 : index + 1;
}

// The cell ring's read and write indices; false (logged once) when either lies outside the ring,
// as the other process may have written them.
bool CellRing(const LOQueuePool& pool, int32_t& read, int32_t& write) {
  read = CellIndex(const_cast<int32_t&>(pool.cellRead)).load(std::memory_order_acquire);
  write = CellIndex(const_cast<int32_t&>(pool.cellWrite)).load(std::memory_order_acquire);
  if (read >= 0 && read < LOQueuePool::KCellSlots && write >= 0 && write < LOQueuePool::KCellSlots)
    return true;
  static TLogOnce badIndex;
  badIndex.Log("Queue pool: the cell ring's indices %d and %d lie outside it; no cell taken", read,
               write);
  return false;
}

// Whether a cell from the ring is one of this process's cells waiting there; another is logged
// once and never touched.
bool IsWaitingCell(OHandle* cell, int32_t at) {
  if (OHandleObject::SIsLiveCell(cell) &&
      OHandleObject::SRead(cell) == OHandleObject::SWaitingMark())
    return true;
  static TLogOnce notWaiting;
  notWaiting.Log("Queue pool: the cell ring holds %p at %d, no waiting cell of this process; "
                 "skipped",
                 static_cast<void*>(cell), at);
  return false;
}

// A new cell that carries the mark.
OHandle* NewCell(OHandleObject* mark) {
  OHandle* const cell = OHandleObject::SNewCell();
  if (cell)
    cell->object = mark;
  return cell;
}

} // namespace

// A GUI thread takes cells made ahead on the idle side and, when the ring is empty, asks for a
// refill and waits for it. Other threads, and a GUI thread that still gets nothing, make a cell
// directly. Null comes back only after the out-of-cells callback, if one is set, has been called.
OHandle* OQueuePool::GetHandleCell() {
  OHandle* cell = nullptr;
  if (IsGuiThread()) {
    LOQueuePool& pool = *Impl();
    int32_t read = 0;
    int32_t write = 0;
    if (CellRing(pool, read, write) && read == write)
      OSendMessageSync(OQueuePoolPreallocateHandles{}, KGui, KAudioIdle, 1);
    if (CellRing(pool, read, write) && read != write) {
      cell = pool.cells[read];
      // The slot is read before this store, because PreallocateHandles may fill it again once it
      // counts as free. The index moves by a plain store, so one thread at a time may take cells.
      CellIndex(pool.cellRead).store(NextCell(read), std::memory_order_release);
      cell = IsWaitingCell(cell, read) ? cell : nullptr;
    }
    if (cell)
      cell->object = OHandleObject::SReservedMark();
  }
  if (!cell)
    cell = NewCell(OHandleObject::SReservedMark());
  if (!cell) {
    if (void (*const callback)() = gOutOfCells.load())
      callback();
  }
  return cell;
}

void OQueuePool::SSetOutOfCellsCallback(void (*callback)()) {
  gOutOfCells.store(callback);
}

// Fills the ring until one slot is left free, since equal indices mean empty. With read 3 and
// write 1, KCellSlots - 2 cells are waiting and one more is added.
void OQueuePool::PreallocateHandles() {
  LOQueuePool& pool = *Impl();
  int32_t read = 0;
  int32_t write = 0;
  if (!CellRing(pool, read, write))
    return;
  int32_t used = (write - read + LOQueuePool::KCellSlots) % LOQueuePool::KCellSlots;
  for (; used < LOQueuePool::KCellSlots - 1; ++used) {
    OHandle* const cell = NewCell(OHandleObject::SWaitingMark());
    if (!cell)
      break;
    pool.cells[write] = cell;
    write = NextCell(write);
    // Published cell by cell with release order, so the GUI thread sees the pointer and the mark
    // of a cell before it can take it.
    CellIndex(pool.cellWrite).store(write, std::memory_order_release);
  }
}

// The read index is stored once, after the last slot, so no thread may take cells while this runs.
void OQueuePool::FreePreallocatedHandles() {
  LOQueuePool& pool = *Impl();
  int32_t read = 0;
  int32_t write = 0;
  if (!CellRing(pool, read, write))
    return;
  for (; read != write; read = NextCell(read)) {
    if (IsWaitingCell(pool.cells[read], read))
      OHandleObject::SFreeCell(pool.cells[read]);
    pool.cells[read] = nullptr;
  }
  CellIndex(pool.cellRead).store(read, std::memory_order_release);
}

int32_t OQueuePool::PreallocatedCount() const {
  int32_t read = 0;
  int32_t write = 0;
  if (!CellRing(*Impl(), read, write))
    return 0;
  return (write - read + LOQueuePool::KCellSlots) % LOQueuePool::KCellSlots;
}

ODeleteQueue& OQueuePool::ObjectDeleteQueue() {
  return ODeleteQueue::SObjectQueue();
}

ODeleteQueue& OQueuePool::BufferDeleteQueue() {
  return ODeleteQueue::SBufferQueue();
}

void OThreadMessageList::Add(const OMessageBody& body) {
  mMessages.push_back(
      std::make_unique<OLocalThreadMessage>(OMessageWrapper::SDefaultReallocator(), body));
}

void OThreadMessageList::Run() {
  for (const auto& message : mMessages) {
    message->Rewind();
    OMessageBody* const body = message->Body();
    const OMessageHandler handler = body ? OMessageRegistry::SLocalHandler(body->type) : nullptr;
    if (handler)
      handler(body);
  }
}

// Covers the two numbered queues from audio to the file kind and the one from the GUI; without a
// pool nothing is waiting, so the answer is true.
bool FileThreadQueuesIdle() {
  OQueuePool* const pool = OQueuePool::SGet();
  return !pool ||
         (pool->QueueIdle(pool->NumberedQueue(3)) && pool->QueueIdle(pool->NumberedQueue(4)) &&
          pool->QueueIdle(pool->ChooseQueue(KGui, KFile, -1)));
}

// Waits until the file thread has worked off what it was sent, since only then are its answers
// queued, and then runs those answers on the calling thread. After a timeout nothing is run.
void FlushFromFileThread(int32_t receiver) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || (receiver != KAudio && receiver != KGui))
    return;
  if (!WaitFor([] { return FileThreadQueuesIdle(); }))
    return;
  const int32_t index =
      receiver == KAudio ? pool->NumberedQueue(2) : pool->ChooseQueue(KFile, KGui, -1);
  // RunOne's result ends the loop when no entry can be popped, even if the queue still counts as
  // busy.
  while (!pool->QueueIdle(index) && pool->RunOne(index)) {
  }
}

OSendThreadMessage::OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver,
                                       int32_t flags)
    : OSendThreadMessage(id, sender, receiver, -1, false, flags) {}

OSendThreadMessage::OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver,
                                       int32_t queueIndex, int32_t flags)
    : OSendThreadMessage(id, sender, receiver, queueIndex, false, flags) {}

OSendThreadMessage::OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver,
                                       int32_t queueIndex, bool retry, int32_t flags)
    : mSender(sender), mReceiver(receiver), mQueueIndex(queueIndex), mFlags(flags) {
  Reserve(id, retry);
}

OSendThreadMessage::OSendThreadMessage(const OMessageBody& body, int32_t sender, int32_t receiver,
                                       int32_t flags)
    : mSender(sender), mReceiver(receiver), mQueueIndex(-1), mFlags(flags) {
  OMessageId id(OMessageRegistry::STypeName(body.type));
  Reserve(id, false);
  if (IsReal())
    mBody->CopyDataFrom(body);
}

void OSendThreadMessage::Reserve(OMessageId& id, bool retry) {
  OQueuePool* const pool = OQueuePool::SGet();
  const int32_t requested = mQueueIndex;
  for (;;) {
    // Each attempt overwrites mQueueIndex with the queue it chose, so the caller's request, which
    // may be -1, is put back first.
    mQueueIndex = requested;
    mBody = pool ? pool->Reserve(id, mSender, mReceiver, mQueueIndex) : nullptr;
    if (mBody || !retry || !pool || id.Resolve() < 0)
      break;
    YieldWhileWaiting();
  }
  // Callers write their fields in any case, so without an entry they get the scratch body, which
  // the IsReal tests keep out of the queue.
  if (!mBody)
    mBody = OMessageBody::SScratch(id.Resolve());
}

// An entry that was not sent, for instance because writing a field threw, must be discarded: the
// reader stops at a reserved entry and would get no later message from the ring.
OSendThreadMessage::~OSendThreadMessage() {
  if (!IsReal())
    return;
  if (OQueuePool* const pool = OQueuePool::SGet())
    pool->Discard(mQueueIndex, mBody);
}

void OSendThreadMessage::Send() {
  if (!IsReal())
    return;
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  mBody->cursor = 0;
  pool->Commit(mQueueIndex, mBody);
  // From the commit on the entry belongs to the reader, so the pointer is dropped and the
  // destructor has nothing to discard.
  mBody = nullptr;
  // With flag 1 a message to the sender's own kind is run at once on the calling thread, along
  // with whatever else waits in that queue.
  if (mFlags == 1 && mSender == mReceiver)
    pool->RunAll(mQueueIndex);
}

// A message to the sender's own kind is not waited for, as the calling thread would be waiting for
// itself.
void OSendThreadMessageSync::Send() {
  OSendThreadMessage::Send();
  if (mSender != mReceiver)
    OWaitForThreadMessages(mSender, mReceiver, mQueueIndex);
}

// Waits for audio and idle receivers only and returns at once for others. The queue index matters
// for audio alone, since the idle wait is given none.
void OWaitForThreadMessages(int32_t sender, int32_t receiver, int32_t queueIndex) {
  if (receiver == KAudio)
    SyncWithAudioThread(sender, queueIndex, 1);
  else if (receiver == KAudioIdle)
    SyncWithIdleThread();
}

void OWaitForThreadMessages(int32_t sender, int32_t receiver) {
  OWaitForThreadMessages(sender, receiver, -1);
}

} // namespace kestrix
