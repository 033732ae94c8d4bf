// The file log while its file cannot take a line, as a full disk leaves it (here the file-size
// limit at the file's size): 100,000 lines of 100 characters, each tried at once as the program
// logs them, against the same lines written to a file with room. Each run reports the heap the
// log holds afterwards (its backlog) and checks that every line is either pending or counted as
// dropped.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/threadkind.h"
#include "platform/files.h"
#include "services/filelog.h"

namespace {

using namespace kestrix;

constexpr int KLines = 100000;

// The soft limit of the file size; a write past it fails with EFBIG (SIGXFSZ is ignored).
void SetFileSizeLimit(rlim_t bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

void BM_FileLogLines(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  SetCurrentThreadKind(KGui);
  signal(SIGXFSZ, SIG_IGN);
  char folder[] = "/tmp/kestrix-bench-filelog-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string line(100, 'x');
  double heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = mallinfo2().uordblks;
    ALog log(TFileDesc(TDirectory(TString::FromUtf8(folder) + TString(u"/")), TString(u"Bench")),
             false, false, true);
    if (full)
      SetFileSizeLimit(1);
    state.ResumeTiming();
    for (int i = 0; i < KLines; ++i)
      log.Log("Bench", line.c_str());
    state.PauseTiming();
    heap = static_cast<double>(mallinfo2().uordblks - before);
    const int64_t accounted = full ? log.GetPendingCount() + log.GetDroppedCount() : KLines;
    SetFileSizeLimit(RLIM_INFINITY);
    if (accounted != KLines)
      state.SkipWithError("a line is neither pending nor counted as dropped");
    state.ResumeTiming();
  }
  state.counters["heapMiB"] = heap / (1 << 20);
  state.SetItemsProcessed(state.iterations() * KLines);
  const int ignored = platform::RemoveTree(folder);
  (void)ignored;
}
BENCHMARK(BM_FileLogLines)->Arg(0)->Arg(1)->ArgName("full")->Unit(benchmark::kMillisecond);

} // namespace
