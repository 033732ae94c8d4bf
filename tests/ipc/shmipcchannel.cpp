// The shared-memory channel: its queues, the in-process pair, and two real processes exchanging
// messages through the named objects, waiting for each other and tearing down.

#include "ipc/shmipcchannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sharedmem.h"
#include "ipc/shm/channelthread.h"
#include "ipc/shm/framecodec.h"
#include "ipc/shm/ring.h"
#include "ipc/shm/session.h"
#include "ipc/shm/spinbudget.h"
#include "platform/ostext.h"
#include "platform/sharedmemory.h"
#include "platform/thread.h"
#include "tests/ipc/shmfixtures.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

TEST(ShmIPCChannel, CountsTheBytesThatCrossTheRingAndKeepsClearedMessagesForTheOwner) {
  const TString payload = TString::FromUtf8("caf\xC3\xA9");
  TShmMessageQueue queue;
  queue.Push(TShmIPCChannelImpl::MakeMessage(1, TString(u"t"), payload));
  queue.Push(TShmIPCChannelImpl::MakeMessage(2, TString(), TString()));
  EXPECT_EQ(queue.Size(), 2);
  EXPECT_EQ(queue.Bytes(), 26 + 20);
  TShmQueuedMessage first;
  ASSERT_TRUE(queue.PopFront(first));
  EXPECT_EQ(first.size, 26u);
  EXPECT_EQ(queue.Bytes(), 20);
  // The queue shares the caller's string until the owner releases what was cleared.
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(queue.Bytes(), 0);
  queue.Retire(std::move(first));
  EXPECT_EQ(payload.Buffer()->refCount, 2);
  queue.ReleaseRetired();
  EXPECT_EQ(payload.Buffer()->refCount, 1);
}

TEST(ShmIPCChannel, InProcessPairCarriesLongEmptyAndNonAsciiMessagesBothWays) {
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
    const std::string payload = i % 10 == 3 ? big : "m" + std::to_string(i);
    server->Send(data, TString::FromUtf8StdString(payload));
    client->Send(data, TString::FromUtf8StdString(payload));
    expected.push_back("data|" + payload);
  }
  server->Send(TString(), TString());
  client->Send(nonAscii, nonAscii);
  PollFor(*client, atClient, 51);
  PollFor(*server, atServer, 51);
  ASSERT_EQ(atClient.messages.size(), 51u);
  ASSERT_EQ(atServer.messages.size(), 51u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), atClient.messages.begin()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), atServer.messages.begin()));
  EXPECT_EQ(atClient.messages.back(), "|");
  EXPECT_EQ(atServer.messages.back(), "gr\xC3\xBC\xC3\x9F|gr\xC3\xBC\xC3\x9F");
}

TEST(ShmIPCChannel, PendingCountOpenRulesAndSizeLimit) {
  TPtr<TShmIPCChannelImpl> unopened(CreateIPCChannel());
  EXPECT_EQ(unopened->GetPendingMessageCount(), 0);
  unopened->Send(TString(u"t"), TString(u"queued"));
  unopened->Send(TString(u"t"), TString(u"queued"));
  EXPECT_EQ(unopened->GetPendingMessageCount(), 2);
  EXPECT_THROW(unopened->Open(TString(u"x"), 2), std::invalid_argument);

  auto [server, client] = CreateShmIPCChannelPair();
  EXPECT_THROW(server->Open(TString(u"again"), KIPCRoleServer), std::logic_error);
  server->Send(TString(u"t"), TString(u"1"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->GetPendingMessageCount() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client->GetPendingMessageCount(), 1);
  client->Poll();
  EXPECT_EQ(client->GetPendingMessageCount(), 0);
}

TEST(ShmIPCChannel, ClientWithoutLiveServerFails) {
  const TString name = TString::FromUtf8StdString(UniqueName("kxnoserver"));
  TPtr<TShmIPCChannelImpl> lonely(CreateIPCChannel());
  try {
    lonely->Open(name, KIPCRoleClient);
    ADD_FAILURE() << "opened without a server";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Can't open out IPC Channel as client");
  }

  ChildProcess server;
  ASSERT_TRUE(server.Start({HelperPath("ipc_peer"), "serve", name.ToUtf8StdString()}));
  ASSERT_EQ(server.ReadLine(), "ready");
  const std::string object =
      "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name.ToUtf8StdString() + ".1";
  struct stat status {};
  ASSERT_EQ(stat(object.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  server.Kill(SIGKILL);
  server.Wait();
  TPtr<TShmIPCChannelImpl> late(CreateIPCChannel());
  EXPECT_THROW(late->Open(name, KIPCRoleClient), std::runtime_error);
  late.Release();
  // The client that gave up removed what the dead server left.
  EXPECT_EQ(ObjectsOf(name.ToUtf8StdString()), std::vector<std::string>());
}

// The size of a channel's mapping as /dev/shm shows it; 0 when there is none.
int64_t MappingSizeOf(const std::string& channel, int direction) {
  const std::string path = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + channel +
                           "." + std::to_string(direction);
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

TEST(ShmIPCChannel, PeersWhoseServerMadeRingsOfAnySizeExchangeMessagesAcrossTheWrap) {
  // The server's size holds for both sides: a server of an older build makes 8192 bytes.
  const struct {
    const char* what;
    uint32_t size;
    bool serverHere; // else the peer process serves and this one is the client
  } cases[] = {
      {"the peer serves with rings of 8192 bytes", KShmMappingSize, false},
      {"the peer serves with rings of the created size", KShmCreatedMappingSize, false},
      {"this process serves with rings of 8192 bytes", KShmMappingSize, true},
      {"this process serves with rings of 64 KiB", 64 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("sizes");
    const std::vector<std::string> payloads = {"short", std::string(c.size * 2 + 5, 'w'),
                                               std::string(1 << 20, 'm'),
                                               "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"};
    TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
    ChildProcess peer;
    if (c.serverHere) {
      channel->SetMappingSize(c.size);
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
      ASSERT_TRUE(StartEchoPeer(peer, name, "4"));
    } else {
      ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "host", name, "4", std::to_string(c.size)}));
      ASSERT_EQ(peer.ReadLine(), "ready");
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
    }
    EXPECT_EQ(MappingSizeOf(name, 1), c.size);
    EXPECT_EQ(MappingSizeOf(name, 2), c.size);
    TCollector echoes;
    echoes.Listen(*channel, {TString(u"data")});
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*channel, echoes, payloads));
    channel->Send(TString(u"bye"), TString());
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(ClosesWithinASlice(channel));
  }
}

TEST(ShmIPCChannel, TheMappingSizeIsCheckedAndFixedOnceOpen) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  EXPECT_THROW(channel->SetMappingSize(KShmMappingSize - 1), std::invalid_argument);
  EXPECT_THROW(channel->SetMappingSize(KShmMaxMappingSize + 1), std::invalid_argument);
  const std::string name = UniqueName("setsize");
  channel->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  EXPECT_EQ(MappingSizeOf(name, 1), KShmCreatedMappingSize);
  EXPECT_THROW(channel->SetMappingSize(KShmMappingSize), std::logic_error);
}

TEST(ShmIPCChannel, TwoProcessesExchangeAThousandMessagesEachWay) {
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
  ASSERT_TRUE(StartEchoPeer(client, name, "1000"));
  PollFor(*server, echoes, 1000);
  EXPECT_EQ(echoes.messages.size(), 1000u);
  EXPECT_TRUE(echoes.messages == expected);
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(client.Wait(), 0);
  const std::string object = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name;
  server.Release();
  struct stat status {};
  EXPECT_NE(stat((object + ".1").c_str(), &status), 0);
  EXPECT_NE(stat((object + ".2").c_str(), &status), 0);
}

// The client of a channel that keeps the strict handshake: its writer waits for the empty event
// before every ring write and signals store after it, its reader waits for the store event before
// every ring read and signals empty after it, whether or not bytes moved. A signal that does not
// come within ten seconds ends the write or the read, and so does the end of the client's minute
// (signals that keep coming while nothing moves), so that a missing one fails the test.
class TStrictClient {
public:
  explicit TStrictClient(const std::string& channel)
      : mMutexes(
            new TShmIPCChannelMutexes(KSyncPointOpenNamed, TString::FromUtf8StdString(channel))),
        mOut(new TShmChannel(TShmChannel::KOutgoing, &mMutexes->Empty(2), &mMutexes->Store(2),
                             "com.kestrix." + channel + ".2", false)),
        mIn(new TShmChannel(TShmChannel::KIncoming, &mMutexes->Empty(1), &mMutexes->Store(1),
                            "com.kestrix." + channel + ".1", false)) {}
  bool Open() { return mOut->OpenMapping() && mIn->OpenMapping(); }

  [[nodiscard]] bool Write(const TShmMessage& message) {
    for (size_t done = 0; done < message.size();) {
      if (IsPastTheEnd() || mOut->EmptyEvent().WaitFor(KSignalLimitMs) != KSyncPointSignaled) {
        return false;
      }
      done += static_cast<size_t>(
          mOut->WriteRing(message.data() + done, static_cast<int32_t>(message.size() - done)));
      mOut->StoreEvent().Signal();
    }
    return true;
  }
  // Reads until `count` whole frames arrived; their payloads in UTF-8.
  std::vector<std::string> Read(size_t count) {
    std::vector<uint8_t> bytes;
    std::vector<std::string> payloads;
    int32_t last = -1;
    while (payloads.size() < count) {
      uint8_t chunk[KShmRingCapacity];
      if (IsPastTheEnd() || mIn->StoreEvent().WaitFor(KSignalLimitMs) != KSyncPointSignaled) {
        break;
      }
      const int32_t got = mIn->ReadRing(chunk, KShmRingCapacity);
      mIn->EmptyEvent().Signal();
      bytes.insert(bytes.end(), chunk, chunk + got);
      while (bytes.size() >= 8) {
        uint32_t body = 0;
        std::memcpy(&body, bytes.data() + 4, 4);
        if (bytes.size() < 8 + body) {
          break;
        }
        const TShmMessage frame(bytes.begin(), bytes.begin() + 8 + body);
        bytes.erase(bytes.begin(), bytes.begin() + 8 + body);
        TString type;
        TString payload;
        if (TShmIPCChannelImpl::ParseMessage(frame, last, last, type, payload)) {
          payloads.push_back(payload.ToUtf8StdString());
        }
      }
    }
    return payloads;
  }

private:
  static constexpr uint32_t KSignalLimitMs = 10000;
  bool IsPastTheEnd() const { return std::chrono::steady_clock::now() > mEnd; }

  const std::chrono::steady_clock::time_point mEnd =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  TPtr<TShmIPCChannelMutexes> mMutexes;
  TPtr<TShmChannel> mOut;
  TPtr<TShmChannel> mIn;
};

TEST(ShmIPCChannel, APeerKeepingTheStrictHandshakeIsServedBothWays) {
  const std::string name = UniqueName("kxstrict");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector received;
  received.Listen(*server, {TString(u"t")});
  TStrictClient client(name);
  ASSERT_TRUE(client.Open());
  std::vector<std::string> payloads;
  for (int i = 0; i < 200; ++i) {
    payloads.push_back(i % 20 == 3 ? std::string(20000, static_cast<char>('a' + i % 26))
                                   : "m" + std::to_string(i));
  }
  std::vector<std::string> atClient;
  std::thread reader([&] { atClient = client.Read(payloads.size()); });
  std::thread writer([&] {
    for (size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_TRUE(client.Write(TShmIPCChannelImpl::BuildMessage(
          static_cast<int32_t>(i), TString(u"t"), TString::FromUtf8StdString(payloads[i]))))
          << i;
    }
  });
  for (const std::string& payload : payloads) {
    server->Send(TString(u"t"), TString::FromUtf8StdString(payload));
  }
  PollFor(*server, received, payloads.size());
  writer.join();
  reader.join();
  EXPECT_EQ(atClient, payloads);
  ASSERT_EQ(received.messages.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(received.messages[i], "t|" + payloads[i]);
  }
}

TEST(ShmIPCChannel, APeerKeepingTheStrictHandshakeReadsTheTailOfEachLongMessage) {
  // Each message is longer than the strict reader takes at a time and leaves it a short tail,
  // which its next read takes only after another store signal.
  const std::string name = UniqueName("kxtail");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TStrictClient client(name);
  ASSERT_TRUE(client.Open());
  for (int i = 0; i < 40; ++i) {
    const std::string payload(KShmRingCapacity + 100 * i, static_cast<char>('a' + i % 26));
    server->Send(TString(u"t"), TString::FromUtf8StdString(payload));
    ASSERT_TRUE(client.Read(1) == std::vector<std::string>{payload}) << i;
  }
}

// Throws on the message "boom"; collects the others.
struct TThrower {
  std::vector<std::string> seen;
  static void SCall(void* context, const TString&, const TString& payload) {
    TThrower* const self = static_cast<TThrower*>(context);
    self->seen.push_back(payload.ToUtf8StdString());
    if (payload == TString(u"boom")) {
      throw std::runtime_error("listener failed");
    }
  }
};

// Decodes the frames between the read and the write index of a mapping in /dev/shm with `struct`,
// one "sequence|type|payload" line each; a frame without the magic ends it with "bad magic". The
// capacity of the ring is the mapped size less 8.
constexpr const char* KPythonRingDecoder = R"(
import mmap, struct, sys
with open(sys.argv[1], 'rb') as f:
    ring = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
CAPACITY = len(ring) - 8
read, write = struct.unpack_from('<II', ring, 0)
if read <= write:
    data = ring[8 + read:8 + write]
else:
    data = ring[8 + read:8 + CAPACITY] + ring[8:8 + write]
out = sys.stdout.buffer
pos = 0
while pos + 8 <= len(data):
    magic, body = struct.unpack_from('<II', data, pos)
    if magic != 0x636F6D64:
        out.write(b'bad magic\n')
        break
    frame = data[pos:pos + 8 + body]
    if len(frame) < 8 + body:
        break
    sequence, l1 = struct.unpack_from('<iI', frame, 8)
    (l2,) = struct.unpack_from('<I', frame, 16 + l1)
    assert 20 + l1 + l2 == len(frame)
    out.write(b'%d|%s|%s\n' % (sequence, frame[16:16 + l1], frame[20 + l1:]))
    pos += len(frame)
)";

TEST(ShmIPCChannel, AnOutsideDecoderReadsTheFramesInTheServersRing) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "ring.py", KPythonRingDecoder));
  const std::string name = UniqueName("kxpython");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  const struct {
    TString type;
    std::string payload;
  } messages[] = {
      {TString(u"data"), "first"},
      {TString(), ""},
      {TString::FromUtf8("gr\xC3\xBC\xC3\x9F"), "caf\xC3\xA9 \xE2\x82\xAC"},
      {TString(u"data"), std::string(3000, 'x')},
  };
  std::string expected;
  int32_t sequence = 0;
  for (const auto& m : messages) {
    server->Send(m.type, TString::FromUtf8StdString(m.payload));
    expected +=
        std::to_string(++sequence) + "|" + m.type.ToUtf8StdString() + "|" + m.payload + "\n";
  }
  // No client reads: the writer thread leaves every frame in the ring.
  const std::string ring = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name + ".1";
  std::string decoded;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (decoded != expected && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(RunProgram({"/usr/bin/python3.11", folder / "ring.py", ring}, &decoded), 0);
  }
  EXPECT_EQ(decoded, expected);
}

// Plays the client's writer by hand on direction 2 of a live server: bytes go straight into the
// ring, followed by the store event.
class TRingForger {
public:
  explicit TRingForger(const std::string& channel)
      : mMapping(channel + ".2"), mStore(KSyncPointOpenNamed, channel + ".store.2") {}
  bool IsOpen() const { return mMapping.IsOpen() && mStore.IsValid(); }

  // The capacity of the server's ring.
  uint32_t Capacity() const { return mMapping.Size() - sizeof(TShmRingHeader); }
  // Appends the bytes (the test stays below the capacity, so nothing wraps) and signals.
  void Append(const TShmMessage& bytes) {
    const uint32_t write = Index(1).load();
    std::memcpy(Base() + sizeof(TShmRingHeader) + write, bytes.data(), bytes.size());
    SetWriteIndex(write + static_cast<uint32_t>(bytes.size()));
  }
  void SetWriteIndex(uint32_t index) {
    Index(1).store(index);
    mStore.Signal();
  }
  // Waits until the server's reader has taken everything written.
  bool AwaitRead() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Index(0).load() != Index(1).load()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

private:
  uint8_t* Base() const { return static_cast<uint8_t*>(mMapping.Data()); }
  std::atomic_ref<uint32_t> Index(int which) const {
    return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(Base())[which]);
  }

  TSharedMem mMapping;
  TSingleSyncPoint mStore;
};

TShmMessage Frame(int32_t sequence, const char16_t* payload) {
  return TShmIPCChannelImpl::BuildMessage(sequence, TString(u"t"), TString(payload));
}

TShmMessage WithWord(TShmMessage frame, size_t offset, uint32_t value) {
  std::memcpy(frame.data() + offset, &value, 4);
  return frame;
}

TEST(ShmIPCChannel, HostileFramesInTheRingAreDroppedWithoutLosingTheGoodOnes) {
  const std::string name = UniqueName("kxforged");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector received;
  received.Listen(*server, {TString(u"t")});
  TRingForger peer("com.kestrix." + name);
  ASSERT_TRUE(peer.IsOpen());

  // A header split across two reads.
  const TShmMessage split = Frame(1, u"split");
  peer.Append(TShmMessage(split.begin(), split.begin() + 5));
  ASSERT_TRUE(peer.AwaitRead());
  peer.Append(TShmMessage(split.begin() + 5, split.end()));
  // A bad magic, an old sequence number and L1 = 0xFFFFFFF8, each followed by a good frame.
  peer.Append(WithWord(Frame(2, u"bad magic"), 0, 0x636F6D65));
  peer.Append(Frame(3, u"after magic"));
  peer.Append(Frame(2, u"old number"));
  peer.Append(Frame(4, u"after old"));
  peer.Append(WithWord(Frame(5, u"wrapping L1"), 12, 0xFFFFFFF8));
  peer.Append(Frame(6, u"after L1"));
  ASSERT_TRUE(peer.AwaitRead());
  // A body over the limit: the bytes held are discarded, the next read starts a new header.
  peer.Append(WithWord(Frame(7, u"too long"), 4, KShmMaxBodyLength + 1));
  ASSERT_TRUE(peer.AwaitRead());
  peer.Append(Frame(8, u"after limit"));
  ASSERT_TRUE(peer.AwaitRead());
  // A write index beyond the capacity resets the ring; the next frame at its start is read.
  peer.SetWriteIndex(peer.Capacity() + 1);
  ASSERT_TRUE(peer.AwaitRead());
  peer.Append(Frame(9, u"after reset"));
  PollFor(*server, received, 6);
  EXPECT_EQ(received.messages,
            (std::vector<std::string>{"t|split", "t|after magic", "t|after old", "t|after L1",
                                      "t|after limit", "t|after reset"}));
  server.Release();
}

TEST(ShmIPCChannel, MessagesAfterAThrowingListenerComeWithTheNextPoll) {
  auto [server, client] = CreateShmIPCChannelPair();
  TThrower thrower;
  client->RegisterEventTypeListener(TString(u"t"), {&thrower, &TThrower::SCall});
  for (const char16_t* payload : {u"1", u"boom", u"2", u"3"}) {
    server->Send(TString(u"t"), TString(payload));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->GetPendingMessageCount() < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THROW(client->Poll(), std::runtime_error);
  EXPECT_EQ(thrower.seen, (std::vector<std::string>{"1", "boom"}));
  EXPECT_EQ(client->GetPendingMessageCount(), 2);
  client->Poll();
  EXPECT_EQ(thrower.seen, (std::vector<std::string>{"1", "boom", "2", "3"}));
}

TEST(ShmIPCChannel, TeardownReturnsAfterThePeerDied) {
  const std::string name = UniqueName("kxdead");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, "1"));
  client.Kill(SIGKILL);
  client.Wait();
  // The ring fills with nobody reading: the writer thread ends up blocked in the handshake.
  for (int i = 0; i < 20; ++i) {
    server->Send(TString(u"data"), TString::FromUtf8StdString(std::string(20000, 'z')));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ClosesWithinASlice(server));
}

TEST(ShmIPCChannel, AWaitGivesUpTheTextsOfTheMessagesSentBeforeItReads) {
  // An owner that answers long messages decodes the next one while it waits: the texts it sent
  // before are given up first, so that the next one reuses their memory.
  auto [server, client] = CreateShmIPCChannelPair();
  TCollector received;
  received.Listen(*client, {TString(u"data")});
  const TString text = TString::Repeat(300000, u'w');
  server->Send(TString(u"data"), text);
  PollFor(*client, received, 1);
  ASSERT_EQ(received.messages.size(), 1u);
  // The writer gives the message up as soon as its last bytes are in the ring; the wait then
  // releases it, though no message comes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.Buffer()->refCount != 1 && std::chrono::steady_clock::now() < end) {
    EXPECT_FALSE(server->WaitForMessage(1));
  }
  EXPECT_EQ(text.Buffer()->refCount, 1);
}

TEST(ShmIPCChannel, AWaitingOwnerWakesForEachAnswerAndGivesUpOnceThePeerDied) {
  const std::string name = UniqueName("kxwait");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector echoes;
  echoes.Listen(*server, {TString(u"data")});
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, "4"));
  // Short answers, and long ones that stream through the ring in many pieces.
  const std::vector<std::string> payloads = {"one", std::string(300000, 'x'), "three",
                                             std::string(KShmCreatedMappingSize * 2 + 5, 'y')};
  ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, echoes, payloads));
  client.Kill(SIGKILL);
  client.Wait();
  // The wait ends at its time limit at the latest (sooner when it finds the peer gone): against
  // a wait of that time on an event that nobody signals, measured beside it, as the machine's load
  // delays both alike.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->WaitForMessage(300));
  const int64_t waited = MillisecondsSince(start);
  EXPECT_LT(waited, 2 * MillisecondsToWaitOut(300)) << waited;
}

// Busy threads on the processors of the thread that makes them, until the object goes.
class TBusyThreads {
public:
  explicit TBusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
      mThreads.emplace_back([this] {
        uint64_t x = 1;
        while (!mStop.load(std::memory_order_relaxed)) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
        }
        mSink.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~TBusyThreads() {
    mStop.store(true);
    for (std::thread& thread : mThreads) {
      thread.join();
    }
  }
  TBusyThreads(const TBusyThreads&) = delete;
  TBusyThreads& operator=(const TBusyThreads&) = delete;

private:
  std::atomic<bool> mStop{false};
  std::atomic<uint64_t> mSink{0};
  std::vector<std::thread> mThreads;
};

// Holds the calling thread, and the threads and processes it starts, to the first two processors
// it may use, until the object goes.
class TTwoProcessors {
public:
  TTwoProcessors() : mAllowed(platform::GetCurrentThreadAffinity()) {
    uint64_t two = mAllowed & (mAllowed - 1);
    two = (mAllowed & ~two) | (two & (~two + 1));
    (void)platform::SetCurrentThreadAffinity(two != 0 ? two : mAllowed);
  }
  ~TTwoProcessors() { (void)platform::SetCurrentThreadAffinity(mAllowed); }
  TTwoProcessors(const TTwoProcessors&) = delete;
  TTwoProcessors& operator=(const TTwoProcessors&) = delete;

private:
  uint64_t mAllowed;
};

TEST(ShmIPCChannel, EachRoundTripAfterThePeersThreadsWentToSleepWakesThemBesideBusyThreads) {
  // Both processes share two processors with eight busy threads; before each round trip the
  // peer's owner and threads have gone to sleep. A sleep of either side runs out its slice with
  // the message it waits for at hand only when the peer, put off the processor between writing the
  // message and signalling it, still has its signal to give as the slice ends: on a machine that
  // also runs other such programs on these processors a few trips meet that, while a wake-up the
  // channel loses is lost at every trip.
  constexpr int KRoundTrips = 150;
  constexpr uint32_t KSignalsInFlight = KRoundTrips / 50;
  const TTwoProcessors placement;
  const std::string name = UniqueName("kxlatewake");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector echoes;
  echoes.Listen(*server, {TString(u"data")});
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, std::to_string(KRoundTrips).c_str()));
  {
    const TBusyThreads busy(8);
    for (int trip = 0; trip < KRoundTrips; ++trip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, echoes, {std::string(100, 'w')}));
    }
  }
  server->Send(TString(u"bye"), TString());
  const std::string said = client.ReadLine();
  unsigned clientLate = KRoundTrips;
  EXPECT_EQ(std::sscanf(said.c_str(), "late wakes %u", &clientLate), 1) << said;
  EXPECT_LE(clientLate, KSignalsInFlight);
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_LE(server->LateWakes(), KSignalsInFlight);
}

// Once armed, holds a channel's reader thread where it begins to move bytes (its move hook) until
// a thread sleeps on the channel's incoming store event, at most ten seconds, and tells whether one
// did.
class TReaderHold {
public:
  TCallback<void()> Hook() { return {this, &SHold}; }
  // Arms the hold for the next move of the channel whose objects are named `channel`.
  void Arm(const std::string& channel) {
    mStore = std::make_unique<TSingleSyncPoint>(KSyncPointOpenNamed, channel + ".store.2");
    mArmed.store(true);
  }
  // Waits until the thread is held (at most ten seconds); whether it is.
  bool AwaitHeld() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mHeld.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return mHeld.load();
  }
  bool SawASleeper() const { return mSawASleeper.load(); }

private:
  static void SHold(void* context) { static_cast<TReaderHold*>(context)->Hold(); }
  void Hold() {
    if (!mArmed.exchange(false)) {
      return;
    }
    mHeld.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mStore->Waiters() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    mSawASleeper.store(mStore->Waiters() > 0);
  }

  std::unique_ptr<TSingleSyncPoint> mStore;
  std::atomic<bool> mArmed{false};
  std::atomic<bool> mHeld{false};
  std::atomic<bool> mSawASleeper{false};
};

TEST(ShmIPCChannel, AnOwnerThatBeginsToWaitWhileTheReaderThreadMovesIsWokenWhenItStops) {
  // The reader thread is held where it begins to take a message until the owner, which began to
  // wait meanwhile, sleeps: the owner leaves the bytes to the thread, and the thread hands the
  // message on as it stops moving. Without that wake the owner would sleep out its slice with the
  // message at hand, which the count of late wakes shows whatever the machine's speed.
  const std::string name = UniqueName("kxhold");
  TReaderHold hold;
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->SetReaderMoveHook(hold.Hook());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector received;
  received.Listen(*server, {TString(u"t")});
  TRingForger peer("com.kestrix." + name);
  ASSERT_TRUE(peer.IsOpen());
  hold.Arm("com.kestrix." + name);
  peer.Append(Frame(1, u"held"));
  ASSERT_TRUE(hold.AwaitHeld());
  EXPECT_TRUE(server->WaitForMessage(10000));
  EXPECT_TRUE(hold.SawASleeper());
  EXPECT_EQ(server->LateWakes(), 0u);
  server->Poll();
  EXPECT_EQ(received.messages, std::vector<std::string>{"t|held"});
  server.Release();
}

// The kernel ids of this process's threads named `name`.
std::vector<uint64_t> ThreadsNamed(const std::string& name) {
  std::vector<uint64_t> ids;
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    char comm[32] = {};
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      continue;
    }
    const ssize_t got = read(fd, comm, sizeof(comm) - 1);
    close(fd);
    if (got > 0 && std::string(comm, static_cast<size_t>(got)) == name + "\n") {
      ids.push_back(std::stoull(entry->d_name));
    }
  }
  closedir(tasks);
  return ids;
}

// The nice value of the thread of kernel id `thread`.
int NiceOf(uint64_t thread) {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

TEST(ShmIPCChannel,
     TheThreadsAndAnOwnerAsleepInWaitForMessageRunInShortSlicesAndTheOwnersComesBackAlone) {
  // A woken thread with a slice shorter than the busy thread beside it takes the processor at
  // once; the owner's own slice comes back when its wait ends, and only the slice: a user's renice
  // of the owner while it slept stays.
  int probe = 0;
  std::thread([&probe] {
    probe = platform::SetCurrentThreadSlice(platform::GetThreadSlice());
  }).join();
  if (probe == EINVAL) {
    GTEST_SKIP() << "the system keeps no slice per thread";
  }
  const std::string name = UniqueName("kxslice");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  std::atomic<uint64_t> ownerId{0};
  std::atomic<bool> clientOpen{false};
  uint32_t ownBefore = 0;
  uint32_t ownAfter = 0;
  int niceAfter = 0;
  bool woken = false;
  std::thread owner([&] {
    TPtr<TShmIPCChannelImpl> client(CreateIPCChannel());
    client->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
    ownBefore = platform::GetThreadSlice();
    ownerId = platform::GetCurrentThreadId();
    clientOpen = true;
    woken = client->WaitForMessage(30000);
    ownAfter = platform::GetThreadSlice();
    niceAfter = NiceOf(platform::GetCurrentThreadId());
  });
  while (!clientOpen.load()) {
    std::this_thread::yield();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t asleep = 0;
  while ((asleep = platform::GetThreadSlice(ownerId.load())) != KShmWakeSliceUs &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Any user may lower a thread's priority of their own.
  const int reniced = std::min(NiceOf(ownerId.load()) + 3, 19);
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(ownerId.load()), reniced), 0);
  // Each thread asks for its slice once it runs.
  std::vector<uint32_t> threadSlices;
  while (threadSlices != std::vector<uint32_t>(4, KShmWakeSliceUs) &&
         std::chrono::steady_clock::now() < end) {
    threadSlices.clear();
    for (const uint64_t thread : ThreadsNamed("IPCThread")) {
      threadSlices.push_back(platform::GetThreadSlice(thread));
    }
  }
  server->Send(TString(u"data"), TString(u"wake"));
  owner.join();
  EXPECT_EQ(asleep, KShmWakeSliceUs);
  EXPECT_TRUE(woken);
  EXPECT_GT(ownBefore, KShmWakeSliceUs);
  EXPECT_EQ(ownAfter, ownBefore);
  EXPECT_EQ(niceAfter, reniced);
  EXPECT_EQ(threadSlices, std::vector<uint32_t>(4, KShmWakeSliceUs));
}

TEST(ShmIPCChannel, WhatIsLeftWhenAWaitEndsStreamsInWithoutTheOwner) {
  // Through the smallest ring the long message crosses in many pieces; the owner's wait ends with
  // the first message, and the reader thread, which stood aside during the wait, takes the rest.
  const std::string name = UniqueName("kxhandback");
  TCollector received;
  TPtr<TShmIPCChannelImpl> server = OpenSmallRingServer(name, received);
  ChildProcess peer;
  ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "send", name}));
  ASSERT_TRUE(server->WaitForMessage(10000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->GetPendingMessageCount() < 6 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server->GetPendingMessageCount(), 6);
  server->Poll();
  EXPECT_EQ(received.messages,
            (std::vector<std::string>{"data|m1", "data|m2", "data|m3", "data|m4", "data|m5",
                                      "data|" + std::string(200000, 'L')}));
  EXPECT_EQ(peer.ReadLine(), "sent");
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(ShmIPCChannel, QueuesStayBoundedWhenThePeerTakesNothing) {
  // Nobody reads: the writer's queue fills up to its bound, then Send refuses.
  const std::string lonely = UniqueName("bounded");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(lonely), KIPCRoleServer);
  const TString megabyte = TString::FromUtf8StdString(std::string(1 << 20, 'x'));
  int sent = 0;
  try {
    for (; sent < 1000; ++sent) {
      server->Send(TString(u"t"), megabyte);
    }
  } catch (const std::length_error&) {
  }
  EXPECT_GE(sent, KShmQueueByteLimit / (1 << 20) - 1);
  EXPECT_LE(sent, KShmQueueByteLimit / (1 << 20) + 1);
  EXPECT_TRUE(ClosesWithinASlice(server));

  // A peer floods a server that never polls: the reader stops at the bound and the peer's own
  // queue fills in turn.
  const std::string flooded = UniqueName("flooded");
  server = CreateIPCChannel();
  server->Open(TString::FromUtf8StdString(flooded), KIPCRoleServer);
  ChildProcess flood;
  ASSERT_TRUE(flood.Start({HelperPath("ipc_peer"), "flood", flooded}));
  // 64 MB cross the ring first, a ring's worth at a time: allow for a busy machine.
  const std::string full = flood.ReadLine(120000);
  ASSERT_EQ(full.rfind("full ", 0), 0u) << full;
  // The reader takes what the peer queued until its own queue is full, and then stops.
  const int32_t bound = static_cast<int32_t>(KShmQueueByteLimit / (1 << 20));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->GetPendingMessageCount() < bound - 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(server->GetPendingMessageCount(), bound - 1);
  EXPECT_LE(server->GetPendingMessageCount(), bound + 1);
  flood.Kill(SIGKILL);
  flood.Wait();
  // The close stops both threads within a slice and releases the messages the queue holds, which
  // takes what releasing as many texts of their size takes this process (measured beside it, as
  // the machine's load slows both alike).
  const int64_t release = MillisecondsToReleaseTexts(bound);
  const int64_t close = MillisecondsToClose(server);
  EXPECT_LT(close, KShmWaitSliceMs + 3 * std::max(release, MillisecondsToReleaseTexts(bound)));
}

} // namespace
} // namespace kestrix::test
