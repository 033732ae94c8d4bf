// The fatal stop: the end of every unrecoverable path of the framework. `FatalError` logs the
// message, shows the fatal text (on the error stream in batch mode), runs the before-terminate
// hook when asked and ends the process with exit code 1; it never returns.
//
//   if (element->Owner() != list) FatalError(TString("UConstIterator::SetToObject"));
//
// Thread-safety: any thread may call FatalError, also several at once; only the first call shows
// the box and runs the hook, and a call made again from inside the stop (from the log, the box or
// the hook) ends the process at once. The flags last for the whole process. Steps: core/design.md.
#pragma once

namespace kestrix {

class TString;

// Logs the message, shows the fatal text and ends the process with exit code 1.
[[noreturn]] void FatalError(const TString& message);
// Whether FatalError has been called (the flag is never cleared).
bool IsInFatalError();

// With true FatalError shows no box (set by the system-exception handling to the batch mode).
void SetFatalErrorWithoutMessageBox(bool withoutBox);
// With true FatalError ends the process through the before-terminate hook.
void SetFatalErrorUsesExitHook(bool useHook);

// The fixed text of the fatal-error box.
const TString& GetFatalErrorText();

} // namespace kestrix
