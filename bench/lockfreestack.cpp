// The engine's free lists: taking a node and giving it back on a TLockFreeStack, against the same
// on a vector under a std::mutex (what a user would write instead), from one and from several
// threads at once. Both stacks hold the same 256 nodes for the whole run.
#include <benchmark/benchmark.h>
#include <mutex>
#include <vector>

#include "core/lockfreestack.h"

namespace {

constexpr int kNodes = 256;

kestrix::TLockFreeNode gNodes[kNodes];

kestrix::TLockFreeStack& LockFreeStack() {
  static kestrix::TLockFreeStack* stack = [] {
    auto* made = new kestrix::TLockFreeStack;
    for (kestrix::TLockFreeNode& node : gNodes)
      made->Push(&node);
    return made;
  }();
  return *stack;
}

void BM_LockFreeStackPopPush(benchmark::State& state) {
  kestrix::TLockFreeStack& stack = LockFreeStack();
  for (auto _ : state) {
    kestrix::TLockFreeNode* node = stack.Pop();
    benchmark::DoNotOptimize(node);
    stack.Push(node);
  }
}
BENCHMARK(BM_LockFreeStackPopPush)->Threads(1)->Threads(4)->UseRealTime();

struct TLockedStack {
  std::mutex mutex;
  std::vector<void*> nodes;
};

TLockedStack& LockedStack() {
  static TLockedStack* stack = [] {
    auto* made = new TLockedStack;
    for (kestrix::TLockFreeNode& node : gNodes)
      made->nodes.push_back(&node);
    return made;
  }();
  return *stack;
}

void BM_MutexStackPopPush(benchmark::State& state) {
  TLockedStack& stack = LockedStack();
  for (auto _ : state) {
    void* node = nullptr;
    {
      const std::lock_guard<std::mutex> lock(stack.mutex);
      node = stack.nodes.back();
      stack.nodes.pop_back();
    }
    benchmark::DoNotOptimize(node);
    const std::lock_guard<std::mutex> lock(stack.mutex);
    stack.nodes.push_back(node);
  }
}
BENCHMARK(BM_MutexStackPopPush)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
