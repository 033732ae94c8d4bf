// Process start of the updater against the system interpreter started with no site and isolation
// (python3.11 -S -I), the peer a user would compare the start with, phase by phase. The updater
// runs from a copy of the stand-alone sample tree. Every row runs both programs in turns, the one
// that starts first changing every iteration, so that a busy machine slows both alike; it reports
// for each side the median, the 99th percentile and the worst of its runs in milliseconds
// (updater_*, python_*), and judges by the ratio of the medians, the updater's over the
// interpreter's (`ratio`; the goal is 1.2 at most), which a few slow runs of either side do not
// move. The row's time is the updater's. The phases, each run from the start of the process:
//
// - BM_Loader: the dynamic loader alone. The program is mapped, its libraries are loaded and every
//   relocation is applied, symbols included (LD_BIND_NOW, as the updater's immediate binding does
//   at every start); then the loader lists the libraries and ends the process before any code of
//   the program runs, its static initialisers included (LD_TRACE_LOADED_OBJECTS with LD_WARN).
//   Checked: the list names the C library.
// - BM_FrameworkStart: the updater without arguments: its static initialisers, the framework's
//   start (identity, environment, debug options, platform layer, log, framework start-up), the
//   usage text and the exit. The peer is the interpreter's loader alone (as BM_Loader): where the
//   interpreter stands at the same point of its road, before its own start. Checked: exit code 2
//   and the usage text.
// - BM_Interpreter: the interpreter started, running "pass" (-c pass) and ended: the updater's
//   whole road without a script. Checked: exit code 0 and no output.
// - BM_FirstLine: a package script that prints one line and then its own peak resident memory.
//   The row's time and `ratio` are those of the first line; beside them the time to the end
//   (exit_ratio, updater_exit_*, python_exit_*), the processor time (user and system, the figure
//   that stays meaningful on a busy machine: cpu_ratio), the page faults (the median of each side,
//   updater_faults and python_faults, and fault_ratio: on a virtual machine a fault costs
//   microseconds, the time of thousands of instructions) and the peak (peak_ratio). The peak is the
//   child's own high-water mark (VmHWM), which the script prints from /proc/self/status: the
//   maximum resident size that wait4 reports also counts the memory of the parent that the child
//   began as, before its exec (a benchmark process of 50 MB starting /bin/true would see 50 MB).
//   Checked: the first line is "hello" and the peak lies within what wait4 reports.
//
//   build/release/bench/bench_updaterstart --benchmark_repetitions=5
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
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/childprocess.h"
#include "bench/scratch.h"
#include "bench/support/inturns.h"
#include "bench/support/samples.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrix::bench::KMilliseconds;
using kestrix::bench::MedianRatio;
using kestrix::bench::TSamples;

constexpr const char* KPython = "/usr/bin/python3.11";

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

// A program to start: its path, its arguments (argv, possibly empty) and the variables it gets
// beside this process's environment.
struct TCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> variables;
};

// One run of a program: seconds to its first line of output (to its end when it writes no line)
// and to its end, processor seconds, its exit status and the output after the first line.
struct TRun {
  double firstLine = 0;
  double exit = 0;
  double cpu = 0;
  double maxResidentKiB = 0;
  double faults = 0;
  int status = -1;
  std::string firstLineText;
  std::string rest;
};

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// This process's environment with the command's variables added.
std::vector<std::string> EnvironmentOf(const TCommand& command) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  variables.insert(variables.end(), command.variables.begin(), command.variables.end());
  return variables;
}

TRun RunOnce(const TCommand& command) {
  std::vector<std::string> environment = EnvironmentOf(command);
  std::vector<char*> pointers;
  for (std::string& variable : environment) {
    pointers.push_back(variable.data());
  }
  pointers.push_back(nullptr);
  TRun run;
  const auto start = std::chrono::steady_clock::now();
  const kestrix::bench::TPipedChild child =
      kestrix::bench::SpawnWithPipe(command.arguments, pointers.data(), command.program.c_str());
  char c = 0;
  while (read(child.output, &c, 1) == 1 && c != '\n') {
    run.firstLineText += c;
  }
  run.firstLine = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.rest = kestrix::bench::ReadToEnd(child.output);
  rusage usage{};
  wait4(child.pid, &run.status, 0, &usage);
  run.exit = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  run.maxResidentKiB = static_cast<double>(usage.ru_maxrss);
  run.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  return run;
}

int ExitCode(const TRun& run) {
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

// The commands of the phases.
TCommand Loader(const std::string& program) {
  return {program, {program}, {"LD_TRACE_LOADED_OBJECTS=1", "LD_BIND_NOW=1", "LD_WARN=yes"}};
}

TCommand UpdaterWithoutArguments() {
  return {Tree().program, {}, {}};
}

TCommand UpdaterRunning(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), Tree().program);
  return {Tree().program, arguments, {}};
}

TCommand PythonRunning(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {KPython, "-S", "-I"});
  return {KPython, arguments, {}};
}

// Whether a run gave the answer of its phase; each names what it checks.
bool ListsTheCLibrary(const TRun& run) {
  return ExitCode(run) == 0 &&
         (run.firstLineText + run.rest).find("libc.so.6") != std::string::npos;
}

bool PrintsTheUsage(const TRun& run) {
  return ExitCode(run) == 2 && run.firstLineText == "Usage: ";
}

bool EndsQuietly(const TRun& run) {
  return ExitCode(run) == 0 && run.firstLineText.empty() && run.rest.empty();
}

// The KiB of the "VmHWM:" line in the script's output; 0 when there is none.
double PeakKiB(const std::string& output) {
  const size_t line = output.find("VmHWM:");
  if (line == std::string::npos) {
    return 0;
  }
  return std::strtod(output.c_str() + line + 6, nullptr);
}

// The script's first line, then a peak at or below the maximum that wait4 reports, which also
// counts the pages of the child's parent (give or take the few pages that its exit gave back
// before the kernel recorded that maximum).
bool PrintsHelloAndItsPeak(const TRun& run) {
  const double peak = PeakKiB(run.rest);
  return ExitCode(run) == 0 && run.firstLineText == "hello" && peak > 0 &&
         peak <= run.maxResidentKiB * 1.01 + 256;
}

// What a row measures of one side's runs, one value per run of each figure.
struct TSide {
  TSamples phase;
  TSamples exit;
  TSamples cpu;
  TSamples faults;
  TSamples peakMiB;
};

using TCheck = bool (*)(const TRun&);
using TPhaseOf = double (*)(const TRun&);

double ToEnd(const TRun& run) {
  return run.exit;
}

double ToFirstLine(const TRun& run) {
  return run.firstLine;
}

// Runs the updater's command and the peer's in turns; false, with the row skipped, when a run
// does not give its answer.
bool RunInTurns(benchmark::State& state, const TCommand& updater, TCheck updaterCheck,
                const TCommand& python, TCheck pythonCheck, TPhaseOf phaseOf, TSide& own,
                TSide& peer) {
  kestrix::bench::TTurns turns;
  for (auto _ : state) {
    const auto [updaterRun, pythonRun] =
        turns.Run([&] { return RunOnce(updater); }, [&] { return RunOnce(python); });
    if (!updaterCheck(updaterRun) || !pythonCheck(pythonRun)) {
      const TRun& wrong = updaterCheck(updaterRun) ? pythonRun : updaterRun;
      std::fprintf(stderr, "status %d: %s\n%s\n", wrong.status, wrong.firstLineText.c_str(),
                   wrong.rest.c_str());
      state.SkipWithError("a run did not give its answer");
      return false;
    }
    state.SetIterationTime(phaseOf(updaterRun));
    for (auto [run, side] : {std::pair{&updaterRun, &own}, std::pair{&pythonRun, &peer}}) {
      side->phase.Add(phaseOf(*run));
      side->exit.Add(run->exit);
      side->cpu.Add(run->cpu);
      side->faults.Add(run->faults);
      if (const double peak = PeakKiB(run->rest); peak > 0) {
        side->peakMiB.Add(peak / 1024.0);
      }
    }
  }
  return true;
}

// A row whose phase ends with the process.
void PhaseRow(benchmark::State& state, const TCommand& updater, TCheck updaterCheck,
              const TCommand& python, TCheck pythonCheck) {
  TSide own;
  TSide peer;
  if (!RunInTurns(state, updater, updaterCheck, python, pythonCheck, &ToEnd, own, peer)) {
    return;
  }
  own.phase.Report(state, "updater", KMilliseconds);
  peer.phase.Report(state, "python", KMilliseconds);
  state.counters["ratio"] = MedianRatio(own.phase, peer.phase);
  state.counters["cpu_ratio"] = MedianRatio(own.cpu, peer.cpu);
}

void BM_Loader(benchmark::State& state) {
  PhaseRow(state, Loader(Tree().program), &ListsTheCLibrary, Loader(KPython), &ListsTheCLibrary);
}
BENCHMARK(BM_Loader)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FrameworkStart(benchmark::State& state) {
  PhaseRow(state, UpdaterWithoutArguments(), &PrintsTheUsage, Loader(KPython), &ListsTheCLibrary);
}
BENCHMARK(BM_FrameworkStart)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Interpreter(benchmark::State& state) {
  PhaseRow(state, UpdaterRunning({"-c", "pass"}), &EndsQuietly, PythonRunning({"-c", "pass"}),
           &EndsQuietly);
}
BENCHMARK(BM_Interpreter)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstLine(benchmark::State& state) {
  TSide own;
  TSide peer;
  const TCommand updater = UpdaterRunning({Tree().script});
  const TCommand python = PythonRunning({Tree().script});
  if (!RunInTurns(state, updater, &PrintsHelloAndItsPeak, python, &PrintsHelloAndItsPeak,
                  &ToFirstLine, own, peer)) {
    return;
  }
  own.phase.Report(state, "updater", KMilliseconds);
  peer.phase.Report(state, "python", KMilliseconds);
  state.counters["ratio"] = MedianRatio(own.phase, peer.phase);
  own.exit.Report(state, "updater_exit", KMilliseconds);
  peer.exit.Report(state, "python_exit", KMilliseconds);
  state.counters["exit_ratio"] = MedianRatio(own.exit, peer.exit);
  state.counters["cpu_ratio"] = MedianRatio(own.cpu, peer.cpu);
  state.counters["updater_faults"] = own.faults.Median();
  state.counters["python_faults"] = peer.faults.Median();
  state.counters["fault_ratio"] = MedianRatio(own.faults, peer.faults);
  state.counters["updater_peak_MiB"] = own.peakMiB.Median();
  state.counters["python_peak_MiB"] = peer.peakMiB.Median();
  state.counters["peak_ratio"] = MedianRatio(own.peakMiB, peer.peakMiB);
}
BENCHMARK(BM_FirstLine)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
