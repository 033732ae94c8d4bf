// The shared-memory channel's owner side: opening and renewing its objects, `Send`, `Poll` and
// `WaitForMessage` (see shmipcchannel.h); the parts it is made of live in ipc/shm/.

#include "ipc/shmipcchannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/stringhelpers.h"
#include "ipc/shm/framecodec.h"
#include "platform/thread.h"

namespace kestrix {

TLocalizedText TShmIPCChannelTexts::sErrorCantOpenIPCChannel("TShmIPCChannelImpl",
                                                             "sErrorCantOpenIPCChannel", "");

namespace {

// Gives the owner the channel's short scheduler slice while it sleeps in WaitForMessage, so that
// the peer's wake runs it at once beside busy threads, and gives its own slice back when the wait
// ends. The slice is asked for before the first sleep only: a wait that the watch ends costs no
// system call, one that sleeps three (a read of the owner's attributes and two changes), of which
// only the give-back lies between the peer's wake and the owner's answer.
class TWakeSlice {
public:
  TWakeSlice() = default;
  ~TWakeSlice() { platform::GiveBackThreadSlice(mOwn); }
  TWakeSlice(const TWakeSlice&) = delete;
  TWakeSlice& operator=(const TWakeSlice&) = delete;

  void Ask() {
    if (mAsked) {
      return;
    }
    mAsked = true;
    mOwn = platform::ShortenCurrentThreadSlice(KShmWakeSliceUs);
  }

private:
  bool mAsked = false;
  platform::SavedThreadSlice mOwn;
};

// Appends the bytes to the message with one copy (a range insert would construct them one by one
// through the message's allocator).
void AppendBytes(TShmMessage& message, const uint8_t* bytes, size_t count) {
  const size_t at = message.size();
  message.resize(at + count);
  std::memcpy(message.data() + at, bytes, count);
}

} // namespace

// --- TShmIPCChannelImpl ----------------------------------------------------------------------

void TShmIPCChannelImpl::ThrowCantOpen(int32_t role) const {
  if (TAppInfo::SIsMainProduct()) {
    TException::SThrow(TShmIPCChannelTexts::sErrorCantOpenIPCChannel);
  }
  throw std::runtime_error(role == KIPCRoleServer ? "Can't open out IPC Channel as server"
                                                  : "Can't open out IPC Channel as client");
}

void TShmIPCChannelImpl::Open(const TString& name, int32_t role) {
  if (role != KIPCRoleServer && role != KIPCRoleClient) {
    throw std::invalid_argument("IPC channel role must be 0 (client) or 1 (server)");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  const bool server = role == KIPCRoleServer;
  const int32_t kind = server ? KSyncPointCreateNamed : KSyncPointOpenNamed;
  for (uint32_t candidate = 0; candidate < KShmNameCandidates; ++candidate) {
    const TPtr<TShmIPCChannelMutexes> mutexes(new TShmIPCChannelMutexes(kind, name, candidate));
    // A client opens the mappings in any case: opening what a dead server left removes it.
    if (server && !mutexes->AreValid()) {
      LogPassedOver(name, candidate, "its events cannot be made");
      continue;
    }
    if (OpenCandidate(name, candidate, role, mutexes)) {
      if (candidate > 0) {
        TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                       "%s: an earlier name of the channel is held by another user or cannot be "
                       "used; the channel uses the name of candidate %u",
                       MakeShmObjectName(name).c_str(), candidate);
      }
      mName = name;
      mCandidate = candidate;
      mRenewable = server;
      return;
    }
    if (server) {
      LogPassedOver(name, candidate, mOpenFailure);
    }
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 server ? "%s: none of the %u names of the channel can be had (each is held by "
                          "another user or holds objects that cannot be used); it does not open"
                        : "%s: no live server holds any of the %u names of the channel with "
                          "objects a client can use; it does not open",
                 MakeShmObjectName(name).c_str(), KShmNameCandidates);
  ThrowCantOpen(role);
}

void TShmIPCChannelImpl::LogPassedOver(const TString& name, uint32_t candidate,
                                       const std::string& why) const {
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel", "%s: name passed over: %s",
                 MakeShmObjectName(name, candidate).c_str(), why.c_str());
}

void TShmIPCChannelImpl::RenewAfterARefusal() {
  if (!mRenewable || !mPeerWatch.IsRefusedHere()) {
    return;
  }
  mWriter->Stop();
  mReader->Stop();
  // The next client's session gets a number of its own, so that `Poll` tells its messages from
  // those of the refused peer still queued.
  mFirstSession = std::max(mReader->Session(), mPolledSession) + 1;
  mWriter.Release();
  mReader.Release();
  CloseObjects();
  const int32_t dropped = mOutgoingQueue.Size();
  mOutgoingQueue.Clear();
  mOutgoingQueue.ReleaseRetired();
  for (uint32_t candidate = mCandidate + 1; candidate < KShmNameCandidates; ++candidate) {
    const TPtr<TShmIPCChannelMutexes> mutexes(
        new TShmIPCChannelMutexes(KSyncPointCreateNamed, mName, candidate));
    if (!mutexes->AreValid()) {
      LogPassedOver(mName, candidate, "its events cannot be made");
      continue;
    }
    if (OpenCandidate(mName, candidate, KIPCRoleServer, mutexes)) {
      mPeerWatch.MarkRenewed();
      mCandidate = candidate;
      TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                     "%s: the channel left the objects its refused peer spoiled and waits for the "
                     "next client under the name of candidate %u; %d messages queued for the "
                     "refused peer dropped",
                     MakeShmObjectName(mName).c_str(), candidate, static_cast<int>(dropped));
      return;
    }
    LogPassedOver(mName, candidate, mOpenFailure);
  }
  mRenewable = false;
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 "%s: no name is left to make the channel anew under after its peer was refused; "
                 "it serves no other client",
                 MakeShmObjectName(mName).c_str());
}

bool TShmIPCChannelImpl::OpenClientObjects(const std::string& base) {
  // Every object is tried, also after one failed: opening a name that a dead server left
  // removes it, so a client that gives up leaves nothing behind.
  const bool outgoing = mOutgoing->OpenMapping();
  const bool incoming = mIncoming->OpenMapping();
  // A server that only knows the rings has no session block.
  mSession->Open(base + "session");
  if (outgoing && incoming) {
    return true;
  }
  mOutgoing->CloseMapping();
  mIncoming->CloseMapping();
  mSession->Close();
  return false;
}

void TShmIPCChannelImpl::OpenWithMutexes(const TString& name, int32_t role,
                                         const TPtr<TShmIPCChannelMutexes>& mutexes) {
  if (role != KIPCRoleServer && role != KIPCRoleClient) {
    throw std::invalid_argument("IPC channel role must be 0 (client) or 1 (server)");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  if (!OpenCandidate(name, 0, role, mutexes)) {
    ThrowCantOpen(role);
  }
}

void TShmIPCChannelImpl::CloseObjects() {
  mPeerWatch.Stop();
  for (TPtr<TShmChannel>* direction : {&mOutgoing, &mIncoming}) {
    if (*direction) {
      (*direction)->CloseMapping();
      direction->Release();
    }
  }
  if (mSession) {
    mSession->Close();
    mSession.Release();
  }
  mMutexes.Release();
}

bool TShmIPCChannelImpl::OpenCandidate(const TString& name, uint32_t candidate, int32_t role,
                                       const TPtr<TShmIPCChannelMutexes>& mutexes) {
  mMutexes = mutexes;
  const bool server = role == KIPCRoleServer;
  const int32_t out = server ? 1 : 2;
  const int32_t in = server ? 2 : 1;
  const std::string base = MakeShmObjectName(name, candidate) + ".";
  mOutgoing = new TShmChannel(TShmChannel::KOutgoing, &mutexes->Empty(out), &mutexes->Store(out),
                              base + std::to_string(out), server);
  mIncoming = new TShmChannel(TShmChannel::KIncoming, &mutexes->Empty(in), &mutexes->Store(in),
                              base + std::to_string(in), server);
  mSession = new TShmSession();
  // The server makes the session block before the rings: a client that opens the rings while
  // the server is still making its objects would otherwise find no block and take the server for
  // one that knows only the rings, for as long as the channel lives.
  const bool mapped = server ? mSession->Create(base + "session", mFirstSession) &&
                                   mOutgoing->CreateMapping(mMappingSize) &&
                                   mIncoming->CreateMapping(mMappingSize)
                             : OpenClientObjects(base);
  if (!mapped || mOutgoing->IsBroken() || mIncoming->IsBroken()) {
    mOpenFailure = !mapped ? (server ? "a ring or the session block cannot be made (see the "
                                       "SharedMem lines)"
                                     : "a ring cannot be opened: no live server made it, or its "
                                       "size is refused")
                           : "its events cannot be used";
    CloseObjects();
    return false;
  }
  mPeerWatch.Start(mOutgoing.Get(), mIncoming.Get(), server ? KShmPeerAwaited : KShmPeerPresent);
  mClient = !server;
  mWriter = new TIPCThread(mOutgoing.Get(), &mOutgoingQueue);
  mReader = new TIPCThread(mIncoming.Get(), &mIncomingQueue);
  mWriter->SetPeerWatch(&mPeerWatch);
  mReader->SetPeerWatch(&mPeerWatch);
  mReader->SetMoveHook(mReaderMoveHook);
  if (mSession->IsOpen()) {
    // The server's reader answers the sessions from the latest one on; a client starts its own.
    const uint32_t session = server ? mSession->Latest() : mSession->Begin();
    if (server) {
      mSession->Accept(session);
    } else {
      mClientSession = session;
    }
    for (const TPtr<TShmChannel>& direction : {mOutgoing, mIncoming}) {
      direction->SetSession(mSession.Get(), !server);
    }
    mWriter->SetSession(session);
    mReader->SetSession(session);
  }
  if (!mWriter->Start() || !mReader->Start()) {
    mWriter->Stop();
    ThrowCantOpen(role);
  }
  if (!server) {
    // Wakes the server's reader, which accepts the new session.
    mOutgoing->StoreEvent().Signal();
  }
  return true;
}

void TShmIPCChannelImpl::SetMappingSize(uint32_t size) {
  if (size < KShmMappingSize || size > KShmMaxMappingSize) {
    throw std::invalid_argument("IPC channel mapping size must lie between 8192 bytes and 64 MiB");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  mMappingSize = size;
}

TShmQueuedMessage TShmIPCChannelImpl::MakeMessage(int32_t sequence, const TString& eventType,
                                                  const TString& payload) {
  TShmQueuedMessage message;
  message.typeSize = MeasureShmText(eventType);
  message.payloadSize = MeasureShmText(payload);
  const uint64_t body = 12 + uint64_t{message.typeSize.bytes} + message.payloadSize.bytes;
  if (body > KShmMaxBodyLength) {
    throw std::length_error("IPC message too long");
  }
  message.sequence = sequence;
  message.eventType = eventType;
  message.payload = payload;
  message.size = static_cast<uint32_t>(body + 8);
  return message;
}

TShmMessage TShmIPCChannelImpl::BuildMessage(int32_t sequence, const TString& eventType,
                                             const TString& payload) {
  const TShmQueuedMessage queued = MakeMessage(sequence, eventType, payload);
  TShmMessage message;
  message.reserve(queued.size);
  TShmFrameEncoder encoder;
  encoder.Start(queued);
  std::vector<uint8_t> stage(KShmStageBytes);
  while (const size_t written = encoder.Fill(stage.data(), stage.size())) {
    AppendBytes(message, stage.data(), written);
  }
  return message;
}

bool TShmIPCChannelImpl::ParseMessage(const TShmMessage& message, int32_t lastAccepted,
                                      int32_t& sequence, TString& eventType, TString& payload) {
  const uint64_t size = message.size();
  if (size < 8 + KShmMinBodyLength || size - 8 > UINT32_MAX ||
      ReadShmWord(message.data()) != KShmMessageMagic) {
    return false;
  }
  TShmFrameDecoder decoder;
  decoder.Start(static_cast<uint32_t>(size - 8));
  decoder.Take(message.data() + 8, size - 8);
  TShmQueuedMessage parsed = decoder.Finish();
  if (!parsed.wellFormed || parsed.sequence <= lastAccepted) {
    return false;
  }
  sequence = parsed.sequence;
  eventType = std::move(parsed.eventType);
  payload = std::move(parsed.payload);
  return true;
}

void TShmIPCChannelImpl::Send(const TString& eventType, const TString& payload) {
  RenewAfterARefusal();
  // The strings of messages the writer is done with are released here, on the owner thread.
  mOutgoingQueue.ReleaseRetired();
  const bool takenOver = mClientSession != 0 && mSession->Latest() != mClientSession;
  // A block that read as zeros was shrunk by the peer: the direction says so, not a takeover.
  if (mPeerWatch.State() == KShmPeerRefused || (mOutgoing && mOutgoing->IsDetached())) {
    throw std::runtime_error("IPC channel's peer made its shared memory smaller");
  }
  if (mClient && mPeerWatch.State() == KShmPeerGone) {
    throw std::runtime_error("IPC channel's peer is gone");
  }
  if (takenOver) {
    throw std::runtime_error("IPC channel was taken over by another client");
  }
  TShmQueuedMessage message = MakeMessage(mSendSequence + 1, eventType, payload);
  const int64_t queued = mOutgoingQueue.Bytes();
  if (queued > 0 && queued + message.size > KShmQueueByteLimit) {
    throw std::length_error("IPC channel's outgoing queue is full: the peer takes no messages");
  }
  ++mSendSequence;
  mOutgoingQueue.Push(std::move(message));
  if (mWriter && mWriter->TryTransfer()) {
    mWriter->Wake();
  }
}

void TShmIPCChannelImpl::Poll() {
  RenewAfterARefusal();
  mOutgoingQueue.ReleaseRetired();
  mIncomingQueue.ReleaseRetired();
  if (mWriter) {
    mWriter->TryTransfer();
    mReader->TryTransfer();
  }
  const bool wasFull = mIncomingQueue.IsFull();
  std::deque<TShmQueuedMessage> messages = mIncomingQueue.TakeAll();
  if (wasFull && mReader) {
    // The reader stopped taking bytes while the queue was full.
    mReader->Wake();
  }
  while (!messages.empty()) {
    const TShmQueuedMessage message = std::move(messages.front());
    messages.pop_front();
    if (message.session != mPolledSession) {
      // A new client: its sequence numbers start again.
      mPolledSession = message.session;
      mLastAccepted = -1;
    }
    if (!message.wellFormed || message.sequence <= mLastAccepted) {
      continue;
    }
    mLastAccepted = message.sequence;
    try {
      DispatchEvent(message.eventType, message.payload);
    } catch (...) {
      mIncomingQueue.PushFront(std::move(messages));
      throw;
    }
  }
}

bool TShmIPCChannelImpl::WaitForMessage(uint32_t milliseconds) {
  RenewAfterARefusal();
  // The texts of the messages sent go back to the heap before the next message is decoded, which
  // then reuses their memory instead of making the heap grow: an owner that answers long messages
  // needs room for one such text, not two, and its second long message finds the pages of the
  // first in place of pages that each cost a fault.
  mOutgoingQueue.ReleaseRetired();
  mIncomingQueue.ReleaseRetired();
  if (!mReader || mIncomingQueue.Size() > 0) {
    return mIncomingQueue.Size() > 0;
  }
  if (mIncoming->IsBroken() || mPeerWatch.IsRefusedHere()) {
    // Nothing can come through objects the peer spoiled, and none are made anew: the owner that
    // waits in a loop sleeps out each wait instead of turning it into a busy one.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return mIncomingQueue.Size() > 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const bool lostBefore = mPeerWatch.IsLost();
  TWakeSlice slice;
  mReader->SetOwnerWaits(true);
  for (;;) {
    if (mWriter->TryTransfer()) {
      mWriter->Wake();
    }
    mReader->TryTransfer();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (mIncomingQueue.Size() > 0 || left.count() <= 0 || PeerEndsTheWait(lostBefore)) {
      break;
    }
    // Bytes that the reader thread is taking are not the owner's to wait for: while the thread
    // moves, the owner watches for the message it queues and then sleeps until it is handed on,
    // instead of spinning on the bytes and taking the processor from the thread (a loaded machine
    // may not run the thread again for many milliseconds).
    const bool midMessage = mReader->IsMidMessage();
    TShmSpinBudget& spin = midMessage ? mMidMessageSpin : mSpin;
    const auto arrived = [this] {
      // Whether the thread moves is read first: bytes it took are on the queue once it stopped.
      // A client's new session is accepted at the next transfer, before it sends anything.
      const bool moving = mReader->IsMoving();
      return mIncomingQueue.Size() > 0 || (!moving && mIncoming->HasBytes()) ||
             mReader->AwaitsASession();
    };
    const bool found = spin.SpinUntil(arrived, !midMessage && mPeerWatch.IsAsleep());
    if (!midMessage) {
      // Only the watch between messages looks for a crowd.
      mWriter->SetCrowded(spin.SawACrowd());
    }
    if (found) {
      continue;
    }
    // Announced before the last look, so the peer's next transfer (or the reader thread's hand-on)
    // wakes this wait even when the reader thread sleeps on the same event.
    slice.Ask();
    if (mIncoming->StoreEvent().WaitUnless(
            arrived, static_cast<uint32_t>(std::min<int64_t>(left.count(), KShmWaitSliceMs))) ==
        KSyncPointSignaled) {
      spin.NoteWokenByThePeer();
    } else {
      mLateWakes += arrived() ? 1 : 0;
      (void)mPeerWatch.Look();
    }
  }
  mReader->SetOwnerWaits(false);
  if (mIncoming->HasBytes() || mReader->IsMidMessage()) {
    // The rest is the reader thread's until the owner waits again.
    mReader->HandBack();
  }
  return mIncomingQueue.Size() > 0;
}

bool TShmIPCChannelImpl::PeerEndsTheWait(bool lostBefore) const {
  // A peer that is gone sends nothing more once its last bytes were read, and one refused on the
  // objects in use is left at the next call. A peer that was already gone or refused when the
  // wait began ends no wait: a server waits on for the next client (on objects made anew after a
  // refusal), a client out its time, so that a loop of waits does not turn into a busy one.
  return (!lostBefore && mPeerWatch.IsLost()) || mPeerWatch.IsRefusedHere();
}

uint32_t TShmIPCChannelImpl::LateWakes() const {
  return mLateWakes + (mReader ? mReader->LateWakes() : 0) + (mWriter ? mWriter->LateWakes() : 0);
}

int32_t TShmIPCChannelImpl::GetPendingMessageCount() {
  return mIncomingQueue.Size() + mOutgoingQueue.Size();
}

void TShmIPCChannelImpl::NotifyWeakReferences() {
  if (mWriter) {
    mWriter->Stop();
  }
  if (mReader) {
    mReader->Stop();
  }
  mPeerWatch.Stop();
  if (mOutgoing) {
    mOutgoing->CloseMapping();
    mOutgoing.Release();
  }
  if (mIncoming) {
    mIncoming->CloseMapping();
    mIncoming.Release();
  }
  if (mSession) {
    mSession->Close();
  }
  TIPCChannel::NotifyWeakReferences();
}

TShmIPCChannelImpl* CreateIPCChannel() {
  return new TShmIPCChannelImpl();
}

std::pair<TPtr<TShmIPCChannelImpl>, TPtr<TShmIPCChannelImpl>> CreateShmIPCChannelPair() {
  const TString name = AStringHelper::SRandomHexString(7);
  const TPtr<TShmIPCChannelMutexes> mutexes(new TShmIPCChannelMutexes(KSyncPointUnnamed, name));
  TPtr<TShmIPCChannelImpl> server(new TShmIPCChannelImpl());
  TPtr<TShmIPCChannelImpl> client(new TShmIPCChannelImpl());
  server->OpenWithMutexes(name, KIPCRoleServer, mutexes);
  client->OpenWithMutexes(name, KIPCRoleClient, mutexes);
  return {server, client};
}

} // namespace kestrix
