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
// The pool lives from its first use to SDestroy.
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
  // off the object table (it leaves), this process stops using it and clears the confirmation,
  // which the leaving process waits for before it takes the pool apart. A thread of this process
  // that asks for the pool (SGet) meanwhile gets it until the pool's queues to KGui are idle (what
  // the leaving process sent to this GUI side is run here first) and lets go then; at the latest,
  // the poll lets go a second after this process first found the pool off the table.
  static void SLetGoOfLeavingPeersPool();
  // The creator's area client: the attached process ended without leaving; the queue pool it
  // published is let go here, and its blocks (checked as SIsUsable checks them, and lying in
  // segments that are not this process's own) are marked free for the next process of that side,
  // which takes over their region.
  static void SLetGoOfEndedPeersPool();
  // Takes the pool this process made apart (engine shut-down): off the object table, then (in a
  // shared area) a bounded wait for the creator to let go of it, remaining messages to KAudioIdle
  // (private area) and KGui are run, the rings freed. Nothing when this process made none.
  static void SDestroy();
  // How long a wait for the queues gives up after: 3000 ms (1,000,000 ms with "_NoTimeout").
  static int32_t SWaitTimeoutMs();
  // Asks the condition again and again, yielding between asks, until it holds (true) or
  // SWaitTimeoutMs passed since it first did not (false). A condition that holds at once costs no
  // clock read: a send asks through here for every message it reserves.
  template <class TCondition> static bool SWaitFor(TCondition condition);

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

  LOQueuePool* Implementation() const { return Impl(); }

private:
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
  // The implementation as this process made or took it, never re-read from shared memory.
  LOQueuePool* Impl() const;
  void ReportOverflow(int32_t sender, int32_t receiver, int32_t queueIndex);
  // Sends one of the pool's own messages through this pool, as a sender with flags 0 does
  // (senders.h stands on the pool, so the pool sends without it).
  template <OMessageDeclaration M>
  void Post(const M& message, int32_t sender, int32_t receiver, int32_t queueIndex);

  LOQueuePool* mPool;
};

template <class TCondition> bool OQueuePool::SWaitFor(TCondition condition) {
  if (condition())
    return true;
  TTimeStamp start;
  start.SetNow();
  while (!condition()) {
    if (start.ElapsedMs() >= SWaitTimeoutMs())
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
