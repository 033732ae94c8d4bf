// Time signatures, placed signatures, the signature record, the time-info helpers and the launch
// quantisation lengths.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "engine/time/launchquantization.h"
#include "engine/time/timesignature.h"

namespace kestrix {
namespace {

TEST(TimeSignature, IndicesValidityAndBarLengths) {
  EXPECT_EQ(OTimeSignature(7, 8).Index(), 303);
  EXPECT_EQ(OTimeSignature::SFromIndex(303), OTimeSignature(7, 8));
  EXPECT_EQ(OTimeSignature().Index(), OTimeSignature::KIndexOf44);
  // An index outside the table yields a signature whose numerator is KInvalidInt32, so a caller
  // can detect the bad index from the result.
  EXPECT_EQ(OTimeSignature::SFromIndex(-1).Numerator(), KInvalidInt32);
  const struct {
    int32_t numerator;
    int32_t denominator;
    bool valid;
  } cases[] = {{3, 16, true},  {3, 32, false}, {0, 4, false},
               {100, 4, true}, {5, 3, false},  {1, 1, true}};
  for (const auto& c : cases) {
    const OTimeSignature signature(c.numerator, c.denominator);
    EXPECT_EQ(signature.IsValid(), c.valid) << c.numerator << "/" << c.denominator;
    // Being valid and having an index are separate: 100/4 is a valid signature, yet like the
    // invalid ones it gives KInvalidInt32, so a valid signature cannot always be stored by index.
    if (!c.valid || c.numerator > 99) {
      EXPECT_EQ(signature.Index(), KInvalidInt32) << c.numerator << "/" << c.denominator;
    }
  }
  // Lengths are in quarter-note beats: 6 * 4 / 8 = 3.
  EXPECT_EQ(OTimeSignature(6, 8).BarLength(), 3.0);
  EXPECT_TRUE(OTimeSignature(3, 4).IsBefore(OTimeSignature(4, 4)));
  // A zero denominator still has a defined order: 3/0 sorts before even 1/16.
  EXPECT_TRUE(OTimeSignature(3, 0).IsBefore(OTimeSignature(1, 16)));
  EXPECT_FALSE(OTimeSignature(3, 4).IsBefore(OTimeSignature(3, 0)));
}

TEST(TimeSignature, APlacedSignatureAdvancesByWholeBars) {
  OPlacedTimeSignature placed(OTimeSignature(), 0, 0);
  // With 4-beat bars from 0, two whole bars fit before 9.5, so the origin moves to 8 and the count
  // rises by 2.
  placed.AdvanceTo(9.5);
  EXPECT_EQ(placed.Origin(), 8.0);
  EXPECT_EQ(placed.BarCount(), 2);
  // BarsAt counts a bar already begun: 9.5 / 4 rounds up to 3, while 8.0 sits exactly on a bar
  // line and stays at 2.
  EXPECT_EQ(OPlacedTimeSignature(OTimeSignature(), 0, 0).BarsAt(9.5), 3);
  EXPECT_EQ(OPlacedTimeSignature(OTimeSignature(), 0, 0).BarsAt(8.0), 2);
  EXPECT_EQ(OPlacedTimeSignature(OTimeSignature(), -3, 0).Origin(), 0.0);
  EXPECT_EQ(placed.QuantizeToBars(9.5, KQuantizeUp), 12.0);

  // Bars of 3 beats from 0: moving from 10 to 5 keeps the distance from the bar at 9, or aligns 5
  // down to its bar at 3.
  for (const bool keep : {true, false}) {
    OPlacedTimeSignature moved(OTimeSignature(3, 4), 0, 5);
    // Beat 10 is 1 past the bar at 9, so keeping the distance puts the origin at 5 - 1 = 4. Either
    // way the earlier count of 5 restarts at 0.
    moved.SetOrigin(10, 5, keep, true);
    EXPECT_EQ(moved.Origin(), keep ? 4.0 : 3.0);
    EXPECT_EQ(moved.BarCount(), 0);
  }
  OPlacedTimeSignature unmoved(OTimeSignature(3, 4), 2, 5);
  // The position moved from, 1.0, lies before the origin at 2, and both origin and count stay as
  // they were.
  unmoved.SetOrigin(1.0, 7.5, false, true);
  EXPECT_EQ(unmoved.Origin(), 2.0);
  EXPECT_EQ(unmoved.BarCount(), 5);
}

TEST(TimeSignature, ARecordNeverQuantisesBeyondItsLimit) {
  OTimeSignatureRecord record;
  EXPECT_EQ(record.Quantize(10.6, 1, KQuantizeUp), 11.0);
  record.limit = 10;
  for (const double a : {9.2, 10.0, 10.6, 55.0})
    EXPECT_LE(record.Quantize(a, 1, KQuantizeUp), 10.0) << a;
  // The loop above only bounds the results from above; this pins the exact value reached by
  // rounding up to the limit itself.
  EXPECT_EQ(record.Quantize(9.2, 1, KQuantizeUp), 10.0);
}

// At 120 beats per minute a beat lasts half a second, hence 48000 / 2 = 24000 samples. The two
// rate fields are reciprocals and must change together. Sample 1000 is anchored to beat 4.
OTimeInfo PlayingAt120() {
  OTimeInfo info;
  InitTimeInfo(info);
  info.sampleRate = 48000;
  info.effectiveTempo = 120;
  info.samplesPerBeat = 24000;
  info.beatsPerSample = 1.0 / 24000;
  info.samplePositionAtLastChange = 1000;
  info.beatTimeAtLastChange = 4;
  info.playing = 1;
  return info;
}

TEST(TimeSignature, TimeInfoHelpersOnHandMadeRecords) {
  OTimeInfo initial;
  InitTimeInfo(initial);
  EXPECT_EQ(initial.signature.numerator, 4);
  EXPECT_EQ(initial.beatTimeAtLastChange, DBL_MAX);
  EXPECT_EQ(initial.samplePositionAtLastChange, INT32_MIN);

  OTimeInfo info = PlayingAt120();
  // (25000 - 1000) / 24000 is one beat past the anchor at 4.
  EXPECT_EQ(BeatAtSamplePosition(info, 25000), 5.0);
  EXPECT_EQ(SamplePositionOfBeat(info, 5.0), 25000);
  // A beat falling between two samples maps to the later one, even when it is only a tiny fraction
  // past 25000.
  EXPECT_EQ(SamplePositionOfBeat(info, 5.0 + 1e-9), 25001);
  EXPECT_EQ(BeatsInSeconds(info, 1.5), 3.0);
  info.songBeatTime = 9.5;
  info.runningBeatTime = 20;
  EXPECT_EQ(BarStartOfSongBeat(info), 8.0);
  EXPECT_EQ(CurrentBeat(info), 9.5);
  // Stopping switches CurrentBeat from the song's beat to the running beat.
  info.playing = 0;
  EXPECT_EQ(CurrentBeat(info), 20.0);

  OTimeInfo a = PlayingAt120();
  OTimeInfo b = PlayingAt120();
  a.samplePosition = 5000;
  b.samplePosition = 5064;
  a.inputLatency = 128;
  a.outputLatency = 64;
  EXPECT_FALSE(IsSameMusicalPosition(a, false, b, false));
  // The positions are 64 samples apart; the flag after a record brings that record's latencies
  // into the comparison, which closes the gap here.
  EXPECT_TRUE(IsSameMusicalPosition(a, true, b, false));
}

TEST(TimeSignature, ALoopWrapIsSeenWithinTwoSamples) {
  OTimeInfo previous = PlayingAt120();
  OTimeInfo current = PlayingAt120();
  current.loopOn = 1;
  current.loopStart = 4;
  current.loopLength = 8;
  // The loop runs from 4 to 4 + 8 = 12. The tolerance applies to each end separately: 1.8 samples
  // off at both ends still wraps, but 3 samples off at either end does not.
  const double twoSamples = 2.0 / 24000;
  const struct {
    double before;
    double after;
    bool wraps;
  } cases[] = {{12.0, 4.0, true},
               {12.0 - twoSamples * 0.9, 4.0 + twoSamples * 0.9, true},
               {12.0 - twoSamples * 1.5, 4.0, false},
               {12.0, 4.0 + twoSamples * 1.5, false},
               {8.0, 8.001, false}};
  for (const auto& c : cases) {
    previous.songBeatTime = c.before;
    current.songBeatTime = c.after;
    EXPECT_EQ(IsLoopWrap(previous, current), c.wraps) << c.before << " " << c.after;
  }
  // The same step from 12 to 4 wrapped in the first case, so only the stopped state makes the
  // difference here.
  current.playing = 0;
  previous.songBeatTime = 12;
  current.songBeatTime = 4;
  EXPECT_FALSE(IsLoopWrap(previous, current));
}

TEST(TimeSignature, CopyingChangesTakesChangedFieldsAndNeverANaN) {
  OTimeInfo previous = PlayingAt120();
  OTimeInfo current = previous;
  current.effectiveTempo = 90;
  current.signature.origin = 16;
  // NaN compares unequal to everything, so a plain difference check would copy it; the target must
  // keep its 7 instead.
  current.songBeatTime = std::nan("");
  previous.songBeatTime = 3;
  OTimeInfo target;
  InitTimeInfo(target);
  target.songBeatTime = 7;
  CopyTimeInfoChanges(current, previous, target);
  EXPECT_EQ(target.effectiveTempo, 90.0f);
  EXPECT_EQ(target.signature.origin, 16.0);
  EXPECT_EQ(target.songBeatTime, 7.0);
  // The rate is 48000 in both current and previous, so it counts as unchanged and the target keeps
  // its initial 0.
  EXPECT_EQ(target.sampleRate, 0);
}

TEST(LaunchQuantization, LengthsByIndexAndSignature) {
  const struct {
    OTimeSignature signature;
    int32_t index;
    double beats;
  } cases[] = {{{4, 4}, 1, 32},       {{4, 4}, 4, 4},        {{6, 8}, 4, 3},
               {{6, 8}, 2, 12},       {{7, 16}, 4, 1.75},    {{4, 4}, 0, 0},
               {{4, 4}, 14, 0},       {{4, 4}, 6, 4.0 / 3},  {{4, 4}, 8, 2.0 / 3},
               {{4, 4}, 10, 1.0 / 3}, {{4, 4}, 12, 1.0 / 6}, {{3, 4}, 13, 0.125}};
  // The comparison is exact, so thirds such as 4.0 / 3 must come out as the very same double.
  // Indices 0 and 14 give a length of 0.
  for (const auto& c : cases)
    EXPECT_EQ(QuantizationBeats(c.signature, c.index), c.beats) << c.index;
  EXPECT_EQ(BarLengthInBeats({6, 8}), 3.0);
}

} // namespace
} // namespace kestrix
