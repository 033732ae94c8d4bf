// The in-memory log: keeping lines from every thread and the replay into a new log.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/string.h"
#include "core/threadkind.h"
#include "tests/support/recordinglog.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

using test::RunOnThreadOfKind;
using test::TRecordingLog;

// The modes are set as Quiet, then Debug, but are expected as Debug, then Quiet: the replay hands
// them on by name, not in the order they were set. Lines keep the order in which they were logged.
TEST(AInMemoryLog, ReplayHandsOnSuspensionTimestampsModesAndLinesInOrder) {
  AInMemoryLog memory;
  TRecordingLog target;
  RunOnThreadOfKind(KGui, [&] {
    memory.SetChannelMode(TString("Quiet"), 2);
    memory.SetChannelMode(TString("Debug"), 1);
    memory.SuspendWriting(false);
    memory.SuspendWriting(false);
    memory.SetTimestamps(false);
    memory.Log(TString("Init"), TString("first"));
    memory.Log("Quiet", "second");
    memory.ReplayInto(target);
  });

  // The first two suspensions are those counted by the memory log. The third belongs to the replay
  // itself and is paired with the resume after the closing line, so the target stays suspended
  // twice, as the memory log was. That log ends with no lines and a count of 0.
  const std::vector<std::string> expected = {
      "suspend",      "suspend",       "timestamps off",
      "mode Debug=1", "mode Quiet=2",  "suspend",
      "Init: first",  "Quiet: second", "InMemoryLog: Writing log messages from memory done",
      "resume",       "flush",
  };
  EXPECT_EQ(target.Events(), expected);
  EXPECT_TRUE(memory.CopyLines().empty());
  EXPECT_EQ(memory.GetSuspendCount(), 0);
}

TEST(AInMemoryLog, ReplayOfAnEmptyLogWritesNoClosingLineAndDoesNotFlush) {
  AInMemoryLog memory;
  TRecordingLog target;
  RunOnThreadOfKind(KGui, [&] {
    memory.SuspendWriting(false);
    memory.SetChannelMode(TString("Profile"), 1);
    memory.ReplayInto(target);
  });
  // The single suspension is the one handed on. With no line to write, the replay adds no suspend
  // and resume pair of its own.
  const std::vector<std::string> expected = {"suspend", "timestamps on", "mode Profile=1"};
  EXPECT_EQ(target.Events(), expected);
}

TEST(AInMemoryLog, ReplayedModesFollowTheThreadRuleOfTheTarget) {
  AInMemoryLog memory;
  TRecordingLog target;
  RunOnThreadOfKind(KGui, [&] { memory.SetChannelMode(TString("Quiet"), 2); });
  RunOnThreadOfKind(0, [&] { memory.ReplayInto(target); });
  // The recording target notes the call for the mode, yet its table of modes stays empty because
  // the replay ran on a thread of kind 0 instead of KGui.
  EXPECT_EQ(target.Events(), (std::vector<std::string>{"timestamps on", "mode Quiet=2"}));
  EXPECT_TRUE(target.CopyChannelModes().empty());
}

TEST(AInMemoryLog, ASecondReplayHandsOnNothingButFlagsAndModes) {
  AInMemoryLog memory;
  memory.Log(TString("Init"), TString("once"));
  memory.SuspendWriting(false);
  TRecordingLog first;
  memory.ReplayInto(first);
  TRecordingLog second;
  memory.ReplayInto(second);
  // The first replay took both the line and the suspension with it, and no mode was set, so the
  // timestamp flag is all that remains to hand on.
  EXPECT_EQ(second.Events(), std::vector<std::string>{"timestamps on"});
}

TEST(AInMemoryLog, KeepsLinesOfEveryThreadWhateverItsKind) {
  AInMemoryLog memory;
  RunOnThreadOfKind(0, [&] { memory.Log(TString("A"), TString("no kind")); });
  RunOnThreadOfKind(KAudio, [&] { memory.Log(TString("B"), TString("audio")); });
  RunOnThreadOfKind(KGui, [&] { memory.Log(TString("C"), TString("gui")); });
  const std::vector<AInMemoryLog::TLineEntry> lines = memory.CopyLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, TString("no kind"));
  EXPECT_EQ(lines[1].message, TString("audio"));
  EXPECT_EQ(lines[2].message, TString("gui"));
}

TEST(AInMemoryLog, ThreadsLoggingAtOnceLoseNoLine) {
  constexpr int KThreads = 8;
  constexpr int KLinesPerThread = 2000;
  AInMemoryLog memory;
  std::vector<std::thread> threads;
  for (int t = 0; t < KThreads; ++t) {
    threads.emplace_back([&memory, t] {
      const TString channel("Channel");
      for (int i = 0; i < KLinesPerThread; ++i) {
        memory.Log(channel, TString::FromInt(t * KLinesPerThread + i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::vector<int> nextOfThread(KThreads, 0);
  const std::vector<AInMemoryLog::TLineEntry> lines = memory.CopyLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(KThreads * KLinesPerThread));
  for (const AInMemoryLog::TLineEntry& line : lines) {
    const int value = line.message.ToInt();
    const int thread = value / KLinesPerThread;
    // Lines of different threads may mix freely, but within one thread the remainders must count
    // up from 0 without a gap. Together with the total of 16000 lines this rules out lost,
    // repeated and reordered lines.
    EXPECT_EQ(value % KLinesPerThread, nextOfThread[thread]++);
  }
}

} // namespace
} // namespace kestrix
