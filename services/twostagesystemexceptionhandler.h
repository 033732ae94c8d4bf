// System exceptions (fatal signals) and crash dumps: a processor fault never ends the process
// silently. A fatal signal runs, on the faulting thread and an alternate stack, the crash-dump
// stage (main product only: a dump file made ahead of any crash) and then stops the process with
// "Exception: Fatal Error: Unhandled exception" and exit code 1. The framework start-up installs
// the handling once:
//
//   InstallSystemExceptionHandler(batchMode);
//
// Thread-safety: installation, the dump file's making and removal and its header run on the main
// thread at start-up and shut-down; the signal path runs on any thread, several at once, and is
// async-signal-safe. The handlers stay installed until the process ends. More: services/design.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/string.h"
#include "platform/crashsignals.h"

namespace kestrix {

// A handler of system exceptions with two stages: the first exception goes to HandleFirst, every
// later one to HandleSecond. Not copyable; kept for the life of the process.
class ATwoStageSystemExceptionHandler {
public:
  ATwoStageSystemExceptionHandler() = default;
  ATwoStageSystemExceptionHandler(const ATwoStageSystemExceptionHandler&) = delete;
  ATwoStageSystemExceptionHandler& operator=(const ATwoStageSystemExceptionHandler&) = delete;
  virtual ~ATwoStageSystemExceptionHandler() = default;

  // Hooks the handler into the run time.
  virtual void Install() = 0;
  // The first system exception.
  virtual void HandleFirst() = 0;
  // Every later one; nothing here.
  virtual void HandleSecond() {}

  // Marks the second stage reached; answers whether it was reached before.
  bool ReachSecondStage() { return mSecondStageReached.exchange(true); }
  bool IsSecondStageReached() const { return mSecondStageReached.load(); }
  bool IsInstalled() const { return mInstalled.load(); }
  void SetInstalled() { mInstalled.store(true); }

private:
  std::atomic<bool> mSecondStageReached{false};
  std::atomic<bool> mInstalled{false};
};

// The default handler: its first stage is the fatal stop "Unhandled exception".
class ADefaultWinSystemExceptionHandler : public ATwoStageSystemExceptionHandler {
public:
  // Routes the fatal signals to TranslateSystemException and calls of pure virtual functions to
  // HandlePureCall.
  void Install() override;
  // FatalError("Unhandled exception"); inside a signal handler its async-signal-safe form.
  void HandleFirst() override;
};

// Installs the handling: message boxes of FatalError off in batch mode, the in-flight baseline
// of the exceptions, the default handler as the primary one, the crash-dump stage in the main
// product, and the dump as FatalError's before-terminate hook. Called once by the start-up.
void InstallSystemExceptionHandler(bool batch);
// Runs the active handler's stage (the first or a later one), then throws a silent TException;
// does nothing without an installed active handler. Not for signal handlers.
void HandleSystemException();
// What a fatal signal runs (see the header comment); returns only when no handler is active.
void TranslateSystemException(const platform::CrashSignal& crash);
// A call of a pure virtual function: "Handle Exception: Pure virtual call" on channel
// "Exception", then HandleSystemException; nothing without an active handler.
void HandlePureCall();

void SetPrimarySystemExceptionHandler(ATwoStageSystemExceptionHandler* handler);
void SetOverrideSystemExceptionHandler(ATwoStageSystemExceptionHandler* handler);
bool HasOverrideSystemExceptionHandler();
// The override handler when one is set and installed, else the primary one (may be null).
ATwoStageSystemExceptionHandler* GetActiveSystemExceptionHandler();

// While one exists (on any thread), faults are not crashes for the dump. Not copyable.
class TIgnoreSystemExceptionsScope {
public:
  TIgnoreSystemExceptionsScope();
  ~TIgnoreSystemExceptionsScope();
  TIgnoreSystemExceptionsScope(const TIgnoreSystemExceptionsScope&) = delete;
  TIgnoreSystemExceptionsScope& operator=(const TIgnoreSystemExceptionsScope&) = delete;
};
bool AreSystemExceptionsIgnored();

// Whether the signal counts as a crash for the dump (a fault; see the header comment).
bool IsCrashSignal(int signal);

// The crash-dump stage: deletes empty dumps of earlier runs, names and creates the dump file and
// arms the dump.
void AddCrashDumpStage();
// In the main product only: RemoveCrashDumpStageUnconditionally.
void RemoveCrashDumpStage();
// Disarms the dump and closes the file, deleting it when no dump was written.
void RemoveCrashDumpStageUnconditionally();
// Whether the running application is the main product.
bool IsCrashDumpStageEnabled();
// Sets the eight header texts of the dump, with the anonymous id in the second one.
void SetCrashDumpHeader(const TString& anonymousId);
// The dump file's path; empty before AddCrashDumpStage.
TString GetCrashDumpPath();
// Creates the file at the dump path, or at the first free numbered form of it, which becomes the
// dump path (a failure leaves no file: the stage then writes nothing).
void CreateCrashDumpFile();
// Closes the dump file and deletes it when no dump was written.
void CloseCrashDumpFile();
// Arms and disarms the dump on fatal signals.
void AddCrashDumpExceptionHandler();
void RemoveCrashDumpExceptionHandler();
// Makes every later exception a crash for the dump.
void ForceCrashDump();
// The before-terminate hook: forces the dump and writes it, when armed and not yet written.
void CrashDumpBeforeTerminate();

// True when the flag is false and the text holds "no message line prompt for".
bool IsNoMessageLinePrompt(bool flag, const char* text);

} // namespace kestrix
