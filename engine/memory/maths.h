// The engine's numeric helpers: rounding and quantisation of musical positions, integer helpers,
// note, frequency and beat conversions and comparison by units in the last place.
//
//   const double beat = RoundToBeatGrid(Quantize(position, 0.25, KQuantizeNearest));
//
// Beat positions are doubles in quarter notes; the beat grid is 1/3843840 beat (3843840 =
// 2^8 x 3 x 5 x 7 x 11 x 13, so every usual subdivision lies on it). Every function computes in
// doubles (or floats where it says so), never in long double; halves go away from zero. Values
// outside the int64 range come back unchanged from the rounding functions.
//
// Thread-safety: every function is pure and may be called on any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// The grid of musical positions: 1/3843840 beat.
inline constexpr double KBeatGrid = 3843840.0;
// Half a grid step, the default tolerance of a quantisation.
inline constexpr double KDefaultQuantizeTolerance = 1.3007825507825508e-7;
// Marker values the engine keeps in beat positions; RoundToBeatGrid leaves them alone.
inline constexpr double KBeatMarkerMax = 1.7976931348623157e308;
inline constexpr double KBeatMarkerUnset = 1.7976931348623155e308;
// The int32 value that means unset (and an int32 result out of range).
inline constexpr int32_t KInvalidInt32 = INT32_MIN;

// Quantisation kinds.
inline constexpr int32_t KQuantizeTowardZero = 0;
inline constexpr int32_t KQuantizeNearest = 1;
inline constexpr int32_t KQuantizeUp = 2;
inline constexpr int32_t KQuantizeDown = 3;
// Integer rounding kinds.
inline constexpr int32_t KRoundNearest = 0;
inline constexpr int32_t KRoundTowardZero = 1;
inline constexpr int32_t KRoundAwayFromZero = 2;

// Floor and ceiling; values outside the int64 range (and NaN) come back unchanged.
double FloorDouble(double x);
double CeilDouble(double x);
// The same as int32; KInvalidInt32 when the result does not fit.
int32_t FloorDoubleToInt32(double x);
int32_t CeilDoubleToInt32(double x);

// a rounded to a multiple of b (b > 0): nearest (halves away from zero), toward zero, away from
// zero, by kind (another kind returns a), and down.
int64_t RoundToMultipleNearest(int64_t a, int64_t b);
int64_t RoundToMultipleTowardZero(int64_t a, int64_t b);
int64_t RoundToMultipleAwayFromZero(int64_t a, int64_t b);
int64_t RoundToMultiple(int64_t a, int64_t b, int32_t kind);
int64_t FloorToMultiple(int64_t a, int64_t b);

// x on the beat grid, halves away from zero; the marker values and NaN unchanged.
double RoundToBeatGrid(double x);

// a quantised to a grid b by kind with tolerance t; a unchanged when b is not positive; another
// kind gives KBeatMarkerMax.
double Quantize(double a, double b, int32_t kind, double t = KDefaultQuantizeTolerance);
// The same relative to an origin o.
double QuantizeFrom(double a, double o, double b, int32_t kind);
// Swing quantisation: the grid point of 2b or of (1 + swing) b that the kind picks.
double QuantizeSwing(double a, double b, int32_t kind, double swing,
                     double t = KDefaultQuantizeTolerance);

// Greatest common divisor and least common multiple (all ones when it does not fit).
uint64_t GreatestCommonDivisor(uint64_t a, uint64_t b);
uint64_t LeastCommonMultiple(uint64_t a, uint64_t b);
// The smallest power of two at or above a (1 for a <= 1).
int64_t NextPowerOfTwo(int64_t a);
// round(log2 x), halves away from zero; 2^round(log2 x); 2^x.
int32_t RoundedLog2(double x);
double NearestPowerOfTwo(double x);
double PowerOfTwo(double x);

// -1, 0 or 1 as the same type.
double Sign(double x);
float Sign(float x);
int32_t Sign(int32_t x);

// fmod moved into the sign range of b; the same for int32; a wrapped into [lo, hi).
double PositiveFmod(double a, double b);
int32_t PositiveFmod(int32_t a, int32_t b);
double WrapToRange(double a, double lo, double hi);

// a mapped linearly from [b, c] to [d, e]; rounded to the nearest int (halves away from zero).
double MapLinear(double a, double b, double c, double d, double e);
int32_t MapLinearRounded(double a, double b, double c, double d, double e);
// The larger of two positive values divided by the smaller.
double RatioOfLargerToSmaller(double a, double b);

// The distance of two values in units in the last place (bit patterns taken as sign-magnitude
// integers), and whether it is below n.
int64_t UlpDistance(float a, float b);
int64_t UlpDistance(double a, double b);
bool NearlyEqual(float a, float b, int64_t n);
bool NearlyEqual(double a, double b, int64_t n);

// The peak of a parabola through three equally spaced values: its offset from the middle one and
// its value.
void ParabolicPeak(double y0, double y1, double y2, double& offset, double& value);
// exp(-(ln a / c^2) b^2).
float BellFactor(float a, float b, float c);
// 0 for |x| < 1e-12, else x.
float FlushTiny(float x);
// MIDI note and frequency in Hz.
float NoteToFrequency(float note);
float FrequencyToNote(float frequency);
// Samples in x beats at a sample rate and tempo (beats per minute).
int32_t SamplesForBeats(double sampleRate, double tempo, double beats);
// a (b + c) / c.
float ScaleByRatio(float a, float b, float c);
// 0.25, 0.5, 0.75, 1, 1.25, 1.5, 2 for the indices 0..6; 4 for any other.
double RateFactor(int32_t index);

// An int32 held in a record, and 16-aligned blocks of the size it holds.
struct TInt32Record {
  int32_t value = 0;
  void Set(int32_t n) { value = n; }
  int32_t Get() const { return value; }
  bool operator==(const TInt32Record& other) const { return value == other.value; }
  bool operator!=(const TInt32Record& other) const { return value != other.value; }
};
void* AllocateAligned16(const TInt32Record& size);
void FreeAligned16(void* block);

// The legacy-device preferences: true when the option of that name exists (read once).
bool DevicesLegacyKivo4();
bool DevicesLegacyKivo5();
bool DevicesLegacyKivo6();

} // namespace kestrix
