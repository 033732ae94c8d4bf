// Process start of the updater to the first line its package's main.py prints, against the
// system interpreter started on the same script with no site and isolation (python3.11 -S -I),
// the peer a user would compare the start with. The updater runs from a copy of the stand-alone
// sample tree.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The stand-alone sample tree with the program installed, in a temporary folder for the run.
struct TInstalledTree {
  TInstalledTree() {
    std::string pattern = (fs::temp_directory_path() / "kestrix-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    fs::copy(fs::path(KESTRIX_SOURCE_DIR) / "examples/standalone", root / "standalone",
             fs::copy_options::recursive);
    program = root / "standalone/AppUpdater/Program/Kestrix Updater";
    fs::copy_file(KESTRIX_UPDATER_PATH, program);
    script = root / "standalone/AppUpdater/Python/kes.updater/main.py";
  }
  ~TInstalledTree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  std::string program;
  std::string script;
};

const TInstalledTree& Tree() {
  static const TInstalledTree tree;
  return tree;
}

// Seconds from the start of the process to its first line of output; the process is then
// waited for outside the measured time.
double SecondsToFirstLine(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  close(fds[1]);
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  char rest[4096];
  while (read(fds[0], rest, sizeof rest) > 0) {
  }
  close(fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return elapsed.count();
}

void Measure(benchmark::State& state, const std::vector<std::string>& arguments) {
  for (auto _ : state) {
    state.SetIterationTime(SecondsToFirstLine(arguments));
  }
}

void BM_UpdaterToFirstLine(benchmark::State& state) {
  Measure(state, {Tree().program, Tree().script});
}
BENCHMARK(BM_UpdaterToFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SystemPythonToFirstLine(benchmark::State& state) {
  Measure(state, {"/usr/bin/python3.11", "-S", "-I", Tree().script});
}
BENCHMARK(BM_SystemPythonToFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
