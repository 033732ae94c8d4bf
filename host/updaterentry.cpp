// The updater's road (see updaterentry.h): identity, environment, debug options, platform layer,
// log, framework start-up, usage test, package folders, interpreter.

#include "host/updaterentry.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/platformstartup.h"
#include "environment/pcappenv.h"
#include "python/installlayout.h"
#include "python/pythonrunner.h"
#include "services/filelog.h"
#include "startup/framework.h"

namespace kestrix {

namespace {

// Message boxes of the console program: the text on the error output, also in batch mode (the
// program always runs in it, and a box here never waits for anyone); the first button is the
// answer.
int32_t ConsoleMessageBox(int32_t, const TString& title, const TString& text, const char*, int32_t,
                          bool) {
  std::fprintf(stderr, "%s: %s\n", title.ToUtf8StdString().c_str(), text.ToUtf8StdString().c_str());
  return 0;
}

// The road up to the framework start-up: identity, application environment, debug options
// (batch mode and the assert mode win over the options file), platform layer with the heap at its
// defaults until the interpreter has started (see updaterentry.h), the log without a
// file (its lines stay in memory), console message boxes, the framework start-up (error handling,
// start-up report, default services). No shut-down follows: the road ends with the process.
void EstablishFramework() {
  const TAppInfo info("Kestrix", "Updater", "1.0", "1.0", 1, TAppInfo::KDefaultCreatorCode);
  TAppInfo::SSetGlobal(info);
  InitAppEnv();
  TOptionRegistry::SInit();
  TOptionRegistry::SSetOption(TOption("BatchMode"));
  TOptionRegistry::SSetOption(TOption("SetAssertMode", "LogAndAbort"));
  InitPlatformLayerWithDefaultHeap();
  InitLog(false);
  SetMessageBoxCallback(&ConsoleMessageBox);
  InitFramework();
}

// Whether the command line holds no arguments at all. Linux hands a program started with an
// empty argument vector one empty argument instead.
bool HasNoArguments(int argc, char** argv) {
  return argc <= 0 || (argc == 1 && (!argv[0] || argv[0][0] == '\0'));
}

// Why the extension layout has no package folder: the folder looked for, and the exception's
// own text when it has one.
std::string MissingPythonFolderReason(const TException& exception) {
  const TDirectory resources = TDirectory::GetResourcesDirectory();
  std::string reason = resources.IsValid()
                           ? "cannot find the folder \"" + resources.ToOsPath() + "Python/\""
                           : std::string("cannot find the application's Resources folder");
  const std::string text = exception.GetMessage().ToUtf8StdString();
  return text.empty() ? reason : reason + " (" + text + ")";
}

// The package folders; a missing folder of the extension layout throws the reason.
std::vector<std::string> PackagePaths() {
  try {
    return GetUpdaterPackagePaths();
  } catch (const TException& exception) {
    throw std::runtime_error(MissingPythonFolderReason(exception));
  }
}

// Ends the road that stopped on an exception: the reason on the error output, exit code 1.
int ReportStop(const std::string& reason) {
  ALogBase::SCurrentLog().Log("FatalError", TString("Uncaught exception"));
  std::fprintf(stderr, "%s: %s\n", TAppInfo::SMakerAndAppName(),
               reason.empty() ? "stopped by an unexpected error" : reason.c_str());
  return 1;
}

int RunRoad(int argc, char** argv) {
  EstablishFramework();
  if (HasNoArguments(argc, argv)) {
    std::fputs(GetUsageText(argc > 0 ? argv[0] : nullptr).c_str(), stdout);
    return 2;
  }
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::vector<std::string> packagePaths = PackagePaths();
  return RunPythonMain(arguments, packagePaths, {"encodings"},
                       {[] { ApplyMemorySettings(KProgramMemorySettings); }});
}

} // namespace

std::string GetUsageText(const char* programPath) {
  return std::string("Usage: \n") + "\"" + (programPath ? programPath : "") + "\"" +
         " (python interpeter arguments) [arg1] [arg2] ... \n";
}

int RunUpdaterEntry(int argc, char** argv) {
  try {
    return RunRoad(argc, argv);
  } catch (const TException& exception) {
    return ReportStop(exception.GetMessage().ToUtf8StdString());
  } catch (const std::exception& exception) {
    return ReportStop(exception.what());
  }
}

} // namespace kestrix
