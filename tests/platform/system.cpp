/*
 * Compares what the platform layer reports about machine, user and process with an independent
 * source, mostly a shell command or a /proc file read at the same time. Nothing is tied to one
 * machine, since the expected values come from the system the tests run on. Tests that change
 * environment variables do so inside an EnvironmentScope.
 */
#include "platform/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

using test::CommandOutput;
using test::EnvironmentScope;

// Output that does not start with a number, such as that of a failed command, counts as 0.
uint64_t CommandNumber(const std::string& command) {
  return std::strtoull(CommandOutput(command).c_str(), nullptr, 10);
}

TEST(System, MemoryAgreesWithProcMeminfo) {
  const MemoryStatus memory = ReadMemoryStatus();
  // /proc/meminfo counts in units of 1024 bytes, MemoryStatus in bytes.
  EXPECT_EQ(memory.totalPhysical,
            CommandNumber("awk '/^MemTotal:/ {print $2}' /proc/meminfo") * 1024);
  const double available =
      static_cast<double>(CommandNumber("awk '/^MemAvailable:/ {print $2}' /proc/meminfo") * 1024);
  // Available memory moves between the two readings, so a tenth is allowed: with 8 GiB free, about
  // 0.8 GiB either way.
  EXPECT_NEAR(static_cast<double>(memory.availablePhysical), available, available * 0.1);
  EXPECT_LE(memory.availablePhysical, memory.totalPhysical);
  EXPECT_EQ(memory.totalSwap, CommandNumber("awk '/^SwapTotal:/ {print $2}' /proc/meminfo") * 1024);
  EXPECT_GT(memory.totalVirtual, memory.totalPhysical);
  const MemoryStatus totals = ReadMemoryTotals();
  EXPECT_EQ(totals.totalPhysical, memory.totalPhysical);
  EXPECT_EQ(totals.totalVirtual, memory.totalVirtual);
}

TEST(System, ProcessorCountAndPageSizeAgreeWithTheSystemTools) {
  // nproc counts the processors this process may run on, which can be fewer than the machine has.
  EXPECT_EQ(static_cast<uint64_t>(ProcessorCount()), CommandNumber("nproc"));
  EXPECT_EQ(PageSize(), CommandNumber("getconf PAGESIZE"));
}

TEST(System, ProcessorNamesFollowProcCpuinfo) {
  const std::vector<std::string> names = ProcessorModelNames();
  EXPECT_EQ(names.size(), CommandNumber("grep -c '^processor' /proc/cpuinfo"));
  // Has to stop the test here: front() needs an entry, and names.size() - 1 below would wrap on an
  // empty list.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(ProcessorName(),
            CommandOutput("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: //'"));
  EXPECT_EQ(names.front(), ProcessorName());
  // The table read only as far as the first entries gives those entries.
  for (const size_t count : {size_t{0}, size_t{1}, names.size() - 1, names.size() + 3}) {
    // The expected prefix, with the count held to the list's length: for 8 names the counts 0, 1,
    // 7 and 11 give 0, 1, 7 and 8 names.
    const std::vector<std::string> first(names.begin(),
                                         names.begin() + std::min(count, names.size()));
    EXPECT_EQ(ProcessorModelNames(count), first) << count;
  }
}

TEST(System, KernelAndDistributionNamesAgreeWithTheSystemTools) {
  const KernelName kernel = ReadKernelName();
  EXPECT_EQ(kernel.system, "Linux");
  EXPECT_EQ(kernel.release, CommandOutput("uname -r"));
  EXPECT_EQ(kernel.machine, CommandOutput("uname -m"));
  EXPECT_EQ(kernel.node, CommandOutput("uname -n"));
  // The shell reads os-release as a script, so quotes and escapes in the value are resolved as the
  // file format intends.
  EXPECT_EQ(OsPrettyName(), CommandOutput(". /etc/os-release && printf '%s' \"$PRETTY_NAME\""));
}

TEST(System, UserNameIsTheEffectiveUsersName) {
  EXPECT_EQ(UserName(), CommandOutput("id -un"));
}

TEST(System, UiLanguageComesFromTheFirstSetLocaleVariable) {
  // The variables are asked in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. An empty value, or a
  // LANGUAGE list with an empty first entry (":es"), passes the question on. C and POSIX end the
  // search with no language, even when a later variable names one. Of the value found, the part
  // before the first separator is kept in lower case: "pt_BR.UTF-8@euro" gives "pt", "EN" gives
  // "en".
  struct {
    const char* language;
    const char* all;
    const char* messages;
    const char* lang;
    const char* expected;
  } const cases[] = {
      {"de:en", "fr_FR.UTF-8", nullptr, "it_IT", "de"},
      {"", "fr_FR.UTF-8", "ja_JP", "it_IT", "fr"},
      {":es", nullptr, nullptr, "it_IT", "it"},
      {nullptr, "", "ja_JP.eucJP", "it_IT", "ja"},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8@euro", "pt"},
      {nullptr, nullptr, nullptr, "EN", "en"},
      {nullptr, "C", nullptr, "de_DE.UTF-8", ""},
      {nullptr, nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, "POSIX", "de_DE", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    const EnvironmentScope scope{
        {"LANGUAGE", c.language}, {"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}};
    EXPECT_EQ(UiLanguage(), c.expected) << (c.lang ? c.lang : "(no LANG)");
  }
}

TEST(System, EnvironmentVariablesAreSetReadAndRemoved) {
  const EnvironmentScope scope{{"KESTRIX_TEST_VARIABLE", nullptr}};
  EXPECT_FALSE(GetEnvironment("KESTRIX_TEST_VARIABLE"));
  ASSERT_EQ(SetEnvironment("KESTRIX_TEST_VARIABLE", "a b=c"), 0);
  EXPECT_EQ(GetEnvironment("KESTRIX_TEST_VARIABLE"), "a b=c");
  ASSERT_EQ(SetEnvironment("KESTRIX_TEST_VARIABLE", ""), 0);
  // A variable set to nothing is still set: it reads as an empty string, unlike a removed one,
  // which reads as no value.
  EXPECT_EQ(GetEnvironment("KESTRIX_TEST_VARIABLE"), "");
  ASSERT_EQ(UnsetEnvironment("KESTRIX_TEST_VARIABLE"), 0);
  EXPECT_FALSE(GetEnvironment("KESTRIX_TEST_VARIABLE"));
  EXPECT_EQ(SetEnvironment("", "x"), EINVAL);
  EXPECT_EQ(SetEnvironment("A=B", "x"), EINVAL);
  EXPECT_EQ(UnsetEnvironment("A=B"), EINVAL);
}

TEST(System, PrivateMemoryGrowsWithTouchedAllocations) {
  const ProcessMemory before = ReadProcessMemory();
  EXPECT_GT(before.resident, 0u);
  EXPECT_GE(before.virtualSize, before.resident);
  constexpr size_t kSize = 64 << 20;
  std::vector<char> block(kSize);
  // Writing to the block makes the kernel back its 64 MiB with real pages. The checks ask for half
  // of that, which leaves room for memory the process gives back meanwhile.
  std::memset(block.data(), 1, block.size());
  const ProcessMemory after = ReadProcessMemory();
  EXPECT_GE(after.privateBytes, before.privateBytes + kSize / 2);
  EXPECT_GE(after.resident, before.resident + kSize / 2);
  // Reading the block after the measurement keeps its contents in use until then.
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(System, NoDebuggerIsAttachedToTheTests) {
  EXPECT_FALSE(IsDebuggerAttached());
}

} // namespace
} // namespace kestrix::platform
