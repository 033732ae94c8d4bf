// Assertion support: the installable assertion handler, its mute scope, and the report of failed
// assertions to an acceptance-test run. A failed assertion goes first to a running acceptance
// test's report, then to the installed handler (the log start-up's, core/assertmode.h).
//
//   KESTRIX_ASSERT(index < count, "index out of range");
//
// Thread-safety: any thread. The handler pointer is atomic; install it at start-up. The in-handler
// flag belongs to the calling thread, so a handler that asserts can tell it is re-entered. The
// report and the two mute scopes: core/design.md.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

class TString;

// An assertion handler: (expression, text, file, line); returns whether a box should be shown.
using TAssertHandler = bool (*)(const char* expression, const char* text, const char* file,
                                int32_t line);

// Installs the handler (null removes it).
void SetAssertHandler(TAssertHandler handler);
// The installed handler, or null.
TAssertHandler GetAssertHandler();
// Calls the installed handler unless a TAssertHandlerMuteScope exists, with the in-handler flag
// set for the call (restored also when the handler throws). Returns false.
bool InvokeAssertHandler(const char* expression, const char* text, const char* file, int32_t line);
// The same with the text converted to UTF-8.
bool InvokeAssertHandler(const char* expression, const TString& text, const char* file,
                         int32_t line);
// Whether the calling thread is inside the assertion handler.
bool IsInAssertHandler();

// Where a failed assertion is reported to a running acceptance test: (file, line, message).
using TAcceptanceTestReportHook = void (*)(const char* file, int32_t line, const char* message);
// Installs the report hook (null removes it); the test runner installs it before the tests run.
void SetAcceptanceTestReportHook(TAcceptanceTestReportHook hook);

// Hands "<expression> <text>\nAssertion failed." at (file, line) to the report hook when
// "AcceptanceTestsRun" is set and "AcceptanceTestsIgnoreAssertions" is not. Does nothing without a
// hook, while either mute scope exists or before the options were read. Null texts read "(null)".
void ReportAssertToAcceptanceTests(const char* expression, const char* text, const char* file,
                                   int32_t line);
// The same with the text converted to UTF-8.
void ReportAssertToAcceptanceTests(const char* expression, const TString& text, const char* file,
                                   int32_t line);

// A failed assertion: the acceptance-test report, then the handler. Returns false.
bool AssertionFailed(const char* expression, const char* text, const char* file, int32_t line);

// While one exists (on any thread), InvokeAssertHandler calls no handler. Not a lock.
class TAssertHandlerMuteScope {
public:
  TAssertHandlerMuteScope() { sCount.fetch_add(1); }
  ~TAssertHandlerMuteScope() { sCount.fetch_sub(1); }
  TAssertHandlerMuteScope(const TAssertHandlerMuteScope&) = delete;
  TAssertHandlerMuteScope& operator=(const TAssertHandlerMuteScope&) = delete;

  // Whether any scope exists right now.
  static bool SIsActive() { return sCount.load() != 0; }

private:
  static inline std::atomic<int32_t> sCount{0};
};

} // namespace kestrix

// Checks a condition that only a programming error can break; a failure is reported as above
// and the program goes on unless the handler ends it.
#define KESTRIX_ASSERT(condition, text)                                                            \
  do {                                                                                             \
    if (!(condition))                                                                              \
      ::kestrix::AssertionFailed(#condition, text, __FILE__, __LINE__);                            \
  } while (false)
