// The channel base: listener registry, dispatch and periodic polling, over a transport whose
// Poll hands out messages the test queued.

#include "ipc/ipcchannel.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/threadkind.h"
#include "services/timer.h"

namespace kestrix::test {
namespace {

// A transport that delivers what the test queued.
class TQueuedChannel : public TIPCChannel {
public:
  void Send(const TString& eventType, const TString& payload) override {
    // A sent message only waits here. No listener runs inside Send, so a test can queue several
    // messages and deliver them with one Poll.
    mQueued.emplace_back(eventType, payload);
  }
  void Open(const TString&, int32_t) override {}
  void Poll() override {
    // The queue is emptied before the first dispatch. A listener that calls Send therefore appends
    // to a fresh vector instead of invalidating the one being walked, and its message waits for
    // the next Poll.
    auto messages = std::exchange(mQueued, {});
    for (const auto& [type, payload] : messages) {
      DispatchEvent(type, payload);
    }
  }
  int32_t GetPendingMessageCount() override { return static_cast<int32_t>(mQueued.size()); }

  std::vector<std::pair<TString, TString>> mQueued;
};

// Records "<listener>:<type>:<payload>" for each call.
struct TRecorder {
  std::vector<std::string> calls;
  static void SA(void* context, const TString& type, const TString& payload) {
    // A records the payload too, so an empty one leaves a trailing colon ("A:done:"), while B
    // leaves it out. The expected strings below depend on that difference.
    static_cast<TRecorder*>(context)->calls.push_back("A:" + type.ToUtf8StdString() + ":" +
                                                      payload.ToUtf8StdString());
  }
  static void SB(void* context, const TString& type, const TString&) {
    static_cast<TRecorder*>(context)->calls.push_back("B:" + type.ToUtf8StdString());
  }
};

TEST(TIPCChannel, ListenersRunPerTypeInRegistrationOrder) {
  TRecorder recorder;
  const TIPCEventListener a{&recorder, &TRecorder::SA};
  const TIPCEventListener b{&recorder, &TRecorder::SB};
  const TString progress(u"progress");
  const TString done(u"done");
  const struct {
    const char* what;
    // A plain function pointer suffices because the lambdas below capture nothing; whatever a case
    // needs comes in as an argument.
    void (*arrange)(TIPCChannel&, const TIPCEventListener&, const TIPCEventListener&);
    std::vector<std::string> calls;
  } cases[] = {
      {"twice for one type is once",
       [](TIPCChannel& c, auto& a, auto&) {
         c.RegisterEventTypeListener(TString(u"progress"), a);
         c.RegisterEventTypeListener(TString(u"progress"), a);
       },
       {"A:progress:50"}},
      {"under two types runs for each",
       [](TIPCChannel& c, auto& a, auto&) {
         c.RegisterEventTypeListener(TString(u"progress"), a);
         c.RegisterEventTypeListener(TString(u"done"), a);
       },
       {"A:progress:50", "A:done:"}},
      {"registration order",
       [](TIPCChannel& c, auto& a, auto& b) {
         c.RegisterEventTypeListener(TString(u"progress"), b);
         c.RegisterEventTypeListener(TString(u"progress"), a);
       },
       {"B:progress", "A:progress:50"}},
      {"unregistering one never registered changes nothing",
       [](TIPCChannel& c, auto& a, auto& b) {
         c.RegisterEventTypeListener(TString(u"progress"), a);
         // Both calls miss in different ways: b is not listed under "progress", and "other" has no
         // listeners at all. A must still get its message.
         c.UnregisterEventTypeListener(TString(u"progress"), b);
         c.UnregisterEventTypeListener(TString(u"other"), a);
       },
       {"A:progress:50"}},
      {"unregistered listener runs no more",
       [](TIPCChannel& c, auto& a, auto& b) {
         c.RegisterEventTypeListener(TString(u"progress"), a);
         c.RegisterEventTypeListener(TString(u"progress"), b);
         c.UnregisterEventTypeListener(TString(u"progress"), a);
       },
       {"B:progress"}},
      {"no listeners: the messages reach nobody", [](TIPCChannel&, auto&, auto&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One recorder serves all the cases, so calls left from the previous case would break the
    // comparison.
    recorder.calls.clear();
    TQueuedChannel channel;
    // The channel lives on the stack, so the test takes a reference it never gives back; a count
    // falling to zero must not end an object that did not come from new.
    channel.AddReference();
    c.arrange(channel, a, b);
    channel.Send(progress, TString(u"50"));
    channel.Send(done, TString());
    channel.Poll();
    EXPECT_EQ(recorder.calls, c.calls);
    // Poll uses up messages without a listener as well: "done" is dropped in most cases, not kept
    // for a later listener.
    EXPECT_EQ(channel.GetPendingMessageCount(), 0);
  }
}

// Unregisters itself and the recorder's listener A from the first message on.
struct TSelfRemover {
  TIPCChannel* channel;
  TRecorder* recorder;
  int calls = 0;
  static void SCall(void* context, const TString& type, const TString&) {
    TSelfRemover* const self = static_cast<TSelfRemover*>(context);
    ++self->calls;
    // A listener is identified by its context and function together, so an equal pair built on the
    // spot finds the registered entry.
    self->channel->UnregisterEventTypeListener(type, {self, &SCall});
    self->channel->UnregisterEventTypeListener(type, {self->recorder, &TRecorder::SA});
  }
};

TEST(TIPCChannel, ListenerMayUnregisterListenersWhileItRuns) {
  TQueuedChannel channel;
  channel.AddReference();
  TRecorder recorder;
  TSelfRemover remover{&channel, &recorder};
  channel.RegisterEventTypeListener(TString(u"t"), {&remover, &TSelfRemover::SCall});
  // A has to come after the remover: it is then unregistered before its turn in the walk that is
  // already under way.
  channel.RegisterEventTypeListener(TString(u"t"), {&recorder, &TRecorder::SA});
  channel.RegisterEventTypeListener(TString(u"t"), {&recorder, &TRecorder::SB});
  channel.Send(TString(u"t"), TString(u"1"));
  channel.Send(TString(u"t"), TString(u"2"));
  // Message "1" reaches the remover, A and B; message "2" reaches only B.
  channel.Poll();
  EXPECT_EQ(remover.calls, 1);
  // The walk of the first message goes over the list as it was; the second sees the change.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"A:t:1", "B:t", "B:t"}));
}

// A timer service that records what the channel asks of it.
class TRecordingTimerService : public TForgetable, public ITimerService {
public:
  void Register(int32_t periodMs, const TTimerCallback& callback, const char* name) override {
    // Nothing is scheduled. The callback runs only when the test calls it, and the name is copied
    // into a string, so the caller's pointer need not last.
    registered.push_back({periodMs, callback, name});
  }
  void Unregister(const TTimerCallback& callback) override { unregistered.push_back(callback); }

  struct TRegistration {
    int32_t period;
    TTimerCallback callback;
    std::string name;
  };
  std::vector<TRegistration> registered;
  std::vector<TTimerCallback> unregistered;
};

TEST(TIPCChannel, PollingTimerIsRegisteredAndTheLastReleaseUnregistersIt) {
  TPtr<TRecordingTimerService> service(new TRecordingTimerService);
  TPtr<TQueuedChannel> channel(new TQueuedChannel);
  // Stopping before any start must be harmless and must not keep the following StartPolling from
  // registering.
  channel->StopPolling();
  channel->StartPolling(TInterfaceRef<ITimerService>(service.Get()), 25);
  // An assertion that ends the test, because the next lines index the first registration.
  ASSERT_EQ(service->registered.size(), 1u);
  EXPECT_EQ(service->registered[0].period, 25);
  EXPECT_EQ(service->registered[0].name, "IPCChannelTimer");
  const TTimerCallback callback = service->registered[0].callback;
  EXPECT_EQ(callback, (TTimerCallback{channel.Get(), &TIPCChannel::SPollTimerCallback}));

  TRecorder recorder;
  channel->RegisterEventTypeListener(TString(u"tick"), {&recorder, &TRecorder::SB});
  channel->Send(TString(u"tick"), TString());
  // Stands in for a timer tick: the callback leads through SPollTimerCallback to Poll, which
  // dispatches the queued "tick".
  callback();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"B:tick"}));

  // Checked just before the release, so that the entry found afterwards can only come from it. The
  // callback holds the channel's address and must not stay registered once the channel is gone.
  EXPECT_TRUE(service->unregistered.empty());
  channel.Release();
  EXPECT_EQ(service->unregistered, (std::vector<TTimerCallback>{callback}));
}

TEST(TIPCChannel, DefaultTimerServiceDeliversMessages) {
  // The due-timer passes run on the GUI thread.
  const TThreadKindScope kind(KGui);
  TPtr<TQueuedChannel> channel(new TQueuedChannel);
  TRecorder recorder;
  channel->RegisterEventTypeListener(TString(u"tick"), {&recorder, &TRecorder::SB});
  channel->StartPolling(GetDefaultTimerService(), 1);
  channel->Send(TString(u"tick"), TString());
  // Allows 200 passes of at least 5 ms, so a second or more, but stops at the first delivery.
  // Later ticks could not add a call, since Poll has emptied the queue.
  for (int pass = 0; pass < 200 && recorder.calls.empty(); ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ProcessDueTimers();
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"B:tick"}));
  // Released by hand because the recorder is declared after the channel and would otherwise be
  // destroyed first, while the channel still lists it and its timer is still registered.
  channel.Release();
}

} // namespace
} // namespace kestrix::test
