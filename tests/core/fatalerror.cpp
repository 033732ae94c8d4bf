// The fatal stop: its log line, the fatal box, the before-terminate hook and the end of the
// process with exit code 1 without static destructors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/errorcommon.h"
#include "core/memory.h"
#include "core/string.h"
#include "core/threadkind.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// Tells on the error stream when static destructors run: a fatal stop must not run them.
struct TStaticDestructorWitness {
  // The parent process runs this at its own end as well. That does no harm, as a death test
  // matches the error stream of the child only.
  ~TStaticDestructorWitness() { std::fputs("static destructor ran\n", stderr); }
};
TStaticDestructorWitness gWitness;

int32_t BoxToStderr(int32_t kind, const TString& title, const TString& text, const char* key,
                    int32_t, bool) {
  // Prints whether the stop was already under way, so a test can check that IsInFatalError holds
  // while the box is up.
  std::fprintf(stderr, "box %d [%s] [%s] in fatal error %d: %s\n", kind,
               title.ToUtf8StdString().c_str(), key, IsInFatalError() ? 1 : 0,
               text.ToUtf8StdString().c_str());
  return 0;
}

int32_t BoxThatFailsFatally(int32_t, const TString&, const TString&, const char*, int32_t, bool) {
  std::fputs("box shown\n", stderr);
  // Starts a second stop from within the first. FatalError does not return, which is why this
  // function has no return statement.
  FatalError(TString("from the box"));
}

void HookToStderr() {
  std::fputs("before-terminate hook ran\n", stderr);
}

// Sets up the stop's surroundings inside the dying child: a log that writes to stderr, an
// identity, the test's box and the two switches.
void PrepareChild(bool withoutBox, bool useExitHook) {
  // Static, because the sink is installed by pointer and must outlive this function: the stop logs
  // after it has returned.
  static test::TStderrLog log;
  SetInstalledLogSink(&log);
  // The first two names appear together as "Kestrix Updater", the title of the box and the prefix
  // of the batch line.
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0x3F3F3F3F));
  SetMessageBoxCallback(&BoxToStderr);
  SetFatalErrorWithoutMessageBox(withoutBox);
  SetFatalErrorUsesExitHook(useExitHook);
  // The hook is set in every child. Whether the stop calls it depends on the switch set just
  // before.
  SetBeforeTerminateHook(&HookToStderr);
}

// The caller's message goes to the log, which is flushed before the box appears. The box shows a
// fixed text instead, and the hook stays out because its switch is off.
TEST(FatalErrorDeathTest, OnTheGuiThreadLogsShowsTheFixedTextAndExitsWithoutDestructors) {
  EXPECT_EXIT(
      {
        PrepareChild(false, false);
        SetCurrentThreadKind(KGui);
        FatalError(TString("disk gone"));
      },
      testing::ExitedWithCode(1),
      AllOf(HasSubstr("Exception: Fatal Error: disk gone\n[flush]\n"),
            HasSubstr("box 0 [Kestrix Updater] [FatalError] in fatal error 1: A serious program "
                      "error has occurred.\nKivo will shut down after this message box is closed."),
            Not(HasSubstr("before-terminate hook ran")), Not(HasSubstr("static destructor ran"))));
}

// With neither a message nor a thread kind there is nothing to log, yet the box is still shown and
// the process still ends with 1.
TEST(FatalErrorDeathTest, EmptyMessageOnAThreadWithoutKindLogsNothing) {
  EXPECT_EXIT(
      {
        PrepareChild(false, false);
        FatalError(TString());
      },
      testing::ExitedWithCode(1),
      AllOf(Not(HasSubstr("Fatal Error")), HasSubstr("box 0 [Kestrix Updater]"),
            Not(HasSubstr("static destructor ran"))));
}

// The thread kind makes the difference to the test above: the line is written even without a
// message, and then without the colon that would introduce one.
TEST(FatalErrorDeathTest, EmptyMessageOnAnAudioIdleThreadLogsTheBareLine) {
  EXPECT_EXIT(
      {
        PrepareChild(true, false);
        SetCurrentThreadKind(KAudioIdle);
        FatalError(TString());
      },
      testing::ExitedWithCode(1), HasSubstr("Exception: Fatal Error\n"));
}

// In place of the box, the text is written under the application title in addition to the log
// line.
TEST(FatalErrorDeathTest, InBatchModeShowsNoBoxButRunsTheBeforeTerminateHook) {
  EXPECT_EXIT(
      {
        PrepareChild(true, true);
        SetCurrentThreadKind(KGui);
        FatalError(TString("batch"));
      },
      testing::ExitedWithCode(1),
      AllOf(HasSubstr("Exception: Fatal Error: batch\n"),
            HasSubstr("Kestrix Updater: Fatal Error: batch\n"), Not(HasSubstr("box ")),
            HasSubstr("before-terminate hook ran"), Not(HasSubstr("static destructor ran"))));
}

// The box callback calls FatalError again. The second call ends the process without logging its
// own message, and the hook does not run although PrepareChild switched it on, so a failing box
// cannot start an endless chain of stops.
TEST(FatalErrorDeathTest, AFatalErrorInsideTheStopEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        PrepareChild(false, true);
        SetMessageBoxCallback(&BoxThatFailsFatally);
        SetCurrentThreadKind(KGui);
        FatalError(TString("first"));
      },
      testing::ExitedWithCode(1),
      AllOf(HasSubstr("Fatal Error: first\n"), HasSubstr("box shown\n"),
            Not(HasSubstr("from the box")), Not(HasSubstr("before-terminate hook ran"))));
}

} // namespace
} // namespace kestrix
