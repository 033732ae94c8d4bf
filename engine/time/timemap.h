// `TEngineTimeMap`: the engine root's ring of the last 2000 buffer time stamps, through which
// other threads turn a host time or a sample position into a beat time.
//
//   map.Append({hostTime, position, beat, 256, beatsPerSample, 0});  // audio thread, each cycle
//   double beat; int64_t position;
//   map.BeatAtHostTime(time, latency, &beat, &position);             // any thread
//
// Thread-safety: Append, Reset and UpdateFromScheduler on one writing thread at a time (the audio
// thread, or the caller while no audio thread runs); the queries on any thread. Lifetime: a member
// of the engine root, which may lie in memory that two processes share: the records are plain words
// reached through atomic references. Design: engine/time/design.md.
#pragma once

#include <cstdint>

namespace kestrix {

class OScheduler;

// One buffer's time stamp; every field -1 after a reset.
struct OTimeMapRecord {
  double hostTime; // in host samples
  int64_t samplePosition;
  double beatTime;
  int32_t length;
  double beatsPerSample; // 0 while stopped
  int32_t offset;        // within the host buffer
};

class TEngineTimeMap {
public:
  static constexpr int32_t KRecords = 2000;

  using TConversionHook = double (*)(double);

  TEngineTimeMap();
  TEngineTimeMap(const TEngineTimeMap&) = delete;
  TEngineTimeMap& operator=(const TEngineTimeMap&) = delete;

  // Every record -1, both indices -1.
  void Reset();
  // Writes the record after the newest, moving the oldest on when the ring is full.
  void Append(const OTimeMapRecord& record);
  // The first domain's scheduler jumped during the calculation of a cycle (`inCalculation`):
  // when its sample position left the newest record's, that record is cut at the samples its
  // domain rendered and a record for the rest follows; else the newest record takes the
  // scheduler's beat time and beats per sample. Nothing without a scheduler, with an empty map,
  // outside the calculation or when the domain has finished rendering.
  void UpdateFromScheduler(OScheduler* scheduler, bool inCalculation);

  bool IsEmpty() const;
  int32_t NewestIndex() const;
  int32_t OldestIndex() const;
  // A consistent copy of record i (0..1999).
  OTimeMapRecord Record(int32_t index) const;

  // The beat time and sample position at host time x, `latency` earlier: 0 and 0 with an empty
  // map, -1 and -1 before the oldest record, extrapolated after the newest, else interpolated.
  // DBL_MAX stands for 0; any other x goes through the first conversion hook.
  void BeatAtHostTime(double x, double latency, double* beatTime, int64_t* samplePosition) const;
  // The beat time at sample position p: 0 with an empty map or before the oldest record; after
  // the newest, extrapolated by at most its length.
  double BeatAtSamplePosition(int64_t p) const;
  // The newest record's position + length (0 with an empty map).
  int64_t TimeMapEnd() const;
  // The newest record's host time + o - its offset (o with an empty map), through the second
  // conversion hook.
  double HostTimeAtOffset(int32_t offset) const;

  // The process-wide conversion hooks (null: none).
  static void SSetConversionHooks(TConversionHook toMap, TConversionHook fromMap);
  // 0 for DBL_MAX, else x through the first hook.
  static double SToMapHostTime(double x);
  // x through the second hook.
  static double SFromMapHostTime(double x);

private:
  struct TSlot {
    uint32_t sequence;
    OTimeMapRecord record;
  };

  void Write(int32_t index, const OTimeMapRecord& record);
  // The packed indices: newest in the low word, oldest in the high word.
  uint64_t Indices() const;
  void SetIndices(int32_t newest, int32_t oldest);
  // The newest record found backwards from `newest` whose field (host time or position) is
  // not after x; -1 when none.
  template <class Key> int32_t FindBackwards(int32_t newest, int32_t count, Key key) const;

  TSlot mSlots[KRecords];
  uint64_t mIndices;
};

} // namespace kestrix
