// A peer process of the shared-memory channel that is stopped (SIGSTOP, as a debugger or a machine
// that swaps stops it) in the middle of a stream of messages and continued later: while it lives
// it holds the channel's rings, so it is never judged gone, and nothing that a Send accepted is
// lost. The stopped process is the streaming helper (tests/ipc/helpers/ipc_stream.cpp), the
// project's own channel in a process of its own; the stop lasts longer than the stall limit and
// many wait slices, within which a peer that died is found gone.

#include "ipc/shmipcchannel.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ipc/shmfixtures.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix::test {
namespace {

// The client's stream crosses rings of the smallest size in many pieces.
constexpr int KCount = 40;
constexpr size_t KBytes = 300000;
// The stream into a stopped server fills the client's outgoing queue (KShmQueueByteLimit).
constexpr int KLongCount = 20;
constexpr size_t KLongBytes = 3000000;
static_assert((KLongCount - 1) * int64_t{KLongBytes} > KShmQueueByteLimit + KShmCreatedMappingSize);
// Longer than the stall limit and than many wait slices.
constexpr auto KStop = KShmStalledTransferMs + std::chrono::milliseconds(3 * KShmWaitSliceMs);

// The payload of the stream's message `index`, as the helper makes it.
std::string StreamPayload(int index, size_t bytes = KBytes) {
  std::string payload = std::to_string(index) + ":";
  payload.resize(bytes, 'x');
  return payload;
}

// Waits on the channel until `done` or `time` passed; whether the peer was judged gone meanwhile.
template <class TDone>
bool ServeUntil(TShmIPCChannelImpl& channel, TDone done,
                std::chrono::milliseconds time = std::chrono::seconds(10)) {
  bool judgedGone = false;
  const auto end = std::chrono::steady_clock::now() + time;
  while (!done() && std::chrono::steady_clock::now() < end) {
    (void)channel.WaitForMessage(50);
    channel.Poll();
    judgedGone = judgedGone || channel.PeerState() == KShmPeerGone;
  }
  return judgedGone;
}

// Waits on the channel for the time of the stop; whether the peer was judged gone meanwhile.
bool ServeThroughTheStop(TShmIPCChannelImpl& channel) {
  return ServeUntil(
      channel, [] { return false; }, KStop);
}

TEST(ShmStoppedPeer, AClientStoppedInTheMiddleOfItsStreamIsNotJudgedGoneAndLosesNothing) {
  // Rings of the smallest size, so that the stream crosses in many pieces and the stop finds the
  // client's writer in the middle of a message.
  TRecordingLog log;
  const TSinkScope sink{&log};
  const std::string name = UniqueName("kxstopstream");
  TCollector received;
  TPtr<TShmIPCChannelImpl> server = OpenSmallRingServer(name, received);
  ChildProcess client;
  ASSERT_TRUE(client.Start(
      {HelperPath("ipc_stream"), "client", name, std::to_string(KCount), std::to_string(KBytes)}));
  ASSERT_EQ(client.ReadLine(), "streaming");
  EXPECT_FALSE(ServeUntil(*server, [&] { return !received.messages.empty(); }));
  client.Kill(SIGSTOP);
  const size_t beforeTheStop = received.messages.size();
  EXPECT_FALSE(ServeThroughTheStop(*server));
  EXPECT_EQ(server->PeerState(), KShmPeerPresent);
  // A stop after the stream ended would show nothing.
  ASSERT_LT(received.messages.size(), static_cast<size_t>(KCount)) << beforeTheStop;
  client.Kill(SIGCONT);
  EXPECT_FALSE(
      ServeUntil(*server, [&] { return received.messages.size() >= static_cast<size_t>(KCount); }));
  ASSERT_EQ(received.messages.size(), static_cast<size_t>(KCount))
      << ::testing::PrintToString(log.MessagesOn("IPCChannel"));
  for (int index = 0; index < KCount; ++index) {
    EXPECT_EQ(received.messages[index], "data|" + StreamPayload(index)) << index;
  }
  EXPECT_FALSE(AnyHolds(log.MessagesOn("IPCChannel"), "closed it or died"));
  EXPECT_FALSE(AnyHolds(log.MessagesOn("IPCChannel"), "in the middle of a message"));
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(client.ReadLine(), "sent " + std::to_string(KCount));
  EXPECT_EQ(client.Wait(), 0);
}

TEST(ShmStoppedPeer, AServerStoppedInTheMiddleOfAStreamIsNotJudgedGoneAndLosesNothing) {
  // The client streams into a server that stops taking bytes: its queue fills, and each Send it
  // refuses (the queue's bound) is tried again; none throws that the server is gone.
  TRecordingLog log;
  const TSinkScope sink{&log};
  const std::string name = UniqueName("kxstopserver");
  ChildProcess serverProcess;
  ASSERT_TRUE(serverProcess.Start({HelperPath("ipc_stream"), "server", name,
                                   std::to_string(KLongCount), std::to_string(KLongBytes)}));
  ASSERT_EQ(serverProcess.ReadLine(), "ready");
  TPtr<TShmIPCChannelImpl> client(CreateIPCChannel());
  client->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
  int sent = 0;
  bool refusedAsGone = false;
  const auto sendWhatFits = [&] {
    try {
      for (; sent < KLongCount; ++sent) {
        client->Send(TString(u"data"), TString::FromUtf8StdString(StreamPayload(sent, KLongBytes)));
      }
    } catch (const std::length_error&) {
    } catch (const std::runtime_error&) {
      refusedAsGone = true;
    }
  };
  // The first message is on its way when the server stops; the rest fill the queue meanwhile.
  client->Send(TString(u"data"), TString::FromUtf8StdString(StreamPayload(sent++, KLongBytes)));
  serverProcess.Kill(SIGSTOP);
  const auto end = std::chrono::steady_clock::now() + KStop;
  bool judgedGone = false;
  while (std::chrono::steady_clock::now() < end) {
    sendWhatFits();
    (void)client->WaitForMessage(50);
    client->Poll();
    judgedGone = judgedGone || client->PeerState() == KShmPeerGone;
  }
  EXPECT_FALSE(judgedGone);
  EXPECT_FALSE(refusedAsGone);
  // A stop after everything went out would show nothing.
  ASSERT_LT(sent, KLongCount);
  serverProcess.Kill(SIGCONT);
  const auto streamEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sent < KLongCount && !refusedAsGone && std::chrono::steady_clock::now() < streamEnd) {
    // The server cannot leave before the last message went.
    EXPECT_NE(client->PeerState(), KShmPeerGone);
    sendWhatFits();
    (void)client->WaitForMessage(10);
    client->Poll();
  }
  EXPECT_EQ(sent, KLongCount);
  EXPECT_FALSE(AnyHolds(log.MessagesOn("IPCChannel"), "closed it or died"));
  // The server says each change of its peer's state (and how many messages it had by then, which
  // depends on how soon it looked), then what it received.
  std::vector<std::string> said;
  while (said.empty() || said.back().starts_with("state ")) {
    const std::string line = serverProcess.ReadLine(20000);
    said.push_back(line.starts_with("state ") ? line.substr(0, line.find(" after ")) : line);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"state 1",
                                            "received " + std::to_string(KLongCount) + " 1 1"}));
  EXPECT_EQ(serverProcess.Wait(), 0);
}

} // namespace
} // namespace kestrix::test
