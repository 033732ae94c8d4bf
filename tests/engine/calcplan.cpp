// Calc plans built by their messages, and their runs on the audio thread with the audio
// calculation workers: order, parallelism, thread kinds, wake-ups, the worker count and affinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/options.h"
#include "core/threadkind.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/handlers.h"
#include "engine/messages/queues/message.h"
#include "engine/processing/audiocalcworkers.h"
#include "engine/processing/calcplan.h"
#include "platform/thread.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

// What the domains of a run saw: a sequence number at the start and end of each calculation, its
// thread kind and the samples asked for.
struct TRunRecord {
  std::atomic<int32_t> sequence{0};
  struct TEntry {
    std::atomic<int32_t> calls{0};
    std::atomic<int32_t> started{-1};
    std::atomic<int32_t> ended{-1};
    std::atomic<int32_t> kind{0};
    std::atomic<int32_t> samples{0};
  };
  std::vector<TEntry> entries = std::vector<TEntry>(70);
};

// A domain with fixed work: it records itself and, when given, runs `work` inside its cycle. Like
// the engine's domains it is a live engine domain while it exists, unless made as a stranger.
class TTestDomain final : public OCalcDomain {
public:
  TTestDomain(int32_t node, TRunRecord& record, bool live = true)
      : mNode(node), mRecord(record), mLive(live) {
    if (mLive) {
      EXPECT_TRUE(OLiveObjects::SAdd(OLiveObjects::EKind::KEngineDomain, Address()));
    }
  }
  ~TTestDomain() {
    if (mLive)
      OLiveObjects::SRemove(OLiveObjects::EKind::KEngineDomain, Address());
  }
  TTestDomain(const TTestDomain&) = delete;
  TTestDomain& operator=(const TTestDomain&) = delete;

  void Process(int32_t samples) override {
    TRunRecord::TEntry& entry = mRecord.entries[mNode];
    entry.started = mRecord.sequence.fetch_add(1);
    entry.kind = GetCurrentThreadKind();
    entry.samples = samples;
    if (work)
      work();
    entry.calls.fetch_add(1);
    entry.ended = mRecord.sequence.fetch_add(1);
  }
  void AddPlanReference() override { ++references; }
  void ReleasePlanReference() override { --references; }

  std::function<void()> work;
  int32_t references = 0;

private:
  const OCalcDomain* Address() const { return this; }

  int32_t mNode;
  TRunRecord& mRecord;
  bool mLive;
};

// A plan's shape: per node its successors (node 0 start, the last node the end).
using TEdges = std::vector<std::vector<int32_t>>;

// Builds a plan of the shape through the five messages, with a test domain on every domain node.
class TPlanBuilder {
public:
  explicit TPlanBuilder(TEdges edges) : mEdges(std::move(edges)) {
    const int32_t nodes = static_cast<int32_t>(mEdges.size());
    for (int32_t node = 1; node < nodes - 1; ++node)
      domains.push_back(std::make_unique<TTestDomain>(node, record));
  }

  // The plan; `named` (when given) stands in the message of node `namedNode` for its domain.
  OCalcPlan* Build(int32_t namedNode = -1, OCalcDomain* named = nullptr) {
    OHandle* const cell = OHandleObject::SNewCell();
    const int32_t nodes = static_cast<int32_t>(mEdges.size());
    test::DeliverMessage(OCalcPlanBeginCreate{.plan = cell, .domains = nodes - 2});
    for (int32_t node = 0; node < nodes; ++node) {
      OCalcDomain* domain = node == 0 || node == nodes - 1 ? nullptr : Domain(node);
      if (node == namedNode)
        domain = named;
      const auto nextCount = static_cast<int32_t>(mEdges[node].size());
      test::DeliverMessage(OCalcPlanAddDomain{
          .plan = cell, .index = node, .nextCount = nextCount, .domain = domain});
    }
    test::DeliverMessage(OCalcPlanDomainsComplete{.plan = cell});
    for (int32_t node = 0; node < nodes; ++node) {
      for (int32_t next : mEdges[node])
        AddNext(cell, node, next);
    }
    test::DeliverMessage(OCalcPlanEndCreate{.plan = cell});
    return static_cast<OCalcPlan*>(OHandleObject::SRead(cell));
  }

  static void AddNext(OHandle* cell, int32_t node, int32_t next) {
    test::DeliverMessage(OCalcPlanAddNext{.plan = cell, .index = node, .nextIndex = next});
  }

  TTestDomain* Domain(int32_t node) const { return domains[node - 1].get(); }

  // Checks the last run: every domain once, after all its predecessors, on a kind of the run.
  void ExpectRanInOrder(const OCalcPlan& plan, int32_t workers, int32_t runs) const {
    const int32_t nodes = static_cast<int32_t>(mEdges.size());
    for (int32_t node = 0; node < nodes; ++node) {
      EXPECT_EQ(plan.RunState(node), OCalcPlan::KDone) << node;
      if (node == 0 || node == nodes - 1)
        continue;
      const TRunRecord::TEntry& entry = record.entries[node];
      EXPECT_EQ(entry.calls, runs) << node;
      EXPECT_GE(entry.kind, KAudioCalcWorker) << node;
      EXPECT_LE(entry.kind, KAudioCalcWorker | workers) << node;
      for (int32_t next : mEdges[node]) {
        if (next != nodes - 1) {
          EXPECT_LT(entry.ended, record.entries[next].started) << node << " -> " << next;
        }
      }
    }
  }

  TRunRecord record;
  std::vector<std::unique_ptr<TTestDomain>> domains;

private:
  TEdges mEdges;
};

// A random plan of `domains` domains: a random order of the domain nodes, edges only forward in
// that order; domains without inputs follow node 0, those without consumers lead to the end node.
TEdges RandomEdges(std::mt19937& random, int32_t domains) {
  const int32_t end = domains + 1;
  TEdges edges(domains + 2);
  std::vector<int32_t> order(domains);
  for (int32_t i = 0; i < domains; ++i)
    order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> hasInput(domains + 2, false);
  const int32_t density = 1 + static_cast<int32_t>(random() % 4);
  for (int32_t a = 0; a < domains; ++a) {
    for (int32_t b = a + 1; b < domains; ++b) {
      if (static_cast<int32_t>(random() % (2 * domains)) < density) {
        edges[order[a]].push_back(order[b]);
        hasInput[order[b]] = true;
      }
    }
  }
  for (int32_t node = 1; node <= domains; ++node) {
    if (!hasInput[node])
      edges[0].push_back(node);
    if (edges[node].empty())
      edges[node].push_back(end);
  }
  return edges;
}

// Engine memory in private mode, with `Workers` calculation workers started for the test.
class CalcPlan : public test::PrivateEngineTest {
protected:
  void StartWorkers(int32_t count) {
    ASSERT_TRUE(OAudioCalcWorkers::SStart(count));
    ASSERT_EQ(OAudioCalcWorkers::SWorkerCount(), count);
  }
  void TearDown() override {
    OAudioCalcWorkers::SStop();
    OAudioCalcWorkers::SSetAudioThreadComputes(true);
    test::PrivateEngineTest::TearDown();
  }
  // Runs the plan as the audio thread does.
  static void RunOnAudioThread(OCalcPlan& plan, int32_t workers, bool timing = false) {
    const TThreadKindScope audio(KAudio);
    plan.Run(workers, 4096, 256, timing);
    EXPECT_EQ(GetCurrentThreadKind(), KAudio);
  }
};

TEST_F(CalcPlan, TheFiveMessagesBuildTheGraph) {
  // 0 -> {1, 2}; 1 -> 3 (end); 2 -> {1, 3}.
  TPlanBuilder builder({{1, 2}, {3}, {1, 3}, {}});
  OCalcPlan* const plan = builder.Build();
  ASSERT_NE(plan, nullptr);
  EXPECT_TRUE(plan->IsRunnable());
  EXPECT_EQ(plan->NodeCount(), 4);
  EXPECT_EQ(plan->FirstDomainIndex(), 1);
  EXPECT_EQ(plan->LastDomainIndex(), 2);
  EXPECT_EQ(plan->EndNodeIndex(), 3);
  EXPECT_EQ(plan->Domain(1), builder.Domain(1));
  EXPECT_EQ(plan->Domain(0), nullptr);
  EXPECT_EQ(plan->Domain(3), nullptr);
  EXPECT_EQ(plan->IndexOfDomain(builder.Domain(2)), 2);
  EXPECT_EQ(plan->IndexOfDomain(nullptr), 0);
  TRunRecord otherRecord;
  TTestDomain stranger(1, otherRecord);
  EXPECT_EQ(plan->IndexOfDomain(&stranger), -1);

  // Runs of several successors are handed out from offset 1 on; one successor is named directly.
  EXPECT_EQ(plan->SuccessorCount(0), 2);
  EXPECT_EQ(plan->SuccessorReference(0), 1);
  EXPECT_EQ(plan->SuccessorAt(1), 1);
  EXPECT_EQ(plan->SuccessorAt(2), 2);
  EXPECT_EQ(plan->SuccessorReference(1), 3);
  EXPECT_EQ(plan->SuccessorReference(2), 3);
  EXPECT_EQ(plan->SuccessorAt(3), 1);
  EXPECT_EQ(plan->SuccessorAt(4), 3);
  EXPECT_EQ(plan->SuccessorListTotal(), 5);
  const int32_t predecessors[] = {0, 2, 1, 2};
  for (int32_t node = 0; node < 4; ++node)
    EXPECT_EQ(plan->PredecessorCount(node), predecessors[node]) << node;

  plan->Reset();
  const int32_t states[] = {0, -2, -1, -2};
  for (int32_t node = 0; node < 4; ++node)
    EXPECT_EQ(plan->RunState(node), states[node]) << node;
  EXPECT_EQ(plan->NextReady(), 0);
  EXPECT_TRUE(plan->Claim(0));
  EXPECT_FALSE(plan->Claim(0));
  EXPECT_EQ(plan->NextReady(), -1);
  plan->MarkDone(0);
  EXPECT_FALSE(plan->FinishPredecessor(1));
  EXPECT_TRUE(plan->FinishPredecessor(2));
  EXPECT_EQ(plan->NextReady(), 2);

  // The plan holds one reference per domain and gives each back when it goes.
  EXPECT_EQ(builder.Domain(1)->references, 1);
  plan->Release();
  EXPECT_EQ(builder.Domain(1)->references, 0);
  EXPECT_EQ(builder.Domain(2)->references, 0);
}

TEST_F(CalcPlan, EdgesBeyondTheDeclaredCountOrOutsideThePlanChangeNothing) {
  // Node 1 declares one successor, node 0 two, node 2 none.
  TPlanBuilder builder({{1, 2}, {3}, {}, {}});
  OCalcPlan* const plan = builder.Build();
  ASSERT_NE(plan, nullptr);
  OHandle* const cell = plan->Cell();
  TPlanBuilder::AddNext(cell, 1, 2);
  TPlanBuilder::AddNext(cell, 0, 3);
  TPlanBuilder::AddNext(cell, 2, 3);
  for (const auto& [node, next] :
       std::vector<std::pair<int32_t, int32_t>>{{-1, 1}, {4, 1}, {1, 0}, {1, 4}, {1, 1}, {0, -7}})
    TPlanBuilder::AddNext(cell, node, next);
  EXPECT_EQ(plan->SuccessorReference(1), 3);
  EXPECT_EQ(plan->SuccessorAt(1), 1);
  EXPECT_EQ(plan->SuccessorAt(2), 2);
  EXPECT_EQ(plan->SuccessorCount(2), 0);
  test::DeliverMessage(OCalcPlanEndCreate{.plan = cell});
  EXPECT_TRUE(plan->IsRunnable());
  EXPECT_EQ(plan->PredecessorCount(3), 1);

  // Node 2 has no successor and no predecessor other than the start: a node declared with no
  // successors that no one names is ready right after the reset.
  TPlanBuilder lonely({{1}, {3}, {}, {}});
  OCalcPlan* const second = lonely.Build();
  second->Reset();
  EXPECT_EQ(second->RunState(2), OCalcPlan::KReady);
  EXPECT_EQ(second->NextReady(), 0);
  EXPECT_TRUE(second->Claim(0));
  EXPECT_EQ(second->NextReady(), 2);
  second->Release();
  plan->Release();
}

TEST_F(CalcPlan, DamagedBuildMessagesAreDroppedAndACycleNeverRuns) {
  // A domain count outside the plan's range makes no plan.
  for (int32_t domains : {-1, OCalcPlan::KMaxDomains + 1}) {
    OHandle* const cell = OHandleObject::SNewCell();
    cell->object = nullptr;
    test::DeliverMessage(OCalcPlanBeginCreate{.plan = cell, .domains = domains});
    EXPECT_EQ(cell->object, nullptr) << domains;
    OHandleObject::SFreeCell(cell);
  }
  // Messages for a cell without a plan, and nodes outside the plan, are dropped.
  OHandle* const empty = OHandleObject::SNewCell();
  empty->object = nullptr;
  test::DeliverMessage(OCalcPlanEndCreate{.plan = empty});
  OHandleObject::SFreeCell(empty);

  // 1 -> 2 -> 1: the run would never end, so the plan is refused and a run calculates nothing.
  TPlanBuilder builder({{1}, {2}, {1, 3}, {}});
  OCalcPlan* const plan = builder.Build();
  test::DeliverMessage(
      OCalcPlanAddDomain{.plan = plan->Cell(), .index = 9, .nextCount = 1, .domain = nullptr});
  EXPECT_FALSE(plan->IsRunnable());
  RunOnAudioThread(*plan, 0);
  EXPECT_EQ(builder.record.entries[1].calls, 0);
  plan->Release();

  // An address that is no live engine domain here gives its node no domain: the node keeps its
  // place in the order, the stranger is neither referenced nor calculated.
  TPlanBuilder order({{1}, {2}, {3}, {}});
  TTestDomain stranger(1, order.record, false);
  OCalcPlan* const named = order.Build(1, &stranger);
  EXPECT_EQ(named->Domain(1), nullptr);
  EXPECT_EQ(stranger.references, 0);
  ASSERT_TRUE(named->IsRunnable());
  RunOnAudioThread(*named, 0);
  EXPECT_EQ(order.record.entries[1].calls, 0);
  EXPECT_EQ(order.record.entries[2].calls, 1);
  EXPECT_EQ(named->RunState(2), OCalcPlan::KDone);

  // A build message after the plan was complete stops its runs until it is completed again.
  test::DeliverMessage(OCalcPlanAddDomain{
      .plan = named->Cell(), .index = 1, .nextCount = 1, .domain = order.Domain(1)});
  EXPECT_FALSE(named->IsRunnable());
  RunOnAudioThread(*named, 0);
  EXPECT_EQ(order.record.entries[2].calls, 1);
  TPlanBuilder::AddNext(named->Cell(), 1, 2);
  test::DeliverMessage(OCalcPlanEndCreate{.plan = named->Cell()});
  ASSERT_TRUE(named->IsRunnable());
  RunOnAudioThread(*named, 0);
  EXPECT_EQ(order.record.entries[1].calls, 1);
  EXPECT_EQ(order.record.entries[2].calls, 2);
  named->Release();
}

TEST_F(CalcPlan, MessagesUseOnlyLiveCellsOfThisProcessThatFitTheirPurpose) {
  const auto begin = [&](OHandle* cell) {
    test::DeliverMessage(OCalcPlanBeginCreate{.plan = cell, .domains = 1});
  };
  const auto free = [&](OHandle* cell) { test::DeliverMessage(OHandleFree{.cell = cell}); };
  // A cell that SNewCell did not make is neither written nor freed.
  OHandle foreign{nullptr};
  begin(&foreign);
  free(&foreign);
  EXPECT_EQ(foreign.object, nullptr);

  // A reserved cell takes a plan; a second begin and a free leave that plan in it.
  OHandle* const cell = OHandleObject::SNewCell();
  cell->object = OHandleObject::SReservedMark();
  begin(cell);
  OHandleObject* const plan = OHandleObject::SRead(cell);
  ASSERT_NE(plan, OHandleObject::SReservedMark());
  begin(cell);
  free(cell);
  EXPECT_EQ(OHandleObject::SRead(cell), plan);
  EXPECT_TRUE(OHandleObject::SIsLiveCell(cell));

  // A cell holding another kind of object names no plan.
  auto* const other = new OHandleObject(OHandleObject::SNewCell());
  test::DeliverMessage(OCalcPlanEndCreate{.plan = other->Cell()});
  other->Release();

  // An unbound cell is freed by the message; the plan frees its own.
  OHandle* const unbound = OHandleObject::SNewCell();
  free(unbound);
  EXPECT_FALSE(OHandleObject::SIsLiveCell(unbound));
  plan->Release();
  EXPECT_FALSE(OHandleObject::SIsLiveCell(cell));
}

TEST_F(CalcPlan, TwoIndependentDomainsRunAtTheSameTimeAndTheEndNodeAfterBoth) {
  StartWorkers(1);
  TPlanBuilder builder({{1, 2}, {3}, {3}, {}});
  std::atomic<int32_t> inside{0};
  std::atomic<bool> met{true};
  for (int32_t node : {1, 2}) {
    builder.Domain(node)->work = [&] {
      inside.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (inside.load() < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
          met = false;
          break;
        }
        std::this_thread::yield();
      }
    };
  }
  OCalcPlan* const plan = builder.Build();
  RunOnAudioThread(*plan, 1);
  EXPECT_TRUE(met);
  builder.ExpectRanInOrder(*plan, 1, 1);
  EXPECT_NE(builder.record.entries[1].kind, builder.record.entries[2].kind);
  EXPECT_EQ(builder.record.entries[1].samples, 256);
  EXPECT_EQ(plan->SampleTime(), -1);
  EXPECT_EQ(plan->Length(), -1);
  plan->Release();
}

TEST_F(CalcPlan, RandomPlansRunEveryNodeOnceAfterItsPredecessors) {
  StartWorkers(8);
  std::mt19937 random(56);
  for (int32_t workers : {0, 1, 3, 8}) {
    for (int32_t round = 0; round < 12; ++round) {
      const int32_t domains = round == 0 ? 64 : 1 + static_cast<int32_t>(random() % 64);
      TPlanBuilder builder(RandomEdges(random, domains));
      for (auto& domain : builder.domains)
        domain->work = [spins = random() % 2000] {
          for (uint32_t i = 0; i < spins; ++i)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        };
      OCalcPlan* const plan = builder.Build();
      ASSERT_TRUE(plan->IsRunnable());
      for (int32_t run = 1; run <= 3; ++run) {
        RunOnAudioThread(*plan, workers);
        ASSERT_TRUE(plan->IsFinished());
      }
      SCOPED_TRACE(testing::Message() << workers << " workers, " << domains << " domains");
      builder.ExpectRanInOrder(*plan, workers, 3);
      plan->Release();
    }
  }
}

// A field of a thread's status in /proc ("State", "voluntary_ctxt_switches").
std::string ThreadStatus(uint64_t threadId, const std::string& field) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// The voluntary context switches of the workers: they grow only when a worker ran and slept
// again. Taken once every worker sleeps, so that a worker still on its way to its first wait
// does not count.
int64_t WorkerContextSwitches(int32_t workers) {
  int64_t total = 0;
  for (int32_t worker = 1; worker <= workers; ++worker) {
    const uint64_t id = OAudioCalcWorkers::SWorkerThreadId(worker);
    EXPECT_TRUE(test::PollUntil([&] { return ThreadStatus(id, "State")[0] == 'S'; }, 5000));
    total += std::stoll(ThreadStatus(id, "voluntary_ctxt_switches"));
  }
  return total;
}

TEST_F(CalcPlan, ARunWithoutWorkersWakesNoneAndTheWorkersCarryTheirKindsAndNames) {
  StartWorkers(3);
  for (int32_t worker = 1; worker <= 3; ++worker) {
    std::ifstream comm("/proc/self/task/" +
                       std::to_string(OAudioCalcWorkers::SWorkerThreadId(worker)) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "AudioCalc");
  }
  std::mt19937 random(7);
  TPlanBuilder builder(RandomEdges(random, 20));
  OCalcPlan* const plan = builder.Build();
  const int64_t before = WorkerContextSwitches(3);
  for (int32_t run = 0; run < 20; ++run)
    RunOnAudioThread(*plan, 0);
  EXPECT_EQ(WorkerContextSwitches(3), before);
  for (int32_t node = 1; node <= 20; ++node)
    EXPECT_EQ(builder.record.entries[node].kind, KAudioCalcWorker);

  // The same plan with the workers wakes them, and their times are taken when asked.
  RunOnAudioThread(*plan, 3, true);
  EXPECT_GT(WorkerContextSwitches(3), before);
  EXPECT_GT(OAudioCalcWorkers::SSlotTicks(0), 0);
  EXPECT_GT(OAudioCalcWorkers::SRunTicks(), 0);
  builder.ExpectRanInOrder(*plan, 3, 21);
  plan->Release();
}

TEST_F(CalcPlan, AnAudioThreadThatOnlyDispatchesCalculatesNothing) {
  StartWorkers(2);
  OAudioCalcWorkers::SSetAudioThreadComputes(false);
  EXPECT_EQ(OAudioCalcWorkers::SFirstSlot(), 1);
  std::mt19937 random(11);
  TPlanBuilder builder(RandomEdges(random, 30));
  OCalcPlan* const plan = builder.Build();
  for (int32_t run = 0; run < 5; ++run)
    RunOnAudioThread(*plan, 2);
  builder.ExpectRanInOrder(*plan, 2, 5);
  for (int32_t node = 1; node <= 30; ++node)
    EXPECT_NE(builder.record.entries[node].kind, KAudioCalcWorker) << node;
  plan->Release();
}

TEST_F(CalcPlan, TheSingleCoreSettingPinsTheAudioThreadAtTheNextRun) {
  TPlanBuilder builder({{1}, {2}, {}});
  OCalcPlan* const plan = builder.Build();
  const uint64_t all = platform::ProcessAffinityMask();
  OAudioCalcWorkers::SSetSingleCore(true);
  EXPECT_EQ(platform::GetCurrentThreadAffinity(), all);
  RunOnAudioThread(*plan, 0);
  EXPECT_EQ(platform::GetCurrentThreadAffinity(), 1u);
  OAudioCalcWorkers::SSetSingleCore(false);
  RunOnAudioThread(*plan, 0);
  EXPECT_EQ(platform::GetCurrentThreadAffinity(), all);
  plan->Release();
}

TEST(CalcWorkers, TheWorkerCountFollowsMaxAudioThreads) {
  const struct {
    const char* value;
    int32_t workers;
  } cases[] = {{"0", 0}, {"100", 63}, {"5", 5}, {"-4", 0}, {nullptr, 63}, {"many", 63}};
  for (const auto& c : cases) {
    TOptionRegistry::SSaveOptions();
    TOptionRegistry::SSetOption(c.value ? TOption("MaxAudioThreads", c.value)
                                        : TOption("MaxAudioThreads"));
    EXPECT_EQ(OAudioCalcWorkers::SComputeWorkerCount(), c.workers) << (c.value ? c.value : "-");
    TOptionRegistry::SRestoreOptions();
  }
}

// Under `taskset -c 2-5` the process may use four processors: 6 workers without the option, and
// spread pinning puts worker i on the (i mod 4)-th of them, as the kernel reports it.
TEST(CalcWorkers, WithoutTheOptionTheProcessorsOfTheProcessSetTheCountAndThePinning) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  for (int cpu = 2; cpu <= 5; ++cpu) {
    if (!CPU_ISSET(cpu, &own))
      GTEST_SKIP() << "this machine does not let the tests use CPUs 2 to 5";
  }
  std::string output;
  ASSERT_EQ(
      test::RunProgram({"/usr/bin/taskset", "-c", "2-5", test::HelperPath("calcworkers")}, &output),
      0)
      << output;
  EXPECT_EQ(output, "workers 6\n"
                    "worker 1 cpus 3\n"
                    "worker 2 cpus 4\n"
                    "worker 3 cpus 5\n"
                    "worker 4 cpus 2\n"
                    "worker 5 cpus 3\n"
                    "worker 6 cpus 4\n"
                    "unpinned 2,3,4,5\n");
}

} // namespace
} // namespace kestrix
