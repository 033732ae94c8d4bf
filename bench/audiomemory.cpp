// The audio allocators against glibc's malloc and free of the same sizes, on 1 and 4 threads:
// - Blocks: 32 KiB audio blocks (OAudioMemoryAllocator) against malloc(32768);
// - Elements: 48-byte elements of an audio-time allocator against malloc(48).
// Each iteration takes a batch of 16, writes a tag into each (the caller touches its memory),
// and frees them after checking the tags, so that a block handed out twice or not at all stops
// the row; a thread keeps 64 more live the whole time, as a running engine does. The
// CrossThread rows free the batch a neighbouring thread took (handed over through a mailbox per
// thread, the blocks linked through their first word), as buffers passed from the audio thread
// to the idle thread are. Compare items_per_second of the audio and malloc rows;
// BlocksAgainstMalloc and ElementsAgainstMalloc run the batches of both in turns on 1, 4 and 8
// threads (the blocks on 2 as well) and report each side's median, 99th percentile and worst turn
// (own_*, malloc_*, in microseconds) and speed_vs_malloc, malloc's median over the allocator's
// from the same stretch of time, the figure that stays meaningful on a busy machine, with the
// ratio of the total times beside (speed_vs_malloc_total).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench/startasprogram.h"
#include "bench/support/inturns.h"
#include "bench/support/samples.h"
#include "core/lockfreestack.h"
#include "engine/memory/area.h"
#include "engine/messages/audio/audiomemory.h"
#include "engine/messages/audio/audiotimeallocator.h"
#include "engine/messages/enginememory.h"

namespace {

using namespace kestrix;

constexpr int KBatch = 16;
constexpr int KLive = 64;

void StartEngine() {
  static const bool started = [] {
    bench::StartAsProgram();
    OEngineArea::SSetName(("kestrix-bench.audio." + std::to_string(getpid())).c_str());
    return OEngineMemory::SStart(false, false);
  }();
  (void)started;
}

// Made once the engine has started; read by the element rows without a check of a static's guard,
// which malloc's rows do not pay either.
OUntypedAudioTimeAllocator<48>* gElements = nullptr;

void StartEngineAndElements() {
  static const bool made = [] {
    StartEngine();
    gElements = new OUntypedAudioTimeAllocator<48>("Bench", 100000);
    gElements->SetGrowthEnabled(false);
    return true;
  }();
  (void)made;
}

struct TAudioBlocks {
  static void* Take() { return OAudioMemoryAllocator::SAllocateBlock(); }
  static void Give(void* block) { OAudioMemoryAllocator::SFreeBlock(block); }
};

struct TMallocBlocks {
  static void* Take() { return std::malloc(32768); }
  static void Give(void* block) { std::free(block); }
};

struct TAudioElements {
  static void* Take() { return gElements->Allocate(); }
  static void Give(void* element) { gElements->Free(element); }
};

struct TMallocElements {
  static void* Take() { return std::malloc(48); }
  static void Give(void* element) { std::free(element); }
};

// A thread's blocks of one allocator: KLive kept the whole time and a batch taken and freed.
// Every batch block gets a tag, checked before its free; Faults counts the blocks missing or
// found with another tag.
template <typename Allocator> class TBatches {
public:
  TBatches() {
    for (void*& block : mLive)
      block = Allocator::Take();
  }
  ~TBatches() {
    for (void* block : mLive)
      Allocator::Give(block);
  }
  TBatches(const TBatches&) = delete;
  TBatches& operator=(const TBatches&) = delete;

  void Round() {
    for (void*& block : mBatch) {
      block = Allocator::Take();
      if (block)
        *static_cast<volatile uint64_t*>(block) = ++mTags;
      else
        ++mFaults;
    }
    uint64_t tag = mTags - KBatch;
    for (void* block : mBatch) {
      ++tag;
      if (!block)
        continue;
      if (*static_cast<volatile uint64_t*>(block) != tag)
        ++mFaults;
      Allocator::Give(block);
    }
  }
  int64_t Faults() const { return mFaults; }

private:
  std::array<void*, KLive> mLive;
  std::array<void*, KBatch> mBatch;
  uint64_t mTags = 0;
  int64_t mFaults = 0;
};

template <typename Allocator> void Batches(benchmark::State& state) {
  StartEngineAndElements();
  TBatches<Allocator> batches;
  for (auto _ : state)
    batches.Round();
  state.SetItemsProcessed(state.iterations() * KBatch);
  if (batches.Faults() > 0)
    state.SkipWithError("a block was missing or lost its tag");
}

// The rounds of one turn: some microseconds, so that the clock's cost does not count.
constexpr int KRoundsPerTurn = 64;

// The batches of an audio allocator and of malloc in turns.
template <typename Own, typename Peer> void BatchesAgainstMalloc(benchmark::State& state) {
  StartEngineAndElements();
  TBatches<Own> own;
  TBatches<Peer> peer;
  const auto turnOf = [](auto& batches) {
    return bench::SecondsOf([&batches] {
      for (int round = 0; round < KRoundsPerTurn; ++round)
        batches.Round();
    });
  };
  bench::TTurns turns;
  bench::TSamples ownTimes;
  bench::TSamples peerTimes;
  for (auto _ : state) {
    const auto [ownSeconds, peerSeconds] =
        turns.Run([&] { return turnOf(own); }, [&] { return turnOf(peer); });
    ownTimes.Add(ownSeconds);
    peerTimes.Add(peerSeconds);
    state.SetIterationTime(ownSeconds);
  }
  bench::ReportAgainst(state, "own", ownTimes, "malloc", peerTimes, bench::KMicroseconds,
                       benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * KRoundsPerTurn * KBatch);
  if (own.Faults() + peer.Faults() > 0)
    state.SkipWithError("a block was missing or lost its tag");
}

// One mailbox per thread: a thread puts the batch it took into its neighbour's mailbox (the
// blocks themselves are the nodes) and frees what arrived in its own.
std::array<TLockFreeStack, 8> gMailboxes;

template <typename Allocator> void FreeMailbox(int thread) {
  for (TLockFreeNode* node = gMailboxes[thread].PopAll(); node;) {
    TLockFreeNode* const next = node->next;
    Allocator::Give(node);
    node = next;
  }
}

template <typename Allocator> void CrossThread(benchmark::State& state) {
  StartEngineAndElements();
  const int self = state.thread_index();
  const int neighbour = (self + 1) % state.threads();
  int64_t handed = 0;
  for (auto _ : state) {
    for (int i = 0; i < KBatch; ++i) {
      // The blocks run out while a slow neighbour has not freed its mailbox yet.
      void* const block = Allocator::Take();
      if (!block)
        break;
      gMailboxes[neighbour].Push(static_cast<TLockFreeNode*>(block));
      ++handed;
    }
    FreeMailbox<Allocator>(self);
  }
  FreeMailbox<Allocator>(self);
  state.SetItemsProcessed(handed);
}

BENCHMARK(Batches<TAudioBlocks>)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Batches<TMallocBlocks>)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Batches<TAudioElements>)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Batches<TMallocElements>)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BatchesAgainstMalloc<TAudioBlocks, TMallocBlocks>)
    ->Name("BlocksAgainstMalloc")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseManualTime();
BENCHMARK(BatchesAgainstMalloc<TAudioElements, TMallocElements>)
    ->Name("ElementsAgainstMalloc")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseManualTime();
BENCHMARK(CrossThread<TAudioBlocks>)->Threads(4)->UseRealTime();
BENCHMARK(CrossThread<TMallocBlocks>)->Threads(4)->UseRealTime();
BENCHMARK(CrossThread<TAudioElements>)->Threads(4)->UseRealTime();
BENCHMARK(CrossThread<TMallocElements>)->Threads(4)->UseRealTime();

} // namespace
