#include "core/systeminfo.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "tests/support/childprocess.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::CommandOutput;

// The value of a "Name:   1234 kB" line of a /proc file, in bytes.
uint64_t ProcKilobytes(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

TEST(SystemInfo, MemoryProcessorsAndPageSizeAgreeWithTheSystem) {
  uint64_t totalPhysical = 0;
  uint64_t totalVirtual = 0;
  GetTotalMemory(totalPhysical, totalVirtual);
  EXPECT_EQ(totalPhysical, ProcKilobytes("/proc/meminfo", "MemTotal"));
  EXPECT_GE(totalVirtual, uint64_t{1} << 40);

  const int32_t nproc = std::atoi(CommandOutput("nproc").c_str());
  ASSERT_GT(nproc, 0);
  EXPECT_EQ(GetProcessorCount(), std::min(nproc, 32));
  EXPECT_EQ(GetPageSize(), std::stoul(CommandOutput("getconf PAGESIZE")));
}

TEST(SystemInfo, ProcessMemoryFollowsProcSelfStatus) {
  uint64_t workingSet = 0;
  uint64_t usedAddressSpace = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(workingSet, usedAddressSpace, privateBytes);
  const uint64_t size = ProcKilobytes("/proc/self/status", "VmSize");
  EXPECT_GT(workingSet, 0u);
  EXPECT_GT(privateBytes, 0u);
  EXPECT_LE(workingSet, usedAddressSpace);
  // The address space changes a little between the two reads; 64 MB covers that.
  EXPECT_LT(usedAddressSpace > size ? usedAddressSpace - size : size - usedAddressSpace,
            uint64_t{64} << 20);
}

TEST(SystemInfo, OsDescriptionNamesTheKernelAndTheDistribution) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const std::string pretty =
      CommandOutput(". /etc/os-release 2>/dev/null && printf '%s' \"$PRETTY_NAME\"");
  const std::string expected =
      std::string("Linux ") + names.release + (pretty.empty() ? "" : " (" + pretty + ")");
  EXPECT_EQ(std::string(GetOsDescription()), expected);
  EXPECT_EQ(GetOsDescription(), GetOsDescription());
  EXPECT_EQ(GetPlatformId(), 1);
  EXPECT_TRUE(GetGraphicsDevices().IsEmpty());
}

TEST(SystemInfo, ProcessorNameAndCountComeFromTheMachineKeys) {
  const std::string model =
      CommandOutput("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: //'");
  EXPECT_EQ(GetCpuBrandString().ToUtf8StdString(), model);
  EXPECT_EQ(GetCpuCountFromRegistry(),
            std::atoi(CommandOutput("grep -c '^processor' /proc/cpuinfo").c_str()));
}

TEST(SystemInfo, WideTextBecomesLosslessSystemTextOrUtf8) {
  const struct {
    const char16_t* text;
    std::string ansi;
    std::string utf8;
  } cases[] = {
      {nullptr, "", ""},
      {u"", "", ""},
      {u"Kivo \u00e9", "Kivo \xc3\xa9", "Kivo \xc3\xa9"},
      {u"\U0001F3B5", "\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
      // A unit that stands for a byte that is not UTF-8 gives that byte back.
      {u"a\xDCFF", "a\xff", "a\xed\xb3\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToAnsi(c.text), c.ansi);
    EXPECT_EQ(WideToUtf8(c.text), c.utf8);
  }
  const char16_t* wide[] = {u"prog", nullptr, u"\u00e9"};
  EXPECT_EQ(ArgvToAnsi(3, wide), (std::vector<std::string>{"prog", "", "\xc3\xa9"}));
  EXPECT_EQ(ArgvToUtf8(3, wide), (std::vector<std::string>{"prog", "", "\xc3\xa9"}));
  const char* narrow[] = {"/opt/Updater", "caf\xc3\xa9", "\xff\xfe raw", ""};
  EXPECT_EQ(ArgvToAnsi(4, narrow),
            (std::vector<std::string>{"/opt/Updater", "caf\xc3\xa9", "\xff\xfe raw", ""}));
  EXPECT_TRUE(ArgvToAnsi(0, narrow).empty());
}

TEST(SystemInfo, LanguageCodeFollowsTheUsersInterfaceLanguage) {
  test::EnvironmentScope scope{
      {"LANGUAGE", nullptr}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", nullptr}};
  const struct {
    const char* lang;
    const char* code;
  } cases[] = {
      {"de_DE.UTF-8", "DE"}, {"es_ES", "ES"},       {"fr_CA.UTF-8", "FR"}, {"it_IT", "IT"},
      {"ja_JP.UTF-8", "JA"}, {"pt_BR.UTF-8", "EN"}, {"C", "EN"},           {"en_GB", "EN"},
  };
  EXPECT_STREQ(GetDefaultLanguageCode(), "EN");
  for (const auto& c : cases) {
    scope.Set("LANG", c.lang);
    EXPECT_STREQ(GetDefaultLanguageCode(), c.code) << c.lang;
  }
  scope.Set("LANGUAGE", "fr:de");
  EXPECT_STREQ(GetDefaultLanguageCode(), "FR");
}

TEST(SystemInfo, EnvironmentCopyHoldsTheValueOrIsNull) {
  setenv("KESTRIX_SYSINFO_TEST", "value with spaces", 1);
  const std::unique_ptr<char[]> copy = GetEnvironmentVariableCopy("KESTRIX_SYSINFO_TEST");
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy.get(), "value with spaces");
  setenv("KESTRIX_SYSINFO_TEST", "", 1);
  const std::unique_ptr<char[]> empty = GetEnvironmentVariableCopy("KESTRIX_SYSINFO_TEST");
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty.get(), "");
  unsetenv("KESTRIX_SYSINFO_TEST");
  EXPECT_FALSE(GetEnvironmentVariableCopy("KESTRIX_SYSINFO_TEST"));
  EXPECT_FALSE(GetEnvironmentVariableCopy(nullptr));
}

struct TShownBox {
  TString caption;
  TString text;
  int32_t count = 0;
};
TShownBox gShownBox;

int32_t RecordBox(int32_t, const TString& title, const TString& text, const char*, int32_t, bool) {
  gShownBox = {title, text, gShownBox.count + 1};
  return 0;
}

TEST(SystemInfo, ErrorBoxShowsAtMost1023UnitsUpToTheFirstZero) {
  const std::u16string longText(2000, u'x');
  const std::u16string withZero(u"before\0after", 12);
  const struct {
    TWideText text;
    int32_t length;
  } cases[] = {
      {{longText.c_str(), 2000}, 1023},
      {{longText.c_str(), 5}, 5},
      {{withZero.c_str(), 12}, 6},
      {{nullptr, 10}, 0},
  };
  SetMessageBoxCallback(&RecordBox);
  for (const auto& c : cases) {
    ShowErrorMessageBox(c.text, u"Kestrix Updater");
    EXPECT_EQ(gShownBox.caption, TString(u"Kestrix Updater"));
    EXPECT_EQ(gShownBox.text.Length(), c.length);
  }
  EXPECT_EQ(gShownBox.count, 4);
  SetMessageBoxCallback(nullptr);
}

TEST(SystemInfo, ErrorBoxWithoutACallbackGoesToTheErrorStream) {
  EXPECT_EXIT(
      {
        ShowErrorMessageBox({u"Disk full", 100}, u"Kestrix Updater");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^Kestrix Updater: Disk full\n$");
}

int gWaitCalls = 0;

TEST(SystemInfo, HooksAreCalledAndSwappedAndTheSwitchNeedsBothFlags) {
  SetWaitHook({&gWaitCalls, [](void* calls) { ++*static_cast<int*>(calls); }});
  YieldWhileWaiting();
  YieldWhileWaiting();
  SetWaitHook({});
  YieldWhileWaiting();
  EXPECT_EQ(gWaitCalls, 2);

  int shellCalls = 0;
  CallPreShellOperationHook();
  SetPreShellOperationHook({&shellCalls, [](void* calls) { ++*static_cast<int*>(calls); }});
  CallPreShellOperationHook();
  SetPreShellOperationHook({});
  EXPECT_EQ(shellCalls, 1);

  EXPECT_EQ(CallProgressHook(), 0);
  SetProgressHook([]() -> int64_t { return 7; });
  const TProgressHook previous = SwapProgressHook([]() -> int64_t { return 9; });
  EXPECT_EQ(CallProgressHook(), 9);
  RestoreProgressHook(previous);
  EXPECT_EQ(CallProgressHook(), 7);
  SetProgressHook(nullptr);

  EXPECT_FALSE(IsPlatformSwitchOn());
  SetPlatformSwitch();
  EXPECT_FALSE(IsPlatformSwitchOn());
  SetPlatformSwitchFlag(true);
  EXPECT_TRUE(IsPlatformSwitchOn());
  {
    const TFlagOverride off(false);
    EXPECT_FALSE(IsPlatformSwitchOn());
    {
      const TFlagOverride on(true);
      EXPECT_TRUE(IsPlatformSwitchOn());
    }
    EXPECT_FALSE(IsPlatformSwitchOn());
  }
  EXPECT_TRUE(IsPlatformSwitchOn());
  ClearPlatformSwitch();
  SetPlatformSwitchFlag(false);
}

TEST(SystemInfo, MemoryHelpersMoveOverlappingRangesAndTouchEveryPage) {
  std::string forward = "0123456789";
  MemMove(forward.data(), forward.data() + 2, 6);
  EXPECT_EQ(forward, "0101234589");
  std::string backward = "0123456789";
  MemMove(backward.data() + 2, backward.data(), 6);
  EXPECT_EQ(backward, "2345676789");
  char buffer[4];
  MemSet(buffer, 0xAB, 4);
  EXPECT_EQ(MemCompare(buffer, "\xAB\xAB\xAB\xAB", 4), 0);
  MemZero(buffer, 4);
  EXPECT_LT(MemCompare(buffer, "\x00\x00\x00\x01", 4), 0);

  const size_t page = GetPageSize();
  std::vector<char> pages(4 * page);
  TouchPages(pages.data() + page / 2, 2 * page);
  TouchPages(pages.data() + pages.size() - 1, 1);
  TouchPages(nullptr, 0);
}

TEST(SystemInfo, ProcessIdIsTheForkedChildsOwn) {
  const int32_t parent = GetCurrentProcessIdCached();
  EXPECT_EQ(parent, getpid());
  const pid_t child = fork();
  if (child == 0)
    _exit(GetCurrentProcessIdCached() == getpid() && getpid() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

using test::SubreaperScope;

// The sleep copies and their processes, named as the system-information calls take them.
class ProcessQueries : public test::SleepCopiesTest {
protected:
  // True when our (adopted) child has not ended.
  static bool IsRunning(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  // Waits up to ten seconds for our (adopted) child to end; its wait status.
  static int WaitForEnd(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return status;
      usleep(10000);
    }
    return -1;
  }

  std::u16string Name() const { return std::u16string(mName.begin(), mName.end()); }
};

TEST_F(ProcessQueries, OrphanIsEndedThroughItsPathButOneFromAnotherPathIsNot) {
  const SubreaperScope subreaper;
  const pid_t first = StartOrphan(mFirst);
  const pid_t second = StartOrphan(mSecond);
  std::vector<int32_t> both = {first, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(FindOrphanedProcessesByExeName(Name().c_str()), both);
  EXPECT_EQ(GetProcessIdsByExeName(Name().c_str()), both);

  TerminateProcessById(second, TString::FromAnsiStdString(mFirst));
  TerminateProcessById(first, TString::FromAnsiStdString(mFirst));
  const int status = WaitForEnd(first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(IsRunning(second));
  EXPECT_EQ(FindOrphanedProcessesByExeName(Name().c_str()), std::vector<int32_t>{second});

  // A name differing in case is another executable; no name finds nothing.
  std::u16string upper = Name();
  upper[0] = u'K';
  EXPECT_TRUE(FindOrphanedProcessesByExeName(upper.c_str()).empty());
  EXPECT_TRUE(FindOrphanedProcessesByExeName(u"").empty());
  EXPECT_TRUE(FindOrphanedProcessesByExeName(nullptr).empty());
  TerminateProcessById(second, TString());
  EXPECT_TRUE(IsRunning(second));
}

TEST_F(ProcessQueries, ChildWhoseParentRunsIsNotAnOrphan) {
  const pid_t child = StartChild(mFirst);
  for (int i = 0; i < 500 && GetProcessIdsByExeName(Name().c_str()).empty(); ++i)
    usleep(10000);
  EXPECT_EQ(GetProcessIdsByExeName(Name().c_str()), std::vector<int32_t>{child});
  EXPECT_TRUE(FindOrphanedProcessesByExeName(Name().c_str()).empty());
  EXPECT_FALSE(IsParentProcessGone());
}

TEST_F(ProcessQueries, AnotherProcessOfTheSameFileNameIsAnotherInstance) {
  const std::string copy = mFolder / "a/core_systeminfo";
  std::filesystem::copy_file("/bin/sleep", copy);
  chmod(copy.c_str(), 0755);
  StartChild(copy);
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = IsAnotherInstanceRunning();
    if (!found)
      usleep(10000);
  }
  EXPECT_TRUE(found);
}

} // namespace
} // namespace kestrix
