// Handle memory on its owner thread, and the engine object pool (where every engine object and
// buffer lives, taken under its process's lock and recorded in its map of the blocks it holds),
// against glibc's malloc, with the same sizes in the same order, in the patterns the engine's
// messages and tables make:
// - AllocateAndFree: a block allocated and freed at once, 16..4096 bytes in turn;
// - RandomReplace: 10,000 live blocks; free a random one, allocate a new random size of
//   16..4096 bytes;
// - Batches: 1,000 blocks of 16..4096 bytes allocated, then freed in the order allocated.
// The handle side resolves every handle to its address, as its callers do. Compare
// items_per_second of the handle and object rows with the malloc rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "bench/support/random.h"
#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/heap/object.h"

namespace {

using kestrix::OHandleMemory;

// The engine memory in private mode, started once.
void StartEngine() {
  static const bool started = [] {
    kestrix::bench::StartAsProgram();
    kestrix::OEngineArea::SSetName(("kestrix-bench.area." + std::to_string(getpid())).c_str());
    return kestrix::OEngineMemory::SStart(false, false);
  }();
  (void)started;
}

struct THandles {
  using TBlock = uint32_t;
  static TBlock Allocate(size_t size) {
    uint32_t handle = 0;
    (void)OHandleMemory::SAllocate(handle, static_cast<uint32_t>(size));
    benchmark::DoNotOptimize(OHandleMemory::SResolve(handle));
    return handle;
  }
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
  static void Free(TBlock block, size_t) { kestrix::OObject::SPool()->Free(block); }
};

struct TMalloc {
  using TBlock = void*;
  static TBlock Allocate(size_t size) {
    void* const block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    return block;
  }
  static void Free(TBlock block, size_t) { std::free(block); }
};

using kestrix::bench::TRandom;

// A block size of 16 to 4096 bytes.
size_t SizeOf(TRandom& random) {
  return 16 + random.Below(4081);
}

template <typename TAllocator> void AllocateAndFree(benchmark::State& state) {
  StartEngine();
  size_t i = 0;
  for (auto _ : state) {
    const size_t size = 16 + (i++ * 61) % 4081;
    TAllocator::Free(TAllocator::Allocate(size), size);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename TAllocator> void RandomReplace(benchmark::State& state) {
  StartEngine();
  constexpr size_t KLive = 10000;
  TRandom random(1);
  std::vector<std::pair<typename TAllocator::TBlock, size_t>> live;
  for (size_t i = 0; i < KLive; ++i) {
    const size_t size = SizeOf(random);
    live.emplace_back(TAllocator::Allocate(size), size);
  }
  for (auto _ : state) {
    auto& victim = live[random.Next() % KLive];
    TAllocator::Free(victim.first, victim.second);
    victim.second = SizeOf(random);
    victim.first = TAllocator::Allocate(victim.second);
  }
  for (const auto& [block, size] : live)
    TAllocator::Free(block, size);
  state.SetItemsProcessed(state.iterations());
}

template <typename TAllocator> void Batches(benchmark::State& state) {
  StartEngine();
  constexpr size_t KBatch = 1000;
  TRandom random(2);
  std::vector<std::pair<typename TAllocator::TBlock, size_t>> batch(KBatch);
  for (auto _ : state) {
    for (auto& entry : batch) {
      entry.second = SizeOf(random);
      entry.first = TAllocator::Allocate(entry.second);
    }
    for (const auto& [block, size] : batch)
      TAllocator::Free(block, size);
  }
  state.SetItemsProcessed(state.iterations() * KBatch);
}

BENCHMARK(AllocateAndFree<THandles>)->Name("AllocateAndFree/handles");
BENCHMARK(AllocateAndFree<TObjects>)->Name("AllocateAndFree/objects");
BENCHMARK(AllocateAndFree<TMalloc>)->Name("AllocateAndFree/malloc");
BENCHMARK(RandomReplace<THandles>)->Name("RandomReplace/handles");
BENCHMARK(RandomReplace<TObjects>)->Name("RandomReplace/objects");
BENCHMARK(RandomReplace<TMalloc>)->Name("RandomReplace/malloc");
BENCHMARK(Batches<THandles>)->Name("Batches/handles");
BENCHMARK(Batches<TObjects>)->Name("Batches/objects");
BENCHMARK(Batches<TMalloc>)->Name("Batches/malloc");

} // namespace
