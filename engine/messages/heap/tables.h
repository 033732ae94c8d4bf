// The engine's lookup tables and its deterministic random source.
//
//   const TEngineTables& tables = AcquireEngineTables();    // built on first use
//   const float twoToTheX = tables.powerOfTwo->Values()[i];
//   ReleaseEngineTables();                                   // freed until asked for again
//
// Table set A holds the exponential table (2401 floats, one per 1/60 octave, entry 1200 = 1) with
// its difference table, six sampled functions and the noise table; set B only a second
// exponential and difference table; the waveform set five one-period tables of 513 floats. Each
// set is built once under its own lock, even when several threads ask first, and lives until its
// release call. Tables are engine-heap arrays.
//
// Thread-safety: acquiring and releasing may happen on any thread; a released set must no longer
// be read. The deterministic random source is meant for the audio thread (one thread at a time).
#pragma once

#include <cstdint>
#include <functional>

namespace kestrix {

// A function sampled at p + 3 points x0 + i (x1 - x0) / p, i = 0 .. p + 2.
class TTableFunction {
public:
  TTableFunction(const std::function<double(double)>& function, float x0, float x1, int32_t points);
  virtual ~TTableFunction();
  TTableFunction(const TTableFunction&) = delete;
  TTableFunction& operator=(const TTableFunction&) = delete;

  const float* Values() const { return mValues; }
  int32_t Count() const { return mCount; }
  int32_t Points() const { return mPoints; }
  float Lower() const { return mLower; }
  float Upper() const { return mUpper; }
  // points / (x1 - x0).
  float Scale() const { return mScale; }

private:
  float* mValues;
  int32_t mCount;
  bool mOwned;
  int32_t mPoints;
  float mUpper;
  float mLower;
  float mScale;
};

inline constexpr int32_t KExponentialTableSize = 2401;
inline constexpr int32_t KNoiseTableSize = 0x4000;
inline constexpr int32_t KWaveformTableSize = 513;

struct TEngineTables {
  float* exponential;
  float* exponentialDifference;
  TTableFunction* powerOfTwo;
  TTableFunction* powerOfTen;
  TTableFunction* frequencyToNote;
  TTableFunction* lowFrequencyToNote;
  TTableFunction* sine;
  TTableFunction* tangent;
  float* noise;
};

struct TExponentialTables {
  float* exponential;
  float* exponentialDifference;
};

struct TWaveformTables {
  float* sine;
  float* square;
  float* triangle;
  float* fallingSaw;
  float* risingSaw;
};

// Set A, set B and the waveform set: built on first use, freed by the release call.
const TEngineTables& AcquireEngineTables();
void ReleaseEngineTables();
const TExponentialTables& AcquireExponentialTables();
void ReleaseExponentialTables();
const TWaveformTables& AcquireWaveformTables();
void ReleaseWaveformTables();

// Fill n values of one waveform whose period is m steps.
void FillSine(float* values, int32_t n, int32_t m);
void FillSquare(float* values, int32_t n, int32_t m);
void FillTriangle(float* values, int32_t n, int32_t m);
void FillFallingRamp(float* values, int32_t n, int32_t m);
void FillRisingRamp(float* values, int32_t n, int32_t m);

// The deterministic random source: with the switch on, the seed (0x275B6ACF at start) and then
// the seed times 16807 (32-bit); with it off, the process's random generator.
void SetDeterministicRandom(bool on);
void ResetDeterministicRandomSeed();
uint32_t NextEngineRandom();

} // namespace kestrix
