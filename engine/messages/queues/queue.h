// Message queues: single-reader ring buffers in handle memory that any number of writers, in
// either process, fill without a lock, and the queue pool that owns the engine's 27 queues.
//
// A ring holds entries one after another: a 4-byte header (size in bits 31..2, status in bits
// 1..0: 0 reserved, 1 committed, 2 consumed; -1 marks a wrap to offset 0; 0 means no entry yet)
// and the payload, a message body. Writers reserve by compare-and-swap on the 64-bit write word
// {position, generation}, own the space until they commit, and publish the body with the header's
// release store. The reader hands committed entries on in reservation order (an uncommitted
// entry holds back the later ones), copies each out of the ring once (its type word read once, its
// size bounded by the entry), hands the copy to its handler and releases the entry: the space is
// zeroed before the release word moves, so reserved space is always zero.
//
//   OSendThreadMessage message(id, KGui, KAudio, 0);     // reserves in the pool's queue
//   ...
//   OQueuePool::SGet()->RunReceiver(KAudio);              // on the audio thread
//
// A damaged ring (a header that points outside, a status out of order) raises the engine
// exception with the texts "Queue is corrupt.", "Size of pMessage is non-positive.", "Status of
// pMessage is not new.", "Allocated space not zeroed." or "Size not divisible by 4". A message
// without a handler in this process is released and logged once on "Internal Error".
//
// The senders reserve a message in the queue of (sender, receiver, queue index), write it and
// commit it; `OSendMessage` does so for a declared message (declaredmessage.h), and the pool
// sends its own notices (a full queue, handle preallocation) so.
//
// Thread-safety: reserve, commit and discard on any thread; pop, run and release only on the
// receiving thread; a sender belongs to one thread. The queue pool lives in the engine object pool
// (the same address in both processes) from its first use to SDestroy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/message.h"

namespace kestrix {

class ODeleteQueue;
struct OHandle;

// Called with the queue's user value and the message type's name when a handler throws.
using OQueueErrorFunction = void (*)(uint64_t userValue, const char* typeName);

// The pending count of a ring: committed messages not yet handled. A writing thread counts its
// commits in the stripe its process gave it, a line that other writers seldom take, so that a
// commit neither waits for a line that the writers keep taking nor takes one away; the reader
// counts the handled messages on a line of their own. The pending count is the sum of the
// stripes less the handled count.
struct TPendingCount {
  static constexpr size_t KLine = 64;
  static constexpr int32_t KStripes = 8;

  // Counts a commit (any thread).
  void Increment();
  // Counts a handled message (the reader).
  void Decrement();
  int32_t Load() const;

  uint32_t handled;
  char apartFromHandled[KLine - 4];
  struct TStripe {
    uint32_t committed;
    char apart[KLine - 4];
  } stripes[KStripes];
};

// The control record of one ring. Its groups of words lie at least a cache line apart, so that
// no thread's writes take away a line that others keep reading: the buffer's handle and size
// (read by everyone, never changed), the read cursor (the reader's alone), the write word (every
// writer), the release word (written by the reader once per batch, read by every writer) and the
// pending count. The fields keep their order.
struct ORingQueue {
  static constexpr uint32_t KWrapMarker = 0xFFFFFFFF;
  static constexpr size_t KLine = 64;

  uint32_t bufferHandle;
  int32_t bufferSize;
  char apartFromBuffer[KLine + 8];
  // Changed as one 16-byte value: the address of the handle word and the reader's position.
  struct alignas(16) TReadCursor {
    uint32_t* handleWord;
    int32_t position;
    int32_t unused;
  } readCursor;
  char apartFromReadCursor[KLine];
  uint64_t writeWord;
  char apartFromWriteWord[KLine];
  uint64_t releaseWord;
  // 1 while the reader runs the ring; a byte, not a bool, since the other process may write any
  // value into it.
  uint8_t busy;
  char apartFromReleaseWord[KLine];
  TPendingCount pending;
  int32_t highWater;
  uint64_t errorUserValue;
  // The error callback as an entry-point word (engine/messages/queues/entrypoints.h); 0 for none.
  uint64_t errorFunction;

  // A zero ring of `bytes` (a multiple of 4, at least 16) in handle memory; false when none.
  [[nodiscard]] bool Create(int32_t bytes);
  void Free();

  // Room for an entry of n + 4 bytes; the payload, or null when the ring is full.
  void* Reserve(int32_t n);
  void Commit(void* payload);
  void Discard(void* payload);
  // The next committed entry's payload (reader only); null when none, after freeing every
  // consumed entry from the release position on. The payload lies in the ring, where the other
  // process can rewrite it; RunOne and RunAll hand their handlers a copy.
  OMessageBody* Pop();
  // Marks a popped entry consumed. The consumed entries from the release position on are freed
  // together once they span a sixteenth of the ring (4 KiB at most), and whenever Pop finds
  // nothing, so that the writers see the release word change once per batch instead of once per
  // message and the reader zeroes lines that the writers are not filling.
  void Release(void* payload);
  // Handles the next committed message and frees its entry; false when there was none.
  bool RunOne();
  // Handles every committed message.
  void RunAll();
  bool IsIdle() const { return pending.Load() == 0; }
  void Positions(int32_t& write, int32_t& release) const;
  int32_t HighWater() const;
  void ResetHighWater();
  void SetErrorCallback(uint64_t userValue, OQueueErrorFunction function);

  // This process's address of the buffer; null when not mapped here, or when the handle and size
  // (words that the other process can write) do not name a block inside a segment mapped here.
  char* Buffer() const;

private:
  // Pop, with the size of the entry as checked there (read once).
  OMessageBody* PopEntry(int32_t& entryBytes);
  // Handles a copy of the next committed message and releases its entry, which may stay unfreed
  // until the batch is full or a pop finds nothing; false when there was none.
  bool RunNext();
  // Zeroes every consumed entry (and wrap marker) from the release position on, then publishes
  // the position past them.
  void FreeConsumed();
  // The buffer and its size, each read once and checked (see Buffer); false when there is none.
  [[nodiscard]] bool View(char*& buffer, int32_t& size) const;
  // The header word of a payload the caller holds in the buffer, checked for a new entry, and
  // the header it read.
  std::atomic_ref<uint32_t> NewHeader(void* payload, uint32_t& header) const;
};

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

  OQueuePool* owner;
  OQueue queues[KQueueCount];
  int32_t queueCount;
  int32_t kindTable[KKindNumbers][KKindNumbers];
  int32_t numbered[KNumberedCount];
  int32_t cellWrite;
  int32_t cellRead;
  OHandle* cells[KCellSlots];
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
  // Takes the pool this process made apart (engine shut-down): remaining messages to KAudioIdle
  // (private area) and KGui are run, the rings freed. Nothing when this process made none.
  static void SDestroy();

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

  LOQueuePool* mPool;
};

// Copies of messages kept to run later, in order.
class OThreadMessageList {
public:
  OThreadMessageList() = default;
  OThreadMessageList(const OThreadMessageList&) = delete;
  OThreadMessageList& operator=(const OThreadMessageList&) = delete;

  void Add(const OMessageBody& body);
  // Calls each message's handler with its body (from its start).
  void Run();
  void Clear() { mMessages.clear(); }
  int32_t Count() const { return static_cast<int32_t>(mMessages.size()); }

private:
  std::vector<std::unique_ptr<OLocalThreadMessage>> mMessages;
};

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

// A message reserved in the queue of (sender, receiver, queue index) and sent by Send.
class OSendThreadMessage : public OMessageAllocator {
public:
  OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver, int32_t flags);
  OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver, int32_t queueIndex,
                     int32_t flags);
  // With `retry`, asks the pool again and again until a message is reserved.
  OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver, int32_t queueIndex,
                     bool retry, int32_t flags);
  // A message of the body's type (the kind pair's queue) with a copy of its data.
  OSendThreadMessage(const OMessageBody& body, int32_t sender, int32_t receiver, int32_t flags);
  // A message that was reserved and never sent is discarded, so that it holds nothing back.
  ~OSendThreadMessage() override;

  // Commits the message (nothing for the scratch body); with flags 1 and equal kinds the queue is
  // run at once.
  virtual void Send();
  // Whether a message was reserved (the body is not the scratch body).
  bool IsReal() const { return mBody && !mBody->IsScratch(); }
  int32_t QueueIndex() const { return mQueueIndex; }

protected:
  int32_t mSender;
  int32_t mReceiver;
  int32_t mQueueIndex;
  int32_t mFlags;

private:
  void Reserve(OMessageId& id, bool retry);
};

// A message whose Send also waits until the audio or audio-idle receiver has handled its queue;
// other receivers are not waited for.
class OSendThreadMessageSync : public OSendThreadMessage {
public:
  using OSendThreadMessage::OSendThreadMessage;
  void Send() override;
};

// The wait of a synchronous send, alone.
void OWaitForThreadMessages(int32_t sender, int32_t receiver, int32_t queueIndex);
void OWaitForThreadMessages(int32_t sender, int32_t receiver);

// Reserves the message in the queue of (sender, receiver, queue index), writes it and sends it;
// false when nothing could be reserved and the message was dropped.
template <class TSender = OSendThreadMessage, OMessageDeclaration M>
bool OSendMessage(const M& message, int32_t sender, int32_t receiver, int32_t queueIndex,
                  int32_t flags) {
  TSender send(OMessageIdOf<M>(), sender, receiver, queueIndex, flags);
  OWriteMessage(*send.Body(), message);
  const bool real = send.IsReal();
  send.Send();
  return real;
}
template <class TSender = OSendThreadMessage, OMessageDeclaration M>
bool OSendMessage(const M& message, int32_t sender, int32_t receiver, int32_t flags) {
  return OSendMessage<TSender>(message, sender, receiver, -1, flags);
}

// The same, and then waits until the audio or audio-idle receiver has handled its queue.
template <OMessageDeclaration M>
bool OSendMessageSync(const M& message, int32_t sender, int32_t receiver, int32_t flags) {
  return OSendMessage<OSendThreadMessageSync>(message, sender, receiver, -1, flags);
}
template <OMessageDeclaration M>
bool OSendMessageSync(const M& message, int32_t sender, int32_t receiver, int32_t queueIndex,
                      int32_t flags) {
  return OSendMessage<OSendThreadMessageSync>(message, sender, receiver, queueIndex, flags);
}

} // namespace kestrix
