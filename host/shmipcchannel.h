// The shared-memory transport of the inter-process channels (see ipcchannel.h).
//
// Two processes that agree on a channel name N exchange framed messages through two named
// mappings of 8192 bytes, "com.kestrix.N.1" (server to client) and "com.kestrix.N.2" (client to
// server). Each mapping holds a read index, a write index and a byte ring; two named auto-reset
// events per direction ("com.kestrix.N.empty.<d>", "com.kestrix.N.store.<d>") pace writer and
// reader. In each process a writer and a reader thread ("IPCThread") move bytes between the rings
// and two in-memory queues, so `Send` and `Poll` never wait for the peer. The owner thread moves
// bytes itself whenever it can do so without waiting: `Send` writes what fits of the queued
// messages into the ring, `Poll` writes what fits and reads what the ring holds; a thread is
// woken only for what the owner could not move. A thread sleeps on a ring event only when its
// ring is full (writer) or empty (reader), and every transfer that moved bytes signals the other
// side, so both sides stream through the ring at once and a peer that waits before every
// transfer is served as well. The server creates the objects and must open first; a client
// without a live server fails to open.
//
//   TPtr<TIPCChannel> server = CreateIPCChannel();
//   server->Open(TString(u"updates"), KIPCRoleServer);
//   ... the other process opens "updates" as client ...
//
// A message: magic 0x636F6D64, body length (total − 8), sequence number, L1, the event type in
// UTF-8, L2, the payload in UTF-8; integers are 32-bit little-endian. Everything the peer wrote
// is checked: indexes outside the ring break the direction, a body above KShmMaxBodyLength is
// discarded, malformed or repeated messages are dropped by `ParseMessage`.
//
// Thread-safety: `Open`, `Send`, `Poll`, the listener operations and the last release run on the
// owner thread; the two channel threads meet it through the two queues, each under its own lock,
// and through the transfer lock of each direction, which the owner only tries (it never waits for
// a thread). The last release stops and joins both threads, closes the mappings, then stops
// polling.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/criticalsection.h"
#include "core/localizedtext.h"
#include "core/ptr.h"
#include "core/sharedmem.h"
#include "core/syncpoint.h"
#include "core/thread.h"
#include "host/ipcchannel.h"

namespace kestrix {

// The mapping of one direction: two indexes, then the ring.
struct TShmRingHeader {
  uint32_t readIndex;  // advanced only by the reading process
  uint32_t writeIndex; // advanced only by the writing process
};
static_assert(sizeof(TShmRingHeader) == 8, "the ring data begins at offset 8");

// The fixed part of a message; the event type follows, then L2 and the payload.
struct TShmMessageHeader {
  uint32_t magic;
  uint32_t bodyLength; // total length − 8
  int32_t sequence;
  uint32_t typeLength; // L1
};
static_assert(sizeof(TShmMessageHeader) == 16, "the event type begins at offset 16");

inline constexpr uint32_t KShmMessageMagic = 0x636F6D64;
inline constexpr uint32_t KShmMappingSize = 8192;
inline constexpr int32_t KShmRingCapacity = KShmMappingSize - sizeof(TShmRingHeader);
// The largest body a receiver accepts.
inline constexpr uint32_t KShmMaxBodyLength = 104857599;

// "com.kestrix." + name, in UTF-8.
std::string MakeShmObjectName(const TString& name);

// A message in transit: its bytes.
using TShmMessage = std::vector<uint8_t>;

// A queue of messages, under its own lock. Its size is also kept in an atomic word, so that a
// poll of an empty queue takes no lock and never holds up the thread that fills it.
class TShmMessageQueue {
public:
  void Push(TShmMessage message);
  // Moves the first message into `message`; false when the queue is empty.
  bool PopFront(TShmMessage& message);
  // Takes every message, oldest first.
  std::deque<TShmMessage> TakeAll();
  // Puts the messages back in front of those queued, in their order.
  void PushFront(std::deque<TShmMessage> messages);
  int32_t Size() const;

private:
  TCriticalSection mLock;
  std::deque<TShmMessage> mMessages;
  std::atomic<int32_t> mCount{0};
};

// The four events of a channel: empty 1, empty 2, store 1, store 2.
class TShmIPCChannelMutexes : public TForgetable {
public:
  // kind: KSyncPointCreateNamed (server), KSyncPointOpenNamed (client) or KSyncPointUnnamed
  // (the in-process pair; no names).
  TShmIPCChannelMutexes(int32_t kind, const TString& channelName);
  TSingleSyncPoint& Empty(int32_t direction) { return direction == 1 ? mEmpty1 : mEmpty2; }
  TSingleSyncPoint& Store(int32_t direction) { return direction == 1 ? mStore1 : mStore2; }

private:
  TSingleSyncPoint mEmpty1;
  TSingleSyncPoint mEmpty2;
  TSingleSyncPoint mStore1;
  TSingleSyncPoint mStore2;
};

// One direction as seen by one process.
class TShmChannel : public TForgetable {
public:
  static constexpr int32_t KIncoming = 0;
  static constexpr int32_t KOutgoing = 1;
  // Broken when either event is invalid; a creator signals empty, then store, once.
  TShmChannel(int32_t kind, TSingleSyncPoint* empty, TSingleSyncPoint* store,
              std::string mappingName, bool creator);

  // Creates (or takes over) the mapping and sets both indexes to 0.
  bool CreateMapping();
  // Opens the peer's mapping; the indexes stay.
  bool OpenMapping();
  void CloseMapping() { mMapping.Close(); }

  // Copies what fits into the ring (writer process only); the count written.
  int32_t WriteRing(const uint8_t* bytes, int32_t count);
  // Copies what the ring holds, at most `count` (reader process only); the count read.
  int32_t ReadRing(uint8_t* bytes, int32_t count);

  bool IsBroken() const { return mBroken.load(); }
  int32_t Kind() const { return mKind; }
  TSingleSyncPoint& EmptyEvent() { return *mEmpty; }
  TSingleSyncPoint& StoreEvent() { return *mStore; }

private:
  // Reads both indexes; false (and the direction broken) when either lies outside the ring.
  bool ReadIndexes(uint32_t& read, uint32_t& write);
  void SetView();

  std::atomic<bool> mBroken{false};
  int32_t mKind;
  std::string mMappingName;
  uint8_t* mData = nullptr;
  int32_t mCapacity = 0;
  uint32_t* mReadIndex = nullptr;
  uint32_t* mWriteIndex = nullptr;
  TSingleSyncPoint* mEmpty;
  TSingleSyncPoint* mStore;
  TSharedMem mMapping;
};

// The writer or reader thread of one direction, and the transfer state it shares with the owner
// thread: the message being written, or the bytes being reassembled, under the transfer lock.
class TIPCThread : public TForgetable {
public:
  TIPCThread(TShmChannel* direction, TShmMessageQueue* queue);
  // Starts the native thread "IPCThread"; false when it cannot be started.
  bool Start();
  // Moves what can be moved without waiting (the writer: queued bytes into the ring; the reader:
  // ring bytes into complete messages on the queue), unless the thread is moving bytes itself.
  // The writer answers whether bytes are left for its thread.
  bool TryTransfer();
  // Signals the wake event (a message was queued).
  void Wake() { mWake.Signal(); }
  // Asks the thread to stop, wakes it wherever it waits, and joins it.
  void Stop();

  // The reader's reassembly of the bytes held (exposed for tests and fuzzing).
  void ProcessReceivedBytes();
  // Appends bytes to the receive buffer as a ring read would (tests and fuzzing); the count taken.
  int32_t Receive(const uint8_t* bytes, int32_t count);

private:
  static uint32_t SRun(void* context, TThreadParameter);
  void RunLoop();
  bool IsStopping();
  bool HasNoCurrentMessage() const;
  bool HasBytesToWrite() const;
  // One transfer under the transfer lock; the count of bytes moved.
  int32_t Transfer();
  // Retries the transfer for a few microseconds before the thread sleeps: a peer that streams a
  // long message frees or fills the ring again within that time, and catching it awake saves the
  // wake-up. The count of bytes moved; 0 when the peer stayed idle.
  int32_t TransferWhileSpinning();
  int32_t WriteStep();
  int32_t ReadStep();

  TCriticalSection mLock;
  bool mStop = false;
  TSingleSyncPoint mWake;
  TShmChannel* mDirection;
  TShmMessageQueue* mQueue;
  std::unique_ptr<TThread> mThread;
  std::mutex mTransferLock;
  TShmMessage mCurrent;
  int32_t mPosition = -1;
  TShmMessage mAssembly;
  uint32_t mMissing = 0;
  std::vector<uint8_t> mBuffer;
  int32_t mHeld = 0;
  bool mInProgress = false;
};

// The text records of group "TShmIPCChannelImpl".
struct TShmIPCChannelTexts {
  static TLocalizedText sErrorCantOpenIPCChannel;
};

class TShmIPCChannelImpl : public TIPCChannel {
public:
  TShmIPCChannelImpl() = default;

  // Opens once: throws std::invalid_argument for a role other than 0 or 1 and std::logic_error
  // when already opened; a mapping, event or thread that fails gives std::runtime_error "Can't
  // open out IPC Channel as server"/"... as client" (in the main product a `TException`).
  void Open(const TString& name, int32_t role) override;
  // Opens with a mutex set made by the caller (the in-process pair shares one).
  void OpenWithMutexes(const TString& name, int32_t role,
                       const TPtr<TShmIPCChannelMutexes>& mutexes);
  // Queues the message for the writer thread; throws std::length_error (queuing nothing) when
  // its body would exceed KShmMaxBodyLength.
  void Send(const TString& eventType, const TString& payload) override;
  // Dispatches every accepted message received so far. When a listener throws, the messages not
  // yet dispatched go back to the front of the incoming queue before the exception goes on.
  void Poll() override;
  int32_t GetPendingMessageCount() override;
  void NotifyWeakReferences() override;

  // The bytes of a message with the sequence number.
  static TShmMessage BuildMessage(int32_t sequence, const TString& eventType,
                                  const TString& payload);
  // Parses a message; false when it is malformed or its sequence number is not above
  // `lastAccepted`. Lengths are checked in 64 bits.
  static bool ParseMessage(const TShmMessage& message, int32_t lastAccepted, int32_t& sequence,
                           TString& eventType, TString& payload);

private:
  [[noreturn]] void ThrowCantOpen(int32_t role) const;

  TPtr<TShmIPCChannelMutexes> mMutexes;
  TPtr<TShmChannel> mOutgoing;
  TPtr<TIPCThread> mWriter;
  TShmMessageQueue mOutgoingQueue;
  TPtr<TShmChannel> mIncoming;
  TPtr<TIPCThread> mReader;
  TShmMessageQueue mIncomingQueue;
  int32_t mSendSequence = 0;
  int32_t mLastAccepted = -1;
};

// A new, unopened shared-memory channel with a reference count of zero.
TShmIPCChannelImpl* CreateIPCChannel();

// Two channels connected to each other inside this process: {server, client}.
std::pair<TPtr<TShmIPCChannelImpl>, TPtr<TShmIPCChannelImpl>> CreateShmIPCChannelPair();

} // namespace kestrix
