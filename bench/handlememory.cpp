// Handle memory on its owner thread, and the engine object pool (where every engine object and
// buffer lives, taken under its process's lock and recorded in its map of the blocks it holds),
// each in turns with glibc's malloc, with the same sizes in the same order, in the patterns the
// engine's messages and tables make:
// - AllocateAndFree: a block allocated and freed at once, 16..4096 bytes in turn;
// - RandomReplace: 10,000 live blocks; free a random one, allocate a new random size of
//   16..4096 bytes;
// - Batches: 1,000 blocks of 16..4096 bytes allocated, then freed in the order allocated.
// The handle side resolves every handle to its address, as its callers do. Every side writes a
// tag into each block it is given and checks it before the free, so that a block handed out twice
// or not at all stops the row. The engine object pool also runs on 4 and 8 threads at once (each
// thread against its own malloc turns). Each row reports each side's median, 99th percentile and
// worst turn (own_*, malloc_*, in microseconds) and speed_vs_malloc, malloc's median over the
// side's from the same stretch of time (above 1: faster than malloc), the figure that stays
// meaningful on a busy machine, with the ratio of the total times beside (speed_vs_malloc_total),
// and ns_own / ns_malloc, the mean time of one operation of each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "bench/support/inturns.h"
#include "bench/support/random.h"
#include "bench/support/samples.h"
#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/heap/object.h"

namespace {

using kestrix::OHandleMemory;
using kestrix::bench::TRandom;

// The engine memory in private mode, started once.
void StartEngine() {
  static const bool started = [] {
    kestrix::bench::StartAsProgram();
    kestrix::OEngineArea::SSetName(("kestrix-bench.area." + std::to_string(getpid())).c_str());
    return kestrix::OEngineMemory::SStart(false, false);
  }();
  (void)started;
}

// A block of an allocator and the tag written into it.
template <typename TBlock> struct TLive {
  TBlock block{};
  size_t size = 0;
  uint64_t tag = 0;
};

struct THandles {
  using TBlock = uint32_t;
  static TBlock Allocate(size_t size) {
    uint32_t handle = 0;
    return OHandleMemory::SAllocate(handle, static_cast<uint32_t>(size)) ? handle : 0;
  }
  static void* Address(TBlock block) { return OHandleMemory::SResolve(block); }
  static void Free(TBlock block, size_t size) {
    OHandleMemory::SFree(block, static_cast<int32_t>(size));
  }
};

struct TObjects {
  using TBlock = void*;
  static TBlock Allocate(size_t size) {
    void* const block = kestrix::OObject::SPool()->Allocate(size);
    benchmark::DoNotOptimize(block);
    return block;
  }
  static void* Address(TBlock block) { return block; }
  static void Free(TBlock block, size_t) { kestrix::OObject::SPool()->Free(block); }
};

struct TMalloc {
  using TBlock = void*;
  static TBlock Allocate(size_t size) { return std::malloc(size); }
  static void* Address(TBlock block) { return block; }
  static void Free(TBlock block, size_t) { std::free(block); }
};

// One allocator's side of a row: allocates and frees through it, tagging every block, and counts
// the blocks that were missing or did not keep their tag.
template <typename TAllocator> class TSide {
public:
  using TBlock = typename TAllocator::TBlock;

  TLive<TBlock> Take(size_t size) {
    TLive<TBlock> live{TAllocator::Allocate(size), size, ++mTags};
    if (void* const address = live.block ? TAllocator::Address(live.block) : nullptr)
      *static_cast<volatile uint64_t*>(address) = live.tag;
    else
      ++mFaults;
    return live;
  }
  void Give(const TLive<TBlock>& live) {
    if (!live.block)
      return;
    if (*static_cast<volatile uint64_t*>(TAllocator::Address(live.block)) != live.tag)
      ++mFaults;
    TAllocator::Free(live.block, live.size);
  }
  int64_t Faults() const { return mFaults; }

private:
  uint64_t mTags = 0;
  int64_t mFaults = 0;
};

// A block size of 16 to 4096 bytes.
size_t SizeOf(TRandom& random) {
  return 16 + random.Below(4081);
}

constexpr int64_t KOperationsPerTurn = 1000;

// A block allocated and freed at once, the sizes in turn.
template <typename TAllocator> class TAllocateAndFree {
public:
  explicit TAllocateAndFree(int) {}
  void Turn() {
    for (int64_t n = 0; n < KOperationsPerTurn; ++n) {
      const size_t size = 16 + (mNext++ * 61) % 4081;
      mSide.Give(mSide.Take(size));
    }
  }
  int64_t Faults() const { return mSide.Faults(); }

private:
  TSide<TAllocator> mSide;
  size_t mNext = 0;
};

// 10,000 live blocks; a random one replaced by one of a random size.
template <typename TAllocator> class TRandomReplace {
public:
  static constexpr size_t KLive = 10000;
  explicit TRandomReplace(int seed) : mRandom(static_cast<uint64_t>(seed)) {
    for (size_t i = 0; i < KLive; ++i)
      mLive.push_back(mSide.Take(SizeOf(mRandom)));
  }
  ~TRandomReplace() {
    for (const auto& live : mLive)
      mSide.Give(live);
  }
  TRandomReplace(const TRandomReplace&) = delete;
  TRandomReplace& operator=(const TRandomReplace&) = delete;
  void Turn() {
    for (int64_t n = 0; n < KOperationsPerTurn; ++n) {
      auto& victim = mLive[mRandom.Next() % KLive];
      mSide.Give(victim);
      victim = mSide.Take(SizeOf(mRandom));
    }
  }
  int64_t Faults() const { return mSide.Faults(); }

private:
  TSide<TAllocator> mSide;
  TRandom mRandom;
  std::vector<TLive<typename TAllocator::TBlock>> mLive;
};

// 1,000 blocks of random sizes allocated, then freed in the order allocated.
template <typename TAllocator> class TBatches {
public:
  explicit TBatches(int seed) : mRandom(static_cast<uint64_t>(seed)), mBatch(KOperationsPerTurn) {}
  void Turn() {
    for (auto& live : mBatch)
      live = mSide.Take(SizeOf(mRandom));
    for (const auto& live : mBatch)
      mSide.Give(live);
  }
  int64_t Faults() const { return mSide.Faults(); }

private:
  TSide<TAllocator> mSide;
  TRandom mRandom;
  std::vector<TLive<typename TAllocator::TBlock>> mBatch;
};

// A pattern of the allocator and the same pattern of malloc in turns, each thread on its own.
template <template <typename> class TPattern, typename TAllocator>
void AgainstMalloc(benchmark::State& state) {
  StartEngine();
  const int seed = 1 + state.thread_index();
  kestrix::bench::TSamples ownTimes;
  kestrix::bench::TSamples peerTimes;
  int64_t faults = 0;
  {
    TPattern<TAllocator> own(seed);
    TPattern<TMalloc> peer(seed);
    kestrix::bench::TTurns turns;
    for (auto _ : state) {
      const auto [ownSeconds, peerSeconds] =
          turns.Run([&] { return kestrix::bench::SecondsOf([&] { own.Turn(); }); },
                    [&] { return kestrix::bench::SecondsOf([&] { peer.Turn(); }); });
      ownTimes.Add(ownSeconds);
      peerTimes.Add(peerSeconds);
      state.SetIterationTime(ownSeconds);
    }
    faults = own.Faults() + peer.Faults();
  }
  if (faults != 0) {
    state.SkipWithError("a block was missing or lost its tag");
    return;
  }
  const double operations = static_cast<double>(state.iterations() * KOperationsPerTurn);
  using benchmark::Counter;
  kestrix::bench::ReportAgainst(state, "own", ownTimes, "malloc", peerTimes,
                                kestrix::bench::KMicroseconds, Counter::kAvgThreads);
  state.counters["ns_own"] = Counter(ownTimes.Total() * 1e9 / operations, Counter::kAvgThreads);
  state.counters["ns_malloc"] = Counter(peerTimes.Total() * 1e9 / operations, Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * KOperationsPerTurn);
}

BENCHMARK(AgainstMalloc<TAllocateAndFree, THandles>)
    ->Name("AllocateAndFree/handles")
    ->UseManualTime();
BENCHMARK(AgainstMalloc<TAllocateAndFree, TObjects>)
    ->Name("AllocateAndFree/objects")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseManualTime();
BENCHMARK(AgainstMalloc<TRandomReplace, THandles>)->Name("RandomReplace/handles")->UseManualTime();
BENCHMARK(AgainstMalloc<TRandomReplace, TObjects>)
    ->Name("RandomReplace/objects")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseManualTime();
BENCHMARK(AgainstMalloc<TBatches, THandles>)->Name("Batches/handles")->UseManualTime();
BENCHMARK(AgainstMalloc<TBatches, TObjects>)
    ->Name("Batches/objects")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseManualTime();

} // namespace
