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

// Raised whenever this process starts or stops using a pool.
std::atomic<uint64_t> gUseGeneration{1};

void UsePool(const OQueuePool* pool, LOQueuePool* implementation, bool foreign) {
  gUseGeneration.fetch_add(1);
  gUsedImplementation.store(implementation, std::memory_order_release);
  gUsedPoolIsForeign.store(foreign, std::memory_order_release);
  gUsedPool.store(pool, std::memory_order_release);
}

// The holds of the pool in use (OQueuePoolHold): the threads inside it, and whether a thread is
// letting go of it. A holder counts itself before it looks at the pool in use, and the one that
// lets go marks itself before it looks at the count (both in one order for every thread), so that
// either the holder finds the pool gone or the letting go finds the holder. The holds of the
// calling thread, which a letting go on that thread does not wait for.
std::atomic<int32_t> gHolders{0};
std::atomic<bool> gLettingGo{false};
thread_local int32_t tHolds = 0;

// Counts the calling thread in, after any letting go in progress.
void EnterHold() {
  for (;;) {
    gHolders.fetch_add(1);
    if (!gLettingGo.load())
      return;
    gHolders.fetch_sub(1);
    while (gLettingGo.load())
      YieldWhileWaiting();
  }
}

// Stops using the pool in use once no thread holds it (`callerMayHold`: none but the calling
// thread): `waitMs` bounds a wait for the holders, after which it stops all the same; with 0 it
// does not wait, and a holder keeps the pool. False when a holder stayed (with 0: the pool is
// kept, for the caller to try again later).
bool StopUsingWhenUnheld(bool callerMayHold, int32_t waitMs) {
  gLettingGo.store(true);
  const int32_t allowed = callerMayHold ? tHolds : 0;
  TTimeStamp start;
  start.SetNow();
  bool unheld = gHolders.load() == allowed;
  while (!unheld && waitMs > 0 && start.ElapsedMs() < waitMs) {
    YieldWhileWaiting();
    unheld = gHolders.load() == allowed;
  }
  if (unheld || waitMs > 0)
    UsePool(nullptr, nullptr, false);
  gLettingGo.store(false);
  return unheld;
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

// A wait for a receiver asks for the pool at every look and holds it only while it looks: a pool
// that was let go meanwhile, or replaced, holds nothing for the waiting thread any more.
template <class TIdle> bool IdleOrGone(const OQueuePool* waitedIn, TIdle idle) {
  OQueuePool* const pool = OQueuePool::SGet();
  return pool != waitedIn || idle(*pool);
}

void DefaultSyncWithAudioThread(int32_t sender, int32_t queueIndex, int32_t) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  const int32_t index = pool->ChooseQueue(sender, KAudio, queueIndex);
  if (!OQueuePool::SWaitFor([&] {
        return IdleOrGone(pool, [&](const OQueuePool& now) { return now.QueueIdle(index); });
      }) &&
      OEngineArea::SInitialisedHere())
    RunAs(KAudio);
}

void DefaultSyncWithIdleThread() {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  if (!OQueuePool::SWaitFor([&] {
        return IdleOrGone(pool, [](const OQueuePool& now) { return now.ReceiverIdle(KAudioIdle); });
      }) &&
      OEngineArea::SInitialisedHere())
    RunAs(KAudioIdle);
}

std::atomic<OSyncWithAudioThread> gSyncWithAudio{nullptr};
std::atomic<OSyncWithIdleThread> gSyncWithIdle{nullptr};
std::atomic<OMarkMidiOverflow> gMidiOverflow{nullptr};

// When the creator first found the pool it uses taken off the table, and whether it decided to let
// go of it since (under gTaking): it then hands it to no thread and lets go once none holds it.
bool gLeaveSeen = false;
bool gLeaveClosing = false;
TTimeStamp gLeaveSeenAt;

// Forgets a leave seen (under gTaking): the next pool taken off the table is waited for afresh.
void ForgetLeave() {
  gLeaveSeen = false;
  gLeaveClosing = false;
}

// Set while the pool is taken apart, so that handlers run meanwhile make no new pool.
std::atomic<bool> gDestroying{false};
std::mutex gCreation;
// Keeps this process's taking (and confirming) of a pool the other process published apart from
// its letting go of one, so that a pool let go of is not taken again behind the letting go.
// Nothing under it takes the area's lock.
std::mutex gTaking;

// Whether the creator keeps the pool its maker took off the table for its GUI side (under
// gTaking): while messages to KGui wait in it and SLeaveWaitMs has not passed since it first found
// the pool off the table. Once it does not, what still waits is dropped, said once in the log.
bool KeepForGui(const LOQueuePool& implementation) {
  if (!gLeaveSeen) {
    gLeaveSeen = true;
    gLeaveSeenAt.SetNow();
  }
  const int32_t waiting = LOQueuePool::SPendingFor(implementation, KGui);
  if (waiting == 0)
    return false;
  if (gLeaveSeenAt.ElapsedMs() < OQueuePool::SLeaveWaitMs())
    return true;
  LogToInstalledSinkF("Logging",
                      "Queue pool: the GUI side did not run the %d messages that the leaving "
                      "process sent it within %d ms; they are dropped",
                      waiting, OQueuePool::SLeaveWaitMs());
  return false;
}

// The creator's turn, under gTaking, on the pool whose maker took it off the table (it leaves, and
// takes the pool apart once this process cleared its confirmation): that pool while this process
// keeps it for its GUI side (KeepForGui), else null; once no thread holds it any more, this
// process lets go of it and clears the confirmation.
const OQueuePool* LeavingPool() {
  void* const confirmed = OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed);
  if (!confirmed || OEngineArea::SGetObject(KAreaEntryQueuePool) == confirmed)
    return nullptr;
  const OQueuePool* const used = gUsedPool.load(std::memory_order_acquire);
  if (used == confirmed) {
    if (!gLeaveClosing && KeepForGui(*gUsedImplementation.load(std::memory_order_acquire)))
      return used;
    gLeaveClosing = true;
    if (!StopUsingWhenUnheld(false, 0))
      return nullptr;
  }
  ForgetLeave();
  OEngineArea::SSetObject(KAreaEntryQueuePoolConfirmed, nullptr);
  return nullptr;
}

// The leaving process's wait for the creator to let go of its pool, which the creator does once its
// GUI side ran what waits there for it (at the latest SLeaveWaitMs after it found the pool off the
// table) and no thread of it holds the pool. It waits that long and the queue wait more, said in
// the log when messages wait for that GUI side, in a wait of its own (not the area's object wait,
// which gives up at once for good once an earlier wait of its kind timed out). A creator that does
// not answer in time finds the entry cleared when it looks again, and the pool is given back all
// the same, so that no leave keeps its memory.
void WaitForCreatorsLetGo(const LOQueuePool& implementation) {
  const int32_t waitMs = OQueuePool::SLeaveWaitMs() + OQueuePool::SWaitTimeoutMs();
  const int32_t waiting = LOQueuePool::SPendingFor(implementation, KGui);
  if (waiting > 0 && OEngineArea::SPeerPresent())
    LogToInstalledSinkF("Logging",
                        "Queue pool: %d messages wait for the creating process's GUI side; the "
                        "leave waits up to %d ms for it to run them",
                        waiting, waitMs);
  if (!OQueuePool::SWaitFor(
          [] {
            return !OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) ||
                   !OEngineArea::SPeerPresent();
          },
          waitMs))
    LogToInstalledSink("Logging", "Queue pool: given back without the creating process's answer");
}

// This process's use of a pool ends with its area: a pool of a later area may lie where it lay.
void ForgetUsedPool() {
  const std::lock_guard taking(gTaking);
  UsePool(nullptr, nullptr, false);
  ForgetLeave();
}

// The creator lets go of the pool of an attached process that leaves (at its polls) or ended
// without leaving; each process forgets the pool it used when it leaves the area. Added at the
// first look for a pool, whatever order the program's static initialisers run in (a program may
// use the engine from one of them).
void AddAreaClientOnce() {
  [[maybe_unused]] static const bool added = [] {
    OEngineArea::SAddClient({.polled = &OQueuePool::SLetGoOfLeavingPeersPool,
                             .left = &ForgetUsedPool,
                             .peerEnded = &OQueuePool::SLetGoOfEndedPeersPool});
    return true;
  }();
}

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
  const auto runAs = [&](int32_t kind) {
    const TKindScope scope(kind);
    try {
      SRunReceiver(*this, kind);
    } catch (const OException&) {
      static TLogOnce failed;
      failed.Log("A message handler failed while the queue pool was taken apart");
    }
  };
  // In a shared area the GUI side is the creating process's: what it did not run is never run
  // here, where its types have no handlers.
  if (!OEngineArea::SIsShared()) {
    runAs(KAudioIdle);
    runAs(KGui);
    SFreeCells(*this);
  } else if (const int32_t dropped = SPendingFor(*this, KGui); dropped > 0) {
    LogToInstalledSinkF("Logging",
                        "Queue pool: %d messages to the creating process's GUI side were never "
                        "run there; dropped with the pool",
                        dropped);
  }
  for (OQueue& queue : queues)
    queue.ring.Free();
}

void LOQueuePool::SRunReceiver(LOQueuePool& pool, int32_t receiver) {
  for (int32_t i = 0; i < KQueueCount; ++i) {
    if (KQueues[i].receiver == receiver)
      pool.queues[i].ring.RunAll();
  }
}

bool LOQueuePool::SReceiverIdle(const LOQueuePool& pool, int32_t receiver) {
  for (int32_t i = 0; i < KQueueCount; ++i) {
    if (KQueues[i].receiver == receiver && !pool.queues[i].ring.IsIdle())
      return false;
  }
  return true;
}

int32_t LOQueuePool::SPendingFor(const LOQueuePool& pool, int32_t receiver) {
  // The counts are words the other process can write: each is taken as at least 0, and the sum
  // as at most the largest count.
  int64_t pending = 0;
  for (int32_t i = 0; i < KQueueCount; ++i) {
    if (KQueues[i].receiver == receiver)
      pending += std::max(pool.queues[i].ring.pending.Load(), 0);
  }
  return static_cast<int32_t>(std::min<int64_t>(pending, INT32_MAX));
}

OQueuePool::OQueuePool() : mPool(new LOQueuePool(this)) {}

OQueuePool::~OQueuePool() {
  delete mPool;
}

OQueuePool* OQueuePool::SGet() {
  if (!OEngineArea::SHeader() || !OObject::SPool() || gDestroying.load())
    return nullptr;
  AddAreaClientOnce();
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
    return const_cast<OQueuePool*>(LeavingPool());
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
  LOQueuePool* const implementation = SCheckedImplementation(pool);
  if (!implementation)
    return false;
  UsePool(pool, implementation, true);
  return true;
}

LOQueuePool* OQueuePool::SCheckedImplementation(OQueuePool* pool) {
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
  if (!fault)
    return implementation;
  static TLogOnce refused;
  refused.Log("Queue pool: the pool at %p that the other process published %s; not used",
              static_cast<void*>(pool), fault);
  return nullptr;
}

void OQueuePool::SLetGoOfLeavingPeersPool() {
  if (!OEngineArea::SIsShared() || !OEngineArea::SIsCreator())
    return;
  const std::lock_guard taking(gTaking);
  static_cast<void>(LeavingPool());
}

void OQueuePool::SLetGoOfEndedPeersPool() {
  const std::lock_guard taking(gTaking);
  // Its confirmation goes with it, and so does this process's use of it whatever the entry holds
  // now, so that the next process's pool (which may lie where this one lay) is taken and
  // confirmed only once checked afresh. A thread inside it is waited for (boundedly): its blocks
  // are about to be the next process's.
  OEngineArea::SSetObject(KAreaEntryQueuePoolConfirmed, nullptr);
  ForgetLeave();
  if (gUsedPoolIsForeign.load(std::memory_order_acquire) &&
      !StopUsingWhenUnheld(true, SWaitTimeoutMs())) {
    LogToInstalledSinkF("Logging",
                        "Queue pool: a thread still used the pool of the ended process "
                        "after %d ms; let go of all the same",
                        SWaitTimeoutMs());
  }
  auto* const published = static_cast<OQueuePool*>(OEngineArea::SGetObject(KAreaEntryQueuePool));
  if (!published || published == gOwnPool.load(std::memory_order_acquire))
    return;
  LOQueuePool* const implementation = SCheckedImplementation(published);
  if (!implementation || !InSegmentOfAnother(published) || !InSegmentOfAnother(implementation))
    return;
  // Its rings lay in that process's handle heaps, which the area took back; no thread of this
  // process holds it, and none takes it (it is used only once taken through SGet).
  TSharedMemoryPool::SMarkFree(implementation);
  TSharedMemoryPool::SMarkFree(published);
}

int32_t OQueuePool::SWaitTimeoutMs() {
  static const int32_t timeout = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 3000;
  return timeout;
}

uint64_t OQueuePool::SUseGeneration() {
  return gUseGeneration.load();
}

int32_t OQueuePool::SLeaveWaitMs() {
  static const int32_t timeout = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 10000;
  return timeout;
}

const void* OQueuePool::STypeWord() {
  static const void* const word =
      FirstWordOfMade<OQueuePool>([](void* place) { new (place) OQueuePool(TTypeWordOnly{}); });
  return word;
}

LOQueuePool* OQueuePool::Impl() const {
  if (this == gUsedPool.load(std::memory_order_acquire))
    return gUsedImplementation.load(std::memory_order_acquire);
  return this == gOwnPool.load(std::memory_order_acquire)
             ? gOwnImplementation.load(std::memory_order_acquire)
             : nullptr;
}

OQueuePoolHold::OQueuePoolHold(const OQueuePool* pool) {
  if (!pool)
    return;
  if (pool == gOwnPool.load(std::memory_order_acquire)) {
    mImplementation = gOwnImplementation.load(std::memory_order_acquire);
    return;
  }
  EnterHold();
  if (pool == gUsedPool.load() && gUsedPoolIsForeign.load(std::memory_order_acquire)) {
    mImplementation = gUsedImplementation.load(std::memory_order_acquire);
    mCounted = true;
    ++tHolds;
    return;
  }
  gHolders.fetch_sub(1);
}

OQueuePoolHold::OQueuePoolHold(OQueuePoolHold&& other) noexcept
    : mImplementation(std::exchange(other.mImplementation, nullptr)),
      mCounted(std::exchange(other.mCounted, false)) {}

OQueuePoolHold& OQueuePoolHold::operator=(OQueuePoolHold&& other) noexcept {
  if (this != &other) {
    Release();
    mImplementation = std::exchange(other.mImplementation, nullptr);
    mCounted = std::exchange(other.mCounted, false);
  }
  return *this;
}

void OQueuePoolHold::Release() {
  mImplementation = nullptr;
  if (!std::exchange(mCounted, false))
    return;
  --tHolds;
  gHolders.fetch_sub(1);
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
  const LOQueuePool* const implementation = gOwnImplementation.load(std::memory_order_acquire);
  gOwnPool.store(nullptr, std::memory_order_release);
  gOwnImplementation.store(nullptr, std::memory_order_release);
  // A pool made later (in a later area) may lie where this one lay: it is taken only once checked.
  if (gUsedPool.load(std::memory_order_acquire) == pool)
    UsePool(nullptr, nullptr, false);
  if (OEngineArea::SIsShared())
    WaitForCreatorsLetGo(*implementation);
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
  const OQueuePoolHold use(this);
  if (!use)
    return nullptr;
  ORingQueue& ring = use.Implementation()->queues[queueIndex].ring;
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
  const OQueuePoolHold use(this);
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

namespace {

// The ring of a queue index in the pool held; null for a bad index or a pool not held.
ORingQueue* HeldRing(const OQueuePoolHold& use, int32_t index) {
  return use && index >= 0 && index < LOQueuePool::KQueueCount
             ? &use.Implementation()->queues[index].ring
             : nullptr;
}

} // namespace

void OQueuePool::Commit(int32_t queueIndex, OMessageBody* body) {
  const OQueuePoolHold use(this);
  if (ORingQueue* const ring = HeldRing(use, queueIndex))
    ring->Commit(body);
}

void OQueuePool::Discard(int32_t queueIndex, OMessageBody* body) {
  const OQueuePoolHold use(this);
  if (ORingQueue* const ring = HeldRing(use, queueIndex))
    ring->Discard(body);
}

void OQueuePool::RunAll(int32_t queueIndex) {
  const OQueuePoolHold use(this);
  if (ORingQueue* const ring = HeldRing(use, queueIndex))
    ring->RunAll();
}

bool OQueuePool::RunOne(int32_t queueIndex) {
  const OQueuePoolHold use(this);
  ORingQueue* const ring = HeldRing(use, queueIndex);
  return ring && ring->RunOne();
}

void OQueuePool::RunReceiver(int32_t receiver) {
  if (const OQueuePoolHold use(this); use)
    LOQueuePool::SRunReceiver(*use.Implementation(), receiver);
}

void OQueuePool::RunPair(int32_t senderNumber, int32_t receiverNumber) {
  const OQueuePoolHold use(this);
  for (int32_t i = 0; use && i < LOQueuePool::KQueueCount; ++i) {
    if (KindNumber(KQueues[i].sender) == senderNumber &&
        KindNumber(KQueues[i].receiver) == receiverNumber)
      use.Implementation()->queues[i].ring.RunAll();
  }
}

void OQueuePool::RunSenders(int32_t senderBits, int32_t receiver) {
  const int32_t bits = senderBits & ~0xFFFF;
  const OQueuePoolHold use(this);
  for (int32_t i = 0; use && i < LOQueuePool::KQueueCount; ++i) {
    if ((KQueues[i].sender & bits) == bits && KQueues[i].receiver == receiver)
      use.Implementation()->queues[i].ring.RunAll();
  }
}

bool OQueuePool::Exists(int32_t sender, int32_t receiver, int32_t queueIndex) const {
  return ChooseQueue(sender, receiver, queueIndex) >= 0;
}

// A pool let go of holds nothing for this process: its queues read idle.
bool OQueuePool::AllIdle() const {
  const OQueuePoolHold use(this);
  for (int32_t i = 0; use && i < LOQueuePool::KQueueCount; ++i) {
    if (!use.Implementation()->queues[i].ring.IsIdle())
      return false;
  }
  return true;
}

bool OQueuePool::ReceiverIdle(int32_t receiver) const {
  const OQueuePoolHold use(this);
  return !use || LOQueuePool::SReceiverIdle(*use.Implementation(), receiver);
}

bool OQueuePool::QueueIdle(int32_t queueIndex) const {
  const OQueuePoolHold use(this);
  const ORingQueue* const ring = HeldRing(use, queueIndex);
  return !ring || ring->IsIdle();
}

bool OQueuePool::AnyBusy(int32_t senderNumber, int32_t receiver) const {
  const OQueuePoolHold use(this);
  for (int32_t i = 0; use && i < LOQueuePool::KQueueCount; ++i) {
    if (KindNumber(KQueues[i].sender) == senderNumber && KQueues[i].receiver == receiver &&
        !use.Implementation()->queues[i].ring.IsIdle())
      return true;
  }
  return false;
}

bool OQueuePool::ReceiverBusy(int32_t receiver) const {
  return !ReceiverIdle(receiver);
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
  LOQueuePool* const implementation = Impl();
  return implementation && index >= 0 && index < LOQueuePool::KQueueCount
             ? &implementation->queues[index].ring
             : nullptr;
}

int32_t OQueuePool::NumberedQueue(int32_t slot) const {
  return slot >= 0 && slot < LOQueuePool::KNumberedCount ? Routing().numbered[slot] : -1;
}

void OQueuePool::SetErrorCallback(uint64_t userValue, OQueueErrorFunction function) {
  const bool idleToo = !OEngineArea::SIsShared();
  const OQueuePoolHold use(this);
  for (int32_t i = 0; use && i < LOQueuePool::KQueueCount; ++i) {
    if (KQueues[i].receiver == KGui || (idleToo && KQueues[i].receiver == KAudioIdle))
      use.Implementation()->queues[i].ring.SetErrorCallback(userValue, function);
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
