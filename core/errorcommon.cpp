// The fatal stop.
#include "core/errorcommon.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/appinfo.h"
#include "core/encoding.h"
#include "core/memory.h"
#include "core/reporting.h"
#include "core/string.h"

namespace kestrix {
namespace {

std::atomic<bool> gFatal{false};
std::atomic<bool> gWithoutMessageBox{false};
std::atomic<bool> gUseExitHook{false};
thread_local bool tInFatalError = false;

// The stop's line on channel "Exception" of the installed log, flushed. Without an installed log
// the line would only be kept in memory by a process that ends now, so none is made for it.
void LogFatalLine(const TString& message) {
  TLogBase* const log = GetInstalledLogSink();
  if (!IsLogWritingThread() || log == nullptr) {
    return;
  }
  const TString line =
      message.Length() == 0 ? TString("Fatal Error") : TString("Fatal Error: ") + message;
  log->Log("Exception", line.ReplaceChar(u'\n', TString(u" ")).ToUtf8StdString().c_str());
  log->Flush();
}

// The stop's message on the error stream, where no box shows the fatal text (batch mode): a
// process run from a console or a script still tells why it ends.
void WriteFatalLine(const TString& message) {
  const std::string text = message.ToUtf8StdString();
  std::fprintf(stderr, "%s: Fatal Error%s%s\n", TAppInfo::SMakerAndAppName(),
               text.empty() ? "" : ": ", text.c_str());
}

void ShowFatalBox() {
  const TMessageBoxCallback callback = GetMessageBoxCallback();
  if (callback == nullptr) {
    return;
  }
  try {
    callback(0, FromAnsi(TAppInfo::SMakerAndAppName()), GetFatalErrorText(), "FatalError", 0,
             false);
  } catch (...) {
    // The process ends anyway; a box that could not be shown changes nothing.
  }
}

} // namespace

void FatalError(const TString& message) {
  const bool first = !gFatal.exchange(true);
  // A fatal error raised by the stop itself (its log line, box or hook) ends at once.
  const bool nested = tInFatalError;
  tInFatalError = true;
  if (!nested) {
    LogFatalLine(message);
    if (first && gWithoutMessageBox.load()) {
      WriteFatalLine(message);
    } else if (first) {
      ShowFatalBox();
    }
  }
  std::fflush(nullptr);
  if (!nested && first && gUseExitHook.load()) {
    CallExitHookAndTerminate();
  }
  TerminateWithFailure();
}

bool IsInFatalError() {
  return gFatal.load();
}

void SetFatalErrorWithoutMessageBox(bool withoutBox) {
  gWithoutMessageBox.store(withoutBox);
}

void SetFatalErrorUsesExitHook(bool useHook) {
  gUseExitHook.store(useHook);
}

const TString& GetFatalErrorText() {
  // Never destroyed (a fatal error may happen while static destructors run) and immortal (any
  // thread may copy it).
  static const TString* const text = [] {
    TString* const made =
        new TString("A serious program error has occurred.\n"
                    "Kivo will shut down after this message box is closed.\n\n"
                    "Please restart Kivo and follow the instructions in the\n"
                    "'Report a Crash' lesson that will appear in Kivo's Help View.");
    made->MakeImmortal();
    return made;
  }();
  return *text;
}

} // namespace kestrix
