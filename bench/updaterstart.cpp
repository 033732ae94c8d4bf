// Process start of the updater on a package script that only prints, against the system
// interpreter started on the same script with no site and isolation (python3.11 -S -I), the peer a
// user would compare the start with. The updater runs from a copy of the stand-alone sample tree.
//
// Each benchmark reports the time to the first line of output as its iteration time, and as
// counters the time until the process has ended, the processor time it used (user and system:
// the figure that stays meaningful on a busy machine) and its peak resident memory. The peak is
// the child's own high-water mark (VmHWM), which the script prints from /proc/self/status as its
// last line: the maximum resident size that wait4 reports also counts the memory of the parent
// that the child began as, before its exec (a benchmark process of 50 MB starting /bin/true would
// see 50 MB). The paired
// benchmark runs both programs in turn in every iteration, so that a busy machine slows both
// alike, and reports the updater's figures as ratios of the interpreter's:
//
//   build/release/bench/bench_updaterstart --benchmark_repetitions=20
//       --benchmark_report_aggregates_only=true
//
// KESTRIX_BENCH_UPDATER names another build of the program to install in place of this tree's, so
// that two builds can be compared in turns on one machine.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/childprocess.h"
#include "bench/scratch.h"
#include "bench/support/inturns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The stand-alone sample tree with the program installed and a script that only prints, in a
// temporary folder for the run; the programs run with their home in that folder too, so that
// the user's own folders are never touched.
struct TInstalledTree {
  TInstalledTree() {
    root = kestrix::bench::MakeScratchFolder("updaterstart");
    fs::create_directory(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      unsetenv(variable);
    }
    fs::copy(fs::path(KESTRIX_SOURCE_DIR) / "examples/standalone", root / "standalone",
             fs::copy_options::recursive);
    program = root / "standalone/AppUpdater/Program/Kestrix Updater";
    const char* const other = std::getenv("KESTRIX_BENCH_UPDATER");
    fs::copy_file(other ? other : KESTRIX_UPDATER_PATH, program);
    script = root / "standalone/AppUpdater/Python/kes.updater/hello.py";
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fputs("print('hello')\n"
               "print([line for line in open('/proc/self/status') if line.startswith('VmHWM:')][0],"
               " end='')\n",
               file);
    std::fclose(file);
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

// One run of a program: seconds to its first line of output and to its end, processor seconds,
// and its own peak resident memory in MiB.
struct TRunFigures {
  double firstLine = 0;
  double exit = 0;
  double cpu = 0;
  double peakMiB = 0;
};

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The KiB of the "VmHWM:" line in the script's output; 0 when there is none.
double PeakKiB(const std::string& output) {
  const size_t line = output.find("VmHWM:");
  if (line == std::string::npos) {
    return 0;
  }
  return std::strtod(output.c_str() + line + 6, nullptr);
}

TRunFigures RunOnce(const std::vector<std::string>& arguments) {
  const auto start = std::chrono::steady_clock::now();
  const kestrix::bench::TPipedChild child = kestrix::bench::SpawnWithPipe(arguments, environ);
  char c = 0;
  while (read(child.output, &c, 1) == 1 && c != '\n') {
  }
  TRunFigures figures;
  figures.firstLine =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string rest = kestrix::bench::ReadToEnd(child.output);
  int status = 0;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  figures.exit = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d: %s\n", arguments[0].c_str(), status,
                 rest.c_str());
    std::abort();
  }
  // The child's own peak lies at or below the maximum that also counts its parent's pages, give
  // or take the few pages that its exit gave back before the kernel recorded that maximum.
  const double ownKiB = PeakKiB(rest);
  if (ownKiB <= 0 || ownKiB > static_cast<double>(usage.ru_maxrss) * 1.01 + 256) {
    std::fprintf(stderr, "%s: peak %.0f KiB against a maximum of %ld KiB\n", arguments[0].c_str(),
                 ownKiB, usage.ru_maxrss);
    std::abort();
  }
  figures.peakMiB = ownKiB / 1024.0;
  return figures;
}

// Adds one run's figures to a total.
void Add(TRunFigures& total, const TRunFigures& run) {
  total.firstLine += run.firstLine;
  total.exit += run.exit;
  total.cpu += run.cpu;
  total.peakMiB += run.peakMiB;
}

std::vector<std::string> UpdaterCommand() {
  return {Tree().program, Tree().script};
}

std::vector<std::string> PythonCommand() {
  return {"/usr/bin/python3.11", "-S", "-I", Tree().script};
}

void Measure(benchmark::State& state, const std::vector<std::string>& arguments) {
  double exit = 0;
  double cpu = 0;
  double peak = 0;
  for (auto _ : state) {
    const TRunFigures figures = RunOnce(arguments);
    state.SetIterationTime(figures.firstLine);
    exit += figures.exit;
    cpu += figures.cpu;
    peak += figures.peakMiB;
  }
  state.counters["exit_ms"] = benchmark::Counter(exit * 1000, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.counters["peak_MiB"] = benchmark::Counter(peak, benchmark::Counter::kAvgIterations);
}

void BM_UpdaterToFirstLine(benchmark::State& state) {
  Measure(state, UpdaterCommand());
}
BENCHMARK(BM_UpdaterToFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SystemPythonToFirstLine(benchmark::State& state) {
  Measure(state, PythonCommand());
}
BENCHMARK(BM_SystemPythonToFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both programs in turn, the one that starts first changing every iteration, since a program run
// right after the other finds less of its own in the processor's caches; the iteration time is the
// updater's run to its end. The ratios are the updater's over the interpreter's: first_line_ratio
// of the times to the first line, time_ratio of the times to the end.
void BM_UpdaterAgainstPython(benchmark::State& state) {
  TRunFigures updaterTotal;
  TRunFigures pythonTotal;
  kestrix::bench::TTurns turns;
  for (auto _ : state) {
    const auto [updater, python] = turns.Run([] { return RunOnce(UpdaterCommand()); },
                                             [] { return RunOnce(PythonCommand()); });
    state.SetIterationTime(updater.exit);
    Add(updaterTotal, updater);
    Add(pythonTotal, python);
  }
  state.counters["first_line_ratio"] = updaterTotal.firstLine / pythonTotal.firstLine;
  state.counters["time_ratio"] = updaterTotal.exit / pythonTotal.exit;
  state.counters["cpu_ratio"] = updaterTotal.cpu / pythonTotal.cpu;
  state.counters["peak_ratio"] = updaterTotal.peakMiB / pythonTotal.peakMiB;
  state.counters["python_exit_ms"] =
      benchmark::Counter(pythonTotal.exit * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdaterAgainstPython)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
