// Fatal signals end the process with their log lines and exit code 1; in the main product the
// crash-dump stage writes exactly one dump with its header texts, removes an unused dump file on
// a clean shut-down and clears the empty dumps of earlier runs, never one of a process that runs.
#include "services/twostagesystemexceptionhandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/appinfo.h"
#include "core/errorcommon.h"
#include "core/threadkind.h"
#include "environment/bundle.h"
#include "environment/filetype.h"
#include "environment/pcappenv.h"
#include "tests/support/childcheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::ExpectInChildProcess;
using kestrix::test::ReadFile;
using kestrix::test::TempHome;
using kestrix::test::WriteFile;

namespace {

constexpr char kFatalLines[] =
    "Exception: Windows Exception\nException: Fatal Error: Unhandled exception\n";

// Faults that the sanitizers must not catch first: the processor itself has to raise them.
[[gnu::no_sanitize("address", "undefined", "thread")]] void WriteThroughNull() {
  *static_cast<volatile int*>(nullptr) = 1;
}

[[gnu::no_sanitize("undefined")]] int DivideByZero() {
  volatile int zero = 0;
  return 7 / zero;
}

// The updater's identity, the handling installed in batch mode.
void InstallAsUpdater() {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InstallSystemExceptionHandler(true);
}

// The main product's identity with its report folder in the test's home, the handling installed.
// The special directories are registered under the updater's identity (the main product's own
// registration needs an installed Resources folder), then the report folder is registered.
void InstallAsProduct() {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  TBundle::SGet(FourCharCode("apps"), 1, false);
  const std::string reports = std::string(std::getenv("HOME")) + "/Kivo Reports/Temp/";
  std::filesystem::create_directories(reports);
  TBundle::SRegister(FourCharCode("rtmp"), TBundle(TDirectory(TextFromOsPath(reports))), 1, {});
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Kivo", "1.0", "1.0", 1, 0));
  InstallSystemExceptionHandler(true);
  SetCrashDumpHeader(TString("0123456789abcdef"));
}

std::vector<std::string> DumpsBelow(const std::string& folder) {
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".dmp") {
      dumps.push_back(entry.path().string());
    }
  }
  return dumps;
}

// The streams of a dump file, by type; empty when the file is no dump.
std::vector<std::pair<uint32_t, std::string>> ReadDumpStreams(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<std::pair<uint32_t, std::string>> streams;
  const platform::CrashDumpPrologue expected;
  if (bytes.size() < sizeof expected || std::memcmp(bytes.data(), &expected, sizeof expected)) {
    return streams;
  }
  size_t at = sizeof expected;
  while (at + sizeof(platform::CrashDumpStreamHeader) <= bytes.size()) {
    platform::CrashDumpStreamHeader header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    if (header.size > bytes.size() - at) {
      return {};
    }
    streams.emplace_back(header.type, bytes.substr(at, header.size));
    at += header.size;
  }
  return streams;
}

using SystemExceptionDeathTest = testing::Test;

// The dump tests look at the files their child left in the test's home: the child is forked
// where it is needed, not re-executed (which would make a home of its own).
class CrashDumpStage : public testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  TempHome mHome;
};

TEST_F(SystemExceptionDeathTest, AnAccessViolationLogsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        InstallAsUpdater();
        WriteThroughNull();
      },
      testing::ExitedWithCode(1), kFatalLines);
}

TEST_F(SystemExceptionDeathTest, ADivisionByZeroLogsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        InstallAsUpdater();
        std::printf("%d\n", DivideByZero());
      },
      testing::ExitedWithCode(1), kFatalLines);
}

TEST_F(SystemExceptionDeathTest, AnAbortLogsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        InstallAsUpdater();
        std::raise(SIGABRT);
      },
      testing::ExitedWithCode(1), kFatalLines);
}

// Its constructor reaches its own pure virtual function through a plain member, while the
// object is still only a TPureCaller. The call goes through a member pointer the optimiser cannot
// see: a plain call it would bind to the one class that overrides the function, and never reach
// the pure one.
struct TPureCaller {
  TPureCaller() { CallHook(); }
  virtual ~TPureCaller() = default;
  void CallHook() {
    void (TPureCaller::*volatile hook)() = &TPureCaller::Hook;
    (this->*hook)();
  }
  virtual void Hook() = 0;
};

struct TPureCallee final : TPureCaller {
  void Hook() override {}
};

TEST_F(SystemExceptionDeathTest, APureVirtualCallLogsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        static kestrix::test::TStderrLog log;
        SetInstalledLogSink(&log);
        SetCurrentThreadKind(KGui);
        InstallAsUpdater();
        const TPureCallee callee;
      },
      testing::ExitedWithCode(1),
      "Exception: Handle Exception: Pure virtual call\n"
      "Exception: Fatal Error: Unhandled exception\n");
}

TEST(SystemExceptionHandling, TheUpdaterHasNoDumpStage) {
  TempHome home;
  ExpectInChildProcess([] {
    InstallAsUpdater();
    CHILD_EXPECT(!IsCrashDumpStageEnabled());
    CHILD_EXPECT(GetCrashDumpPath().Length() == 0);
    CHILD_EXPECT(GetActiveSystemExceptionHandler() != nullptr);
    CHILD_EXPECT(!HasOverrideSystemExceptionHandler());
  });
}

TEST(SystemExceptionHandling, OnlyFaultsAreCrashes) {
  const struct {
    int signal;
    bool crash;
  } cases[] = {{SIGSEGV, true}, {SIGBUS, true},   {SIGFPE, true},
               {SIGILL, false}, {SIGABRT, false}, {SIGTERM, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsCrashSignal(c.signal), c.crash) << c.signal;
  }
  EXPECT_FALSE(AreSystemExceptionsIgnored());
  {
    const TIgnoreSystemExceptionsScope outer;
    const TIgnoreSystemExceptionsScope inner;
    EXPECT_TRUE(AreSystemExceptionsIgnored());
  }
  EXPECT_FALSE(AreSystemExceptionsIgnored());
  EXPECT_TRUE(IsNoMessageLinePrompt(false, "a no message line prompt for x"));
  EXPECT_FALSE(IsNoMessageLinePrompt(true, "a no message line prompt for x"));
  EXPECT_FALSE(IsNoMessageLinePrompt(false, "a prompt"));
}

TEST_F(CrashDumpStage, TwoFaultingThreadsWriteExactlyOneDumpWithItsHeader) {
  EXPECT_EXIT(
      {
        InstallAsProduct();
        std::atomic<int> ready{0};
        auto fault = [&ready] {
          ready.fetch_add(1);
          while (ready.load() < 2) {
          }
          WriteThroughNull();
        };
        std::thread first(fault);
        std::thread second(fault);
        first.join();
        second.join();
      },
      testing::ExitedWithCode(1), "Exception: Windows Exception\n");
  const std::vector<std::string> dumps = DumpsBelow(mHome.Path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = std::filesystem::path(dumps[0]).filename().string();
  EXPECT_EQ(name.rfind("Kivo", 0), 0u) << name;
  EXPECT_NE(dumps[0].find("/Kivo Reports/Temp/"), std::string::npos) << dumps[0];
  const auto streams = ReadDumpStreams(dumps[0]);
  ASSERT_GE(streams.size(), 12u);
  const std::string expected[] = {"KestrixDmpVersion:2", "Anonymous UUID:0123456789abcdef",
                                  "KestrixAppName:Kivo", "KestrixAppVersion:1.0",
                                  "KestrixAppBuildTag:", "KestrixAppWordSize:64",
                                  "KestrixAppPid:",      "KestrixAppPlatform:Linux"};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(streams[i].first, platform::KCrashDumpHeaderStream + i);
    EXPECT_EQ(streams[i].second.back(), '\0');
    EXPECT_EQ(streams[i].second.rfind(expected[i], 0), 0u) << streams[i].second;
  }
  EXPECT_EQ(streams[8].first, platform::KCrashDumpSignalStream);
  platform::CrashDumpSignalRecord signal;
  ASSERT_EQ(streams[8].second.size(), sizeof signal);
  std::memcpy(&signal, streams[8].second.data(), sizeof signal);
  EXPECT_EQ(signal.signal, SIGSEGV);
  EXPECT_EQ(signal.address, 0u);
  EXPECT_EQ(streams[9].first, platform::KCrashDumpRegistersStream);
  EXPECT_EQ(streams[10].first, platform::KCrashDumpStackStream);
  EXPECT_GT(streams[10].second.size(), 0u);
  EXPECT_EQ(streams[11].first, platform::KCrashDumpMapsStream);
  EXPECT_NE(streams[11].second.find("[stack]"), std::string::npos);
}

TEST_F(CrashDumpStage, AFaultInAnIgnoringScopeWritesNoDump) {
  EXPECT_EXIT(
      {
        InstallAsProduct();
        const TIgnoreSystemExceptionsScope ignore;
        WriteThroughNull();
      },
      testing::ExitedWithCode(1), kFatalLines);
  const std::vector<std::string> dumps = DumpsBelow(mHome.Path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(ReadFile(dumps[0]).empty());
}

TEST_F(CrashDumpStage, AFatalErrorWithoutAFaultWritesADumpWithoutSignal) {
  EXPECT_EXIT(
      {
        InstallAsProduct();
        FatalError(TString("Stop"));
      },
      testing::ExitedWithCode(1), "");
  const std::vector<std::string> dumps = DumpsBelow(mHome.Path());
  ASSERT_EQ(dumps.size(), 1u);
  const auto streams = ReadDumpStreams(dumps[0]);
  ASSERT_EQ(streams.size(), 10u);
  EXPECT_EQ(streams[8].first, platform::KCrashDumpStackStream);
  EXPECT_EQ(streams[9].first, platform::KCrashDumpMapsStream);
}

TEST_F(CrashDumpStage, ACleanShutDownLeavesNoFileAndTheNextStartClearsEmptyDumps) {
  // A run that ended without shut-down and without a crash left its empty dump file.
  EXPECT_EXIT(
      {
        InstallAsProduct();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::vector<std::string> left = DumpsBelow(mHome.Path());
  ASSERT_EQ(left.size(), 1u);
  const std::string folder = std::filesystem::path(left[0]).parent_path().string();
  ASSERT_TRUE(WriteFile(folder + "/Kivo_written.dmp", "dump bytes"));
  std::filesystem::create_directory(folder + "/folder.dmp");
  ExpectInChildProcess([&] {
    InstallAsProduct();
    const std::string path = GetCrashDumpPath().ToUtf8StdString();
    CHILD_EXPECT(std::filesystem::exists(path));
    CHILD_EXPECT(!std::filesystem::exists(left[0]) || left[0] == path);
    CHILD_EXPECT(std::filesystem::exists(folder + "/Kivo_written.dmp"));
    CHILD_EXPECT(std::filesystem::is_directory(folder + "/folder.dmp"));
    RemoveCrashDumpStage();
    CHILD_EXPECT(!std::filesystem::exists(path));
  });
}

// Forks a child that runs `body` with its error output silenced and ends with exit code 0.
pid_t ForkChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    body();
    std::_Exit(0);
  }
  return pid;
}

int ExitCodeOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits at most 10 s for one byte from the descriptor.
bool ReadByte(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  return poll(&entry, 1, 10000) == 1 && read(fd, &byte, 1) == 1;
}

TEST_F(CrashDumpStage, InstancesOfOneSecondKeepTheirOwnDumpsAndNeverRemoveARunningOnes) {
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  // The first instance runs with its empty dump while a second one starts and crashes.
  const pid_t first = ForkChild([&] {
    InstallAsProduct();
    const std::string own = GetCrashDumpPath().ToUtf8StdString();
    // Exit code 3 (not the crash's 1) when its dump was removed under it.
    if (write(ready[1], "r", 1) != 1 || !ReadByte(go[0]) || !std::filesystem::exists(own)) {
      std::_Exit(3);
    }
    WriteThroughNull();
  });
  ASSERT_TRUE(ReadByte(ready[0]));
  EXPECT_EQ(ExitCodeOf(ForkChild([] {
              InstallAsProduct();
              WriteThroughNull();
            })),
            1);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(ExitCodeOf(first), 1);
  // A start right after the crashes keeps both dumps.
  EXPECT_EQ(ExitCodeOf(ForkChild([] {
              InstallAsProduct();
              RemoveCrashDumpStage();
            })),
            0);
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) {
    close(fd);
  }
  const std::vector<std::string> dumps = DumpsBelow(mHome.Path());
  ASSERT_EQ(dumps.size(), 2u);
  for (const std::string& dump : dumps) {
    const auto streams = ReadDumpStreams(dump);
    ASSERT_GE(streams.size(), 9u) << dump;
    EXPECT_EQ(streams[8].first, platform::KCrashDumpSignalStream) << dump;
  }
}

} // namespace
