// The engine's CPU statistics and value list.
#include "engine/processing/enginestatistics.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "core/saturating.h"
#include "engine/memory/internalerror.h"
#include "engine/processing/audiocalcworkers.h"

namespace kestrix {
namespace {

// The load in percent of real time of t microseconds for n samples at `rate`: t / n x rate x
// 0.0001.
constexpr double KPercentPerMicrosecondRate = 0.0001;

} // namespace

// Marks a write as open, then picks the current array. The order matters: with both steps
// sequentially consistent, a writer either gets the array Swap has just installed or is seen by
// Swap, which waits. The flag is a bool and not a count, so each buffer allows one writer at a
// time.
template <class T> T* TEngineStatistics::TDoubleBuffer<T>::BeginWrite() {
  mWriting.store(true);
  return mCurrent.load();
}

// The release store pairs with the load in Swap, so the reader sees the finished records once it
// finds the flag clear.
template <class T> void TEngineStatistics::TDoubleBuffer<T>::EndWrite() {
  mWriting.store(false, std::memory_order_release);
}

// On return the previous array belongs to the caller alone. `next` must already be empty, since
// writers append to it as soon as it is exchanged in.
template <class T> T* TEngineStatistics::TDoubleBuffer<T>::Swap(T* next) {
  T* const previous = mCurrent.exchange(next);
  // A record that found the previous array before the exchange is a few stores from its end.
  while (mWriting.load())
    std::this_thread::yield();
  return previous;
}

TEngineStatistics::TEngineStatistics() {
  mCpuBuffer.Start(mCpu[0]);
  mValueBuffer.Start(&mValues[0]);
  for (TCpuSlot* slots : {mCpu[0], mCpu[1]}) {
    for (int32_t slot = 0; slot < KSlots; ++slot) {
      slots[slot].count = 0;
      slots[slot].totalSamples = 0;
    }
  }
  mValues[0].count = 0;
  mValues[1].count = 0;
}

int32_t TEngineStatistics::CpuMode() const {
  return mMode.load();
}

// Changes only the gate for later records; those already stored stay until a read takes them.
void TEngineStatistics::SetCpuMode(int32_t mode) {
  mMode.store(mode);
}

void TEngineStatistics::RecordCpu(int32_t slot, float microseconds, int32_t samples) {
  if (mMode.load(std::memory_order_relaxed) == KCpuStatisticsOff)
    return;
  TCpuSlot* const slots = mCpuBuffer.BeginWrite();
  RecordCpuInto(slots, slot, microseconds, samples);
  mCpuBuffer.EndWrite();
}

// Must run between BeginWrite and EndWrite. A full slot drops further pairs, but its sample total
// keeps growing, and saturates so that it can't wrap to a negative value.
void TEngineStatistics::RecordCpuInto(TCpuSlot* slots, int32_t slot, float microseconds,
                                      int32_t samples) {
  if (slot < 0 || slot >= KSlots)
    return;
  TCpuSlot& target = slots[slot];
  if (target.count < KPairs)
    target.pairs[target.count++] = {microseconds, static_cast<float>(samples)};
  // The reader reports the total of the array being written without taking it.
  std::atomic_ref<int32_t> total(target.totalSamples);
  total.store(SaturatedAdd(total.load(std::memory_order_relaxed), samples),
              std::memory_order_relaxed);
}

void TEngineStatistics::RecordWorkerTimes(int32_t threads, const int64_t* threadNanoseconds,
                                          int64_t runNanoseconds, int32_t samples) {
  // At least one thread is needed below, for the division and for `sorted[threads - 1]`.
  if (mMode.load(std::memory_order_relaxed) != KCpuStatisticsAllSlots || threads <= 0)
    return;
  threads = std::min(threads, KMaxTimedThreads);
  float times[KMaxTimedThreads];
  float sorted[KMaxTimedThreads];
  double sum = 0;
  for (int32_t i = 0; i < threads; ++i) {
    times[i] = static_cast<float>(static_cast<double>(threadNanoseconds[i]) / 1000.0);
    sorted[i] = times[i];
    sum += times[i];
  }
  std::sort(sorted, sorted + threads);
  TCpuSlot* const slots = mCpuBuffer.BeginWrite();
  RecordCpuInto(slots, 1, static_cast<float>(static_cast<double>(runNanoseconds) / 1000.0),
                samples);
  RecordCpuInto(slots, 2, sorted[threads - 1], samples);
  RecordCpuInto(slots, 3, sorted[0], samples);
  // The mean is cut to whole microseconds: 10.5 and 20.5 give 15.5, stored as 15.
  RecordCpuInto(slots, 4, static_cast<float>(static_cast<int64_t>(sum / threads)), samples);
  // From slot 5 the times are in ascending order; KMaxTimedThreads slots later they are in thread
  // order.
  for (int32_t i = 0; i < threads; ++i) {
    RecordCpuInto(slots, 5 + i, sorted[i], samples);
    RecordCpuInto(slots, 5 + KMaxTimedThreads + i, times[i], samples);
  }
  mCpuBuffer.EndWrite();
}

void TEngineStatistics::RecordWorkerTimes(int32_t workers, int32_t samples) {
  const int32_t threads = std::clamp(workers + 1, 1, KMaxTimedThreads);
  int64_t ticks[KMaxTimedThreads];
  for (int32_t i = 0; i < threads; ++i)
    ticks[i] = OAudioCalcWorkers::SSlotTicks(i);
  // The workers add every timed run to one total: this run is what it grew by.
  const int64_t runTicks = OAudioCalcWorkers::SRunTicks();
  const int64_t run = runTicks - mLastRunTicks;
  // Updated whatever the mode, so the first run recorded after switching on doesn't include the
  // earlier ones. A total going from 5000 to 5400 gives 400.
  mLastRunTicks = runTicks;
  RecordWorkerTimes(threads, ticks, run, samples);
}

// Returns the number of slots written to `averages` and `peaks`. On 0 both stay untouched and the
// records keep accumulating for a later call. Slot 0's total alone decides whether there are
// enough samples.
int32_t TEngineStatistics::ReadCpuLoads(int32_t minimumSamples, int32_t sampleRate, float* averages,
                                        float* peaks, int32_t* totalSamples) {
  const int32_t total = std::atomic_ref<int32_t>(mCpuBuffer.Current()[0].totalSamples)
                            .load(std::memory_order_relaxed);
  *totalSamples = total;
  const int32_t mode = mMode.load();
  if (mode == KCpuStatisticsOff || total < minimumSamples)
    return 0;
  TCpuSlot* const current = mCpuBuffer.Current();
  // Two arrays take turns, so only one thread may read at a time.
  TCpuSlot* const taken = mCpuBuffer.Swap(current == mCpu[0] ? mCpu[1] : mCpu[0]);
  const int32_t read = mode == KCpuStatisticsAllSlots ? KSlots : 1;
  for (int32_t slot = 0; slot < read; ++slot) {
    const TCpuSlot& source = taken[slot];
    double sum = 0;
    double largest = 0;
    for (int32_t i = 0; i < source.count; ++i) {
      const TCpuPair& pair = source.pairs[i];
      if (!(pair.samples > 0))
        continue;
      const double ratio = static_cast<double>(pair.microseconds) / pair.samples;
      sum += ratio;
      largest = std::max(largest, ratio);
    }
    const double scale = sampleRate * KPercentPerMicrosecondRate;
    // Averages the ratios, so each record weighs the same whatever its length. At 48000 Hz, 1000
    // microseconds for 256 samples is 3.90625 x 4.8 = 18.75 percent.
    averages[slot] = source.count > 0 ? static_cast<float>(sum / source.count * scale) : 0.0f;
    peaks[slot] = source.count > 0 ? static_cast<float>(largest * scale) : 0.0f;
  }
  // Clears every slot, even those not reported, because this array is the next one handed to the
  // writer.
  for (int32_t slot = 0; slot < KSlots; ++slot) {
    taken[slot].count = 0;
    std::atomic_ref<int32_t>(taken[slot].totalSamples).store(0, std::memory_order_relaxed);
  }
  return read;
}

uint64_t TEngineStatistics::SDroppedLogLines() {
  return TLogOnce::SDroppedCount();
}

// Once the list is full, new values are dropped until the next read.
void TEngineStatistics::RecordValue(int32_t value) {
  TValueList* const list = mValueBuffer.BeginWrite();
  if (list->count < KValues)
    list->values[list->count++] = value;
  mValueBuffer.EndWrite();
}

// Takes the list and scales its values by one millionth. The mean is an integer division before
// scaling, so 1 and 2 average to 0.000001. An empty list gives 0 for both results.
void TEngineStatistics::ReadValues(double* average, double* peak) {
  TValueList* const current = mValueBuffer.Current();
  TValueList* const taken = mValueBuffer.Swap(current == &mValues[0] ? &mValues[1] : &mValues[0]);
  *average = 0;
  *peak = 0;
  if (taken->count > 0) {
    int64_t sum = 0;
    // Starting at the minimum keeps the peak right when all values are negative.
    int32_t largest = std::numeric_limits<int32_t>::min();
    for (int32_t i = 0; i < taken->count; ++i) {
      sum += taken->values[i];
      largest = std::max(largest, taken->values[i]);
    }
    *average = static_cast<double>(sum / taken->count) * 0.000001;
    *peak = largest * 0.000001;
  }
  taken->count = 0;
}

} // namespace kestrix
