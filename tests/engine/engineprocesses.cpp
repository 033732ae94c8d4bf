// The engine root shared by two processes: the GUI side of the creating process makes the engine,
// and the test program started again as the attached process (KESTRIX_ENGINE_WORKER set) takes
// it on its working side. Object-table entries carry what one process tells the other.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/area.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/queue.h"
#include "engine/processors/processorholder.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

// The entries through which the engine publishes itself and the working side confirms it.
constexpr int32_t KEngineEntry = 0;
constexpr int32_t KEngineConfirmed = 1;
constexpr int32_t KChildStarted = 12;
constexpr int32_t KChildWorked = 13;
constexpr int32_t KParentReleased = 14;

struct TWorkerProcessor : OProcessor {
  char payload[200] = {};
};

// A holder of the selector places its processor in this process's pool of that selector.
bool PlacesInOwnPool(OEngine& engine, int32_t selector) {
  TSharedMemoryPool& pool = OEngineMemory::SRootPool(selector);
  const int64_t before = pool.UsedBytes();
  auto* const holder =
      new OProcessorHolder(OHandleObject::SNewCell(), sizeof(TWorkerProcessor), selector);
  TWorkerProcessor* const processor = holder->Place<TWorkerProcessor>();
  const bool placed = processor &&
                      pool.UsedBytes() == before + TSharedMemoryPool::SBlockSize(processor) &&
                      engine.PoolStatistics(selector).used == pool.UsedBytes();
  holder->Release();
  return placed && pool.UsedBytes() == before;
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_WORKER"))
    return false;
  test::PrepareArea();
  if (!OEngineMemory::SStart(false, true) || !OEngineArea::SIsShared())
    test::FinishChild(false, "attach");
  OEngineArea::SSetObject(KChildStarted, test::Flag());
  OEngine* engine = nullptr;
  {
    const TThreadKindScope idle(KAudioIdle);
    if (!test::PollUntil([] { return OEngineArea::SGetObject(KEngineEntry) != nullptr; }))
      test::FinishChild(false, "published");
    engine = OEngine::SGetOrCreate();
    if (!engine || engine != OEngineArea::SGetObject(KEngineEntry))
      test::FinishChild(false, "engine");
    if (OEngine::SCurrent() != engine)
      test::FinishChild(false, "current");
    if (engine->MaxAudioThreads() < 0 || engine->WorkerCount() != engine->MaxAudioThreads())
      test::FinishChild(false, "threads");
    if (!PlacesInOwnPool(*engine, 1) || !PlacesInOwnPool(*engine, 0))
      test::FinishChild(false, "pools");
  }
  OEngineArea::SSetObject(KChildWorked, test::Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentReleased) != nullptr; }))
    test::FinishChild(false, "released");
  // The engine belongs to the other process: letting go of it here releases nothing.
  OEngine::SRelease();
  if (OEngine::SCurrent())
    test::FinishChild(false, "let go");
  OEngineMemory::SStop();
  test::FinishChild(true, "worked");
}();

TEST(EngineProcesses, TheAttachedProcessWorksTheEngineThatTheCreatorsGuiSideMade) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_ENGINE_WORKER"));

  // The attached process lays the engine object pool out and makes the queue pool.
  ASSERT_TRUE(
      test::PollUntil([] { return OEngineArea::SGetObject(KAreaEntryQueuePool) != nullptr; }));
  ASSERT_NE(OQueuePool::SGet(), nullptr);
  ASSERT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildStarted) != nullptr; }));

  OEngine* const engine = OEngine::SGetOrCreate();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(OEngineArea::SGetObject(KEngineConfirmed), engine);
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildWorked) != nullptr; }))
      << child.ReadAll();
  // The pool references are the working process's pools: not this process's memory.
  EXPECT_EQ(engine->AllocateFromPool(1, 100), nullptr);
  EXPECT_EQ(engine->PoolStatistics(0).capacity, 0);

  OEngine::SRelease();
  OEngineArea::SSetObject(KParentReleased, test::Flag());
  test::EndWithAttachedChild(child);
}

} // namespace
} // namespace kestrix
