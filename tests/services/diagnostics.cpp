/*
 * Checks three kinds of diagnostic output: performance trace lines, the memory usage line and the
 * debug keys kept in a file. The trace tests send the debug output to a temporary file and compare
 * the lines read back. The memory test catches log messages in a recording log and holds them
 * against /proc/self/status. The debug key test goes through the preferences folder of a temporary
 * home, and so needs the application identity and environment installed first.
 */
#include "services/diagnostics.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/appinfo.h"
#include "core/debugkeys.h"
#include "core/string.h"
#include "core/stringhelpers.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "environment/appenv.h"
#include "environment/directory.h"
#include "environment/pcappenv.h"
#include "tests/support/numberbetween.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Sends the debug output to a trace file in a temporary folder and reads its lines back.
class PerfTraceTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(OpenTraceFile(mPath.c_str(), true)); }
  void TearDown() override { CloseTraceFile(); }
  // Reads the file while the trace still has it open, so a line has to be in the file by the time
  // TracePerfEvent returns.
  std::vector<std::string> Lines() const {
    std::ifstream in(mPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  test::TempFolder mFolder;
  // Built from mFolder, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string mPath = mFolder / "trace.txt";
};

TEST_F(PerfTraceTest, LinesCarryTimePidKindCategoryNamePhaseAndEscapedPairs) {
  const uint64_t before = PerfTraceMicroseconds();
  TracePerfEvent("ContentBrowser", "SetLibraryFolders", 'B');
  const uint64_t after = PerfTraceMicroseconds();
  {
    // The kind applies to this one event, whose line says KFile where the first line says KGui.
    const TThreadKindScope kind(KFile);
    TracePerfEvent("Database", "TDatabase::SProfileSQL", 'I', "query",
                   TString(u"SELECT \"a\"\nFROM t\\x \u00e9"), "elapsed_ms", TString(u"12"));
  }
  TracePerfEvent("X", "Y", 'E', "k1", TString(u"1"), "k2", TString(u"2"), "k3", TString(u"3"));

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string pid = std::to_string(getpid());
  const std::string_view micros =
      test::NumberBetween(lines[0], "Perf: 01 ",
                          " " + pid + " \"KGui\" \"ContentBrowser\" \"SetLibraryFolders\" \"B\"");
  ASSERT_FALSE(micros.empty()) << lines[0];
  // The line carries the trace clock's reading at the event.
  EXPECT_GE(std::stoull(std::string(micros)), before);
  EXPECT_LE(std::stoull(std::string(micros)), after);
  EXPECT_EQ(lines[1].substr(lines[1].find(" \"KFile\"")),
            " \"KFile\" \"Database\" \"TDatabase::SProfileSQL\" \"I\" \"query\" "
            "\"SELECT \\\"a\\\"\\nFROM t\\\\x \\u00E9\" \"elapsed_ms\" \"12\"");
  EXPECT_TRUE(lines[2].ends_with("\"X\" \"Y\" \"E\" \"k1\" \"1\" \"k2\" \"2\" \"k3\" \"3\""))
      << lines[2];
}

TEST_F(PerfTraceTest, EventThatDoesNotFitIn2000CharactersIsDroppedWhole) {
  const std::string longName(1900, 'n');
  // The 1900-character name and the first pair would still fit, and the 100 characters of the
  // second value go past the limit. The whole event is dropped, not just the pair that overflows.
  TracePerfEvent("C", longName.c_str(), 'I', "fits", TString(u"short"), "overflows",
                 TString(std::string(100, 'v').c_str()));
  TracePerfEvent("C", std::string(2000, 'h').c_str(), 'I');
  TracePerfEvent("C", "kept", 'I', "value", TString(std::string(1900, 'v').c_str()));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), 1900u);
  // The limit does not count the "Perf: " in front: 6 + 1999 gives at most 2005 characters.
  EXPECT_LE(lines[0].size(), std::string("Perf: ").size() + 1999);
  EXPECT_NE(lines[0].find("\"kept\""), std::string::npos);
}

TEST(PerfTraceClock, MicrosecondsCountFromTheFirstQuery) {
  const int64_t start = GetPerfTraceStart();
  EXPECT_EQ(GetPerfTraceStart(), start);
  const uint64_t before = PerfTraceMicroseconds();
  usleep(2000);
  EXPECT_GE(PerfTraceMicroseconds(), before + 2000);
}

// The "VmSize" or "VmRSS" figure of /proc/self/status in bytes.
uint64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) {
      // strtoull skips the blanks after the colon and stops at the unit. The kernel gives
      // kibibytes, so "VmRSS: 1234 kB" becomes 1234 * 1024 = 1263616. A key that is not found
      // gives 0.
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

std::string Readable(uint64_t bytes) {
  return AStringHelper::SFormatByteSize(bytes).ToUtf8StdString();
}

TEST(Diagnostics, MemoryUsageLineShowsTheFiguresOfProcSelfStatusAndRepeatsOnlyOnChange) {
  test::TRecordingLog log;
  const test::TSinkScope sink(&log);
  const uint64_t virtualBefore = StatusBytes("VmSize");
  const uint64_t residentBefore = StatusBytes("VmRSS");
  LogMemoryUsage();
  const std::vector<std::string> first = log.MessagesOn("MemoryUsage");
  ASSERT_EQ(first.size(), 1u);
  // "V: <virtual>, R: <resident>, P: <peak>".
  const std::string& line = first[0];
  const size_t resident = line.find(", R: ");
  const size_t peak = line.find(", P: ", resident);
  // Stops the test before the substr calls below if a separator is missing. A missing ", R: "
  // makes both positions npos, since a search that starts at npos finds nothing.
  ASSERT_TRUE(line.starts_with("V: ") && resident > 3 && resident != std::string::npos &&
              peak > resident + 5 && peak != std::string::npos && line.size() > peak + 5)
      << line;
  const std::string virtualText = line.substr(3, resident - 3);
  const std::string residentText = line.substr(resident + 5, peak - resident - 5);
  // The figures move while the test reads them: the sizes agree to a few percent.
  const auto agrees = [](const std::string& logged, uint64_t before, uint64_t after) {
    const double value = std::stod(logged);
    return value >= 0.95 * std::stod(Readable(std::min(before, after))) &&
           value <= 1.05 * std::stod(Readable(std::max(before, after)));
  };
  EXPECT_TRUE(agrees(virtualText, virtualBefore, StatusBytes("VmSize"))) << first[0];
  EXPECT_TRUE(agrees(residentText, residentBefore, StatusBytes("VmRSS"))) << first[0];

  LogMemoryUsageIfChanged(true);
  PollMemoryUsage();
  PollMemoryUsage();
  EXPECT_EQ(log.MessagesOn("MemoryUsage").size(), 1u);

  // Twice the earlier resident size is a change too large to be passed over. Filling the vector
  // with ones writes to its pages, so that they really become resident.
  const size_t grow = static_cast<size_t>(residentBefore) * 2;
  std::vector<char> touched(grow, 1);
  LogMemoryUsageIfChanged(true);
  EXPECT_EQ(log.MessagesOn("MemoryUsage").size(), 2u);
  // Nothing has grown since the last line, yet false writes one: the argument decides whether an
  // unchanged usage is left out.
  LogMemoryUsageIfChanged(false);
  EXPECT_EQ(log.MessagesOn("MemoryUsage").size(), 3u);
  // Using the vector here keeps it alive across the calls above.
  EXPECT_EQ(touched.back(), 1);
}

TEST(DebugKeysFile, KeysFromTheFileAreSwitchedOnAndWrittenBack) {
  test::TempHome home;
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  const std::string file = home.Path() + "/.config/Kestrix/Updater 1.0/Preferences/DebugKeys.txt";
  // The new home has no key file yet, so this load has to cope without one.
  LoadDebugKeys();

  // The file starts with a UTF-8 byte order mark, ends its lines with CR LF and holds an empty
  // line. None of these may end up in a key's name.
  ASSERT_TRUE(test::WriteFile(file, "\xEF\xBB\xBFTrace::Perf\r\nTrace::Database\r\n\r\n"));
  EnableDebugKey("Trace::NotFromFile", false);
  LoadDebugKeys();
  EXPECT_TRUE(IsDebugKeyOn("Trace::Perf"));
  EXPECT_TRUE(IsDebugKeyOn("Trace::Database"));

  ASSERT_EQ(remove(file.c_str()), 0);
  SaveDebugKeys();
  // The keys come back sorted, Database before Perf, although the file had them the other way
  // round. The key that was switched off is not written.
  EXPECT_EQ(test::ReadFile(file), "\xEF\xBB\xBFTrace::Database\r\nTrace::Perf\r\n");
  // The environment is global, so it is taken out again before the temporary home goes.
  NAppEnv::SSetAppEnv(nullptr);
}

} // namespace
} // namespace kestrix
