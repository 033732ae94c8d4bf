// Trace output: the explicit trace file, the file of the option "TraceLog", indentation,
// formatting and debugger output on the error stream.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/options.h"
#include "core/string.h"
#include "core/trace.h"
#include "tests/support/childcheck.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::ExpectInChildProcess;

// Writes into an explicit trace file in a temporary folder for one test.
class TraceTest : public testing::Test {
protected:
  // A failed assertion in SetUp makes googletest skip the test body, so the tests may rely on an
  // open file.
  void SetUp() override { ASSERT_TRUE(OpenTraceFile(Path().c_str(), true)); }
  void TearDown() override { CloseTraceFile(); }

  std::string Path() const { return mFolder / "trace.txt"; }
  // The tests read the file while it is still open for tracing, so output has to reach it with
  // each call and must not wait in a buffer until the close.
  std::string Content() const { return test::ReadFile(Path()); }

  // Built before SetUp and destroyed after TearDown, so the trace file is closed before its folder
  // object goes.
  test::TempFolder mFolder;
};

TEST_F(TraceTest, LinesCarryPrefixAndIndentation) {
  DebugOutput("Scan", "start");
  // The opening brace is written at the old depth, and the text after it moves in by two blanks.
  // Leaving steps back first, so the braces line up.
  DebugOutputEnter("Scan");
  DebugOutput("Scan", TString("inner"));
  DebugOutputEnter("Scan");
  DebugOutputf("Scan", "%d files, %.2f s", 3, 1.5);
  DebugOutputLeave("Scan");
  DebugOutputLeave("Scan");
  DebugOutputLine("plain");
  // Adds neither prefix nor line end, so the 7 of the next call continues the same line.
  DebugOutputFormatted("%s-", "no line end");
  DebugOutputFormattedLine("%d", 7);
  DebugOutputText("text", true);
  EXPECT_EQ(Content(), "Scan: start\nScan: {\nScan:   inner\nScan:   {\nScan:     3 files, 1.50 s\n"
                       "Scan:   }\nScan: }\nplain\nno line end-7\ntext");
  EXPECT_EQ(GetDebugOutputDepth(), 0);
}

TEST_F(TraceTest, DeepIndentationStopsAtTwentyStepsAndShowsDots) {
  // Five levels more than are shown: 20 steps of two blanks give the 40 blanks expected below, and
  // the dots stand for the rest.
  for (int i = 0; i < 25; ++i)
    DebugOutputEnter("D");
  DebugOutput("D", "deep");
  for (int i = 0; i < 25; ++i)
    DebugOutputLeave("D");
  const std::string content = Content();
  EXPECT_NE(content.find("D: " + std::string(40, ' ') + "...deep\n"), std::string::npos);
  // The depth must go on counting past 20. If it stopped there, 25 leaves would not match 25
  // enters.
  EXPECT_EQ(GetDebugOutputDepth(), 0);
}

TEST_F(TraceTest, FormattedTextIsCutAt1999Bytes) {
  const std::string longText(3000, 'x');
  DebugOutputf("P", "%s", longText.c_str());
  // The limit applies to the formatted text alone; the prefix "P: " and the line end come on top
  // of the 1999 bytes.
  EXPECT_EQ(Content(), "P: " + std::string(1999, 'x') + "\n");
  CloseTraceFile();
  // Truncating removes the first result, so the second check sees just the line from
  // DebugOutputLine.
  ASSERT_TRUE(OpenTraceFile(Path().c_str(), true));
  DebugOutputLine(TString(std::string(2500, 'y').c_str()));
  EXPECT_EQ(Content(), std::string(1999, 'y') + "\n");
}

TEST_F(TraceTest, ReopeningAppendsWithPlusOrWithoutTruncateAndStartsAnewOtherwise) {
  DebugOutputLine("one");
  // The plus sign is an instruction and not part of the file name. It wins over the `true` that
  // asks for truncation, so "one" survives.
  ASSERT_TRUE(OpenTraceFile(("+" + Path()).c_str(), true));
  DebugOutputLine("two");
  ASSERT_TRUE(OpenTraceFile(Path().c_str(), false));
  DebugOutputLine("three");
  EXPECT_EQ(Content(), "one\ntwo\nthree\n");
  ASSERT_TRUE(OpenTraceFile(Path().c_str(), true));
  DebugOutputLine("four");
  EXPECT_EQ(Content(), "four\n");
  struct stat status {};
  ASSERT_EQ(stat(Path().c_str(), &status), 0);
  // The mask leaves the permission bits: the owner may read and write, others have no access.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(TraceFile, SymbolicLinkOrFolderIsNotOpened) {
  const test::TempFolder folder;
  // The content serves as a probe: had the link been followed with truncation, "keep" would be
  // gone.
  ASSERT_TRUE(test::WriteFile(folder / "target.txt", "keep"));
  ASSERT_EQ(symlink((folder / "target.txt").c_str(), (folder / "link.txt").c_str()), 0);
  EXPECT_FALSE(OpenTraceFile((folder / "link.txt").c_str(), true));
  EXPECT_EQ(OpenTraceStream((folder / "link.txt").c_str(), true), nullptr);
  EXPECT_FALSE(OpenTraceFile(folder.Path().c_str(), false));
  EXPECT_EQ(test::ReadFile(folder / "target.txt"), "keep");
  // The plus sign works for a plain stream too. The stream belongs to the caller, who has to close
  // it before the content is read.
  std::FILE* stream = OpenTraceStream(("+" + (folder / "target.txt")).c_str(), false);
  ASSERT_NE(stream, nullptr);
  std::fputs("+more", stream);
  std::fclose(stream);
  EXPECT_EQ(test::ReadFile(folder / "target.txt"), "keep+more");
}

// Reads options from an empty temporary home and sets "TraceLog".
void InitOptionsWithTraceLog(const std::string& value) {
  // Cleared before SInit, so that a value from the caller's environment can't mix with the options
  // set here.
  unsetenv("KIVODEBUGOPTIONS");
  const test::TempHome home;
  TOptionRegistry::SInit();
  // Set after SInit, so the test's value is the one in force when the trace name is looked up.
  TOptionRegistry::SSetOption(TOption("TraceLog", value.c_str()));
}

TEST(TraceLogOption, StartsTheNamedFileAnewOrAppendsWithPlus) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append);
    // Options and the trace log name last for the whole process, so each case needs a process of
    // its own.
    ExpectInChildProcess([append] {
      const test::TempFolder folder;
      const std::string path = folder / "trace log.txt";
      CHILD_EXPECT(test::WriteFile(path, "old\n"));
      InitOptionsWithTraceLog((append ? "+" : "") + path);
      // Fixes the file name now; the changed option on the next line must no longer have an
      // effect.
      InitTraceLogName();
      TOptionRegistry::SSetOption(TOption("TraceLog", "/changed/later.txt"));
      DebugOutput("P", "line");
      // The start banner comes with the first output. Appending keeps "old" before it, while a
      // fresh start drops it.
      CHILD_EXPECT_EQ(test::ReadFile(path), std::string(append ? "old\n" : "") +
                                                "\n### Debugging started ###\n\nP: line\n");
      // An explicit file takes the output while it is open. After its close, output returns to the
      // option's file, where "back" directly follows "line" without a second banner.
      OpenTraceFile((folder / "explicit.txt").c_str(), true);
      DebugOutput("P", "explicit");
      CloseTraceFile();
      DebugOutput("P", "back");
      CHILD_EXPECT_EQ(test::ReadFile(folder / "explicit.txt"), "P: explicit\n");
      CHILD_EXPECT(test::ReadFile(path).ends_with("P: line\nP: back\n"));
    });
  }
}

TEST(TraceLogOption, IsLookedForOnlyOnceTheOptionsWereRead) {
  ExpectInChildProcess([] {
    const test::TempFolder folder;
    // Set before SInit, so the option exists but must not be used yet.
    TOptionRegistry::SSetOption(TOption("TraceLog", (folder / "t.txt").c_str()));
    // This output is lost, but it must not settle the lookup as "no file", or the later line would
    // be missing as well.
    DebugOutput("P", "early");
    CHILD_EXPECT(test::ReadFile(folder / "t.txt").empty());
    {
      const test::TempHome home;
      unsetenv("KIVODEBUGOPTIONS");
      TOptionRegistry::SInit();
    }
    DebugOutput("P", "late");
    CHILD_EXPECT_EQ(test::ReadFile(folder / "t.txt"), "\n### Debugging started ###\n\nP: late\n");
  });
}

TEST(DebuggerOutput, GoesToTheErrorStreamOnlyWhenAsked) {
  const struct {
    const char* target;
    const char* expected;
  } cases[] = {{nullptr, "^$"}, {"stdout", "^$"}, {"stderr", "Shown: kept\nraw\n$"}};
  for (const auto& c : cases) {
    // Set before the child process starts, so that the child inherits it.
    const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", c.target}};
    // The child's error stream is matched as a regular expression; the closing $ rules out further
    // output. Just the value "stderr" turns the output on, and "stdout" acts like an unset
    // variable.
    EXPECT_EXIT(
        {
          DebugOutput("Shown", "kept");
          WriteDebuggerOutput("raw\n");
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), std::string(test::kStartUpLines) + c.expected)
        << (c.target ? c.target : "unset");
  }
}

// The variable disappears between the two outputs, yet the second still shows, so the first answer
// is kept for the life of the process.
TEST(DebuggerOutput, ReadsTheEnvironmentOnce) {
  const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", "stderr"}};
  EXPECT_EXIT(
      {
        DebugOutput("First", "shown");
        unsetenv("KESTRIX_DEBUG_OUTPUT");
        DebugOutput("Second", "shown too");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      std::string(test::kStartUpLines) + "First: shown\nSecond: shown too\n$");
}

} // namespace
} // namespace kestrix
