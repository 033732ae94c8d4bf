// The engine area's process-local state and the helpers that its files (areacore.cpp,
// areasegments.cpp, areapeer.cpp) share; included by those files only.
//
// Thread-safety: TAreaState relies on its `lock`, the area's recursive lock: every plain member
// is read and written only under it (SInit, SExit, SPoll and the segment calls take it, and a wait
// keeps it while it polls). Its atomic members (the wait timeouts, the mapped sizes, the own-slot
// bits, the detach flags) are written under the lock too but read by any thread without it. The
// idle poller's stop flag is guarded by `idleLock` instead. Ownership: one state per process, made
// on first use and never freed (static destructors may still leave the area).
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/processhooks.h"
#include "core/thread.h"
#include "engine/memory/area.h"
#include "platform/mappingguard.h"
#include "platform/sharedmemory.h"

namespace kestrix::areaparts {

constexpr int32_t KHeaderSize = sizeof(OEngineAreaHeader);
enum EWaitKind { KWaitObject, KWaitValue, KWaitMagic, KWaitKindCount };

// A set of bits that any thread may read while the area's lock keeps its writers apart.
template <size_t N> class TAtomicBits {
public:
  bool operator[](size_t i) const {
    return (mWords[i / 64].load(std::memory_order_acquire) >> (i % 64) & 1) != 0;
  }
  void set(size_t i) { mWords[i / 64].fetch_or(Bit(i), std::memory_order_acq_rel); }
  void reset(size_t i) { mWords[i / 64].fetch_and(~Bit(i), std::memory_order_acq_rel); }
  void reset() {
    for (std::atomic<uint64_t>& word : mWords)
      word.store(0, std::memory_order_release);
  }

private:
  static uint64_t Bit(size_t i) { return uint64_t{1} << (i % 64); }
  std::atomic<uint64_t> mWords[N / 64] = {};
};

struct TAreaState {
  std::recursive_mutex lock;
  std::string name = OEngineArea::KDefaultName;
  // The header's address: the area's own word, which SHeader reads inline.
  OEngineAreaHeader*& header = OEngineArea::sHeader;
  platform::SharedMemory segment0;
  // The mapping of segment number i + 1 under index i.
  std::unique_ptr<platform::SharedMemory[]> mappings;
  size_t privateSize = 0;
  int32_t side = 0;
  bool creator = false;
  bool initialisedHere = false;
  bool incompatible = false;
  bool shared = false;
  uint64_t nextFixedBase = OEngineArea::KFirstFixedBase;
  bool retry = false;
  bool exerciseRunning = false;
  int32_t users = 0;
  std::atomic<int32_t> timeouts[KWaitKindCount] = {-1, -1, -1};
  // Slots whose segment name another holder still keeps; never claimed again by this process.
  std::bitset<OEngineArea::KSegmentCount> busyNames;
  // This process's own record of each mapped segment's size (its slot's size is the other
  // process's to write), 0 while unmapped; and the guard of each shared mapping against a shrink.
  std::atomic<uint64_t> mappedSizes[OEngineArea::KSegmentCount] = {};
  platform::MappingGuard guards[OEngineArea::KSegmentCount];
  platform::MappingGuard segment0Guard;
  // Set once this process let go of the other one (it shrank a segment, or it was the creator and
  // ended): its requests are no longer served.
  std::atomic<bool> peerDetached{false};
  // Set as the clients are told of it, and once they were (what SPeerDetached says).
  bool detachTelling = false;
  std::atomic<bool> detachTold{false};
  // Slots whose segment is private memory of this process in a shared area: made once the other
  // process was let go, or when the slot table had no slot left. The slot table knows nothing of
  // them (the other process may have written it, or taken it away).
  std::bitset<OEngineArea::KSegmentCount> localSlots;
  // Slots whose segment this process made and has not freed: its own record, never the slot
  // table's owner and in-use words, which the other process can write (or take away with segment
  // 0). A request of the other process never maps or unmaps one of them. Written under the
  // lock, read by any thread (a free asks whether a handle's slot is this process's).
  TAtomicBits<OEngineArea::KSegmentCount> ownSlots;
  // The base (0 for an any-address segment) and the size that this process gave each segment of
  // its own, as it wrote them into the slot: a free goes by these, never by the slot's words.
  uint64_t ownBases[OEngineArea::KSegmentCount] = {};
  int32_t ownSizes[OEngineArea::KSegmentCount] = {};
  // This process's own record of the other process's segments it maps: the base (0 for an
  // any-address segment) and the size their slot read when it mapped them. A request to unmap
  // one is acted on only while its slot still reads them.
  std::bitset<OEngineArea::KSegmentCount> peerMapped;
  // Slots whose segment (a handle heap of an attached process that ended without leaving) was
  // emptied and is no longer reached here, but stays mapped until the next process attaches, so
  // that a thread of this process still reading from it reads zeros; their slots stay taken.
  std::bitset<OEngineArea::KSegmentCount> retired;
  uint64_t peerBases[OEngineArea::KSegmentCount] = {};
  int32_t peerSizes[OEngineArea::KSegmentCount] = {};
  // The thread that polls a shared area while nothing else does, and what stops it.
  std::unique_ptr<TThread> idlePoller;
  std::mutex idleLock;
  std::condition_variable idleStop;
  bool idleStopping = false;
  // The faults that guards of this process recovered when this process last looked.
  uint64_t recoveredFaultsSeen = 0;
};

// Defined in areacore.cpp.
void CallClients(void (*OEngineAreaClient::*member)());
TAreaState& State();
int32_t Timeout(EWaitKind kind);
bool PeerPresent();
const char* WaitedOn();
void LogGaveUp(const char* what, int32_t timeout, bool peerGone);

// Defined in areasegments.cpp.
OEngineSlot& Slot(int32_t index);
void ResetSlot(int32_t index);
void GuardSharedMapping(platform::MappingGuard& guard, void* address, uint64_t bytes,
                        int32_t segment);
void SetSegmentPointer(int32_t index, void* address, uint64_t bytes = 0);
void RecordOwn(int32_t index, uint64_t base, int32_t size);
void PrivateFree(int32_t index);
bool IsLocal(int32_t index);
bool IsOwnInUse(int32_t index);
void UnmapHere(int32_t index);
bool IsPeerSegmentAsMapped(int32_t index, bool fixed);
void ServePendingSlot(int32_t peer);
void Rescan(int32_t me, int32_t peer);
void ServeExerciseRequest();

// Defined in areapeer.cpp.
bool DetachedFromPeer();
void ServePeer();

template <class T> T Load(T& word) {
  return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}
template <class T> void Store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
inline bool CompareExchange(int32_t& word, int32_t expected, int32_t desired) {
  return std::atomic_ref<int32_t>(word).compare_exchange_strong(expected, desired);
}
// Raises the state by n unless it is 0.
inline bool RaiseState(int32_t& state, int32_t n) {
  std::atomic_ref<int32_t> word(state);
  int32_t current = word.load();
  while (current != 0) {
    // A state the other process wrote may be any value: the sum wraps as the atomic words do.
    const auto raised =
        static_cast<int32_t>(static_cast<uint32_t>(current) + static_cast<uint32_t>(n));
    if (word.compare_exchange_weak(current, raised))
      return true;
  }
  return false;
}
inline void DecrementState(int32_t& state) {
  std::atomic_ref<int32_t>(state).fetch_sub(1);
}

inline std::string SegmentName(int32_t number) {
  return State().name + " " + std::to_string(number);
}

inline uint64_t RoundUp(uint64_t bytes, uint64_t granule) {
  return (bytes + granule - 1) / granule * granule;
}

// Waits until `condition` holds; false when the wait gave up, which it logs with `what` it waited
// for. A wait for the peer ends as soon as no peer is present, and every wait as soon as this
// process let go of the other one, which no longer answers.
template <class TCondition>
bool Wait(EWaitKind kind, TCondition condition, bool pollEachPass, bool forPeer, const char* what) {
  const int32_t timeout = Timeout(kind);
  TTimeStamp start;
  start.SetNow();
  for (;;) {
    if (condition())
      return true;
    if ((forPeer && !PeerPresent()) || State().peerDetached.load()) {
      LogGaveUp(what, timeout, true);
      return false;
    }
    if (start.ElapsedMs() >= timeout) {
      State().timeouts[kind].store(0);
      LogGaveUp(what, timeout, false);
      return false;
    }
    if (pollEachPass)
      OEngineArea::SPoll();
    YieldWhileWaiting();
  }
}

} // namespace kestrix::areaparts
