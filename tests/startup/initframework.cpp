// The framework start-up and shut-down: the updater's road up to the start-up in a fresh process
// (its report in the in-memory log, the reserve, the registered services), the terminate and
// out-of-memory stops, the range constants and the shut-down's steps.
#include "startup/framework.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/options.h"
#include "core/platformstartup.h"
#include "environment/filecomparator.h"
#include "environment/pcappenv.h"
#include "library/filesystem.h"
#include "library/folderproperties.h"
#include "library/metadatareader.h"
#include "services/executors.h"
#include "services/filelog.h"
#include "tests/support/childcheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer a failed allocation returns null, as the C library's does, instead
// of ending the process inside the sanitizer: the out-of-memory path is what a test checks.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

using namespace kestrix;
using kestrix::test::ExpectInChildProcess;
using kestrix::test::TempHome;
using kestrix::test::TSinkScope;
using kestrix::test::TStderrLog;

namespace {

// Steps 1 to 6 of the updater's road: identity, environment, options with batch mode and the
// assert mode, platform layer, the log without a file.
void RunRoadToTheLog() {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  TOptionRegistry::SInit();
  TOptionRegistry::SSetOption(TOption("BatchMode"));
  TOptionRegistry::SSetOption(TOption("SetAssertMode", "LogAndAbort"));
  InitPlatformLayer();
  InitLog(false);
}

std::vector<std::string> InitLines() {
  std::vector<std::string> lines;
  for (const AInMemoryLog::TLineEntry& line : AInMemoryLog::SGet().CopyLines()) {
    if (line.channel == TString("Init")) {
      lines.push_back(line.message.ToUtf8StdString());
    }
  }
  return lines;
}

bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST(InitFramework, TheRoadWritesTheReportAndRegistersTheServices) {
  TempHome home;
  ExpectInChildProcess([] {
    RunRoadToTheLog();
    InitFramework();
    const std::vector<std::string> lines = InitLines();
    CHILD_EXPECT(lines.size() >= 12u);
    const char* const report[] = {
        "Version: 'Updater 1\\.0 Build: .*'    '[0-9]+'",
        "BuildRevisions: [0-9a-f]{40}",
        "Commit ID: '[0-9a-f]{40}'",
        "OS: 'Linux .*'",
        "BuildType: 'Release'",
        "Pid: '[0-9]+'",
        "CPU Brand String: '.*'",
        "CPU Count: '[1-9][0-9]*'",
        "Physical RAM: [0-9.]+ .*",
        "Address Space: [0-9.]+ .*",
        "64-bit Edition",
    };
    for (size_t i = 0; i < std::size(report); ++i) {
      CHILD_EXPECT_EQ(Matches(lines[i], report[i]) ? report[i] : lines[i], report[i]);
    }
    // No display here: the disk lines follow, the root file system first.
    CHILD_EXPECT(Matches(lines[11], "Disk / [0-9.]+ .* free of [0-9.]+ .*"));
    for (size_t i = 11; i < lines.size(); ++i) {
      CHILD_EXPECT_EQ(Matches(lines[i], "Disk /.*") ? "Disk" : lines[i], "Disk");
    }
    TMetadataReader* const reader = FindMetadataReader(66);
    CHILD_EXPECT(reader != nullptr);
    for (const int32_t kind : {68, 67, 69}) {
      CHILD_EXPECT(FindMetadataReader(kind) == reader);
    }
    CHILD_EXPECT(FindMetadataReader(65) == nullptr);
    CHILD_EXPECT(TFileComparator::SFind(0) != nullptr);
    int32_t counts[4];
    CountEmergencyReserveBlocks(counts);
    CHILD_EXPECT_EQ(counts[0], 21845);
    CHILD_EXPECT_EQ(counts[1], 1285);
    CHILD_EXPECT_EQ(counts[2], 40);
    CHILD_EXPECT_EQ(counts[3], 2);
    ReleaseEmergencyReserve();
    CountEmergencyReserveBlocks(counts);
    CHILD_EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 0);
  });
}

TEST(InitFramework, TheRangeConstantsHaveTheirBitPatterns) {
  EXPECT_NO_THROW(CheckRangeConstants());
  EXPECT_EQ(FloatMin, -FloatMax);
  EXPECT_EQ(DoubleMin, -DoubleMax);
  EXPECT_EQ(FloatInvalid, std::numeric_limits<float>::max());
  EXPECT_EQ(DoubleInvalid, std::numeric_limits<double>::max());
  EXPECT_LT(FloatMax, FloatInvalid);
  EXPECT_LT(DoubleMax, DoubleInvalid);
}

TEST(ExitFramework, ReleasesTheExecutorsAndEmptiesTheReaderRegistry) {
  TempHome home;
  ExpectInChildProcess([] {
    RunRoadToTheLog();
    InitFramework();
    const TPtr<TExecutors> before = LExecutors::SGet();
    ExitFramework();
    CHILD_EXPECT(LExecutors::SGet().Get() != before.Get());
    for (const int32_t kind : {66, 67, 68, 69}) {
      CHILD_EXPECT(FindMetadataReader(kind) == nullptr);
    }
    // The registry stays usable.
    RegisterFolderMetadataReader();
    CHILD_EXPECT(FindMetadataReader(66) != nullptr);
  });
}

TEST(InitFramework, TheFolderReaderAnswersThroughTheLibraryFileSystem) {
  TempHome home;
  ExpectInChildProcess([&home] {
    RunRoadToTheLog();
    InitFramework();
    const TFileDesc folder(TDirectory(TString::FromUtf8StdString(home.Path())), TString());
    TMetadataReadResult changes;
    ReadMetadataForPath(changes, folder);
    TMetadataReadResult expected = FolderPropertiesToChangeSet(folder, TFolderInfo());
    expected.SetScannerVersion(1);
    CHILD_EXPECT(changes == expected);
    CHILD_EXPECT(changes.GetScannerVersion() == 1);
    CHILD_EXPECT(changes.GetFileType() == 66);
  });
}

// The messages logged on the channel, from the in-memory log.
std::vector<std::string> LinesOn(const char* channel) {
  std::vector<std::string> lines;
  for (const AInMemoryLog::TLineEntry& line : AInMemoryLog::SGet().CopyLines()) {
    if (line.channel == TString(channel)) {
      lines.push_back(line.message.ToUtf8StdString());
    }
  }
  return lines;
}

TEST(ExitFramework, AFailingLibraryShutdownIsLoggedAndTheLaterStepsStillRun) {
  TempHome home;
  ExpectInChildProcess([&home] {
    RunRoadToTheLog();
    InitFramework();
    // A library file system on a database that refuses every write: its close-time clean-up
    // throws.
    const TFileDesc file(TDirectory(TString::FromUtf8StdString(home.Path())), TString("files.db"));
    TPtr<TFileDatabase> database = new TFileDatabase(true, true);
    database->Open(file);
    database = new TFileDatabase(false, true);
    database->Open(file);
    database->Execute("PRAGMA query_only = 1");
    TFileSystem::SSet(new LFileSystem(database.Get()));
    const TPtr<TExecutors> before = LExecutors::SGet();
    ExitFramework();
    const std::vector<std::string> exitLines = LinesOn("Exit");
    CHILD_EXPECT_EQ(exitLines.size(), 1u);
    CHILD_EXPECT(exitLines[0].find("readonly") != std::string::npos);
    // The steps around the shut-down ran: the executors before it, the reader registry after it.
    CHILD_EXPECT(LExecutors::SGet().Get() != before.Get());
    CHILD_EXPECT(FindMetadataReader(66) == nullptr);
  });
}

using InitFrameworkDeathTest = testing::Test;

TEST_F(InitFrameworkDeathTest, AnUncaughtExceptionEndsWithOne) {
  TempHome home;
  EXPECT_EXIT(
      {
        RunRoadToTheLog();
        InitFramework();
        TStderrLog log;
        TSinkScope sink(&log);
        // Thrown out of a function that may throw nothing: the run time's terminate follows.
        []() noexcept { TException::SThrow(TLocalizedText("Nobody catches this")); }();
      },
      testing::ExitedWithCode(1), "FatalError: Uncaught exception\n");
}

uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void PrintReserve() {
  int32_t counts[4];
  CountEmergencyReserveBlocks(counts);
  std::fprintf(stderr, "reserve %d %d %d %d\n", counts[0], counts[1], counts[2], counts[3]);
}

// Runs out of address space after the start-up, under a limit of 64 MiB above what is mapped.
void RunOutOfMemory() {
  RunRoadToTheLog();
  InitFramework();
  static TStderrLog log;
  SetInstalledLogSink(&log);
  SetBeforeTerminateHook(&PrintReserve);
  rlimit limit{};
  limit.rlim_cur = MappedBytes() + (uint64_t{64} << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    _exit(3);
  }
  for (int32_t i = 0; i < 100000; ++i) {
    static_cast<volatile char*>(AllocateMemory(1 << 20))[0] = 1;
  }
  _exit(4);
}

TEST_F(InitFrameworkDeathTest, RunningOutOfMemoryFreesTheReserveLogsMemoryAndEndsWithOne) {
  TempHome home;
  EXPECT_EXIT(RunOutOfMemory(), testing::ExitedWithCode(1),
              "MemoryUsage: V: [^\n]*\n(.|\n)*reserve 0 0 0 0\n");
}

} // namespace
