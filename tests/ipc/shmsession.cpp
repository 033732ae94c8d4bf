// The shared-memory channel's sessions: the session block, and clients that take the channel
// over, find a server still opening, or die in the middle of a message.

#include "ipc/shmipcchannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

TEST(ShmSession, EachSideSaysItReadsWholeAndAnOlderClientsSessionDoesNot) {
  const std::string name = "com.kestrix." + UniqueName("kxwhole") + ".session";
  TShmSession server;
  ASSERT_TRUE(server.Create(name));
  TShmSession client;
  ASSERT_TRUE(client.Open(name));
  // No client yet: the server's writer keeps answering each read.
  EXPECT_TRUE(client.PeerReadsWhole(true));
  EXPECT_FALSE(server.PeerReadsWhole(false));
  const uint32_t session = client.Begin();
  server.Accept(session);
  EXPECT_TRUE(server.PeerReadsWhole(false));
  // A client of an older build starts its session without the mark, over a mark of 0 as well.
  TSharedMem raw;
  ASSERT_TRUE(raw.Open(name));
  auto* const block = static_cast<TShmSessionBlock*>(raw.Data());
  for (const uint16_t left : {TShmSession::ReadsWholeMark(session), uint16_t{0}}) {
    std::atomic_ref<uint16_t>(block->clientReadsWhole).store(left);
    const uint32_t older = std::atomic_ref<uint32_t>(block->session).fetch_add(1) + 1;
    server.Accept(older);
    EXPECT_FALSE(server.PeerReadsWhole(false)) << left;
  }
  // Marks wrap without taking 0.
  EXPECT_EQ(TShmSession::ReadsWholeMark(0xFFFE), 0xFFFF);
  EXPECT_EQ(TShmSession::ReadsWholeMark(0xFFFF), 1);
  EXPECT_EQ(TShmSession::ReadsWholeMark(0xFFFFFFFF), 1);
}

TEST(ShmSession, ASecondClientTakesTheChannelOverAndStartsItsOwnSequence) {
  const TString name = TString::FromUtf8StdString(UniqueName("second"));
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(name, KIPCRoleServer);
  TCollector atServer;
  atServer.Listen(*server, {TString(u"t")});
  TPtr<TShmIPCChannelImpl> first(CreateIPCChannel());
  first->Open(name, KIPCRoleClient);
  for (const char16_t* payload : {u"a1", u"a2", u"a3"}) {
    first->Send(TString(u"t"), TString(payload));
  }
  PollFor(*server, atServer, 3);
  TPtr<TShmIPCChannelImpl> second(CreateIPCChannel());
  second->Open(name, KIPCRoleClient);
  // Its numbers start at 1 again, below those of the first client.
  second->Send(TString(u"t"), TString(u"b1"));
  second->Send(TString(u"t"), TString::FromUtf8StdString(std::string(30000, 'b')));
  second->Send(TString(u"t"), TString(u"b3"));
  EXPECT_THROW(first->Send(TString(u"t"), TString(u"a4")), std::runtime_error);
  PollFor(*server, atServer, 6);
  EXPECT_EQ(atServer.messages, (std::vector<std::string>{"t|a1", "t|a2", "t|a3", "t|b1",
                                                         "t|" + std::string(30000, 'b'), "t|b3"}));
  // The server's messages go to the second client alone.
  TCollector atFirst;
  TCollector atSecond;
  atFirst.Listen(*first, {TString(u"t")});
  atSecond.Listen(*second, {TString(u"t")});
  server->Send(TString(u"t"), TString(u"down"));
  PollFor(*second, atSecond, 1);
  first->Poll();
  EXPECT_EQ(atSecond.messages, std::vector<std::string>{"t|down"});
  EXPECT_EQ(atFirst.messages, std::vector<std::string>());
  for (TPtr<TShmIPCChannelImpl>* channel : {&first, &second, &server}) {
    EXPECT_TRUE(ClosesWithinASlice(*channel));
  }
  EXPECT_EQ(ObjectsOf(name.ToUtf8StdString()), std::vector<std::string>());
}

TEST(ShmSession, AClientThatFindsTheRingsOfAServerStillOpeningFindsItsSessionBlock) {
  // A client that opened the rings before the server made its session block would take the
  // server for one that knows only the rings, for as long as the channel lives: a later client
  // could not take the channel over from it, and each of its messages would wake its writer
  // thread. So a ring never exists without the session block, from the server's first step on.
  constexpr int KRounds = 20;
  int ringsAlone = 0;
  for (int round = 0; round < KRounds; ++round) {
    const std::string name = UniqueName("opening");
    const std::string objects = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name;
    std::atomic<bool> watching{true};
    std::atomic<bool> started{false};
    std::thread watcher([&] {
      struct stat status {};
      while (watching.load()) {
        started.store(true);
        if (stat((objects + ".1").c_str(), &status) == 0 &&
            stat((objects + ".session").c_str(), &status) != 0) {
          ++ringsAlone;
        }
      }
    });
    while (!started.load()) {
      std::this_thread::yield();
    }
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    watching.store(false);
    watcher.join();
    server.Release();
  }
  EXPECT_EQ(ringsAlone, 0) << "looks that found a ring without the session block";
}

TEST(ShmSession, AfterAClientDiedMidMessageTheNextClientsMessagesArriveWhole) {
  const struct {
    const char* what;
    uint32_t written;
    uint32_t announced;
  } cases[] = {
      {"half a header", 4, 0},
      {"a header and a little", 12, 1000},
      {"100 KB of a 200,000-byte message", 100000, 200000 - 8},
      {"a few bytes of 100 MB announced", 5000, 100000000},
      {"a header announcing more than the limit", 5000, KShmMaxBodyLength + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("cut");
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    TCollector received;
    received.Listen(*server, {TString(u"data")});
    ChildProcess dying;
    ASSERT_TRUE(dying.Start({HelperPath("ipc_peer"), "cut", name, std::to_string(c.written),
                             std::to_string(c.announced)}));
    ASSERT_EQ(dying.ReadLine(), "written");
    dying.Kill(SIGKILL);
    dying.Wait();
    ChildProcess next;
    ASSERT_TRUE(next.Start({HelperPath("ipc_peer"), "send", name}));
    ASSERT_EQ(next.ReadLine(), "sent");
    PollFor(*server, received, 6);
    EXPECT_EQ(received.messages,
              (std::vector<std::string>{"data|m1", "data|m2", "data|m3", "data|m4", "data|m5",
                                        "data|" + std::string(200000, 'L')}));
    server->Send(TString(u"bye"), TString());
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_TRUE(ClosesWithinASlice(server));
  }
}

} // namespace
} // namespace kestrix::test
