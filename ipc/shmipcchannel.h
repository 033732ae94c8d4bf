// The shared-memory transport of the inter-process channels (see ipcchannel.h): two processes
// that agree on a channel name exchange framed messages through two named byte rings, each side
// moving bytes on a writer and a reader thread of its own, so that `Send` and `Poll` never wait
// for the peer. How it works, what the peer can break and what it costs: ipc/shm/design.md; its
// parts live in ipc/shm/ (layouts and limits, frames, rings, sessions, peer watch, spin budget,
// channel threads), which only ipc, its tests, its fuzz target and its helper peer include.
//
//   TPtr<TIPCChannel> server = CreateIPCChannel();
//   server->Open(TString(u"updates"), KIPCRoleServer);
//   ... the other process opens "updates" as client ...
//
// Thread-safety: `Open`, `Send`, `Poll`, `WaitForMessage`, the listener operations and the last
// release run on the owner thread; the last release stops and joins both threads, closes the
// mappings, then stops polling.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/localizedtext.h"
#include "core/ptr.h"
#include "ipc/ipcchannel.h"
#include "ipc/shm/channelthread.h"
#include "ipc/shm/format.h"
#include "ipc/shm/peerwatch.h"
#include "ipc/shm/ring.h"
#include "ipc/shm/session.h"
#include "ipc/shm/spinbudget.h"

namespace kestrix {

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
  // a peer that falls silent ends the wait at the time limit, one that goes or is refused
  // (PeerState) during the wait once what it left in the ring was read. A peer that was already
  // gone or refused when the wait began ends no wait, so that a loop of waits never turns into a
  // busy one: a server waits for the next client (on objects made anew after a refusal, or out
  // its time when none can be made), a client out its time. The reader thread leaves the ring to
  // the owner meanwhile, and while the owner goes on waiting for each message, so that the
  // peer's signals wake the owner alone; it takes the ring back at once when a wait ends with
  // bytes left in it, else once KShmWaitSliceMs passed without a wait.
  [[nodiscard]] bool WaitForMessage(uint32_t milliseconds);
  // Tests: the reader thread's hook where it begins to move bytes (TIPCThread::SetMoveHook), for
  // the threads that the next Open starts.
  void SetReaderMoveHook(TCallback<void()> hook) { mReaderMoveHook = hook; }
  // The sleeps of the owner (in WaitForMessage) and of the channel's threads that ran to the end
  // of a slice (KShmWaitSliceMs) though what they waited for was there: wake-ups lost.
  uint32_t LateWakes() const;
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
  TCallback<void()> mReaderMoveHook;
  // The owner's watches in WaitForMessage, between messages and for the rest of a message.
  TShmSpinBudget mSpin;
  TShmSpinBudget mMidMessageSpin{TShmSpinSource{}, false};
  uint32_t mMappingSize = KShmCreatedMappingSize;
  int32_t mSendSequence = 0;
  // The owner's late wakes (see LateWakes).
  uint32_t mLateWakes = 0;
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
