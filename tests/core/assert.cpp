// Assertions: the installable handler and its mute scope, the assertion modes with the abort of
// "LogAndAbort", and the report of failed assertions to a running acceptance test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/assert.h"
#include "core/assertmode.h"
#include "core/object.h"
#include "core/options.h"
#include "core/string.h"
#include "tests/support/childcheck.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// One call as the handler saw it. The texts are copied into strings, so a record stays valid after
// the pointers given to the handler are gone. The defaulted comparison covers the place and the
// in-handler flag too, so one EXPECT_EQ checks the whole call.
struct TCall {
  std::string expression, text, file;
  int32_t line;
  bool inHandler;
  bool operator==(const TCall&) const = default;
};

// A handler is a plain function without a context, so it shares its records with the tests through
// this one list. The list lasts for the whole process.
std::vector<TCall>& Calls() {
  static std::vector<TCall> calls;
  return calls;
}

// Samples IsInAssertHandler() while the handler runs, the one moment at which the flag should be
// true. The strings are built from the raw pointers, so neither the expression, the text nor the
// file may be null here. The true it returns comes out of InvokeAssertHandler as false.
bool RecordingHandler(const char* expression, const char* text, const char* file, int32_t line) {
  Calls().push_back({expression, text, file, line, IsInAssertHandler()});
  return true;
}

// Installs the recording handler for one test and leaves no handler behind.
class AssertTest : public testing::Test {
protected:
  void SetUp() override {
    // The list outlives each test, so records of an earlier one would upset the counts and indexes
    // below.
    Calls().clear();
    SetAssertHandler(RecordingHandler);
  }
  void TearDown() override { SetAssertHandler(nullptr); }
};

TEST_F(AssertTest, FailedAssertionReachesTheHandlerWithItsPlace) {
  EXPECT_FALSE(IsInAssertHandler());
  EXPECT_FALSE(InvokeAssertHandler("a < b", "text", "file.cpp", 12));
  // The assertion must stay on the line directly below this one, or the expected line number no
  // longer fits.
  const int32_t line = __LINE__ + 1;
  KESTRIX_ASSERT(1 + 1 == 3, "arithmetic");
  KESTRIX_ASSERT(1 + 1 == 2, "never reported");
  // Two calls, not three: the direct one and the failed assertion. The assertion whose condition
  // holds reaches no handler.
  ASSERT_EQ(Calls().size(), 2u);
  // The parentheses around TCall keep the preprocessor from splitting the braced list into several
  // macro arguments.
  EXPECT_EQ(Calls()[0], (TCall{"a < b", "text", "file.cpp", 12, true}));
  EXPECT_EQ(Calls()[1], (TCall{"1 + 1 == 3", "arithmetic", __FILE__, line, true}));
  EXPECT_FALSE(IsInAssertHandler());
  // The overload for wide text hands the handler a narrow string, which is what the record holds.
  InvokeAssertHandler("expression", TString("wide text"), "f", 1);
  EXPECT_EQ(Calls().back().text, "wide text");
}

TEST_F(AssertTest, MuteScopeSilencesTheHandlerButStillAnswersFalse) {
  {
    const TAssertHandlerMuteScope mute;
    EXPECT_FALSE(InvokeAssertHandler("e", "t", "f", 1));
  }
  EXPECT_TRUE(Calls().empty());
  // The same call is recorded once the scope has ended, so the empty list above is the work of the
  // mute scope and not of a lost handler.
  InvokeAssertHandler("e", "t", "f", 1);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(AssertTest, InHandlerFlagIsRestoredWhenTheHandlerThrows) {
  // A lambda without captures converts to the plain function pointer that a handler has to be.
  SetAssertHandler([](const char*, const char*, const char*, int32_t) -> bool {
    throw std::runtime_error("handler failed");
  });
  // The exception passes through InvokeAssertHandler to the caller, so the flag has to be reset
  // during unwinding. Left set, it would make later code believe it still runs inside a handler.
  EXPECT_THROW(InvokeAssertHandler("e", "t", "f", 1), std::runtime_error);
  EXPECT_FALSE(IsInAssertHandler());
}

// Numbers without a named mode, here 7 and -1, set the same flags as KAssertModeLogAndBox: log and
// box, but no abort.
TEST(AssertMode, ModesSetTheirFlags) {
  struct Case {
    int32_t mode;
    TAssertModeFlags flags;
  } cases[] = {
      {KAssertModeNone, {false, false, false}},
      {KAssertModeLogOnly, {true, false, false}},
      {KAssertModeBoxOnly, {false, true, false}},
      {KAssertModeLogAndBox, {true, true, false}},
      {KAssertModeLogAndAbort, {true, false, true}},
      {7, {true, true, false}},
      {-1, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ApplyAssertMode(c.mode);
    const TAssertModeFlags flags = GetAssertModeFlags();
    EXPECT_EQ(flags.log, c.flags.log);
    EXPECT_EQ(flags.box, c.flags.box);
    EXPECT_EQ(flags.abort, c.flags.abort);
  }
  // This mode sets both log and abort, so each of the two calls below has a flag to clear.
  ApplyAssertMode(KAssertModeLogAndAbort);
  DisableAssertAbort();
  EXPECT_FALSE(GetAssertModeFlags().abort);
  DisableAssertLog();
  EXPECT_FALSE(GetAssertModeFlags().log);
  // The flags belong to the process and not to this test, so they are put back to none for the
  // tests that follow.
  ApplyAssertMode(KAssertModeNone);
}

// The whole value has to match a mode name apart from case. "Abort" is just a part of a name and
// "LogAndAbort,x" has a tail, so both give 0, as the empty value does.
TEST(AssertMode, OptionNamesTheModeIgnoringCase) {
  struct Case {
    const char* value;
    int32_t mode;
  } cases[] = {{"logandabort", 4}, {"LogOnly", 1}, {"BOXONLY", 2}, {"LogAndBox", 3},
               {"None", 0},        {"", 0},        {"Abort", 0},   {"LogAndAbort,x", 0}};
  TOptionRegistry::SSaveOptions();
  EXPECT_EQ(AssertModeFromOptions(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Setting the option again replaces the value from the pass before, so the cases don't depend
    // on their order.
    TOptionRegistry::SSetOption(TOption("SetAssertMode", c.value));
    EXPECT_EQ(AssertModeFromOptions(), c.mode);
  }
  TOptionRegistry::SRestoreOptions();
}

// The statement runs in a child process, so the option it sets doesn't reach the other tests. The
// child exits with the mode itself as its code: 0 shows that the unknown name fell back to no
// mode, while the pattern checks the message.
TEST(AssertMode, UnknownModeIsReported) {
  const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", "stderr"}};
  EXPECT_EXIT(
      {
        TOptionRegistry::SSetOption(TOption("SetAssertMode", "Abort"));
        std::_Exit(AssertModeFromOptions());
      },
      testing::ExitedWithCode(0),
      "ALog: Options: Invalid parameter for option SetAssertMode: Abort");
}

// The exit code tells the two ways out apart. 1 comes from the abort inside the handler, while the
// 0 of the last statement would mean that the failed assertion had returned.
TEST(AssertMode, LogAndAbortWritesTheLineAndEndsTheProcess) {
  const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", "stderr"}};
  EXPECT_EXIT(
      {
        TOptionRegistry::SSetOption(TOption("SetAssertMode", "LogAndAbort"));
        SetAssertHandler(BaseAssertHandler);
        ApplyAssertMode(AssertModeFromOptions());
        KESTRIX_ASSERT(false, "must not happen");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1),
      "BaseAssert Message: Expression: false  \\|\\| Text: must not happen  \\|\\| File: "
      ".*assert\\.cpp "
      "\\|\\| Line: [0-9]+ \n");
}

// Exit code 0 needs both answers: false from the handler in log-only mode and true in box-only
// mode. The pattern ends right after the line for "x", so any output from the box-only call would
// break the match. A null text is written as "(null)".
TEST(AssertMode, LogOnlyWritesTheLineAndGoesOn) {
  const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", "stderr"}};
  EXPECT_EXIT(
      {
        SetAssertHandler(BaseAssertHandler);
        ApplyAssertMode(KAssertModeLogOnly);
        const bool box = BaseAssertHandler("x", nullptr, "f.cpp", 3);
        ApplyAssertMode(KAssertModeBoxOnly);
        const bool boxOnly = BaseAssertHandler("y", "z", "f.cpp", 4);
        std::_Exit(!box && boxOnly ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      std::string(test::kStartUpLines) +
          "BaseAssert Message: Expression: x  \\|\\| Text: \\(null\\)  \\|\\| File: f\\.cpp \\|\\| "
          "Line: 3 \n$");
}

// Sets the options of an acceptance-test run for one test.
class AcceptanceTestReportTest : public testing::Test {
protected:
  // The temporary home has to exist while SInit reads the options, but not longer, hence the inner
  // block. The options are saved before AcceptanceTestsRun is set, so TearDown's restore takes
  // that option away again.
  void SetUp() override {
    {
      // Reports need read options; an empty home holds no options file.
      const test::TempHome home;
      unsetenv("KIVODEBUGOPTIONS");
      TOptionRegistry::SInit();
    }
    TOptionRegistry::SSaveOptions();
    TOptionRegistry::SSetOption(TOption("AcceptanceTestsRun"));
  }
  void TearDown() override { TOptionRegistry::SRestoreOptions(); }
};

// One failing assertion for both tests below, so the silent cases run the same code as the
// reported one.
void FailAnAssertion() {
  KESTRIX_ASSERT(2 < 1, "reported");
}

TEST_F(AcceptanceTestReportTest, FailedAssertionIsANonFatalTestFailure) {
  // The macro catches the failure and passes if there was exactly one, non-fatal, whose message
  // contains the text.
  EXPECT_NONFATAL_FAILURE(FailAnAssertion(), "2 < 1 reported\nAssertion failed.");
  EXPECT_NONFATAL_FAILURE(ReportAssertToAcceptanceTests(nullptr, TString("text"), "f", 1),
                          "(null) text\nAssertion failed.");
}

// No expectation is needed: a reported assertion would itself be a failure of this test.
TEST_F(AcceptanceTestReportTest, MutedOrIgnoredAssertionsAreNotReported) {
  {
    const TAssertMuteScope mute;
    FailAnAssertion();
  }
  {
    const TAssertHandlerMuteScope mute;
    FailAnAssertion();
  }
  TOptionRegistry::SSetOption(TOption("AcceptanceTestsIgnoreAssertions"));
  FailAnAssertion();
  // The ignore option goes first, so the last call is kept silent by the missing
  // AcceptanceTestsRun alone.
  TOptionRegistry::SRemoveOption("AcceptanceTestsIgnoreAssertions");
  TOptionRegistry::SRemoveOption("AcceptanceTestsRun");
  FailAnAssertion();
}

} // namespace
} // namespace kestrix
