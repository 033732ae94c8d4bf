// Time signatures, placed signatures, the signature record and the time-info helpers.
#include "engine/time/timesignature.h"

#include <cfloat>
#include <cmath>

namespace kestrix {
namespace {

// A plain `!=` is true for NaN against itself, so a field that stays NaN would count as a change
// each time. Less-or-greater is false for NaN on either side, which also means that a step from a
// number to NaN is not seen.
bool Differs(double a, double b) {
  return a < b || a > b;
}

// The target's own value plays no part in the test. With current and previous both 120 and the
// target at 90, the target stays at 90.
template <class T> void CopyIfChanged(const T& current, const T& previous, T& target) {
  if constexpr (std::is_floating_point_v<T>) {
    if (Differs(current, previous))
      target = current;
  } else if (current != previous) {
    target = current;
  }
}

int64_t SamplePositionAdjusted(const OTimeInfo& info, bool adjust) {
  // The latency is widened to 64 bits before the subtraction, so the difference cannot overflow 32
  // bits. Position 1000 with latencies 64 in and 256 out gives 808.
  return info.samplePosition + (adjust ? int64_t{info.inputLatency} - info.outputLatency : 0);
}

} // namespace

OTimeSignature OTimeSignature::SFromIndex(int32_t index) {
  if (index < 0)
    return {KInvalidInt32, KInvalidInt32};
  // Index 201 gives 201 % 99 + 1 = 4 over 1 << 2 = 4. The cap at 30 keeps the shift within a
  // positive int32_t for large indices. From index 495 on the denominator is 32 or more, which
  // IsDenominatorValid rejects.
  return {index % 99 + 1, 1 << (index / 99 < 30 ? index / 99 : 30)};
}

bool OTimeSignature::IsBefore(const OTimeSignature& other) const {
  // The other side is tested first, so two signatures with denominator 0 are not before each other
  // and the order stays strict. Both tests must precede the division. 3/4 and 6/8 are also not
  // before each other, though operator== tells them apart.
  if (other.mDenominator == 0)
    return false;
  if (mDenominator == 0)
    return true;
  return static_cast<double>(mNumerator) / mDenominator <
         static_cast<double>(other.mNumerator) / other.mDenominator;
}

bool OTimeSignature::IsDenominatorValid() const {
  // d & (d - 1) clears the lowest set bit: 8 & 7 is 0, 12 & 11 is 8. The lower bound comes first
  // because 0 would pass the bit test.
  return mDenominator >= 1 && mDenominator <= 16 && (mDenominator & (mDenominator - 1)) == 0;
}

int32_t OTimeSignature::Index() const {
  // A numerator above 99 would run into the next denominator's range: 100/4 would give 99 + 198 =
  // 297, which is the index of 1/8.
  if (!IsValid() || mNumerator > 99)
    return KInvalidInt32;
  return (mNumerator - 1) + RoundedLog2(mDenominator) * 99;
}

double OTimeSignature::SBarLength(int32_t numerator, int32_t denominator) {
  // The cast keeps the fraction: 6/8 gives 0.75 x 4 = 3 beats, where an integer division would
  // give 0.
  return RoundToBeatGrid(static_cast<double>(numerator) / denominator * 4);
}

bool OPlacedTimeSignature::operator==(const OPlacedTimeSignature& other) const {
  // Compares the stored origins, so -1 and 0 differ here, while EqualsIgnoringBarCount reads both
  // as 0 through Origin().
  return mNumerator == other.mNumerator && mDenominator == other.mDenominator &&
         mOrigin == other.mOrigin;
}

bool OPlacedTimeSignature::EqualsIgnoringBarCount(const OPlacedTimeSignature& other) const {
  return mNumerator == other.mNumerator && mDenominator == other.mDenominator &&
         Origin() == other.Origin();
}

void OPlacedTimeSignature::SetOrigin(double a, double b, bool keep, bool align) {
  // Written as a negation so that a NaN on either side also leaves the signature untouched.
  if (!(a > b))
    return;
  if (align) {
    const double bar = OTimeSignature::SBarLength(mNumerator, mDenominator);
    const double o = Origin();
    // With `keep`, a goes down to its bar and b keeps its distance from a; otherwise b itself goes
    // down to its bar. In 4/4 from origin 0, a = 9.5 and b = 2.5 give 8 - 7 = 1 with `keep` and 0
    // without.
    b = keep ? RoundToBeatGrid(QuantizeFrom(a, o, bar, KQuantizeDown)) - (a - b)
             : RoundToBeatGrid(QuantizeFrom(b, o, bar, KQuantizeDown));
  }
  mOrigin = b;
  mBarCount = 0;
}

void OPlacedTimeSignature::AdvanceTo(double x) {
  const double bar = OTimeSignature::SBarLength(mNumerator, mDenominator);
  const double o = Origin();
  const double origin = RoundToBeatGrid(QuantizeFrom(x, o, bar, KQuantizeDown));
  // The quotient is a whole number but for floating-point error, so it is rounded; truncation
  // could lose a bar. An x before the origin counts backwards: in 4/4 from origin 8, x = 5 moves
  // the origin to 4 and takes 1 off the count.
  mBarCount += static_cast<int32_t>(std::llround((origin - o) / bar));
  mOrigin = origin;
}

int32_t OPlacedTimeSignature::BarsAt(double x) const {
  OPlacedTimeSignature advanced = *this;
  advanced.AdvanceTo(x);
  // A bar that has begun counts as a whole one, on top of the count already held. In 4/4 from
  // origin 0 with count 0, x = 8 gives 2 and x = 9.5 gives 3. Rounding both sides keeps a tiny
  // error in x from adding a bar.
  return advanced.mBarCount + (RoundToBeatGrid(advanced.Origin()) < RoundToBeatGrid(x) ? 1 : 0);
}

double OPlacedTimeSignature::QuantizeToBars(double x, int32_t kind) const {
  const double bar = OTimeSignature::SBarLength(mNumerator, mDenominator);
  // Bars are laid out from the origin, not from beat 0: in 3/4 from origin 2, quantising 9 down
  // gives 8.
  return RoundToBeatGrid(QuantizeFrom(x, Origin(), bar, kind));
}

double OTimeSignatureRecord::Quantize(double a, double g, int32_t kind) const {
  const double result = RoundToBeatGrid(QuantizeFrom(a, origin < 0 ? 0 : origin, g, kind));
  // KBeatMarkerMax means that no limit is set. A result beyond the limit becomes the limit itself,
  // even off the grid: 12 with a limit of 10 gives 10.
  return limit != KBeatMarkerMax && result > limit ? limit : result;
}

void InitTimeInfo(OTimeInfo& info) {
  // Zeroes the fields not named below, such as the play and loop switches, so a reused record
  // keeps nothing old.
  info = OTimeInfo{};
  for (float& latency : info.latencies)
    latency = -3.4028233e38f;
  info.samplesPerBeat = -KBeatMarkerUnset;
  info.beatsPerSample = -KBeatMarkerUnset;
  info.signature = OTimeSignatureRecord();
  info.loopStart = -3.4028234663852886e38;
  info.loopLength = -3.4028234663852886e38;
  info.songBeatTime = -KBeatMarkerUnset;
  info.secondSongBeatTime = -KBeatMarkerUnset;
  info.runningBeatTime = -KBeatMarkerUnset;
  info.samplePositionAtLastChange = INT32_MIN;
  info.beatTimeAtLastChange = DBL_MAX;
}

// Merges one record's changes into another that may hold different values elsewhere. Each field
// has its own line, so a field added to OTimeInfo needs one here too.
void CopyTimeInfoChanges(const OTimeInfo& current, const OTimeInfo& previous, OTimeInfo& target) {
  CopyIfChanged(current.sampleRate, previous.sampleRate, target.sampleRate);
  for (int32_t i = 0; i < 3; ++i)
    CopyIfChanged(current.latencies[i], previous.latencies[i], target.latencies[i]);
  CopyIfChanged(current.inputLatency, previous.inputLatency, target.inputLatency);
  CopyIfChanged(current.outputLatency, previous.outputLatency, target.outputLatency);
  CopyIfChanged(current.baseTempo, previous.baseTempo, target.baseTempo);
  CopyIfChanged(current.effectiveTempo, previous.effectiveTempo, target.effectiveTempo);
  CopyIfChanged(current.samplesPerBeat, previous.samplesPerBeat, target.samplesPerBeat);
  CopyIfChanged(current.beatsPerSample, previous.beatsPerSample, target.beatsPerSample);
  // The signature is merged part by part, so a new numerator leaves the target's own origin and
  // bar count alone.
  const OTimeSignatureRecord& now = current.signature;
  const OTimeSignatureRecord& before = previous.signature;
  CopyIfChanged(now.numerator, before.numerator, target.signature.numerator);
  CopyIfChanged(now.denominator, before.denominator, target.signature.denominator);
  CopyIfChanged(now.origin, before.origin, target.signature.origin);
  CopyIfChanged(now.barCount, before.barCount, target.signature.barCount);
  CopyIfChanged(now.limit, before.limit, target.signature.limit);
  CopyIfChanged(current.loopOn, previous.loopOn, target.loopOn);
  CopyIfChanged(current.loopStart, previous.loopStart, target.loopStart);
  CopyIfChanged(current.loopLength, previous.loopLength, target.loopLength);
  CopyIfChanged(current.playing, previous.playing, target.playing);
  CopyIfChanged(current.songBeatTime, previous.songBeatTime, target.songBeatTime);
  CopyIfChanged(current.secondSongBeatTime, previous.secondSongBeatTime, target.secondSongBeatTime);
  CopyIfChanged(current.runningBeatTime, previous.runningBeatTime, target.runningBeatTime);
  CopyIfChanged(current.sampleTime, previous.sampleTime, target.sampleTime);
  CopyIfChanged(current.samplePosition, previous.samplePosition, target.samplePosition);
  CopyIfChanged(current.startBeatTime, previous.startBeatTime, target.startBeatTime);
  CopyIfChanged(current.sessionOverdub, previous.sessionOverdub, target.sessionOverdub);
  CopyIfChanged(current.arrangementOverdub, previous.arrangementOverdub, target.arrangementOverdub);
  CopyIfChanged(current.extraValue, previous.extraValue, target.extraValue);
  CopyIfChanged(current.samplePositionAtLastChange, previous.samplePositionAtLastChange,
                target.samplePositionAtLastChange);
  CopyIfChanged(current.beatTimeAtLastChange, previous.beatTimeAtLastChange,
                target.beatTimeAtLastChange);
}

double BeatAtSamplePosition(const OTimeInfo& info, int64_t position) {
  // Runs in a straight line from the last change, subtracting as integers first to keep precision.
  // With a change at sample 48000 on beat 4 and 24000 samples per beat, position 72000 is beat 5.
  return static_cast<double>(position - info.samplePositionAtLastChange) * info.beatsPerSample +
         info.beatTimeAtLastChange;
}

int64_t SamplePositionOfBeat(const OTimeInfo& info, double beat) {
  const double position = CeilDouble((beat - info.beatTimeAtLastChange) * info.samplesPerBeat +
                                     static_cast<double>(info.samplePositionAtLastChange));
  // Casting a double outside the int64_t range is undefined, so it is caught first. The upper
  // bound is exclusive because 2^63 itself does not fit, and the negated test catches NaN as well.
  if (!(position >= -9223372036854775808.0 && position < 9223372036854775808.0))
    return INT64_MIN;
  return static_cast<int64_t>(position);
}

double BeatsInSeconds(const OTimeInfo& info, double seconds) {
  return info.sampleRate * seconds * info.beatsPerSample;
}

bool IsSameMusicalPosition(const OTimeInfo& a, bool adjustA, const OTimeInfo& b, bool adjustB) {
  const int64_t positionA = SamplePositionAdjusted(a, adjustA);
  const int64_t positionB = SamplePositionAdjusted(b, adjustB);
  // The comparisons are exact, and the last change and the rate must match too: the same beat
  // reached after a different tempo change is not the same position.
  return a.samplePositionAtLastChange == b.samplePositionAtLastChange &&
         a.beatTimeAtLastChange == b.beatTimeAtLastChange && positionA == positionB &&
         a.beatsPerSample == b.beatsPerSample &&
         BeatAtSamplePosition(a, positionA) == BeatAtSamplePosition(b, positionB);
}

double BarStartOfSongBeat(const OTimeInfo& info) {
  const double bar = static_cast<double>(info.signature.numerator) * 4 / info.signature.denominator;
  const double origin = info.signature.origin;
  // Floor, not truncation, puts a beat before the origin in the earlier bar: in 4/4 from origin 0,
  // beat -1 gives -4.
  return origin + FloorDouble((info.songBeatTime - origin) / bar) * bar;
}

double CurrentBeat(const OTimeInfo& info) {
  return info.playing ? info.songBeatTime : info.runningBeatTime;
}

bool IsLoopWrap(const OTimeInfo& previous, const OTimeInfo& current) {
  if (!current.loopOn || !current.playing)
    return false;
  // Tempo / 60 / sample rate is the beats per sample, doubled for two samples: at 120 and 48000 Hz
  // about 0.000083 beats.
  const double tolerance =
      static_cast<double>(current.effectiveTempo) / 60 / current.sampleRate * 2;
  const double end = current.loopStart + current.loopLength;
  // Both ends must match, so a jump to the loop start from elsewhere in the song is not taken for
  // a wrap.
  return std::fabs(previous.songBeatTime - end) <= tolerance &&
         std::fabs(current.songBeatTime - current.loopStart) <= tolerance;
}

} // namespace kestrix
