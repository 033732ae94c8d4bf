// The channel base (see ipcchannel.h): listener registry, dispatch and periodic polling.

#include "ipc/ipcchannel.h"

#include <algorithm>

namespace kestrix {

namespace {

// Keeps the listeners of each event type and brings received messages to them: the timer's
// callback calls the transport's `Poll`, which hands messages to `DispatchEvent`. `StartPolling`
// and `StopPolling` name the timer by the same callback record, this channel with
// `SPollTimerCallback`.
constexpr const char* KPollTimerName = "IPCChannelTimer";

} // namespace

void TIPCChannel::RegisterEventTypeListener(const TString& eventType,
                                            const TIPCEventListener& listener) {
  std::vector<TIPCEventListener>& listeners = mListeners[eventType];
  if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
    listeners.push_back(listener);
  }
}

void TIPCChannel::UnregisterEventTypeListener(const TString& eventType,
                                              const TIPCEventListener& listener) {
  std::erase(mListeners[eventType], listener);
}

void TIPCChannel::StartPolling(const TInterfaceRef<ITimerService>& service, int32_t intervalMs) {
  service->Register(intervalMs, TTimerCallback{this, &SPollTimerCallback}, KPollTimerName);
  mTimerService = service;
}

void TIPCChannel::StopPolling() {
  if (mTimerService) {
    mTimerService->Unregister(TTimerCallback{this, &SPollTimerCallback});
  }
}

void TIPCChannel::DispatchEvent(const TString& eventType, const TString& payload) {
  // The subscript makes an empty list for an event type without listeners, so such a message
  // reaches nobody and raises no error.
  const std::vector<TIPCEventListener> listeners = mListeners[eventType];
  for (const TIPCEventListener& listener : listeners) {
    listener(eventType, payload);
  }
}

void TIPCChannel::NotifyWeakReferences() {
  StopPolling();
  TForgetable::NotifyWeakReferences();
}

void TIPCChannel::SPollTimerCallback(void* context) {
  // The context must have been stored as a `TIPCChannel*`, as `StartPolling` does; a pointer to
  // another base could hold a different address.
  static_cast<TIPCChannel*>(context)->Poll();
}

} // namespace kestrix
