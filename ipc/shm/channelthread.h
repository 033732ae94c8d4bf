// The writer and reader threads of a shared-memory channel and the queues they serve (see
// design.md in this folder). Internal to ipc. A queue is shared by the owner thread and one channel
// thread under its own lock; a thread object is started, tried and stopped by the owner thread and
// lives as long as the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/callback.h"
#include "core/criticalsection.h"
#include "core/object.h"
#include "core/syncpoint.h"
#include "core/thread.h"
#include "ipc/shm/format.h"
#include "ipc/shm/framecodec.h"
#include "ipc/shm/peerwatch.h"
#include "ipc/shm/ring.h"
#include "ipc/shm/spinbudget.h"

namespace kestrix {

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

// The writer's stage: the bytes encoded, on their way into the ring.
inline constexpr size_t KShmStageBytes = 16 * 1024;
static_assert(KShmStageBytes >= TShmFrameEncoder::KMinimumRoom);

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
  // The peer watch of the channel, which the thread tells of bytes and sessions and asks after a
  // quiet slice (none for a thread used alone). Set before the thread starts.
  void SetPeerWatch(TShmPeerWatch* watch) { mPeerWatch = watch; }
  // Tests: called on the thread whenever it begins to move bytes (marked as moving, the transfer
  // lock not yet taken), so that a test can hold it there while the owner begins to wait. Set
  // before the thread starts.
  void SetMoveHook(TCallback<void()> hook) { mMoveHook = hook; }
  // Marks the messages queued from now on with the session number.
  void SetSession(uint32_t session) { mSessionNumber = session; }
  // The session of the messages queued last (the owner, once the thread stopped).
  uint32_t Session() const { return mSessionNumber; }
  // The reader: whether the owner waits on the store event itself (see
  // TShmIPCChannelImpl::WaitForMessage); meanwhile, and while the owner goes on waiting between
  // its messages, the thread leaves the ring and that event to it.
  void SetOwnerWaits(bool waits);
  // The reader: the owner's wait ended with bytes left in the ring (or a message half-way) that
  // the thread is to take: wakes it from standing aside.
  void HandBack();
  // The reader: whether a message is half-read, so that the rest of it is near (as of the last
  // transfer; any thread).
  bool IsMidMessage() const { return mMidMessage.load(std::memory_order_relaxed); }
  // The server's reader: whether a client began a session that is not accepted yet; the client
  // writes nothing before it is, so a waiter that looks only for bytes would sleep out its slice
  // (any thread).
  bool AwaitsASession() const;
  // Whether the thread is awake and moving bytes (any thread).
  bool IsMoving() const { return mMoving.load(); }
  // The thread's sleeps on a ring event that ran to the end of their slice though what they
  // waited for was there: a wake-up lost (any thread).
  uint32_t LateWakes() const { return mLateWakes.load(std::memory_order_relaxed); }
  // The writer: whether the machine is crowded, as the owner's last watch between messages found
  // it (any thread). A crowded writer signals the reader once a step ends and not while it writes,
  // so that a long message costs the peer one wake instead of a wake at its first piece and
  // another once the reader caught up with the encoding and slept again: on a crowded machine
  // each wake waits for a processor, and there is no free one for a reader to read along on.
  void SetCrowded(bool crowded) { mCrowded.store(crowded, std::memory_order_relaxed); }
  // The writer: the store signals its steps gave, in the middle of a step and at its end (any
  // thread).
  uint32_t StepSignals() const { return mStepSignals.load(std::memory_order_relaxed); }

private:
  static constexpr int32_t KUnlimitedTransfer = INT32_MAX;

  static uint32_t SRun(void* context, TThreadParameter);
  void RunLoop();
  bool IsStopping();
  bool HasBytesToWrite() const;
  // The writer: whether the peer's reader, one that reads whatever the ring holds, sleeps on the
  // store event; one that caught up with a long message is woken once the step ends, not every
  // KShmSignalEvery bytes, since on a busy machine each wake waits for a processor.
  bool IsReaderAsleep() const;
  // The writer: signals the store event from a step, counted.
  void SignalTheReader();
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
  // The reader: whether the owner takes the ring itself, so that the thread stands aside: while
  // it waits, and when it waited since the thread last looked and did not hand the ring back.
  bool OwnerTakesTheRing();
  // Sleeps until the peer's next transfer signals (the ring was full or empty), at most a slice.
  void SleepUntilThePeerMoves(bool writer);
  // The reader while the owner waits on the store event itself: sleeps on the wake event, at
  // most a slice, and moves nothing.
  void StandAside();
  // Ends a transfer of the thread's; the reader wakes an owner that began to wait meanwhile, so
  // that it takes what the thread left.
  void StopMoving(bool writer);
  // After a slice in which the peer did not move: looks whether it still holds the channel, and
  // the reader abandons a message that a peer left half-way when it died, or that stalled past
  // the limit while no look can tell the peer lives.
  void AfterAQuietSlice(bool writer);
  // After a wait that the peer did not end: looks whether the peer still holds the channel;
  // whether it does (true without a peer watch).
  bool LookAtThePeer();
  // Whether the peer's thread that answers this side sleeps (false without a peer watch).
  bool IsPeerAsleep() const;
  // The reader: whether a peer seen holding the rings was found gone since bytes last came, so
  // that what is left half-way was left by it (bytes that came later are a live peer's).
  bool PeerLeftSinceTheLastBytes() const;
  // The reader, once the peer is gone: drops the message it left half-way (logged).
  void AbandonTransferOfALostPeer();
  int32_t WriteStep(int32_t limit);
  int32_t ReadStep(int32_t limit);
  // The writer: moves the next bytes of the messages into the ring, at most `limit`: those left in
  // the stage, else the next piece of the message, encoded where it goes in the ring when the ring
  // has a run of room for a piece and through the stage otherwise; the count written.
  int32_t WriteNextBytes(int32_t limit);
  // The writer: keeps the current message while its encoder goes on, else takes the next queued
  // one; false when there is nothing to encode.
  bool TakeMessageToEncode();
  // The writer: encodes the next piece of the current message straight into the ring's room, at
  // most `limit` bytes and a stage's worth, sparing the copy from the stage; the count written, 0
  // when the room in one run is less than a piece needs.
  int32_t EncodeInRing(int32_t limit);
  // The writer: encodes the next piece of the current message into the stage; false when the
  // message is done.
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
  TShmPeerWatch* mPeerWatch = nullptr;
  TCallback<void()> mMoveHook;
  std::unique_ptr<TThread> mThread;
  std::mutex mTransferLock;
  // Set while the thread is awake and moving bytes; the owner then leaves the transfer to it.
  std::atomic<bool> mMoving{false};
  std::atomic<bool> mTakenOver{false};
  std::atomic<bool> mOwnerWaits{false};
  // The owner's waits so far, the count the thread saw last, and whether the owner handed the
  // ring back since.
  std::atomic<uint32_t> mOwnerWaitCount{0};
  uint32_t mSeenOwnerWaits = 0;
  std::atomic<bool> mHandedBack{false};
  std::atomic<bool> mMidMessage{false};
  std::atomic<uint32_t> mLateWakes{0};
  std::atomic<bool> mCrowded{false};
  std::atomic<uint32_t> mStepSignals{0};
  // The watches for the peer's next move: between messages, and for the rest of a message, whose
  // bytes follow within microseconds unless the peer lost its processor (so misses between
  // messages, which are the rule for a peer that computes its answer, do not shorten them). The
  // writer's watch is for room that a peer in the middle of reading makes: like the watch for the
  // rest of a message, it keeps its length on a crowded machine.
  TShmSpinBudget mSpin;
  TShmSpinBudget mMidMessageSpin{TShmSpinSource{}, false};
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
  std::atomic<uint32_t> mSessionNumber{0};
};

} // namespace kestrix
