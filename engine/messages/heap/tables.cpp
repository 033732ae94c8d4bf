// The engine's tables, each set built under its own lock and published through an atomic
// pointer, so that readers after the first build take no lock.
#include "engine/messages/heap/tables.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <numbers>

#include "core/random.h"
#include "engine/messages/heap/object.h"

namespace kestrix {
namespace {

constexpr uint32_t KNoiseSeed = 21563841;
constexpr uint32_t KRandomSeed = 0x275B6ACF;
// This is 2 / 511, so a saw would cover the range from 1 to -1 in 511 steps.
constexpr float KSawStep = 0.0039138943f;

float* NewFloats(int32_t count) {
  return static_cast<float*>(EngineNewArray(sizeof(float) * static_cast<size_t>(count)));
}

// Entry i is 2^((i - 1200) / 60): entry 1260 is 2 and the last, 2400, is 2^20. Difference k is
// entry k + 1 minus entry k, so a reader can interpolate as values[k] + fraction * differences[k].
// The caller owns both arrays.
void FillExponential(float*& values, float*& differences) {
  values = NewFloats(KExponentialTableSize);
  differences = NewFloats(KExponentialTableSize - 1);
  values[0] = static_cast<float>(std::pow(2.0, -20.0));
  for (int32_t i = 1; i < KExponentialTableSize; ++i)
    values[i] = static_cast<float>(std::pow(2.0, (i - 1200) / 60.0));
  for (int32_t i = 1; i < KExponentialTableSize; ++i)
    differences[i - 1] = values[i] - values[i - 1];
}

float* NewNoise() {
  float* const values = NewFloats(KNoiseTableSize);
  uint32_t x = KNoiseSeed;
  for (int32_t i = 0; i < KNoiseTableSize; ++i) {
    // Unsigned wraparound is the generator's modulus, and the fixed seed makes each build yield
    // the same noise.
    x = x * 1664525u + 1013904223u;
    // The low 23 bits become the mantissa of a float in [1, 2), which is stretched to [-1, 1):
    // mantissa 0 gives 1.0 * 2 - 3 = -1, and 0x400000 gives 1.5 * 2 - 3 = 0.
    values[i] = std::bit_cast<float>((x & 0x007FFFFFu) | 0x3F800000u) * 2.0f - 3.0f;
  }
  return values;
}

// One table set behind a lock and an atomic pointer.
template <class TSet> struct TTableSlot {
  std::mutex lock;
  std::atomic<TSet*> set{nullptr};

  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the filled tables. The build runs with the lock held and must not acquire or release the
  // same slot, as the mutex is not recursive.
  template <class TBuild> const TSet& Acquire(TBuild build) {
    if (TSet* const built = set.load(std::memory_order_acquire))
      return *built;
    std::lock_guard guard(lock);
    // Another thread may have built the set while this one waited, so the pointer is tested again;
    // the lock already orders this load.
    if (!set.load(std::memory_order_relaxed))
      set.store(new TSet(build()), std::memory_order_release);
    return *set.load(std::memory_order_relaxed);
  }
  // Clearing the pointer makes the next Acquire build afresh, and a second release finds null and
  // returns. References handed out earlier dangle from here on.
  template <class TFree> void Release(TFree free) {
    std::lock_guard guard(lock);
    TSet* const built = set.exchange(nullptr);
    if (!built)
      return;
    free(*built);
    delete built;
  }
};

// The slot is never deleted, so its mutex and pointer stay usable by code that runs during static
// destruction.
TTableSlot<TEngineTables>& SetA() {
  static TTableSlot<TEngineTables>* const slot = new TTableSlot<TEngineTables>;
  return *slot;
}
TTableSlot<TExponentialTables>& SetB() {
  static TTableSlot<TExponentialTables>* const slot = new TTableSlot<TExponentialTables>;
  return *slot;
}
TTableSlot<TWaveformTables>& Waveforms() {
  static TTableSlot<TWaveformTables>* const slot = new TTableSlot<TWaveformTables>;
  return *slot;
}

// Twelve notes per doubling, with 440 at 69: 880 gives 1 * 12 + 69 = 81. Zero would give minus
// infinity, so the tables sampled from this start above it.
double FrequencyToNoteValue(double frequency) {
  return std::log2(frequency / 440.0) * 12.0 + 69.0;
}

std::atomic<bool> gDeterministic{false};
uint32_t gSeed = KRandomSeed;

} // namespace

// Sample `points` falls on x1 and two more lie beyond it, so a reader interpolating at the upper
// end still has neighbours; the function must accept those arguments. For -32 to 32 in 32768
// points the scale is 512, so x = 0 is at index 32 * 512 = 16384. `points` must not be 0, nor x0
// equal x1.
TTableFunction::TTableFunction(const std::function<double(double)>& function, float x0, float x1,
                               int32_t points)
    : mValues(NewFloats(points + 3)), mCount(points + 3), mOwned(true), mPoints(points), mUpper(x1),
      mLower(x0), mScale(static_cast<float>(points) / (x1 - x0)) {
  const double step = (static_cast<double>(x1) - x0) / points;
  for (int32_t i = 0; i < mCount; ++i)
    mValues[i] = static_cast<float>(function(x0 + i * step));
}

TTableFunction::~TTableFunction() {
  if (mOwned)
    EngineFreeArrayNow(mValues);
}

const TEngineTables& AcquireEngineTables() {
  return SetA().Acquire([] {
    TEngineTables tables{};
    FillExponential(tables.exponential, tables.exponentialDifference);
    tables.powerOfTwo =
        new TTableFunction([](double x) { return std::pow(2.0, x); }, -32.0f, 32.0f, 32768);
    tables.powerOfTen =
        new TTableFunction([](double x) { return std::pow(10.0, x); }, -7.0f, 3.5f, 32768);
    tables.frequencyToNote = new TTableFunction(FrequencyToNoteValue, 1.0f, 22050.0f, 5512);
    // The table above steps by about 4, too coarse for low frequencies; this one steps by about
    // 0.005. The two overlap from 1 to 10.
    tables.lowFrequencyToNote = new TTableFunction(FrequencyToNoteValue, 0.001f, 10.0f, 2048);
    tables.sine = new TTableFunction([](double x) { return std::sin(x); }, 0.0f, 6.2831855f, 32768);
    tables.tangent =
        new TTableFunction([](double x) { return std::tan(x); }, -3.1412785f, 3.1398747f, 32768);
    tables.noise = NewNoise();
    return tables;
  });
}

void ReleaseEngineTables() {
  // The set holds raw pointers and has no destructor, so its contents must be freed before the
  // slot deletes it.
  SetA().Release([](TEngineTables& tables) {
    EngineFreeArrayNow(tables.exponential);
    EngineFreeArrayNow(tables.exponentialDifference);
    for (TTableFunction* function : {tables.powerOfTwo, tables.powerOfTen, tables.frequencyToNote,
                                     tables.lowFrequencyToNote, tables.sine, tables.tangent})
      delete function;
    EngineFreeArrayNow(tables.noise);
  });
}

const TExponentialTables& AcquireExponentialTables() {
  return SetB().Acquire([] {
    TExponentialTables tables{};
    FillExponential(tables.exponential, tables.exponentialDifference);
    return tables;
  });
}

void ReleaseExponentialTables() {
  SetB().Release([](TExponentialTables& tables) {
    EngineFreeArrayNow(tables.exponential);
    EngineFreeArrayNow(tables.exponentialDifference);
  });
}

const TWaveformTables& AcquireWaveformTables() {
  return Waveforms().Acquire([] {
    TWaveformTables tables{};
    constexpr int32_t n = KWaveformTableSize;
    tables.sine = NewFloats(n);
    tables.square = NewFloats(n);
    tables.triangle = NewFloats(n);
    tables.fallingSaw = NewFloats(n);
    tables.risingSaw = NewFloats(n);
    for (int32_t i = 0; i < n; ++i) {
      // The period is 512, and entry 512 repeats the start of the period so that interpolation
      // from entry 511 wraps smoothly.
      tables.sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * i / 512));
      tables.square[i] = i < 256 || i == 512 ? 1.0f : -1.0f;
      // Rises from -1 through 0 at 128 to 1 at 256, then falls back to -1 at 512.
      tables.triangle[i] = i <= 255 ? i / 128.0f - 1.0f : 1.0f - (i - 256) / 128.0f;
      // Entry 510 is about -0.996; entries 511 and 512 already hold the next period's starting
      // value.
      tables.fallingSaw[i] = i <= 510 ? 1.0f - i * KSawStep : 1.0f;
      tables.risingSaw[i] = i <= 510 ? i * KSawStep - 1.0f : -1.0f;
    }
    return tables;
  });
}

void ReleaseWaveformTables() {
  Waveforms().Release([](TWaveformTables& tables) {
    for (float* values :
         {tables.sine, tables.square, tables.triangle, tables.fallingSaw, tables.risingSaw})
      EngineFreeArrayNow(values);
  });
}

void FillSine(float* values, int32_t n, int32_t m) {
  for (int32_t i = 0; i < n; ++i)
    values[i] = static_cast<float>(std::sin(2 * std::numbers::pi * i / m));
}

void FillSquare(float* values, int32_t n, int32_t m) {
  for (int32_t i = 0; i < n; ++i)
    values[i] = i < m / 2 || i == m ? 1.0f : -1.0f;
}

// With m = 8 the quarter is 2 and the values run -1, -0.5, 0, 0.5, 1, 0.5, 0, -0.5. The remainder
// repeats the period when n exceeds m, so m must not be 0.
void FillTriangle(float* values, int32_t n, int32_t m) {
  const float quarter = static_cast<float>(m) / 4;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t phase = i % m;
    values[i] = phase < m / 2 ? phase / quarter - 1.0f : 1.0f - (phase - m / 2) / quarter;
  }
}

// With m = 5 the step is 0.5 and the values run 1, 0.5, 0, -0.5, -1. Entries from m - 1 on stay at
// -1: the ramp does not repeat.
void FillFallingRamp(float* values, int32_t n, int32_t m) {
  const float step = 2.0f / static_cast<float>(m - 1);
  for (int32_t i = 0; i < n; ++i)
    values[i] = i < m - 1 ? 1.0f - i * step : -1.0f;
}

void FillRisingRamp(float* values, int32_t n, int32_t m) {
  const float step = 2.0f / static_cast<float>(m - 1);
  for (int32_t i = 0; i < n; ++i)
    values[i] = i < m - 1 ? i * step - 1.0f : 1.0f;
}

void SetDeterministicRandom(bool on) {
  gDeterministic.store(on);
}

void ResetDeterministicRandomSeed() {
  gSeed = KRandomSeed;
}

// The seed is returned before it advances, so the first value after a reset is KRandomSeed itself.
// Seed and multiplier are both odd, so the wrapped product never becomes 0.
uint32_t NextEngineRandom() {
  if (!gDeterministic.load())
    return static_cast<uint32_t>(RandomNumber());
  const uint32_t value = gSeed;
  gSeed = gSeed * 16807u;
  return value;
}

} // namespace kestrix
