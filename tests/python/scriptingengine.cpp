// The scripting engine and kivo_io with the interpreter embedded in the test process (started
// once for the suite and stopped at its end), and in helper processes for what concerns the
// process's own output and its exit.

#include <boost/python.hpp>

#include "python/scriptingengine.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/appinfo.h"
#include "environment/pcappenv.h"
#include "python/kestrixipc.h"
#include "python/pythonrunner.h"
#include "tests/support/childprocess.h"
#include "tests/support/pythonleaks.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

namespace bp = boost::python;

// The identity and the application environment a host installs before it starts the engine.
void InstallApplication() {
  TAppInfo::SSetGlobal(
      TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, TAppInfo::KDefaultCreatorCode));
  InitAppEnv();
}

// Every text the output hooks received.
struct THookRecord {
  std::string output;
  std::string errors;
  // The hooks are plain functions with a context, so the record's address arrives as a void
  // pointer and is cast back here. Texts are appended, so a run that writes in several pieces
  // still ends up as one string.
  static void SOutput(void* context, const std::string& text) {
    static_cast<THookRecord*>(context)->output += text;
  }
  static void SErrors(void* context, const std::string& text) {
    static_cast<THookRecord*>(context)->errors += text;
  }
};

// One interpreter serves all the tests here, while each test gets its own TScriptingScope, whose
// path entries and modules go when the test object is destroyed. Other interpreter state, such as
// sys.excepthook, is shared by the tests.
class ScriptingEngine : public testing::Test {
protected:
  // The temporary home exists before the application environment is set up, and the hooks are in
  // place before the engine starts. The hooks get the address of the static record, which outlives
  // every test object.
  static void SetUpTestSuite() {
    sHome = new TempHome();
    InstallApplication();
    SetStdoutHook({&sHooks, &THookRecord::SOutput});
    SetStderrHook({&sHooks, &THookRecord::SErrors});
    ASSERT_TRUE(StartScriptingEngine(false));
  }
  // The engine stops while the temporary home still exists.
  static void TearDownTestSuite() {
    StopScriptingEngine();
    delete sHome;
  }

  // Empties the record in place, because the hooks hold its address. The scope was already made by
  // the member initialiser, so text written while making it is cleared too.
  void SetUp() override { sHooks = {}; }

  // repr() of the expression evaluated in the scope's engine (or the errors it gave).
  std::string Eval(const std::string& expression) {
    // print with an empty end leaves exactly the repr: a true comparison gives "True", and a
    // string keeps its quotes. Only an expression fits between the parentheses, which is why
    // callers write __import__('sys') instead of an import statement. A failing expression returns
    // its traceback, which then shows up in the failed comparison.
    std::string output;
    std::string errors;
    mScope->GetEngine()->Execute("print(repr(" + expression + "), end='')", output, errors);
    return errors.empty() ? output : errors;
  }

  std::unique_ptr<TScriptingScope> mScope = std::make_unique<TScriptingScope>();
  static THookRecord sHooks;
  static TempHome* sHome;
};

THookRecord ScriptingEngine::sHooks;
TempHome* ScriptingEngine::sHome = nullptr;

TEST_F(ScriptingEngine, UserInputPrintsExpressionValuesAndExecuteDoesNot) {
  // The third case shows that only input that is a single expression has its value printed: a * 10
  // is the last statement of a longer input, so its 30 does not appear even as user input.
  const struct {
    const char* code;
    const char* userInputOutput;
    const char* executeOutput;
  } cases[] = {
      {"1+1", "2\n", ""},
      {"1/2", "0.5\n", ""},
      {"a = 1\nb = 2\nprint(a + b)\na * 10", "3\n", "3\n"},
      {"x = 4; y = 5\nprint(x * y)", "20\n", "20\n"},
      {"print('gr\xC3\xBC\xC3\x9F')", "gr\xC3\xBC\xC3\x9F\n", "gr\xC3\xBC\xC3\x9F\n"},
  };
  TScriptingEngine* const engine = mScope->GetEngine();
  for (const auto& c : cases) {
    std::string output;
    std::string errors;
    engine->ExecuteUserInput(c.code, output, errors);
    EXPECT_EQ(output, c.userInputOutput) << c.code;
    EXPECT_EQ(errors, "") << c.code;
    // Both strings still hold the previous call's results, so the exact comparisons also check
    // that a call replaces the text in them and does not append to it.
    engine->Execute(c.code, output, errors);
    EXPECT_EQ(output, c.executeOutput) << c.code;
    EXPECT_EQ(errors, "") << c.code;
  }
}

TEST_F(ScriptingEngine, ErrorsBecomeTracebacksAndBothHooksSeeEveryText) {
  std::string output;
  std::string errors;
  mScope->GetEngine()->Execute("import sys\nprint('before')\nsys.stderr.write('warned\\n')\n"
                               "def fail():\n    raise ValueError('boom')\nfail()\n",
                               output, errors);
  EXPECT_EQ(output, "before\n");
  // Searching backwards from position 0 is a test for a prefix: what the script wrote to stderr
  // itself comes before the traceback in the same string.
  EXPECT_EQ(errors.rfind("warned\nTraceback (most recent call last):\n", 0), 0u) << errors;
  EXPECT_NE(errors.find("in fail\n"), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with("ValueError: boom\n")) << errors;
  // Compared before the next Execute, because the record goes on collecting while the two strings
  // are replaced by each call.
  EXPECT_EQ(sHooks.output, output);
  EXPECT_EQ(sHooks.errors, errors);

  mScope->GetEngine()->Execute("import sys\nsys.stdout.write(b'bytes')\n", output, errors);
  EXPECT_NE(errors.find("TypeError: write() argument must be str, not bytes"), std::string::npos);
  // The length is explicit because the source contains a null: 8 characters, the null and 8 more
  // make 17. Without it the string would end at the null and print(1) would run as a complete
  // script. The empty output shows that not even the part before the null ran.
  mScope->GetEngine()->Execute(std::string("print(1)\0print(2)", 17), output, errors);
  EXPECT_EQ(output, "");
  EXPECT_NE(errors.find("null bytes"), std::string::npos) << errors;
}

TEST_F(ScriptingEngine, ExecuteFileRunsTheFileOrNamesTheOneItCannotOpen) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "script.py", "import sys\nprint(sys.argv, 7 / 2)\n"));
  std::string output;
  std::string errors;
  ExecuteFile(mScope->GetEngine(), folder / "script.py", output, errors);
  EXPECT_EQ(output, "['Kestrix Python'] 3.5\n");
  EXPECT_EQ(errors, "");

  const std::string missing = folder / "missing.py";
  ExecuteFile(mScope->GetEngine(), missing, output, errors);
  EXPECT_EQ(output, "");
  EXPECT_EQ(errors, "Cannot open '" + missing + "'");

  // A folder exists but cannot be run as a script, and it gets the same message as a missing file.
  ExecuteFile(mScope->GetEngine(), folder.Path(), output, errors);
  EXPECT_EQ(errors, "Cannot open '" + folder.Path() + "'");
}

TEST_F(ScriptingEngine, FailedImportLeavesNothingBehindAndNamesAreNeverCode) {
  TempFolder folder;
  std::filesystem::create_directories(folder / "noisy");
  // The package loads without an exception, but its text on stderr makes ImportModule report
  // failure. By then noisy.part is already in sys.modules, so the check below looks for every name
  // that starts with noisy.
  ASSERT_TRUE(WriteFile(folder / "noisy/__init__.py",
                        "import sys\nfrom . import part\nsys.stderr.write('noisy warning\\n')\n"));
  ASSERT_TRUE(WriteFile(folder / "noisy/part.py", "x = 1\n"));
  ASSERT_TRUE(WriteFile(folder / "quiet.py", "x = 1\n"));
  mScope->AddSysPath(folder.Path());

  EXPECT_FALSE(mScope->ImportModule("noisy"));
  EXPECT_EQ(Eval("sorted(m for m in __import__('sys').modules if m.startswith('noisy'))"), "[]");
  EXPECT_TRUE(mScope->ImportModule("quiet"));
  EXPECT_EQ(Eval("'quiet' in __import__('sys').modules"), "True");

  const std::string marker = folder / "touched";
  // Run as source, the first name would import quiet and then create the marker file. The other
  // two are malformed: an empty name and one with an empty part between its dots.
  for (const std::string& name :
       {"quiet; open('" + marker + "', 'w')", std::string(""), std::string("a..b")}) {
    EXPECT_FALSE(mScope->GetEngine()->ImportModule(name)) << name;
  }
  // Each prefix would close a string literal if it were pasted into Python source: one in double
  // quotes, one in single quotes, and one where the quote is escaped but the backslash is not. The
  // command behind it would then create the marker. Taken as plain text they match no module, and
  // unloading nothing still counts as success.
  const std::string prefixes[] = {
      "x\") or __import__(\"os\").system(\"touch " + marker + "\") or (\"",
      "x') or __import__('os').system('touch " + marker + "') or ('",
      "x\\\") or __import__(\"os\").system(\"touch " + marker + "\") or (\"",
  };
  for (const std::string& prefix : prefixes) {
    EXPECT_TRUE(UnloadModules(prefix, mScope->GetEngine())) << prefix;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Eval("'quiet' in __import__('sys').modules"), "True");
  // The argument is a prefix, not a whole name, so "qui" unloads quiet.
  EXPECT_TRUE(UnloadModules("qui", mScope->GetEngine()));
  EXPECT_EQ(Eval("'quiet' in __import__('sys').modules"), "False");
}

TEST_F(ScriptingEngine, ScopeTakesItsEntriesAndModulesAlong) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "scoped.py", "x = 1\n"));
  AddSysPath("/opt/kx/before");
  {
    TScriptingScope scope;
    // The trailing slash is removed before the comparison, so this is the entry added above and
    // sys.path keeps a single copy of it. The scope takes the entry along at its end all the same,
    // although it was there before the scope.
    EXPECT_EQ(scope.AddSysPath("/opt/kx/before/"), "/opt/kx/before");
    scope.AddSysPath(folder.Path() + "/");
    EXPECT_TRUE(scope.ImportModule("scoped"));
    EXPECT_EQ(Eval("[p for p in __import__('sys').path if p.startswith('/opt/kx')]"),
              "['/opt/kx/before']");
  }
  EXPECT_EQ(Eval("[p for p in __import__('sys').path if p in ('/opt/kx/before', '" + folder.Path() +
                 "')]"),
            "[]");
  EXPECT_EQ(Eval("'scoped' in __import__('sys').modules"), "False");
  // The engine's own list of extra paths has to lose the entry as well, not just sys.path.
  for (const std::string& entry : GetExtraSysPaths()) {
    EXPECT_NE(entry, "/opt/kx/before");
  }
}

TEST_F(ScriptingEngine, ErrorHooksGetTypeValueAndTracebackAndTheHookIsInstalledOnce) {
  EXPECT_THROW(AddErrorHook(TScriptErrorHook()), std::invalid_argument);
  std::vector<std::string> seen;
  const auto record = [&seen](const char* who) {
    // Turns one call into a text such as "first:KeyError:'k':traceback". The quotes around k come
    // from Python, where str() of a KeyError gives the repr of its key.
    return [&seen, who](const bp::object& type, const bp::object& value,
                        const bp::object& traceback) {
      seen.push_back(std::string(who) + ":" + bp::extract<std::string>(type.attr("__name__"))() +
                     ":" + bp::extract<std::string>(bp::str(value))() + ":" +
                     Py_TYPE(traceback.ptr())->tp_name);
    };
  };
  AddErrorHook(record("first"));
  EXPECT_EQ(Eval("__import__('sys').excepthook.__name__"), "'kivo_excepthook'");
  std::string output;
  std::string errors;
  // The marker sits on the installed function object. If the second AddErrorHook installed a new
  // function, the marker would be gone and getattr would give 0.
  mScope->GetEngine()->Execute("import sys\nsys.excepthook.marker = 1\n", output, errors);
  AddErrorHook(record("second"));
  EXPECT_EQ(Eval("getattr(__import__('sys').excepthook, 'marker', 0)"), "1");

  mScope->GetEngine()->Execute("raise KeyError('k')", output, errors);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:KeyError:'k':traceback",
                                            "second:KeyError:'k':traceback"}));
  EXPECT_TRUE(errors.ends_with("KeyError: 'k'\n")) << errors;
}

TEST_F(ScriptingEngine, ModuleInitsAndKestrixIpcInsideTheEngine) {
  int calls = 0;
  RegisterModuleInit([&calls] { ++calls; });
  // The engine is already running, so the init is called during its registration.
  EXPECT_EQ(calls, 1);
  RegisterKestrixIpcModule();
  std::string output;
  std::string errors;
  // Both ends in this process: the wrapper's dispatch runs under the sanitizers here.
  mScope->GetEngine()->Execute(R"py(
import KestrixIPC, kivo_io, time
assert kivo_io.stdout.__doc__.strip().startswith('stdout(obj) -- redirection method')
name = ')py" KESTRIX_TEST_SHM_TAG R"py(-engine-' + str(id(KestrixIPC))
server = KestrixIPC.create_ipc_channel(name, True)
client = KestrixIPC.create_ipc_channel(name, False)
got, errors = [], []
def raising_once(t, p):
    if not errors:
        errors.append(p)
        raise ValueError(p)
    got.append(p)
client.RegisterEventTypeListener('t', raising_once)
client.RegisterEventTypeListener('u', lambda t, p: (got.append(p), client.UnregisterEventTypeListener(t)))
for p in ('a', 'b', 'c'):
    server.Send('t', p)
server.Send('u', '\u00fc\ud800')
server.Send('u', 'never')
end = time.monotonic() + 10
while len(got) < 3 and time.monotonic() < end:
    try:
        client.Poll()
    except ValueError:
        pass
    time.sleep(0.001)
print(errors, got)
del client, server
)py",
                               output, errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(output, "['a'] ['b', 'c', '\xC3\xBC\\ud800']\n");
}

TEST(ScriptingEngineProcess, EchoesToTheProcessOutputOnlyWhenAsked) {
  const TempHome home;
  std::string output;
  ASSERT_EQ(RunProgram({HelperPath("python_scriptengine"), "echo", "0"}, &output), 0);
  EXPECT_EQ(output, "captured=from python\n");
  // With "1" the text reaches the process output as well, ahead of the helper's own line, and it
  // is still captured.
  ASSERT_EQ(RunProgram({HelperPath("python_scriptengine"), "echo", "1"}, &output), 0);
  EXPECT_EQ(output, "from python\ncaptured=from python\n");
}

TEST(ScriptingEngineProcess, StopAfterEverythingExitsCleanly) {
  const TempHome home;
  std::string output;
  EXPECT_EQ(RunProgram({HelperPath("python_scriptengine"), "lifecycle"}, &output), 0);
  EXPECT_EQ(output, "stopped\n");
}

} // namespace
} // namespace kestrix::test
