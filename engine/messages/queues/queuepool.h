// The queue pool: the 27 queues of the engine, one per (sender kind, receiver kind) pair it uses
// plus six numbered queues, that lie in the engine object pool (the same address in both
// processes). It chooses a message's queue, applies flow control when a queue is full, reports
// overflows, runs and watches queues by receiver or sender, keeps the GUI thread's ring of
// preallocated OHandle cells (handlecells.cpp) and gives the delete queues.
//
//   OSendThreadMessage message(id, KGui, KAudio, 0);     // reserves in the pool's queue
//   ...
//   OQueuePool::SGet()->RunReceiver(KAudio);              // on the audio thread
//
// Thread-safety: reserve, commit and discard on any thread; runs only on the receiving thread.
// The pool lives from its first use to SDestroy. A pool the other process made is used here only
// while this process holds it: each operation holds it while it runs (OQueuePoolHold), and the
// creator lets go of a leaving process's pool only while no thread holds it; an operation on a
// pool let go of does nothing (a reservation gets none).
#pragma once

#include <cstdint>
#include <tuple>

#include "core/clock.h"
#include "core/processhooks.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/ring.h"

namespace kestrix {

class ODeleteQueue;
struct OHandle;

// One queue of the pool.
struct OQueue {
  int32_t sender;
  int32_t receiver;
  // 1 for the kind-pair queues and numbered queues 0 to 4, 0 for the overflow queue.
  uint8_t flag;
  ORingQueue ring;
};

class OQueuePool;

// The pool's implementation: its queues, the kind table, the numbered queues and the OHandle cell
// ring of the GUI thread. It lies in shared memory, where the other process can write any of it:
// the queue count, the kind table, the numbered queues and each queue's kinds are written for that
// process, while this one routes by its own queue definitions; ring words and cell indices are
// checked before use.
class LOQueuePool : public OObject {
public:
  static constexpr int32_t KQueueCount = 27;
  static constexpr int32_t KKindNumbers = 10;
  static constexpr int32_t KNumberedCount = 6;
  static constexpr int32_t KCellSlots = 16385;

  explicit LOQueuePool(OQueuePool* owner);
  ~LOQueuePool() override;
  // The first word of every queue pool implementation of this program (its virtual-table
  // address).
  static const void* STypeWord();
  // What follows takes the implementation as an argument: a member call would first have the
  // sanitizer check the object's first word, which the other process may have written.
  // Runs every queue of the pool whose receiver is `receiver`.
  static void SRunReceiver(LOQueuePool& pool, int32_t receiver);
  // Whether every queue to the receiver is idle, and the messages committed to them and not yet
  // run.
  static bool SReceiverIdle(const LOQueuePool& pool, int32_t receiver);
  static int32_t SPendingFor(const LOQueuePool& pool, int32_t receiver);
  // Fills the cell ring and empties it (handlecells.cpp).
  static void SFillCells(LOQueuePool& pool);
  static void SFreeCells(LOQueuePool& pool);

  OQueuePool* owner;
  OQueue queues[KQueueCount];
  int32_t queueCount;
  int32_t kindTable[KKindNumbers][KKindNumbers];
  int32_t numbered[KNumberedCount];
  int32_t cellWrite;
  int32_t cellRead;
  OHandle* cells[KCellSlots];

private:
  struct TTypeWordOnly {};
  explicit LOQueuePool(TTypeWordOnly) : owner(nullptr) {}
};

// Hooks of the engine root that wait for the audio and audio-idle threads to handle their queues.
using OSyncWithAudioThread = void (*)(int32_t sender, int32_t queueIndex, int32_t flag);
using OSyncWithIdleThread = void (*)();
// Installs the hooks (null restores the defaults: wait up to 3000 ms, or 1,000,000 ms with
// "_NoTimeout", for the queues to go idle; when they do not and the area was set up here, run
// them on the calling thread under a switch to the receiver's kind).
void SetThreadMessageSync(OSyncWithAudioThread audio, OSyncWithIdleThread idle);
// The engine root's hook that marks its MIDI overflow, called on the sending thread when a queue
// from the MIDI input thread (KMidiIn) is full; null removes it.
using OMarkMidiOverflow = void (*)();
void SetMidiOverflowHook(OMarkMidiOverflow hook);
void SyncWithAudioThread(int32_t sender, int32_t queueIndex, int32_t flag);
void SyncWithIdleThread();

class OQueuePool : public OObject {
public:
  // The pool of this process's area (entry 2 of the object table), made on first use and published
  // again (never made anew) when the entry was cleared; null without an area, when its rings cannot
  // be had, or in the creator of a shared area until the attached process has published a pool that
  // may be used here.
  static OQueuePool* SGet();
  // The creator's area client at each poll: when the attached process took the pool it published
  // off the object table (it leaves), this process keeps using the pool until its queues to KGui
  // are idle (its GUI side ran what the leaving process sent it, however late it looked) or
  // SLeaveWaitMs passed since this process first found it off the table (what waits is dropped and
  // counted in the log), and then lets go of it as soon as no thread holds it: it clears the
  // confirmation, which the leaving process waits for before it takes the pool apart. Until the
  // pool is to be let go, a thread that asks for it (SGet) gets it; afterwards none does.
  static void SLetGoOfLeavingPeersPool();
  // The creator's area client: the attached process ended without leaving; the queue pool it
  // published is let go here (a thread inside it waited for, at most SWaitTimeoutMs), and its
  // blocks (checked as SIsUsable checks them, and lying in
  // segments that are not this process's own) are marked free for the next process of that side,
  // which takes over their region.
  static void SLetGoOfEndedPeersPool();
  // How long the creator keeps a leaving process's pool for its GUI side to run what that process
  // sent it: 10,000 ms (1,000,000 ms with "_NoTimeout"). The leaving process waits this and
  // SWaitTimeoutMs for the creator to let go.
  static int32_t SLeaveWaitMs();
  // Takes the pool this process made apart (engine shut-down): off the object table, then (in a
  // shared area) a bounded wait for the creator to let go of it once its GUI side ran what waits
  // there for it (SLeaveWaitMs and SWaitTimeoutMs, said in the log when messages wait); in a
  // private area the remaining messages to KAudioIdle and KGui are run here, while in a shared one
  // what the creator's GUI side did not run is dropped and counted in the log, never run in this
  // process, which has no GUI handlers. The rings are freed. Nothing when this process made none.
  static void SDestroy();
  // A number that changes whenever this process starts or stops using a pool (made, taken, let go
  // of), never 0: what a thread found out about the queues of one use of a pool holds for it alone.
  static uint64_t SUseGeneration();
  // How long a wait for the queues gives up after: 3000 ms (1,000,000 ms with "_NoTimeout").
  static int32_t SWaitTimeoutMs();
  // Asks the condition again and again, yielding between asks, until it holds (true) or
  // SWaitTimeoutMs passed since it first did not (false). A condition that holds at once costs no
  // clock read: a send asks through here for every message it reserves.
  template <class TCondition>
  static bool SWaitFor(TCondition condition, int32_t timeoutMs = SWaitTimeoutMs());

  // Reserves a message of the record's type with flow control; null when none could be had
  // (the overflow is reported). `queueIndex` receives the queue used.
  OMessageBody* Reserve(OMessageId& id, int32_t sender, int32_t receiver, int32_t& queueIndex);
  // An empty message of type "QueuePool.DummyA" (caller with the KAudio or KAudioIdle kind bit)
  // or "QueuePool.DummyO".
  OMessageBody* ReserveDummy(int32_t sender, int32_t receiver, int32_t& queueIndex);
  void Commit(int32_t queueIndex, OMessageBody* body);
  void Discard(int32_t queueIndex, OMessageBody* body);
  // The queue of (sender, receiver, queue index): an index other than -1 as it is, else the kind
  // table's; -1 when none.
  int32_t ChooseQueue(int32_t sender, int32_t receiver, int32_t queueIndex) const;

  void RunAll(int32_t queueIndex);
  bool RunOne(int32_t queueIndex);
  // Runs every queue whose receiver is `receiver`.
  void RunReceiver(int32_t receiver);
  // Runs every queue of the pair of kind numbers.
  void RunPair(int32_t senderNumber, int32_t receiverNumber);
  // Runs every queue whose sender has all kind bits of `senderBits` and whose receiver is given.
  void RunSenders(int32_t senderBits, int32_t receiver);

  bool Exists(int32_t sender, int32_t receiver, int32_t queueIndex) const;
  bool AllIdle() const;
  bool ReceiverIdle(int32_t receiver) const;
  bool QueueIdle(int32_t queueIndex) const;
  bool AnyBusy(int32_t senderNumber, int32_t receiver) const;
  bool ReceiverBusy(int32_t receiver) const;

  int32_t QueueCount() const;
  // Sender, receiver, numbered slot (-1 for a kind-pair queue) and buffer size; false for a bad
  // index.
  bool Info(int32_t index, int32_t& sender, int32_t& receiver, int32_t& numberedSlot,
            int32_t& size) const;
  ORingQueue* Ring(int32_t index);
  // The queue index of numbered slot 0..5; -1 for another slot.
  int32_t NumberedQueue(int32_t slot) const;
  // Installs the callback of every queue to KGui, and of those to KAudioIdle when the area is
  // not shared. The function must be registered as an entry point (OEntryPoint), or it is never
  // called (logged once).
  void SetErrorCallback(uint64_t userValue, OQueueErrorFunction function);

  // A cell for an OHandleObject: from the preallocated ring on a GUI thread (refilled
  // synchronously by the audio-idle thread when empty), else a new engine heap cell; null only
  // when none can be had (the out-of-cells callback is called).
  OHandle* GetHandleCell();
  static void SSetOutOfCellsCallback(void (*callback)());
  // Fills the cell ring (audio-idle thread) and empties it.
  void PreallocateHandles();
  void FreePreallocatedHandles();
  // Cells in the ring.
  int32_t PreallocatedCount() const;

  ODeleteQueue& ObjectDeleteQueue();
  ODeleteQueue& BufferDeleteQueue();

  // The implementation as this process made or took it; null for a pool this process does not
  // use (for tests and the fuzz target, which write into it).
  LOQueuePool* Implementation() const { return Impl(); }

private:
  friend class OQueuePoolHold;
  // A pool without an implementation, made only to read the type word every pool begins with.
  struct TTypeWordOnly {};

  OQueuePool();
  explicit OQueuePool(TTypeWordOnly) : mPool(nullptr) {}
  ~OQueuePool() override;
  // The first word of every queue pool of this program (its virtual-table address).
  static const void* STypeWord();
  // Whether the pool of the object table may be used here: the pool this process uses, or one
  // that the other process published whose implementation lies inside segments mapped here with
  // its queues laid out as this process's definitions say (which it then uses; a refusal is
  // logged once). A pool of a process that was let go is not used.
  static bool SIsUsable(OQueuePool* pool);
  // The implementation of a pool the other process published, when the pool and its queues are as
  // SIsUsable asks; null otherwise (the refusal logged once).
  static LOQueuePool* SCheckedImplementation(OQueuePool* pool);
  // The implementation as this process made or took it, never re-read from shared memory; null for
  // a pool this process does not use (one let go of: its memory may be another pool's by now).
  LOQueuePool* Impl() const;
  void ReportOverflow(int32_t sender, int32_t receiver, int32_t queueIndex);
  // Sends one of the pool's own messages through this pool, as a sender with flags 0 does
  // (senders.h stands on the pool, so the pool sends without it).
  template <OMessageDeclaration M>
  void Post(const M& message, int32_t sender, int32_t receiver, int32_t queueIndex);

  LOQueuePool* mPool;
};

// Holds the pool this process uses for a scope, so that the creator does not let go of it
// (and the process that made it does not free it) meanwhile; the pool this process made needs
// no hold. Threads that wait hold no pool between their looks at it.
//
//   const OQueuePoolHold hold(pool);
//   if (LOQueuePool* const implementation = hold.Implementation())
//     ...use the pool's queues...
//
// Thread-safety: a hold belongs to one thread; holds nest.
class OQueuePoolHold {
public:
  OQueuePoolHold() = default;
  explicit OQueuePoolHold(const OQueuePool* pool);
  ~OQueuePoolHold() { Release(); }
  OQueuePoolHold(OQueuePoolHold&& other) noexcept;
  OQueuePoolHold& operator=(OQueuePoolHold&& other) noexcept;
  OQueuePoolHold(const OQueuePoolHold&) = delete;
  OQueuePoolHold& operator=(const OQueuePoolHold&) = delete;

  // The implementation of the pool held; null when the pool is none this process uses.
  LOQueuePool* Implementation() const { return mImplementation; }
  explicit operator bool() const { return mImplementation != nullptr; }
  void Release();

private:
  LOQueuePool* mImplementation = nullptr;
  bool mCounted = false;
};

template <class TCondition> bool OQueuePool::SWaitFor(TCondition condition, int32_t timeoutMs) {
  if (condition())
    return true;
  TTimeStamp start;
  start.SetNow();
  while (!condition()) {
    if (start.ElapsedMs() >= timeoutMs)
      return false;
    YieldWhileWaiting();
  }
  return true;
}

// File-thread helpers: whether the queues to the file thread are idle, and running the queue from
// KFile to a receiver (KAudio or KGui) one message at a time after those are idle.
bool FileThreadQueuesIdle();
void FlushFromFileThread(int32_t receiver);

// The queue pool's messages. The dummies carry nothing and do nothing (the audio side's or the
// other threads'); the handle messages fill and empty the GUI thread's ring of OHandle cells on
// the idle thread.
struct OQueuePoolDummyO {
  static constexpr const char* KName = "QueuePool.DummyO";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OQueuePoolDummyA {
  static constexpr const char* KName = "QueuePool.DummyA";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OQueuePoolPreallocateHandles {
  static constexpr const char* KName = "QueuePool.PreallocateHandles";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OQueuePoolFreePreallocatedHandles {
  static constexpr const char* KName = "QueuePool.FreePreallocatedHandles";
  static constexpr auto SFields() { return std::tuple(); }
};

// Reports a full queue to the GUI thread through the overflow queue: the kind numbers of its
// sender and receiver and its index.
struct OQueuePoolOverflow {
  static constexpr const char* KName = "QueuePool.Overflow";
  int32_t senderKind = 0;
  int32_t receiverKind = 0;
  int32_t queueIndex = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("SenderKind", &OQueuePoolOverflow::senderKind),
                      OMessageMember("ReceiverKind", &OQueuePoolOverflow::receiverKind),
                      OMessageMember("QueueIndex", &OQueuePoolOverflow::queueIndex));
  }
};
} // namespace kestrix
