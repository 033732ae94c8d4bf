// Musical metre and the helpers that read a scheduler's time info.
//
//   OTimeSignature sixEight(6, 8);
//   sixEight.BarLength();                                // 3 beats
//   OPlacedTimeSignature placed(OTimeSignature(), 0, 0);
//   placed.AdvanceTo(9.5);                               // origin 8, 2 more bars
//
// A time signature is valid when its numerator is positive and its denominator a power of two
// from 1 to 16. Its compact index is (numerator - 1) + log2(denominator) x 99 for numerators 1..99
// (4/4 is 201); any other signature has the invalid index 0x80000000. Beat results are rounded
// to the beat grid (engine/memory/maths.h).
//
// Thread-safety: value types; the helpers are pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/memory/maths.h"

namespace kestrix {

class OTimeSignature {
public:
  static constexpr int32_t KIndexOf44 = 201;

  OTimeSignature() = default;
  OTimeSignature(int32_t numerator, int32_t denominator)
      : mNumerator(numerator), mDenominator(denominator) {}
  // The signature of an index (both parts 0x80000000 for a negative index).
  static OTimeSignature SFromIndex(int32_t index);

  void Set(int32_t numerator, int32_t denominator) {
    mNumerator = numerator;
    mDenominator = denominator;
  }
  int32_t Numerator() const { return mNumerator; }
  int32_t Denominator() const { return mDenominator; }
  bool operator==(const OTimeSignature& other) const = default;
  // True when the other's numerator / denominator is larger; a denominator of 0 comes first.
  bool IsBefore(const OTimeSignature& other) const;

  bool IsValid() const { return IsNumeratorValid() && IsDenominatorValid(); }
  bool IsNumeratorValid() const { return mNumerator > 0; }
  bool IsDenominatorValid() const;
  // The compact index, 0x80000000 when invalid or the numerator is above 99.
  int32_t Index() const;
  static bool SIsIndexValid(int32_t index) { return index >= 0; }
  // RoundToBeatGrid(numerator / denominator x 4).
  double BarLength() const { return SBarLength(mNumerator, mDenominator); }
  static double SBarLength(int32_t numerator, int32_t denominator);

private:
  int32_t mNumerator = 4;
  int32_t mDenominator = 4;
};

// A time signature whose bars start at an origin beat, with a count of bars passed.
class OPlacedTimeSignature {
public:
  OPlacedTimeSignature() = default;
  OPlacedTimeSignature(const OTimeSignature& signature, double origin, int32_t barCount)
      : mNumerator(signature.Numerator()), mDenominator(signature.Denominator()), mOrigin(origin),
        mBarCount(barCount) {}
  OPlacedTimeSignature(int32_t index, double origin, int32_t barCount)
      : OPlacedTimeSignature(OTimeSignature::SFromIndex(index), origin, barCount) {}

  OTimeSignature Signature() const { return {mNumerator, mDenominator}; }
  // The origin; a negative one reads as 0.
  double Origin() const { return mOrigin < 0 ? 0 : mOrigin; }
  int32_t BarCount() const { return mBarCount; }
  // Numerator, denominator and origin equal.
  bool operator==(const OPlacedTimeSignature& other) const;
  bool IsBefore(const OPlacedTimeSignature& other) const { return mOrigin < other.mOrigin; }
  bool EqualsIgnoringBarCount(const OPlacedTimeSignature& other) const;

  // Moves the origin from a to b (only when a > b), aligned to a bar as the flags say; the bar
  // count starts again at 0.
  void SetOrigin(double a, double b, bool keep, bool align);
  // Moves the origin to the bar at or before x and counts the bars passed.
  void AdvanceTo(double x);
  // The bars from the origin to x.
  int32_t BarsAt(double x) const;
  // x quantised to bars by kind.
  double QuantizeToBars(double x, int32_t kind) const;

private:
  int32_t mNumerator = 4;
  int32_t mDenominator = 4;
  double mOrigin = 0;
  int32_t mBarCount = 0;
};

// The 32-byte signature record the engine domains keep.
struct OTimeSignatureRecord {
  int32_t numerator = 4;
  int32_t denominator = 4;
  double origin = 0;
  int32_t barCount = 0;
  double limit = KBeatMarkerMax;

  OTimeSignatureRecord() = default;
  OTimeSignatureRecord(const OTimeSignature& signature, double origin, int32_t barCount)
      : numerator(signature.Numerator()), denominator(signature.Denominator()), origin(origin),
        barCount(barCount) {}
  bool operator==(const OTimeSignatureRecord& other) const = default;
  // RoundToBeatGrid(QuantizeFrom(a, origin, g, kind)), never beyond the limit when one is set.
  double Quantize(double a, double g, int32_t kind) const;
};
static_assert(sizeof(OTimeSignatureRecord) == 32);
static_assert(offsetof(OTimeSignatureRecord, origin) == 8);
static_assert(offsetof(OTimeSignatureRecord, limit) == 24);

// The time info of a scheduler (one current and one previous copy each).
struct OTimeInfo {
  int32_t sampleRate;
  float latencies[3];
  int32_t inputLatency;
  int32_t outputLatency;
  float baseTempo;
  float effectiveTempo;
  double samplesPerBeat;
  double beatsPerSample;
  OTimeSignatureRecord signature;
  uint8_t loopOn;
  double loopStart;
  double loopLength;
  uint8_t playing;
  double songBeatTime;
  double secondSongBeatTime;
  double runningBeatTime;
  int32_t sampleTime;
  int64_t samplePosition;
  double startBeatTime;
  uint8_t sessionOverdub;
  uint8_t arrangementOverdub;
  float extraValue;
  int64_t samplePositionAtLastChange;
  double beatTimeAtLastChange;
};

// The initial values of a time info.
void InitTimeInfo(OTimeInfo& info);
// Writes into target every field in which current differs from previous (floating values compare
// with less-or-greater, so NaN is never a change).
void CopyTimeInfoChanges(const OTimeInfo& current, const OTimeInfo& previous, OTimeInfo& target);
// The beat at a sample position.
double BeatAtSamplePosition(const OTimeInfo& info, int64_t position);
// The sample position of a beat, rounded up.
int64_t SamplePositionOfBeat(const OTimeInfo& info, double beat);
// The beats in x seconds.
double BeatsInSeconds(const OTimeInfo& info, double seconds);
// Whether two records are at the same musical position; an adjusted sample position adds the
// input latency and subtracts the output latency.
bool IsSameMusicalPosition(const OTimeInfo& a, bool adjustA, const OTimeInfo& b, bool adjustB);
// The start of the bar that holds the song beat time.
double BarStartOfSongBeat(const OTimeInfo& info);
// The song beat time when playing, else the running beat time.
double CurrentBeat(const OTimeInfo& info);
// Whether playback wrapped from the loop end to the loop start between two records (within two
// samples).
bool IsLoopWrap(const OTimeInfo& previous, const OTimeInfo& current);

} // namespace kestrix
