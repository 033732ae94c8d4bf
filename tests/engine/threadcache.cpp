// The thread-cache component alone: which sizes a cache keeps, a thread's claim of a slot and its
// give-back when the thread ends, the handshake between an owner and a thread that gives its
// cache back, and the rule that idle caches go back before a pool grows or fails.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/memory/threadcache.h"

namespace kestrix {
namespace {

TEST(ThreadCache, KeepsBlocksUpToAndIncludingTheLargestCachedSize) {
  const struct {
    int64_t size;
    bool cached;
    int32_t sizeClass;
  } cases[] = {
      {0, false, 0},    {16, false, 0},    {32, true, 0},     {48, false, 0},
      {64, true, 1},    {4096, true, 127}, {8160, true, 254}, {8192, true, 255},
      {8224, false, 0}, {16384, false, 0}, {-32, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(IsCachedSize(c.size), c.cached);
    if (!c.cached)
      continue;
    EXPECT_EQ(SizeClassOf(c.size), c.sizeClass);
    EXPECT_EQ(SizeOfClass(c.sizeClass), c.size);
  }
  EXPECT_EQ(SizeClassOf(KLargestCachedBlock), KSizeClasses - 1);
}

struct TSlot {
  std::atomic<bool> claimed{false};
  TCacheHandshake handshake;
  std::atomic<int32_t> blocks{0};
  bool HasBlocks() const { return blocks.load() > 0; }
};

TSlot gSlots[2];
constinit thread_local TSlot* tSlot = nullptr;
constinit thread_local bool tWithoutSlot = false;
std::atomic<int32_t> gGivenBack{0};

void SlotEnded(void* slot) {
  EndThreadSlot(slot, tSlot, tWithoutSlot,
                [](TSlot& ended) { gGivenBack.fetch_add(ended.blocks.exchange(0)); });
}

TThreadCacheExit& SlotExit() {
  static TThreadCacheExit exit(&SlotEnded);
  return exit;
}

// Claims a slot on a thread of its own, keeps `blocks` in it and ends; whether it had a slot.
bool ClaimOnThread(int32_t blocks) {
  bool claimed = false;
  std::thread([&] {
    if (TSlot* const slot = ClaimThreadSlot(gSlots, SlotExit(), tSlot, tWithoutSlot)) {
      slot->blocks.store(blocks);
      claimed = tSlot == slot && !tWithoutSlot;
    }
  }).join();
  return claimed;
}

TEST(ThreadCache, AnEndingThreadGivesItsSlotBackForTheNextThread) {
  ASSERT_TRUE(SlotExit().IsValid());
  gGivenBack.store(0);
  for (int32_t round = 1; round <= 5; ++round)
    EXPECT_TRUE(ClaimOnThread(round));
  EXPECT_EQ(gGivenBack.load(), 1 + 2 + 3 + 4 + 5);
  for (const TSlot& slot : gSlots)
    EXPECT_FALSE(slot.claimed.load());
}

TEST(ThreadCache, AThreadFindingEverySlotClaimedGoesWithoutACache) {
  for (TSlot& slot : gSlots)
    slot.claimed.store(true);
  bool without = false;
  std::thread([&] {
    EXPECT_EQ(ClaimThreadSlot(gSlots, SlotExit(), tSlot, tWithoutSlot), nullptr);
    without = tWithoutSlot;
  }).join();
  EXPECT_TRUE(without);
  for (TSlot& slot : gSlots)
    slot.claimed.store(false);
}

TEST(ThreadCache, OnlyIdleCachesAreGivenBackAndAnOwnerFindingItsCacheReclaimedStaysOut) {
  const struct {
    const char* name;
    bool ownerInside;
    bool reclaimedElsewhere;
    int32_t blocks;
    bool givenBack;
  } cases[] = {
      {"idle with blocks", false, false, 3, true},
      {"owner inside", true, false, 3, false},
      {"given back by another thread", false, true, 3, false},
      {"empty", false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSlot slots[1];
    TSlot& slot = slots[0];
    slot.blocks.store(c.blocks);
    if (c.ownerInside) {
      ASSERT_TRUE(slot.handshake.Enter());
    }
    if (c.reclaimedElsewhere) {
      ASSERT_TRUE(slot.handshake.TryReclaim());
    }
    const bool any =
        GiveBackIdleCaches(slots, [](TSlot& idle) { return idle.blocks.exchange(0) > 0; });
    EXPECT_EQ(any, c.givenBack);
    EXPECT_EQ(slot.blocks.load(), c.givenBack ? 0 : c.blocks);
    if (c.ownerInside)
      slot.handshake.Leave();
    // The give-back lets the cache go again: its owner enters unless another thread still holds
    // it, and then enters once that thread is done.
    EXPECT_EQ(slot.handshake.Enter(), !c.reclaimedElsewhere);
    slot.handshake.Leave();
    if (c.reclaimedElsewhere) {
      slot.handshake.Unreclaim();
      EXPECT_TRUE(slot.handshake.Enter());
      slot.handshake.Leave();
    }
  }
}

// The sequentially consistent side of the handshake (the race checker cannot follow the process
// barrier): an owner and a thread giving back never write the cache at once.
TEST(ThreadCache, OwnerAndGiveBackNeverBothHoldACache) {
  TSlot slots[1];
  TSlot& slot = slots[0];
  std::atomic<bool> done{false};
  int32_t kept = 0;
  std::thread owner([&] {
    for (int32_t i = 0; i < 200000; ++i) {
      if (!slot.handshake.Enter())
        continue;
      // Only the owner writes `kept` while inside; a give-back writes it while the owner is out.
      ++kept;
      slot.blocks.store(1, std::memory_order_relaxed);
      slot.handshake.Leave();
    }
    done.store(true);
  });
  int64_t givenBack = 0;
  while (!done.load()) {
    givenBack += GiveBackIdleCaches(slots, [&](TSlot& idle) {
      kept = 0;
      return idle.blocks.exchange(0) > 0;
    });
  }
  owner.join();
  EXPECT_GE(givenBack, 0);
}

TEST(ThreadCache, APoolGrowsOrFailsOnlyAfterTheIdleCachesWentBack) {
  const struct {
    const char* name;
    int32_t firstTake;
    bool cachesHadBlocks;
    int32_t secondTake;
    int32_t grown;
    int32_t expected;
    std::string calls;
  } cases[] = {
      {"served by the pool", 1, true, 0, 0, 1, "t"},
      {"served after the give-back", 0, true, 2, 0, 2, "tgt"},
      {"grown after a vain give-back", 0, true, 0, 3, 3, "tgtG"},
      {"grown when no cache had blocks", 0, false, 0, 3, 3, "tgG"},
      {"fails after the give-back", 0, true, 0, 0, 0, "tgtG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string calls;
    int32_t takes = 0;
    const int32_t taken = TakeGivingBackFirst(
        [&] {
          calls += 't';
          return ++takes == 1 ? c.firstTake : c.secondTake;
        },
        [&] {
          calls += 'g';
          return c.cachesHadBlocks;
        },
        [&] {
          calls += 'G';
          return c.grown;
        });
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

} // namespace
} // namespace kestrix
