// The benchmark programs' run: Google Benchmark's own, except that the CSV forms
// (--benchmark_format=csv, --benchmark_out_format=csv) are written by a reporter that holds the
// rows until the last one has run, so that the columns cover every counter of every row. The
// library's own CSV reporter takes its columns from the first rows and stops the program at a
// later row with counters of its own (a benchmark against a peer, a fresh-process row).
#include "bench/support/runbenchmarks.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Rows in CSV: the library's columns, then one per counter name of any row.
class TCsvReporter : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context& context) override {
    PrintBasicContext(&GetErrorStream(), context);
    return true;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      mRuns.push_back(run);
      for (const auto& [name, counter] : run.counters) {
        if (!IsColumn(name))
          mCounters.insert(name);
      }
    }
  }
  void Finalize() override {
    std::ostream& out = GetOutputStream();
    out << "name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,"
           "label,error_occurred,error_message";
    for (const std::string& name : mCounters)
      out << ',' << Quoted(name);
    out << '\n';
    for (const Run& run : mRuns)
      PrintRow(out, run);
  }

private:
  static bool IsColumn(const std::string& name) {
    return name == "bytes_per_second" || name == "items_per_second";
  }
  // A field in double quotes, its own quotes doubled.
  static std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
      quoted += c;
      if (c == '"')
        quoted += '"';
    }
    return quoted + '"';
  }
  // The counter's value, or nothing when the row has no such counter.
  static void PrintCounter(std::ostream& out, const Run& run, const std::string& name) {
    out << ',';
    if (const auto found = run.counters.find(name); found != run.counters.end())
      out << found->second.value;
  }
  void PrintRow(std::ostream& out, const Run& run) const {
    out << Quoted(run.benchmark_name()) << ',';
    if (run.error_occurred) {
      out << ",,,,,,,true," << Quoted(run.error_message);
    } else {
      out << run.iterations << ',' << run.GetAdjustedRealTime() << ',' << run.GetAdjustedCPUTime()
          << ',' << benchmark::GetTimeUnitString(run.time_unit);
      PrintCounter(out, run, "bytes_per_second");
      PrintCounter(out, run, "items_per_second");
      out << ',' << (run.report_label.empty() ? "" : Quoted(run.report_label)) << ",,";
    }
    for (const std::string& name : mCounters)
      PrintCounter(out, run, name);
    out << '\n';
  }

  std::vector<Run> mRuns;
  std::set<std::string> mCounters;
};

} // namespace

namespace kestrix::bench {

int RunBenchmarks(int argc, char** argv) {
  // The CSV formats are taken out of the arguments before the library reads them.
  bool csvDisplay = false;
  bool csvFile = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--benchmark_format=csv") == 0) {
      csvDisplay = true;
    } else if (std::strcmp(argv[i], "--benchmark_out_format=csv") == 0) {
      csvFile = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
    return 1;
  TCsvReporter display;
  TCsvReporter file;
  benchmark::RunSpecifiedBenchmarks(csvDisplay ? &display : nullptr, csvFile ? &file : nullptr);
  benchmark::Shutdown();
  return 0;
}

} // namespace kestrix::bench
