// What the shared-memory channel knows of its peer and the names it uses: a peer that shrinks the
// shared memory, dies, stops or pauses in the middle of a message, and names others hold.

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

// A server of a fresh name in this process, its "data" messages collected and the log recorded.
struct TWatchedServer {
  explicit TWatchedServer(const char* stem) : name(UniqueName(stem)), server(CreateIPCChannel()) {
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    received.Listen(*server, {TString(u"data")});
  }
  std::vector<std::string> Logged() const { return log.MessagesOn("IPCChannel"); }

  TRecordingLog log;
  const TSinkScope sink{&log};
  const std::string name;
  TPtr<TShmIPCChannelImpl> server;
  TCollector received;
};

// Sends and waits until the peer's state is `state` or ten seconds passed; a refused send is
// what a detached channel answers.
void DriveUntil(TShmIPCChannelImpl& channel, TShmPeerState state, size_t payloadBytes) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel.PeerState() != state && std::chrono::steady_clock::now() < end) {
    try {
      channel.Send(TString(u"data"), TString::FromUtf8StdString(std::string(payloadBytes, 's')));
    } catch (const std::runtime_error&) {
    }
    (void)channel.WaitForMessage(50);
    channel.Poll();
  }
}

// Waits until the channel's peer state is `state` or ten seconds passed, as an owner that has
// nothing to send does.
void WaitForPeerState(TShmIPCChannelImpl& channel, TShmPeerState state) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel.PeerState() != state && std::chrono::steady_clock::now() < end) {
    (void)channel.WaitForMessage(50);
    channel.Poll();
  }
}

TEST(ShmPeerWatch, APeerThatShrinksTheSharedMemoryIsRefusedWhileThisProcessGoesOn) {
  const struct {
    const char* object;
    const char* size;
    size_t payloadBytes; // of what this side sends meanwhile
  } cases[] = {
      {"1", "0", 100},       // the ring this side writes, emptied
      {"1", "4096", 300000}, // the same cut to its first page; a long message runs past it
      {"2", "0", 100},       // the ring this side reads
      {"2", "4096", 100},    // the same cut to its first page, which the peer never writes past
      {"session", "0", 100}, // the session block
      // Events, found at their next use: the store events of both directions, and the empty
      // event this side waits for once the ring it writes is full.
      {"store.1", "0", 100},
      {"store.2", "0", 100},
      {"empty.1", "0", 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " to " + c.size);
    TWatchedServer watched("kxshrink");
    TPtr<TShmIPCChannelImpl>& server = watched.server;
    const TCollector& received = watched.received;
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "shrink", watched.name, c.object, c.size}));
    PollFor(*server, received, 1);
    ASSERT_EQ(received.messages, std::vector<std::string>{"data|before"});
    server->Send(TString(u"go"), TString());
    ASSERT_EQ(peer.ReadLine(), "shrunk");

    DriveUntil(*server, KShmPeerRefused, c.payloadBytes);
    EXPECT_EQ(server->PeerState(), KShmPeerRefused);
    EXPECT_THROW(server->Send(TString(u"data"), TString(u"after")), std::runtime_error);
    // Each wait waits out its time for the next client, instead of ending at once for ever.
    const auto start = std::chrono::steady_clock::now();
    for (int wait = 0; wait < 3; ++wait) {
      EXPECT_FALSE(server->WaitForMessage(KShmWaitSliceMs / 2));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(3 * (KShmWaitSliceMs / 2)));
    EXPECT_EQ(received.messages, std::vector<std::string>{"data|before"});
    EXPECT_TRUE(AnyHolds(watched.Logged(), "smaller"))
        << ::testing::PrintToString(watched.Logged());
    peer.Kill(SIGKILL);
    peer.Wait();
    // The server left what the peer spoiled: a later client finds it under the next name.
    ChildProcess later;
    ASSERT_TRUE(StartEchoPeer(later, watched.name, "1"));
    WaitForPeerState(*server, KShmPeerPresent);
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, received, {"later"}));
    server->Send(TString(u"bye"), TString());
    EXPECT_EQ(later.Wait(), 0);
    EXPECT_TRUE(ClosesWithinASlice(server));
  }
}

TEST(ShmPeerWatch, APeerThatDiesIsReportedToTheSendsAndWaitsOfEitherSide) {
  for (const bool serverHere : {true, false}) {
    SCOPED_TRACE(serverHere ? "the client died" : "the server died");
    const std::string name = UniqueName("kxgone");
    TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
    ChildProcess peer;
    TCollector echoes;
    echoes.Listen(*channel, {TString(u"data")});
    if (serverHere) {
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
      EXPECT_EQ(channel->PeerState(), KShmPeerAwaited);
      ASSERT_TRUE(StartEchoPeer(peer, name, "1"));
      ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*channel, echoes, {"alive"}));
    } else {
      ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "serve", name}));
      ASSERT_EQ(peer.ReadLine(), "ready");
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
    }
    EXPECT_EQ(channel->PeerState(), KShmPeerPresent);

    // The peer dies during the wait, which ends once the death is noticed: before its time limit,
    // which a wait that missed the death would run out.
    constexpr uint32_t KLimitMs = 30000;
    std::thread killer([&peer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peer.Kill(SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel->WaitForMessage(KLimitMs));
    EXPECT_LT(MillisecondsSince(start), KLimitMs);
    killer.join();
    peer.Wait();
    EXPECT_EQ(channel->PeerState(), KShmPeerGone);
    if (serverHere) {
      // Kept for the next client, as before the first one came.
      EXPECT_NO_THROW(channel->Send(TString(u"data"), TString(u"later")));
    } else {
      EXPECT_THROW(channel->Send(TString(u"data"), TString(u"lost")), std::runtime_error);
    }
    EXPECT_TRUE(ClosesWithinASlice(channel));
    EXPECT_EQ(ObjectsOf(name), std::vector<std::string>());
  }
}

TEST(ShmPeerWatch, AMessageOfAPeerKilledHalfWayIsDroppedOnceItsDeathIsNoticed) {
  TWatchedServer watched("kxhalf");
  TPtr<TShmIPCChannelImpl>& server = watched.server;
  ChildProcess dying;
  ASSERT_TRUE(dying.Start({HelperPath("ipc_peer"), "cut", watched.name, "3000", "90000"}));
  ASSERT_EQ(dying.ReadLine(), "written");
  WaitForPeerState(*server, KShmPeerPresent);
  dying.Kill(SIGKILL);
  dying.Wait();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AnyHolds(watched.Logged(), "left in the middle of a message") &&
         std::chrono::steady_clock::now() < end) {
    (void)server->WaitForMessage(50);
  }
  EXPECT_EQ(server->PeerState(), KShmPeerGone);
  EXPECT_TRUE(AnyHolds(watched.Logged(), "left in the middle of a message"))
      << ::testing::PrintToString(watched.Logged());
  server->Poll();
  EXPECT_EQ(watched.received.messages, std::vector<std::string>());
  EXPECT_TRUE(ClosesWithinASlice(server));
}

TEST(ShmPeerWatch, AMessageOfAPeerStoppedHalfWayPastTheStallLimitArrivesWhenItRunsAgain) {
  // The peer's Send returned; the process stops (a debugger, a machine that swaps) while the
  // message crosses rings of the smallest size, for longer than the stall limit.
  TRecordingLog log;
  const TSinkScope sink{&log};
  const std::string name = UniqueName("kxstop");
  TCollector received;
  TPtr<TShmIPCChannelImpl> server = OpenSmallRingServer(name, received);
  ChildProcess peer;
  constexpr size_t KBytes = 1000000;
  ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "stop", name, std::to_string(KBytes)}));
  ASSERT_EQ(peer.ReadLine(), "stopping");
  const auto resume = std::chrono::steady_clock::now() + KShmStalledTransferMs +
                      std::chrono::milliseconds(3 * KShmWaitSliceMs);
  while (std::chrono::steady_clock::now() < resume) {
    (void)server->WaitForMessage(100);
    server->Poll();
  }
  EXPECT_EQ(received.messages.size(), 0u);
  EXPECT_EQ(server->PeerState(), KShmPeerPresent);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.messages.size() < 2 && std::chrono::steady_clock::now() < end) {
    peer.Kill(SIGCONT);
    (void)server->WaitForMessage(100);
    server->Poll();
  }
  ASSERT_EQ(received.messages.size(), 2u) << ::testing::PrintToString(log.MessagesOn("IPCChannel"));
  EXPECT_EQ(received.messages[0], "data|" + std::string(KBytes, 'S'));
  EXPECT_EQ(received.messages[1], "data|after");
  EXPECT_FALSE(AnyHolds(log.MessagesOn("IPCChannel"), "in the middle of a message"));
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(ShmPeerWatch, APeerWithoutTheHoldersLockThatPausesInsideAMessageIsNotJudgedGone) {
  // The peer maps the ring as the documented format allows, without the lock by which a peer
  // that dies is told from one that lives: its pauses, each longer than a wait slice, are no death.
  TWatchedServer watched("kxpause");
  ChildProcess peer;
  const std::string pause = std::to_string(2 * KShmWaitSliceMs);
  ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "pause", watched.name, "300000", "3", pause}));
  ASSERT_EQ(peer.ReadLine(), "written");
  PollFor(*watched.server, watched.received, 2);
  ASSERT_EQ(watched.received.messages.size(), 2u) << ::testing::PrintToString(watched.Logged());
  EXPECT_EQ(watched.received.messages[0], "data|" + std::string(300000, 'P'));
  EXPECT_EQ(watched.received.messages[1], "data|after");
  EXPECT_FALSE(AnyHolds(watched.Logged(), "in the middle of a message"))
      << ::testing::PrintToString(watched.Logged());
  EXPECT_NE(watched.server->PeerState(), KShmPeerGone);
  peer.Kill(SIGKILL);
  peer.Wait();
}

TEST(ShmPeerWatch, AServerWhoseNamesAreAllTakenFailsAndSaysWhy) {
  // Mappings of this user that others may read cannot be used: each name is passed over.
  const std::string name = UniqueName("kxtaken");
  std::vector<std::string> taken;
  for (uint32_t candidate = 0; candidate < KShmNameCandidates; ++candidate) {
    taken.push_back(platform::SharedMemoryPosixName(
        MakeShmObjectName(TString::FromUtf8StdString(name), candidate) + ".1",
        platform::SharedNamespace::Mapping));
    ASSERT_NO_FATAL_FAILURE(MakeForeignObject(taken.back(), 0644));
  }
  TRecordingLog log;
  {
    const TSinkScope sink{&log};
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    EXPECT_THROW(server->Open(TString::FromUtf8StdString(name), KIPCRoleServer),
                 std::runtime_error);
  }
  const std::vector<std::string> lines = log.MessagesOn("IPCChannel");
  for (uint32_t candidate = 0; candidate < KShmNameCandidates; ++candidate) {
    EXPECT_TRUE(AnyHolds(lines, MakeShmObjectName(TString::FromUtf8StdString(name), candidate) +
                                    ": name passed over: a ring"))
        << candidate << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(AnyHolds(lines, "none of the 8 names")) << ::testing::PrintToString(lines);
  std::vector<std::string> left = ObjectsOf(name);
  for (const std::string& posixName : taken) {
    EXPECT_EQ(shm_unlink(posixName.c_str()), 0) << posixName;
    left.erase(std::remove(left.begin(), left.end(), posixName.substr(1)), left.end());
  }
  EXPECT_EQ(left, std::vector<std::string>());
}

TEST(ShmPeerWatch, NamesThatAnotherUserHoldsArePassedOverAndBothSidesMeetAtTheNext) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can act as another user";
  }
  constexpr uid_t KNobody = 65534;
  struct TSquat {
    const char* suffix; // after "com.kestrix.<name>"
    platform::SharedNamespace space;
  };
  using platform::SharedNamespace;
  const std::vector<std::vector<TSquat>> cases = {
      {{".1", SharedNamespace::Mapping}},
      {{".session", SharedNamespace::Mapping}},
      {{".store.2", SharedNamespace::Event}},
      // The next name taken as well: the third is used.
      {{".empty.1", SharedNamespace::Event}, {" 1.2", SharedNamespace::Mapping}},
  };
  for (const std::vector<TSquat>& squats : cases) {
    SCOPED_TRACE(squats.back().suffix);
    const std::string name = UniqueName("kxsquat");
    std::vector<std::string> squatted;
    for (const TSquat& squat : squats) {
      squatted.push_back(platform::SharedMemoryPosixName(
          MakeShmObjectName(TString::FromUtf8StdString(name)) + squat.suffix, squat.space));
      ASSERT_NO_FATAL_FAILURE(MakeForeignObject(squatted.back(), 0600, KNobody));
    }
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    TCollector echoes;
    echoes.Listen(*server, {TString(u"data")});
    ChildProcess client;
    ASSERT_TRUE(StartEchoPeer(client, name, "2"));
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, echoes, {"over", "gr\xC3\xBC\xC3\x9F"}));
    server->Send(TString(u"bye"), TString());
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_TRUE(ClosesWithinASlice(server));
    std::vector<std::string> left = ObjectsOf(name);
    for (const std::string& posixName : squatted) {
      EXPECT_EQ(shm_unlink(posixName.c_str()), 0) << posixName;
      left.erase(std::remove(left.begin(), left.end(), posixName.substr(1)), left.end());
    }
    EXPECT_EQ(left, std::vector<std::string>());
  }
}

} // namespace
} // namespace kestrix::test
