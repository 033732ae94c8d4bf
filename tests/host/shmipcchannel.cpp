// The shared-memory channel: framing and reassembly on crafted bytes, the in-process pair, and
// two real processes exchanging messages through the named objects.

#include "host/shmipcchannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sharedmem.h"
#include "tests/support/childprocess.h"

namespace kestrix::test {
namespace {

// Collects every message of the registered types as "<type>|<payload>" (UTF-8).
struct TCollector {
  // In delivery order, which the tests rely on when they compare it with the order of sending.
  std::vector<std::string> messages;
  static void SCollect(void* context, const TString& type, const TString& payload) {
    static_cast<TCollector*>(context)->messages.push_back(type.ToUtf8StdString() + "|" +
                                                          payload.ToUtf8StdString());
  }
  // Registers this object's address as the context, so the collector must stay in place for as
  // long as the channel may be polled.
  void Listen(TIPCChannel& channel, const std::vector<TString>& types) {
    for (const TString& type : types) {
      channel.RegisterEventTypeListener(type, {this, &SCollect});
    }
  }
};

// Polls until `count` messages were collected or ten seconds passed.
void PollFor(TIPCChannel& channel, const TCollector& collector, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Messages reach the collector only through Poll on this thread. A timeout ends the loop
  // silently, so callers check the number collected themselves.
  while (collector.messages.size() < count && std::chrono::steady_clock::now() < end) {
    channel.Poll();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string UniqueName(const char* stem) {
  static int counter = 0;
  // The pid keeps test processes running at the same time apart, and the counter keeps the names
  // within one process apart, as in "kxpeer-4711-1" and "kxpeer-4711-2".
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

TEST(TShmIPCChannelImpl, MessageLayoutAndParseRejections) {
  const TShmMessage empty = TShmIPCChannelImpl::BuildMessage(1, TString(), TString());
  // Four 32-bit header words, no type bytes, the 32-bit payload length and no payload: 16 + 4 =
  // 20.
  EXPECT_EQ(empty.size(), 20u);
  const TShmMessage message =
      TShmIPCChannelImpl::BuildMessage(5, TString(u"type"), TString::FromUtf8("caf\xC3\xA9"));
  // Magic, body length, sequence number and type length, each little-endian. The body length
  // counts what follows the first 8 bytes: the message has 16 + 4 + 4 + 5 = 29 bytes, because the
  // accented letter takes two in UTF-8, and 29 - 8 = 21.
  const uint8_t head[] = {0x64, 0x6D, 0x6F, 0x63, 21, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0};
  ASSERT_EQ(message.size(), 29u);
  EXPECT_EQ(std::memcmp(message.data(), head, sizeof head), 0);

  // Overwrites one 32-bit field in a copy: offset 0 is the magic, 12 the type length L1, and 20
  // the payload length L2, which follows the 4 type bytes.
  const auto with = [&](size_t offset, uint32_t value) {
    TShmMessage changed = message;
    std::memcpy(changed.data() + offset, &value, 4);
    return changed;
  };
  // A number must exceed the last accepted one: 5 passes after 4 but not after 5. For L1, 16 +
  // 0xFFFFFFF8 wraps to 8 in 32 bits and would look in range; an L1 of 10 ends at byte 26, leaving
  // 3 bytes where L2 needs 4; an L2 of 6 exceeds the 5 payload bytes left.
  const struct {
    const char* what;
    TShmMessage bytes;
    int32_t lastAccepted;
    bool accepted;
  } cases[] = {
      {"well formed", message, 4, true},
      {"first accepted number may be 0", TShmIPCChannelImpl::BuildMessage(0, {}, {}), -1, true},
      {"bad magic", with(0, 0x636F6D65), -1, false},
      {"old sequence number", message, 5, false},
      {"shorter than a header", TShmMessage(message.begin(), message.begin() + 14), -1, false},
      {"L1 wraps in 32 bits", with(12, 0xFFFFFFF8), -1, false},
      {"L1 beyond the end", with(12, 10), -1, false},
      {"L2 beyond the end", with(20, 6), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t sequence = -7;
    TString type;
    TString payload;
    EXPECT_EQ(TShmIPCChannelImpl::ParseMessage(c.bytes, c.lastAccepted, sequence, type, payload),
              c.accepted);
  }
  int32_t sequence = 0;
  TString type;
  TString payload;
  ASSERT_TRUE(TShmIPCChannelImpl::ParseMessage(message, -1, sequence, type, payload));
  EXPECT_EQ(sequence, 5);
  EXPECT_EQ(type.ToUtf8StdString(), "type");
  EXPECT_EQ(payload.ToUtf8StdString(), "caf\xC3\xA9");
}

TEST(TShmIPCChannelImpl, ReassemblyOfSplitHeadersTwoMessagesAndOversizedBodies) {
  TSingleSyncPoint empty(KSyncPointUnnamed, "");
  TSingleSyncPoint store(KSyncPointUnnamed, "");
  // No mapping is created for this direction. The test plays the reading side by passing bytes to
  // Receive itself, so the split points are exact.
  TPtr<TShmChannel> direction(
      new TShmChannel(TShmChannel::KIncoming, &empty, &store, "unused", false));
  TShmMessageQueue queue;
  TPtr<TIPCThread> reader(new TIPCThread(direction.Get(), &queue));
  TShmMessage bytes = TShmIPCChannelImpl::BuildMessage(1, TString(u"a"), TString(u"xy"));
  const TShmMessage second = TShmIPCChannelImpl::BuildMessage(2, {}, {});
  bytes.insert(bytes.end(), second.begin(), second.end());
  // A header split after 5 bytes waits for the rest.
  reader->Receive(bytes.data(), 5);
  // Five bytes hold the magic and one byte of the body length, too few to know the message's size,
  // so nothing may be queued yet.
  reader->ProcessReceivedBytes();
  EXPECT_EQ(queue.Size(), 0);
  // The remaining 38 of 43 bytes complete the first message (23) and bring the whole second one
  // (20), so a single call has to yield both.
  reader->Receive(bytes.data() + 5, static_cast<int32_t>(bytes.size()) - 5);
  reader->ProcessReceivedBytes();
  EXPECT_EQ(queue.Size(), 2);
  // A body over the limit discards the bytes held; the next message is read normally.
  TShmMessage oversized = TShmIPCChannelImpl::BuildMessage(3, {}, {});
  // The smallest length over the limit, written over the body length field at offset 4.
  const uint32_t tooLong = KShmMaxBodyLength + 1;
  std::memcpy(oversized.data() + 4, &tooLong, 4);
  reader->Receive(oversized.data(), static_cast<int32_t>(oversized.size()));
  reader->ProcessReceivedBytes();
  const TShmMessage after = TShmIPCChannelImpl::BuildMessage(4, {}, {});
  reader->Receive(after.data(), static_cast<int32_t>(after.size()));
  reader->ProcessReceivedBytes();
  const std::deque<TShmMessage> messages = queue.TakeAll();
  // Messages 1, 2 and 4. The oversized 3 is never queued, and its bytes must not be taken for the
  // start of message 4.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2], after);
}

TEST(TShmIPCChannelImpl, RingIndexBeyondTheCapacityBreaksTheDirection) {
  const std::string name = "com.kestrix." + UniqueName("kxring") + ".1";
  TSingleSyncPoint empty(KSyncPointUnnamed, "");
  TSingleSyncPoint store(KSyncPointUnnamed, "");
  TPtr<TShmChannel> writer(new TShmChannel(TShmChannel::KOutgoing, &empty, &store, name, true));
  ASSERT_TRUE(writer->CreateMapping());
  // A second view of the same shared memory, opened by name, through which the test alters the
  // ring's header behind the writer's back.
  TSharedMem peer(name);
  ASSERT_TRUE(peer.IsOpen());
  // One past the capacity, the nearest value that can never be a valid index.
  const uint32_t bad = KShmRingCapacity + 1;
  std::memcpy(static_cast<uint8_t*>(peer.Data()) + 4, &bad, 4);
  TPtr<TShmChannel> reader(new TShmChannel(TShmChannel::KIncoming, &empty, &store, name, false));
  ASSERT_TRUE(reader->OpenMapping());
  uint8_t buffer[64];
  // The reader must copy nothing and mark the direction broken; using the index unchecked would
  // read outside the ring.
  EXPECT_EQ(reader->ReadRing(buffer, sizeof buffer), 0);
  EXPECT_TRUE(reader->IsBroken());
}

TEST(TShmIPCChannelImpl, InProcessPairCarriesLongEmptyAndNonAsciiMessagesBothWays) {
  auto [server, client] = CreateShmIPCChannelPair();
  const TString data(u"data");
  const TString nonAscii = TString::FromUtf8("gr\xC3\xBC\xC3\x9F");
  TCollector atClient;
  TCollector atServer;
  atClient.Listen(*client, {data, TString(), nonAscii});
  atServer.Listen(*server, {data, TString(), nonAscii});
  const std::string big(20000, 'q');
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    // Indexes 3, 13, 23, 33 and 43 carry the 20000-byte payload, so long and short messages
    // alternate within one stream.
    const std::string payload = i % 10 == 3 ? big : "m" + std::to_string(i);
    server->Send(data, TString::FromUtf8StdString(payload));
    client->Send(data, TString::FromUtf8StdString(payload));
    expected.push_back("data|" + payload);
  }
  server->Send(TString(), TString());
  client->Send(nonAscii, nonAscii);
  // 50 numbered messages plus the one sent last in each direction, whose types and payloads differ
  // by side.
  PollFor(*client, atClient, 51);
  PollFor(*server, atServer, 51);
  ASSERT_EQ(atClient.messages.size(), 51u);
  ASSERT_EQ(atServer.messages.size(), 51u);
  // Covers the first 50 only, as expected holds no entry for the last message; that one is checked
  // separately below.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), atClient.messages.begin()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), atServer.messages.begin()));
  EXPECT_EQ(atClient.messages.back(), "|");
  EXPECT_EQ(atServer.messages.back(), "gr\xC3\xBC\xC3\x9F|gr\xC3\xBC\xC3\x9F");
}

TEST(TShmIPCChannelImpl, PendingCountOpenRulesAndSizeLimit) {
  TPtr<TShmIPCChannelImpl> unopened(CreateIPCChannel());
  EXPECT_EQ(unopened->GetPendingMessageCount(), 0);
  unopened->Send(TString(u"t"), TString(u"queued"));
  unopened->Send(TString(u"t"), TString(u"queued"));
  // Before Open there is nobody to send to, so the count covers messages waiting to go out. On the
  // open client below it covers messages that arrived but were not yet polled.
  EXPECT_EQ(unopened->GetPendingMessageCount(), 2);
  EXPECT_THROW(unopened->Open(TString(u"x"), 2), std::invalid_argument);

  auto [server, client] = CreateShmIPCChannelPair();
  EXPECT_THROW(server->Open(TString(u"again"), KIPCRoleServer), std::logic_error);
  server->Send(TString(u"t"), TString(u"1"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Only the count is read here, without Poll, so the message has to arrive in the background.
  while (client->GetPendingMessageCount() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client->GetPendingMessageCount(), 1);
  client->Poll();
  EXPECT_EQ(client->GetPendingMessageCount(), 0);
}

TEST(TShmIPCChannelImpl, ClientWithoutLiveServerFails) {
  const TString name = TString::FromUtf8StdString(UniqueName("kxnoserver"));
  TPtr<TShmIPCChannelImpl> lonely(CreateIPCChannel());
  try {
    lonely->Open(name, KIPCRoleClient);
    ADD_FAILURE() << "opened without a server";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Can't open out IPC Channel as client");
  }

  ChildProcess server;
  // A separate process is needed because the server must die by SIGKILL, which lets none of its
  // cleanup run.
  ASSERT_TRUE(server.Start({HelperPath("host_ipcpeer"), "serve", name.ToUtf8StdString()}));
  ASSERT_EQ(server.ReadLine(), "ready");
  const std::string object =
      "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name.ToUtf8StdString() + ".1";
  struct stat status {};
  ASSERT_EQ(stat(object.c_str(), &status), 0);
  // The object must be readable and writable by its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  server.Kill(SIGKILL);
  // Reaps the server, so that not even a zombie with its pid remains when the late client tries to
  // open the channel.
  server.Wait();
  TPtr<TShmIPCChannelImpl> late(CreateIPCChannel());
  EXPECT_THROW(late->Open(name, KIPCRoleClient), std::runtime_error);
}

TEST(TShmIPCChannelImpl, TwoProcessesExchangeAThousandMessagesEachWay) {
  const std::string name = UniqueName("kxpeer");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  const TString data(u"data");
  const TString nonAscii = TString::FromUtf8("gr\xC3\xBC\xC3\x9F");
  TCollector echoes;
  echoes.Listen(*server, {data, TString(), nonAscii});
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    std::string payload = "message " + std::to_string(i);
    TString type = data;
    // Twenty of the thousand payloads are long, each filled with a letter that depends on the
    // index (7 gives 'h'), so a mix-up between them would show. Index 500 is the empty message,
    // and 9, 109 and so on carry non-ASCII text.
    if (i % 50 == 7) {
      payload = std::string(20000, static_cast<char>('a' + i % 26));
    } else if (i == 500) {
      payload.clear();
      type = TString();
    } else if (i % 100 == 9) {
      payload = "caf\xC3\xA9 \xE2\x82\xAC";
      type = nonAscii;
    }
    // Sent before the client exists: they wait in the queue and the ring.
    server->Send(type, TString::FromUtf8StdString(payload));
    expected.push_back(type.ToUtf8StdString() + "|" + payload);
  }
  ChildProcess client;
  ASSERT_TRUE(client.Start({HelperPath("host_ipcpeer"), "echo", name, "1000"}));
  ASSERT_EQ(client.ReadLine(), "ready");
  PollFor(*server, echoes, 1000);
  EXPECT_EQ(echoes.messages.size(), 1000u);
  // Comparing inside EXPECT_TRUE reports a failure as a plain false instead of printing a thousand
  // messages, some of 20000 bytes.
  EXPECT_TRUE(echoes.messages == expected);
  server->Send(TString(u"bye"), TString());
  // The peer leaves its loop on "bye" and exits 0 only if it received exactly 1000 messages,
  // otherwise 3, so this checks the outgoing direction too.
  EXPECT_EQ(client.Wait(), 0);
  const std::string object = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name;
  // Destroying the server has to remove the names of both directions, ".1" and ".2"; the client
  // has already exited by now.
  server.Release();
  struct stat status {};
  EXPECT_NE(stat((object + ".1").c_str(), &status), 0);
  EXPECT_NE(stat((object + ".2").c_str(), &status), 0);
}

// Throws on the message "boom"; collects the others.
struct TThrower {
  std::vector<std::string> seen;
  static void SCall(void* context, const TString&, const TString& payload) {
    TThrower* const self = static_cast<TThrower*>(context);
    // Recorded before the throw, so the failing message shows up in the list as delivered.
    self->seen.push_back(payload.ToUtf8StdString());
    if (payload == TString(u"boom")) {
      throw std::runtime_error("listener failed");
    }
  }
};

TEST(TShmIPCChannelImpl, MessagesAfterAThrowingListenerComeWithTheNextPoll) {
  auto [server, client] = CreateShmIPCChannelPair();
  TThrower thrower;
  client->RegisterEventTypeListener(TString(u"t"), {&thrower, &TThrower::SCall});
  for (const char16_t* payload : {u"1", u"boom", u"2", u"3"}) {
    server->Send(TString(u"t"), TString(payload));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // All four must be waiting before the single Poll; otherwise the number left after the throw
  // would depend on timing.
  while (client->GetPendingMessageCount() < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THROW(client->Poll(), std::runtime_error);
  EXPECT_EQ(thrower.seen, (std::vector<std::string>{"1", "boom"}));
  // The message whose listener threw counts as consumed and is not delivered again; "2" and "3"
  // stay queued in order.
  EXPECT_EQ(client->GetPendingMessageCount(), 2);
  client->Poll();
  EXPECT_EQ(thrower.seen, (std::vector<std::string>{"1", "boom", "2", "3"}));
}

TEST(TShmIPCChannelImpl, TeardownReturnsAfterThePeerDied) {
  const std::string name = UniqueName("kxdead");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  ChildProcess client;
  ASSERT_TRUE(client.Start({HelperPath("host_ipcpeer"), "echo", name, "1"}));
  ASSERT_EQ(client.ReadLine(), "ready");
  client.Kill(SIGKILL);
  // Waits until the peer is really gone, so nothing can drain the ring during the sends below.
  client.Wait();
  // The ring fills with nobody reading: the writer thread ends up blocked in the handshake.
  for (int i = 0; i < 20; ++i) {
    server->Send(TString(u"data"), TString::FromUtf8StdString(std::string(20000, 'z')));
  }
  // Gives the writer thread time to get stuck before the teardown starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // There is no assertion after this: the test passes by returning, and a teardown that waited for
  // the dead peer would hang here.
  server.Release();
}

} // namespace
} // namespace kestrix::test
