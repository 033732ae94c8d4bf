// The streaming peer of the shared-memory channel's tests: a process of the project's own channel
// that sends a long stream of large messages, so that a test can stop it (SIGSTOP) and continue
// it at any moment of the stream, as a debugger or a machine that swaps would.
//   ipc_stream client NAME COUNT BYTES
//                                  opens NAME as client, prints "streaming" and sends COUNT
//                                  "data" messages whose payloads are "<index>:" and then 'x' up
//                                  to BYTES characters; while the outgoing queue is full it
//                                  polls and tries the same message again. Prints "sent COUNT",
//                                  waits for "bye" and exits 0; exits 3 when its Send says that
//                                  the server is gone.
//   ipc_stream server NAME COUNT BYTES
//                                  opens NAME as server, prints "ready" and receives until COUNT
//                                  such messages came, printing "state <peer state> after
//                                  <count>" whenever the peer's state changes; prints "received
//                                  <count> <in order> <peer state>" and exits 0, or exits 3 when
//                                  the peer was judged gone before they all came.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ipc/shmipcchannel.h"

using namespace kestrix;

namespace {

// The payload of the message `index`: "<index>:" and 'x' up to `bytes` characters.
std::string PayloadOf(int index, size_t bytes) {
  std::string payload = std::to_string(index) + ":";
  payload.resize(std::max(bytes, payload.size()), 'x');
  return payload;
}

void Say(const std::string& line) {
  std::puts(line.c_str());
  std::fflush(stdout);
}

// Counts the "data" messages that came in order with the payloads PayloadOf makes; remembers
// "bye".
struct TStreamInbox {
  size_t bytes = 0;
  int received = 0;
  bool inOrder = true;
  bool bye = false;
  static void SData(void* context, const TString&, const TString& payload) {
    TStreamInbox* const self = static_cast<TStreamInbox*>(context);
    self->inOrder =
        self->inOrder && payload.ToUtf8StdString() == PayloadOf(self->received, self->bytes);
    ++self->received;
  }
  static void SBye(void* context, const TString&, const TString&) {
    static_cast<TStreamInbox*>(context)->bye = true;
  }
};

int Client(const TString& name, int count, size_t bytes) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleClient);
  TStreamInbox inbox;
  channel->RegisterEventTypeListener(TString(u"bye"), {&inbox, &TStreamInbox::SBye});
  Say("streaming");
  try {
    for (int index = 0; index < count;) {
      try {
        channel->Send(TString(u"data"), TString::FromUtf8StdString(PayloadOf(index, bytes)));
        ++index;
      } catch (const std::length_error&) {
        // The queue is full while the server takes the ring's bytes: wait for room.
        (void)channel->WaitForMessage(10);
        channel->Poll();
      }
    }
    Say("sent " + std::to_string(count));
    while (!inbox.bye) {
      (void)channel->WaitForMessage(1000);
      channel->Poll();
    }
  } catch (const std::runtime_error& error) {
    Say(std::string("failed: ") + error.what());
    return 3;
  }
  return 0;
}

int Server(const TString& name, int count, size_t bytes) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleServer);
  TStreamInbox inbox;
  inbox.bytes = bytes;
  channel->RegisterEventTypeListener(TString(u"data"), {&inbox, &TStreamInbox::SData});
  // The state before "ready": the client may open as soon as the test reads that line.
  TShmPeerState said = channel->PeerState();
  Say("ready");
  bool judgedGone = false;
  while (inbox.received < count && !judgedGone) {
    (void)channel->WaitForMessage(100);
    channel->Poll();
    const TShmPeerState state = channel->PeerState();
    if (state != said) {
      said = state;
      Say("state " + std::to_string(state) + " after " + std::to_string(inbox.received));
    }
    judgedGone = state == KShmPeerGone;
  }
  Say("received " + std::to_string(inbox.received) + " " + (inbox.inOrder ? "1" : "0") + " " +
      std::to_string(channel->PeerState()));
  channel->Send(TString(u"bye"), TString());
  // The client takes "bye" before this server leaves.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel->GetPendingMessageCount() > 0 && std::chrono::steady_clock::now() < end) {
    (void)channel->WaitForMessage(10);
    channel->Poll();
  }
  return judgedGone ? 3 : 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[1] : "";
  const int count = argc == 5 ? std::atoi(argv[3]) : 0;
  const size_t bytes = argc == 5 ? static_cast<size_t>(std::atol(argv[4])) : 0;
  if (mode == "client") {
    return Client(TString::FromUtf8(argv[2]), count, bytes);
  }
  if (mode == "server") {
    return Server(TString::FromUtf8(argv[2]), count, bytes);
  }
  std::fputs("usage: ipc_stream client|server NAME COUNT BYTES\n", stderr);
  return 2;
}
