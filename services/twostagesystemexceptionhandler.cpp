// The system-exception handling and the crash-dump stage (see twostagesystemexceptionhandler.h).
// Everything the signal path touches is an atomic or a plain value set up before any crash.
#include "services/twostagesystemexceptionhandler.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <string>

#include "core/appinfo.h"
#include "core/date.h"
#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/ptr.h"
#include "core/stacktrace.h"
#include "core/systeminfo.h"
#include "environment/bundle.h"
#include "environment/directory.h"
#include "environment/filesearch.h"
#include "environment/filetype.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kestrix {
namespace {

constexpr char kSourceName[] = "twostagesystemexceptionhandler";
constexpr int kHeaderCount = 8;
// Dump names tried when earlier ones are taken ("<stem>_<stamp>.dmp", then "..._2.dmp", ...).
constexpr int32_t kDumpNameAttempts = 1000;

std::atomic<ATwoStageSystemExceptionHandler*> gPrimaryHandler{nullptr};
std::atomic<ATwoStageSystemExceptionHandler*> gOverrideHandler{nullptr};
std::atomic<int32_t> gIgnoreCount{0};

// The crash-dump stage.
std::atomic<bool> gDumpArmed{false};
std::atomic<int> gDumpFile{-1};
std::atomic<int32_t> gDumpWritten{0};
// Set once the thread that won the dump-written exchange has finished writing.
std::atomic<bool> gDumpFinished{false};
std::atomic<bool> gDumpForced{false};

// Whether the calling thread runs the signal path (its fatal stop must be async-signal-safe).
thread_local bool tInSignalHandler = false;

TString& DumpPath() {
  static TString* const path = new TString();
  return *path;
}

// The header texts and the views of them that the signal path writes.
struct THeaderTexts {
  std::array<std::string, kHeaderCount> texts;
  std::array<platform::CrashDumpText, kHeaderCount> views{};
};

THeaderTexts& HeaderTexts() {
  static THeaderTexts* const headers = new THeaderTexts();
  return *headers;
}

int32_t DumpFileRow() {
  return SFileTypeIndex(FourCharCode("dmp-"));
}

// Writes the dump when the stage is armed and no dump was written yet. `crash` may be null.
void WriteDumpOnce(const platform::CrashSignal* crash) {
  if (!gDumpArmed.load() || HasOverrideSystemExceptionHandler() || gDumpWritten.exchange(1) != 0) {
    return;
  }
  const int file = gDumpFile.load();
  if (file >= 0) {
    const THeaderTexts& headers = HeaderTexts();
    platform::WriteCrashDump(file, headers.views.data(), kHeaderCount, crash);
  }
  gDumpFinished.store(true);
}

// Lets a dump that another thread is writing finish before the process ends (at most 30 s).
void WaitForDumpInProgress() {
  for (int waited = 0; gDumpWritten.load() != 0 && !gDumpFinished.load() && waited < 3000;
       ++waited) {
    platform::SleepMilliseconds(10);
  }
}

// The dump's part of the signal path: the crash test of the stage.
void CrashDumpExceptionHandler(const platform::CrashSignal& crash) {
  const bool isCrash =
      gDumpForced.load() || (!AreSystemExceptionsIgnored() && IsCrashSignal(crash.signal));
  if (isCrash) {
    WriteDumpOnce(&crash);
  }
}

// Runs the active handler's stage; false when there is no installed active handler.
bool RunHandlerStage() {
  ATwoStageSystemExceptionHandler* const handler = GetActiveSystemExceptionHandler();
  if (handler == nullptr || !handler->IsInstalled()) {
    return false;
  }
  if (handler->ReachSecondStage()) {
    handler->HandleSecond();
  } else {
    handler->HandleFirst();
  }
  return true;
}

// The fatal stop inside a signal handler: the log line on the error output, a dump when one is
// due (as FatalError's before-terminate hook would write it), exit code 1.
[[noreturn]] void SignalSafeFatalError(const char* message) {
  platform::WriteErrorText("Exception: Fatal Error: ");
  platform::WriteErrorText(message);
  platform::WriteErrorText("\n");
  if (!AreSystemExceptionsIgnored()) {
    gDumpForced.store(true);
    WriteDumpOnce(static_cast<const platform::CrashSignal*>(GetCurrentSystemException()));
  }
  WaitForDumpInProgress();
  platform::ExitImmediately(1);
}

void OnCrashSignal(const platform::CrashSignal& crash) {
  TranslateSystemException(crash);
}

// Deletes the empty dumps that earlier runs left in the folder; folders, written dumps and the
// empty dumps of processes that still run stay (the next start-up tries again).
void DeleteEmptyDumps(const TDirectory& folder) {
  const TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(folder, TFileTypeSet::SOf({DumpFileRow()}));
  TFileDesc entry;
  TFileSearchAttributes attributes;
  while (search->Next(entry, nullptr, &attributes)) {
    if (!entry.IsFolderForm() && attributes.size == 0) {
      platform::RemoveAbandonedCrashDump(entry.ToOsPath());
    }
  }
  search->Stop();
}

// The dump path with the number `attempt` before its extension ("Kivo_..._2.dmp"); the first
// attempt is the path itself.
TString NumberedDumpPath(const TString& path, int32_t attempt) {
  if (attempt == 1) {
    return path;
  }
  const TString extension = SFileTypeExtension(DumpFileRow());
  const TString stem = path.Substring(0, path.Length() - extension.Length());
  return stem + TString("_") + TString::FromInt(attempt) + extension;
}

std::string FromText(const TString& text) {
  return text.ToUtf8StdString();
}

} // namespace

void ADefaultWinSystemExceptionHandler::Install() {
  if (const int error = platform::InstallCrashSignalHandlers(&OnCrashSignal); error != 0) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Exception",
                   "Installing the crash signal handlers failed with errno %d", error);
  }
  platform::SetPureCallHandler(&HandlePureCall);
}

void ADefaultWinSystemExceptionHandler::HandleFirst() {
  if (tInSignalHandler) {
    SignalSafeFatalError("Unhandled exception");
  }
  FatalError(TString("Unhandled exception"));
}

void InstallSystemExceptionHandler(bool batch) {
  SetFatalErrorWithoutMessageBox(batch);
  TException::SRecordInFlightBaseline();
  // Never deleted: a fault may arrive until the process ends.
  auto* const handler = new ADefaultWinSystemExceptionHandler();
  handler->Install();
  handler->SetInstalled();
  SetPrimarySystemExceptionHandler(handler);
  if (IsCrashDumpStageEnabled()) {
    AddCrashDumpStage();
  }
  SetBeforeTerminateHook(&CrashDumpBeforeTerminate);
  SetFatalErrorUsesExitHook(true);
}

void HandleSystemException() {
  if (RunHandlerStage()) {
    ThrowSilentException(TString(kSourceName), __LINE__);
  }
}

void TranslateSystemException(const platform::CrashSignal& crash) {
  if (GetActiveSystemExceptionHandler() == nullptr) {
    return;
  }
  tInSignalHandler = true;
  if (gDumpArmed.load()) {
    CrashDumpExceptionHandler(crash);
  }
  SetCurrentSystemException(&crash);
  platform::WriteErrorText("Exception: Windows Exception\n");
  const bool secondStage = GetActiveSystemExceptionHandler()->IsSecondStageReached();
  const bool ran = RunHandlerStage();
  SetCurrentSystemException(nullptr);
  tInSignalHandler = false;
  if (!ran) {
    return;
  }
  // Nothing may be thrown from a signal handler: a first stage that returned ends the process; a
  // later fault waits while the first one stops it.
  if (secondStage) {
    platform::WaitForProcessEnd();
  }
  platform::ExitImmediately(1);
}

void HandlePureCall() {
  if (GetActiveSystemExceptionHandler() == nullptr) {
    return;
  }
  LogException(TString("Handle Exception: Pure virtual call"));
  HandleSystemException();
}

void SetPrimarySystemExceptionHandler(ATwoStageSystemExceptionHandler* handler) {
  gPrimaryHandler.store(handler);
}

void SetOverrideSystemExceptionHandler(ATwoStageSystemExceptionHandler* handler) {
  gOverrideHandler.store(handler);
}

bool HasOverrideSystemExceptionHandler() {
  return gOverrideHandler.load() != nullptr;
}

ATwoStageSystemExceptionHandler* GetActiveSystemExceptionHandler() {
  ATwoStageSystemExceptionHandler* const override = gOverrideHandler.load();
  if (override != nullptr && override->IsInstalled()) {
    return override;
  }
  return gPrimaryHandler.load();
}

TIgnoreSystemExceptionsScope::TIgnoreSystemExceptionsScope() {
  gIgnoreCount.fetch_add(1);
}

TIgnoreSystemExceptionsScope::~TIgnoreSystemExceptionsScope() {
  gIgnoreCount.fetch_sub(1);
}

bool AreSystemExceptionsIgnored() {
  return gIgnoreCount.load() > 0;
}

bool IsCrashSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE;
}

void AddCrashDumpStage() {
  const TBundle& reports = TBundle::SGet(FourCharCode("rtmp"), 0, false);
  const TDirectory folder = reports.GetDirectory();
  if (reports.Exists()) {
    DeleteEmptyDumps(folder);
  }
  if (folder.IsValid()) {
    DumpPath() = folder.GetPathString() + TString(TAppInfo::SFileNameStem()) + TString("_") +
                 TDate::SNow(false).ToFileNameStamp() + SFileTypeExtension(DumpFileRow());
  }
  CreateCrashDumpFile();
  AddCrashDumpExceptionHandler();
}

void RemoveCrashDumpStage() {
  if (IsCrashDumpStageEnabled()) {
    RemoveCrashDumpStageUnconditionally();
  }
}

void RemoveCrashDumpStageUnconditionally() {
  RemoveCrashDumpExceptionHandler();
  CloseCrashDumpFile();
}

bool IsCrashDumpStageEnabled() {
  return TAppInfo::SIsMainProduct();
}

void SetCrashDumpHeader(const TString& anonymousId) {
  char pid[32];
  std::snprintf(pid, sizeof pid, "%" PRId32, platform::CurrentProcessId());
  THeaderTexts& headers = HeaderTexts();
  headers.texts = {
      "KestrixDmpVersion:2",
      "Anonymous UUID:" + FromText(anonymousId),
      std::string("KestrixAppName:") + TAppInfo::SAppName(),
      std::string("KestrixAppVersion:") + TAppInfo::SVersionText(),
      std::string("KestrixAppBuildTag:") + TAppInfo::SBuildTag(),
      "KestrixAppWordSize:64",
      std::string("KestrixAppPid:") + pid,
      std::string("KestrixAppPlatform:") + GetOsDescription(),
  };
  for (int i = 0; i < kHeaderCount; ++i) {
    headers.views[i] = {headers.texts[i].c_str(), headers.texts[i].size()};
  }
}

TString GetCrashDumpPath() {
  return DumpPath();
}

void CreateCrashDumpFile() {
  if (DumpPath().Length() == 0) {
    return;
  }
  // Another process (a crash or a start in the same second) may hold the name: never reused.
  const TString base = DumpPath();
  int file = -EEXIST;
  for (int32_t attempt = 1; attempt <= kDumpNameAttempts && file == -EEXIST; ++attempt) {
    DumpPath() = NumberedDumpPath(base, attempt);
    file = platform::CreateCrashDumpFile(OsPathFromText(DumpPath()));
  }
  gDumpFile.store(file >= 0 ? file : -1);
}

void CloseCrashDumpFile() {
  const int file = gDumpFile.exchange(-1);
  if (file < 0) {
    return;
  }
  // Removed while its lock is still held, so that no other process's clean-up races for it.
  if (gDumpWritten.load() == 0) {
    DeletePathFile(DumpPath());
  }
  platform::CloseCrashDumpFile(file);
}

void AddCrashDumpExceptionHandler() {
  gDumpArmed.store(true);
}

void RemoveCrashDumpExceptionHandler() {
  gDumpArmed.store(false);
}

void ForceCrashDump() {
  gDumpForced.store(true);
}

void CrashDumpBeforeTerminate() {
  ForceCrashDump();
  WriteDumpOnce(nullptr);
  WaitForDumpInProgress();
}

bool IsNoMessageLinePrompt(bool flag, const char* text) {
  return !flag && text != nullptr &&
         std::string(text).find("no message line prompt for") != std::string::npos;
}

} // namespace kestrix
