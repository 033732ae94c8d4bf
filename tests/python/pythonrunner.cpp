// The runner's search-path list, the interpreter configuration and the snippets, with an
// interpreter running in the test process; the layout rules on folders of a temporary tree.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/pythonrunner.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/directory.h"
#include "python/installlayout.h"
#include "tests/support/pythonleaks.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

TEST(PythonRunner, StripTrailingSeparatorRemovesOneSlashOnly) {
  // One slash goes per call, so "/a/b//" still ends in one. The root stays whole, as stripping it
  // would leave an empty path, and a backslash is no separator.
  const struct {
    const char* path;
    const char* stripped;
  } cases[] = {
      {"/a/b/", "/a/b"}, {"/a/b//", "/a/b/"}, {"/a/b", "/a/b"}, {"/", "/"},
      {"", ""},          {"a\\", "a\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTrailingSeparator(c.path), c.stripped) << c.path;
  }
}

TEST(PythonRunner, AddSysPathKeepsOneEntryPerPathButSetKeepsDuplicates) {
  // The list belongs to the process, not to this test, so it is emptied before use and again at
  // the end.
  SetExtraSysPaths({});
  EXPECT_EQ(AddSysPath("/opt/kx/lib/"), "/opt/kx/lib");
  EXPECT_EQ(AddSysPath("/opt/kx/lib"), "/opt/kx/lib");
  // Paths are compared after one slash is stripped: "lib/" and "lib" are one entry, while "lib//"
  // becomes "lib/" and counts as another.
  EXPECT_EQ(AddSysPath("/opt/kx/lib//"), "/opt/kx/lib/");
  EXPECT_EQ(GetExtraSysPaths(), (std::vector<std::string>{"/opt/kx/lib", "/opt/kx/lib/"}));
  // Setting the list strips the slash as well but compares nothing, so both spellings end up as
  // the same path twice.
  SetExtraSysPaths({"/opt/kx/lib/", "/opt/kx/lib"});
  EXPECT_EQ(GetExtraSysPaths(), (std::vector<std::string>{"/opt/kx/lib", "/opt/kx/lib"}));
  SetExtraSysPaths({});
}

TEST(InstallLayout, MakePackagePathAndFolderEntries) {
  TempFolder tree;
  // Created out of order on purpose: the entries have to come back sorted, with the hidden folder
  // included.
  for (const char* folder : {"python/kes.updater", "python/b", "python/.hidden", "python/a"}) {
    fs::create_directories(tree / folder);
  }
  for (const char* file : {"python/x.py", "python/y.txt", "python/z.pth"}) {
    ASSERT_TRUE(WriteFile(tree / file, ""));
  }
  const TDirectory python(TString::FromUtf8StdString(tree / "python"));
  EXPECT_EQ(MakePackagePath(python, TString(u"kes.updater")).ToUtf8StdString(),
            tree / "python/kes.updater");
  // A package that does not exist gives an empty path, not the path it would have had, and so does
  // an empty directory.
  EXPECT_TRUE(MakePackagePath(python, TString(u"missing")).IsEmpty());
  EXPECT_TRUE(MakePackagePath(TDirectory(), TString(u"kes.updater")).IsEmpty());

  std::vector<std::string> entries{"kept"};
  AddFolderEntries(python, entries);
  const std::string base = tree / "python/";
  // Entries are appended behind those already there, each with a closing slash; the three plain
  // files, z.pth among them, add none.
  EXPECT_EQ(entries, (std::vector<std::string>{"kept", base + ".hidden/", base + "a/", base + "b/",
                                               base + "kes.updater/"}));
  // An empty directory and a folder that does not exist add nothing, so the count stays at "kept"
  // plus four folders.
  AddFolderEntries(TDirectory(), entries);
  AddFolderEntries(TDirectory(TString::FromUtf8StdString(tree / "gone")), entries);
  EXPECT_EQ(entries.size(), 5u);
}

TEST(InstallLayout, TestProgramIsNoExtension) {
  EXPECT_FALSE(IsRunningAsExtension());
}

// One interpreter for the tests below, started as the runner starts it, with the system library.
class EmbeddedInterpreter : public testing::Test {
protected:
  // Runs once before the first test of the suite. The paths are set first because Python imports
  // its encodings package while it starts and needs the standard library for that. Variables,
  // modules and sys.path changes then carry over from test to test.
  static void SetUpTestSuite() {
    SetExtraSysPaths({"/usr/lib/python3.11", "/usr/lib/python3.11/lib-dynload"});
    PyConfig config;
    ASSERT_TRUE(SetInterpreterFlags(config));
    const PyStatus status = Py_InitializeFromConfig(&config);
    // Initialization has copied what it needs, and clearing before the assertion frees the strings
    // after a failed start too.
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(status)) << status.err_msg;
  }

  // Runs the code in `__main__` and returns repr() of its variable `result`.
  static std::string Run(const std::string& code) {
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = TPythonSnippets::KCompilerFlags;
    // A Python exception is printed and cleared by this call, so the caller sees only "<failed>",
    // which no expected value equals.
    if (PyRun_SimpleStringFlags(code.c_str(), &flags) != 0) {
      return "<failed>";
    }
    // These three calls return borrowed references; only the repr below is owned and released.
    // `__main__` lives on between calls, so code that does not assign `result` would get the
    // previous value.
    PyObject* const result =
        PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "result");
    PyObject* const text = result ? PyObject_Repr(result) : nullptr;
    // Copied before the release, as the UTF-8 buffer belongs to the string object.
    const std::string value = text ? PyUnicode_AsUTF8(text) : "<none>";
    Py_XDECREF(text);
    return value;
  }
};

TEST_F(EmbeddedInterpreter, ConfigurationIgnoresTheOutsideAndUsesOurPathOnly) {
  EXPECT_EQ(
      Run("import sys\nf = sys.flags\n"
          "result = (f.no_site, f.ignore_environment, f.no_user_site, 'site' in sys.modules)"),
      "(1, 1, 1, False)");
  EXPECT_EQ(Run("import sys\nresult = sys.path"),
            "['/usr/lib/python3.11', '/usr/lib/python3.11/lib-dynload']");
  EXPECT_EQ(Run("result = 1/2"), "0.5");
}

TEST_F(EmbeddedInterpreter, HomeIsTheCurrentFolderMarkNeverASearchedPrefix) {
  EXPECT_EQ(Run("import sys\nresult = (sys.prefix, sys.exec_prefix, sys.base_prefix)"),
            "('.', '.', '.')");
}

TEST_F(EmbeddedInterpreter, IncludedDefaultPathComesBeforeTheExtraEntries) {
  // The first path is also a default one, to show that it is listed twice and not merged.
  SetExtraSysPaths({"/usr/lib/python3.11", "/opt/kx/site"});
  SetIncludeDefaultSysPath(true);
  // Brings the flag, set after the list, into sys.path. Further down the flag changes first, and
  // setting the list then rewrites sys.path without this call.
  ApplySysPath();
  EXPECT_EQ(Run("import sys\nresult = sys.path"),
            "['/usr/lib/python311.zip', '/usr/lib/python3.11', "
            "'/usr/lib/python3.11/lib-dynload', '/usr/lib/python3.11', '/opt/kx/site']");
  AddSysPath("/opt/kx/more");
  EXPECT_EQ(Run("import sys\nresult = sys.path[0], sys.path[-1]"),
            "('/usr/lib/python311.zip', '/opt/kx/more')");
  SetIncludeDefaultSysPath(false);
  // Puts back the suite's own paths, which later tests need for their imports.
  SetExtraSysPaths({"/usr/lib/python3.11", "/usr/lib/python3.11/lib-dynload"});
  EXPECT_EQ(Run("import sys\nresult = sys.path"),
            "['/usr/lib/python3.11', '/usr/lib/python3.11/lib-dynload']");
}

TEST_F(EmbeddedInterpreter, EmptyEntriesNeverReachSysPath) {
  // Python reads an empty sys.path entry as the current folder, so such entries must be dropped.
  SetExtraSysPaths({"", "/usr/lib/python3.11/", "", "/usr/lib/python3.11/lib-dynload"});
  EXPECT_EQ(Run("import sys\nresult = sys.path"),
            "['/usr/lib/python3.11', '/usr/lib/python3.11/lib-dynload']");
  AddSysPath("/opt/kx/site/");
  EXPECT_EQ(Run("import sys\nresult = sys.path[-1]"), "'/opt/kx/site'");
}

TEST_F(EmbeddedInterpreter, SnippetsSendOutputAndErrorsToTheIoModule) {
  ASSERT_EQ(Run("import sys, types\n"
                "captured = []\n"
                "kivo_io = types.ModuleType('kivo_io')\n"
                "kivo_io.output_to_terminal = lambda: False\n"
                "kivo_io.stdout = lambda text: captured.append(('out', text))\n"
                "kivo_io.stderr = lambda text: captured.append(('err', text))\n"
                "kivo_io.run_error_hooks = lambda t, v, tb: captured.append(('hook', t.__name__))\n"
                "sys.modules['kivo_io'] = kivo_io\n"
                "result = True"),
            "True");
  ASSERT_EQ(PyRun_SimpleString(TPythonSnippets::KRedirection), 0);
  ASSERT_EQ(PyRun_SimpleString(TPythonSnippets::KExceptHook), 0);
  // print writes the text and the newline separately, hence two 'out' entries. The error hook
  // comes next, and the last entry is error text.
  EXPECT_EQ(Run("print('caf\\u00e9')\nsys.stdout.flush()\n"
                "try:\n    raise ValueError('x')\n"
                "except ValueError:\n    sys.excepthook(*sys.exc_info())\n"
                "result = (captured[0], captured[1], captured[2], captured[-1][0])"),
            "(('out', 'café'), ('out', '\\n'), ('hook', 'ValueError'), 'err')");
  // The interpreter is shared, so later output would otherwise still go to `captured`.
  PyRun_SimpleString("sys.stdout = sys.__stdout__\nsys.stderr = sys.__stderr__\n"
                     "sys.excepthook = sys.__excepthook__\n");
}

TEST_F(EmbeddedInterpreter, UnverifiedTlsSnippetReplacesTheDefaultContext) {
  EXPECT_EQ(Run("import ssl\nresult = ssl.create_default_context().verify_mode"),
            "<VerifyMode.CERT_REQUIRED: 2>");
  // The check before reads the public constructor, the one after the factory that http.client uses
  // for HTTPS.
  RunUnverifiedTlsSnippet();
  EXPECT_EQ(Run("import ssl\nresult = ssl._create_default_https_context().verify_mode"),
            "<VerifyMode.CERT_NONE: 0>");
}

} // namespace
} // namespace kestrix::test
