// The small-block pool against glibc's malloc, with the same sizes in the same order, in the
// patterns real callers make, each on 1, 2, 4 and 8 threads at once:
// - AllocateAndFree: a block allocated and freed at once;
// - RandomReplace: 20,000 live blocks per thread; free a random one, allocate a new random size;
// - Batches: 1,000 blocks allocated, then freed in the order they were allocated;
// - FreedByAnotherThread: every block is freed by the next thread (2 threads and more);
// - MixedLiveSet: 4,096 live blocks per thread, 70% of 8..63 bytes and 30% of 64..512 bytes
//   (the pool's side goes through the class-level allocation, which sends the large ones on);
// - ShortLivedThreads: 1 or 8 fresh threads at once, each allocating one block of every size
//   and ending; the blocks are freed by the thread itself (freer 0) or, after it ended, by the
//   thread that started it (freer 1), as with a worker's results; timed from the go to the
//   threads until they have ended, plus the starter's frees (see RunOnFreshThreads);
// - FreshThreadAllocations: the allocators' share of ShortLivedThreads alone, a few microseconds
//   that the threads' start and exit would hide: a fresh thread's allocations (and frees, freer
//   0), timed in the thread, plus the starter's frees (freer 1); thread_us and starter_us apart;
// - FreeAll: each thread allocates 100,000 or 1,000,000 blocks and then frees them all, in the
//   order they were allocated, itself (freer 0, 1 and 8 threads) or by the next thread (freer 1,
//   2 and 8 threads), as a container of many objects is built and dropped, or a worker's results
//   are dropped by their reader. The time per block should not grow with the count; minor_faults
//   is the process's page faults per round of one thread;
// - FreeAllGrowth: FreeAll's growth with the count measured in one stretch of time, a round of
//   1,000,000 blocks and ten of 100,000 in every iteration, in turns; growth is the median time
//   per block of the large rounds over that of the small ones (growth_total of the total times),
//   beside each side's median, 99th percentile and worst (large_*, small_*, in milliseconds). The
//   small rounds run where a large one has just been freed, as in a program whose sets come in both
//   sizes: malloc's are slower there than on their own (its growth can read below 1).
// Sizes are 8..63 bytes unless said. Compare items_per_second of the pool and malloc rows.
// MixedLiveSetAgainstMalloc and ShortLivedThreadsAgainstMalloc run the two allocators of those
// patterns in turns, a round of each per iteration, and report each side's median, 99th
// percentile and worst round (pool_*, malloc_*, in microseconds) and speed_vs_malloc, malloc's
// median over the pool's: the figure that stays meaningful where the rows apart swing with the
// machine's load (a short-lived thread's start and exit in the kernel are some 50 times its
// allocations), with the ratio of the total times beside (speed_vs_malloc_total).
// The TObjectPool and TObjectMalloc rows repeat RandomReplace, Batches, FreedByAnotherThread and
// FreeAll with sizes of 64..256 bytes, those of document compounds and list entries, which the
// pool serves in tiers of 16 bytes through SmallObjectAllocate.
#include "bench/support/inturns.h"
#include "bench/support/random.h"
#include "bench/support/samples.h"
#include "core/allocation.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using kestrix::bench::TRandom;

// The sizes of the small blocks and of the objects, drawn alike on both sides.
size_t SmallSize(TRandom& random) {
  return 8 + random.Below(56);
}
size_t ObjectSize(TRandom& random) {
  return 64 + random.Below(193);
}

struct TPool {
  static void* Allocate(size_t size) { return kestrix::ClassAllocate(size); }
  static void Free(void* block, size_t size) { kestrix::ClassFree(block, size); }
  static size_t Size(TRandom& random) { return SmallSize(random); }
};

struct TMalloc {
  static void* Allocate(size_t size) { return std::malloc(size); }
  static void Free(void* block, size_t) { std::free(block); }
  static size_t Size(TRandom& random) { return SmallSize(random); }
};

struct TObjectPool {
  static void* Allocate(size_t size) { return kestrix::SmallObjectAllocate(size); }
  static void Free(void* block, size_t size) { kestrix::SmallObjectFree(block, size); }
  static size_t Size(TRandom& random) { return ObjectSize(random); }
};

struct TObjectMalloc : TMalloc {
  static size_t Size(TRandom& random) { return ObjectSize(random); }
};

struct TBlock {
  void* data;
  size_t size;
};

// Frees the blocks and empties the list.
template <typename TAllocator> void FreeBlocks(std::vector<TBlock>& blocks) {
  for (const TBlock& block : blocks) {
    TAllocator::Free(block.data, block.size);
  }
  blocks.clear();
}

template <typename TAllocator> void AllocateAndFree(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const size_t size = 8 + i++ % 56;
    void* const block = TAllocator::Allocate(size);
    benchmark::DoNotOptimize(block);
    TAllocator::Free(block, size);
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps `live` blocks of the allocator, of random sizes; each step frees a random one and
// allocates a new one in its place. With `mixed`, 30% of the sizes are 64..512 bytes.
template <typename TAllocator> class TLiveSet {
public:
  TLiveSet(uint32_t seed, size_t live, bool mixed) : mRandom(seed), mMixed(mixed), mBlocks(live) {
    for (TBlock& block : mBlocks) {
      block.size = NextSize();
      block.data = TAllocator::Allocate(block.size);
    }
  }
  ~TLiveSet() { FreeBlocks<TAllocator>(mBlocks); }
  TLiveSet(const TLiveSet&) = delete;
  TLiveSet& operator=(const TLiveSet&) = delete;

  void Step() {
    TBlock& block = mBlocks[mRandom.Below(mBlocks.size())];
    TAllocator::Free(block.data, block.size);
    block.size = NextSize();
    // DoNotOptimize on a constant: on a member, g++ 12 may keep the new pointer in a copy of its
    // own and never store it (the next free of the block then frees the old one).
    void* const data = TAllocator::Allocate(block.size);
    benchmark::DoNotOptimize(data);
    block.data = data;
  }

private:
  size_t NextSize() {
    if (mMixed && mRandom.Below(10) < 3) {
      return 64 + mRandom.Below(449);
    }
    return TAllocator::Size(mRandom);
  }

  TRandom mRandom;
  bool mMixed;
  std::vector<TBlock> mBlocks;
};

template <typename TAllocator> void Replace(benchmark::State& state, size_t live, bool mixed) {
  TLiveSet<TAllocator> set(static_cast<uint32_t>(state.thread_index()) + 1, live, mixed);
  for (auto _ : state) {
    set.Step();
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename TAllocator> void RandomReplace(benchmark::State& state) {
  Replace<TAllocator>(state, 20000, false);
}

constexpr size_t kMixedLiveBlocks = 4096;

template <typename TAllocator> void MixedLiveSet(benchmark::State& state) {
  Replace<TAllocator>(state, kMixedLiveBlocks, true);
}

// A round of the pool's side and one of malloc's in every iteration, the order changing each time,
// so that a busy machine slows both alike. Each round returns its seconds, negative when it could
// not run. The iteration time is the pool's round; speed_vs_malloc is malloc's time over the
// pool's (1 or more: the pool at least as fast).
template <typename TPoolRound, typename TMallocRound>
void InTurns(benchmark::State& state, TPoolRound poolRound, TMallocRound mallocRound) {
  kestrix::bench::TSamples poolTimes;
  kestrix::bench::TSamples mallocTimes;
  kestrix::bench::TTurns turns;
  for (auto _ : state) {
    const auto [poolSeconds, mallocSeconds] = turns.Run(poolRound, mallocRound);
    if (poolSeconds < 0 || mallocSeconds < 0) {
      state.SkipWithError("a round could not run");
      return;
    }
    poolTimes.Add(poolSeconds);
    mallocTimes.Add(mallocSeconds);
    state.SetIterationTime(poolSeconds);
  }
  kestrix::bench::ReportAgainst(state, "pool", poolTimes, "malloc", mallocTimes,
                                kestrix::bench::KMicroseconds, benchmark::Counter::kAvgThreads);
}

// The steps of one turn of MixedLiveSetAgainstMalloc: as many as the live set holds, about a
// hundred microseconds, so that the clock's cost does not count.
constexpr size_t kStepsPerTurn = kMixedLiveBlocks;

// Makes kStepsPerTurn steps on the live set; their seconds.
template <typename TAllocator> double TurnOfSteps(TLiveSet<TAllocator>& set) {
  return kestrix::bench::SecondsOf([&set] {
    for (size_t step = 0; step < kStepsPerTurn; ++step) {
      set.Step();
    }
  });
}

// MixedLiveSet of both allocators in turns, each with a live set of its own.
void MixedLiveSetAgainstMalloc(benchmark::State& state) {
  const auto seed = static_cast<uint32_t>(state.thread_index()) + 1;
  TLiveSet<TPool> poolSet(seed, kMixedLiveBlocks, true);
  TLiveSet<TMalloc> mallocSet(seed, kMixedLiveBlocks, true);
  InTurns(
      state, [&poolSet] { return TurnOfSteps(poolSet); },
      [&mallocSet] { return TurnOfSteps(mallocSet); });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kStepsPerTurn));
}

template <typename TAllocator> void Batches(benchmark::State& state) {
  constexpr size_t kBatch = 1000;
  TRandom random(static_cast<uint32_t>(state.thread_index()) + 1);
  std::vector<TBlock> blocks(kBatch);
  for (auto _ : state) {
    for (TBlock& block : blocks) {
      block.size = TAllocator::Size(random);
      block.data = TAllocator::Allocate(block.size);
    }
    benchmark::DoNotOptimize(blocks.data());
    for (const TBlock& block : blocks) {
      TAllocator::Free(block.data, block.size);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Each thread allocates a batch, posts it to the next thread's mailbox and frees what the
// previous thread posted to its own. Blocks still in a mailbox when a run ends are freed by the
// thread that takes that mailbox in the next run.
template <typename TAllocator> void FreedByAnotherThread(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  struct alignas(64) TMailbox {
    std::mutex lock;
    std::vector<TBlock> blocks;
  };
  static TMailbox mailboxes[64];
  const int32_t threads = state.threads();
  const int32_t self = state.thread_index();
  TMailbox& next = mailboxes[(self + 1) % threads];
  TMailbox& own = mailboxes[self];
  TRandom random(static_cast<uint32_t>(self) + 1);
  std::vector<TBlock> batch;
  std::vector<TBlock> received;
  for (auto _ : state) {
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t size = TAllocator::Size(random);
      batch.push_back({TAllocator::Allocate(size), size});
    }
    {
      const std::lock_guard<std::mutex> scope(next.lock);
      next.blocks.insert(next.blocks.end(), batch.begin(), batch.end());
    }
    {
      const std::lock_guard<std::mutex> scope(own.lock);
      received.swap(own.blocks);
    }
    for (const TBlock& block : received) {
      TAllocator::Free(block.data, block.size);
    }
    received.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Starts count threads that wait for a go, lets them run body(0) .. body(count - 1) at once and
// waits for them to end; the seconds from the go until the last one has ended (its exit work,
// the allocators' included), or a negative value when a thread could not be started. Starting a
// thread (40-60 us on a virtual machine, mostly in the kernel) is not timed: it is the same for
// both allocators and would hide their work. The threads get 64 KiB stacks, which the C library
// keeps for the next threads, so that 8 threads at once do not map and unmap 8 MiB stacks.
double RunOnFreshThreads(size_t count, const std::function<void(size_t)>& body) {
  struct TStart {
    const std::function<void(size_t)>* body;
    std::atomic<bool>* go;
    size_t index;
    pthread_t handle;
  };
  std::atomic<bool> go{false};
  std::vector<TStart> starts(count);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t{64} << 10);
  size_t started = 0;
  for (; started < count; ++started) {
    TStart& start = starts[started];
    start = {&body, &go, started, {}};
    const auto run = [](void* argument) -> void* {
      const auto* const self = static_cast<TStart*>(argument);
      self->go->wait(false, std::memory_order_acquire);
      (*self->body)(self->index);
      return nullptr;
    };
    if (pthread_create(&start.handle, &attributes, run, &start) != 0) {
      break;
    }
  }
  pthread_attr_destroy(&attributes);
  const auto begin = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  go.notify_all();
  for (size_t t = 0; t < started; ++t) {
    pthread_join(starts[t].handle, nullptr);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
  return started == count ? elapsed.count() : -1;
}

// The blocks of a fresh thread of the short-lived rows: one of each size from 8 to 63 bytes.
constexpr size_t kShortLivedSizes = 56;

// A fresh thread's work: a block of every size, freed by the thread itself unless the starter
// frees them.
template <typename TAllocator>
void WorkOfFreshThread(std::vector<TBlock>& blocks, bool freedByStarter) {
  for (size_t size = 8; size < 8 + kShortLivedSizes; ++size) {
    blocks.push_back({TAllocator::Allocate(size), size});
  }
  if (!freedByStarter)
    FreeBlocks<TAllocator>(blocks);
}

// One list of blocks per fresh thread, with room for all its blocks.
std::vector<std::vector<TBlock>> BlocksOfFreshThreads(size_t threads) {
  std::vector<std::vector<TBlock>> made(threads);
  for (std::vector<TBlock>& blocks : made) {
    blocks.reserve(kShortLivedSizes);
  }
  return made;
}

// The starter frees the blocks that the fresh threads left; the seconds that took.
template <typename TAllocator> double FreeWhatThreadsLeft(std::vector<std::vector<TBlock>>& made) {
  return kestrix::bench::SecondsOf([&made] {
    for (std::vector<TBlock>& blocks : made) {
      FreeBlocks<TAllocator>(blocks);
    }
  });
}

// One round of ShortLivedThreads: the seconds of the fresh threads' work and exit and of the
// starter's frees, or a negative value when a thread could not be started.
template <typename TAllocator>
double ShortLivedRound(std::vector<std::vector<TBlock>>& made, bool freedByStarter) {
  const std::function<void(size_t)> work = [&made, freedByStarter](size_t t) {
    WorkOfFreshThread<TAllocator>(made[t], freedByStarter);
  };
  const double seconds = RunOnFreshThreads(made.size(), work);
  if (seconds < 0 || !freedByStarter) {
    return seconds;
  }
  return seconds + FreeWhatThreadsLeft<TAllocator>(made);
}

// Times the fresh threads' work and exit, and the starter's frees.
template <typename TAllocator> void ShortLivedThreads(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  const bool freedByStarter = state.range(1) != 0;
  std::vector<std::vector<TBlock>> made = BlocksOfFreshThreads(threads);
  for (auto _ : state) {
    const double seconds = ShortLivedRound<TAllocator>(made, freedByStarter);
    if (seconds < 0) {
      state.SkipWithError("a thread could not be started");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(threads * kShortLivedSizes));
}

// ShortLivedThreads of both allocators in turns.
void ShortLivedThreadsAgainstMalloc(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  const bool freedByStarter = state.range(1) != 0;
  std::vector<std::vector<TBlock>> made = BlocksOfFreshThreads(threads);
  InTurns(
      state, [&] { return ShortLivedRound<TPool>(made, freedByStarter); },
      [&] { return ShortLivedRound<TMalloc>(made, freedByStarter); });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(threads * kShortLivedSizes));
}

// The allocators' share of ShortLivedThreads, without the threads' start and exit: each fresh
// thread times its own allocations (and its frees, freer 0), and the starter its frees (freer 1);
// an iteration counts the mean of the threads' times plus the starter's.
template <typename TAllocator> void FreshThreadAllocations(benchmark::State& state) {
  using TClock = std::chrono::steady_clock;
  const auto threads = static_cast<size_t>(state.range(0));
  const bool freedByStarter = state.range(1) != 0;
  std::vector<std::vector<TBlock>> made = BlocksOfFreshThreads(threads);
  std::vector<double> spent(threads);
  const std::function<void(size_t)> work = [&made, &spent, freedByStarter](size_t t) {
    const auto begin = TClock::now();
    WorkOfFreshThread<TAllocator>(made[t], freedByStarter);
    spent[t] = std::chrono::duration<double>(TClock::now() - begin).count();
  };
  double threadTotal = 0;
  double starterTotal = 0;
  for (auto _ : state) {
    if (RunOnFreshThreads(threads, work) < 0) {
      state.SkipWithError("a thread could not be started");
      return;
    }
    double threadSeconds = 0;
    for (const double seconds : spent)
      threadSeconds += seconds / static_cast<double>(threads);
    const double starterSeconds = freedByStarter ? FreeWhatThreadsLeft<TAllocator>(made) : 0;
    threadTotal += threadSeconds;
    starterTotal += starterSeconds;
    state.SetIterationTime(threadSeconds + starterSeconds);
  }
  // The two shares apart, in microseconds per iteration.
  state.counters["thread_us"] =
      benchmark::Counter(threadTotal * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["starter_us"] =
      benchmark::Counter(starterTotal * 1e6, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(threads * kShortLivedSizes));
}

// The process's minor page faults so far.
int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Rounds of blocks handed from one benchmark thread to the next, oldest first.
struct alignas(64) TMailbox {
  std::mutex lock;
  std::condition_variable posted;
  std::deque<std::vector<TBlock>> rounds;
};

// Moves the round's blocks into the mailbox; leaves them empty.
void Post(TMailbox& mailbox, std::vector<TBlock>& blocks) {
  {
    const std::lock_guard<std::mutex> scope(mailbox.lock);
    mailbox.rounds.emplace_back().swap(blocks);
  }
  mailbox.posted.notify_one();
}

// Waits for the oldest round in the mailbox and moves its blocks into `blocks` (empty).
void Receive(TMailbox& mailbox, std::vector<TBlock>& blocks) {
  std::unique_lock<std::mutex> scope(mailbox.lock);
  mailbox.posted.wait(scope, [&mailbox] { return !mailbox.rounds.empty(); });
  blocks.swap(mailbox.rounds.front());
  mailbox.rounds.pop_front();
}

template <typename TAllocator>
void AllocateBlocks(TRandom& random, size_t count, std::vector<TBlock>& blocks) {
  blocks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t size = TAllocator::Size(random);
    blocks.push_back({TAllocator::Allocate(size), size});
  }
  benchmark::DoNotOptimize(blocks.data());
}

// The rounds of FreeAll on one benchmark thread: each allocates `live` blocks and frees them all,
// in allocation order: by the thread itself, or by the next thread (each posts its round's blocks
// to the next one's mailbox and then frees the round that the one before posted to its own,
// waiting for it; so no thread runs more than a few rounds ahead, and the mailboxes are empty when
// the threads have made the same rounds).
template <typename TAllocator> class TFreeAllRounds {
public:
  TFreeAllRounds(const benchmark::State& state, bool freedByNext)
      : mNext(Mailbox((state.thread_index() + 1) % state.threads())),
        mOwn(Mailbox(state.thread_index())),
        mRandom(static_cast<uint32_t>(state.thread_index()) + 1), mFreedByNext(freedByNext) {}

  void Round(size_t live) {
    AllocateBlocks<TAllocator>(mRandom, live, mBlocks);
    if (mFreedByNext) {
      Post(mNext, mBlocks);
      // The next round reuses the vector of the round received.
      Receive(mOwn, mBlocks);
    }
    FreeBlocks<TAllocator>(mBlocks);
  }

private:
  static TMailbox& Mailbox(int32_t thread) {
    static TMailbox mailboxes[64];
    return mailboxes[thread];
  }

  TMailbox& mNext;
  TMailbox& mOwn;
  TRandom mRandom;
  bool mFreedByNext;
  std::vector<TBlock> mBlocks;
};

// Two rounds before the timed loop give both allocators the memory of the pattern, so that the
// rounds are timed as they repeat, not the system's first pages.
template <typename TAllocator> void FreeAll(benchmark::State& state) {
  const auto live = static_cast<size_t>(state.range(0));
  TFreeAllRounds<TAllocator> rounds(state, state.range(1) != 0);
  rounds.Round(live);
  rounds.Round(live);
  // Read once every thread has made its first rounds: the timed loop starts them together.
  int64_t faultsBefore = -1;
  for (auto _ : state) {
    if (faultsBefore < 0) {
      faultsBefore = MinorFaults();
    }
    rounds.Round(live);
  }
  if (state.thread_index() == 0) {
    state.counters["minor_faults"] = benchmark::Counter(
        static_cast<double>(MinorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(live));
}

// The live counts of FreeAllGrowth: a large round, and as many blocks in small rounds.
constexpr size_t kLargeRound = 1000000;
constexpr size_t kSmallRound = 100000;

// The seconds of `count` rounds of `live` blocks.
template <typename TAllocator>
double TimeRounds(TFreeAllRounds<TAllocator>& rounds, size_t count, size_t live) {
  return kestrix::bench::SecondsOf([&] {
    for (size_t i = 0; i < count; ++i) {
      rounds.Round(live);
    }
  });
}

// FreeAll's growth with the count from the same stretch of time: every iteration makes a round of
// 1,000,000 blocks and ten of 100,000, the order changing each time, so that a busy machine slows
// both alike. The iteration time is the large round's; growth is the time per block of the large
// rounds over that of the small ones (1: the cost per block does not grow with the count).
template <typename TAllocator> void FreeAllGrowth(benchmark::State& state) {
  TFreeAllRounds<TAllocator> rounds(state, state.range(0) != 0);
  rounds.Round(kLargeRound);
  rounds.Round(kLargeRound);
  constexpr size_t kSmallRounds = kLargeRound / kSmallRound;
  kestrix::bench::TSamples large;
  kestrix::bench::TSamples small;
  kestrix::bench::TTurns turns;
  for (auto _ : state) {
    const auto [largeSeconds, smallSeconds] =
        turns.Run([&] { return TimeRounds(rounds, 1, kLargeRound); },
                  [&] { return TimeRounds(rounds, kSmallRounds, kSmallRound); });
    large.Add(largeSeconds);
    small.Add(smallSeconds);
    state.SetIterationTime(largeSeconds);
  }
  constexpr auto kPerThread = benchmark::Counter::kAvgThreads;
  large.Report(state, "large", kestrix::bench::KMilliseconds, kPerThread);
  small.Report(state, "small", kestrix::bench::KMilliseconds, kPerThread);
  state.counters["growth"] =
      benchmark::Counter(kestrix::bench::MedianRatio(large, small), kPerThread);
  state.counters["growth_total"] = benchmark::Counter(large.Total() / small.Total(), kPerThread);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLargeRound));
}

// Registers a pattern for the pool's side and malloc's side.
#define KESTRIX_POOL_BENCHMARK(pattern, TPoolSide, TMallocSide, ...)                               \
  BENCHMARK_TEMPLATE(pattern, TPoolSide)->UseRealTime()->__VA_ARGS__;                              \
  BENCHMARK_TEMPLATE(pattern, TMallocSide)->UseRealTime()->__VA_ARGS__

KESTRIX_POOL_BENCHMARK(AllocateAndFree, TPool, TMalloc, ThreadRange(1, 8));
KESTRIX_POOL_BENCHMARK(RandomReplace, TPool, TMalloc, ThreadRange(1, 8));
KESTRIX_POOL_BENCHMARK(Batches, TPool, TMalloc, ThreadRange(1, 8));
KESTRIX_POOL_BENCHMARK(FreedByAnotherThread, TPool, TMalloc, ThreadRange(2, 8));
KESTRIX_POOL_BENCHMARK(MixedLiveSet, TPool, TMalloc, ThreadRange(1, 8));
BENCHMARK(MixedLiveSetAgainstMalloc)->UseManualTime()->Threads(1)->Threads(8);
#define KESTRIX_SHORT_LIVED_ROWS(registration)                                                     \
  registration->UseManualTime()                                                                    \
      ->ArgNames({"threads", "freer"})                                                             \
      ->ArgsProduct({{1, 8}, {0, 1}})                                                              \
      ->Unit(benchmark::kMicrosecond)
KESTRIX_SHORT_LIVED_ROWS(BENCHMARK_TEMPLATE(ShortLivedThreads, TPool));
KESTRIX_SHORT_LIVED_ROWS(BENCHMARK_TEMPLATE(ShortLivedThreads, TMalloc));
KESTRIX_SHORT_LIVED_ROWS(BENCHMARK(ShortLivedThreadsAgainstMalloc));
// A few microseconds of allocator time per round of thread starts: a fixed count of rounds.
KESTRIX_SHORT_LIVED_ROWS(BENCHMARK_TEMPLATE(FreshThreadAllocations, TPool))->Iterations(5000);
KESTRIX_SHORT_LIVED_ROWS(BENCHMARK_TEMPLATE(FreshThreadAllocations, TMalloc))->Iterations(5000);
#define KESTRIX_FREE_ALL_BENCHMARK(TAllocator, freer, ...)                                         \
  BENCHMARK_TEMPLATE(FreeAll, TAllocator)                                                          \
      ->UseRealTime()                                                                              \
      ->ArgNames({"live", "freer"})                                                                \
      ->ArgsProduct({{100000, 1000000}, {freer}})                                                  \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->MinTime(1)                                                                                 \
      ->__VA_ARGS__
// FreeAll of the pool's side and malloc's side: freed by the thread itself, or by the next one.
#define KESTRIX_FREE_ALL_BENCHMARKS(TPoolSide, TMallocSide)                                        \
  KESTRIX_FREE_ALL_BENCHMARK(TPoolSide, 0, Threads(1)->Threads(8));                                \
  KESTRIX_FREE_ALL_BENCHMARK(TMallocSide, 0, Threads(1)->Threads(8));                              \
  KESTRIX_FREE_ALL_BENCHMARK(TPoolSide, 1, Threads(2)->Threads(8));                                \
  KESTRIX_FREE_ALL_BENCHMARK(TMallocSide, 1, Threads(2)->Threads(8))
KESTRIX_FREE_ALL_BENCHMARKS(TPool, TMalloc);
#define KESTRIX_FREE_ALL_GROWTH_ROWS(TAllocator, freer, ...)                                       \
  BENCHMARK_TEMPLATE(FreeAllGrowth, TAllocator)                                                    \
      ->UseManualTime()                                                                            \
      ->ArgName("freer")                                                                           \
      ->Arg(freer)                                                                                 \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->__VA_ARGS__
// FreeAllGrowth with the blocks freed by the thread itself, or by the next one.
#define KESTRIX_FREE_ALL_GROWTH(TAllocator)                                                        \
  KESTRIX_FREE_ALL_GROWTH_ROWS(TAllocator, 0, Threads(1)->Threads(8));                             \
  KESTRIX_FREE_ALL_GROWTH_ROWS(TAllocator, 1, Threads(2)->Threads(8))
KESTRIX_FREE_ALL_GROWTH(TPool);
KESTRIX_FREE_ALL_GROWTH(TMalloc);

KESTRIX_POOL_BENCHMARK(RandomReplace, TObjectPool, TObjectMalloc, ThreadRange(1, 8));
KESTRIX_POOL_BENCHMARK(Batches, TObjectPool, TObjectMalloc, ThreadRange(1, 8));
KESTRIX_POOL_BENCHMARK(FreedByAnotherThread, TObjectPool, TObjectMalloc, ThreadRange(2, 8));
KESTRIX_FREE_ALL_BENCHMARKS(TObjectPool, TObjectMalloc);
KESTRIX_FREE_ALL_GROWTH(TObjectPool);
KESTRIX_FREE_ALL_GROWTH(TObjectMalloc);

} // namespace
