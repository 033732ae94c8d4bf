// The engine root's bookkeeping: CPU statistics and the value list, the time map and its
// queries (also read on another thread while the audio side appends), the module list and the
// pool access.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/enginemodules.h"
#include "engine/memory/enginepools.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/processing/enginestatistics.h"
#include "engine/time/timemap.h"
#include "tests/engine/schedulertest.h"

namespace kestrix {
namespace {

constexpr int32_t KSlots = TEngineStatistics::KSlots;

// The -1 defaults mark slots that a read leaves unwritten, so a test can tell them from slots that
// were read with a load of 0.
struct TLoads {
  int32_t read;
  int32_t total;
  std::vector<float> averages = std::vector<float>(KSlots, -1.0f);
  std::vector<float> peaks = std::vector<float>(KSlots, -1.0f);
};

// At 100000 samples a second a pair of t microseconds for 100 samples is a load of t / 10 %.
TLoads Read(TEngineStatistics& stats, int32_t minimum = 0) {
  // The arrays are handed over whole whatever the mode. The return value counts the slots written,
  // while total receives the number of samples, also when too few of them are there for a read.
  TLoads loads{};
  loads.read =
      stats.ReadCpuLoads(minimum, 100000, loads.averages.data(), loads.peaks.data(), &loads.total);
  return loads;
}

TEST(EngineStatistics, AFullSlotTakesNoMorePairsWhileItsTotalGrows) {
  auto stats = std::make_unique<TEngineStatistics>();
  EXPECT_EQ(stats->CpuMode(), KCpuStatisticsOneSlot);
  for (int32_t i = 0; i < TEngineStatistics::KPairs; ++i)
    stats->RecordCpu(0, i % 2 == 0 ? 10.0f : 30.0f, 100);
  // The slot already holds its KPairs pairs, so this one adds only its 100 samples to the total.
  // If it were stored, the peak would be 500 instead of 3.
  stats->RecordCpu(0, 5000.0f, 100);
  // A pair of zero samples leaves the total at 501 * 100.
  stats->RecordCpu(0, 7.0f, 0);
  const TLoads loads = Read(*stats);
  EXPECT_EQ(loads.total, 501 * 100);
  EXPECT_EQ(loads.read, 1);
  // Half the pairs take 10 microseconds and half 30, on average 20 for 100 samples, which is 2 %.
  EXPECT_FLOAT_EQ(loads.averages[0], 2.0f);
  EXPECT_FLOAT_EQ(loads.peaks[0], 3.0f) << "the 501st pair was dropped";
  EXPECT_EQ(loads.averages[1], -1.0f) << "mode 1 writes one slot";
}

TEST(EngineStatistics, ReadingFollowsTheModeAndEmptiesEverySlotTaken) {
  auto stats = std::make_unique<TEngineStatistics>();
  stats->SetCpuMode(KCpuStatisticsAllSlots);
  stats->RecordCpu(0, 10.0f, 100);
  stats->RecordCpu(5, 20.0f, 100);
  stats->RecordCpu(133, 20.0f, 100);

  // Slot 0 holds 100 samples, one short of the 101 asked for, so the read takes nothing and the
  // pairs stay for the reads below.
  EXPECT_EQ(Read(*stats, 101).read, 0) << "fewer samples than asked for";
  stats->SetCpuMode(KCpuStatisticsOff);
  stats->RecordCpu(0, 10.0f, 100);
  TLoads loads = Read(*stats);
  EXPECT_EQ(loads.read, 0);
  // The 100 samples are those recorded in slot 0 before the mode changed; the pairs in slots 5 and
  // 133 do not count towards the total.
  EXPECT_EQ(loads.total, 100) << "mode 0 records nothing but still reports";

  // Changing the mode keeps what was recorded, so this read still finds the 10 microseconds in
  // slot 0. It returns one slot but empties the others of that array too.
  stats->SetCpuMode(KCpuStatisticsOneSlot);
  loads = Read(*stats);
  EXPECT_EQ(loads.read, 1) << "mode 0 swapped nothing";
  EXPECT_FLOAT_EQ(loads.averages[0], 1.0f);

  // The other array, then the first one again: its slot 5 was emptied by the mode-1 read.
  stats->SetCpuMode(KCpuStatisticsAllSlots);
  stats->RecordCpu(0, 10.0f, 100);
  EXPECT_EQ(Read(*stats).read, KSlots);
  // This pair goes into the array that held 20 microseconds in slot 5 at the start. A load of 0
  // there shows that the one-slot read cleared slots it did not return.
  stats->RecordCpu(0, 40.0f, 100);
  loads = Read(*stats);
  EXPECT_EQ(loads.read, KSlots);
  EXPECT_FLOAT_EQ(loads.averages[0], 4.0f);
  EXPECT_EQ(loads.averages[5], 0.0f);
  EXPECT_EQ(loads.peaks[5], 0.0f);
  EXPECT_EQ(Read(*stats).total, 0);
}

TEST(EngineStatistics, WorkerTimesFillTheirSlotsInModeTwo) {
  auto stats = std::make_unique<TEngineStatistics>();
  // Worker times are in nanoseconds, unlike the microseconds of RecordCpu: 3000 for 100 samples is
  // 3 microseconds, a load of 0.3 %.
  const int64_t threads[] = {3000, 1000, 2500};
  stats->RecordWorkerTimes(3, threads, 5000, 100);
  EXPECT_EQ(Read(*stats, 1).read, 0) << "mode 1 records no worker times";

  stats->SetCpuMode(KCpuStatisticsAllSlots);
  stats->RecordCpu(0, 6.0f, 100);
  stats->RecordWorkerTimes(3, threads, 5000, 100);
  const TLoads loads = Read(*stats);
  ASSERT_EQ(loads.read, KSlots);
  // Slot 0 comes from RecordCpu and slot 1 from the total of 5000. Slots 5 to 7 hold the three
  // thread times in ascending order, slots 69 to 71 the same times in thread order, and the slot
  // after each group stays 0.
  const std::vector<std::pair<int32_t, float>> expected = {
      {0, 0.6f}, {1, 0.5f}, {2, 0.3f},  {3, 0.1f},  {4, 0.2f},   {5, 0.1f},  {6, 0.25f},
      {7, 0.3f}, {8, 0.0f}, {69, 0.3f}, {70, 0.1f}, {71, 0.25f}, {72, 0.0f}, {132, 0.0f}};
  for (const auto& [slot, load] : expected)
    EXPECT_FLOAT_EQ(loads.averages[slot], load) << slot;
}

TEST(EngineStatistics, TheValueListKeepsFiveHundredValuesUntilRead) {
  TEngineStatistics stats;
  double average = -1, peak = -1;
  // Reading an empty list overwrites both outputs with 0 rather than leaving the -1 in place.
  stats.ReadValues(&average, &peak);
  EXPECT_EQ(average, 0.0);
  EXPECT_EQ(peak, 0.0);
  for (int32_t i = 1; i <= 500; ++i)
    stats.RecordValue(i);
  // The list is full, so this value is dropped; kept, it would raise the peak to 1.0.
  stats.RecordValue(1000000);
  stats.ReadValues(&average, &peak);
  // The values 1 to 500 have a mean of 250.5, which is cut to the whole number 250 before it is
  // scaled by a millionth.
  EXPECT_DOUBLE_EQ(average, 250 * 0.000001) << "int(250.5)";
  EXPECT_DOUBLE_EQ(peak, 500 * 0.000001);
  stats.ReadValues(&average, &peak);
  EXPECT_EQ(peak, 0.0) << "the list read was emptied";
}

// Every pair a writer thread records has a load of exactly 1 %: a reader that took a pair half
// written, or a slot still being written, would see another figure.
TEST(EngineStatistics, AReaderSwapsWhileTheAudioThreadRecords) {
  auto stats = std::make_unique<TEngineStatistics>();
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int32_t i = 1; i <= 200000; ++i) {
      // Time and sample count grow by the same factor, so each pair is 1 % while its fields differ
      // from the next pair's. Mixing 10 microseconds with the 200 samples of the following pair
      // would give 0.5 %.
      stats->RecordCpu(0, 10.0f * static_cast<float>(i % 97 + 1), 100 * (i % 97 + 1));
      stats->RecordValue(7);
    }
    done.store(true);
  });
  int32_t reads = 0;
  int32_t wrong = 0;
  while (!done.load()) {
    const TLoads loads = Read(*stats, 1);
    // A read that finds no samples leaves the -1 defaults in the arrays, so only successful reads
    // are compared.
    if (loads.read == 1) {
      ++reads;
      // Mismatches are counted and checked after the join, because a fatal assertion here would
      // return while the thread is still joinable, and destroying such a std::thread ends the
      // process.
      wrong += loads.averages[0] != 1.0f || loads.peaks[0] != 1.0f;
    }
    double average = 0, peak = 0;
    stats->ReadValues(&average, &peak);
    // A peak of 0 is valid, since the list may have been empty at the swap.
    wrong += peak != 0.0 && peak != 7 * 0.000001;
  }
  audio.join();
  EXPECT_EQ(wrong, 0);
  // If the writer finishes before the loop's first pass, nothing was read yet; this last read then
  // picks up what it left.
  EXPECT_GT(reads + Read(*stats, 1).read, 0);
}

// Consecutive stamps join without a gap: each lasts 1000 samples at 0.0005 beats per sample, which
// is the 0.5 beat to the next one. The 7 keeps sample positions distinct from host times.
OTimeMapRecord Stamp(int32_t k) {
  return {1000.0 * k, 1000 * int64_t{k} + 7, 0.5 * k, 1000, 0.0005, 0};
}

TEST(EngineTimeMap, The2001stRecordOverwritesTheOldest) {
  auto map = std::make_unique<TEngineTimeMap>();
  EXPECT_TRUE(map->IsEmpty());
  EXPECT_EQ(map->OldestIndex(), -1);
  for (int32_t k = 0; k < TEngineTimeMap::KRecords; ++k)
    map->Append(Stamp(k));
  EXPECT_EQ(map->NewestIndex(), 1999);
  EXPECT_EQ(map->OldestIndex(), 0);
  map->Append(Stamp(2000));
  // The ring wraps, so the newest record sits at index 0 and the oldest moves on to index 1.
  // Indices are places in the ring, not ages.
  EXPECT_EQ(map->NewestIndex(), 0);
  EXPECT_EQ(map->OldestIndex(), 1);
  EXPECT_EQ(map->Record(0).samplePosition, Stamp(2000).samplePosition);
  EXPECT_EQ(map->BeatAtSamplePosition(Stamp(0).samplePosition), 0.0) << "record 0 is gone";
  EXPECT_DOUBLE_EQ(map->BeatAtSamplePosition(Stamp(1).samplePosition), 0.5);
  EXPECT_EQ(map->TimeMapEnd(), Stamp(2000).samplePosition + 1000);

  map->Reset();
  EXPECT_TRUE(map->IsEmpty());
  EXPECT_EQ(map->Record(5).hostTime, -1.0);
  EXPECT_EQ(map->TimeMapEnd(), 0);
}

// Serves as both hooks. It is not its own inverse, so a conversion that is left out or applied
// twice changes the result.
double Doubled(double x) {
  return 2 * x;
}

TEST(EngineTimeMap, HostTimesTurnIntoBeatsAndPositions) {
  auto map = std::make_unique<TEngineTimeMap>();
  double beat = 5;
  int64_t position = 5;
  // An empty map answers 0 for both values, whereas a time before the oldest record of a filled
  // map answers -1.
  map->BeatAtHostTime(100, 0, &beat, &position);
  EXPECT_EQ(beat, 0.0);
  EXPECT_EQ(position, 0);

  // 1000 samples at beat 10, then two records at the same host time, then 400 more.
  map->Append({1000, 50000, 10.0, 500, 0.001, 0});
  map->Append({1500, 50500, 10.5, 0, 0.001, 0});
  map->Append({1500, 60000, 20.0, 400, 0.002, 0});
  struct TCase {
    double x;
    double latency;
    double beat;
    int64_t position;
  };
  // The host time less the latency selects the record. For 1250 that is halfway from 1000 to 1500,
  // so 250 of the 500 samples and 250 * 0.001 beats are added. For 2000.9 the 500.9 past the
  // newest record become 500 samples and 1.0 beat, although that record is only 400 samples long.
  const std::vector<TCase> cases = {
      {DBL_MAX, -1000, 10.0, 50000}, // DBL_MAX is 0, then the latency
      {999, 0, -1.0, -1},            // before the oldest record
      {1250, 0, 10.25, 50250},       // between the first two
      {1300, 50, 10.25, 50250},      // the same, the latency earlier
      {1500, 0, 20.0, 60000},        // the newest of the two equal host times
      {2000.9, 0, 21.0, 60500},      // after the newest: truncated and extrapolated
  };
  for (const TCase& c : cases) {
    map->BeatAtHostTime(c.x, c.latency, &beat, &position);
    EXPECT_DOUBLE_EQ(beat, c.beat) << c.x;
    EXPECT_EQ(position, c.position) << c.x;
  }
  // Converting a double this large straight to int64_t would be undefined in C++, so the result
  // has to be limited first.
  map->BeatAtHostTime(1e300, 0, &beat, &position);
  EXPECT_EQ(position, INT64_MAX) << "a host time far ahead ends at the largest position";
  // Equal host times interpolate by 0 samples.
  auto equal = std::make_unique<TEngineTimeMap>();
  equal->Append({1000, 100, 1.0, 10, 0.1, 0});
  equal->Append({1000, 300, 2.0, 10, 0.1, 0});
  equal->Append({1200, 500, 3.0, 10, 0.1, 0});
  // The later of the two records at 1000 is chosen, and the time lies 0 past it, so its own
  // position and beat come back unchanged.
  equal->BeatAtHostTime(1000, 0, &beat, &position);
  EXPECT_EQ(position, 300);
  EXPECT_DOUBLE_EQ(beat, 2.0);

  // The hooks are static and so apply to every map; they are taken out again below, or later tests
  // in this process would get doubled times.
  TEngineTimeMap::SSetConversionHooks(&Doubled, &Doubled);
  map->BeatAtHostTime(625, 0, &beat, &position);
  EXPECT_EQ(position, 50250) << "the first hook turns 625 into 1250";
  // DBL_MAX still gives 0 with a hook installed, where doubling it would overflow to infinity.
  EXPECT_EQ(TEngineTimeMap::SToMapHostTime(DBL_MAX), 0.0);
  EXPECT_EQ(TEngineTimeMap::SFromMapHostTime(3), 6.0);
  // The offset is added to the newest record's host time of 1500 first, and the second hook then
  // converts the sum.
  EXPECT_EQ(map->HostTimeAtOffset(16), 2 * (1500.0 + 16));
  TEngineTimeMap::SSetConversionHooks(nullptr, nullptr);
  EXPECT_EQ(map->HostTimeAtOffset(16), 1516.0);
  EXPECT_EQ(equal->HostTimeAtOffset(-3), 1197.0);
}

TEST(EngineTimeMap, SamplePositionsTurnIntoBeats) {
  auto map = std::make_unique<TEngineTimeMap>();
  EXPECT_EQ(map->BeatAtSamplePosition(10), 0.0);
  map->Append({1000, 50000, 10.0, 500, 0.001, 0});
  map->Append({1500, 60000, 20.0, 400, 0.002, 0});
  // Between two records the older one runs on past its own length: 59999 is 9999 samples after
  // 50000, so 10 + 9.999. Only the newest is held to its length, 20 + 400 * 0.002 = 20.8, unlike
  // the host time query, which extrapolates.
  const std::vector<std::pair<int64_t, double>> cases = {
      {49999, 0.0},                   // before the oldest record
      {50000, 10.0},                  // on the oldest
      {50300, 10.3},                  // inside it
      {59999, 19.999}, {60100, 20.2}, // the newest, inside its length
      {60400, 20.8},                  // its end
      {90000, 20.8},                  // after it: no further than its length
  };
  for (const auto& [p, beat] : cases)
    EXPECT_NEAR(map->BeatAtSamplePosition(p), beat, 1e-9) << p;
  EXPECT_EQ(map->TimeMapEnd(), 60400);
}

// The audio side appends records whose fields all follow from one number; a reader on another
// thread checks every record and every answer it gets against that rule.
TEST(EngineTimeMap, AReaderNeverSeesTheFieldsOfTwoRecordsMixed) {
  auto map = std::make_unique<TEngineTimeMap>();
  // Appended before the thread starts, so the reader never meets an empty map.
  map->Append(Stamp(0));
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int32_t k = 1; k <= 300000; ++k)
      map->Append(Stamp(k));
    done.store(true);
  });
  int64_t checks = 0;
  while (!done.load()) {
    // The writer may append between the two calls, so this can be a later record than the index
    // was read for. The checks therefore derive k from the record itself.
    const OTimeMapRecord newest = map->Record(map->NewestIndex());
    const auto k = static_cast<int32_t>(newest.beatTime * 2);
    ASSERT_EQ(newest.hostTime, 1000.0 * k);
    ASSERT_EQ(newest.samplePosition, 1000 * int64_t{k} + 7);
    double beat = 0;
    int64_t position = 0;
    map->BeatAtHostTime(newest.hostTime - 250, 0, &beat, &position);
    // The answer is -1 when the time lies before the oldest record, as for k = 0, where -250 is
    // asked for.
    if (position != -1) {
      // For k = 10 the time 9750 lies 750 into record 9: position 9757 and beat 4.5 + 0.375 =
      // 4.875, and 4.875 * 2000 is again 9750.
      ASSERT_EQ(position - 7, static_cast<int64_t>(beat * 2000)) << k;
      ASSERT_EQ(position, 1000 * int64_t{k} + 7 - 250);
    }
    ++checks;
  }
  audio.join();
  EXPECT_GT(checks, 0);
}

using EngineTimeMapScheduler = test::SchedulerTest;

// The first domain's scheduler jumps 120 samples into a cycle: the newest record is cut there
// and a record for the rest of the buffer follows; a jump in place only changes the beat.
TEST_F(EngineTimeMapScheduler, AJumpDuringTheCalculationCutsTheNewestRecord) {
  OScheduler* const scheduler = NewTopScheduler(true);
  auto map = std::make_unique<TEngineTimeMap>();
  // With no record to cut, the update adds none.
  map->UpdateFromScheduler(scheduler, true);
  EXPECT_TRUE(map->IsEmpty());
  const double beatsPerSample = scheduler->CurrentTimeInfo().beatsPerSample;
  // Stands for the buffer processed below, with the same 256 samples, so that the event can split
  // it at sample 120.
  map->Append({1000, 0, 0.0, 256, beatsPerSample, 0});

  auto* const event = NewEvent<test::TBeatEvent>();
  event->onFire = [&] {
    scheduler->JumpToBeatTime(8);
    map->UpdateFromScheduler(scheduler, false);
    EXPECT_EQ(map->NewestIndex(), 0) << "outside the calculation nothing changes";
    // This update sees the jump to beat 8 and splits the record. The second one, after the jump to
    // 16 at the same sample, only replaces the beat of the new record and adds no third.
    map->UpdateFromScheduler(scheduler, true);
    scheduler->JumpToBeatTime(16);
    map->UpdateFromScheduler(scheduler, true);
  };
  // At 24000 samples a beat this falls on sample 120.
  event->SetBeatTime(120 / 24000.0);
  scheduler->AddBeatEvent(event);
  DomainOf().Process(256);
  // The checks inside onFire count only if the event ran, and the records below exist only then.
  ASSERT_EQ(event->fired, 1);

  ASSERT_EQ(map->NewestIndex(), 1);
  const OTimeMapRecord cut = map->Record(0);
  EXPECT_EQ(cut.length, 120);
  EXPECT_EQ(cut.offset, 0);
  const OTimeMapRecord rest = map->Record(1);
  EXPECT_EQ(rest.hostTime, 1120.0);
  EXPECT_EQ(rest.samplePosition, 120);
  EXPECT_EQ(rest.beatTime, 16.0);
  // The two lengths, 120 and 136, still add up to the buffer's 256 samples.
  EXPECT_EQ(rest.length, 136);
  EXPECT_EQ(rest.beatsPerSample, beatsPerSample);
  EXPECT_EQ(rest.offset, 120);
  map->UpdateFromScheduler(nullptr, true);
  EXPECT_EQ(map->NewestIndex(), 1);
}

// A log of the calls in order. It is global because the module functions are plain function
// pointers, so the lambdas cannot capture anything.
std::vector<int> gModuleCalls;
bool gRegisterThrows = true;

// Logs before it throws, so the failing call still shows; a negative number means that the
// registering flag was not set.
void ThrowingRegister() {
  gModuleCalls.push_back(TEngineModules::SIsRegistering() ? 2 : -2);
  if (gRegisterThrows)
    throw std::runtime_error("register failed");
}

TEST(EngineModules, RegisteringPutsItsFlagBackAlsoWhenAFunctionThrows) {
  // The list belongs to the whole process and may already hold modules, so the count is compared
  // with its value before.
  const int before = TEngineModules::SCount();
  TEngineModules::SAdd([] { gModuleCalls.push_back(1); },
                       [] { gModuleCalls.push_back(TEngineModules::SIsRegistering() ? 1 : -1); },
                       [] { gModuleCalls.push_back(3); }, nullptr);
  // A null function is skipped: attaching logs only the first module's 1 before the callback's 10,
  // and unregistering logs nothing but the callback's 13.
  TEngineModules::SAdd(
      nullptr, &ThrowingRegister, [] { gModuleCalls.push_back(4); }, nullptr);
  EXPECT_EQ(TEngineModules::SCount(), before + 2);

  TEngineModules::SAttach([] { gModuleCalls.push_back(10); });
  EXPECT_EQ(gModuleCalls, (std::vector<int>{1, 10}));
  gModuleCalls.clear();
  // The exception leaves SRegister before its callback, so 11 is missing from the log.
  EXPECT_THROW(TEngineModules::SRegister([] { gModuleCalls.push_back(11); }), std::runtime_error);
  EXPECT_EQ(gModuleCalls, (std::vector<int>{1, 2})) << "the table is not built";
  EXPECT_FALSE(TEngineModules::SIsRegistering());

  gRegisterThrows = false;
  // The callback runs with the flag set. The nested run throws and must put back the value it
  // found, true, and not simply clear it.
  TEngineModules::SRegister([] {
    gRegisterThrows = true;
    EXPECT_THROW(TEngineModules::SRegister(), std::runtime_error);
    EXPECT_TRUE(TEngineModules::SIsRegistering()) << "a nested run leaves the outer flag set";
  });
  EXPECT_FALSE(TEngineModules::SIsRegistering());
  gModuleCalls.clear();
  TEngineModules::SDetach([] { gModuleCalls.push_back(12); });
  TEngineModules::SUnregister([] { gModuleCalls.push_back(13); });
  EXPECT_EQ(gModuleCalls, (std::vector<int>{3, 4, 12, 13}));
}

using EnginePools = test::PrivateEngineTest;

TEST_F(EnginePools, TheSelectorChoosesThePoolAndStatisticsFollowIt) {
  TEnginePools pools;
  // Without pools the allocation returns null instead of failing harder.
  EXPECT_EQ(pools.Allocate(1, 100), nullptr) << "no pools yet";
  TSharedMemoryPool& first = EngineLocalPool();
  pools.Set(&first, OObject::SPool());
  // The pool may already hold blocks of the running engine memory, so the usage is compared with
  // this figure and not with 0.
  const TPoolStatistics empty = pools.Statistics(1);
  void* const block = pools.Allocate(1, 100);
  ASSERT_NE(block, nullptr);
  const TPoolStatistics taken = pools.Statistics(1);
  EXPECT_EQ(taken.capacity, first.RegionBytes());
  // The usage grows by the size of the whole block, which the pool decides, not by the 100 bytes
  // asked for.
  EXPECT_EQ(taken.used, empty.used + TSharedMemoryPool::SBlockSize(block));
  EXPECT_EQ(taken.used + taken.free, taken.capacity);
  pools.Free(1, block);
  EXPECT_EQ(pools.Statistics(1).used, empty.used);
  EXPECT_EQ(TSharedMemoryPool::SState(block).load(), TSharedMemoryPool::KFreeState);

  // Selector 0 reaches the object pool, the second argument of Set, and a block must be freed with
  // the selector it was allocated with.
  void* const object = pools.Allocate(0, 64);
  ASSERT_NE(object, nullptr);
  EXPECT_GT(pools.Statistics(0).used, 0);
  pools.Free(0, object);
  pools.Touch();
}

} // namespace
} // namespace kestrix
