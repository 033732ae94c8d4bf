// The assertion mode and the handler the log start-up installs.
//
// The debug option "SetAssertMode" picks what a failed assertion does:
//
//   mode  name           log  box  abort
//   0     "None"          -    -    -
//   1     "LogOnly"       x    -    -
//   2     "BoxOnly"       -    x    -
//   3     "LogAndBox"     x    x    -
//   4     "LogAndAbort"   x    -    x      (the updater's entry sets this one)
//   other                 x    x    -
//
//   SetAssertHandler(BaseAssertHandler);
//   ApplyAssertMode(AssertModeFromOptions());
//
// With the log flag the handler writes "Expression: <e>  || Text: <t>  || File: <f> || Line: <n> "
// on channel "BaseAssert Message" (through the current log on a KGui thread, else as trace output);
// with the abort flag it ends the process through `FatalError("LBaseAssertHelp::SAbort")`, exit
// code 1. It returns the box flag.
//
// Thread-safety: the flags are atomic; set the mode at start-up.
#pragma once

#include <cstdint>

namespace kestrix {

enum EAssertMode : int32_t {
  KAssertModeNone = 0,
  KAssertModeLogOnly = 1,
  KAssertModeBoxOnly = 2,
  KAssertModeLogAndBox = 3,
  KAssertModeLogAndAbort = 4,
};

// The three switches of an assertion mode.
struct TAssertModeFlags {
  bool log = false;
  bool box = false;
  bool abort = false;
};

// Sets the three flags from the mode (see the table above).
void ApplyAssertMode(int32_t mode);
// Clears the abort flag alone.
void DisableAssertAbort();
// Clears the log flag alone.
void DisableAssertLog();
// The flags in force.
TAssertModeFlags GetAssertModeFlags();
// The mode named by the option "SetAssertMode" (whole value, ignoring case); 0 when the option is
// absent or empty. An unknown name is logged on channel "Options" as "Invalid parameter for
// option SetAssertMode: <value>" and gives 0.
int32_t AssertModeFromOptions();
// The assertion handler of the log start-up (see above); returns the box flag.
bool BaseAssertHandler(const char* expression, const char* text, const char* file, int32_t line);

// The abort of a failed assertion.
class LBaseAssertHelp {
public:
  // Ends the process through FatalError with the message "LBaseAssertHelp::SAbort".
  [[noreturn]] static void SAbort();
};

} // namespace kestrix
