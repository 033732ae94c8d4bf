// What the shared-memory channel's test programs share: collecting messages, channel names of
// this test run, the echo peer, the objects a channel leaves, and frames made by hand. Included by
// the programs of tests/ipc only.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/syncpoint.h"
#include "ipc/shmipcchannel.h"
#include "tests/support/childprocess.h"
#include "tests/support/sharedobjects.h"

// The helpers stay in an unnamed namespace, as in each program before: the channel's UniqueName
// adds this run's tag to the one of the shared test support, which a qualified call still finds.
namespace kestrix::test {
namespace {

// Collects every message of the registered types as "<type>|<payload>" (UTF-8).
struct TCollector {
  std::vector<std::string> messages;
  static void SCollect(void* context, const TString& type, const TString& payload) {
    static_cast<TCollector*>(context)->messages.push_back(type.ToUtf8StdString() + "|" +
                                                          payload.ToUtf8StdString());
  }
  void Listen(TIPCChannel& channel, const std::vector<TString>& types) {
    for (const TString& type : types) {
      channel.RegisterEventTypeListener(type, {this, &SCollect});
    }
  }
};

// Polls until `count` messages were collected or ten seconds passed.
inline void PollFor(TIPCChannel& channel, const TCollector& collector, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (collector.messages.size() < count && std::chrono::steady_clock::now() < end) {
    channel.Poll();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Sends each payload as a "data" message and waits for the peer's echo of it before the next.
inline void ExpectEchoes(TShmIPCChannelImpl& channel, const TCollector& echoes,
                         const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) {
    const size_t before = echoes.messages.size();
    channel.Send(TString(u"data"), TString::FromUtf8StdString(payload));
    while (echoes.messages.size() == before) {
      ASSERT_TRUE(channel.WaitForMessage(10000)) << payload.size();
      channel.Poll();
    }
    ASSERT_EQ(echoes.messages.back(), "data|" + payload);
  }
}

// Whether any of the logged `lines` holds `text`.
inline bool AnyHolds(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// A channel name of this test run; the tag lets the end-of-label check find what was left.
inline std::string UniqueName(const char* stem) {
  static int counter = 0;
  return std::string(KESTRIX_TEST_SHM_TAG) + "-" + test::UniqueName(stem) + "-" +
         std::to_string(++counter);
}

// The entries of /dev/shm that belong to the channel: its mappings, session block and events,
// under its name and the names it passes over to.
inline std::vector<std::string> ObjectsOf(const std::string& channel) {
  std::vector<std::string> found;
  DIR* const folder = opendir("/dev/shm");
  if (folder == nullptr) {
    return found;
  }
  const std::string part = "com.kestrix." + channel;
  while (const dirent* const entry = readdir(folder)) {
    const std::string entryName = entry->d_name;
    const size_t at = entryName.find(part);
    if (at != std::string::npos && at + part.size() < entryName.size() &&
        (entryName[at + part.size()] == '.' || entryName[at + part.size()] == ' ')) {
      found.push_back(entryName);
    }
  }
  closedir(folder);
  return found;
}

// Starts the helper that answers `messages` messages on channel `name` as its client; success once
// it says it is ready.
inline testing::AssertionResult StartEchoPeer(ChildProcess& peer, const std::string& name,
                                              const char* messages) {
  if (!peer.Start({HelperPath("ipc_peer"), "echo", name, messages})) {
    return testing::AssertionFailure() << "the echo peer did not start";
  }
  const std::string line = peer.ReadLine();
  if (line != "ready") {
    return testing::AssertionFailure() << "the echo peer said \"" << line << "\"";
  }
  return testing::AssertionSuccess();
}

// Opens a server of the channel with rings of the smallest size, through which a long message
// crosses in many pieces; its "data" messages go to `received`.
inline TPtr<TShmIPCChannelImpl> OpenSmallRingServer(const std::string& name, TCollector& received) {
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->SetMappingSize(KShmMappingSize);
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  received.Listen(*server, {TString(u"data")});
  return server;
}

// The milliseconds since `start`.
inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Releases the channel; the milliseconds it took.
template <class TChannel> int64_t MillisecondsToClose(TPtr<TChannel>& channel) {
  const auto start = std::chrono::steady_clock::now();
  channel.Release();
  return MillisecondsSince(start);
}

// The milliseconds a wait of `milliseconds` on an event that nobody signals takes this process.
inline int64_t MillisecondsToWaitOut(uint32_t milliseconds) {
  TSingleSyncPoint event(KSyncPointUnnamed, std::string());
  const auto start = std::chrono::steady_clock::now();
  (void)event.WaitFor(milliseconds);
  return MillisecondsSince(start);
}

// The milliseconds this process takes to close a server that no client ever reached: its two
// threads wait on their events, and the close wakes and joins them and unmaps and removes the rings
// and the session block, as any close does.
inline int64_t MillisecondsToCloseAnIdleServer() {
  TPtr<TShmIPCChannelImpl> idle(CreateIPCChannel());
  idle->Open(TString::FromUtf8StdString(UniqueName("kxidle")), KIPCRoleServer);
  return MillisecondsToClose(idle);
}

// Releases the channel and checks that the close returned within a wait slice of the channel's
// threads (KShmWaitSliceMs, the longest a thread waits before it looks whether it must stop) and
// what closing an idle server takes this process, measured before and after the close, as the
// machine's load slows both alike.
template <class TChannel> testing::AssertionResult ClosesWithinASlice(TPtr<TChannel>& channel) {
  const int64_t before = MillisecondsToCloseAnIdleServer();
  const int64_t close = MillisecondsToClose(channel);
  const int64_t idle = std::max(before, MillisecondsToCloseAnIdleServer());
  if (close < KShmWaitSliceMs + 3 * idle) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "the close took " << close << " ms; closing an idle server took " << idle << " ms";
}

// The milliseconds this process takes to release `count` texts of 2^20 units.
inline int64_t MillisecondsToReleaseTexts(int32_t count) {
  std::vector<TString> texts;
  for (int32_t i = 0; i < count; ++i) {
    texts.push_back(TString::Repeat(1 << 20, u'x'));
  }
  const auto start = std::chrono::steady_clock::now();
  texts.clear();
  return MillisecondsSince(start);
}

// A frame with these bytes as its event type and payload, well-formed UTF-8 or not.
inline TShmMessage RawFrame(int32_t sequence, const std::string& type, const std::string& payload) {
  TShmMessage frame(20 + type.size() + payload.size());
  const uint32_t words[] = {KShmMessageMagic,
                            static_cast<uint32_t>(12 + type.size() + payload.size()),
                            static_cast<uint32_t>(sequence), static_cast<uint32_t>(type.size())};
  const uint32_t payloadLength = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data(), words, sizeof words);
  std::memcpy(frame.data() + 16, type.data(), type.size());
  std::memcpy(frame.data() + 16 + type.size(), &payloadLength, 4);
  std::memcpy(frame.data() + 20 + type.size(), payload.data(), payload.size());
  return frame;
}

} // namespace
} // namespace kestrix::test
