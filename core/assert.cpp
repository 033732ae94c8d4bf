// The assertion handler, its mute scope and the report to an acceptance-test run.
#include "core/assert.h"

#include <string>

#include "core/object.h"
#include "core/options.h"
#include "core/string.h"

namespace kestrix {
namespace {

// Null until a handler is installed. Each use loads the pointer once into a local, so a concurrent
// SetAssertHandler(nullptr) cannot slip in between the null test and the call.
std::atomic<TAssertHandler> gHandler{nullptr};
std::atomic<TAcceptanceTestReportHook> gReportHook{nullptr};
// One flag per thread: an assertion being handled on one thread does not make IsInAssertHandler
// true on another.
thread_local bool tInHandler = false;

const char* OrNull(const char* text) {
  return text ? text : "(null)";
}

// Puts the in-handler flag back when the handler returns or throws.
class TInHandlerScope {
public:
  // Saves the old value instead of assuming false. When a handler itself asserts, the nested scope
  // saves true and puts true back, so the outer call still counts as inside the handler.
  TInHandlerScope() : mSaved(tInHandler) { tInHandler = true; }
  ~TInHandlerScope() { tInHandler = mSaved; }
  TInHandlerScope(const TInHandlerScope&) = delete;
  TInHandlerScope& operator=(const TInHandlerScope&) = delete;

private:
  const bool mSaved;
};

// Only the presence of the two options counts; their values are not read.
bool AcceptanceTestsWantAssertions() {
  return TOptionRegistry::SGetOption("AcceptanceTestsRun").found &&
         !TOptionRegistry::SGetOption("AcceptanceTestsIgnoreAssertions").found;
}

} // namespace

void SetAcceptanceTestReportHook(TAcceptanceTestReportHook hook) {
  gReportHook.store(hook);
}

void SetAssertHandler(TAssertHandler handler) {
  gHandler.store(handler);
}

TAssertHandler GetAssertHandler() {
  return gHandler.load();
}

bool InvokeAssertHandler(const char* expression, const char* text, const char* file, int32_t line) {
  const TInHandlerScope inHandler;
  const TAssertHandler handler = gHandler.load();
  // The handler's result is dropped, so callers get false whatever it returned.
  if (handler && !TAssertHandlerMuteScope::SIsActive())
    handler(expression, text, file, line);
  return false;
}

bool InvokeAssertHandler(const char* expression, const TString& text, const char* file,
                         int32_t line) {
  // The temporary UTF-8 string lives until the call returns, so a handler must copy the text if it
  // wants to keep it.
  return InvokeAssertHandler(expression, text.ToUtf8StdString().c_str(), file, line);
}

bool IsInAssertHandler() {
  return tInHandler;
}

void ReportAssertToAcceptanceTests(const char* expression, const char* text, const char* file,
                                   int32_t line) {
  // The test for initialized options stands before the option lookup, so an assertion that fails
  // early in start-up never reaches the registry.
  if (TAssertHandlerMuteScope::SIsActive() || TAssertMuteScope::SIsActive() ||
      !TOptionRegistry::SIsInitialized() || !AcceptanceTestsWantAssertions())
    return;
  const TAcceptanceTestReportHook hook = gReportHook.load();
  if (!hook)
    return;
  // For the expression "index < count" and the text "out of range" this gives "index < count out
  // of range", then "Assertion failed." on a second line.
  const std::string message =
      std::string(OrNull(expression)) + " " + OrNull(text) + "\nAssertion failed.";
  hook(OrNull(file), line, message.c_str());
}

void ReportAssertToAcceptanceTests(const char* expression, const TString& text, const char* file,
                                   int32_t line) {
  ReportAssertToAcceptanceTests(expression, text.ToUtf8StdString().c_str(), file, line);
}

bool AssertionFailed(const char* expression, const char* text, const char* file, int32_t line) {
  // Reported first because the handler may end the process, as BaseAssertHandler does when the
  // abort flag is set.
  ReportAssertToAcceptanceTests(expression, text, file, line);
  return InvokeAssertHandler(expression, text, file, line);
}

} // namespace kestrix
