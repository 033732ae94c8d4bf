// Inter-process channels: two peers, a server and a client, exchange messages under one channel
// name. A message is a pair of texts, an event type and a payload. The receiving side registers
// listeners per event type; received messages reach them only inside `Poll`, on the thread that
// calls it.
//
//   TPtr<TIPCChannel> channel = CreateIPCChannel();   // the shared-memory transport
//   channel->Open(TString(u"updates"), KIPCRoleClient);
//   channel->RegisterEventTypeListener(TString(u"progress"), {this, &SOnProgress});
//   channel->Send(TString(u"start"), TString(u"{}"));
//   channel->Poll();                                   // listeners run here
//
// `TIPCChannel` holds what every transport shares: the listener map, dispatch, and periodic
// polling through an `ITimerService` (timer "IPCChannelTimer").
//
// Thread-safety: the listener map has no lock; register, unregister, `DispatchEvent` and `Poll`
// run on the channel's owner thread (with periodic polling, the thread the timer service fires
// on). Lifetime: channels are `TForgetable` objects held by counted references; the last release
// stops the transport, then the polling.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/callback.h"
#include "core/object.h"
#include "core/string.h"
#include "services/interfaceref.h"
#include "services/timerservice.h"

namespace kestrix {

// The roles of `Open`.
inline constexpr int32_t KIPCRoleClient = 0;
inline constexpr int32_t KIPCRoleServer = 1;

// A listener: function(context, event type, payload). Two are equal when both members are.
using TIPCEventListener = TCallback<void(const TString& eventType, const TString& payload)>;

class IIPCChannel {
public:
  // Queues one message for the peer; never waits for it.
  virtual void Send(const TString& eventType, const TString& payload) = 0;
  // Appends the listener to the event type's list unless an equal record is in it.
  virtual void RegisterEventTypeListener(const TString& eventType,
                                         const TIPCEventListener& listener) = 0;
  // Removes every equal record from the event type's list.
  virtual void UnregisterEventTypeListener(const TString& eventType,
                                           const TIPCEventListener& listener) = 0;

protected:
  ~IIPCChannel() = default;
};

class TIPCChannel : public TForgetable, public IIPCChannel {
public:
  TIPCChannel() = default;
  ~TIPCChannel() override = default;
  TIPCChannel(const TIPCChannel&) = delete;
  TIPCChannel& operator=(const TIPCChannel&) = delete;

  void RegisterEventTypeListener(const TString& eventType,
                                 const TIPCEventListener& listener) override;
  void UnregisterEventTypeListener(const TString& eventType,
                                   const TIPCEventListener& listener) override;

  // Connects the channel under the name as server (KIPCRoleServer) or client (KIPCRoleClient).
  virtual void Open(const TString& name, int32_t role) = 0;
  // Hands every message received so far, oldest first, to DispatchEvent.
  virtual void Poll() = 0;
  // The messages received and not yet polled plus those queued and not yet sent.
  virtual int32_t GetPendingMessageCount() = 0;
  // Registers the timer "IPCChannelTimer" that polls every `intervalMs` with the service, and
  // holds the service (a service held before is let go).
  virtual void StartPolling(const TInterfaceRef<ITimerService>& service, int32_t intervalMs);
  // Unregisters the timer from the service held; the service stays held. Nothing without one.
  virtual void StopPolling();
  // Calls the listeners of the event type in registration order. Listeners may register and
  // unregister listeners meanwhile: the walk is over a copy of the list.
  virtual void DispatchEvent(const TString& eventType, const TString& payload);

  // Stops polling, then tells the weak references.
  void NotifyWeakReferences() override;

  // The timer callback: polls the channel `context` points at.
  static void SPollTimerCallback(void* context);

private:
  TInterfaceRef<ITimerService> mTimerService;
  std::map<TString, std::vector<TIPCEventListener>> mListeners;
};

} // namespace kestrix
