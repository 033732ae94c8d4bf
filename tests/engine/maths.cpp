// The engine's maths and tables: the edge cases that decide the rounding rules, and a few
// thousand random cases of each rounding and quantisation against a Python reference that takes
// the same double steps.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/memory/maths.h"
#include "engine/messages/heap/tables.h"
#include "engine/time/asynconeshotlist.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// %a writes the double in hexadecimal, which is exact, so a value survives the trip through the
// text file and back through strtod without any decimal rounding.
std::string Hex(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

// Equal values (0 and -0 alike: the reference's integer floor has no sign of zero), or the same
// bits.
bool SameValue(double a, double b) {
  // NaN never equals itself, so only the byte comparison lets two NaNs pass, and then only with
  // the same sign and payload.
  return a == b || std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs the reference over the cases; its output lines.
std::vector<std::string> Reference(const std::vector<std::string>& cases) {
  test::TempFolder folder;
  {
    // The inner block closes the file, and so flushes it, before the reference process opens it by
    // name.
    std::ofstream input(folder / "cases.txt");
    for (const std::string& line : cases)
      input << line << '\n';
  }
  std::string output;
  // An EXPECT, because gtest's ASSERT macros return void and this function returns a value. A
  // failed run therefore carries on with whatever output there is, and the callers check the
  // number of lines.
  EXPECT_EQ(test::RunProgram({"/usr/bin/python3.11",
                              KESTRIX_SOURCE_DIR "/tests/engine/reference/maths.py",
                              folder / "cases.txt"},
                             &output),
            0)
      << output;
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

TEST(Maths, RoundingEdgeCases) {
  // One step of the beat grid. Half a step is a tie, and the first two checks want it to go away
  // from zero: 0.5 steps to 1, -0.5 steps to -1.
  constexpr double step = 1 / KBeatGrid;
  EXPECT_EQ(RoundToBeatGrid(0.5 / KBeatGrid), step);
  EXPECT_EQ(RoundToBeatGrid(-0.5 / KBeatGrid), -step);
  // The marker values stand outside the grid and must come back unchanged, or later comparisons
  // with them would fail.
  for (const double marker : {KBeatMarkerMax, KBeatMarkerUnset, -KBeatMarkerUnset})
    EXPECT_EQ(RoundToBeatGrid(marker), marker);
  EXPECT_TRUE(std::isnan(RoundToBeatGrid(std::nan(""))));
  // A value a hair below a grid line counts as lying on it: a plain floor would take 1.0 - 1e-8
  // down to 0.75.
  EXPECT_EQ(Quantize(1.0 - 1e-8, 0.25, KQuantizeDown), 1.0);
  // -0.3 / 0.25 is -1.2, which gives -1 step both to the nearest and toward zero; a floor would
  // give -2 steps, or -0.5.
  EXPECT_EQ(Quantize(-0.3, 0.25, KQuantizeNearest), -0.25);
  EXPECT_EQ(Quantize(-0.3, 0.25, KQuantizeTowardZero), -0.25);
  // A grid of zero returns the value as it is, so there is no division by zero to spoil the
  // result.
  EXPECT_EQ(Quantize(5, 0, KQuantizeNearest), 5);
  // A kind of 7 yields the marker KBeatMarkerMax, whereas RoundToMultiple below answers a kind of
  // 9 with its input.
  EXPECT_EQ(Quantize(5, 1, 7), KBeatMarkerMax);
  // -2 lies halfway between -4 and 0 and goes away from zero, as 2 does to 4.
  EXPECT_EQ(RoundToMultiple(-2, 4, KRoundNearest), -4);
  EXPECT_EQ(RoundToMultiple(2, 4, KRoundNearest), 4);
  EXPECT_EQ(RoundToMultiple(-5, 4, 9), -5);
  // Integer division truncates, so -5 / 4 * 4 would be -4; the floor has to be -8, while an exact
  // multiple such as -4 stays put.
  EXPECT_EQ(FloorToMultiple(-5, 4), -8);
  EXPECT_EQ(FloorToMultiple(-4, 4), -4);
  // 1e300 fits no 64-bit integer, so a floor that went through an integer cast could not return
  // it.
  EXPECT_EQ(FloorDouble(1e300), 1e300);
  EXPECT_EQ(FloorDouble(-0.5), -1);
  EXPECT_EQ(CeilDouble(-0.5), 0);
  // 3e9 is above the largest int32_t, 2147483647, and is reported as KInvalidInt32 instead of
  // being wrapped.
  EXPECT_EQ(FloorDoubleToInt32(3e9), KInvalidInt32);
  EXPECT_EQ(CeilDoubleToInt32(-2.5), -2);
  // Two consecutive numbers share no factor, so the true result is their product, about 2^80. It
  // does not fit 64 bits, and the largest value stands for the overflow.
  EXPECT_EQ(LeastCommonMultiple(uint64_t{1} << 40, (uint64_t{1} << 40) + 1),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(LeastCommonMultiple(4, 6), 12u);
  EXPECT_EQ(GreatestCommonDivisor(12, 18), 6u);
  EXPECT_EQ(NextPowerOfTwo(0), 1);
  EXPECT_EQ(NextPowerOfTwo(5), 8);
  EXPECT_EQ(NextPowerOfTwo(8), 8);
  // 3 is equally far from 2 and 4, and the upper one is taken.
  EXPECT_EQ(NearestPowerOfTwo(3.0), 4.0);
  // The remainder takes the sign of the divisor, unlike std::fmod, which takes that of the
  // dividend: -1 over 3 gives 2, and 1 over -3 gives -2.
  EXPECT_EQ(PositiveFmod(-1, 3), 2);
  EXPECT_EQ(PositiveFmod(1.0, -3.0), -2.0);
  // The range from 1 to 3 is 2 wide, so 5.5 comes back by two widths to 1.5.
  EXPECT_EQ(WrapToRange(5.5, 1, 3), 1.5);
  EXPECT_EQ(MapLinearRounded(0.5, 0, 1, 0, 5), 3);
  EXPECT_EQ(RateFactor(6), 2);
  EXPECT_EQ(RateFactor(-1), 4);
  // 120 beats a minute is half a second a beat, which is 24000 samples at 48000 a second.
  EXPECT_EQ(SamplesForBeats(48000, 120, 1), 24000);
}

TEST(Maths, UnitsInTheLastPlaceAroundZeroAndOne) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The two zeros differ in their sign bit but count as one point, which is why the distance from
  // tiny to -tiny is 2 and not 3.
  EXPECT_EQ(UlpDistance(0.0, -0.0), 0);
  EXPECT_EQ(UlpDistance(tiny, -tiny), 2);
  // The gap above 1.0 is twice as wide as the one below it, yet both neighbours are one step away.
  EXPECT_EQ(UlpDistance(1.0, std::nextafter(1.0, 2.0)), 1);
  EXPECT_EQ(UlpDistance(1.0, std::nextafter(1.0, 0.0)), 1);
  EXPECT_EQ(UlpDistance(-1.0, std::nextafter(-1.0, 0.0)), 1);
  EXPECT_EQ(UlpDistance(1.0f, std::nextafter(1.0f, 2.0f)), 1);
  EXPECT_EQ(UlpDistance(-0.0f, std::numeric_limits<float>::denorm_min()), 1);
  // The limit is exclusive: a distance of 1 passes under a limit of 2 and fails under a limit of
  // 1.
  EXPECT_TRUE(NearlyEqual(1.0, std::nextafter(1.0, 2.0), 2));
  EXPECT_FALSE(NearlyEqual(1.0, std::nextafter(1.0, 2.0), 1));
  EXPECT_FALSE(NearlyEqual(-1.0f, 1.0f, 1000));
  // The count of doubles between the infinities exceeds the largest int64_t, so the distance stops
  // at that maximum instead of wrapping to a negative number.
  EXPECT_EQ(UlpDistance(std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::max());
}

TEST(Maths, RoundingAndQuantisationMatchTheReference) {
  // The fixed seed repeats the same cases on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 random(52);
  std::uniform_real_distribution<double> position(-100, 100);
  const double grids[] = {0.25, 1.0 / 3, 0.1, 1.5, 4, 1.0 / 6};
  const double swings[] = {0, 0.1, 0.33, -0.2, 0.5};
  const double divisors[] = {0.75, -0.75, 3, -3, 7.5};
  std::vector<std::string> cases;
  // Holds our side of the comparison, index for index with cases. The lambdas run only after the
  // reference has answered, so they capture by value: the loop's variables are gone by then.
  std::vector<std::function<std::string()>> ours;
  for (int32_t i = 0; i < 3000; ++i) {
    // At i = 0, 6, 12 this value is rounded onto the grid; at i = 3, 9, 15 half a step is added as
    // well, which yields the ties that uniform draws would hardly ever hit.
    const double a = position(random);
    // Every third value lies on or half a step off the beat grid.
    const double x = i % 3 == 0 ? (std::round(a * KBeatGrid) + (i % 2 ? 0.5 : 0)) / KBeatGrid : a;
    const double b = grids[random() % 6];
    const auto kind = static_cast<int32_t>(random() % 5);
    const double swing = swings[random() % 5];
    const double divisor = divisors[random() % 5];
    // The cast comes before the subtraction; in unsigned arithmetic a draw below 1000 would wrap.
    // The range is -1000 to 1000, and m below is 1 to 20, never zero.
    const auto n = static_cast<int64_t>(random() % 2001) - 1000;
    const auto m = static_cast<int64_t>(random() % 20) + 1;
    const auto roundKind = static_cast<int32_t>(random() % 4);
    cases.push_back("grid " + Hex(x));
    ours.push_back([x] { return Hex(RoundToBeatGrid(x)); });
    cases.push_back("quantize " + Hex(x) + " " + Hex(b) + " " + std::to_string(kind));
    ours.push_back([=] { return Hex(Quantize(x, b, kind)); });
    cases.push_back("swing " + Hex(x) + " " + Hex(b) + " " + std::to_string(kind) + " " +
                    Hex(swing));
    ours.push_back([=] { return Hex(QuantizeSwing(x, b, kind, swing)); });
    cases.push_back("fmod " + Hex(x) + " " + Hex(divisor));
    ours.push_back([=] { return Hex(PositiveFmod(x, divisor)); });
    cases.push_back("multiple " + std::to_string(n) + " " + std::to_string(m) + " " +
                    std::to_string(roundKind));
    ours.push_back([=] { return std::to_string(RoundToMultiple(n, m, roundKind)); });
    cases.push_back("map " + Hex(x) + " " + Hex(-100.0) + " " + Hex(100.0) + " " + Hex(0.0) + " " +
                    Hex(11.0));
    ours.push_back([=] { return std::to_string(MapLinearRounded(x, -100, 100, 0, 11)); });
  }
  // One process answers the whole batch of 18000 lines, six for each of 3000 turns, rather than
  // starting an interpreter per case.
  const std::vector<std::string> expected = Reference(cases);
  // Fatal, because the loop below indexes expected by the case number.
  ASSERT_EQ(expected.size(), cases.size());
  int32_t failures = 0;
  for (size_t i = 0; i < cases.size() && failures < 10; ++i) {
    const std::string got = ours[i]();
    // rfind with position 0 tests for a prefix. Integers compare as text; doubles are parsed
    // first, since one value can be spelled in two ways, such as 0x1.8p+0 and
    // 0x1.8000000000000p+0.
    const bool integer = cases[i].rfind("multiple", 0) == 0 || cases[i].rfind("map", 0) == 0;
    const bool same = integer ? got == expected[i]
                              : SameValue(std::strtod(got.c_str(), nullptr),
                                          std::strtod(expected[i].c_str(), nullptr));
    if (!same) {
      ADD_FAILURE() << cases[i] << ": " << got << " vs " << expected[i];
      ++failures;
    }
  }
}

TEST(Maths, NoiseAndDeterministicRandomMatchTheReference) {
  const TEngineTables& tables = AcquireEngineTables();
  const std::vector<std::string> noise = Reference({"noise"});
  ASSERT_EQ(noise.size(), static_cast<size_t>(KNoiseTableSize));
  for (int32_t i = 0; i < KNoiseTableSize; ++i) {
    uint32_t bits = 0;
    // Copies the entry's four bytes into an integer, so that the comparison is exact to the bit
    // and no float formatting is involved.
    std::memcpy(&bits, &tables.noise[i], 4);
    ASSERT_EQ(std::to_string(bits), noise[static_cast<size_t>(i)]) << i;
  }
  // The mode and the seed are set before the first draw; the values are compared by position, so
  // one extra draw in between would shift the rest of the sequence.
  SetDeterministicRandom(true);
  ResetDeterministicRandomSeed();
  const std::vector<std::string> sequence = Reference({"random 100"});
  ASSERT_EQ(sequence.size(), 100u);
  for (const std::string& value : sequence)
    EXPECT_EQ(std::to_string(NextEngineRandom()), value);
  SetDeterministicRandom(false);
  ReleaseEngineTables();
}

TEST(Maths, TablesAreBuiltOnceWhenManyThreadsAskFirst) {
  // Sized before the threads start: they write to separate elements of a vector that no longer
  // grows, so no lock is needed, and the joins below make the writes visible here.
  std::vector<const TEngineTables*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &AcquireEngineTables(); });
  for (std::thread& thread : threads)
    thread.join();
  for (const TEngineTables* tables : seen)
    EXPECT_EQ(tables, seen[0]);
  const TEngineTables& tables = *seen[0];
  // Sixty entries make one octave around index 1200, so entry i is 2^((i - 1200) / 60): 1260 gives
  // 2, and 0 gives 2^-20.
  EXPECT_EQ(tables.exponential[1200], 1.0f);
  EXPECT_EQ(tables.exponential[1260], 2.0f);
  EXPECT_EQ(tables.exponential[0], std::ldexp(1.0f, -20));
  // A difference entry is the step to the next value, which spares a subtraction when
  // interpolating.
  EXPECT_EQ(tables.exponentialDifference[1259],
            tables.exponential[1260] - tables.exponential[1259]);
  EXPECT_EQ(tables.powerOfTwo->Count(), 32771);
  EXPECT_EQ(tables.powerOfTwo->Values()[16384], 1.0f);
  EXPECT_EQ(tables.powerOfTwo->Scale(), 512.0f);
  // Entry 0 is the note number of 1 Hz, counted from 440 Hz as note 69: about -36.38.
  EXPECT_NEAR(tables.frequencyToNote->Values()[0], 69 - 12 * std::log2(440.0), 1e-4);
  ReleaseEngineTables();
  EXPECT_EQ(AcquireExponentialTables().exponential[1260], 2.0f);
  ReleaseExponentialTables();
}

TEST(Maths, WaveformTablesHoldOnePeriodAndAGuard) {
  const TWaveformTables& waves = AcquireWaveformTables();
  // A period is 512 entries long, and entry 512 repeats entry 0, so that interpolating from the
  // last entry can read one further without wrapping.
  const struct {
    const float* table;
    int32_t index;
    float value;
  } cases[] = {
      {waves.sine, 0, 0.0f},        {waves.sine, 128, 1.0f},       {waves.square, 255, 1.0f},
      {waves.square, 256, -1.0f},   {waves.square, 512, 1.0f},     {waves.triangle, 0, -1.0f},
      {waves.triangle, 128, 0.0f},  {waves.triangle, 256, 1.0f},   {waves.triangle, 512, -1.0f},
      {waves.fallingSaw, 0, 1.0f},  {waves.fallingSaw, 512, 1.0f}, {waves.risingSaw, 0, -1.0f},
      {waves.risingSaw, 512, -1.0f}};
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(c.table[c.index], c.value) << c.index;
  // The saws move by 2 / 511 an entry, so the falling one is at about -0.996 here.
  EXPECT_NEAR(waves.fallingSaw[510], 1.0f - 510 * 2.0f / 511, 1e-6);
  EXPECT_NEAR(waves.risingSaw[510], 510 * 2.0f / 511 - 1.0f, 1e-6);
  // One more step would reach -1, but entry 511 already holds the value the saw restarts from, as
  // the guard does; the rising saw mirrors this.
  EXPECT_EQ(waves.fallingSaw[511], 1.0f);
  EXPECT_EQ(waves.risingSaw[511], -1.0f);
  ReleaseWaveformTables();
  float ramp[8];
  // Five points climb from -1 to 1 in steps of 0.5, and the three entries left over hold the end
  // value 1.
  FillRisingRamp(ramp, 8, 5);
  EXPECT_FLOAT_EQ(ramp[0], -1.0f);
  EXPECT_FLOAT_EQ(ramp[2], 0.0f);
  EXPECT_FLOAT_EQ(ramp[4], 1.0f);
  EXPECT_FLOAT_EQ(ramp[7], 1.0f);
}

TEST(Maths, AOneShotListRunsPastAnEntryThatUnlinksItselfAndGivesTheCursorBackOnThrow) {
  TAsyncOneShotList list;
  std::vector<int> calls;
  struct TContext {
    TAsyncOneShotList* list;
    std::vector<int>* calls;
    int id;
    bool unlink;
    bool raise;
  };
  TContext contexts[] = {{&list, &calls, 1, false, false},
                         {&list, &calls, 2, true, false},
                         {&list, &calls, 3, false, false}};
  TAsyncOneShotEntry entries[3];
  for (int i = 0; i < 3; ++i) {
    // The callback reads its flags through the context pointer, so changing raise between runs
    // takes effect without adding the entry again.
    entries[i].callback = {&contexts[i], [](void* user, TAsyncOneShotEntry* entry) {
                             auto* const context = static_cast<TContext*>(user);
                             context->calls->push_back(context->id);
                             // The entry leaves the list while Run is still on it; the third call
                             // shows that the walk does not depend on this entry's links
                             // afterwards.
                             if (context->unlink)
                               context->list->Remove(entry);
                             if (context->raise)
                               throw std::runtime_error("callback");
                           }};
    list.Add(&entries[i]);
  }
  list.Run();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list.First(), &entries[0]);
  EXPECT_EQ(entries[0].next, &entries[2]);
  calls.clear();
  contexts[0].raise = true;
  // The id is recorded before the throw, so calls holds 1, and the entry behind it is not reached.
  EXPECT_THROW(list.Run(), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<int>{1}));
  contexts[0].raise = false;
  calls.clear();
  // The run after the throw starts from the head again, and the added entries are still linked: 1
  // and 3, without the 2 that removed itself.
  list.Run();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

// An entry that appends its id to a shared record when it runs, and may throw.
struct TRecordingEntry {
  TAsyncOneShotEntry entry;
  std::vector<int>* order = nullptr;
  int id = 0;
  bool raise = false;

  // Stores this in the callback, so the object must not be copied or moved between Set and the
  // last run.
  void Set(std::vector<int>* record, int number) {
    order = record;
    id = number;
    entry.callback = {this, [](void* user, TAsyncOneShotEntry*) {
                        auto* const self = static_cast<TRecordingEntry*>(user);
                        self->order->push_back(self->id);
                        if (self->raise)
                          throw std::runtime_error("posted");
                      }};
  }
};

TEST(OneShotList, PostedFromFourThreadsAndRunOnceOnOne) {
  constexpr int KThreads = 4;
  constexpr int KPerThread = 500;
  std::vector<TAsyncOneShotEntry> entries(KThreads * KPerThread);
  // One counter per entry. Only this thread calls Run, so plain integers are enough even though
  // four threads post.
  std::vector<int> runs(entries.size());
  TAsyncOneShotList list;
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].callback = {&runs[i],
                           [](void* user, TAsyncOneShotEntry*) { ++*static_cast<int*>(user); }};

  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < KThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < KPerThread; ++i) {
        list.Post(&entries[t * KPerThread + i]);
        // Counted after Post returns, so a total of 2000 means that the list has been handed every
        // entry.
        posted.fetch_add(1);
      }
    });
  }
  // Runs while the other threads still post, which is the overlap under test.
  while (posted.load() < static_cast<int>(entries.size()))
    list.Run();
  for (std::thread& thread : threads)
    thread.join();
  // Entries posted after the loop's last Run may still be waiting when the count is complete; this
  // run takes them, and the next would expose an entry that runs twice.
  list.Run();
  list.Run();
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(runs[i], 1) << i;
    EXPECT_FALSE(list.Holds(&entries[i]));
  }
}

TEST(OneShotList, PostedEntriesRunOnceBeforeTheAddedOnesAndComeOutWhereverTheyAre) {
  std::vector<int> order;
  TRecordingEntry entries[6];
  TAsyncOneShotList list;
  for (int i = 0; i < 6; ++i)
    entries[i].Set(&order, i);
  // The two added entries go in first, yet the posted ones must run before them.
  list.Add(&entries[4].entry);
  list.Add(&entries[5].entry);
  for (int i = 0; i < 4; ++i)
    list.Post(&entries[i].entry);
  EXPECT_TRUE(list.Holds(&entries[2].entry));
  list.Remove(&entries[3].entry); // the top of the posted stack
  list.Remove(&entries[1].entry); // in the middle
  list.Remove(&entries[1].entry); // no longer held: nothing
  EXPECT_FALSE(list.Holds(&entries[1].entry));
  // The posted stack was 3, 2, 1, 0 from the top; without 3 and 1 it runs 2, then 0.
  list.Run();
  EXPECT_EQ(order, (std::vector<int>{2, 0, 4, 5})) << "last posted first, then the added ones";
  order.clear();
  // Posted entries are spent after one run, while added ones stay until they are removed.
  list.Run();
  EXPECT_EQ(order, (std::vector<int>{4, 5}));
  list.Remove(&entries[4].entry);
  list.Remove(&entries[5].entry);
}

TEST(OneShotList, APostedEntryThatThrowsLeavesTheOthersPostedInTheirOrder) {
  std::vector<int> order;
  TRecordingEntry entries[4];
  TAsyncOneShotList list;
  for (int i = 0; i < 4; ++i) {
    entries[i].Set(&order, i);
    list.Post(&entries[i].entry);
  }
  // Entry 3 runs first, being the last posted, so the throw comes second and leaves 1 and 0
  // waiting.
  entries[2].raise = true;
  EXPECT_THROW(list.Run(), std::runtime_error);
  EXPECT_EQ(order, (std::vector<int>{3, 2}));
  // The entry that threw counts as run: it is no longer held and does not come back in the next
  // run.
  EXPECT_FALSE(list.Holds(&entries[2].entry));
  order.clear();
  list.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
  EXPECT_FALSE(list.Holds(&entries[0].entry));
}

TEST(Maths, AlignedBlocksOfARecordedSizeAreSixteenAligned) {
  TInt32Record size;
  // 100 is no multiple of 16, so the alignment checked below cannot come from the size itself.
  size.Set(100);
  void* const block = AllocateAligned16(size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  FreeAligned16(block);
}

} // namespace
} // namespace kestrix
