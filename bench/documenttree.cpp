// The throw-away pools of document readings against glibc's malloc, with the same sizes (16 to 144
// bytes, in steps of 8) in the same order, in the patterns a reading makes (one thread, as
// documents are read on one thread):
// - Batches: 100,000 objects allocated, then freed in the order they were made; the pool side
//   enters and leaves its pool set each round, as a reading does;
// - RandomReplace: 20,000 live objects; free a random one, allocate a new random size;
// - BuildValueTree: a compound with 1,000 lists of 1,000 Int value nodes (1M value nodes),
//   built and released inside one reading scope (pool only: the nodes cannot live elsewhere).
// Both sides run with the heap settings the program's start-up applies. Compare items_per_second
// of the pool and malloc rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/support/random.h"
#include "core/memory.h"
#include "documents/node.h"
#include "documents/nodepool.h"

namespace {

// The program's heap settings, applied once.
void UseProgramHeapSettings() {
  static const bool applied = [] {
    kestrix::ApplyMemorySettings(kestrix::KProgramMemorySettings);
    return true;
  }();
  static_cast<void>(applied);
}

struct TPool {
  static void* Allocate(size_t size) { return kestrix::SAllocateFromPool(size); }
  static void Free(void* block, size_t size) { kestrix::SFreeToPool(block, size); }
};

struct TMalloc {
  static void* Allocate(size_t size) { return std::malloc(size); }
  static void Free(void* block, size_t) { std::free(block); }
};

// Enters a pool set for the pool rows; nothing for malloc.
template <typename TAllocator> struct TRound {
  TRound() {
    if constexpr (std::is_same_v<TAllocator, TPool>) {
      kestrix::SEnterPoolSet(&set);
    }
  }
  ~TRound() {
    if constexpr (std::is_same_v<TAllocator, TPool>) {
      kestrix::SLeavePoolSet(&set);
    }
  }
  kestrix::TThrowAwayPoolSet set;
};

using kestrix::bench::TRandom;

size_t SizeOf(size_t i) {
  return 16 + (i % 17) * 8;
}

struct TBlock {
  void* data;
  size_t size;
};

template <typename TAllocator> void Batches(benchmark::State& state) {
  UseProgramHeapSettings();
  constexpr size_t KCount = 100000;
  std::vector<TBlock> blocks(KCount);
  for (auto _ : state) {
    TRound<TAllocator> round;
    for (size_t i = 0; i < KCount; ++i) {
      blocks[i] = {TAllocator::Allocate(SizeOf(i)), SizeOf(i)};
    }
    benchmark::DoNotOptimize(blocks.data());
    for (const TBlock& block : blocks) {
      TAllocator::Free(block.data, block.size);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KCount));
}

template <typename TAllocator> void RandomReplace(benchmark::State& state) {
  UseProgramHeapSettings();
  constexpr size_t KLive = 20000;
  TRound<TAllocator> round;
  TRandom random(7);
  std::vector<TBlock> blocks(KLive);
  for (size_t i = 0; i < KLive; ++i) {
    blocks[i] = {TAllocator::Allocate(SizeOf(i)), SizeOf(i)};
  }
  for (auto _ : state) {
    TBlock& victim = blocks[random.Below(KLive)];
    TAllocator::Free(victim.data, victim.size);
    const size_t size = SizeOf(random.Next());
    victim = {TAllocator::Allocate(size), size};
    benchmark::DoNotOptimize(victim.data);
  }
  for (const TBlock& block : blocks) {
    TAllocator::Free(block.data, block.size);
  }
  state.SetItemsProcessed(state.iterations());
}

void BuildValueTree(benchmark::State& state) {
  using namespace kestrix;
  UseProgramHeapSettings();
  for (auto _ : state) {
    TDocumentReadingScope reading(nullptr, nullptr, false);
    TPtr<AAbstractNode> root = LAbstractNode::SCreateNodeByName(TString("Root"), KCompoundNode);
    for (int32_t list = 0; list < 1000; ++list) {
      AAbstractNode* const entries =
          root->AddNewMember(TString("Items"), KListNode, TString::FromInt(list));
      for (int32_t i = 0; i < 1000; ++i) {
        TPtr<AAbstractNode> value = LAbstractNode::SCreateNode(TClassId::SInt(), KBaseTypeNode);
        value->SetInt32(i);
        entries->InsertElement(value.Get(), i, KAutomaticListId);
      }
    }
    benchmark::DoNotOptimize(root.Get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}

BENCHMARK_TEMPLATE(Batches, TPool);
BENCHMARK_TEMPLATE(Batches, TMalloc);
BENCHMARK_TEMPLATE(RandomReplace, TPool);
BENCHMARK_TEMPLATE(RandomReplace, TMalloc);
BENCHMARK(BuildValueTree)->Unit(benchmark::kMillisecond);

} // namespace
