// The assertion mode flags and the handler the log start-up installs.
#include "core/assertmode.h"

#include <atomic>
#include <string_view>

#include "core/errorcommon.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "platform/clocale.h"

namespace kestrix {
namespace {

constexpr const char* KAssertChannel = "BaseAssert Message";

// Three independent atomics, not one value: a thread that reads them while ApplyAssertMode is
// storing can see a mix of the old and the new mode.
std::atomic<bool> gLogFlag{false};
std::atomic<bool> gBoxFlag{false};
std::atomic<bool> gAbortFlag{false};

struct TModeName {
  std::string_view name;
  int32_t mode;
};

constexpr TModeName KModeNames[] = {
    {"None", KAssertModeNone},
    {"LogOnly", KAssertModeLogOnly},
    {"BoxOnly", KAssertModeBoxOnly},
    {"LogAndBox", KAssertModeLogAndBox},
    {"LogAndAbort", KAssertModeLogAndAbort},
    {"", KAssertModeNone},
};

// Folds only A to Z, so the result does not depend on the locale: "logonly" equals "LogOnly". The
// size test comes first, which keeps b[i] in range and stops "Log" from matching "LogOnly".
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

const char* OrNull(const char* text) {
  return text ? text : "(null)";
}

} // namespace

void ApplyAssertMode(int32_t mode) {
  // These values stay in force for a number outside the enum: a mode of 7 logs and asks for a box
  // but does not abort.
  TAssertModeFlags flags{true, true, false};
  switch (mode) {
  case KAssertModeNone:
    flags = {false, false, false};
    break;
  case KAssertModeLogOnly:
    flags = {true, false, false};
    break;
  case KAssertModeBoxOnly:
    flags = {false, true, false};
    break;
  case KAssertModeLogAndBox:
    flags = {true, true, false};
    break;
  case KAssertModeLogAndAbort:
    flags = {true, false, true};
    break;
  default:
    break;
  }
  gLogFlag.store(flags.log);
  gBoxFlag.store(flags.box);
  gAbortFlag.store(flags.abort);
}

// Lasts only until the next ApplyAssertMode, which stores all three flags again.
void DisableAssertAbort() {
  gAbortFlag.store(false);
}

void DisableAssertLog() {
  gLogFlag.store(false);
}

TAssertModeFlags GetAssertModeFlags() {
  return {gLogFlag.load(), gBoxFlag.load(), gAbortFlag.load()};
}

int32_t AssertModeFromOptions() {
  const TOptionLookup option = TOptionRegistry::SGetOption("SetAssertMode");
  if (!option)
    return KAssertModeNone;
  const std::string_view value = option.GetValueText();
  for (const TModeName& entry : KModeNames) {
    if (EqualsIgnoringCase(value, entry.name))
      return entry.mode;
  }
  LogToInstalledSinkF("Options", "Invalid parameter for option %s: %s", "SetAssertMode",
                      option.GetValueText());
  // An unknown name turns all three flags off once applied, unlike an unknown number given to
  // ApplyAssertMode, which leaves log and box on.
  return KAssertModeNone;
}

// The steps run in the order log, abort, box: the message is written before SAbort ends the
// process, and the box flag is returned only when the abort flag is clear. Each flag is loaded at
// its own step, so a DisableAssertAbort made while the message is being logged still takes effect.
bool BaseAssertHandler(const char* expression, const char* text, const char* file, int32_t line) {
  if (gLogFlag.load()) {
    // OrNull guards the three strings because a null pointer for %s is undefined in printf-style
    // formatting.
    const std::string message =
        platform::FormatInCLocale("Expression: %s  || Text: %s  || File: %s || Line: %d ",
                                  OrNull(expression), OrNull(text), OrNull(file), line);
    // Only a KGui thread writes to the current log; other threads send the same channel and
    // message to DebugOutput.
    if (IsCurrentThreadOfKind(KGui))
      ALogBase::SCurrentLog().Log(KAssertChannel, message.c_str());
    else
      DebugOutput(KAssertChannel, message.c_str());
  }
  if (gAbortFlag.load())
    LBaseAssertHelp::SAbort();
  return gBoxFlag.load();
}

void LBaseAssertHelp::SAbort() {
  // FatalError must not return here, since SAbort is declared [[noreturn]].
  FatalError(TString("LBaseAssertHelp::SAbort"));
}

} // namespace kestrix
