// The engine's numeric helpers. Every step is a double (or float) operation in the order the
// header gives, so that results agree with any other implementation that takes the same steps.
#include "engine/memory/maths.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/memory.h"
#include "core/options.h"

namespace kestrix {
namespace {

// Computes the engine's rounding, quantising, wrapping and conversion formulas; only the legacy
// options are kept between calls. FloorDouble and CeilDouble cast to int64 and correct by one, so
// they ask this check first: its upper bound is exclusive because 2^63 itself does not fit, and
// NaN fails it. Floor, ceiling, mapping and sample-count results that become int32 pass through
// ToInt32OrInvalid. The origin and swing forms build on Quantize, and WrapToRange on PositiveFmod.
bool InInt64Range(double x) {
  return x >= -9223372036854775808.0 && x < 9223372036854775808.0;
}

int32_t ToInt32OrInvalid(double x) {
  // Written as a negated range test so that NaN, which fails every comparison, also gives
  // KInvalidInt32.
  if (!(x >= -2147483648.0 && x <= 2147483647.0))
    return KInvalidInt32;
  return static_cast<int32_t>(x);
}

// A sign-magnitude bit pattern as an ordered integer.
int64_t OrderedBits(float x) {
  const int64_t bits = std::bit_cast<int32_t>(x);
  // Negative patterns are mirrored below zero, so -0.0 (INT32_MIN) becomes 0 like +0.0, and the
  // smallest negative value becomes -1.
  return bits < 0 ? int64_t{INT32_MIN} - bits : bits;
}
int64_t OrderedBits(double x) {
  const int64_t bits = std::bit_cast<int64_t>(x);
  return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
}

int64_t Distance(int64_t a, int64_t b) {
  // Subtracted as unsigned because the signed difference can overflow: 2.0 and -2.0 lie 2^63
  // apart, which is then capped at the int64 maximum.
  const uint64_t difference = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                    : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return difference > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(difference);
}

bool OptionExists(const char* name) {
  return static_cast<bool>(TOptionRegistry::SGetOption(name));
}

} // namespace

double FloorDouble(double x) {
  if (!InInt64Range(x))
    return x;
  const double truncated = static_cast<double>(static_cast<int64_t>(x));
  // The cast drops the fraction toward zero, so only negative fractions need the step down: -2.5
  // becomes -2, then -3.
  return truncated > x ? truncated - 1 : truncated;
}

double CeilDouble(double x) {
  if (!InInt64Range(x))
    return x;
  const double truncated = static_cast<double>(static_cast<int64_t>(x));
  return truncated < x ? truncated + 1 : truncated;
}

int32_t FloorDoubleToInt32(double x) {
  return ToInt32OrInvalid(FloorDouble(x));
}

int32_t CeilDoubleToInt32(double x) {
  return ToInt32OrInvalid(CeilDouble(x));
}

int64_t RoundToMultipleNearest(int64_t a, int64_t b) {
  // The remainder is taken of a value that is not negative in either branch. For a = -6, b = 4: (2
  // + 6) % 4 = 0, and 0 - 6 - 2 = -8.
  if (a <= 0)
    return ((b / 2 - a) % b) + a - b / 2;
  return a + b / 2 - ((a + b / 2) % b);
}

int64_t RoundToMultipleTowardZero(int64_t a, int64_t b) {
  return a - a % b;
}

int64_t RoundToMultipleAwayFromZero(int64_t a, int64_t b) {
  // The remainder has the sign of a, so taking it off moves toward zero: a = -7, b = 4 leaves -3,
  // and -7 + 3 - 4 = -8.
  const int64_t rest = a % b;
  if (rest == 0)
    return a;
  return a > 0 ? a - rest + b : a - rest - b;
}

int64_t RoundToMultiple(int64_t a, int64_t b, int32_t kind) {
  switch (kind) {
  case KRoundNearest:
    return RoundToMultipleNearest(a, b);
  case KRoundTowardZero:
    return RoundToMultipleTowardZero(a, b);
  case KRoundAwayFromZero:
    return RoundToMultipleAwayFromZero(a, b);
  default:
    return a;
  }
}

int64_t FloorToMultiple(int64_t a, int64_t b) {
  // Division truncates toward zero, so negative values are shifted by one first. With b = 4, -8
  // stays -8 ((-7) / 4 - 1 = -2) and -7 also gives -8.
  if (a < 0)
    return b * ((a + 1) / b - 1);
  return a / b * b;
}

double RoundToBeatGrid(double x) {
  // Scaling a marker by the grid would overflow to infinity, so the markers are compared exactly
  // and returned before any arithmetic.
  if (x == KBeatMarkerMax || x == KBeatMarkerUnset || x == -KBeatMarkerUnset || std::isnan(x))
    return x;
  const double s = x >= 0 ? 1.0 : -1.0;
  // The half step is added in the direction of the sign, then the magnitude is floored: -2.6 grid
  // steps become -3.1, then 3, then -3.
  return FloorDouble(std::fabs(x + s * 0.5 / KBeatGrid) * KBeatGrid) / KBeatGrid * s;
}

double Quantize(double a, double b, int32_t kind, double t) {
  if (!(b > 0))
    return a;
  switch (kind) {
  case KQuantizeTowardZero: {
    // The tolerance pushes a away from zero, so a value just short of a grid point counts as
    // having reached it: 0.74999995 on a grid of 0.25 gives 0.75, not 0.5.
    const double d = (a + Sign(a) * t) / b;
    return (d >= 0 ? std::floor(d) : std::ceil(d)) * b;
  }
  // The tolerance plays no part here.
  case KQuantizeNearest: {
    const double q = a / b;
    const double d = q >= 0 ? q + 0.5 : q - 0.5;
    return (d >= 0 ? std::floor(d) : std::ceil(d)) * b;
  }
  case KQuantizeUp:
    // The tolerance is taken off, so 0.75000005 on a grid of 0.25 stays at 0.75 and does not jump
    // to 1.
    return std::ceil((a - t) / b) * b;
  case KQuantizeDown:
    return std::floor((a + t) / b) * b;
  default:
    return KBeatMarkerMax;
  }
}

double QuantizeFrom(double a, double o, double b, int32_t kind) {
  return Quantize(a - o, b, kind) + o;
}

double QuantizeSwing(double a, double b, int32_t kind, double swing, double t) {
  if (std::fabs(swing) <= 0x1p-52)
    return Quantize(a, b, kind, t);
  const double period = 2 * b;
  // Both candidates are measured from the start of the 2b period that holds a. For a = 0.3, b =
  // 0.25, swing = 0.5 and nearest, the start is 0, the straight point 0.5 and the swung point
  // 0.375; the swung one is closer and wins. A tie goes to the straight point.
  const double start = std::trunc(a / period) * period;
  const double straight = Quantize(a - start, period, kind, t) + start;
  const double swung = Quantize(a - start, (1 + swing) * b, kind, t) + start;
  switch (kind) {
  case KQuantizeNearest:
    return std::fabs(straight - a) <= std::fabs(swung - a) ? straight : swung;
  case KQuantizeUp:
    // Both candidates were already rounded up, so the smaller one is the closer; rounding down
    // takes the larger for the same reason.
    return std::fmin(straight, swung);
  case KQuantizeDown:
    return std::fmax(straight, swung);
  case KQuantizeTowardZero:
    return a >= 0 ? std::fmax(straight, swung) : std::fmin(straight, swung);
  default:
    return KBeatMarkerMax;
  }
}

uint64_t GreatestCommonDivisor(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t rest = a % b;
    a = b;
    b = rest;
  }
  return a;
}

uint64_t LeastCommonMultiple(uint64_t a, uint64_t b) {
  const uint64_t high = a > b ? a : b;
  const uint64_t low = a > b ? b : a;
  // Dividing before multiplying keeps the intermediate value small: 12 and 18 give 18 / 6 = 3,
  // then 3 * 12 = 36. The limit is tested by division because the product itself would wrap.
  const uint64_t quotient = high / GreatestCommonDivisor(a, b);
  if (quotient >= std::numeric_limits<uint64_t>::max() / low)
    return std::numeric_limits<uint64_t>::max();
  return quotient * low;
}

int64_t NextPowerOfTwo(int64_t a) {
  int64_t power = 1;
  // The cap at 2^62 stops the shift before it reaches the sign bit; a larger a gets 2^62.
  while (power < a && power < (int64_t{1} << 62))
    power <<= 1;
  return power;
}

int32_t RoundedLog2(double x) {
  // The factor is 1 / log10(2), which turns log10 into log2: for x = 6, 0.778 * 3.322 = 2.585,
  // rounded to 3.
  return static_cast<int32_t>(std::llround(std::log10(x) * 3.321928094887362));
}

double NearestPowerOfTwo(double x) {
  return PowerOfTwo(RoundedLog2(x));
}

double PowerOfTwo(double x) {
  return std::pow(2.0, x);
}

double Sign(double x) {
  return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}

float Sign(float x) {
  return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f);
}

int32_t Sign(int32_t x) {
  return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

double PositiveFmod(double a, double b) {
  const double rest = std::fmod(a, b);
  // fmod takes the sign of a; a remainder whose sign disagrees with b is moved by one b. So (-1,
  // 4) gives 3 and (5, -4) gives -3.
  return Sign(b) * rest >= 0 ? rest : rest + b;
}

int32_t PositiveFmod(int32_t a, int32_t b) {
  const int32_t rest = a % b;
  return Sign(b) * rest >= 0 ? rest : rest + b;
}

double WrapToRange(double a, double lo, double hi) {
  // For example, 13 in [2, 10) gives 11 mod 8 = 3, then 5.
  return PositiveFmod(a - lo, hi - lo) + lo;
}

double MapLinear(double a, double b, double c, double d, double e) {
  return d + (a - b) * (e - d) / (c - b);
}

int32_t MapLinearRounded(double a, double b, double c, double d, double e) {
  const double mapped = std::round(MapLinear(a, b, c, d, e));
  // When b equals c the mapping divides by zero, and the infinity or NaN ends here as
  // KInvalidInt32.
  return ToInt32OrInvalid(mapped);
}

double RatioOfLargerToSmaller(double a, double b) {
  return a > b ? a / b : b / a;
}

int64_t UlpDistance(float a, float b) {
  return Distance(OrderedBits(a), OrderedBits(b));
}

int64_t UlpDistance(double a, double b) {
  return Distance(OrderedBits(a), OrderedBits(b));
}

bool NearlyEqual(float a, float b, int64_t n) {
  // The comparison is strict: n = 1 accepts only equal patterns or the two zeros, and n = 0
  // accepts nothing.
  return UlpDistance(a, b) < n;
}

bool NearlyEqual(double a, double b, int64_t n) {
  return UlpDistance(a, b) < n;
}

void ParabolicPeak(double y0, double y1, double y2, double& offset, double& value) {
  const double k = 2 * y1 - y0 - y2;
  // Without a maximum (k not above 0) the offset stays 0 and the value is y1. For 1, 3, 2: k = 3,
  // the offset is 1/6 and the value about 3.04.
  offset = k > 0 ? (y2 - y0) * 0.5 / k : 0;
  value = y1 - (y0 - y2) * 0.25 * offset;
}

float BellFactor(float a, float b, float c) {
  // The factor is 1 at b = 0 and 1 / a at b = c.
  return std::exp(-(std::log(a) / (c * c)) * (b * b));
}

float FlushTiny(float x) {
  return std::fabs(x) < 1e-12f ? 0.0f : x;
}

float NoteToFrequency(float note) {
  // Note 69 is 440 Hz and 12 notes double the frequency, so note 81 gives 880 Hz.
  return std::pow(2.0f, (note - 69.0f) / 12.0f) * 440.0f;
}

float FrequencyToNote(float frequency) {
  return std::log2(frequency / 440.0f) * 12.0f + 69.0f;
}

int32_t SamplesForBeats(double sampleRate, double tempo, double beats) {
  // At 44100 Hz and tempo 120, half a beat is 367.5 * 60 * 0.5 = 11025 samples. A tempo of 0 gives
  // KInvalidInt32.
  return ToInt32OrInvalid(std::trunc(sampleRate / tempo * 60 * beats));
}

float ScaleByRatio(float a, float b, float c) {
  return a * (b + c) / c;
}

double RateFactor(int32_t index) {
  static constexpr double factors[] = {0.25, 0.5, 0.75, 1, 1.25, 1.5, 2};
  return index >= 0 && index < 7 ? factors[index] : 4;
}

void* AllocateAligned16(const TInt32Record& size) {
  // A size of zero or less still gets a block of 16 bytes.
  return AllocateAlignedMemory(16, static_cast<size_t>(size.Get() > 0 ? size.Get() : 16));
}

void FreeAligned16(void* block) {
  FreeMemory(block);
}

bool DevicesLegacyKivo4() {
  // Looked up at the first call and kept, so an option that appears later is not noticed; its
  // value is not read, only its presence.
  static const bool on = OptionExists("DevicesLegacyKivo4");
  return on;
}

bool DevicesLegacyKivo5() {
  static const bool on = OptionExists("DevicesLegacyKivo5");
  return on;
}

bool DevicesLegacyKivo6() {
  static const bool on = OptionExists("DevicesLegacyKivo6");
  return on;
}

} // namespace kestrix
