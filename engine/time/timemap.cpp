// The time map: records published with sequence words, and the beat-time queries.
#include "engine/time/timemap.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <thread>

#include "core/saturating.h"
#include "engine/time/scheduler.h"

namespace kestrix {
namespace {

constexpr OTimeMapRecord KResetRecord{-1.0, -1, -1.0, -1, -1.0, -1};
// A reader gives up on a record that stays half-written (its writer ended inside a write) after
// this many tries, and reads it as a reset record.
constexpr int32_t KReadTries = 100000;

std::atomic<TEngineTimeMap::TConversionHook> gToMap{nullptr};
std::atomic<TEngineTimeMap::TConversionHook> gFromMap{nullptr};

// The fields are plain values reached through atomic references, so a reader may load one while
// the writer stores it without a data race. Release here pairs with acquire in Load.
template <class T> void Store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

template <class T> T Load(const T& field) {
  // The cast is needed because the atomic reference is made over a non-const type; the field is
  // only read.
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

// A double truncated towards 0, within the int64 range (NaN gives 0).
int64_t Truncate(double x) {
  // NaN is the one value that differs from itself. It and the values beyond the int64 range are
  // caught first, since converting them is undefined.
  if (!(x == x))
    return 0;
  if (x >= 9.2233720368547748e18)
    return INT64_MAX;
  if (x <= -9.2233720368547748e18)
    return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Counts the records in the ring, both ends included: oldest 5 and newest 7 give 3, while oldest
// KRecords - 2 and newest 1 wrap round and give 4. An index of -1, as in an empty map, gives 0, so
// a search visits nothing.
int32_t Count(int32_t newest, int32_t oldest) {
  if (newest < 0 || newest >= TEngineTimeMap::KRecords || oldest < 0 ||
      oldest >= TEngineTimeMap::KRecords)
    return 0;
  return newest >= oldest ? newest - oldest + 1 : newest + TEngineTimeMap::KRecords - oldest + 1;
}

int32_t Previous(int32_t index) {
  return index == 0 ? TEngineTimeMap::KRecords - 1 : index - 1;
}

} // namespace

TEngineTimeMap::TEngineTimeMap() : mIndices(0) {
  for (TSlot& slot : mSlots)
    slot.sequence = 0;
  Reset();
}

void TEngineTimeMap::Reset() {
  // The map is marked empty before the records are overwritten, so readers that load the indices
  // from then on do not look at them.
  SetIndices(-1, -1);
  for (int32_t i = 0; i < KRecords; ++i)
    Write(i, KResetRecord);
}

void TEngineTimeMap::Append(const OTimeMapRecord& record) {
  const uint64_t indices = Indices();
  // Both indices share one 64-bit word, newest in the low half and oldest in the high half, so a
  // single load gives a matching pair.
  const auto newest = static_cast<int32_t>(indices);
  auto oldest = static_cast<int32_t>(indices >> 32);
  // An empty map has newest -1, which makes the first record land at index 0.
  const int32_t next = (newest + 1) % KRecords;
  if (newest < 0) {
    oldest = next;
  } else if (next == oldest) {
    // The oldest record is about to be overwritten: readers stop looking at it first.
    oldest = (oldest + 1) % KRecords;
    SetIndices(newest, oldest);
  }
  Write(next, record);
  // Published only after the record is complete, so a reader that sees the new index finds the
  // record written.
  SetIndices(next, oldest);
}

void TEngineTimeMap::UpdateFromScheduler(OScheduler* scheduler, bool inCalculation) {
  if (!scheduler || IsEmpty() || !inCalculation || scheduler->IsAfterRendering())
    return;
  const OTimeInfo& info = scheduler->CurrentTimeInfo();
  // A stopped song gets slope 0, so its beat stays the same however far a query reaches past the
  // record.
  const double beatsPerSample = info.playing ? info.beatsPerSample : 0.0;
  const int32_t newest = NewestIndex();
  OTimeMapRecord last = Record(newest);
  // No samples have passed since the newest record, so its beat and slope are replaced in place
  // rather than adding a record of no length.
  if (info.samplePosition == last.samplePosition) {
    last.beatTime = info.songBeatTime;
    last.beatsPerSample = beatsPerSample;
    Write(newest, last);
    return;
  }
  const int32_t rendered = scheduler->RenderedInCycle();
  OTimeMapRecord cut = last;
  // The newest record is split at the samples rendered so far: offset 0 and length 512 with 128
  // rendered leave 128 here, and the new record starts at offset 128 with the other 384.
  cut.length = rendered - last.offset;
  Write(newest, cut);
  Append({last.hostTime - last.offset + rendered, info.samplePosition, info.songBeatTime,
          last.length + last.offset - rendered, beatsPerSample, rendered});
}

bool TEngineTimeMap::IsEmpty() const {
  return NewestIndex() < 0;
}

int32_t TEngineTimeMap::NewestIndex() const {
  return static_cast<int32_t>(Indices());
}

int32_t TEngineTimeMap::OldestIndex() const {
  return static_cast<int32_t>(Indices() >> 32);
}

OTimeMapRecord TEngineTimeMap::Record(int32_t index) const {
  if (index < 0 || index >= KRecords)
    return KResetRecord;
  const TSlot& slot = mSlots[index];
  // An optimistic read: the copy counts only if the sequence word is even before it and unchanged
  // after it. Otherwise the writer was at work and the fields may belong to two different records.
  for (int32_t tries = 0; tries < KReadTries; ++tries) {
    const uint32_t before = Load(slot.sequence);
    if (before % 2 == 0) {
      const OTimeMapRecord& source = slot.record;
      const OTimeMapRecord copy{Load(source.hostTime),       Load(source.samplePosition),
                                Load(source.beatTime),       Load(source.length),
                                Load(source.beatsPerSample), Load(source.offset)};
      // A relaxed load is enough here: the acquire loads of the fields keep it after them, and a
      // field taken from a newer write also makes that write's odd word visible.
      if (std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot.sequence))
              .load(std::memory_order_relaxed) == before)
        return copy;
    }
    // Spins at first, as a write is short, then gives up its time slice in case the writer is
    // waiting for the processor.
    if (tries >= 64)
      std::this_thread::yield();
  }
  return KResetRecord;
}

void TEngineTimeMap::BeatAtHostTime(double x, double latency, double* beatTime,
                                    int64_t* samplePosition) const {
  const uint64_t indices = Indices();
  const auto newest = static_cast<int32_t>(indices);
  const auto oldest = static_cast<int32_t>(indices >> 32);
  *beatTime = 0.0;
  *samplePosition = 0;
  // An empty map answers 0 and 0; a time before the oldest record answers -1 and -1.
  if (newest < 0)
    return;
  *beatTime = -1.0;
  *samplePosition = -1;
  // The latency is subtracted after the conversion, so it is in the map's own host time units.
  x = SToMapHostTime(x) - latency;
  const OTimeMapRecord last = Record(newest);
  // Past the newest record the position runs on by one sample per unit of host time, with no
  // limit: 200 units later at 0.00005 beats per sample adds 0.01 beats.
  if (x > last.hostTime) {
    const int64_t d = Truncate(x - last.hostTime);
    *samplePosition = SaturatedAdd(last.samplePosition, d);
    *beatTime = static_cast<double>(d) * last.beatsPerSample + last.beatTime;
    return;
  }
  if (x < Record(oldest).hostTime)
    return;
  const int32_t found = FindBackwards(newest, Count(newest, oldest),
                                      [x](const OTimeMapRecord& r) { return r.hostTime <= x; });
  if (found < 0)
    return;
  const OTimeMapRecord record = Record(found);
  int64_t d = 0;
  // Between two records the position is interpolated: with positions 100 and 200 at host times
  // 1000 and 1200, time 1100 gives 50 samples past the first. Equal host times are left out, as
  // they would divide by zero.
  if (found != newest) {
    const OTimeMapRecord next = Record((found + 1) % KRecords);
    if (next.hostTime != record.hostTime)
      d = Truncate(
          (static_cast<double>(next.samplePosition) - static_cast<double>(record.samplePosition)) *
          (x - record.hostTime) / (next.hostTime - record.hostTime));
  }
  *samplePosition = SaturatedAdd(record.samplePosition, d);
  *beatTime = static_cast<double>(d) * record.beatsPerSample + record.beatTime;
}

double TEngineTimeMap::BeatAtSamplePosition(int64_t p) const {
  const uint64_t indices = Indices();
  const auto newest = static_cast<int32_t>(indices);
  const auto oldest = static_cast<int32_t>(indices >> 32);
  if (newest < 0)
    return 0.0;
  const OTimeMapRecord last = Record(newest);
  // Unlike the host time query, this one stops at the newest record's length: for a record at 1000
  // with length 512, position 2000 counts as 512 samples ahead.
  if (p > last.samplePosition) {
    // Subtracted as unsigned, because the distance between two int64 positions may not fit a
    // signed one.
    const uint64_t ahead = static_cast<uint64_t>(p) - static_cast<uint64_t>(last.samplePosition);
    const auto limit = static_cast<uint64_t>(std::max(last.length, 0));
    return static_cast<double>(std::min(ahead, limit)) * last.beatsPerSample + last.beatTime;
  }
  if (p < Record(oldest).samplePosition)
    return 0.0;
  const int32_t found = FindBackwards(newest, Count(newest, oldest), [p](const OTimeMapRecord& r) {
    return r.samplePosition <= p;
  });
  if (found < 0)
    return 0.0;
  const OTimeMapRecord record = Record(found);
  return static_cast<double>(p - record.samplePosition) * record.beatsPerSample + record.beatTime;
}

int64_t TEngineTimeMap::TimeMapEnd() const {
  const int32_t newest = NewestIndex();
  if (newest < 0)
    return 0;
  const OTimeMapRecord last = Record(newest);
  // The first position after the newest record, held at the int64 limit rather than wrapping.
  return SaturatedAdd(last.samplePosition, last.length);
}

double TEngineTimeMap::HostTimeAtOffset(int32_t offset) const {
  const int32_t newest = NewestIndex();
  double time = offset;
  if (newest >= 0) {
    const OTimeMapRecord last = Record(newest);
    // The record's host time belongs to its own offset, so that offset is taken off: host time
    // 1128 at offset 128 puts offset 300 at 1300. An empty map converts the bare offset.
    time = last.hostTime + offset - last.offset;
  }
  return SFromMapHostTime(time);
}

void TEngineTimeMap::SSetConversionHooks(TConversionHook toMap, TConversionHook fromMap) {
  gToMap.store(toMap);
  gFromMap.store(fromMap);
}

double TEngineTimeMap::SToMapHostTime(double x) {
  // DBL_MAX is answered here with 0 and does not reach the hook.
  if (x == DBL_MAX)
    return 0.0;
  const TConversionHook hook = gToMap.load();
  return hook ? hook(x) : x;
}

double TEngineTimeMap::SFromMapHostTime(double x) {
  const TConversionHook hook = gFromMap.load();
  return hook ? hook(x) : x;
}

void TEngineTimeMap::Write(int32_t index, const OTimeMapRecord& record) {
  TSlot& slot = mSlots[index];
  std::atomic_ref<uint32_t> sequence(slot.sequence);
  // Odd while the fields change (also after a writer that ended half-way), even afterwards.
  const uint32_t writing = sequence.load(std::memory_order_relaxed) | 1;
  // The release stores below cannot move ahead of this one, so a reader that sees a new field also
  // sees the odd word. The word goes from 4 to 5 to 6; one left at 5 stays 5 and ends at 6. Since
  // it is loaded and stored separately, there must be only one writer at a time.
  sequence.store(writing, std::memory_order_relaxed);
  Store(slot.record.hostTime, record.hostTime);
  Store(slot.record.samplePosition, record.samplePosition);
  Store(slot.record.beatTime, record.beatTime);
  Store(slot.record.length, record.length);
  Store(slot.record.beatsPerSample, record.beatsPerSample);
  Store(slot.record.offset, record.offset);
  sequence.store(writing + 1, std::memory_order_release);
}

uint64_t TEngineTimeMap::Indices() const {
  return Load(mIndices);
}

void TEngineTimeMap::SetIndices(int32_t newest, int32_t oldest) {
  // Each index passes through uint32_t first: a newest of -1 widened directly would set all the
  // upper bits and wipe out the oldest index.
  Store(mIndices,
        static_cast<uint64_t>(static_cast<uint32_t>(oldest)) << 32 | static_cast<uint32_t>(newest));
}

template <class Key>
int32_t TEngineTimeMap::FindBackwards(int32_t newest, int32_t count, Key key) const {
  // Walks from the newest record towards the oldest, wrapping at index 0, so the first match is
  // the latest record at or before the time asked for.
  int32_t index = newest;
  for (int32_t i = 0; i < count; ++i, index = Previous(index)) {
    if (key(Record(index)))
      return index;
  }
  return -1;
}

} // namespace kestrix
