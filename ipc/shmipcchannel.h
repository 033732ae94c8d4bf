// The shared-memory transport of the inter-process channels (see ipcchannel.h).
//
// Two processes that agree on a channel name N exchange framed messages through two named
// mappings, "com.kestrix.N.1" (server to client) and "com.kestrix.N.2" (client to server). Each
// mapping holds a read index, a write index and a byte ring whose capacity is the mapped size
// less 8; two named auto-reset
// events per direction ("com.kestrix.N.empty.<d>", "com.kestrix.N.store.<d>") pace writer and
// reader. In each process a writer and a reader thread ("IPCThread") move bytes between the rings
// and two in-memory queues, so `Send` and `Poll` never wait for the peer. The owner thread moves
// bytes itself while the direction's thread sleeps, at most one ring's worth per call: `Send`
// writes what fits of the queued messages into the ring, `Poll` writes what fits and reads what
// the ring holds; a thread is woken only for what the owner could not move. While a thread is
// awake and moving bytes the owner leaves the direction to it, so that an owner that loses the
// processor in the middle of a transfer never holds a stream up. A thread sleeps on a ring event
// only when its ring is full (writer) or empty (reader), and every transfer that moved bytes
// signals the other side (a write already after its first piece when more of the message follows,
// and again every 64 KB of it, so that a reader that sleeps wakes while the rest is encoded and
// one that caught up with the encoding goes on with it), so both sides stream through the
// ring at once and a peer that waits before every transfer is served as well. The server creates
// the objects and must open first; a client without a live server fails to open, and removes what
// a dead server left under the name. A name that another user made first (or an object of ours
// that cannot be used) is passed over: both sides try the names "com.kestrix.N", "com.kestrix.N 1",
// ... in turn, the server taking the first whose objects it can all make and the client the first
// whose objects it can all open.
//
// What the peer can break. Each mapping is guarded (platform/mappingguard.h): a peer that makes a
// ring or the session block smaller, which would end this process with SIGBUS at the next touch,
// only detaches it: the fault leaves private zeros in its place, the channel logs the refusal,
// moves nothing more and keeps the messages it holds, and PeerState answers KShmPeerRefused.
// Whenever a wait of the channel's threads or of WaitForMessage ends without the peer moving,
// the channel looks whether the peer cut a ring or the session block (a ring cut to its first
// pages faults only once a transfer reaches past them, so the look finds it first) and whether
// the peer still holds the rings; a peer that closed or died is so found gone within a slice or
// two (KShmWaitSliceMs): a message it left half-way is dropped, WaitForMessage answers at once,
// and a client's Send throws. A peer that maps the rings without the holder's lock is never
// judged gone by a look; a pause of it inside a message waits up to the stall limit. A server
// whose peer was refused leaves the spoiled objects at its next `Send`, `Poll` or
// `WaitForMessage` and makes new ones under the next name, which later clients reach as they
// pass over the spoiled one; it answers KShmPeerRefused until the next peer comes.
//
// Ring size. The server creates each mapping with KShmCreatedMappingSize bytes (SetMappingSize
// chooses another), so that a large message crosses in few handoffs; a peer that made mappings of
// 8192 bytes is served as well, since both sides take the capacity from the size they mapped. A
// mapping below KShmMappingSize or above KShmMaxMappingSize is refused. A peer that reads once
// per store signal into a buffer of the smallest ring's size is signalled again after each of its
// reads while the ring holds more than it takes; a peer that says in the session block that it
// reads whatever the ring holds is not, so that no thread wakes for that. Each side has every page
// of the rings resident and mapped once it created or opened them (TSharedMem), so that no transfer
// waits for a page fault (a fault that outlasts the peer's watch costs a sleep and a wake).
//
//   TPtr<TIPCChannel> server = CreateIPCChannel();
//   server->Open(TString(u"updates"), KIPCRoleServer);
//   ... the other process opens "updates" as client ...
//
// A message: magic 0x636F6D64, body length (total − 8), sequence number, L1, the event type in
// UTF-8, L2, the payload in UTF-8; integers are 32-bit little-endian. Everything the peer wrote
// is checked: a header without the magic or with a body above KShmMaxBodyLength is skipped and
// the reader looks for the next frame start; indexes outside the ring reset the direction (logged
// once); malformed or repeated messages are dropped by `ParseMessage`.
//
// Sessions. Beside the rings the server makes a small session block "com.kestrix.N.session".
// Each client that opens starts a new session in it; the server's reader then drops what is left
// of the previous client in the ring (a message cut off by a peer that died included), answers
// with the session number, and accepts the new client's messages from its first sequence
// number. The client writes nothing before that answer. A client whose session another client
// took over stops moving bytes and its `Send` throws. A peer without the block (one that only
// knows the rings) works as before, without sessions. A message that stops half-way for longer
// than KShmStalledTransferMs is abandoned.
//
// Texts. The queues hold texts, not bytes: `Send` counts the UTF-8 length of the event type and the
// payload (the header needs it) and queues the texts themselves; the writer encodes them a piece
// at a time into a small buffer of its own and copies that into the ring (a copy of whole cache
// lines, which the peer's processor holds, costs less than encoding into them). The reader decodes
// the texts where they lie in the ring straight into the strings that the listeners get; a header,
// a word or a UTF-8 sequence cut by the ring's wrap or by the end of a read waits in a small
// receive buffer for the rest. So a message's bytes are made once and read once, where they lie,
// and the two processes convert while the bytes stream through the ring. The decoders write
// no more units than they take bytes and take the lengths of a frame from one read, whatever the
// bytes hold, so a peer that changes bytes it already handed over spoils only its own messages. The
// strings a caller passed to `Send` are shared with the queue and given up only on the owner thread
// (its next `Send` or `Poll`, or the last release), since a string's count is not atomic.
//
// Bounds: each queue holds at most KShmQueueByteLimit bytes of messages as they cross the ring (a
// longer message only on its own): `Send` beyond it throws, and the reader stops taking bytes from
// the ring while the incoming queue is full, so the peer waits.
// Every wait of the channel's threads lasts at most KShmWaitSliceMs, so closing a channel returns
// within one such slice whatever the peer does. A thread whose ring is full or empty watches the
// ring's indexes for a while (TShmSpinBudget), then sleeps on the event (a futex word shared with
// the peer) until the peer's next transfer signals it. Between messages the watch lasts at most
// KShmSpinTime: the peer may be computing its answer, or waiting on a busy machine for the very
// processor that a longer watch would keep, and a sleep leaves that processor to it; only a peer
// in the middle of a message (the writer of its rest, or the reader that makes room) is watched
// longer. A reader in the middle of a message keeps
// a watch of its own for the rest, which follows within microseconds, so that the waits between
// messages, which a peer that computes its answer makes miss, never shorten it. A peer that watches
// leaves the event set, so a transfer signals it without a system call; only a peer that sleeps
// costs a wake. An owner that has nothing to do until a message comes calls `WaitForMessage`, which
// watches the incoming ring and then sleeps on its store event itself, and reads the ring when
// woken.
//
// Thread-safety: `Open`, `Send`, `Poll`, the listener operations and the last release run on the
// owner thread; the two channel threads meet it through the two queues, each under its own lock,
// and through the transfer lock of each direction, which the owner only tries (it never waits for
// a thread). The last release stops and joins both threads, closes the mappings, then stops
// polling.
#pragma once

#include <atomic>
#include <chrono>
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
#include "ipc/ipcchannel.h"
#include "platform/mappingguard.h"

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

// The session block of a channel, made by the server. A client that opens writes the session
// number it starts (the last one + 1) into `session`; the server's reader, once it dropped what
// the previous client left in the ring, copies it into `accepted`. The last two fields tell the
// peer that a side reads whatever the ring holds at each store signal, so that its writer need not
// answer each of its reads with another signal (see TIPCThread::IsUndrained); peers of older builds
// leave them 0.
struct TShmSessionBlock {
  uint32_t magic;
  uint32_t session;          // advanced by each client that opens
  uint32_t accepted;         // written by the server's reader
  uint16_t clientReadsWhole; // the ReadsWholeMark of the session of a client that does
  uint16_t serverReadsWhole; // KShmServerReadsWhole from a server that does
};
static_assert(sizeof(TShmSessionBlock) == 16, "the session block is shared between processes");

inline constexpr uint32_t KShmMessageMagic = 0x636F6D64;
inline constexpr uint32_t KShmSessionMagic = 0x5353454B; // "KESS"
// What a server that reads whatever the ring holds writes into `serverReadsWhole`.
inline constexpr uint16_t KShmServerReadsWhole = 1;
// The smallest mapping a channel takes, and the size that peers of older builds create.
inline constexpr uint32_t KShmMappingSize = 8192;
// The capacity of the ring of the smallest mapping.
inline constexpr int32_t KShmRingCapacity = KShmMappingSize - sizeof(TShmRingHeader);
// The size of the mappings a server creates unless told otherwise: a message of a megabyte fits the
// ring whole, so the sending owner writes all of it while the peer reads, without waiting for room
// and without handing the rest to its writer thread.
inline constexpr uint32_t KShmCreatedMappingSize = 2 * 1024 * 1024;
// The largest mapping a channel takes; a larger one (made by a hostile or broken peer) is refused.
inline constexpr uint32_t KShmMaxMappingSize = 64 * 1024 * 1024;
// The most memory a reader makes room in for a text before its bytes arrive; a longer text grows
// with what arrives, never by what its header claims.
inline constexpr size_t KShmTextReserve = 4 * 1024 * 1024;
// The largest body a receiver accepts.
inline constexpr uint32_t KShmMaxBodyLength = 104857599;
// The smallest body of a well-formed message (sequence number, L1 and L2).
inline constexpr uint32_t KShmMinBodyLength = 12;
// The bytes each queue holds at most; a longer message goes only into an empty queue.
inline constexpr int64_t KShmQueueByteLimit = 32 * 1024 * 1024;
// The longest a channel thread sleeps before it looks whether it must stop.
inline constexpr uint32_t KShmWaitSliceMs = 200;
// How long a message may stop half-way before the reader abandons it.
inline constexpr std::chrono::milliseconds KShmStalledTransferMs(5000);
// The longest a waiting thread watches the ring for the peer's next transfer, with the
// processor's pause hint and no system call, before it sleeps on the event. A peer that answers
// within it costs neither side a sleep and a wake, and a stream keeps both sides moving at once.
inline constexpr std::chrono::microseconds KShmSpinTime(20);
// The longest watch: a waiter that fell asleep and was woken by the peer within this time watches
// for about twice as long as it waited before it sleeps again (see TShmSpinBudget).
inline constexpr std::chrono::microseconds KShmMaxSpinTime(2000);
// For how many wakes by the peer after a long watch that lost its processor the watch does not
// grow again.
inline constexpr uint32_t KShmCrowdedWaits = 64;
// The shortest watch, which a waiter whose peer keeps missing the watch falls back to.
inline constexpr std::chrono::microseconds KShmMinSpinTime(1);
// After how many watches in a row that missed the peer one watch is whole again.
inline constexpr uint32_t KShmWholeWatchEvery = 8;

// How many names a channel tries: a name that another user holds (or an object of ours that
// cannot be used) makes the server pass over to the next, and the client looks at each in turn.
inline constexpr uint32_t KShmNameCandidates = 8;

// "com.kestrix." + name, in UTF-8; candidates after the first add " " + their number.
std::string MakeShmObjectName(const TString& name, uint32_t candidate = 0);

// The allocator of message bytes: growing a message leaves the new bytes uninitialised, since
// they are always written over before they are read.
template <class T> struct TShmUninitializedAllocator : std::allocator<T> {
  TShmUninitializedAllocator() = default;
  template <class U> TShmUninitializedAllocator(const TShmUninitializedAllocator<U>&) noexcept {}
  template <class U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
  template <class U, class... TArgs> void construct(U* place, TArgs&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<TArgs>(args)...);
  }
};

// The bytes of a message as they cross the ring (BuildMessage, ParseMessage).
using TShmMessage = std::vector<uint8_t, TShmUninitializedAllocator<uint8_t>>;

// The length of one text of a message: its units up to the first 0 unit, and their UTF-8 bytes.
struct TShmTextSize {
  uint32_t units = 0;
  uint32_t bytes = 0;
};

// A message in a queue: its texts, its sequence number and the bytes of its form in the ring.
struct TShmQueuedMessage {
  int32_t sequence = 0;
  TString eventType;
  TString payload;
  // Outgoing: the parts of the texts that are sent.
  TShmTextSize typeSize;
  TShmTextSize payloadSize;
  // The bytes of the whole message in the ring, header included.
  uint32_t size = 0;
  // Received: the session it came in (0 without sessions), and whether its lengths agreed (a
  // malformed message is dropped by `Poll`).
  uint32_t session = 0;
  bool wellFormed = true;
};

// How long one waiter watches the ring before it sleeps. The watch is KShmSpinTime to begin with;
// each watch that ends without the peer moving halves the next one, down to KShmMinSpinTime,
// except that every KShmWholeWatchEvery-th miss in a row gives a watch of KShmSpinTime again (two
// sides that both fell back to sleeping would otherwise never meet again). A waiter that slept
// and was woken by the peer within KShmMaxSpinTime of its watch's start watches about twice as
// long as it waited next time, and a watch that the peer ends keeps its length: a peer that
// answers within a millisecond (a long message that it decodes and answers, a stream) is met
// without a sleep and a wake, which on a machine whose idle processors sleep cost more than the
// watch. A waiter whose peer must be woken each time anyway (no free processor, a peer that
// answers later) soon sleeps at once and leaves the processor to the threads it waits for. A
// watch longer than KShmSpinTime during which the waiter lost its processor to a thread that was
// ready to run (a machine without a free processor, where the watch would take the processor
// from the peer it waits for) ends the longer watches: the watch is KShmSpinTime again and does
// not grow for the next KShmCrowdedWaits wakes. One thread at a time.
// What a spin budget reads: the time, and how many times the waiting thread lost its processor
// to another thread that was ready to run. The channel's budgets read the system's (the steady
// clock and the thread's count of involuntary switches); a test gives its own.
struct TShmSpinSource {
  using TTime = std::chrono::steady_clock::time_point;
  TTime (*now)() = &SystemNow;
  uint64_t (*preemptions)() = &SystemPreemptions;

  static TTime SystemNow();
  static uint64_t SystemPreemptions();
};

class TShmSpinBudget {
public:
  using TTime = TShmSpinSource::TTime;

  // `longest`: the longest the watch grows to (KShmSpinTime: it never grows).
  explicit TShmSpinBudget(TShmSpinSource source = {},
                          std::chrono::nanoseconds longest = KShmMaxSpinTime)
      : mSource(source), mLongest(longest) {}

  // Spins with the processor's pause hint until `ready` answers true or the watch ends; whether
  // it did.
  template <class TReady> bool SpinUntil(TReady ready);
  // After a watch that ended without the peer moving, the sleep that followed was ended by the
  // peer's move: a peer that moved within KShmMaxSpinTime of the watch's start is watched for
  // twice that long next time.
  void NoteWokenByThePeer();
  // The length of the next watch.
  std::chrono::nanoseconds Budget() const { return mBudget; }

  // The steps of a watch, which SpinUntil takes: its start, whether its time is over, and its
  // end, found or not.
  void StartWatch();
  bool IsOver() const { return mSource.now() - mWatchStart >= mBudget; }
  void EndWatch(bool found);

private:
  void Adapt(bool found);

  TShmSpinSource mSource;
  std::chrono::nanoseconds mLongest;
  std::chrono::nanoseconds mBudget = KShmSpinTime;
  uint32_t mMisses = 0;
  TTime mWatchStart;
  bool mLongWatch = false;
  uint64_t mPreemptionsAtStart = 0;
  uint32_t mCrowdedWaits = 0;
};

template <class TReady> bool TShmSpinBudget::SpinUntil(TReady ready) {
  // The clock is read every few rounds only: a pause lasts tens of nanoseconds.
  constexpr int KChecksPerClockRead = 16;
  StartWatch();
  for (;;) {
    for (int i = 0; i < KChecksPerClockRead; ++i) {
      if (ready()) {
        EndWatch(true);
        return true;
      }
      __builtin_ia32_pause();
    }
    if (IsOver()) {
      EndWatch(false);
      return false;
    }
  }
}

// A queue of messages, under its own lock. Its size and its bytes are also kept in atomic words,
// so that a poll of an empty queue takes no lock and never holds up the thread that fills it.
// Messages that a channel thread is done with are kept aside (retired) until the owner thread
// releases them, since their strings may be shared with the owner's.
class TShmMessageQueue {
public:
  void Push(TShmQueuedMessage message);
  // Moves the first message into `message`; false when the queue is empty.
  bool PopFront(TShmQueuedMessage& message);
  // Takes every message, oldest first.
  std::deque<TShmQueuedMessage> TakeAll();
  // Puts the messages back in front of those queued, in their order.
  void PushFront(std::deque<TShmQueuedMessage> messages);
  // Retires every message queued.
  void Clear();
  // Keeps a message that was sent or dropped until the owner thread releases it.
  void Retire(TShmQueuedMessage message);
  // The owner thread: releases the retired messages.
  void ReleaseRetired();
  int32_t Size() const;
  // The bytes of the messages queued, as they cross the ring.
  int64_t Bytes() const;
  // Whether the queue holds KShmQueueByteLimit bytes or more.
  bool IsFull() const { return Bytes() >= KShmQueueByteLimit; }

private:
  // Stores the size and the bytes in the atomic words (under the lock).
  void PublishCounts();

  TCriticalSection mLock;
  std::deque<TShmQueuedMessage> mMessages;
  std::vector<TShmQueuedMessage> mRetired;
  std::atomic<bool> mHasRetired{false};
  int64_t mQueuedBytes = 0;
  std::atomic<int32_t> mCount{0};
  std::atomic<int64_t> mBytes{0};
};

// Writes the ring form of one message a piece at a time: the header, the event type, L2 and the
// payload, the texts encoded straight from the message's strings (a pair never split between
// pieces). The message stays where the caller keeps it until the encoder is done. One thread at a
// time.
class TShmFrameEncoder {
public:
  // The room that Fill needs to make progress: a header, or a piece of text at three bytes a unit.
  static constexpr size_t KMinimumRoom = 3 * 4096 + 16;

  // Starts the message; its sizes must be those of its texts.
  void Start(const TShmQueuedMessage& message);
  // Writes the next bytes of the form into `out` (room for `room` >= KMinimumRoom bytes); the
  // count written, 0 once the whole form was written.
  size_t Fill(uint8_t* out, size_t room);
  bool IsDone() const { return mPart == KDone; }

private:
  enum TPart { KHeader, KType, KPayloadLength, KPayload, KDone };
  // Encodes units of `text` from mDone on into `out`; the bytes written.
  size_t EncodeText(const char16_t* text, uint32_t units, uint8_t* out, size_t room);

  const TShmQueuedMessage* mMessage = nullptr;
  TPart mPart = KDone;
  uint32_t mDone = 0;
};

// Reads one text of a message from the bytes of its body as they arrive and decodes them into a
// string of its own: the text ends at its first 0 byte, and a sequence cut at the end of the bytes
// at hand waits for the rest (its bytes are not taken). The result is the text that decoding all
// its bytes at once gives. One thread at a time.
//
// Where the units go. A text has at most one unit per byte, and only ASCII text has exactly one,
// so the units are decoded straight into a string with room for one per byte; once their number is
// known, a string with room to spare is cut to its length where it lies (the allocator gives the
// rest back without copying the units).
class TShmTextDecoder {
public:
  // Starts a text of `length` bytes; room for its units is made as they arrive, at most
  // KShmTextReserve bytes up front.
  void Start(uint32_t length);
  // Decodes from `bytes` (at most what the text lacks); the count taken, fewer than given only
  // when a cut sequence waits for the rest.
  size_t Take(const uint8_t* bytes, size_t count);
  // The bytes the text still lacks.
  uint32_t Missing() const { return mMissing; }
  // The text, once it lacks nothing.
  TString Finish();

private:
  // Makes room for `more` units beyond those written.
  void Reserve(size_t more);

  TString mText;
  char16_t* mUnits = nullptr;
  size_t mCapacity = 0;
  size_t mWritten = 0;
  uint32_t mLength = 0;
  uint32_t mMissing = 0;
  bool mEnded = false;
};

// Reads the body of one message as it arrives: the sequence number, L1, the event type, L2, the
// payload, then whatever the body holds beyond them. Lengths that do not fit the body make the
// message malformed; its remaining bytes are skipped. One thread at a time.
class TShmFrameDecoder {
public:
  // Starts a body of `length` bytes (its header of 8 was read).
  void Start(uint32_t length);
  bool InProgress() const { return mInProgress; }
  // Takes bytes of the body; the count taken, fewer than given only when the body ends, or when
  // a word or a cut sequence waits for the rest.
  size_t Take(const uint8_t* bytes, size_t count);
  // Whether the whole body was taken.
  bool IsComplete() const { return mInProgress && mMissing == 0; }
  // The message of the complete body; the decoder is idle again.
  TShmQueuedMessage Finish();
  // The body bytes taken so far.
  uint32_t Taken() const { return mLength - mMissing; }
  // Drops the body in progress.
  void Reset();

private:
  enum TPart { KSequence, KTypeLength, KType, KPayloadLength, KPayload, KRest };
  // Takes one of the words; false when fewer than 4 bytes are at hand.
  bool TakeWord(const uint8_t* bytes, size_t count, uint32_t& word);
  // Goes on with `part`, or skips the rest of a malformed body.
  void Enter(TPart part, bool fits);
  // Once the text in progress lacks nothing, stores it and goes on with the next part.
  void FinishText();

  TShmQueuedMessage mMessage;
  TShmTextDecoder mText;
  TPart mPart = KSequence;
  uint32_t mLength = 0;
  uint32_t mMissing = 0;
  uint32_t mTypeLength = 0;
  bool mInProgress = false;
};

// The four events of a channel: empty 1, empty 2, store 1, store 2.
class TShmIPCChannelMutexes : public TForgetable {
public:
  // kind: KSyncPointCreateNamed (server), KSyncPointOpenNamed (client) or KSyncPointUnnamed
  // (the in-process pair; no names); the names are those of the candidate (MakeShmObjectName).
  TShmIPCChannelMutexes(int32_t kind, const TString& channelName, uint32_t candidate = 0);
  // Whether all four events are valid.
  bool AreValid() const;
  TSingleSyncPoint& Empty(int32_t direction) { return direction == 1 ? mEmpty1 : mEmpty2; }
  TSingleSyncPoint& Store(int32_t direction) { return direction == 1 ? mStore1 : mStore2; }

private:
  TSingleSyncPoint mEmpty1;
  TSingleSyncPoint mEmpty2;
  TSingleSyncPoint mStore1;
  TSingleSyncPoint mStore2;
};

// The session block as one process sees it: the server's reader accepts sessions, a client
// starts one and then owns the channel until another client starts the next.
class TShmSession : public TForgetable {
public:
  // Creates (or takes over) the block; a new block starts at session 0, or at `first` when it is
  // above 0 (a server that makes its objects anew goes on with the numbers it gave before).
  bool Create(const std::string& name, uint32_t first = 0);
  // Opens the block; false when there is none or it is not a session block.
  bool Open(const std::string& name);
  void Close();
  bool IsOpen() const { return mBlock.IsOpen(); }
  // Whether the peer made the block smaller: it then holds private zeros of this process, or
  // NoticeCut found it cut.
  bool WasShrunk() const { return mGuard.Tripped() || mCut.load(std::memory_order_relaxed); }
  // Looks whether the peer cut the block below its mapped length, before any touch of the lost
  // part faults (a system call); whether it is shrunk.
  bool NoticeCut();

  // The server: the number of the latest session a client started.
  uint32_t Latest() const;
  // The server's reader: the session is accepted.
  void Accept(uint32_t session);
  // A client: starts the next session, marked as one whose client reads whole; its number.
  uint32_t Begin();
  // A client: whether the server accepted `session` (false once a later one is accepted).
  bool IsAccepted(uint32_t session) const;
  // Whether the peer of the given side reads whatever the ring holds at each store signal: the
  // server for a client, the client of the accepted session for the server.
  bool PeerReadsWhole(bool client) const;
  // The mark of a session whose client reads whole: never 0, which older clients leave.
  static uint16_t ReadsWholeMark(uint32_t session) {
    return static_cast<uint16_t>(session % 0xFFFF + 1);
  }

private:
  template <class TWord> std::atomic_ref<TWord> Word(TWord TShmSessionBlock::*field) const;
  // Guards the block once it is mapped; false (closed again) when it cannot be guarded.
  bool GuardBlock();

  TSharedMem mBlock;
  platform::MappingGuard mGuard;
  std::atomic<bool> mCut{false};
};

// What a channel knows of its peer process.
enum TShmPeerState : int32_t {
  KShmPeerAwaited = 0, // a server whose first client has not come yet
  KShmPeerPresent = 1, // the peer holds the channel's mappings
  KShmPeerGone = 2,    // the peer closed or died; a server's next client makes it present again
  KShmPeerRefused = 3, // the peer made a mapping smaller; the channel moves nothing any more
};

class TShmChannel;

// The peer's state, shared by the owner thread and the channel's threads, which look at the
// peer whenever a wait of theirs ends without the peer having moved (at least every
// KShmWaitSliceMs while the channel is idle), so that a peer that dies is noticed within a slice
// or two. A look asks whether another process still holds either ring, and whether the peer cut
// a ring or the session block (system calls). Only a peer that was seen holding a ring is judged
// gone when it holds none: a peer that maps the rings without taking the holder's lock is never
// judged gone by a look, only by the stall limit of a message it leaves half-way.
class TShmPeerWatch {
public:
  // The directions it looks at, and the state it starts in (a server: awaited; a client: present;
  // a server that made its objects anew after a refusal: refused until a peer comes).
  void Start(TShmChannel* outgoing, TShmChannel* incoming, TShmPeerState state);
  TShmPeerState State() const {
    const int32_t state = mState.load();
    return state == KRenewed ? KShmPeerRefused : static_cast<TShmPeerState>(state);
  }
  // Whether the peer is gone or refused.
  bool IsLost() const { return State() >= KShmPeerGone; }
  // Whether the peer was refused on the objects in use (not yet made anew).
  bool IsRefusedHere() const { return mState.load() == KShmPeerRefused; }
  // Looks whether the peer cut what it shares (refused then) and whether it still holds a ring
  // (logs the change to gone); whether it holds one.
  bool Look();
  // How many times a peer seen holding a ring was found gone.
  uint32_t Losses() const { return mLosses.load(); }
  // A client's session was accepted: the peer is present.
  void NoteArrival();
  // Bytes came through the rings: after a refusal, a peer came to the objects made anew.
  void NoteBytes();
  // The peer made a mapping smaller (logged by the caller); final for the objects in use.
  void Refuse() { mState.store(KShmPeerRefused); }
  // The objects were made anew after a refusal: the state stays refused until a peer comes.
  void MarkRenewed();

private:
  // Refused, with the objects made anew and no peer on them yet (State answers refused).
  static constexpr int32_t KRenewed = 4;
  // Moves to `state` unless refused; the state before.
  int32_t MoveTo(TShmPeerState state);

  std::atomic<int32_t> mState{KShmPeerAwaited};
  std::atomic<uint32_t> mLosses{0};
  TShmChannel* mOutgoing = nullptr;
  TShmChannel* mIncoming = nullptr;
};

// A run of ring bytes without the wrap: where it begins in the ring, and its length.
struct TShmRingSpan {
  uint8_t* data = nullptr;
  uint32_t offset = 0;
  uint32_t count = 0;
};

// One direction as seen by one process.
class TShmChannel : public TForgetable {
public:
  static constexpr int32_t KIncoming = 0;
  static constexpr int32_t KOutgoing = 1;
  // Broken when either event is invalid; a creator signals empty, then store, once.
  TShmChannel(int32_t kind, TSingleSyncPoint* empty, TSingleSyncPoint* store,
              std::string mappingName, bool creator);

  // Creates (or takes over) the mapping with at least `size` bytes and sets both indexes to 0;
  // false when the mapping cannot be made or its size lies outside the bounds (a taken-over
  // mapping may be larger than asked).
  bool CreateMapping(uint32_t size = KShmCreatedMappingSize);
  // Opens the peer's mapping; the indexes stay. False when there is none, or when its size lies
  // below KShmMappingSize or above KShmMaxMappingSize.
  bool OpenMapping();
  // Stops guarding the mapping and closes it; the channel's threads no longer touch it.
  void CloseMapping();

  // Copies what fits into the ring (writer process only); the count written.
  int32_t WriteRing(const uint8_t* bytes, int32_t count);
  // Copies what the ring holds, at most `count` (reader process only); the count read.
  int32_t ReadRing(uint8_t* bytes, int32_t count);
  // The reader: the unread bytes that follow the read index in one run, at most `count` (empty
  // when the ring is empty, or was reset because an index lay beyond it).
  TShmRingSpan ReadableSpan(uint32_t count);
  // The reader: hands the first `count` bytes of `span` back to the writer.
  void CommitRead(const TShmRingSpan& span, uint32_t count);
  // The reader: drops every byte the ring holds.
  void SkipRing();
  // The reader: whether the ring holds bytes (an index beyond the ring counts, so that the next
  // read resets it).
  bool HasBytes() const;
  // The writer: whether the ring has room for a byte (an index beyond the ring counts, so that
  // the next write resets it).
  bool HasRoom() const;
  // The bytes written that the peer has not read yet; 0 when an index lies beyond the ring.
  uint32_t Unread() const;
  // True once after the ring was reset because an index lay beyond it: what the thread had in
  // transit no longer fits the ring. Asked after every transfer, so the flag is read before it
  // is cleared: a read-modify-write would wait for every store of the transfer.
  bool TakeReset() {
    return mWasReset.load(std::memory_order_relaxed) && mWasReset.exchange(false);
  }

  bool IsBroken() const { return mBroken.load(); }
  // Whether the peer made the ring, the session block or one of the direction's events smaller
  // (found by a fault that replaced the mapping with private zeros of this process): the first
  // time, logs the refusal, marks the direction broken and the peer refused. Asked before every
  // use of the ring.
  bool IsDetached();
  // Whether another process holds the ring's mapping (a system call).
  bool PeerHolds() const { return mMapping.HasOtherHolder(); }
  // Looks whether the peer cut the ring or the session block below its mapped length, which no
  // touch may have found yet (a ring cut to its first pages faults only when a transfer reaches
  // past them); a cut one is refused as IsDetached says. Whether the direction is detached.
  bool NoticeCut();
  // The peer watch of the channel (null for a direction used alone).
  void SetPeerWatch(TShmPeerWatch* watch) { mPeerWatch = watch; }
  TShmPeerWatch* PeerWatch() const { return mPeerWatch; }
  int32_t Kind() const { return mKind; }
  // The capacity of the ring: the mapped size less the indexes; 0 before a mapping is made.
  int32_t Capacity() const { return mCapacity; }
  TSingleSyncPoint& EmptyEvent() { return *mEmpty; }
  TSingleSyncPoint& StoreEvent() { return *mStore; }

  // The session block the direction's thread answers to (null without sessions); `client` for
  // the client's directions, which move bytes only while the client's session is accepted.
  void SetSession(TShmSession* session, bool client);
  TShmSession* Session() const { return mSession; }
  bool IsClientSide() const { return mClientSide; }
  // Whether the peer reads whatever the ring holds at each store signal (false without sessions).
  bool PeerReadsWhole() const {
    return mSession != nullptr && mSession->PeerReadsWhole(mClientSide);
  }

private:
  // Reads both indexes; when either lies outside the ring, resets both to 0 (logged the first
  // time) and answers false.
  bool ReadIndexes(uint32_t& read, uint32_t& write);
  // The bytes written and not read yet, counted round the wrap; -1 when an index lies beyond the
  // ring. Reads the indexes without resetting them (the channel is open).
  int64_t BytesBetweenIndexes() const;
  // Takes the ring from the mapping; false (with the mapping closed) when its size lies outside
  // the bounds.
  bool SetView();

  std::atomic<bool> mBroken{false};
  std::atomic<bool> mWasReset{false};
  std::atomic<bool> mDetached{false};
  std::atomic<bool> mCut{false};
  bool mResetLogged = false;
  int32_t mKind;
  std::string mMappingName;
  uint8_t* mData = nullptr;
  int32_t mCapacity = 0;
  uint32_t* mReadIndex = nullptr;
  uint32_t* mWriteIndex = nullptr;
  TSingleSyncPoint* mEmpty;
  TSingleSyncPoint* mStore;
  TSharedMem mMapping;
  platform::MappingGuard mGuard;
  TShmSession* mSession = nullptr;
  TShmPeerWatch* mPeerWatch = nullptr;
  bool mClientSide = false;
};

// The writer or reader thread of one direction, and the transfer state it shares with the owner
// thread (the message being encoded, or the one being read and decoded) under the transfer lock.
class TIPCThread : public TForgetable {
public:
  TIPCThread(TShmChannel* direction, TShmMessageQueue* queue);
  // Starts the native thread "IPCThread"; false when it cannot be started.
  bool Start();
  // Moves what can be moved without waiting (the writer: queued bytes into the ring; the reader:
  // ring bytes into complete messages on the queue), unless the thread is moving bytes itself.
  // The writer answers whether bytes are left for its thread, the reader whether it moved any.
  bool TryTransfer();
  // Signals the wake event (a message was queued, or room was made in the incoming queue).
  void Wake() { mWake.Signal(); }
  // Asks the thread to stop, wakes it wherever it waits, and joins it; the thread looks at least
  // every KShmWaitSliceMs, so this returns within that time.
  void Stop();

  // The reader: reads and decodes the messages in the bytes held (exposed for tests and fuzzing).
  void ProcessReceivedBytes();
  // Appends bytes to the receive buffer as a ring read would (also tests and fuzzing); the count
  // taken.
  int32_t Receive(const uint8_t* bytes, int32_t count);
  // The reader: abandons a message that has not grown since `since` while the time limit passed
  // at `now`; whether it did.
  bool AbandonStalledTransfer(std::chrono::steady_clock::time_point now);
  // The reader: drops the message being read and the bytes held; the next bytes are searched for
  // a frame start.
  void AbandonTransfer();
  // Marks the messages queued from now on with the session number.
  void SetSession(uint32_t session) { mSessionNumber = session; }
  // The session of the messages queued last (the owner, once the thread stopped).
  uint32_t Session() const { return mSessionNumber; }
  // The reader: whether the owner waits on the store event itself (see
  // TShmIPCChannelImpl::WaitForMessage); meanwhile the thread leaves that event to it.
  void SetOwnerWaits(bool waits) { mOwnerWaits.store(waits); }
  // The reader: whether a message is half-read, so that the rest of it is near (as of the last
  // transfer; any thread).
  bool IsMidMessage() const { return mMidMessage.load(std::memory_order_relaxed); }
  // Whether the thread is awake and moving bytes (any thread).
  bool IsMoving() const { return mMoving.load(); }

private:
  static constexpr int32_t KUnlimitedTransfer = INT32_MAX;

  static uint32_t SRun(void* context, TThreadParameter);
  void RunLoop();
  bool IsStopping();
  bool HasBytesToWrite() const;
  // Whether the thread may move bytes now: a client's direction only while its session is the
  // accepted one; the server's reader accepts a new session first.
  bool MayTransfer();
  // The server's reader: drops what the previous client left and accepts the latest session.
  void AcceptNewSession();
  // One transfer of at most `limit` bytes under the transfer lock; the count of bytes moved.
  int32_t Transfer(int32_t limit);
  // The writer: whether the ring holds unread bytes for a peer that may read one small buffer per
  // store signal (one that did not say it reads whole). Such a peer takes a message longer than
  // its buffer over several reads, each after a store signal of its own, down to the last byte:
  // its writer answers each of its reads with another signal while anything is left.
  bool IsUndrained() const;
  // The writer with everything written to an undrained ring: waits for the peer's next read, at
  // most a slice, and answers it with a store signal.
  void SignalAfterThePeersRead();
  // Sleeps until the peer's next transfer signals (the ring was full or empty), at most a slice;
  // the reader stands aside while the owner waits on the store event itself.
  void SleepUntilThePeerMoves(bool writer);
  // After a wait that the peer did not end: looks whether the peer still holds the channel;
  // whether it does (true without a peer watch).
  bool LookAtThePeer();
  // The reader: whether a peer seen holding the rings was found gone since bytes last came, so
  // that what is left half-way was left by it (bytes that came later are a live peer's).
  bool PeerLeftSinceTheLastBytes() const;
  // The reader, once the peer is gone: drops the message it left half-way (logged).
  void AbandonTransferOfALostPeer();
  int32_t WriteStep(int32_t limit);
  int32_t ReadStep(int32_t limit);
  // The writer: encodes the next bytes into the stage, taking the next queued message when the
  // current one is done; false when there is nothing to write.
  bool FillStage();
  // The writer: retires the current message and empties the stage.
  void DropCurrent();
  // Reads ring bytes into the receive buffer and reassembles them; the count read.
  int32_t ReadIntoBuffer(int32_t limit);
  // Decodes the ring bytes where they lie, at most `limit` in one run; what the run's end cuts (a
  // header, a word, a UTF-8 sequence: a few bytes) goes into the receive buffer. The count read.
  int32_t DecodeInRing(int32_t limit);
  // Reads and decodes the messages in `bytes`; the count used, fewer than `count` when the bytes
  // end in a cut header, word or sequence.
  int32_t ProcessBytes(const uint8_t* bytes, int32_t count);
  // The count of leading bytes that cannot begin a frame, and the body length of the frame that
  // begins after them (read once, since ring bytes are shared with the peer); the count is
  // `count` or leaves fewer than a header when no frame begins.
  int32_t SkipToFrameStart(const uint8_t* bytes, int32_t count, uint32_t& bodyLength);
  // The held bytes.
  uint8_t* Held() { return mBuffer.data() + mStart; }
  // Drops the first `count` held bytes.
  void Consume(int32_t count);
  // Moves the held bytes to the front of the receive buffer; the room after them.
  int32_t MakeRoom();

  TCriticalSection mLock;
  bool mStop = false;
  TSingleSyncPoint mWake;
  TShmChannel* mDirection;
  TShmMessageQueue* mQueue;
  std::unique_ptr<TThread> mThread;
  std::mutex mTransferLock;
  // Set while the thread is awake and moving bytes; the owner then leaves the transfer to it.
  std::atomic<bool> mMoving{false};
  std::atomic<bool> mTakenOver{false};
  std::atomic<bool> mOwnerWaits{false};
  std::atomic<bool> mMidMessage{false};
  // The watches for the peer's next move: between messages, and for the rest of a message, whose
  // bytes follow within microseconds unless the peer lost its processor (so misses between
  // messages, which are the rule for a peer that computes its answer, do not shorten them). Only
  // a peer that is moving a message (the rest of one, or room made by reading one) is running
  // for sure: the watch between messages stays within KShmSpinTime, since on a busy machine the
  // peer may wait for the very processor the watch keeps.
  TShmSpinBudget mSpin{{}, KShmSpinTime};
  TShmSpinBudget mWriterSpin;
  TShmSpinBudget mMidMessageSpin;
  // The writer: the message being written, the encoder of its bytes, and the bytes encoded that
  // the ring has not taken yet (mStage[mStageStart, mStageEnd)).
  TShmQueuedMessage mCurrent;
  bool mHasCurrent = false;
  TShmFrameEncoder mEncoder;
  std::vector<uint8_t> mStage;
  size_t mStageStart = 0;
  size_t mStageEnd = 0;
  // The reader: the message being read, and the receive buffer, room for one piece read from the
  // ring (or the smallest ring's capacity) whatever the ring's size; the bytes held lie at mStart.
  TShmFrameDecoder mDecoder;
  std::vector<uint8_t> mBuffer;
  int32_t mStart = 0;
  int32_t mHeld = 0;
  bool mSkipLogged = false;
  std::chrono::steady_clock::time_point mLastProgress;
  // The reader: the peer watch's count of losses when bytes last came.
  uint32_t mLossesAtProgress = 0;
  // The client: the session it started. The server's reader: the session it accepted last.
  uint32_t mSessionNumber = 0;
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
  // open out IPC Channel as server"/"... as client" (in the main product a `TException`). A
  // client that fails removes the objects a dead server left under the name. A name that
  // another user holds, or an object of ours that cannot be used (its mode, a link), is passed
  // over: the server takes the first of KShmNameCandidates names whose objects it can all make,
  // and the client the first whose rings and events it can all open, so both end at one name.
  void Open(const TString& name, int32_t role) override;
  // Opens with a mutex set made by the caller (the in-process pair shares one).
  void OpenWithMutexes(const TString& name, int32_t role,
                       const TPtr<TShmIPCChannelMutexes>& mutexes);
  // Queues the message for the writer thread. Throws std::length_error (queuing nothing) when its
  // body would exceed KShmMaxBodyLength or the outgoing queue would exceed KShmQueueByteLimit,
  // and std::runtime_error when another client took the channel over, when the peer made the
  // channel's shared memory smaller, or, for a client, when its server is gone (PeerState). A
  // server whose client is gone queues the message for the next client, as before any came.
  void Send(const TString& eventType, const TString& payload) override;
  // What the channel knows of its peer: a peer that closes or dies is gone within a slice or two
  // of KShmWaitSliceMs; one that made a mapping smaller is refused for good.
  TShmPeerState PeerState() const { return mPeerWatch.State(); }
  // Dispatches every accepted message received so far. When a listener throws, the messages not
  // yet dispatched go back to the front of the incoming queue before the exception goes on.
  void Poll() override;
  // Waits until a message was received (the next `Poll` has one to dispatch), at most
  // `milliseconds`; whether one was. The owner thread sleeps on the store event that the peer's
  // writer signals and reads the ring itself, so a message wakes it at once, without polling;
  // a peer that falls silent ends the wait at the time limit, one that is gone or refused
  // (PeerState) once what it left in the ring was read (a server whose client was already gone
  // when the wait began waits for the next client instead). The reader thread leaves the ring to
  // the owner meanwhile, and takes it back within KShmWaitSliceMs after the wait.
  [[nodiscard]] bool WaitForMessage(uint32_t milliseconds);
  int32_t GetPendingMessageCount() override;
  void NotifyWeakReferences() override;

  // The size of the two mappings the server creates (KShmCreatedMappingSize unless set); a client
  // uses the size its server made. Throws std::invalid_argument for a size below KShmMappingSize
  // or above KShmMaxMappingSize, std::logic_error once the channel is open.
  void SetMappingSize(uint32_t size);

  // The bytes of a message with the sequence number, as the writer puts them into the ring.
  static TShmMessage BuildMessage(int32_t sequence, const TString& eventType,
                                  const TString& payload);
  // Parses a message's bytes as the reader does; false when it is malformed or its sequence
  // number is not above `lastAccepted`. Lengths are checked in 64 bits.
  static bool ParseMessage(const TShmMessage& message, int32_t lastAccepted, int32_t& sequence,
                           TString& eventType, TString& payload);
  // A message for the outgoing queue, its texts' sizes counted. Throws std::length_error when its
  // body would exceed KShmMaxBodyLength.
  static TShmQueuedMessage MakeMessage(int32_t sequence, const TString& eventType,
                                       const TString& payload);

private:
  [[noreturn]] void ThrowCantOpen(int32_t role) const;
  // Opens the client's objects; false (with every object closed again) when one is missing.
  bool OpenClientObjects(const std::string& base);
  // Makes (server) or opens (client) the objects of the candidate name and starts the threads;
  // false, with every object closed again, when an object cannot be had under that name.
  [[nodiscard]] bool OpenCandidate(const TString& name, uint32_t candidate, int32_t role,
                                   const TPtr<TShmIPCChannelMutexes>& mutexes);
  // Closes the objects of a candidate that could not be opened whole.
  void CloseObjects();
  // Whether WaitForMessage ends for the peer's state; `lostBefore`: the peer was gone or refused
  // when the wait began.
  bool PeerEndsTheWait(bool lostBefore) const;
  // A server whose peer was refused: stops the threads, closes the objects the peer spoiled and
  // makes new ones under the next name that can be had, so that later clients (which pass over
  // the spoiled name) are served; drops what was queued for the refused peer (logged).
  void RenewAfterARefusal();
  // Logs why the candidate name was passed over.
  void LogPassedOver(const TString& name, uint32_t candidate, const std::string& why) const;

  TPtr<TShmIPCChannelMutexes> mMutexes;
  TPtr<TShmSession> mSession;
  TPtr<TShmChannel> mOutgoing;
  TPtr<TIPCThread> mWriter;
  TShmMessageQueue mOutgoingQueue;
  TPtr<TShmChannel> mIncoming;
  TPtr<TIPCThread> mReader;
  TShmMessageQueue mIncomingQueue;
  // The owner's watches in WaitForMessage, between messages (never longer than KShmSpinTime) and
  // for the rest of a message.
  TShmSpinBudget mSpin{{}, KShmSpinTime};
  TShmSpinBudget mMidMessageSpin;
  uint32_t mMappingSize = KShmCreatedMappingSize;
  int32_t mSendSequence = 0;
  int32_t mLastAccepted = -1;
  // The session whose messages `Poll` took last.
  uint32_t mPolledSession = 0;
  // A client's own session; 0 for a server or without a session block.
  uint32_t mClientSession = 0;
  bool mClient = false;
  TShmPeerWatch mPeerWatch;
  // Why the last candidate could not be opened.
  std::string mOpenFailure;
  // A server opened by name: the name and the candidate in use, for RenewAfterARefusal.
  TString mName;
  uint32_t mCandidate = 0;
  bool mRenewable = false;
  // The session a server's new session block starts at.
  uint32_t mFirstSession = 0;
};

// A new, unopened shared-memory channel with a reference count of zero.
TShmIPCChannelImpl* CreateIPCChannel();

// Two channels connected to each other inside this process: {server, client}.
std::pair<TPtr<TShmIPCChannelImpl>, TPtr<TShmIPCChannelImpl>> CreateShmIPCChannelPair();

} // namespace kestrix
