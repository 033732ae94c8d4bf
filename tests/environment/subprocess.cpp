// Sub-processes: a real child started with an argument vector, watched, lowered in priority (its
// nice value read from /proc), ended and reaped; children that end on their own, that cannot
// start, and that outlive their object.
#include "environment/subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/subprocess.h"
#include "tests/environment/streamtest.h"
#include "tests/support/environment.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using namespace test::streamnames;

// A script that records its arguments, one a line, in "<script>.args", then sleeps for
// $KX_SLEEP seconds as the same process.
class SubProcessTest : public testing::Test {
protected:
  void SetUp() override {
    // The arguments go to a temporary name and are then renamed, so a test that polls for
    // "child.args" never reads a half-written file. `exec` puts sleep in the shell's place under
    // the same pid; without it, ending the child would leave a separate sleep running.
    ASSERT_TRUE(WriteFile(folder / "child",
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                          "mv \"$0.args.tmp\" \"$0.args\"\nexec sleep \"${KX_SLEEP:-60}\"\n"));
    ASSERT_EQ(chmod((folder / "child").c_str(), 0700), 0);
  }

  // Creating the object starts nothing and accepts a file that does not exist; such a failure
  // shows only after Start, as pid 0.
  TPtr<TSubProcess> Create(const char* name = "child") {
    return TSubProcess::SCreate(FileIn(folder, name), 0);
  }

  // The recorded arguments, once the child has written them.
  std::string RecordedArguments() {
    // Polls every 10 ms, for about 5 seconds at most. If the file never appears, the read below
    // still runs and the caller's comparison reports the failure.
    for (int i = 0; i < 500 && !FileExists(folder / "child.args"); ++i) {
      usleep(10000);
    }
    return ReadFile(folder / "child.args");
  }

  static bool FileExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
  }

  // Whether /proc still shows the process (a zombie counts).
  static bool ProcessExists(int32_t pid) { return FileExists("/proc/" + std::to_string(pid)); }

  // Waits until /proc no longer shows the process.
  static bool Vanishes(int32_t pid) {
    for (int i = 0; i < 500 && ProcessExists(pid); ++i) {
      usleep(10000);
    }
    return !ProcessExists(pid);
  }

  static int NiceOf(int32_t pid) {
    // -100 lies outside the nice range of -20 to 19, so it can only mean that the value could not
    // be read.
    int nice = -100;
    EXPECT_EQ(platform::ReadProcessNice(pid, &nice), 0);
    return nice;
  }

  // `log` must be declared before `sink`, which takes its address; destruction in reverse order
  // then removes the sink first.
  TempFolder folder;
  test::TRecordingLog log;
  test::TSinkScope sink{&log};
};

TEST_F(SubProcessTest, StartedWatchedLoweredEndedAndReaped) {
  const TPtr<TSubProcess> process = Create();
  TBaseTypeList<TString> arguments;
  // These values would change if the arguments were joined into one command line or passed through
  // a shell: quotes, a closing backslash, a space, an empty text and a command substitution.
  for (const char* argument : {"a \"b\" c", "C:\\dir\\", "x y", "", "$(id)", "'"}) {
    arguments.Append(TString::FromUtf8(argument));
  }
  process->SetArguments(arguments);
  process->Start(false);
  const int32_t pid = process->GetPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(RecordedArguments(), "a \"b\" c\nC:\\dir\\\nx y\n\n$(id)\n'\n")
      << "every argument arrives whole and unchanged";
  EXPECT_TRUE(process->IsRunning());

  // The indexes run upwards because an ordinary user may raise a nice value but usually not lower
  // it again. Indexes 1 and 2 share the value 10.
  const struct {
    int32_t index;
    int nice;
  } priorities[] = {{0, 0}, {1, 10}, {2, 10}, {4, 19}};
  for (const auto& p : priorities) {
    process->SetPriority(p.index);
    EXPECT_EQ(NiceOf(pid), p.nice) << p.index;
  }
  const std::string pidText = std::to_string(pid);
  EXPECT_EQ(log.MessagesOn("Kivo"),
            (std::vector<std::string>{"Set process priority 0 for pid " + pidText,
                                      "Set process priority 1 for pid " + pidText,
                                      "Set process priority 2 for pid " + pidText,
                                      "Set process priority 4 for pid " + pidText}));

  // Terminate also waits for the child, so /proc is checked at once, without polling. It resets
  // the pid to 0, and a second call finds nothing to end.
  process->Terminate();
  EXPECT_FALSE(process->IsRunning());
  EXPECT_EQ(process->GetPid(), 0);
  EXPECT_FALSE(ProcessExists(pid)) << "ended and reaped, no zombie";
  process->Terminate();
  EXPECT_EQ(process->GetPid(), 0);
}

TEST_F(SubProcessTest, ChildThatEndsIsReapedByIsRunning) {
  // Must be set before Start, since the child takes its environment from this process when it is
  // started.
  const test::EnvironmentScope quick{{"KX_SLEEP", "0"}};
  const TPtr<TSubProcess> process = Create();
  process->SetArguments(TBaseTypeList<TString>());
  process->Start(true);
  const int32_t pid = process->GetPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(RecordedArguments(), "\n") << "no arguments: printf prints one empty line";
  bool running = true;
  // The repeated IsRunning call is what collects the ended child; the loop stops at its first
  // false.
  for (int i = 0; i < 500 && (running = process->IsRunning()); ++i) {
    usleep(10000);
  }
  EXPECT_FALSE(running);
  EXPECT_EQ(process->GetPid(), pid) << "the id stays known after the end";
  EXPECT_FALSE(ProcessExists(pid));
  process->SetPriority(4);
  EXPECT_EQ(log.MessagesOn("Kivo").back(), "Failed to set process priority 4 for pid " +
                                               std::to_string(pid) +
                                               " (errno: " + std::to_string(ESRCH) + ")")
      << "a reaped child's id is not used again";
  process->Terminate();
  EXPECT_EQ(process->GetPid(), 0);
}

TEST_F(SubProcessTest, FailedStartLeavesNoProcess) {
  ASSERT_TRUE(WriteFile(folder / "not-a-program", "data"));
  for (const char* name : {"missing", "not-a-program"}) {
    const TPtr<TSubProcess> process = Create(name);
    process->Start(true);
    EXPECT_EQ(process->GetPid(), 0) << name;
    EXPECT_FALSE(process->IsRunning()) << name;
    // To the system call, pid 0 means the calling process. The ESRCH message expected below shows
    // that the object refuses instead of lowering the priority of the test itself.
    process->SetPriority(1);
    process->Terminate();
  }
  EXPECT_EQ(log.MessagesOn("Kivo").front(),
            "Failed to set process priority 1 for pid 0 (errno: " + std::to_string(ESRCH) + ")");
}

TEST_F(SubProcessTest, ReleasedObjectLeavesTheChildRunningAndItIsReapedLater) {
  const test::EnvironmentScope shortSleep{{"KX_SLEEP", "0.5"}};
  int32_t pid = 0;
  {
    const TPtr<TSubProcess> process = Create();
    process->Start(false);
    // Copied out because the object is gone after this block, while its child is still to be
    // watched.
    pid = process->GetPid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_NE(NiceOf(pid), -100) << "still running after its object went";
  // An ended child stays in /proc as a zombie until someone waits for it, so its disappearance
  // proves that it was reaped without its object.
  EXPECT_TRUE(Vanishes(pid)) << "reaped once it ended";
}

TEST_F(SubProcessTest, RestartHandsTheFirstChildToTheBackgroundWaiter) {
  const test::EnvironmentScope shortSleep{{"KX_SLEEP", "0.3"}};
  const TPtr<TSubProcess> process = Create();
  process->Start(false);
  const int32_t first = process->GetPid();
  // The second Start replaces the pid in the object, so Terminate below reaches only the second
  // child. The first sleeps out its 0.3 seconds and must be reaped elsewhere.
  process->Start(false);
  const int32_t second = process->GetPid();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(Vanishes(first));
  process->Terminate();
  EXPECT_FALSE(ProcessExists(second));
}

} // namespace
} // namespace kestrix
