// The external sub-process: orphaned copies of the executable ended before the start, other
// processes left alone, the log lines in order, and the released child reaped. Copies of
// /bin/sleep stand in for a helper executable.

#include "host/externalsubprocess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pythonapphelper.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix::test {
namespace {

// Adds log capture and /proc lookups to the base fixture, which supplies the sleep copies and the
// calls that start them. The tests compare the captured lines as one whole vector, so an extra,
// missing or reordered log line fails them.
class ExternalSubProcess : public SleepCopiesTest {
protected:
  // Waits up to ten seconds until the condition holds.
  template <class F> static bool Within10s(F condition) {
    // The condition is tested before each 10 ms sleep, so one that already holds returns at once;
    // 1000 rounds make up the ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // Whether the process no longer exists, not even as a zombie.
  static bool IsGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
  static std::string ExecutableOf(pid_t pid) {
    std::error_code error;
    // The error_code overload returns an empty path when the process has vanished, so polling
    // callers see a mismatch instead of an exception.
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  }
  static TBaseTypeList<TString> Arguments(const char* argument) {
    TBaseTypeList<TString> arguments;
    arguments.Append(TString::FromUtf8(argument));
    return arguments;
  }
  static TFileDesc File(const std::string& path) {
    return TFileDesc::SFromPath(TString::FromUtf8(path.c_str()));
  }
  std::vector<std::string> Lines() { return mLog.MessagesOn("ExternalSubProcess"); }

  TRecordingLog mLog;
  // Declared after mLog so that it is destroyed first, while the log it points to still exists.
  TSinkScope mSink{&mLog};
};

TEST_F(ExternalSubProcess, OrphanIsKilledBeforeTheStartWhileOtherProcessesAreLeft) {
  // The waitpid calls on the orphans below work only on children of this process, so orphans have
  // to be reparented here when their starter ends.
  const SubreaperScope subreaper;
  const pid_t orphan = StartOrphan(mFirst);
  const pid_t elsewhere = StartOrphan(mSecond);
  // A copy whose parent, a shell, lives on.
  ChildProcess shell;
  // The argument after the command string becomes $0, so the shell runs the copy in the
  // background, prints its pid and stays alive in wait as its parent.
  ASSERT_TRUE(shell.Start({"/bin/sh", "-c", "\"$0\" 60 & echo $!; wait", mFirst}));
  const pid_t parented = std::stoi(shell.ReadLine());
  mStarted.push_back(parented);
  // The pid can be printed before the forked child has executed the copy; until then its
  // executable is still the shell.
  ASSERT_TRUE(Within10s([&] { return ExecutableOf(parented) == mFirst; }));

  TPtr<TExternalSubProcess> process(new TExternalSubProcess(File(mFirst), Arguments("60")));
  EXPECT_EQ(process->GetRunningPids(), std::vector<int32_t>{orphan});
  EXPECT_TRUE(IsExecutableRunning(TString::FromUtf8(mFirst.c_str())));
  process->Start();
  const int32_t started = process->GetPid();
  ASSERT_GT(started, 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Detected running instance of:" + mName +
                                                   ". Going to kill pid:" + std::to_string(orphan),
                                               "Going to start:" + mName,
                                               "Started with pid: " + std::to_string(started)}));
  int status = 0;
  ASSERT_EQ(waitpid(orphan, &status, 0), orphan);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With WNOHANG, 0 means the child exists and has not ended. The shell's child is not ours to
  // wait for, hence the signal 0 probe on the next line.
  EXPECT_EQ(waitpid(elsewhere, nullptr, WNOHANG), 0);
  EXPECT_EQ(kill(parented, 0), 0);
  EXPECT_EQ(ExecutableOf(started), mFirst);

  // Released, the child runs on; once it ends it is reaped without us.
  process = nullptr;
  EXPECT_EQ(kill(started, 0), 0);
  kill(started, SIGKILL);
  // A zombie keeps its /proc entry, so this holds only once something has reaped the child.
  EXPECT_TRUE(Within10s([&] { return IsGone(started); }));
}

TEST_F(ExternalSubProcess, CopyWhoseParentLivesIsNotRunningAsAnOrphan) {
  StartChild(mFirst);
  TPtr<TExternalSubProcess> process(new TExternalSubProcess(File(mFirst), Arguments("60")));
  EXPECT_TRUE(process->GetRunningPids().empty());
  EXPECT_FALSE(IsExecutableRunning(TString::FromUtf8(mFirst.c_str())));
  EXPECT_FALSE(IsExecutableRunning(TString()));
}

TEST_F(ExternalSubProcess, MissingExecutableOrAFolderOfItsNameIsLoggedAndNothingStarts) {
  std::filesystem::create_directory(mFolder / "a/Kestrix Helper");
  const TDirectory folder = File(mFolder / "a").GetDirectory();
  for (const std::string name : {"missing", "Kestrix Helper"}) {
    SCOPED_TRACE(name);
    mLog.Clear();
    TPtr<TExternalSubProcess> process(new TExternalSubProcess(
        TFileDesc(folder, TString::FromUtf8(name.c_str())), Arguments("60")));
    process->Start();
    // Setting a priority with no child running must add no line to the log compared below.
    process->SetPriority(4);
    EXPECT_EQ(process->GetPid(), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Going to start:" + name,
                                                 "binary not found:" + mFolder / ("a/" + name)}));
  }
}

} // namespace
} // namespace kestrix::test
