// The updater's road end to end: the program installed in copies of the sample install trees of
// examples/, run as a real process; and what the program exports.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/childprocess.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

extern char** environ;

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

// What a run printed (standard output and error together) and its exit code.
struct TRun {
  std::string output;
  int status = -1;
};

// Runs the program with exactly the argument vector `argv` (possibly empty); with `asNobody`
// as user and group 65534 (only root may do that); in `workingFolder` when that is given.
TRun RunProgram(const std::string& path, const std::vector<std::string>& argv,
                bool asNobody = false, const std::string& workingFolder = std::string()) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) {
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    if (asNobody && !BecomeNobody()) {
      _exit(126);
    }
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) {
      _exit(125);
    }
    execve(path.c_str(), pointers.data(), environ);
    _exit(127);
  }
  close(fds[1]);
  TRun run;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The text after "<prefix>: " on the first line that begins with it; "<missing>" when none does.
std::string Reported(const std::string& output, const std::string& prefix) {
  const std::string key = prefix + ": ";
  size_t start = output.rfind("\n" + key);
  start = start == std::string::npos ? (output.rfind(key, 0) == 0 ? 0 : start) : start + 1;
  if (start == std::string::npos) {
    return "<missing>";
  }
  start += key.size();
  return output.substr(start, output.find('\n', start) - start);
}

// A JSON list of strings as main.py prints it (json.dumps: ", " between items).
std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) {
    text += (text.size() > 1 ? ", \"" : "\"") + item + "\"";
  }
  return text + "]";
}

constexpr const char* KStdlib = "/usr/lib/python3.11";
constexpr const char* KFlags = R"({"no_site": 1, "ignore_environment": 1, "no_user_site": 1})";

// One layout: where the program goes and where the package is, relative to the tree.
struct TLayout {
  const char* name;
  const char* programFolder;
  const char* packageFolder;
  // The package-dependent entries of sys.path after the standard library, relative to the tree.
  std::vector<std::string> appEntries;
};

const TLayout KExtension{"extension",
                         "extension/Kivo/Resources/Extensions/Updater",
                         "extension/Kivo/Resources/Python/kes.updater",
                         {"extension/Kivo/Resources/Python/site-packages/kivo_shared",
                          "extension/Kivo/Resources/Python/kes.updater"}};
const TLayout KStandAlone{"standalone",
                          "standalone/AppUpdater/Program",
                          "standalone/AppUpdater/Python/kes.updater",
                          {"standalone/AppUpdater/Python/kes.updater"}};

// Copies of both sample trees in a temporary folder, HOME inside it, and the program installed
// in a layout as "Kestrix Updater".
class UpdaterRoad : public testing::Test {
protected:
  void SetUp() override {
    for (const char* tree : {"extension", "standalone"}) {
      fs::copy(fs::path(KESTRIX_SOURCE_DIR) / "examples" / tree, mTrees / tree,
               fs::copy_options::recursive);
    }
  }

  // Installs the program in the layout's folder (or `programFolder`); returns its path.
  std::string Install(const std::string& programFolder) {
    const fs::path folder = mTrees / programFolder;
    fs::create_directories(folder);
    const fs::path program = folder / "Kestrix Updater";
    fs::copy_file(KESTRIX_UPDATER_PATH, program, fs::copy_options::overwrite_existing);
    return program;
  }

  std::string Tree(const std::string& relative) const { return mTrees / relative; }

  // Writes a script into the layout's package folder; returns its path.
  std::string Script(const TLayout& layout, const std::string& name, const std::string& code) {
    const std::string path = Tree(layout.packageFolder) + "/" + name;
    EXPECT_TRUE(WriteFile(path, code));
    return path;
  }

  TRun RunScript(const TLayout& layout, const std::string& name, const std::string& code,
                 std::vector<std::string> arguments = {}, bool asNobody = false) {
    const std::string program = Install(layout.programFolder);
    arguments.insert(arguments.begin(), {program, Script(layout, name, code)});
    return RunProgram(program, arguments, asNobody);
  }

  // Runs a script in the stand-alone layout and expects exit code 0 and `line` in its output.
  void ExpectScriptPrints(const std::string& name, const std::string& code,
                          const std::string& line) {
    const TRun run = RunScript(KStandAlone, name, code);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
  }

  TempFolder mFolder;
  TempHome mHome;
  fs::path mTrees = mFolder.Path();
};

TEST_F(UpdaterRoad, MainPyReportsArgumentsOurPathOnlyAndFlagsInBothLayouts) {
  // Interpreter variables that would change the path or the library are ignored.
  const std::string elsewhere = mFolder / "elsewhere";
  fs::create_directories(elsewhere);
  const EnvironmentScope environment{{"PYTHONPATH", elsewhere.c_str()},
                                     {"PYTHONHOME", elsewhere.c_str()},
                                     {"PYTHONNOUSERSITE", nullptr}};
  for (const TLayout& layout : {KExtension, KStandAlone}) {
    SCOPED_TRACE(layout.name);
    const std::string program = Install(layout.programFolder);
    const std::string script = Tree(layout.packageFolder) + "/main.py";
    const TRun run = RunProgram(program, {program, script, "--channel",
                                          "Gr\xC3\xBC\xC3\x9F"
                                          "e"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Reported(run.output, "argv"), JsonList({script, "--channel", "Gr\\u00fc\\u00dfe"}));
    std::vector<std::string> path{Tree(layout.packageFolder), KStdlib,
                                  std::string(KStdlib) + "/lib-dynload"};
    for (const std::string& entry : layout.appEntries) {
      path.push_back(Tree(entry));
    }
    EXPECT_EQ(Reported(run.output, "path"), JsonList(path));
    EXPECT_EQ(Reported(run.output, "flags"), KFlags);
  }
}

TEST_F(UpdaterRoad, LayoutsWithoutThePackageFolderRunWithTheLibraryOnly) {
  // "extensions" in lower case is no extension; without the web courier the stand-alone climb
  // finds nothing.
  fs::remove_all(Tree("standalone/AppWebCourier"));
  const struct {
    const char* programFolder;
    const char* script;
  } cases[] = {
      {"extension/Kivo/Resources/extensions/Updater",
       "extension/Kivo/Resources/Python/kes.updater"},
      {"standalone/AppUpdater/Program", "standalone/AppUpdater/Python/kes.updater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programFolder);
    const std::string program = Install(c.programFolder);
    const TRun run = RunProgram(program, {program, Tree(c.script) + "/main.py"});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string path = Reported(run.output, "path");
    EXPECT_EQ(path.find(Tree(c.script) + "\"]"), std::string::npos) << path;
    EXPECT_NE(path.find(std::string(KStdlib) + "/lib-dynload\""), std::string::npos) << path;
  }
}

TEST_F(UpdaterRoad, ExitCodeIsTheInterpretersStatus) {
  const struct {
    const char* code;
    int status;
  } cases[] = {
      {"print('done')\n", 0},
      {"raise RuntimeError('update failed')\n", 1},
      {"raise SystemExit(7)\n", 7},
      {"import sys\nsys.exit('bad server reply')\n", 1},
  };
  for (const TLayout& layout : {KExtension, KStandAlone}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout.name) + ": " + c.code);
      const TRun run = RunScript(layout, "exit.py", c.code);
      EXPECT_EQ(run.status, c.status) << run.output;
    }
  }
}

TEST_F(UpdaterRoad, EmptyArgumentVectorGivesTheUsageText) {
  const std::string program = Install(KExtension.programFolder);
  const TRun run = RunProgram(program, {});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "Usage: \n\"\" (python interpeter arguments) [arg1] [arg2] ... \n");
}

TEST_F(UpdaterRoad, ExtensionLayoutWithoutPythonFolderExitsOneWithAMessage) {
  const std::string program = Install(KExtension.programFolder);
  fs::remove_all(Tree("extension/Kivo/Resources/Python"));
  const TRun run = RunProgram(program, {program, "-c", "print('ran')"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("Kestrix Updater: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Resources/Python"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("ran"), std::string::npos) << run.output;
}

TEST_F(UpdaterRoad, AProcessorFaultUnderThePackageEndsWithOneAfterItsLines) {
  const TRun run = RunScript(KStandAlone, "fault.py",
                             "import ctypes\n"
                             "print('before', flush=True)\n"
                             "ctypes.string_at(0)\n"
                             "print('after')\n");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output.rfind("before\n", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("Exception: Windows Exception\n"
                            "Exception: Fatal Error: Unhandled exception\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("after"), std::string::npos) << run.output;
}

TEST_F(UpdaterRoad, RunsOnAFreshAccountAndWhereNoFolderCanBeMade) {
  // Homes where nothing can be made are tried as an unprivileged user: root could make them.
  const bool root = geteuid() == 0;
  if (root) {
    fs::permissions(mFolder.Path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  }
  const std::string readOnly = mFolder / "read-only home";
  fs::create_directory(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  const std::string config = mHome.Path() + "/.config";
  const std::string deepConfig = mHome.Path() + "/x/y/config";
  const struct {
    const char* name;
    const char* home;       // null: unset
    const char* configHome; // null: unset
    bool unprivileged;
    std::string madePreferences; // empty: nothing is made
  } cases[] = {
      {"fresh home", mHome.Path().c_str(), config.c_str(), false,
       config + "/Kestrix/Updater 1.0/Preferences"},
      {"missing XDG_CONFIG_HOME", mHome.Path().c_str(), deepConfig.c_str(), false,
       deepConfig + "/Kestrix/Updater 1.0/Preferences"},
      {"HOME=/nonexistent", "/nonexistent", nullptr, true, ""},
      {"HOME unset", nullptr, nullptr, true, ""},
      {"read-only home", readOnly.c_str(), nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home == nullptr && !root) {
      // Without HOME the program uses the account's own home, which a test must not touch.
      continue;
    }
    const EnvironmentScope environment{{"HOME", c.home},
                                       {"XDG_CONFIG_HOME", c.configHome},
                                       {"XDG_DATA_HOME", nullptr},
                                       {"XDG_CACHE_HOME", nullptr}};
    const TRun run =
        RunScript(KStandAlone, "fresh.py", "print('ran')\n", {}, c.unprivileged && root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran\n"), std::string::npos) << run.output;
    if (c.madePreferences.empty()) {
      EXPECT_TRUE(fs::is_empty(readOnly));
      continue;
    }
    EXPECT_TRUE(fs::is_directory(c.madePreferences));
    // The configuration folder and the folders made above it are private.
    for (fs::path made = c.configHome; made != mHome.Path(); made = made.parent_path()) {
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
  }
}

TEST_F(UpdaterRoad, InterpreterOptionsTakeEffectAndThePrefixIsNeverSearchedFor) {
  // A library planted above the install tree would become the prefix of a searching interpreter.
  fs::create_directories(mFolder / "lib/python3.11");
  ASSERT_TRUE(WriteFile(mFolder / "lib/python3.11/os.py", "raise SystemExit('planted')\n"));
  const TRun run = RunScript(KStandAlone, "prefix.py",
                             "import sys\n"
                             "print('dev', sys.flags.dev_mode)\n"
                             "print('prefix', sys.prefix, sys.exec_prefix)\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("dev False\nprefix . .\n"), std::string::npos) << run.output;

  const std::string program = Install(KStandAlone.programFolder);
  const TRun dev = RunProgram(
      program, {program, "-X", "dev", "-c", "import sys; print('dev', sys.flags.dev_mode)"});
  EXPECT_EQ(dev.status, 0) << dev.output;
  EXPECT_NE(dev.output.find("dev True\n"), std::string::npos) << dev.output;
}

TEST_F(UpdaterRoad, CodeFromTheCommandLineNeverImportsFromTheCurrentFolder) {
  // A module of the standard library's name planted in the folder the program runs in.
  const std::string planted = mFolder / "planted";
  fs::create_directories(planted);
  ASSERT_TRUE(WriteFile(planted + "/json.py", "raise SystemExit('planted')\n"));
  ASSERT_TRUE(WriteFile(planted + "/data.json", "[7]"));
  const std::string program = Install(KStandAlone.programFolder);
  const std::string code = "import json, sys; print('json', json.__file__, sys.flags.safe_path)";
  const std::string standardJson = std::string("json ") + KStdlib + "/json/__init__.py True\n";
  const struct {
    std::vector<std::string> commandLine;
    std::string expected;
  } cases[] = {
      {{"-c", code}, standardJson},
      {{"-I", "-c", code}, standardJson},
      // The package's tool runs only where "json" is the standard package, not the planted file.
      {{"-m", "json.tool", "--compact", planted + "/data.json"}, "[7]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine[0] + " " + c.commandLine[1]);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.commandLine.begin(), c.commandLine.end());
    const TRun run = RunProgram(program, argv, false, planted);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
}

TEST_F(UpdaterRoad, Utf8ModeIsOnUnlessTheCommandLineTurnsItOff) {
  // PYTHONUTF8 is ignored with the other PYTHON... variables; "-X utf8" decides, its first
  // occurrence first, as for the system interpreter run with -I.
  const EnvironmentScope environment{{"PYTHONUTF8", "0"}, {"LC_ALL", "C.UTF-8"}};
  const std::string program = Install(KStandAlone.programFolder);
  const struct {
    std::vector<std::string> options;
    const char* mode;
  } cases[] = {
      {{}, "1"},
      {{"-X", "utf8=0"}, "0"},
      {{"-Xutf8=0"}, "0"},
      {{"-IX", "utf8=0"}, "0"},
      {{"-X", "utf8"}, "1"},
      {{"-X", "utf8=1"}, "1"},
      {{"-X", "utf8=0", "-X", "utf8=1"}, "0"},
      {{"-W", "ignore", "-X", "dev"}, "1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(),
                {"-c", "import sys; print('utf8:', sys.flags.utf8_mode)", "-X", "utf8=0"});
    const TRun run = RunProgram(program, argv);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Reported(run.output, "utf8"), c.mode) << testing::PrintToString(c.options);
  }
  const TRun bad = RunProgram(program, {program, "-X", "utf8=2", "-c", "pass"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("invalid -X utf8 option value"), std::string::npos) << bad.output;
}

TEST_F(UpdaterRoad, ModulesOfTheStandardLibraryImport) {
  ExpectScriptPrints("imports.py",
                     "import ssl, sqlite3, socket, zlib, json, encodings\n"
                     "import ctypes, decimal, hashlib\n"
                     "print('imported', ssl.OPENSSL_VERSION_NUMBER > 0,\n"
                     "      sqlite3.sqlite_version_info >= (3, 0),\n"
                     "      zlib.decompress(zlib.compress(b'kx')) == b'kx',\n"
                     "      ctypes.c_int(7).value == 7, str(decimal.Decimal('1.5') * 2),\n"
                     "      hashlib.sha256(b'').hexdigest()[:8])\n",
                     "imported True True True True 3.0 e3b0c442");
}

// The program's heap settings hold while the script runs, although the start leaves them for
// after the interpreter's own start: a large zeroed block lies in the heap instead of a mapping
// of its own, as it would at the C library's defaults.
TEST_F(UpdaterRoad, TheScriptRunsUnderTheProgramsHeapSettings) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's heap";
#endif
  ExpectScriptPrints("heap.py",
                     "def heap():\n"
                     "    for line in open('/proc/self/maps'):\n"
                     "        if line.rstrip().endswith('[heap]'):\n"
                     "            low, high = line.split()[0].split('-')\n"
                     "            return int(high, 16) - int(low, 16)\n"
                     "    return 0\n"
                     "before = heap()\n"
                     "block = bytearray(8 << 20)\n"
                     "print('in the heap', heap() - before >= len(block))\n",
                     "in the heap True");
}

// The interpreter's sqlite3 module and the program share one SQLite: the memory that the module's
// connection takes shows in the count of the SQLite that the program's own symbols name. Two
// copies side by side would each drop the other's locks of a file that both open.
TEST_F(UpdaterRoad, TheSqliteModuleRunsOnTheProgramsOwnSqlite) {
  ExpectScriptPrints("onesqlite.py",
                     "import ctypes, sqlite3\n"
                     "used = ctypes.CDLL(None).sqlite3_memory_used\n"
                     "used.restype = ctypes.c_int64\n"
                     "before = used()\n"
                     "connection = sqlite3.connect(':memory:')\n"
                     "connection.execute('create table t(x)')\n"
                     "print('shared', used() > before)\n",
                     "shared True");
}

// A free port on loopback (bound once and released; the server takes it right after).
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(UpdaterRoad, HttpsCertificatesAreVerifiedUnlessTheDebugOptionAllowsOtherwise) {
  const std::string key = mFolder / "key.pem";
  const std::string certificate = mFolder / "cert.pem";
  ASSERT_EQ(CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
                          "-days 1 -keyout '" +
                          key + "' -out '" + certificate + "' >/dev/null 2>&1 && echo made"),
            "made");
  const int port = FreeLoopbackPort();
  ChildProcess server;
  ASSERT_TRUE(
      server.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                    "-cert", certificate, "-key", key, "-www", "-quiet"}));
  const std::string fetch = "import urllib.request\n"
                            "reply = urllib.request.urlopen('https://127.0.0.1:" +
                            std::to_string(port) +
                            "/', timeout=20)\n"
                            "print('fetched', reply.status)\n";
  // Wait until the server accepts connections.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                      " </dev/null >/dev/null 2>&1 && echo up") == "up") {
      break;
    }
    usleep(50000);
  }

  const TRun verified = RunScript(KExtension, "fetch.py", fetch);
  EXPECT_EQ(verified.status, 1) << verified.output;
  EXPECT_NE(verified.output.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos)
      << verified.output;
  EXPECT_EQ(verified.output.find("fetched"), std::string::npos);

  const std::string options = mFolder / "Options.txt";
  ASSERT_TRUE(WriteFile(options, "-_AllowUnverifiedTls\n"));
  const EnvironmentScope environment{{"KIVODEBUGOPTIONS", options.c_str()}};
  const TRun unverified = RunScript(KExtension, "fetch.py", fetch);
  EXPECT_EQ(unverified.status, 0) << unverified.output;
  EXPECT_NE(unverified.output.find("fetched 200"), std::string::npos) << unverified.output;
  EXPECT_NE(unverified.output.find("Kestrix Updater: Warning: HTTPS certificates are not verified "
                                   "(_AllowUnverifiedTls)\n"),
            std::string::npos)
      << unverified.output;
  EXPECT_EQ(verified.output.find("Warning: HTTPS"), std::string::npos) << verified.output;
  server.Kill();
  server.Wait();
}

TEST(UpdaterProgram, ExportsTheInitFunctionsOfBothModules) {
  const TRun run =
      RunProgram("/usr/bin/nm", {"/usr/bin/nm", "-D", "--defined-only", KESTRIX_UPDATER_PATH});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(" T PyInit_kivo_io\n"), std::string::npos);
  EXPECT_NE(run.output.find(" T PyInit_KestrixIPC\n"), std::string::npos);
}

} // namespace
} // namespace kestrix::test
