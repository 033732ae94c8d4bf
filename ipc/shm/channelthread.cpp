// The writer and reader threads of the shared-memory channel and their queues (see
// channelthread.h).

#include "ipc/shm/channelthread.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "platform/thread.h"

namespace kestrix {

namespace {

// The most bytes the reader copies out of the ring at a time, so that what it decodes next is
// still in the cache.
constexpr int32_t KShmReadPiece = 16 * 1024;
// The bytes a writer moves into the ring between two store signals while a message goes on, and
// a reader takes out of it between two empty signals.
constexpr int32_t KShmSignalEvery = 64 * 1024;

} // namespace

// --- TShmMessageQueue ------------------------------------------------------------------------

void TShmMessageQueue::PublishCounts() {
  mCount.store(static_cast<int32_t>(mMessages.size()), std::memory_order_release);
  mBytes.store(mQueuedBytes, std::memory_order_release);
}

void TShmMessageQueue::Push(TShmQueuedMessage message) {
  const TCriticalSectionLock lock(&mLock);
  mQueuedBytes += message.size;
  mMessages.push_back(std::move(message));
  PublishCounts();
}

bool TShmMessageQueue::PopFront(TShmQueuedMessage& message) {
  const TCriticalSectionLock lock(&mLock);
  if (mMessages.empty()) {
    return false;
  }
  message = std::move(mMessages.front());
  mMessages.pop_front();
  mQueuedBytes -= message.size;
  PublishCounts();
  return true;
}

std::deque<TShmQueuedMessage> TShmMessageQueue::TakeAll() {
  std::deque<TShmQueuedMessage> taken;
  if (Size() == 0) {
    return taken;
  }
  const TCriticalSectionLock lock(&mLock);
  taken.swap(mMessages);
  mQueuedBytes = 0;
  PublishCounts();
  return taken;
}

void TShmMessageQueue::PushFront(std::deque<TShmQueuedMessage> messages) {
  const TCriticalSectionLock lock(&mLock);
  for (const TShmQueuedMessage& message : messages) {
    mQueuedBytes += message.size;
  }
  mMessages.insert(mMessages.begin(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
  PublishCounts();
}

void TShmMessageQueue::Clear() {
  const TCriticalSectionLock lock(&mLock);
  for (TShmQueuedMessage& message : mMessages) {
    mRetired.push_back(std::move(message));
  }
  mMessages.clear();
  mHasRetired.store(!mRetired.empty());
  mQueuedBytes = 0;
  PublishCounts();
}

void TShmMessageQueue::Retire(TShmQueuedMessage message) {
  const TCriticalSectionLock lock(&mLock);
  mRetired.push_back(std::move(message));
  mHasRetired.store(true);
}

void TShmMessageQueue::ReleaseRetired() {
  if (!mHasRetired.load()) {
    return;
  }
  std::vector<TShmQueuedMessage> released;
  const TCriticalSectionLock lock(&mLock);
  released.swap(mRetired);
  mHasRetired.store(false);
}

int32_t TShmMessageQueue::Size() const {
  return mCount.load(std::memory_order_acquire);
}

int64_t TShmMessageQueue::Bytes() const {
  return mBytes.load(std::memory_order_acquire);
}

// --- TIPCThread ------------------------------------------------------------------------------

TIPCThread::TIPCThread(TShmChannel* direction, TShmMessageQueue* queue)
    : mWake(KSyncPointUnnamed, std::string()), mDirection(direction), mQueue(queue),
      mSpin(TShmSpinSource{}, direction->Kind() == TShmChannel::KIncoming),
      mStage(direction->Kind() == TShmChannel::KOutgoing ? KShmStageBytes : 0),
      mBuffer(direction->Kind() == TShmChannel::KIncoming
                  ? static_cast<size_t>(std::max(KShmReadPiece, KShmRingCapacity))
                  : 0),
      mLastProgress(std::chrono::steady_clock::now()) {}

bool TIPCThread::Start() {
  mThread = TThread::SCreate();
  mThread->Init(KThreadPriorityNormal, 0, TThreadCallback{this, &SRun}, "IPCThread");
  if (!mThread->Start()) {
    mThread.reset();
    return false;
  }
  return true;
}

void TIPCThread::Stop() {
  if (!mThread) {
    return;
  }
  {
    const TCriticalSectionLock lock(&mLock);
    mStop = true;
  }
  mWake.Signal();
  if (!mDirection->IsBroken()) {
    if (mDirection->Kind() == TShmChannel::KOutgoing) {
      mDirection->EmptyEvent().Signal();
    } else {
      mDirection->StoreEvent().Signal();
    }
  }
  mThread->Join();
  mThread.reset();
}

uint32_t TIPCThread::SRun(void* context, TThreadParameter) {
  static_cast<TIPCThread*>(context)->RunLoop();
  return 0;
}

bool TIPCThread::IsStopping() {
  const TCriticalSectionLock lock(&mLock);
  return mStop;
}

void TIPCThread::RunLoop() {
  const bool writer = mDirection->Kind() == TShmChannel::KOutgoing;
  // The thread sleeps until the peer moves and should then run at once, also beside busy threads.
  (void)platform::SetCurrentThreadSlice(KShmWakeSliceUs);
  while (!IsStopping()) {
    if (mDirection->IsBroken()) {
      mWake.WaitFor(KShmWaitSliceMs);
      continue;
    }
    if (!writer && OwnerTakesTheRing()) {
      StandAside();
      continue;
    }
    mMoving.store(true);
    mMoveHook();
    int32_t moved = 0;
    bool pending = true;
    bool draining = false;
    {
      const std::lock_guard<std::mutex> lock(mTransferLock);
      moved = Transfer(KUnlimitedTransfer);
      draining = writer && !HasBytesToWrite() && IsUndrained();
      pending = writer ? HasBytesToWrite() || draining : !mQueue->IsFull();
    }
    StopMoving(writer);
    if (draining) {
      SignalAfterThePeersRead();
    } else if (!pending) {
      // Nothing to write, or no room for what the peer sent: the owner wakes the thread.
      if (mWake.WaitFor(KShmWaitSliceMs) != KSyncPointSignaled) {
        LookAtThePeer();
      }
    } else if (moved == 0) {
      SleepUntilThePeerMoves(writer);
    }
  }
}

void TIPCThread::SleepUntilThePeerMoves(bool writer) {
  // The ring is full (writer) or empty (reader). A peer that runs beside this thread moves within
  // the watch; otherwise its next transfer signals. The wait announces itself before it looks at
  // the ring a last time, so a transfer that follows the look always wakes it, and the owner
  // waiting on the same event (WaitForMessage) wakes as well.
  const bool betweenMessages = !writer && !IsMidMessage();
  TShmSpinBudget& spin = writer || betweenMessages ? mSpin : mMidMessageSpin;
  const auto peerMoved = [this, writer] {
    return writer ? mDirection->HasRoom() : mDirection->HasBytes() || AwaitsASession();
  };
  if (spin.SpinUntil(peerMoved, betweenMessages && IsPeerAsleep())) {
    return;
  }
  TSingleSyncPoint& event = writer ? mDirection->EmptyEvent() : mDirection->StoreEvent();
  if (event.WaitUnless(peerMoved, KShmWaitSliceMs) == KSyncPointSignaled) {
    spin.NoteWokenByThePeer();
    return;
  }
  if (peerMoved()) {
    mLateWakes.fetch_add(1, std::memory_order_relaxed);
  }
  AfterAQuietSlice(writer);
}

void TIPCThread::SetOwnerWaits(bool waits) {
  if (waits) {
    mOwnerWaitCount.fetch_add(1);
  }
  mOwnerWaits.store(waits);
}

void TIPCThread::HandBack() {
  mHandedBack.store(true);
  mWake.Signal();
}

bool TIPCThread::OwnerTakesTheRing() {
  // An owner that waits for each message takes them all itself: were the thread to go back to
  // the store event between two waits, every signal of the peer would wake it beside the owner,
  // and on a busy machine each wake waits for a processor.
  const uint32_t waits = mOwnerWaitCount.load();
  const bool handedBack = mHandedBack.exchange(false);
  const bool waitedSince = waits != mSeenOwnerWaits;
  mSeenOwnerWaits = waits;
  return mOwnerWaits.load() || (waitedSince && !handedBack);
}

void TIPCThread::StandAside() {
  // The owner reads the ring itself (WaitForMessage) and the peer's signal wakes it; this thread
  // takes the ring back when the owner hands it back, or after a slice without a wait.
  if (mWake.WaitFor(KShmWaitSliceMs) != KSyncPointSignaled) {
    AfterAQuietSlice(false);
  }
}

void TIPCThread::StopMoving(bool writer) {
  mMoving.store(false);
  if (!writer && mOwnerWaits.load()) {
    // The owner began to wait while this thread held the ring: it looked past the ring's bytes
    // then (they were the thread's to take) and sleeps on the store event, while this thread
    // stands aside from now on. Whatever the thread left (bytes that came after its last read, a
    // message it queued) is the owner's: the signal makes it look again.
    mDirection->StoreEvent().Signal();
  }
}

void TIPCThread::AfterAQuietSlice(bool writer) {
  const bool holds = LookAtThePeer();
  if (writer) {
    return;
  }
  // Marked as moving, so that an owner that waits meanwhile leaves the ring to the thread and is
  // signalled once it is done, instead of spinning on the bytes the held lock keeps from it.
  mMoving.store(true);
  {
    const std::lock_guard<std::mutex> lock(mTransferLock);
    if (PeerLeftSinceTheLastBytes()) {
      AbandonTransferOfALostPeer();
    } else if (!holds || mPeerWatch == nullptr) {
      // A pause inside a message is no death. A peer that holds the rings lives, if stopped (a
      // debugger, a machine that swaps): the rest of its message comes when it runs again, and
      // its sender was told the message went, so the message waits for it. Only a peer that
      // maps the rings without the holder's lock, whose death no look can see, is given up on
      // after the stall limit.
      AbandonStalledTransfer(std::chrono::steady_clock::now());
    }
  }
  StopMoving(writer);
}

bool TIPCThread::IsPeerAsleep() const {
  return mPeerWatch != nullptr && mPeerWatch->IsAsleep();
}

bool TIPCThread::LookAtThePeer() {
  return mPeerWatch == nullptr || mPeerWatch->Look();
}

bool TIPCThread::PeerLeftSinceTheLastBytes() const {
  return mPeerWatch != nullptr && mPeerWatch->Losses() != mLossesAtProgress;
}

void TIPCThread::AbandonTransferOfALostPeer() {
  if (!mDecoder.InProgress() && mHeld == 0) {
    return;
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 "The peer left in the middle of a message; %u bytes dropped",
                 static_cast<unsigned>(mDecoder.Taken()) + static_cast<unsigned>(mHeld));
  AbandonTransfer();
}

bool TIPCThread::IsUndrained() const {
  return mDirection->Unread() > 0 && !mDirection->PeerReadsWhole();
}

void TIPCThread::SignalAfterThePeersRead() {
  // Everything is written, but a peer that reads once per store signal may have read before the
  // last bytes came, or taken only what its buffer holds (the smallest ring's): each of its reads
  // signals the empty event, and each is answered with a store signal until the ring is drained.
  // The wait takes the signal, so a read that came before it began is answered too.
  if (mDirection->EmptyEvent().WaitFor(KShmWaitSliceMs) == KSyncPointSignaled) {
    mDirection->StoreEvent().Signal();
  }
}

bool TIPCThread::TryTransfer() {
  // The owner may lose the processor while it holds the transfer lock, and a thread waiting for
  // that lock would hold up the whole stream: the owner steps in only while its thread sleeps,
  // and then moves at most one ring's worth.
  if (mMoving.load()) {
    return true;
  }
  const std::unique_lock<std::mutex> lock(mTransferLock, std::try_to_lock);
  if (!lock.owns_lock() || mMoving.load()) {
    return true;
  }
  Transfer(mDirection->Capacity());
  return mDirection->Kind() == TShmChannel::KOutgoing && (HasBytesToWrite() || IsUndrained());
}

bool TIPCThread::MayTransfer() {
  TShmSession* const session = mDirection->Session();
  if (session == nullptr) {
    return true;
  }
  if (!mDirection->IsClientSide()) {
    if (mDirection->Kind() == TShmChannel::KIncoming && session->Latest() != mSessionNumber) {
      AcceptNewSession();
    }
    return true;
  }
  if (mTakenOver.load() || session->Latest() != mSessionNumber) {
    if (mDirection->IsDetached()) {
      // The block read as zeros: the peer shrank it, no other client took over.
      return false;
    }
    if (!mTakenOver.exchange(true)) {
      TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                     "Another client took the channel over; this one stops");
    }
    DropCurrent();
    mQueue->Clear();
    return false;
  }
  // The client writes once the server dropped what an earlier client left in the ring.
  return mDirection->Kind() == TShmChannel::KIncoming || session->IsAccepted(mSessionNumber);
}

bool TIPCThread::AwaitsASession() const {
  const TShmSession* const session = mDirection->Session();
  // A detached direction reads zeros and accepts nothing more.
  return session != nullptr && !mDirection->IsClientSide() &&
         mDirection->Kind() == TShmChannel::KIncoming && !mDirection->IsDetached() &&
         session->Latest() != mSessionNumber;
}

void TIPCThread::AcceptNewSession() {
  if (mPeerWatch != nullptr) {
    mPeerWatch->NoteArrival();
  }
  mSessionNumber = mDirection->Session()->Latest();
  AbandonTransfer();
  mDirection->SkipRing();
  mDirection->Session()->Accept(mSessionNumber);
  mDirection->EmptyEvent().Signal();
}

int32_t TIPCThread::Transfer(int32_t limit) {
  if (mDirection->IsDetached()) {
    AbandonTransfer();
    return 0;
  }
  if (!MayTransfer()) {
    return 0;
  }
  return mDirection->Kind() == TShmChannel::KOutgoing ? WriteStep(limit) : ReadStep(limit);
}

bool TIPCThread::IsReaderAsleep() const {
  return mDirection->PeerReadsWhole() && mDirection->StoreEvent().Waiters() > 0;
}

bool TIPCThread::HasBytesToWrite() const {
  return mStageStart < mStageEnd || (mHasCurrent && !mEncoder.IsDone()) || mQueue->Size() > 0;
}

void TIPCThread::DropCurrent() {
  if (mHasCurrent) {
    // Its strings may be shared with the owner's: the owner thread releases them.
    mQueue->Retire(std::move(mCurrent));
    mHasCurrent = false;
  }
  mStageStart = 0;
  mStageEnd = 0;
}

bool TIPCThread::TakeMessageToEncode() {
  if (mHasCurrent && mEncoder.IsDone()) {
    DropCurrent();
  }
  if (!mHasCurrent) {
    if (!mQueue->PopFront(mCurrent)) {
      return false;
    }
    mHasCurrent = true;
    mEncoder.Start(mCurrent);
  }
  return true;
}

bool TIPCThread::FillStage() {
  mStageStart = 0;
  mStageEnd = mEncoder.Fill(mStage.data(), mStage.size());
  return mStageEnd > 0;
}

int32_t TIPCThread::EncodeInRing(int32_t limit) {
  const TShmRingSpan span = mDirection->WritableSpan();
  // At most a stage's worth at a time, so that the reader decodes each piece while the next one
  // is encoded.
  const size_t room = std::min({size_t{span.count}, static_cast<size_t>(limit), KShmStageBytes});
  if (room < TShmFrameEncoder::KMinimumRoom) {
    return 0;
  }
  const size_t written = mEncoder.Fill(span.data, room);
  mDirection->CommitWrite(span, static_cast<uint32_t>(written));
  return static_cast<int32_t>(written);
}

int32_t TIPCThread::WriteNextBytes(int32_t limit) {
  if (mStageStart == mStageEnd) {
    if (!TakeMessageToEncode()) {
      return 0;
    }
    if (const int32_t encoded = EncodeInRing(limit); encoded > 0) {
      return encoded;
    }
    if (!FillStage()) {
      return 0;
    }
  }
  const int32_t written = mDirection->WriteRing(
      mStage.data() + mStageStart,
      static_cast<int32_t>(std::min<size_t>(mStageEnd - mStageStart, static_cast<size_t>(limit))));
  mStageStart += static_cast<size_t>(std::max(written, 0));
  return written;
}

int32_t TIPCThread::WriteStep(int32_t limit) {
  // On a crowded machine the reader is woken once, when the step ends (see SetCrowded).
  const bool crowded = mCrowded.load(std::memory_order_relaxed);
  int32_t total = 0;
  // The bytes written when the reader was last signalled.
  int32_t signalled = 0;
  while (total < limit) {
    const int32_t written = WriteNextBytes(limit - total);
    if (mDirection->TakeReset()) {
      // What went out of this message before is gone with the ring.
      DropCurrent();
      break;
    }
    if (written <= 0) {
      break;
    }
    total += written;
    if (!crowded &&
        (signalled == 0 || (total - signalled >= KShmSignalEvery && !IsReaderAsleep())) &&
        (mStageStart != mStageEnd || !mEncoder.IsDone())) {
      // A peer that sleeps starts reading while the rest of the message is encoded, and one that
      // watches the ring goes on with it without a signal (which then costs no system call). One
      // that caught up with the encoding and fell asleep is woken again when the step ends.
      SignalTheReader();
      signalled = total;
    }
  }
  if (mStageStart == mStageEnd && mHasCurrent && mEncoder.IsDone()) {
    // Sent whole.
    DropCurrent();
  }
  if (total > signalled) {
    SignalTheReader();
  }
  return total;
}

void TIPCThread::SignalTheReader() {
  mStepSignals.fetch_add(1, std::memory_order_relaxed);
  mDirection->StoreEvent().Signal();
}

int32_t TIPCThread::ReadStep(int32_t limit) {
  int32_t total = 0;
  // The bytes read when the writer was last signalled.
  int32_t signalled = 0;
  while (total < limit && !mQueue->IsFull()) {
    const int32_t piece = std::min(limit - total, KShmReadPiece);
    const int32_t got = mHeld == 0 ? DecodeInRing(piece) : ReadIntoBuffer(piece);
    if (mDirection->TakeReset()) {
      AbandonTransfer();
      break;
    }
    if (got <= 0) {
      break;
    }
    total += got;
    if (total - signalled >= KShmSignalEvery) {
      // A writer that waits for room writes on while the rest is read.
      mDirection->EmptyEvent().Signal();
      signalled = total;
    }
  }
  if (total > 0) {
    mLastProgress = std::chrono::steady_clock::now();
    if (mPeerWatch != nullptr) {
      mLossesAtProgress = mPeerWatch->Losses();
      mPeerWatch->NoteBytes();
    }
    mDirection->EmptyEvent().Signal();
  }
  mMidMessage.store(mDecoder.InProgress() || mHeld > 0, std::memory_order_relaxed);
  return total;
}

int32_t TIPCThread::MakeRoom() {
  if (mStart > 0) {
    std::memmove(mBuffer.data(), Held(), static_cast<size_t>(mHeld));
    mStart = 0;
  }
  return static_cast<int32_t>(mBuffer.size()) - mHeld;
}

void TIPCThread::Consume(int32_t count) {
  mHeld -= count;
  mStart = mHeld == 0 ? 0 : mStart + count;
}

int32_t TIPCThread::ReadIntoBuffer(int32_t limit) {
  const int32_t room = MakeRoom();
  const int32_t got = mDirection->ReadRing(mBuffer.data() + mHeld, std::min(room, limit));
  if (got > 0) {
    mHeld += got;
    ProcessReceivedBytes();
  }
  return got;
}

int32_t TIPCThread::DecodeInRing(int32_t limit) {
  const TShmRingSpan span = mDirection->ReadableSpan(static_cast<uint32_t>(limit));
  if (span.count == 0) {
    return 0;
  }
  const int32_t count = static_cast<int32_t>(span.count);
  const int32_t used = ProcessBytes(span.data, count);
  const int32_t held = Receive(span.data + used, count - used);
  mDirection->CommitRead(span, static_cast<uint32_t>(used + held));
  return used + held;
}

int32_t TIPCThread::Receive(const uint8_t* bytes, int32_t count) {
  const int32_t taken = std::min(count, MakeRoom());
  std::memcpy(mBuffer.data() + mHeld, bytes, static_cast<size_t>(taken));
  mHeld += taken;
  return taken;
}

bool TIPCThread::AbandonStalledTransfer(std::chrono::steady_clock::time_point now) {
  if (mQueue->IsFull()) {
    // The thread is not reading; the peer waits for us, not we for it.
    mLastProgress = now;
    return false;
  }
  if ((!mDecoder.InProgress() && mHeld == 0) || now - mLastProgress < KShmStalledTransferMs) {
    return false;
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 "The peer stopped in the middle of a message; %u bytes dropped",
                 static_cast<unsigned>(mDecoder.Taken()) + static_cast<unsigned>(mHeld));
  AbandonTransfer();
  return true;
}

void TIPCThread::AbandonTransfer() {
  mDecoder.Reset();
  mHeld = 0;
  mStart = 0;
  mMidMessage.store(false, std::memory_order_relaxed);
}

int32_t TIPCThread::SkipToFrameStart(const uint8_t* bytes, int32_t count, uint32_t& bodyLength) {
  int32_t skipped = 0;
  while (count - skipped >= 8) {
    const uint8_t* const header = bytes + skipped;
    bodyLength = ReadShmWord(header + 4);
    if (ReadShmWord(header) == KShmMessageMagic && bodyLength >= KShmMinBodyLength &&
        bodyLength <= KShmMaxBodyLength) {
      break;
    }
    // Not a frame start: go on at the next byte that may begin the magic.
    const void* const next =
        std::memchr(header + 1, KShmMessageMagic & 0xFF, static_cast<size_t>(count - skipped - 1));
    skipped = next ? static_cast<int32_t>(static_cast<const uint8_t*>(next) - bytes) : count;
  }
  if (skipped > 0 && !mSkipLogged) {
    mSkipLogged = true;
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "Skipped bytes that begin no message; looking for the next one");
  }
  return skipped;
}

int32_t TIPCThread::ProcessBytes(const uint8_t* bytes, int32_t count) {
  int32_t used = 0;
  while (used < count) {
    if (!mDecoder.InProgress()) {
      uint32_t bodyLength = 0;
      used += SkipToFrameStart(bytes + used, count - used, bodyLength);
      if (count - used < 8) {
        return used;
      }
      mDecoder.Start(bodyLength);
      used += 8;
    }
    used += static_cast<int32_t>(mDecoder.Take(bytes + used, static_cast<size_t>(count - used)));
    if (!mDecoder.IsComplete()) {
      // The body goes on in bytes to come; a word or a sequence cut by the end of the bytes stays
      // until the rest arrives.
      return used;
    }
    TShmQueuedMessage message = mDecoder.Finish();
    message.session = mSessionNumber;
    mQueue->Push(std::move(message));
  }
  return used;
}

void TIPCThread::ProcessReceivedBytes() {
  Consume(ProcessBytes(Held(), mHeld));
}

} // namespace kestrix
