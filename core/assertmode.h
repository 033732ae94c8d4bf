// The assertion mode and the handler the log start-up installs. The debug option "SetAssertMode"
// picks what a failed assertion does: log it, show a box, end the process, or a mix (the modes and
// their lines in core/design.md; the updater's entry sets "LogAndAbort").
//
//   SetAssertHandler(BaseAssertHandler);
//   ApplyAssertMode(AssertModeFromOptions());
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
