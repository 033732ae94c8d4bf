// The link-handler registry, the permission hook and the launcher over "xdg-open" and
// posix_spawn.
#include "environment/launcher.h"

#include <cerrno>
#include <string>

#include "core/exception.h"
#include "core/ptr.h"
#include "core/stringhelpers.h"
#include "environment/subprocess.h"
#include "environment/uri.h"
#include "platform/process.h"
#include "platform/subprocess.h"
#include "platform/volumelabel.h"

namespace kestrix {

TLocalizedText TAppLauncherTexts::sErrorCantLaunchApp("AAppLauncher", "sErrorCantLaunchApp", "");
TLocalizedText TAppLauncherTexts::sErrorCantOpenDoc("AAppLauncher", "sErrorCantOpenDoc", "");
TLocalizedText TAppLauncherTexts::sErrorCantOpenUrl("AAppLauncher", "sErrorCantOpenUrl", "");
TLocalizedText TAppLauncherTexts::sErrorCantRevealInShell("AAppLauncher", "sErrorCantRevealInShell",
                                                          "");

namespace {

constexpr const char* kOpener = "xdg-open";
// How long a launch waits for the opener's verdict before it counts as started.
constexpr int64_t kOpenerWaitMs = 3000;

// Result values of the failure table that the launcher reports, and one for success.
enum : int32_t {
  // Zero is a failure here, not success. Each failure value needs its row in kResultMessages:
  // CheckResult throws only for values found there, so one without a row would pass silently as
  // success.
  KResultOutOfResources = 0,
  KResultFileNotFound = 2,
  KResultPathNotFound = 3,
  KResultAccessDenied = 5,
  KResultNotEnoughMemory = 8,
  KResultInvalidProgram = 11,
  KResultAssociationInvalid = 27,
  KResultNoAssociation = 31,
  // Has no row in the table, which is what makes CheckResult return quietly.
  KResultSuccess = 42,
};

// The reasons of the failure table; values not listed are no failure.
struct TResultMessage {
  int32_t value;
  const char* text;
};
// Also holds values that nothing in this launcher produces, such as 26 and 32; SResultMessage
// still answers for them.
constexpr TResultMessage kResultMessages[] = {
    {0, "The operating system is out of memory or resources."},
    {2, "The specified file was not found."},
    {3, "The specified path was not found."},
    {5, "The operating system denied access to the specified file."},
    {8, "There was not enough memory to complete the operation."},
    {11, "The application file is invalid."},
    {26, "A sharing violation occurred."},
    {27, "The file name association is incomplete or invalid."},
    {28, "The DDE transaction could not be completed because the request timed out."},
    {29, "The DDE transaction failed."},
    {30, "The DDE transaction could not be completed because other DDE transactions were being "
         "processed."},
    {31, "There is no application associated with the given file name extension."},
    {32, "The specified dynamic-link library was not found."},
};

TShellExecuteHook gShellExecuteHook;

// The result value of a start that failed with the errno value.
int32_t ResultOfStartError(int error) {
  switch (error) {
  case ENOENT:
    // Reached only from SLaunchAppWithDocument, where the missing file is the application.
    // RunOpener handles ENOENT itself.
    return KResultFileNotFound;
  case ENOTDIR:
    return KResultPathNotFound;
  case EACCES:
  case EPERM:
    return KResultAccessDenied;
  case ENOMEM:
    return KResultNotEnoughMemory;
  case ENOEXEC:
    return KResultInvalidProgram;
  default:
    // Any other error, such as EAGAIN or EMFILE, becomes 0, which has a row and therefore still
    // throws.
    return KResultOutOfResources;
  }
}

// The result value of the opener's exit code: 1 bad arguments, 2 a missing target, 3 and 4 no
// program that could open it.
int32_t ResultOfOpenerExit(int code) {
  switch (code) {
  case 0:
    return KResultSuccess;
  case 1:
    return KResultAssociationInvalid;
  case 2:
    return KResultFileNotFound;
  default:
    // Takes every code not listed above, not just 3 and 4, so an unexpected exit is reported as a
    // failure.
    return KResultNoAssociation;
  }
}

// Hands the target to the opener and waits a while for its verdict.
int32_t RunOpener(const std::string& target) {
  // Nothing is started for an empty target; the caller reports it as a missing file.
  if (target.empty()) {
    return KResultFileNotFound;
  }
  int32_t pid = 0;
  const int error = platform::SpawnChild(kOpener, {target}, true, &pid);
  // ENOENT from the start means that the opener itself is missing. ResultOfStartError would turn
  // it into "file was not found" and so blame the target.
  if (error == ENOENT) {
    return KResultNoAssociation;
  }
  if (error != 0) {
    return ResultOfStartError(error);
  }
  int status = 0;
  const int waited = platform::WaitForChildWithin(pid, kOpenerWaitMs, &status);
  // The opener is still running and may be the program that shows the target, so it is left alone.
  // Handing the pid on matters: a child nobody waits for stays a zombie after it ends.
  if (waited == ETIMEDOUT) {
    platform::ReapChildInBackground(pid);
    return KResultSuccess;
  }
  // If the wait itself fails, the opener has started but its verdict is unknown, which counts as
  // success. With a verdict, exit code 2 gives KResultFileNotFound and CheckResult throws.
  return waited == 0 ? ResultOfOpenerExit(platform::ExitCodeOfStatus(status)) : KResultSuccess;
}

// Throws the text with the target and the reason when the value is a failure of the table.
void CheckResult(const TLocalizedText& text, const TString& target, int32_t value) {
  const TString message = AAppLauncher::SResultMessage(value);
  // An empty reason is the only sign of success: 42 finds no row and returns, 31 finds one and
  // throws.
  if (!message.IsEmpty()) {
    TException::SThrow(text, target, message);
  }
}

// Bridges the plain function pointer of a handler to the member function. The cast holds because
// GetDispatcher stores a registry pointer as the context.
void DispatchThrough(void* context, const TString& url) {
  static_cast<AHyperLinkHandlerRegistry*>(context)->Dispatch(url);
}

} // namespace

// --- Shown names -----------------------------------------------------------------------------

TString TFileDesc::GetDisplayName() const {
  if (!IsFolderForm()) {
    return GetName();
  }
  TString name = Folder().GetName();
  // Only a volume's root gets the label added: a root named "X" with the label "Music" shows as "X
  // (Music)". Without a label the bare name stays.
  if (!Folder().IsVolumeRoot()) {
    return name;
  }
  const std::string label = platform::VolumeLabel(Folder().ToOsPath());
  if (label.empty()) {
    return name;
  }
  name += " (";
  name += TextFromOsPath(label);
  return name + ")";
}

// --- Link handlers ---------------------------------------------------------------------------

AHyperLinkHandlerRegistry& AHyperLinkHandlerRegistry::SGet() {
  static AHyperLinkHandlerRegistry registry;
  return registry;
}

void AHyperLinkHandlerRegistry::Register(const TString& scheme, THyperLinkHandler handler) {
  for (const TPair& pair : mPairs) {
    if (pair.scheme == scheme) {
      return;
    }
  }
  mPairs.push_back({scheme, handler});
}

void AHyperLinkHandlerRegistry::Unregister(const TString& scheme) {
  for (auto it = mPairs.begin(); it != mPairs.end(); ++it) {
    if (it->scheme == scheme) {
      // Erasing invalidates the iterator, so the loop must end here. Nothing is missed, since
      // Register keeps at most one pair per scheme.
      mPairs.erase(it);
      return;
    }
  }
}

void AHyperLinkHandlerRegistry::Dispatch(const TString& url) {
  for (const TPair& pair : mPairs) {
    // The colon keeps a scheme from matching a longer one: "http:" does not begin a URL that
    // starts with "https:".
    if (url.StartsWith(pair.scheme + ":")) {
      // A copy: the handler may change the registry.
      const THyperLinkHandler handler = pair.handler;
      handler(url);
      return;
    }
  }
}

THyperLinkHandler AHyperLinkHandlerRegistry::GetDispatcher() {
  // The handler holds a bare pointer to this registry and must not outlive it. Registered in this
  // same registry, it would dispatch the same URL to itself without end.
  return {this, &DispatchThrough};
}

// --- Permission hook -------------------------------------------------------------------------

void SetShellExecuteHook(TShellExecuteHook hook) {
  gShellExecuteHook = hook;
}

bool IsShellExecuteAllowed() {
  const TShellExecuteHook hook = gShellExecuteHook;
  return hook.context == nullptr || hook();
}

// --- Launcher --------------------------------------------------------------------------------

bool AAppLauncher::SIsOpenableUrl(const TString& url) {
  TUri uri;
  try {
    // Text that does not parse is an ordinary "no" here, so the exception is kept out of the log.
    const TExceptionModeScope quiet(KExceptionLogNothing);
    uri.SetFromString(url);
  } catch (const TException&) {
    return false;
  }
  const TString& scheme = uri.GetScheme();
  if (scheme.EqualsNoCase(TString(u"http")) || scheme.EqualsNoCase(TString(u"https"))) {
    return uri.IsHierarchical() && !uri.GetHost().IsEmpty();
  }
  // Every scheme other than the three ends here as false, so a file URL is refused.
  return scheme.EqualsNoCase(TString(u"mailto")) && !uri.IsHierarchical() &&
         !uri.GetPath().IsEmpty();
}

TString AAppLauncher::SResultMessage(int32_t value) {
  for (const TResultMessage& entry : kResultMessages) {
    if (entry.value == value) {
      return TString(entry.text);
    }
  }
  return TString();
}

void AAppLauncher::SOpenUrl(const TString& url) {
  if (!IsShellExecuteAllowed()) {
    return;
  }
  // Encoding comes first so that the check, the message and the opener all work from the same
  // text.
  const TString encoded = AStringHelper::SEncodeSpaces(url);
  const TString shown = TUri::SHidePassword(encoded);
  if (!SIsOpenableUrl(encoded)) {
    // This call is what stops a refused URL: it throws because KResultAccessDenied has a row in
    // the table. Without that row, control would run on to the opener below.
    CheckResult(TAppLauncherTexts::sErrorCantOpenUrl, shown, KResultAccessDenied);
  }
  CheckResult(TAppLauncherTexts::sErrorCantOpenUrl, shown, RunOpener(OsPathFromText(encoded)));
}

void AAppLauncher::SOpenDocument(const TFileDesc& document) {
  if (!IsShellExecuteAllowed()) {
    return;
  }
  CheckResult(TAppLauncherTexts::sErrorCantOpenDoc, document.GetFullPath(),
              RunOpener(document.ToOsPath()));
}

void AAppLauncher::SLaunchAppWithDocument(const TFileDesc& application, const TFileDesc& document) {
  if (!IsShellExecuteAllowed()) {
    return;
  }
  int32_t pid = 0;
  // Only a failure to start is reported. Unlike RunOpener, nothing waits for the application, so
  // its exit code is never looked at.
  const int error =
      platform::SpawnChild(application.ToOsPath(), {document.ToOsPath()}, false, &pid);
  if (error != 0) {
    CheckResult(TAppLauncherTexts::sErrorCantLaunchApp, application.GetFullPath(),
                ResultOfStartError(error));
    // The pid is not usable after a failed start, so control must not reach the reaping below.
    return;
  }
  platform::ReapChildInBackground(pid);
}

void AAppLauncher::SRevealInShell(const TFileDesc& entry) {
  if (!IsShellExecuteAllowed()) {
    return;
  }
  // The file manager shows the folder; for a file, the folder that holds it.
  CheckResult(TAppLauncherTexts::sErrorCantRevealInShell, entry.Folder().GetPathString(),
              RunOpener(entry.Folder().ToOsPath()));
}

void AAppLauncher::SRunApplication(const TFileDesc& application,
                                   const TBaseTypeList<TString>& arguments) {
  const TPtr<TSubProcess> process = TSubProcess::SCreate(application, 0);
  process->SetArguments(arguments);
  // Arguments must be set before the start. A failure here does not pass through CheckResult, so
  // whatever Start throws reaches the caller without the launcher's own texts.
  process->Start(false);
}

} // namespace kestrix
