// `TEngineStatistics`: the CPU-load statistics that every engine cycle records and the user
// interface reads, a list of values kept the same way, and the count of dropped internal-error log
// lines.
//
//   stats.RecordCpu(0, microseconds, length);                      // audio thread, each cycle
//   float averages[133], peaks[133]; int32_t total;
//   int32_t slots = stats.ReadCpuLoads(4800, 48000, averages, peaks, &total);  // reader
//
// A CPU slot keeps up to 500 pairs (elapsed microseconds, samples) and the samples of every
// record; slot 0 is the whole cycle, slots 1..132 the calculation workers' times (mode 2). Both
// the slots and the value list are double-buffered: the reader swaps the arrays, waits until a
// record that was writing into the array it took has finished (the audio thread never waits), and
// then has that array to itself.
//
// Thread-safety: the Record functions on one writing thread (the audio thread); ReadCpuLoads,
// ReadValues and SetCpuMode on one reading thread at a time. Lifetime: a member of the engine
// root; it allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

// Statistics modes.
inline constexpr int32_t KCpuStatisticsOff = 0;
inline constexpr int32_t KCpuStatisticsOneSlot = 1;
inline constexpr int32_t KCpuStatisticsAllSlots = 2;

class TEngineStatistics {
public:
  static constexpr int32_t KSlots = 133;
  static constexpr int32_t KPairs = 500;
  static constexpr int32_t KValues = 500;
  // The threads a calculation times: the audio thread and up to 63 workers.
  static constexpr int32_t KMaxTimedThreads = 64;

  struct TCpuPair {
    float microseconds;
    float samples;
  };
  struct TCpuSlot {
    int32_t count;
    int32_t totalSamples;
    TCpuPair pairs[KPairs];
  };
  struct TValueList {
    int32_t count;
    int32_t values[KValues];
  };

  TEngineStatistics();
  TEngineStatistics(const TEngineStatistics&) = delete;
  TEngineStatistics& operator=(const TEngineStatistics&) = delete;

  int32_t CpuMode() const;
  void SetCpuMode(int32_t mode);

  // Appends (microseconds, samples) to the slot while it holds fewer than 500 pairs; its total
  // samples grow in any case. Nothing in mode 0 or for a slot outside 0..132.
  void RecordCpu(int32_t slot, float microseconds, int32_t samples);
  // Mode 2 only: the times of a calculation of `samples` by `threads` threads (nanoseconds each,
  // at most 64) that took `runNanoseconds` in all: slot 1 the run, 2 the longest, 3 the shortest
  // thread, 4 their integer mean, 5.. the times in ascending order, 69.. by thread index.
  void RecordWorkerTimes(int32_t threads, const int64_t* threadNanoseconds, int64_t runNanoseconds,
                         int32_t samples);
  // The same from the calculation workers' timing results of the last run with `workers`
  // workers beside the audio thread.
  void RecordWorkerTimes(int32_t workers, int32_t samples);

  // Reports the total samples of slot 0 of the array being written; with mode 0 or fewer
  // samples than `minimumSamples` returns 0. Otherwise takes the array, gives the load in percent
  // of real time at `sampleRate` (average and peak) of 1 slot (mode 1) or 133 (mode 2) into the
  // two arrays, empties every slot it took and returns the number of slots read.
  int32_t ReadCpuLoads(int32_t minimumSamples, int32_t sampleRate, float* averages, float* peaks,
                       int32_t* totalSamples);

  // The internal-error log lines dropped since the process started, after each place's first
  // (TLogOnce); any thread.
  static uint64_t SDroppedLogLines();

  // Appends a value while the list holds fewer than 500.
  void RecordValue(int32_t value);
  // Takes the list: average int(sum / count) x 0.000001 and peak maximum x 0.000001 (0 and 0
  // when empty), and empties it.
  void ReadValues(double* average, double* peak);

private:
  // The writer's side of a double buffer: marks itself busy before it looks at which array to
  // write, so that a reader that swapped can wait for a record still going into the old one.
  template <class T> class TDoubleBuffer {
  public:
    // Before any record: `first` is the array being written.
    void Start(T* first) { mCurrent.store(first); }
    T* BeginWrite();
    void EndWrite();
    T* Current() const { return mCurrent.load(); }
    // Makes `next` the array being written and returns the previous one once no record writes
    // into it.
    T* Swap(T* next);

  private:
    std::atomic<T*> mCurrent{nullptr};
    std::atomic<bool> mWriting{false};
  };

  void RecordCpuInto(TCpuSlot* slots, int32_t slot, float microseconds, int32_t samples);

  TCpuSlot mCpu[2][KSlots];
  TValueList mValues[2];
  TDoubleBuffer<TCpuSlot> mCpuBuffer;
  TDoubleBuffer<TValueList> mValueBuffer;
  std::atomic<int32_t> mMode{KCpuStatisticsOneSlot};
  int64_t mLastRunTicks = 0;
};

} // namespace kestrix
