// The queue pool: its 27 queues and their routing by kind pair or numbered slot, flow control
// and overflow reports, the waits for the audio and audio-idle threads, publishing and taking
// over the pool in a shared area, and the file thread's helpers.
#include "engine/messages/queues/queuepool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/heap/object.h"

namespace kestrix {
namespace {

static_assert(offsetof(OQueue, ring) == 16);
static_assert(sizeof(LOQueuePool) < 0x40000, "one block of the engine object pool");

struct TQueueDefinition {
  int32_t sender;
  int32_t receiver;
  int32_t size;
  int32_t numberedSlot;
};

constexpr int32_t KAnyWorker = 0x4107FF;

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

// Whether the object lies in a segment mapped here that is not one of this process's own.
template <class T> bool InSegmentOfAnother(const T* object) {
  const int32_t slot = OEngineArea::SSlotHolding(object, sizeof(T));
  return slot >= 0 && !OEngineArea::SIsSlotOwnedHere(slot);
}

// Whether the first word of an object that the other process may have written is `word`: read
// as a plain word, since a member access would first follow it as the object's type.
bool StartsWith(void* object, const void* word) {
  return std::atomic_ref<const void*>(*static_cast<const void**>(object)).load() == word;
}

// The first word (the virtual-table address) of a T that `make` builds in the block it is given:
// one made with nothing in it, which stands for no pool and is never taken apart (an
// implementation's destructor would run the receivers of a pool it does not belong to). The block
// is on the heap: an implementation is too large for a thread's stack.
template <class T, class TMake> const void* FirstWordOfMade(TMake make) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  const std::unique_ptr<std::byte[]> place(new std::byte[sizeof(T)]);
  make(place.get());
  const void* first = nullptr;
  std::memcpy(&first, place.get(), sizeof first);
  return first;
}

// What is wrong with a pool implementation that the other process laid out; null when its queues
// are where and what this process's own definitions say.
const char* ForeignLayoutFault(LOQueuePool* implementation) {
  if (!IsMappedObject(implementation))
    return "has its queues outside the segments mapped here";
  if (!StartsWith(implementation, LOQueuePool::STypeWord()))
    return "has queues of no queue pool";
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

// Gives the calling thread a kind for the scope and its own (or none) back afterwards.
class TKindScope {
public:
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
  const TKindScope scope(kind);
  pool->RunReceiver(kind);
}

void DefaultSyncWithAudioThread(int32_t sender, int32_t queueIndex, int32_t) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  const int32_t index = pool->ChooseQueue(sender, KAudio, queueIndex);
  if (!OQueuePool::SWaitFor([&] { return pool->QueueIdle(index); }) &&
      OEngineArea::SInitialisedHere())
    RunAs(KAudio);
}

void DefaultSyncWithIdleThread() {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  if (!OQueuePool::SWaitFor([&] { return pool->ReceiverIdle(KAudioIdle); }) &&
      OEngineArea::SInitialisedHere())
    RunAs(KAudioIdle);
}

std::atomic<OSyncWithAudioThread> gSyncWithAudio{nullptr};
std::atomic<OSyncWithIdleThread> gSyncWithIdle{nullptr};
std::atomic<OMarkMidiOverflow> gMidiOverflow{nullptr};

// How long the creator waits for its GUI thread to run what a leaving process's pool holds for it
// before it lets go of the pool all the same; the leaving process waits 3000 ms for that.
constexpr int32_t KLetGoWaitMs = 1000;
// When the creator first found the pool it uses taken off the table, and whether a thread asked for
// the pool since (under gTaking).
bool gLeaveSeen = false;
bool gLeaveAskedFor = false;
TTimeStamp gLeaveSeenAt;

// Forgets a leave seen (under gTaking): the next pool taken off the table is waited for afresh.
void ForgetLeave() {
  gLeaveSeen = false;
  gLeaveAskedFor = false;
}

// Whether every queue of the implementation to the receiver is idle; read through the
// implementation this process took, never through the pool object, which its maker may have freed.
bool ReceiverQueuesIdle(const LOQueuePool& implementation, int32_t receiver) {
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    if (KQueues[i].receiver == receiver && !implementation.queues[i].ring.IsIdle())
      return false;
  }
  return true;
}

// Set while the pool is taken apart, so that handlers run meanwhile make no new pool.
std::atomic<bool> gDestroying{false};
std::mutex gCreation;
// Keeps this process's taking (and confirming) of a pool the other process published apart from
// its letting go of one, so that a pool let go of is not taken again behind the letting go.
// Nothing under it takes the area's lock.
std::mutex gTaking;

// The creator's turn, under gTaking, on the pool whose maker took it off the table (it leaves, and
// takes the pool apart once this process cleared its confirmation): that pool while this process
// still runs what it holds for it, else null once this process let go of it and cleared the
// confirmation. A thread that asks for the pool (`fromUser`) lets go once the pool's queues to
// KGui are idle, so that what the maker sent to this GUI side is run here first, or KLetGoWaitMs
// after the first look (well within the maker's wait), so that the maker never takes apart a pool
// this process still reaches for. Once a thread asked for it, only a thread that asks lets go (it
// holds the pool between its asks); else the area's poll lets go after KLetGoWaitMs, for a creator
// that no longer asks. A thread that took the pool before and holds it longer than that without
// asking again is not waited for.
const OQueuePool* LeavingPool(bool fromUser) {
  void* const confirmed = OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed);
  if (!confirmed || OEngineArea::SGetObject(KAreaEntryQueuePool) == confirmed)
    return nullptr;
  const OQueuePool* const used = gUsedPool.load(std::memory_order_acquire);
  if (used == confirmed) {
    if (!gLeaveSeen) {
      gLeaveSeen = true;
      gLeaveSeenAt.SetNow();
    }
    const bool timeUp = gLeaveSeenAt.ElapsedMs() >= KLetGoWaitMs;
    if (!fromUser && (gLeaveAskedFor || !timeUp))
      return used;
    if (fromUser && !timeUp &&
        !ReceiverQueuesIdle(*gUsedImplementation.load(std::memory_order_acquire), KGui)) {
      gLeaveAskedFor = true;
      return used;
    }
    UsePool(nullptr, nullptr, false);
  }
  ForgetLeave();
  OEngineArea::SSetObject(KAreaEntryQueuePoolConfirmed, nullptr);
  return nullptr;
}

// This process's use of a pool ends with its area: a pool of a later area may lie where it lay.
void ForgetUsedPool() {
  const std::lock_guard taking(gTaking);
  UsePool(nullptr, nullptr, false);
  ForgetLeave();
}

// The creator lets go of the pool of an attached process that leaves (at its polls) or ended
// without leaving; each process forgets the pool it used when it leaves the area.
[[maybe_unused]] const bool gAreaClientAdded = [] {
  OEngineArea::SAddClient({.polled = &OQueuePool::SLetGoOfLeavingPeersPool,
                           .left = &ForgetUsedPool,
                           .peerEnded = &OQueuePool::SLetGoOfEndedPeersPool});
  return true;
}();

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OQueuePoolDummyO>(&OIgnoreMessage);
  ODeclareMessage<OQueuePoolDummyA>(&OIgnoreMessage);
  ODeclareMessage<OQueuePoolOverflow>(&OIgnoreMessage);
  return true;
}();

} // namespace

void SetThreadMessageSync(OSyncWithAudioThread audio, OSyncWithIdleThread idle) {
  gSyncWithAudio.store(audio);
  gSyncWithIdle.store(idle);
}

void SetMidiOverflowHook(OMarkMidiOverflow hook) {
  gMidiOverflow.store(hook);
}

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

const void* LOQueuePool::STypeWord() {
  static const void* const word =
      FirstWordOfMade<LOQueuePool>([](void* place) { new (place) LOQueuePool(TTypeWordOnly{}); });
  return word;
}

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

OQueuePool* OQueuePool::SGet() {
  if (!OEngineArea::SHeader() || !OObject::SPool() || gDestroying.load())
    return nullptr;
  auto* pool = static_cast<OQueuePool*>(OEngineArea::SGetObject(KAreaEntryQueuePool));
  // The pool in use, its confirmation (when it is the other process's) in place.
  if (pool && pool == gUsedPool.load(std::memory_order_acquire) &&
      (!gUsedPoolIsForeign.load(std::memory_order_acquire) ||
       OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) == pool))
    return SIsUsable(pool) ? pool : nullptr;
  if (pool) {
    const std::lock_guard taking(gTaking);
    // A pool that its maker took off the table meanwhile is neither taken nor confirmed.
    if (OEngineArea::SGetObject(KAreaEntryQueuePool) != pool || !SIsUsable(pool))
      return nullptr;
    if (OEngineArea::SIsShared() && pool != gOwnPool.load(std::memory_order_acquire) &&
        OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) != pool)
      OEngineArea::SSetObject(KAreaEntryQueuePoolConfirmed, pool);
    return pool;
  }
  // The creator of a shared area uses the pool that the attached process lays out in its engine
  // object pool, and never makes one of its own there. Once that process took the pool off the
  // table (it leaves), the pool is still used here until this process's poll lets go of it, so
  // that what waits in it for this process is run.
  if (OEngineArea::SIsShared() && OEngineArea::SIsCreator()) {
    const std::lock_guard taking(gTaking);
    return const_cast<OQueuePool*>(LeavingPool(true));
  }
  std::lock_guard guard(gCreation);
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
  gOwnImplementation.store(pool->mPool, std::memory_order_release);
  gOwnPool.store(pool, std::memory_order_release);
  UsePool(pool, pool->mPool, false);
  OEngineArea::SSetObject(KAreaEntryQueuePool, pool);
  // Unconfirmed (the wait logged it), the pool stays published for the creator to take.
  if (OEngineArea::SIsShared() && !OEngineArea::SWaitForObject(KAreaEntryQueuePoolConfirmed, pool))
    LogToInstalledSink("Logging", "Queue pool: published without the creating process's answer");
  return pool;
}

bool OQueuePool::SIsUsable(OQueuePool* pool) {
  if (pool == gUsedPool.load(std::memory_order_acquire))
    return !gUsedPoolIsForeign.load(std::memory_order_acquire) || !OEngineArea::SPeerDetached();
  const char* fault = nullptr;
  LOQueuePool* implementation = nullptr;
  if (OEngineArea::SPeerDetached()) {
    fault = "comes from a process that was let go";
  } else if (!IsMappedObject(pool)) {
    fault = "lies outside the segments mapped here";
  } else if (!StartsWith(pool, STypeWord())) {
    fault = "is no queue pool";
  } else {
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

void OQueuePool::SLetGoOfLeavingPeersPool() {
  if (!OEngineArea::SIsShared() || !OEngineArea::SIsCreator())
    return;
  const std::lock_guard taking(gTaking);
  static_cast<void>(LeavingPool(false));
}

void OQueuePool::SLetGoOfEndedPeersPool() {
  const std::lock_guard taking(gTaking);
  // Its confirmation goes with it, and so does this process's use of it whatever the entry holds
  // now, so that the next process's pool (which may lie where this one lay) is taken and
  // confirmed only once checked afresh.
  OEngineArea::SSetObject(KAreaEntryQueuePoolConfirmed, nullptr);
  ForgetLeave();
  if (gUsedPoolIsForeign.load(std::memory_order_acquire))
    UsePool(nullptr, nullptr, false);
  auto* const published = static_cast<OQueuePool*>(OEngineArea::SGetObject(KAreaEntryQueuePool));
  if (!published || published == gOwnPool.load(std::memory_order_acquire) || !SIsUsable(published))
    return;
  // SIsUsable made it the pool this process uses, its implementation checked.
  LOQueuePool* const implementation = gUsedImplementation.load(std::memory_order_acquire);
  UsePool(nullptr, nullptr, false);
  if (!InSegmentOfAnother(published) || !InSegmentOfAnother(implementation))
    return;
  // Its rings lay in that process's handle heaps, which the area took back; a thread of this
  // process still running the pool reads its words as the foreign words they always were.
  TSharedMemoryPool::SMarkFree(implementation);
  TSharedMemoryPool::SMarkFree(published);
}

int32_t OQueuePool::SWaitTimeoutMs() {
  static const int32_t timeout = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 3000;
  return timeout;
}

const void* OQueuePool::STypeWord() {
  static const void* const word =
      FirstWordOfMade<OQueuePool>([](void* place) { new (place) OQueuePool(TTypeWordOnly{}); });
  return word;
}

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
  if (OQueuePool* const used = OEngineArea::SIsShared() ? SGet() : nullptr)
    used->Post(OQueuePoolFreePreallocatedHandles{}, KGui, KAudioIdle, -1);
  std::lock_guard guard(gCreation);
  gDestroying.store(true);
  OEngineArea::SSetObject(KAreaEntryQueuePool, nullptr);
  gOwnPool.store(nullptr, std::memory_order_release);
  gOwnImplementation.store(nullptr, std::memory_order_release);
  // A pool made later (in a later area) may lie where this one lay: it is taken only once checked.
  if (gUsedPool.load(std::memory_order_acquire) == pool)
    UsePool(nullptr, nullptr, false);
  // The creating process lets go of the pool within a second of its next look; this wait is a
  // fresh one of its own (not the area's object wait, which gives up at once for good once an
  // earlier wait of its kind timed out). A creator that does not answer in time finds the entry
  // cleared when it looks again, and the pool is given back all the same, so that no leave keeps
  // its memory.
  if (OEngineArea::SIsShared() && !OQueuePool::SWaitFor([] {
        return !OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) ||
               !OEngineArea::SPeerPresent();
      }))
    LogToInstalledSink("Logging", "Queue pool: given back without the creating process's answer");
  OObject::SReleaseByKind(pool, KGui, true);
  gDestroying.store(false);
}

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
  const int32_t payload = (bodySize + 4 + 3) & ~3;
  void* reserved = ring.Reserve(payload);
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

void OQueuePool::ReportOverflow(int32_t sender, int32_t receiver, int32_t queueIndex) {
  const int32_t overflowQueue = Routing().numbered[5];
  if (queueIndex == overflowQueue)
    return;
  Post(OQueuePoolOverflow{.senderKind = KindNumber(sender),
                          .receiverKind = KindNumber(receiver),
                          .queueIndex = queueIndex},
       GetCurrentThreadKind(), KGui, overflowQueue);
}

template <OMessageDeclaration M>
void OQueuePool::Post(const M& message, int32_t sender, int32_t receiver, int32_t queueIndex) {
  OMessageBody* const body = Reserve(OMessageIdOf<M>(), sender, receiver, queueIndex);
  if (!body)
    return;
  try {
    OWriteMessage(*body, message);
  } catch (...) {
    Discard(queueIndex, body);
    throw;
  }
  body->cursor = 0;
  Commit(queueIndex, body);
}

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

ODeleteQueue& OQueuePool::ObjectDeleteQueue() {
  return ODeleteQueue::SObjectQueue();
}

ODeleteQueue& OQueuePool::BufferDeleteQueue() {
  return ODeleteQueue::SBufferQueue();
}

bool FileThreadQueuesIdle() {
  OQueuePool* const pool = OQueuePool::SGet();
  return !pool ||
         (pool->QueueIdle(pool->NumberedQueue(3)) && pool->QueueIdle(pool->NumberedQueue(4)) &&
          pool->QueueIdle(pool->ChooseQueue(KGui, KFile, -1)));
}

void FlushFromFileThread(int32_t receiver) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || (receiver != KAudio && receiver != KGui))
    return;
  if (!OQueuePool::SWaitFor([] { return FileThreadQueuesIdle(); }))
    return;
  const int32_t index =
      receiver == KAudio ? pool->NumberedQueue(2) : pool->ChooseQueue(KFile, KGui, -1);
  while (!pool->QueueIdle(index) && pool->RunOne(index)) {
  }
}
} // namespace kestrix
