/*
 * Checks the system queries against the same facts read by another route: /proc files, uname and
 * small shell commands. Expected values are therefore mostly computed on the running machine,
 * through ProcKilobytes and CommandOutput. The later tests change state that the whole process
 * shares, namely environment variables, hooks and the platform switch. Those tests depend on the
 * order of their steps and put hooks and flags back before they end.
 */
#include "core/systeminfo.h"
#include "core/processhooks.h"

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
    // Position 0 limits the search to the start of the line, and the colon keeps a name from
    // matching a longer one that begins the same way. For "MemTotal:  2048 kB" strtoull skips the
    // blanks, stops before "kB" and gives 2048 * 1024 = 2097152.
    if (line.rfind(name + ":", 0) == 0)
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  }
  // A file that can't be opened ends here too, so a missing entry reads as 0.
  return 0;
}

TEST(SystemInfo, MemoryProcessorsAndPageSizeAgreeWithTheSystem) {
  uint64_t totalPhysical = 0;
  uint64_t totalVirtual = 0;
  GetTotalMemory(totalPhysical, totalVirtual);
  EXPECT_EQ(totalPhysical, ProcKilobytes("/proc/meminfo", "MemTotal"));
  EXPECT_GE(totalVirtual, uint64_t{1} << 40);

  const int32_t nproc = std::atoi(CommandOutput("nproc").c_str());
  // atoi gives 0 when the command printed nothing, so the test stops here instead of comparing
  // with a meaningless count.
  ASSERT_GT(nproc, 0);
  // The reported count is capped: a machine with 64 processors has to report 32.
  EXPECT_EQ(GetProcessorCount(), std::min(nproc, 32));
  EXPECT_EQ(GetPageSize(), std::stoul(CommandOutput("getconf PAGESIZE")));
}

TEST(SystemInfo, ProcessMemoryFollowsProcSelfStatus) {
  uint64_t workingSet = 0;
  uint64_t usedAddressSpace = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(workingSet, usedAddressSpace, privateBytes);
  // This reading may lie above or below the earlier one. The check below therefore subtracts the
  // smaller from the larger, as an unsigned difference below zero would wrap to a huge value.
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
  // The shell evaluates the file, which removes the quotes around the value. Without the file the
  // text is empty and the expected description has no parentheses.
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
  // This count has no cap at 32, unlike the one from GetProcessorCount.
  EXPECT_EQ(GetCpuCountFromRegistry(),
            std::atoi(CommandOutput("grep -c '^processor' /proc/cpuinfo").c_str()));
}

TEST(SystemInfo, LanguageCodeFollowsTheUsersInterfaceLanguage) {
  // A value inherited from the caller's environment would decide the result, so all four variables
  // start out unset.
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
  // LANG still holds "en_GB" from the last case, so "FR" shows that LANGUAGE wins and that its
  // first entry counts.
  scope.Set("LANGUAGE", "fr:de");
  EXPECT_STREQ(GetDefaultLanguageCode(), "FR");
}

TEST(SystemInfo, EnvironmentCopyHoldsTheValueOrIsNull) {
  setenv("KESTRIX_SYSINFO_TEST", "value with spaces", 1);
  const std::unique_ptr<char[]> copy = GetEnvironmentVariableCopy("KESTRIX_SYSINFO_TEST");
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy.get(), "value with spaces");
  // A variable that is set but empty must stay distinct from an unset one: the copy is an empty
  // string, not null.
  setenv("KESTRIX_SYSINFO_TEST", "", 1);
  const std::unique_ptr<char[]> empty = GetEnvironmentVariableCopy("KESTRIX_SYSINFO_TEST");
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty.get(), "");
  unsetenv("KESTRIX_SYSINFO_TEST");
  EXPECT_FALSE(GetEnvironmentVariableCopy("KESTRIX_SYSINFO_TEST"));
  EXPECT_FALSE(GetEnvironmentVariableCopy(nullptr));
}

int gWaitCalls = 0;

TEST(SystemInfo, HooksAreCalledAndSwappedAndTheSwitchNeedsBothFlags) {
  // The hook is a context pointer with a plain function. The lambda can't capture, so it reaches
  // the counter through the pointer.
  SetWaitHook({&gWaitCalls, [](void* calls) { ++*static_cast<int*>(calls); }});
  YieldWhileWaiting();
  YieldWhileWaiting();
  // An empty hook removes the installed one, so the third call leaves the count at 2.
  SetWaitHook({});
  YieldWhileWaiting();
  EXPECT_EQ(gWaitCalls, 2);

  int shellCalls = 0;
  CallPreShellOperationHook();
  SetPreShellOperationHook({&shellCalls, [](void* calls) { ++*static_cast<int*>(calls); }});
  CallPreShellOperationHook();
  // The hook points at a local variable and must be gone before the test returns.
  SetPreShellOperationHook({});
  EXPECT_EQ(shellCalls, 1);

  EXPECT_EQ(CallProgressHook(), 0);
  SetProgressHook([]() -> int64_t { return 7; });
  // The swap hands back the replaced hook, which the restore needs: the answers go 7, 9, 7.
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
    // Overrides nest, and the end of each brings back the state before it: on, off, on, off, on.
    const TFlagOverride off(false);
    EXPECT_FALSE(IsPlatformSwitchOn());
    {
      const TFlagOverride on(true);
      EXPECT_TRUE(IsPlatformSwitchOn());
    }
    EXPECT_FALSE(IsPlatformSwitchOn());
  }
  EXPECT_TRUE(IsPlatformSwitchOn());
  // Both flags are process-wide, so they are reset for whatever runs next.
  ClearPlatformSwitch();
  SetPlatformSwitchFlag(false);
}

} // namespace
} // namespace kestrix
