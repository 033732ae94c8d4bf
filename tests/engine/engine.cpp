// The engine root driven by a test host thread of kind KAudio in private mode: chunking, the
// 0-sample buffer, buffer sizes and rates, the inline drive of a full queue, the drive lock, the
// time-out log rule and the stop of an engine that no longer responds, offline mode, cycles that
// allocate nothing, the callback sets and countdowns, latencies and the tempo factor reaching the
// domains, the CPU log, and the audio-buffer allocator made again for a new buffer size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/options.h"
#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/engineaudiobuffers.h"
#include "engine/enginemessages.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/audio/audiobufferallocator.h"
#include "engine/messages/audio/audiobuffers.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/livepointer.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/messageslot.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/calcplan.h"
#include "engine/processing/enginedomain.h"
#include "engine/time/scheduler.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"
#include "tests/support/allocationcount.h"
#include "tests/support/recordinglog.h"
#include "tests/support/threads.h"

// The sanitizer runtime's count of the heap bytes in use (what it holds in quarantine is not in
// it); absent without a sanitizer.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kestrix {
namespace {

constexpr int32_t KChannels = 2;
constexpr int32_t KFrames = 2048;

// Two host channels of their own, one contiguous buffer each.
struct THostBuffers {
  THostBuffers() {
    for (int32_t c = 0; c < KChannels; ++c) {
      samples[c].assign(KFrames, 1.0f);
      pointers[c] = samples[c].data();
    }
    block.format = KHostFormatClamped;
    block.outputChannels[0] = block.outputChannels[1] = 1;
    block.inputChannels[0] = block.inputChannels[1] = 1;
  }
  bool OutputsAre(float value, int32_t frames) const {
    for (const std::vector<float>& channel : samples) {
      if (!std::all_of(channel.begin(), channel.begin() + frames,
                       [&](float x) { return x == value; }))
        return false;
    }
    return true;
  }
  std::vector<float> samples[KChannels];
  float* pointers[KHostChannels] = {};
  OInputBlock block{};
};

// An output processor that records the chunks handed to it.
class TRecordingProcessor final : public OHostBufferProcessor {
public:
  void SetHostBuffers(OHostChannels, int32_t offset, bool contiguous) override {
    offsets.push_back(offset);
    contiguousFlags.push_back(contiguous);
  }
  void Configure(const OInputBlock& block) override { format = block.format; }
  std::vector<int32_t> offsets;
  std::vector<bool> contiguousFlags;
  int32_t format = -1;
};

std::vector<int32_t> gChunkLengths;

class OEngineTest : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    gChunkLengths.clear();
  }
  void TearDown() override {
    OEngine::SetCycleHooks(nullptr, nullptr);
    OEngine::SetStructureChangedHook(nullptr);
    if (mEngine) {
      mEngine->DomainManager().SetCalcPlan(nullptr, 0);
      OEngine::SRelease();
    }
    mObjects.Release();
    test::PrivateEngineTest::TearDown();
  }

  // An engine that chunks host buffers itself (no adaptation), with the test's host buffers.
  OEngine* NewEngine(bool adapting = false) {
    mEngine = OEngine::SCreate(adapting);
    EXPECT_NE(mEngine, nullptr);
    mEngine->SetInputBlock(mHost.block);
    return mEngine;
  }

  // Hands the processor to the engine through "OUpdateStructureBegin".
  void InstallOutputProcessor(OHostBufferProcessor* processor) {
    UpdateStructure(nullptr, processor);
  }

  // "OUpdateStructureBegin" with the place of a sample-rate listener, an output processor and the
  // host's input and output latencies.
  void UpdateStructure(void* listenerPlace, OHostBufferProcessor* output, int32_t inputLatency = 0,
                       int32_t outputLatency = 0) {
    test::DeliverMessage(OUpdateStructureBegin{
        .engine = mEngine,
        .sampleRateListener =
            decltype(OUpdateStructureBegin::sampleRateListener)::SAt(listenerPlace),
        .outputProcessor = output,
        .inputLatency = inputLatency,
        .outputLatency = outputLatency});
  }

  // A plan of `count` domains after one another, installed in the engine's manager.
  std::vector<OEngineDomain*> InstallPlan(int32_t count) {
    std::vector<OEngineDomain*> domains;
    for (int32_t i = 0; i < count; ++i)
      domains.push_back(mObjects.NewDomain(i == 0));
    mEngine->DomainManager().SetCalcPlan(mObjects.NewPlan(domains), 1);
    return domains;
  }

  // Hands one host buffer of n frames to the engine from a host thread of kind KAudio.
  void DriveBuffer(int32_t n, const OHostTimeRecord* time = nullptr) {
    test::RunOnThreadOfKind(
        KAudio, [&] { mEngine->ProcessAudio(mHost.pointers, mHost.pointers, n, time); });
  }

  static void RecordChunk(OEngine& engine) { gChunkLengths.push_back(engine.CurrentChunkLength()); }

  OEngine* mEngine = nullptr;
  THostBuffers mHost;
  test::TDomainObjects mObjects;
};

TEST_F(OEngineTest, TheGuiThreadMakesOneEngineThatTheAudioThreadFinds) {
  mEngine = OEngine::SGetOrCreate();
  ASSERT_NE(mEngine, nullptr);
  EXPECT_EQ(OEngine::SGetOrCreate(), mEngine);
  // A private area adapts host buffer sizes.
  EXPECT_TRUE(mEngine->Adapter().IsAdapting());
  EXPECT_GE(mEngine->MaxAudioThreads(), 0);
  OEngine* found = nullptr;
  test::RunOnThreadOfKind(KAudio, [&] { found = OEngine::SGetOrCreate(); });
  EXPECT_EQ(found, mEngine);
  EXPECT_EQ(mEngine->SampleRate(), OEngine::KDefaultSampleRate);
  EXPECT_EQ(mEngine->Id(), -1);
}

TEST_F(OEngineTest, AHostBufferRunsInChunksOfWholeGroupsOfFourButTheLast) {
  NewEngine();
  TRecordingProcessor output;
  InstallOutputProcessor(&output);
  OEngine::SetCycleHooks(&RecordChunk, nullptr);

  DriveBuffer(1030);

  EXPECT_EQ(gChunkLengths, (std::vector<int32_t>{204, 204, 208, 208, 206}));
  EXPECT_EQ(output.offsets, (std::vector<int32_t>{0, 204, 408, 616, 824}));
  EXPECT_EQ(output.contiguousFlags, std::vector<bool>(5, false));
  // Without a calc plan every chunk's outputs are cleared.
  EXPECT_TRUE(mHost.OutputsAre(0, 1030));
  EXPECT_EQ(mEngine->CurrentChunkLength(), KInvalidInt32);
}

TEST_F(OEngineTest, AnEmptyBufferRunsOneCycleThatOnlyDispatchesMessages) {
  NewEngine();
  const std::vector<OEngineDomain*> domains = InstallPlan(1);
  TRecordingProcessor output;
  InstallOutputProcessor(&output);
  OEngine::SetCycleHooks(&RecordChunk, nullptr);
  mEngine->SetLatencies(0.25f, 0.5f, 0);

  DriveBuffer(0);

  EXPECT_EQ(gChunkLengths, std::vector<int32_t>{0});
  EXPECT_EQ(mEngine->Latencies().Values()[1], 0.5f);
  EXPECT_TRUE(output.offsets.empty());
  EXPECT_EQ(domains[0]->SampleCounter(), 0);
  float average = 0, peak = 0;
  int32_t total = -1;
  mEngine->Statistics().ReadCpuLoads(0, 48000, &average, &peak, &total);
  EXPECT_EQ(total, 0);
}

TEST_F(OEngineTest, TheIdleSideRoundsBufferSizesAndTheSameSettingsSendNothing) {
  NewEngine();
  struct {
    int32_t requested, effective;
  } const sizes[] = {{100, 100}, {101, 104}, {2048, 2048}, {2049, 256}, {5000, 256}};
  for (const auto& s : sizes) {
    mEngine->SetSampleRateAndBufferSize(48000, s.requested);
    EXPECT_EQ(mEngine->BufferSize(), s.effective) << s.requested;
  }
  EXPECT_EQ(mEngine->SampleRate(), 48000);

  OQueuePool* const pool = OQueuePool::SGet();
  const int32_t index = pool->ChooseQueue(KGui, KAudioIdle, -1);
  int32_t before = 0, after = 0, released = 0;
  pool->Ring(index)->Positions(before, released);
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  pool->Ring(index)->Positions(after, released);
  EXPECT_EQ(after, before);

  struct {
    int32_t size;
    bool shared;
    int32_t block;
  } const rules[] = {{1021, true, 1024},  {1024, true, 1024},  {1025, true, 256},
                     {2047, false, 2048}, {2048, false, 2048}, {5000, false, 2048},
                     {61, false, 64}};
  for (const auto& r : rules)
    EXPECT_EQ(OEngine::SBlockSizeFor(r.size, r.shared), r.block) << r.size << r.shared;
}

// Records the sample-rate changes it is told of.
class TRateListener final : public ISampleRateListener {
public:
  void SampleRateChanged(int32_t oldRate, int32_t newRate) override {
    changes.emplace_back(oldRate, newRate);
  }
  std::vector<std::pair<int32_t, int32_t>> changes;
};

// The engine exchanges its sample-rate listener with the one in the slot that
// "OUpdateStructureBegin" names, and only with a live message slot of this process: any other
// address, here a pointer to another listener, is neither read nor written.
TEST_F(OEngineTest, TheSampleRateListenerIsExchangedOnlyThroughAMessageSlot) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  const auto update = [&](void* listenerPlace) { UpdateStructure(listenerPlace, nullptr); };
  TRateListener listener;
  OMessageSlot slot(static_cast<ISampleRateListener*>(&listener));
  update(slot.Address());
  EXPECT_EQ(slot.Value(), nullptr) << "the engine had no listener";

  TRateListener stranger;
  ISampleRateListener* notASlot = &stranger;
  update(&notASlot);
  EXPECT_EQ(notASlot, &stranger);
  mEngine->SetSampleRateAndBufferSize(44100, 256);
  EXPECT_EQ(listener.changes, (std::vector<std::pair<int32_t, int32_t>>{{48000, 44100}}));
  EXPECT_TRUE(stranger.changes.empty());

  update(slot.Address());
  EXPECT_EQ(slot.Value(), static_cast<ISampleRateListener*>(&listener)) << "given back";
}

int32_t gStructureChanges = 0;

// A message that names the engine reaches it only when it names the engine installed in this
// process; any other address, and the engine once released, is refused and logged once for the
// message type.
TEST_F(OEngineTest, MessagesReachOnlyTheEngineInstalledInThisProcess) {
  OEngine* const engine = NewEngine();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const auto updateLatencies = [](const void* named, int32_t latency) {
    test::DeliverMessage(OEngineUpdateLatencies{
        .engine = OLiveEngine::SAt(named), .inputLatency = latency, .outputLatency = latency});
  };
  const uint64_t refusedBefore = RefusedLivePointers();
  int stranger = 0;
  const struct {
    const char* name;
    const void* named;
    bool reached;
  } cases[] = {
      {"another object", &stranger, false},
      {"an address inside the engine", reinterpret_cast<const char*>(engine) + 8, false},
      {"none", nullptr, false},
      {"the installed engine", engine, true},
  };
  int32_t latency = 0;
  for (const auto& c : cases) {
    updateLatencies(c.named, ++latency);
    EXPECT_EQ(engine->Latencies().Input() == latency, c.reached) << c.name;
  }
  // A use of the released engine would be reported by the address sanitizer.
  OEngine::SRelease();
  mEngine = nullptr;
  updateLatencies(engine, ++latency);

  EXPECT_EQ(RefusedLivePointers() - refusedBefore, 3u);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("OEngine.UpdateLatencies names no live engine"), std::string::npos)
      << lines[0];
}

TEST_F(OEngineTest, AGuiThreadFillingTheQueueOfAFreeRunningEngineDrivesTheAudioInline) {
  NewEngine();
  gStructureChanges = 0;
  OEngine::SetStructureChangedHook([](OEngine&) { ++gStructureChanges; });
  OQueuePool* const pool = OQueuePool::SGet();
  int32_t sender = 0, receiver = 0, slot = 0, size = 0;
  ASSERT_TRUE(pool->Info(pool->ChooseQueue(KGui, KAudio, -1), sender, receiver, slot, size));
  // Enough messages to fill the queue twice over; each changes the input latency.
  const int32_t count = 2 * size / 16 + 10;
  for (int32_t i = 1; i <= count; ++i)
    mEngine->UpdateLatencies(i, 0);
  EXPECT_GT(gStructureChanges, 0);
  ASSERT_TRUE(mEngine->TryDriveInline());
  EXPECT_EQ(gStructureChanges, count);
  EXPECT_EQ(mEngine->Latencies().Input(), count);
}

TEST_F(OEngineTest, ABufferArrivingWhileTheDriveLockIsHeldGetsZeroedOutputs) {
  NewEngine();
  OEngine::SetCycleHooks(&RecordChunk, nullptr);
  ASSERT_TRUE(mEngine->Drive().TryLock());
  DriveBuffer(256);
  mEngine->Drive().Unlock();
  EXPECT_TRUE(gChunkLengths.empty());
  EXPECT_TRUE(mHost.OutputsAre(0, 256));
  EXPECT_EQ(mHost.samples[0][256], 1.0f);
}

TEST_F(OEngineTest, AudioQueueTimeOutsAreLoggedUpToTheTwelveHundredth) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  OEngine::SResetAudioQueueTimeouts();
  for (int32_t i = 0; i < 1201; ++i)
    OEngine::SCountAudioQueueTimeout(KGui);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1200u);
  EXPECT_EQ(lines.back(), "From 5 to Audio queue timeout.");
  EXPECT_EQ(log.MessagesOn("Logging"),
            std::vector<std::string>{"No more audio queue timeouts will be logged."});
  const std::vector<std::string> events = log.Events();
  EXPECT_NE(events.back().find("No more audio queue timeouts"), std::string::npos);
  OEngine::SResetAudioQueueTimeouts();
}

TEST_F(OEngineTest, AnEngineWhoseDriveLockIsNeverFreedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(&test::PrintOutOfMemoryMessage);
        NewEngine();
        std::atomic<bool> holding{false};
        std::thread audio([&] {
          SetCurrentThreadKind(KAudio);
          while (!mEngine->Drive().TryLock())
            std::this_thread::yield();
          holding = true;
          std::this_thread::sleep_for(std::chrono::hours(1));
        });
        while (!holding)
          std::this_thread::yield();
        for (int32_t i = 0;; ++i)
          mEngine->UpdateLatencies(i, 0);
      },
      testing::ExitedWithCode(1), "Fatal error: the audio engine is not responding\\.");
}

TEST_F(OEngineTest, OfflineModeWithoutAnAudioThreadIsAcknowledgedAtOnce) {
  NewEngine();
  OEngine::SetCycleHooks(&RecordChunk, nullptr);
  mEngine->SetOffline(true, nullptr);
  EXPECT_TRUE(mEngine->Offline().IsOn());
  EXPECT_TRUE(mEngine->Offline().IsAcknowledged());
  DriveBuffer(256);
  EXPECT_TRUE(gChunkLengths.empty());
  EXPECT_TRUE(mHost.OutputsAre(0, 256));
  mEngine->SetOffline(false, nullptr);
  EXPECT_FALSE(mEngine->Offline().IsOn());
  DriveBuffer(256);
  EXPECT_EQ(gChunkLengths, std::vector<int32_t>{256});
}

TEST_F(OEngineTest, CyclesOfATwoDomainPlanAllocateNothingOnTheAudioThread) {
  if (!test::CanCountAllocations())
    GTEST_SKIP() << "allocations can be counted only in a sanitizer build";
  NewEngine(true);
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  const std::vector<OEngineDomain*> domains = InstallPlan(2);
  mEngine->DomainManager().SetTempo(120, 120);
  mEngine->DomainManager().SetPlaying(true);
  int64_t allocations = -1;
  test::RunOnThreadOfKind(KAudio, [&] {
    OHostTimeRecord time{0, 0, 0};
    for (int32_t i = 0; i < 10; ++i)
      mEngine->ProcessAudio(mHost.pointers, mHost.pointers, 256, &time);
    const int64_t before = test::ThreadAllocationCount();
    for (int32_t i = 0; i < 1000; ++i) {
      time.outputTime = i * 256.0;
      mEngine->ProcessAudio(mHost.pointers, mHost.pointers, 256, &time);
    }
    allocations = test::ThreadAllocationCount() - before;
  });
  EXPECT_EQ(allocations, 0);
  for (OEngineDomain* domain : domains)
    EXPECT_EQ(domain->SampleCounter(), 1010 * 256);
  EXPECT_FALSE(mEngine->TimeMap().IsEmpty());
}

TEST_F(OEngineTest, TheEnginesPoolsAreTheProcessLocalPoolsItsSelectorNames) {
  mEngine = OEngine::SGetOrCreate();
  ASSERT_NE(mEngine, nullptr);
  for (const int32_t selector : {1, 0}) {
    TSharedMemoryPool& pool = OEngineMemory::SRootPool(selector);
    const int64_t before = pool.UsedBytes();
    void* const block = mEngine->AllocateFromPool(selector, 100);
    ASSERT_NE(block, nullptr) << selector;
    EXPECT_EQ(TSharedMemoryPool::SBlockSize(block), 160);
    const TPoolStatistics taken = mEngine->PoolStatistics(selector);
    EXPECT_EQ(taken.capacity, pool.RegionBytes()) << selector;
    EXPECT_EQ(taken.used, before + 160) << selector;
    EXPECT_EQ(taken.used + taken.free, taken.capacity) << selector;
    mEngine->FreeToPool(selector, block);
    EXPECT_EQ(TSharedMemoryPool::SState(block).load(), TSharedMemoryPool::KFreeState);
    EXPECT_EQ(mEngine->PoolStatistics(selector).used, before) << selector;
  }
  EXPECT_NE(&OEngineMemory::SRootPool(1), &OEngineMemory::SRootPool(0));
  EXPECT_NE(&OEngineMemory::SRootPool(1), OObject::SPool());
  mEngine->TouchPools();
}

double DoubleIt(double x) {
  return 2 * x;
}

TEST_F(OEngineTest, TheEngineTurnsHostTimesAndSamplePositionsIntoBeatsThroughItsTimeMap) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  InstallPlan(1);
  mEngine->DomainManager().SetTempo(120, 120);
  mEngine->DomainManager().SetPlaying(true);
  double beat = 5;
  int64_t position = 5;
  mEngine->TimeMap().BeatAtHostTime(1000, 0, &beat, &position);
  EXPECT_EQ(beat, 0);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(mEngine->TimeMap().BeatAtSamplePosition(100), 0);
  EXPECT_EQ(mEngine->TimeMap().TimeMapEnd(), 0);

  test::RunOnThreadOfKind(KAudio, [&] {
    // Two buffers share a host time.
    for (const double host : {1000.0, 1256.0, 1256.0, 1512.0}) {
      const OHostTimeRecord time{host, host, 0};
      mEngine->ProcessAudio(mHost.pointers, mHost.pointers, 256, &time);
    }
  });
  const TEngineTimeMap& map = mEngine->TimeMap();
  const OTimeMapRecord previous = map.Record((map.NewestIndex() + 1999) % 2000);
  const OTimeMapRecord newest = map.Record(map.NewestIndex());
  ASSERT_EQ(newest.hostTime, 1512);
  ASSERT_GT(newest.beatsPerSample, 0);
  ASSERT_EQ(newest.samplePosition - previous.samplePosition, 256);

  const struct {
    double host, latency;
    int64_t position;
    double beat;
  } queries[] = {
      {DBL_MAX, 0, -1, -1}, // stands for 0, before the oldest record
      {900, 0, -1, -1},
      {1256, 0, previous.samplePosition, previous.beatTime}, // the newer of the equal host times
      {1394, 10, previous.samplePosition + 128, previous.beatTime + 128 * previous.beatsPerSample},
      {1812, 0, newest.samplePosition + 300, newest.beatTime + 300 * newest.beatsPerSample},
  };
  for (const auto& q : queries) {
    mEngine->TimeMap().BeatAtHostTime(q.host, q.latency, &beat, &position);
    EXPECT_EQ(position, q.position) << q.host;
    EXPECT_DOUBLE_EQ(beat, q.beat) << q.host;
  }
  EXPECT_DOUBLE_EQ(mEngine->TimeMap().BeatAtSamplePosition(previous.samplePosition + 10),
                   previous.beatTime + 10 * previous.beatsPerSample);
  EXPECT_DOUBLE_EQ(mEngine->TimeMap().BeatAtSamplePosition(newest.samplePosition + 1000),
                   newest.beatTime + 256 * newest.beatsPerSample)
      << "at most one length beyond the newest record";
  EXPECT_EQ(mEngine->TimeMap().TimeMapEnd(), newest.samplePosition + 256);
  EXPECT_EQ(mEngine->TimeMap().HostTimeAtOffset(10), 1522);

  TEngineTimeMap::SSetConversionHooks(&DoubleIt, &DoubleIt);
  EXPECT_EQ(TEngineTimeMap::SToMapHostTime(DBL_MAX), 0);
  EXPECT_EQ(TEngineTimeMap::SToMapHostTime(3), 6);
  EXPECT_EQ(TEngineTimeMap::SFromMapHostTime(3), 6);
  EXPECT_EQ(mEngine->TimeMap().HostTimeAtOffset(10), 3044);
  TEngineTimeMap::SSetConversionHooks(nullptr, nullptr);
}

TEST_F(OEngineTest, TheEnginesTimeMapInterfaceAnswersFromItsMapThroughTheConversionHooks) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  InstallPlan(1);
  mEngine->DomainManager().SetTempo(120, 120);
  mEngine->DomainManager().SetPlaying(true);
  EXPECT_EQ(mEngine->TimeMap().TimeMapEnd(), 0) << "an empty map";
  test::RunOnThreadOfKind(KAudio, [&] {
    for (const double host : {1000.0, 1256.0}) {
      const OHostTimeRecord time{host, host, 0};
      mEngine->ProcessAudio(mHost.pointers, mHost.pointers, 256, &time);
    }
  });
  const OTimeMapRecord newest = mEngine->TimeMap().Record(mEngine->TimeMap().NewestIndex());
  ASSERT_EQ(newest.hostTime, 1256);
  ASSERT_GT(newest.beatsPerSample, 0);
  EXPECT_EQ(mEngine->TimeMap().TimeMapEnd(), newest.samplePosition + 256);
  EXPECT_DOUBLE_EQ(mEngine->TimeMap().BeatAtSamplePosition(newest.samplePosition + 10),
                   newest.beatTime + 10 * newest.beatsPerSample);

  // Outside host times are half the map's: the first hook doubles them, the second halves them.
  TEngineTimeMap::SSetConversionHooks([](double x) { return 2 * x; },
                                      [](double x) { return x / 2; });
  EXPECT_EQ(TEngineTimeMap::SToMapHostTime(DBL_MAX), 0);
  EXPECT_EQ(TEngineTimeMap::SToMapHostTime(640), 1280);
  EXPECT_EQ(TEngineTimeMap::SFromMapHostTime(1280), 640);
  double beat = 0;
  int64_t position = 0;
  mEngine->TimeMap().BeatAtHostTime(640, 4, &beat, &position);
  EXPECT_EQ(position, newest.samplePosition + 20) << "1280 - 4 in the map's scale";
  EXPECT_DOUBLE_EQ(beat, newest.beatTime + 20 * newest.beatsPerSample);
  EXPECT_EQ(mEngine->TimeMap().HostTimeAtOffset(10), 633);
  TEngineTimeMap::SSetConversionHooks(nullptr, nullptr);
  EXPECT_EQ(mEngine->TimeMap().HostTimeAtOffset(10), 1266);
}

TEST_F(OEngineTest, TheEnginesStatisticsInterfaceReadsLoadsAtItsSampleRateAndItsValues) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  ASSERT_EQ(mEngine->SampleRate(), 48000);
  TEngineStatistics& statistics = mEngine->Statistics();
  const int32_t rate = mEngine->SampleRate();
  EXPECT_EQ(statistics.CpuMode(), KCpuStatisticsOneSlot);
  statistics.RecordCpu(0, 10.0f, 100);
  statistics.RecordCpu(0, 30.0f, 100);
  float averages[TEngineStatistics::KSlots] = {};
  float peaks[TEngineStatistics::KSlots] = {};
  int32_t total = 0;
  EXPECT_EQ(statistics.ReadCpuLoads(201, rate, averages, peaks, &total), 0) << "below the minimum";
  EXPECT_EQ(total, 200);
  ASSERT_EQ(statistics.ReadCpuLoads(200, rate, averages, peaks, &total), 1);
  // 0.1 and 0.3 microseconds per sample, in percent of real time at 48000 samples a second.
  EXPECT_FLOAT_EQ(averages[0], 0.96f);
  EXPECT_FLOAT_EQ(peaks[0], 1.44f);

  statistics.SetCpuMode(KCpuStatisticsAllSlots);
  EXPECT_EQ(statistics.CpuMode(), KCpuStatisticsAllSlots);
  statistics.RecordCpu(0, 10.0f, 100);
  statistics.RecordWorkerTimes(mEngine->WorkerCount(), 100);
  EXPECT_EQ(statistics.ReadCpuLoads(0, rate, averages, peaks, &total), TEngineStatistics::KSlots);
  statistics.SetCpuMode(KCpuStatisticsOff);
  statistics.RecordCpu(0, 10.0f, 100);
  EXPECT_EQ(statistics.ReadCpuLoads(0, rate, averages, peaks, &total), 0);
  EXPECT_EQ(total, 0) << "nothing recorded while off";

  statistics.RecordValue(2000000);
  statistics.RecordValue(5000000);
  double average = 0, peak = 0;
  statistics.ReadValues(&average, &peak);
  EXPECT_DOUBLE_EQ(average, 3.5);
  EXPECT_DOUBLE_EQ(peak, 5.0);
}

std::vector<int32_t> gToldValues;

void RecordValue(int32_t value) {
  gToldValues.push_back(value);
}

void RecordValueTwice(int32_t value) {
  gToldValues.push_back(value * 2);
}

TEST_F(OEngineTest, ACallbackSetTellsItsCallbacksInOrderUpToItsCapacity) {
  ASSERT_NE(NewEngine(), nullptr);
  gToldValues.clear();
  const OEngineCallback first(&RecordValue);
  const OEngineCallback second(&RecordValueTwice);
  ASSERT_TRUE(mEngine->Callbacks().Add(OEngine::KIdleSize, first));
  ASSERT_TRUE(mEngine->Callbacks().Add(OEngine::KIdleSize, second));
  mEngine->Callbacks().Notify(OEngine::KIdleSize, 5);
  mEngine->Callbacks().Notify(OEngine::KGuiAfter, 7);
  EXPECT_EQ(gToldValues, (std::vector<int32_t>{5, 10})) << "only the set named is told";

  mEngine->Callbacks().Remove(OEngine::KIdleSize, first);
  gToldValues.clear();
  mEngine->Callbacks().Notify(OEngine::KIdleSize, 3);
  EXPECT_EQ(gToldValues, (std::vector<int32_t>{6}));
  mEngine->Callbacks().Remove(OEngine::KIdleSize, second);

  for (int32_t i = 0; i < OEngine::KCallbackSetCapacity; ++i)
    ASSERT_TRUE(mEngine->Callbacks().Add(OEngine::KGuiBefore, first));
  EXPECT_FALSE(mEngine->Callbacks().Add(OEngine::KGuiBefore, second)) << "the set is full";
  for (int32_t i = 0; i < OEngine::KCallbackSetCapacity; ++i)
    mEngine->Callbacks().Remove(OEngine::KGuiBefore, first);
  gToldValues.clear();
  mEngine->Callbacks().Notify(OEngine::KGuiBefore, 1);
  EXPECT_TRUE(gToldValues.empty());
}

TEST_F(OEngineTest, ACountdownIsConsumedOncePerStepDownToZeroAndTheFlagsLastElevenTakes) {
  ASSERT_NE(NewEngine(), nullptr);
  const struct {
    int32_t index;
    int32_t value;
    int32_t consumed;
  } cases[] = {{0, 3, 4}, {7, 0, 1}, {2, -1, 0}, {-1, 3, 0}, {OEngine::KCountdowns, 3, 0}};
  for (const auto& c : cases) {
    mEngine->Countdowns().Arm(c.index, c.value);
    int32_t consumed = 0;
    while (consumed <= c.consumed && mEngine->Countdowns().Consume(c.index))
      ++consumed;
    EXPECT_EQ(consumed, c.consumed) << c.index << " armed with " << c.value;
  }

  EXPECT_EQ(mEngine->Countdowns().TakeFlags(), 0u);
  mEngine->Countdowns().SetFlags(0x4);
  mEngine->Countdowns().SetFlags(0x1);
  for (int32_t take = 0; take < 11; ++take)
    EXPECT_EQ(mEngine->Countdowns().TakeFlags(), 0x5u) << take;
  EXPECT_EQ(mEngine->Countdowns().TakeFlags(), 0u);
  mEngine->Countdowns().SetFlags(0x2);
  EXPECT_EQ(mEngine->Countdowns().TakeFlags(), 0x2u) << "a word that ran out starts empty";
}

// The latencies the user sets, the host's latencies and those a structure update brings reach the
// scheduler of every domain of the plan.
TEST_F(OEngineTest, LatenciesReachEveryDomainOfThePlan) {
  NewEngine();
  const std::vector<OEngineDomain*> domains = InstallPlan(2);
  const auto expectLatencies = [&](const std::vector<float>& values, int32_t input,
                                   int32_t output) {
    for (OEngineDomain* domain : domains) {
      const OTimeInfo& info = domain->Scheduler()->CurrentTimeInfo();
      EXPECT_EQ(std::vector<float>(info.latencies, info.latencies + 3), values);
      EXPECT_EQ(info.inputLatency, input);
      EXPECT_EQ(info.outputLatency, output);
    }
  };
  mEngine->SetLatencies(0.25f, 0.5f, 0.125f);
  mEngine->UpdateLatencies(64, 128);
  DriveBuffer(0);
  expectLatencies({0.25f, 0.5f, 0.125f}, 64, 128);

  UpdateStructure(nullptr, nullptr, 32, 16);
  expectLatencies({0.25f, 0.5f, 0.125f}, 32, 16);
}

// A tempo factor set off the audio thread waits for the next cycle, which hands it to every
// domain; set on the audio thread it is handed on at once.
TEST_F(OEngineTest, ATempoFactorSetOffTheAudioThreadReachesTheDomainsAtTheNextCycle) {
  NewEngine();
  const std::vector<OEngineDomain*> domains = InstallPlan(2);
  const auto domainFactors = [&] {
    std::vector<float> factors;
    for (OEngineDomain* domain : domains)
      factors.push_back(domain->Scheduler()->TempoOverride().Factor());
    return factors;
  };
  mEngine->SetTempoFactor(1.25f);
  EXPECT_EQ(mEngine->TempoFactor().Stored(), 1.25f);
  EXPECT_EQ(domainFactors(), std::vector<float>(2, 1.0f)) << "not before the next cycle";

  DriveBuffer(256);
  EXPECT_EQ(domainFactors(), std::vector<float>(2, 1.25f));
  EXPECT_EQ(mEngine->TempoFactor().PassedOn(), 1.25f);

  test::RunOnThreadOfKind(KAudio, [&] { mEngine->SetTempoFactor(0.5f); });
  EXPECT_EQ(domainFactors(), std::vector<float>(2, 0.5f));
}

// The CPU log's messages queued for the GUI thread: of each cycle's, the engine id, the length,
// the sample rate and the three statistics values; of each structure update's, the engine id, the
// length and the sample rate.
struct TCpuLogMessages {
  std::vector<std::vector<int32_t>> cycles;
  std::vector<std::vector<int32_t>> structures;
};

TCpuLogMessages TakeCpuLogMessages() {
  TCpuLogMessages messages;
  const int32_t cycleType = OMessageIdOf<ORootUnitEngineStatistics>().Resolve();
  const int32_t structureType = OMessageIdOf<ORootUnitUpdateStructureStatistics>().Resolve();
  test::TakeMessagesTo(KGui, [&](OMessageBody& body) {
    body.ResetCursor();
    if (body.type == cycleType) {
      ORootUnitEngineStatistics cycle;
      EXPECT_TRUE(OReadMessage(body, cycle));
      messages.cycles.push_back({cycle.engineId, cycle.length, cycle.sampleRate, cycle.values[0],
                                 cycle.values[1], cycle.values[2]});
    } else if (body.type == structureType) {
      ORootUnitUpdateStructureStatistics structure;
      EXPECT_TRUE(OReadMessage(body, structure));
      messages.structures.push_back({structure.engineId, structure.length, structure.sampleRate});
    }
  });
  return messages;
}

// With the option "LogCpuPerformance" the engine reports the cost of each cycle while the
// transport plays and the engine has an id, and that of a structure update at the next cycle;
// without the option it reports nothing.
TEST_F(OEngineTest, TheCpuLogReportsCyclesAndStructureUpdatesOnlyWithItsOption) {
  using TFields = std::vector<std::vector<int32_t>>;
  OEngine::SetStatisticsValues(4, 5, 6);
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "with the option" : "without the option");
    TOptionRegistry::SSaveOptions();
    if (on)
      TOptionRegistry::SSetOption(TOption("LogCpuPerformance"));
    else
      TOptionRegistry::SRemoveOption("LogCpuPerformance");
    NewEngine();
    TOptionRegistry::SRestoreOptions();
    mEngine->SetSampleRateAndBufferSize(48000, 256);
    const struct {
      int32_t id;
      bool playing;
    } cases[] = {{7, true}, {-1, true}, {7, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "id " << c.id << (c.playing ? ", playing" : ""));
      mEngine->SetId(c.id);
      mEngine->DomainManager().SetPlaying(c.playing);
      (void)TakeCpuLogMessages();
      UpdateStructure(nullptr, nullptr);
      DriveBuffer(256);
      DriveBuffer(256);
      const TCpuLogMessages messages = TakeCpuLogMessages();
      const bool logged = on && c.id != -1;
      const TFields structure = logged ? TFields{{7, 256, 48000}} : TFields{};
      const TFields cycles = logged && c.playing ? TFields(2, {7, 256, 48000, 4, 5, 6}) : TFields{};
      EXPECT_EQ(messages.structures, structure);
      EXPECT_EQ(messages.cycles, cycles);
    }
    mEngine->DomainManager().SetPlaying(false);
    (void)TakeCpuLogMessages();
  }
  OEngine::SetStatisticsValues(0, 0, 0);
}

// A new buffer size gives the engine a new audio-buffer allocator, for buffers of that size and
// with room for the buffer counts it was given; the same size keeps the allocator.
TEST_F(OEngineTest, ANewBufferSizeRebuildsTheAudioBufferAllocatorForTheSameCounts) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  // The engine has no allocator yet: one for the counts comes with the next structure update.
  mEngine->SetAudioBufferCounts(40, 12);
  UpdateStructure(nullptr, nullptr);
  ASSERT_NE(mEngine->AudioBuffers().Allocator(), nullptr);
  EXPECT_EQ(mEngine->AudioBuffers().Allocator()->Frames(), 256);
  for (const int32_t size : {512, 64, 2048}) {
    SCOPED_TRACE(size);
    mEngine->SetSampleRateAndBufferSize(48000, size);
    const OAudioBufferAllocator* const allocator = mEngine->AudioBuffers().Allocator();
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(allocator->Frames(), size);
    EXPECT_GE(allocator->FloatPool().ElementSize(), OAudioBufferAllocator::SFloatElementSize(size));
    EXPECT_GE(allocator->DoublePool().ElementSize(),
              OAudioBufferAllocator::SDoubleElementSize(size));
    EXPECT_GE(allocator->FloatPool().ElementCount(), 40);
    EXPECT_GE(allocator->DoublePool().ElementCount(), 12);
  }
  const OAudioBufferAllocator* const kept = mEngine->AudioBuffers().Allocator();
  mEngine->SetSampleRateAndBufferSize(44100, 2048);
  EXPECT_EQ(mEngine->AudioBuffers().Allocator(), kept) << "only the rate changed";
  // Counts that need a new allocator, then a new size before it is installed: what the structure
  // update installs is for the new size.
  mEngine->SetAudioBufferCounts(400, 100);
  mEngine->SetSampleRateAndBufferSize(44100, 128);
  UpdateStructure(nullptr, nullptr);
  const OAudioBufferAllocator* const installed = mEngine->AudioBuffers().Allocator();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->Frames(), 128);
  EXPECT_GE(installed->FloatPool().ElementCount(), 400);
  EXPECT_EQ(mEngine->AudioBuffers().Pending(), nullptr);
}

// A buffer chain that, inside the cycle, takes a buffer from the current allocator, says it is in
// the cycle and waits until it is told to go on; then gives the buffer back and notes whether the
// allocator it used is still alive.
class TWaitingBufferChain final : public OHandleObject, public IDomainBufferChain {
public:
  explicit TWaitingBufferChain(OHandle* cell) : OHandleObject(cell) {}
  void Render(int32_t samples) override {
    OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
    const OHandle* const cell = allocator ? allocator->Cell() : nullptr;
    TAudioBuffer* const buffer = MakeAudioBuffer(2, samples);
    inCycle.store(true);
    static_cast<void>(test::PollUntil([this] { return goOn.load(); }));
    allocatorAlive = cell && OHandleObject::SIsLiveCell(cell) && cell->object == allocator;
    // A buffer of an allocator that is gone is left where it is.
    if (allocatorAlive)
      ReleaseAudioBuffer(buffer);
  }
  std::atomic<bool> inCycle{false};
  std::atomic<bool> goOn{false};
  bool allocatorAlive = false;
};

// A buffer-size change while the audio thread is inside a cycle with the old allocator leaves that
// allocator alive until the cycle is over; the next cycle runs with a new one, also when counts
// that need yet another came before it (with no structure update between), and the old one is
// given back after it.
TEST_F(OEngineTest, ANewBufferSizeDuringACycleKeepsTheOldAllocatorUntilTheCycleIsOver) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  mEngine->SetAudioBufferCounts(8, 2);
  UpdateStructure(nullptr, nullptr);
  OAudioBufferAllocator* const old = mEngine->AudioBuffers().Allocator();
  ASSERT_NE(old, nullptr);
  const OHandle* const oldCell = old->Cell();
  OEngineDomain* const domain = InstallPlan(1)[0];
  auto* const chain = new TWaitingBufferChain(OHandleObject::SNewCell());
  test::DeliverMessage(OEngineDomainUpdateStructure{
      .domain = domain, .maxRate = 48000, .audioBufferChain = chain->Cell()});

  std::thread audio([&] { DriveBuffer(256); });
  EXPECT_TRUE(test::PollUntil([&] { return chain->inCycle.load(); }));
  mEngine->SetSampleRateAndBufferSize(48000, 512);
  mEngine->SetAudioBufferCounts(4000, 100);
  chain->goOn.store(true);
  audio.join();
  EXPECT_TRUE(chain->allocatorAlive) << "the allocator in use was given back during the cycle";

  DriveBuffer(512);
  const OAudioBufferAllocator* const installed = mEngine->AudioBuffers().Allocator();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->Frames(), 512);
  EXPECT_GE(installed->FloatPool().ElementCount(), 4000);
  EXPECT_EQ(mEngine->AudioBuffers().Pending(), nullptr);
  mEngine->SyncWithIdleThread(nullptr);
  EXPECT_FALSE(OHandleObject::SIsLiveCell(oldCell)) << "the old allocator was never given back";

  test::DeliverMessage(OEngineDomainUpdateStructure{.domain = domain, .maxRate = 48000});
  chain->Release();
}

// Bytes the heap holds in use: the sanitizer's count, else the C library's.
int64_t HeapBytesInUse() {
  if (__sanitizer_get_current_allocated_bytes)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  const TMemoryInfo info = GetMemoryInfo();
  return static_cast<int64_t>(info.inUseBytes + info.mappedBytes);
}

// Every allocator made for new counts is given back once it is installed and replaced: twenty
// rounds of growing counts at a large buffer size, a smaller size and counts that fit leave the
// heap as it was (each round made some 6 MiB of elements).
TEST_F(OEngineTest, ChangingBufferCountsAndSizesManyTimesKeepsTheMemoryBounded) {
  NewEngine();
  const auto round = [&](int32_t i) {
    mEngine->SetSampleRateAndBufferSize(48000, 2048);
    mEngine->SetAudioBufferCounts(400 + 10 * i, 100 + 5 * i);
    UpdateStructure(nullptr, nullptr);
    mEngine->SetSampleRateAndBufferSize(48000, 256);
    mEngine->SetAudioBufferCounts(8, 2);
    UpdateStructure(nullptr, nullptr);
    ASSERT_NE(mEngine->AudioBuffers().Allocator(), nullptr);
    EXPECT_GE(mEngine->AudioBuffers().Allocator()->FloatPool().ElementCount(), 400 + 10 * i);
  };
  round(0);
  const int64_t before = HeapBytesInUse();
  for (int32_t i = 1; i <= 20; ++i)
    round(i);
  EXPECT_LT(HeapBytesInUse() - before, int64_t{64} << 20);
}

// The engine holds a new allocator until the kept message installs it, and then only through the
// install; the message forged again, naming the installed allocator, leaves its references as
// they are, and an allocator made pending and replaced before its install is given back.
TEST_F(OEngineTest, AnInstalledAllocatorIsHeldOnceWhateverNamesItAgain) {
  NewEngine();
  mEngine->SetSampleRateAndBufferSize(48000, 256);
  mEngine->SetAudioBufferCounts(40, 12);
  UpdateStructure(nullptr, nullptr);
  OAudioBufferAllocator* const installed = mEngine->AudioBuffers().Allocator();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->ReferenceCount(), 1);
  for (int32_t i = 0; i < 2; ++i) {
    test::DeliverMessage(
        OEngineSetAudioBufferAllocator{.engine = mEngine, .allocator = installed->Cell()});
    EXPECT_EQ(mEngine->AudioBuffers().Allocator(), installed);
    EXPECT_EQ(installed->ReferenceCount(), 1);
  }
  // An allocator made pending and replaced before any install was never installed: it is given
  // back at once, and the message that names it finds its cell gone.
  TEngineAudioBuffers buffers;
  EXPECT_FALSE(buffers.SetCounts(40, 12));
  const OHandle* const first = buffers.NewPendingAllocator(256)->Cell();
  OAudioBufferAllocator* const second = buffers.NewPendingAllocator(256);
  EXPECT_FALSE(OHandleObject::SIsLiveCell(first));
  buffers.Set(second);
  buffers.Set(second);
  EXPECT_EQ(second->ReferenceCount(), 1);
  EXPECT_EQ(buffers.Pending(), nullptr);
  buffers.Release();
}

} // namespace
} // namespace kestrix
