// A host program of the helper-application tests, copied into the "Program" folder of an install
// tree so that the tree's Resources folder is its own.
//   host_apphelper paths           prints the executable and main script of both helpers
//   host_apphelper launch EXTRA... launches the updater with the extra arguments, prints the
//                                  "ExternalSubProcess" log lines, "launched: 1" (or 0), and
//                                  the child's exit code once it ended ("exit: N")
// Lines of the log channel "ExternalSubProcess" go to standard output as "<channel>: <message>".
// The environment's folders are made under HOME and the XDG folders, which the tests point at a
// temporary folder.

#include <cstdio>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/log.h"
#include "environment/pcappenv.h"
#include "host/pythonapphelper.h"
#include "platform/process.h"

using namespace kestrix;

namespace {

class TStdoutLog : public ALogBase {
public:
  using ALogBase::Log;
  void Flush() override {}
  void SuspendWriting(bool) override {}
  void SetTimestamps(bool) override {}
  void Log(const TString& channel, const TString& message) override {
    if (channel != TString(u"ExternalSubProcess")) {
      return;
    }
    std::printf("%s: %s\n", channel.ToUtf8StdString().c_str(), message.ToUtf8StdString().c_str());
  }
};

void Print(const char* key, const TString& value) {
  std::printf("%s: %s\n", key, value.ToUtf8StdString().c_str());
}

// The helper's main script, "none" when it has none, "throws" when looking for it throws.
TString MainScript(APythonAppHelper& helper) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TFileDesc script;
    return helper.FindMainScript(script) ? script.GetFullPath() : TString(u"none");
  } catch (const TException&) {
    return TString(u"throws");
  }
}

int Paths() {
  const TPtr<APythonAppHelper> updater = GetAppHelper(KAutoUpdaterHelper);
  const TPtr<APythonAppHelper> courier = GetAppHelper(KWebCourierHelper);
  Print("updater exe", updater->GetExePath().GetFullPath());
  Print("updater script", MainScript(*updater));
  Print("courier exe", courier->GetExePath().GetFullPath());
  Print("courier script", MainScript(*courier));
  return 0;
}

int Launch(int count, char** extras) {
  TStdoutLog log;
  SetInstalledLogSink(&log);
  TBaseTypeList<TString> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.Append(TString::FromUtf8(extras[i]));
  }
  const TPtr<APythonAppHelper> updater = GetAppHelper(KAutoUpdaterHelper);
  const bool launched = LaunchPythonApp(*updater, arguments);
  std::printf("launched: %d\n", launched ? 1 : 0);
  std::fflush(stdout);
  if (launched && updater->GetProcess()->GetPid() > 0) {
    int status = 0;
    if (const int error = platform::WaitForChild(updater->GetProcess()->GetPid(), &status))
      std::printf("wait failed: %d\n", error);
    else
      std::printf("exit: %d\n", platform::ExitCodeOfStatus(status));
  }
  SetInstalledLogSink(nullptr);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // A host establishes its identity and environment before it looks for its helpers.
  TAppInfo::SSetGlobal(
      TAppInfo("Kestrix", "Helper Host", "1.0", "1.0", 1, TAppInfo::KDefaultCreatorCode));
  InitAppEnv();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "paths") {
    return Paths();
  }
  if (command == "launch") {
    return Launch(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "usage: host_apphelper paths|launch EXTRA...\n");
  return 2;
}
