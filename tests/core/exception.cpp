// Exceptions: building from text records, logging by the exception-log mode, silent and wrapped
// exceptions, and the repeated-message filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/localizedtext.h"
#include "core/string.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using test::TRecordingLog;
using test::TSinkScope;

// The records are group, key and text. Built exceptions fill $1, $2 and so on from their
// arguments, report the key through GetKey, and the filter counts under group and key together.
TLocalizedText sErrorCantOpen("ExceptionTest", "sErrorCantOpen", "Can't open $1 in $2.");
TLocalizedText sErrorWrapped("ExceptionTest", "sErrorWrapped", "Copying failed");
TLocalizedText sErrorTwoLines("ExceptionTest", "sErrorTwoLines", "first\nsecond\n$1");
TLocalizedText sErrorFiltered("ExceptionTest", "sErrorFiltered", "Frequent $1");

// Every test logs into its own recording log.
class ExceptionTest : public testing::Test {
protected:
  // Declared before the sink on purpose: members are destroyed in reverse order, so the sink scope
  // ends while the log it points at still exists.
  TRecordingLog log;
  TSinkScope sink{&log};

  std::vector<std::string> ExceptionLines() const { return log.MessagesOn("Exception"); }
};

// The exception thrown by the function; fails the test when none is thrown.
template <class F> TException Caught(F function) {
  // Catching by reference also takes exceptions derived from TException. The caller gets a
  // TException copy, because the thrown object ends with the handler.
  try {
    function();
  } catch (const TException& e) {
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned. A default exception is silent and adds no line to the log.
  ADD_FAILURE() << "no TException was thrown";
  return TException();
}

TEST_F(ExceptionTest, BuiltFromARecordWithArgumentsAndLoggedBeforeTheThrow) {
  const TException e =
      Caught([] { TException::SThrow(sErrorCantOpen, TString("a.txt"), TString("Docs")); });
  // The straight apostrophe of the record comes out as the typographic one, U+2019, which is the
  // three bytes E2 80 99 in UTF-8.
  EXPECT_EQ(e.GetMessage(), TString(u"Can\u2019t open a.txt in Docs."));
  EXPECT_EQ(e.GetKey(), TString("sErrorCantOpen"));
  EXPECT_FALSE(e.IsSilent());
  EXPECT_EQ(e.GetCode(), 0);
  EXPECT_EQ(std::string(e.GetText().CStr()), "Can\xE2\x80\x99t open a.txt in Docs.");
  // One line, although Caught handed back a copy: copying an exception does not log it a second
  // time.
  EXPECT_EQ(ExceptionLines(), std::vector<std::string>{"Can\xE2\x80\x99t open a.txt in Docs."});
}

TEST_F(ExceptionTest, ThrownWithACode) {
  const TException e = Caught([] { TException::SThrowWithCode(11, sErrorWrapped); });
  EXPECT_EQ(e.GetCode(), 11);
  EXPECT_EQ(e.GetMessage(), TString("Copying failed"));
}

TEST_F(ExceptionTest, AdHocTextHasTheOnTheFlyKey) {
  const TException e(TLocalizedText("Unknown File Id"));
  EXPECT_EQ(e.GetKey(), TString("OnTheFlyText"));
  EXPECT_EQ(e.GetMessage(), TString("Unknown File Id"));
}

TEST_F(ExceptionTest, LineFeedsAreLoggedAsBlanks) {
  const TException e(sErrorTwoLines, TString("third"));
  EXPECT_EQ(e.GetMessage(), TString("first\nsecond\nthird"));
  // The replacement concerns the log line alone. The message itself keeps its line feeds, as the
  // line above checks.
  EXPECT_EQ(ExceptionLines(), std::vector<std::string>{"first second third"});
}

TEST_F(ExceptionTest, ModeScopeSilencesARegionAndRestoresTheMode) {
  // Mode 2 is the starting point the tests rely on, so a test that changes the mode has to bring
  // it back before it ends.
  ASSERT_EQ(GetExceptionLogMode(), 2);
  {
    const TExceptionModeScope quiet(0);
    EXPECT_EQ(GetExceptionLogMode(), 0);
    // Built under mode 0, so it leaves no line. The emptiness check further down covers it.
    const TException e(sErrorWrapped);
  }
  EXPECT_EQ(GetExceptionLogMode(), 2);
  EXPECT_TRUE(ExceptionLines().empty());

  {
    TExceptionModeScope kept(0);
    // A dismissed scope no longer restores anything at its end, so mode 0 stays in force after the
    // block.
    kept.Dismiss();
  }
  EXPECT_EQ(GetExceptionLogMode(), 0);
  { const TExceptionModeScope back(2); }
  // The scope in between set 2 and then put back the 0 it had found, so the mode is unchanged.
  EXPECT_EQ(GetExceptionLogMode(), 0);
  // The temporary sets mode 2 and is dismissed before it dies, which makes 2 permanent and gives
  // later tests their usual start.
  TExceptionModeScope(2).Dismiss();
  EXPECT_EQ(GetExceptionLogMode(), 2);
}

// Two overlapping threads are imitated on one thread by ending the scopes in the order they were
// made. If each scope merely put back the mode it had found, the first would restore 2 and the
// second would then set its own 0, leaving logging off for good.
TEST_F(ExceptionTest, ScopesOfTwoThreadsEndingOutOfOrderLeaveTheStartMode) {
  auto first = std::make_unique<TExceptionModeScope>(0);
  auto second = std::make_unique<TExceptionModeScope>(0);
  first.reset();
  second.reset();
  EXPECT_EQ(GetExceptionLogMode(), 2);
}

TEST_F(ExceptionTest, FilteredModeLogsThroughTheFilterUnderGroupAndKey) {
  // Under mode 1 construction logs through the repeated-message filter instead of writing each
  // message directly.
  const TExceptionModeScope filtered(1);
  for (int i = 0; i < 100; ++i) {
    const TException e(sErrorFiltered, TString("message"));
  }
  const std::vector<std::string> lines = ExceptionLines();
  // 100 exceptions give 101 lines: 99 plain ones, the 100th with its count, and the notice that
  // filtering starts. The notice names the text by its group and key, joined with two colons.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], "Frequent message");
  EXPECT_EQ(lines[99], "(Logged 100 times) Frequent message");
  EXPECT_EQ(lines[100], "Message \"ExceptionTest::sErrorFiltered\" will be filtered from now on");
}

// This runs in mode 2 and is filtered all the same: silent throws are counted by their place, here
// "filetest:242". Of 250 throws the first 99 are logged plainly, the 100th with its count and the
// notice, and the 200th with its count. That makes 99 + 2 + 1 = 102 lines, and throws 201 to 250
// leave none.
TEST_F(ExceptionTest, SilentExceptionPlaceIsFilteredAfter99Lines) {
  for (int i = 0; i < 250; ++i) {
    const TException e = Caught([] { ThrowSilentException(TString("filetest"), 242); });
    EXPECT_TRUE(e.IsSilent());
    EXPECT_TRUE(e.GetMessage().IsEmpty());
  }
  const std::vector<std::string> lines = ExceptionLines();
  ASSERT_EQ(lines.size(), 102u);
  for (int i = 0; i < 99; ++i) {
    EXPECT_EQ(lines[i], "filetest:242: silent exception thrown");
  }
  EXPECT_EQ(lines[99], "(Logged 100 times) filetest:242: silent exception thrown");
  EXPECT_EQ(lines[100], "Message \"filetest:242\" will be filtered from now on");
  EXPECT_EQ(lines[101], "(Logged 200 times) filetest:242: silent exception thrown");
}

TEST_F(ExceptionTest, WrappingKeepsCodeJoinsKeysAndAppendsTheOldMessage) {
  const TException inner =
      Caught([] { TException::SThrowWithCode(7, sErrorCantOpen, TString("x"), TString("y")); });
  // Building the inner exception has logged its own line. Clearing it lets the last check see what
  // the wrapping alone writes.
  log.Clear();
  const TException outer = Caught([&] { inner.ThrowWrapped(sErrorWrapped); });
  EXPECT_FALSE(outer.IsSilent());
  EXPECT_EQ(outer.GetCode(), 7);
  EXPECT_EQ(outer.GetKey(), TString("sErrorCantOpen / sErrorWrapped"));
  // The new text comes first, then an empty line, then the old message. The code 7 is carried over
  // from the inner exception.
  EXPECT_EQ(outer.GetMessage(), TString(u"Copying failed\n\nCan\u2019t open x in y."));
  // Only the wrapping text is logged, since the old message already had its line when the inner
  // exception was built.
  EXPECT_EQ(ExceptionLines(), std::vector<std::string>{"Copying failed"});
}

TEST_F(ExceptionTest, WrappingASilentExceptionThrowsASilentOne) {
  // Default construction logs nothing, so the single line found below comes from the wrapping.
  const TException silent;
  const TException e = Caught([&] { silent.ThrowWrapped(sErrorWrapped); });
  EXPECT_TRUE(e.IsSilent());
  EXPECT_TRUE(e.GetKey().IsEmpty());
  const std::vector<std::string> lines = ExceptionLines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with start 0 can match only at the beginning, so this is a starts-with test. The number
  // after the colon is left open, because it may change with the source that throws.
  EXPECT_EQ(lines[0].rfind("errorcommon:", 0), 0u);
  EXPECT_NE(lines[0].find(": silent exception thrown"), std::string::npos);
}

TEST_F(ExceptionTest, DefaultAndRangeErrorsAreEmptyAndSilent) {
  const TException plain;
  const TRangeError range;
  // The cast gives both list elements the same type. Without it the element type of the braced
  // list could not be deduced from two different pointer types.
  for (const TException* e : {&plain, static_cast<const TException*>(&range)}) {
    EXPECT_TRUE(e->IsSilent());
    EXPECT_TRUE(e->GetMessage().IsEmpty());
    EXPECT_TRUE(e->GetKey().IsEmpty());
    EXPECT_EQ(e->GetCode(), 0);
  }
  // Unlike ThrowSilentException, plain construction of a silent exception writes no line.
  EXPECT_TRUE(ExceptionLines().empty());
}

TEST_F(ExceptionTest, ExplicitLoggingOfACaughtException) {
  // Mode 0 stops the logging done by the constructor, so both lines expected below come from the
  // explicit calls, which log regardless of the mode and also turn line feeds into blanks.
  const TExceptionModeScope quiet(0);
  const TException e(sErrorTwoLines, TString("x"));
  e.LogMessage();
  e.LogFiltered(TString("explicit-key"));
  EXPECT_EQ(ExceptionLines(), (std::vector<std::string>{"first second x", "first second x"}));
}

// A log that builds an exception while it logs, as a failing log device would.
class TThrowingLog : public TRecordingLog {
public:
  using TRecordingLog::Log;
  // Records first, then reads the mode and builds another exception. If that one were logged too,
  // it would enter this method again and recurse without end.
  void Log(const TString& channel, const TString& message) override {
    TRecordingLog::Log(channel, message);
    modeWhileLogging = GetExceptionLogMode();
    const TException nested(sErrorWrapped);
  }
  // No mode used here is -1, so this value would show that Log was not reached.
  int32_t modeWhileLogging = -1;
};

TEST(TException, ExceptionsBuiltWhileLoggingAreNotLoggedAgain) {
  TThrowingLog log;
  const TSinkScope sink(&log);
  const TException e(sErrorCantOpen, TString("a"), TString("b"));
  EXPECT_EQ(log.MessagesOn("Exception").size(), 1u);
  // Logging is switched off while the sink runs, which is what keeps the nested exception quiet.
  // The mode is back at 2 afterwards.
  EXPECT_EQ(log.modeWhileLogging, 0);
  EXPECT_EQ(GetExceptionLogMode(), 2);
}

TEST(TException, InFlightWhileAnExceptionExistsAboveTheBaseline) {
  TRecordingLog log;
  const TSinkScope sink(&log);
  // Takes the present number of exceptions as the zero point, so SInFlight reports only those
  // created later.
  TException::SRecordInFlightBaseline();
  EXPECT_FALSE(TException::SInFlight());
  const int32_t before = TException::SInstanceCount();
  {
    const TException held(sErrorWrapped);
    const TException copy(held);
    // A copy counts as an instance of its own, hence two more than before.
    EXPECT_EQ(TException::SInstanceCount(), before + 2);
    EXPECT_TRUE(TException::SInFlight());
  }
  EXPECT_FALSE(TException::SInFlight());
}

TEST(TException, RethrowCurrentExceptionThrowsTheSameObject) {
  TRecordingLog log;
  const TSinkScope sink(&log);
  try {
    try {
      TException::SThrowWithCode(3, sErrorWrapped);
    } catch (const TException&) {
      // Called from inside the handler, where a current exception exists. The outer handler then
      // receives it with its code 3 intact.
      RethrowCurrentException();
    }
  } catch (const TException& e) {
    EXPECT_EQ(e.GetCode(), 3);
  }
}

// Four threads with 50 messages each make 200 under one key. A lost or doubled count would shift
// the totals of 99 plain lines, two counted lines and one notice, 102 together.
TEST(TException, ThreadsFilteringAtOnceCountEveryMessage) {
  TRecordingLog log;
  const TSinkScope sink(&log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        LogRepeated(TString("busy"), TString("threads-key"));
      }
    });
  }
  // All threads must have ended before the lines are read.
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> lines = log.MessagesOn("Exception");
  // The lines are counted, not compared by index, because the threads may interleave their writes
  // in any order.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "busy"), 99);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "(Logged 100 times) busy"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Message \"threads-key\" will be filtered from now on"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "(Logged 200 times) busy"), 1);
  EXPECT_EQ(lines.size(), 102u);
}

} // namespace
} // namespace kestrix
