// The fatal stop: the end of every unrecoverable path of the framework.
//
//   if (element->Owner() != list) FatalError(TString("UConstIterator::SetToObject"));
//
// `FatalError` sets the fatal flag, writes "Fatal Error: " and the message on channel "Exception"
// of the current log (only from the threads that may write the log file, KGui and KAudioIdle) and
// flushes it, shows the fixed fatal text through the message-box callback unless message boxes of
// fatal errors are off (batch mode: then "<maker> <app>: Fatal Error: <message>" goes to the
// error stream instead), runs the before-terminate hook when the system-exception handling asked
// for it, and ends the process with exit code 1 without running static destructors. It never
// returns. Outside batch mode the message is only logged, never shown.
//
// Thread-safety: any thread may call FatalError, also several at once; only the first call shows
// the box and runs the hook, and a call made again from inside the stop (from the log, the box or
// the hook) ends the process at once. Lifetime: the flags last for the whole process.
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
