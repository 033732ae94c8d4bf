// The audio allocators against glibc's malloc and free of the same sizes, on 1 and 4 threads:
// - Blocks: 32 KiB audio blocks (OAudioMemoryAllocator) against malloc(32768);
// - Elements: 48-byte elements of an audio-time allocator against malloc(48).
// Each iteration takes a batch of 16, writes a word into each (the caller touches its memory),
// and frees them; a thread keeps 64 more live the whole time, as a running engine does. The
// CrossThread rows free the batch a neighbouring thread took (handed over through a mailbox per
// thread, the blocks linked through their first word), as buffers passed from the audio thread
// to the idle thread are. Compare items_per_second of the audio and malloc rows.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench/startasprogram.h"
#include "core/lockfreestack.h"
#include "engine/memory/area.h"
#include "engine/messages/audiomemory.h"
#include "engine/messages/audiotimeallocator.h"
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

OUntypedAudioTimeAllocator<48>& Elements() {
  static auto* const allocator = [] {
    auto* made = new OUntypedAudioTimeAllocator<48>("Bench", 100000);
    made->SetGrowthEnabled(false);
    return made;
  }();
  return *allocator;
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
  static void* Take() { return Elements().Allocate(); }
  static void Give(void* element) { Elements().Free(element); }
};

struct TMallocElements {
  static void* Take() { return std::malloc(48); }
  static void Give(void* element) { std::free(element); }
};

template <typename Allocator> void Batches(benchmark::State& state) {
  StartEngine();
  std::array<void*, KLive> live;
  for (void*& block : live)
    block = Allocator::Take();
  std::array<void*, KBatch> batch;
  for (auto _ : state) {
    for (void*& block : batch) {
      block = Allocator::Take();
      *static_cast<int64_t*>(block) = 1;
    }
    benchmark::DoNotOptimize(batch.data());
    for (void* block : batch)
      Allocator::Give(block);
  }
  for (void* block : live)
    Allocator::Give(block);
  state.SetItemsProcessed(state.iterations() * KBatch);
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
  StartEngine();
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
BENCHMARK(CrossThread<TAudioBlocks>)->Threads(4)->UseRealTime();
BENCHMARK(CrossThread<TMallocBlocks>)->Threads(4)->UseRealTime();
BENCHMARK(CrossThread<TAudioElements>)->Threads(4)->UseRealTime();
BENCHMARK(CrossThread<TMallocElements>)->Threads(4)->UseRealTime();

} // namespace
