// The small-block pool against glibc's malloc for the sizes the pool serves (8 to 63 bytes), on
// one thread and on eight threads at once: a block allocated and freed at once, and a batch of
// 64 blocks allocated and then freed.
#include "core/allocation.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr size_t kFirstSize = 8;
constexpr size_t kSizeCount = 56;
constexpr size_t kBatch = 64;

size_t SizeOf(size_t i) {
  return kFirstSize + i % kSizeCount;
}

void BM_PoolAllocFree(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const size_t size = SizeOf(i++);
    void* const block = kestrix::SmallBlockAllocate(size);
    benchmark::DoNotOptimize(block);
    kestrix::SmallBlockFree(block, size);
  }
}
BENCHMARK(BM_PoolAllocFree)->Threads(1)->Threads(8);

void BM_MallocFree(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    void* const block = std::malloc(SizeOf(i++));
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8);

void BM_PoolBatch(benchmark::State& state) {
  void* blocks[kBatch];
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      blocks[i] = kestrix::SmallBlockAllocate(SizeOf(i));
    }
    benchmark::DoNotOptimize(blocks);
    for (size_t i = 0; i < kBatch; ++i) {
      kestrix::SmallBlockFree(blocks[i], SizeOf(i));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolBatch)->Threads(1)->Threads(8);

void BM_MallocBatch(benchmark::State& state) {
  void* blocks[kBatch];
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      blocks[i] = std::malloc(SizeOf(i));
    }
    benchmark::DoNotOptimize(blocks);
    for (size_t i = 0; i < kBatch; ++i) {
      std::free(blocks[i]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MallocBatch)->Threads(1)->Threads(8);

} // namespace
