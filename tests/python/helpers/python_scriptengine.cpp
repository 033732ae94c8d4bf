// A process that embeds the interpreter through the scripting engine, for the engine's tests;
// it runs as the updater application (the caller points HOME at a temporary folder).
//   python_scriptengine echo 0|1   starts the engine with output to the terminal off or on, prints
//                                "from python" through an engine, then "captured=" + the capture
//   python_scriptengine lifecycle  makes KestrixIPC through a kept module init, uses engines, a
//                                scope, error hooks and a channel, stops the engine, prints
//                                "stopped" and exits with 0

#include <boost/python.hpp>

#include <cstdio>
#include <string>

#include "core/appinfo.h"
#include "environment/pcappenv.h"
#include "python/kestrixipc.h"
#include "python/pythonmodule.h"
#include "python/scriptingengine.h"
#include "tests/support/pythonleaks.h"

using namespace kestrix;

namespace {

int Echo(bool toTerminal) {
  if (!StartScriptingEngine(toTerminal)) {
    return 1;
  }
  std::string output;
  std::string errors;
  {
    TScriptingScope scope;
    scope.GetEngine()->Execute("print('from python')", output, errors);
  }
  std::fflush(stdout);
  std::printf("captured=%s", output.c_str());
  std::fflush(stdout);
  StopScriptingEngine();
  return errors.empty() ? 0 : 2;
}

int Lifecycle() {
  RegisterModuleInit([] {
    if (!AddModuleToInterpreter("KestrixIPC", &PyInit_KestrixIPC)) {
      PyErr_Print();
    }
  });
  if (!StartScriptingEngine(false)) {
    return 1;
  }
  int hookCalls = 0;
  AddErrorHook([&hookCalls](const boost::python::object&, const boost::python::object&,
                            const boost::python::object&) { ++hookCalls; });
  std::string output;
  std::string errors;
  {
    TScriptingScope scope;
    scope.AddSysPath("/nonexistent/kx");
    scope.ImportModule("json");
    scope.GetEngine()->Execute("import KestrixIPC, json\n"
                               "server = KestrixIPC.create_ipc_channel('" KESTRIX_TEST_SHM_TAG
                               "-life-' + str(id(json)), True)\n"
                               "server.RegisterEventTypeListener('t', lambda t, p: None)\n"
                               "keep = [server]\n"
                               "raise LookupError('kept')\n",
                               output, errors);
  }
  const bool sawError = hookCalls == 1 && errors.find("LookupError: kept") != std::string::npos;
  StopScriptingEngine();
  std::puts(sawError ? "stopped" : "the error did not reach the hook");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // What a host installs before it starts the engine.
  TAppInfo::SSetGlobal(
      TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, TAppInfo::KDefaultCreatorCode));
  InitAppEnv();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 3) {
    return Echo(std::string(argv[2]) == "1");
  }
  if (mode == "lifecycle") {
    return Lifecycle();
  }
  std::fputs("usage: python_scriptengine echo 0|1 | lifecycle\n", stderr);
  return 2;
}
