// The engine area: segment 0 and the numbered segments, the two-process protocol of slot states
// and request cells, and the private fallback.
//
// Invariants: a slot whose in-use flag is set has an owner side; a segment is mapped here exactly
// when its segment pointer is set; a slot state changes only by atomic operations, which the
// other process sees; the process-local tables change only under the area lock.
#include "engine/memory/area.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/thread.h"
#include "engine/memory/internalerror.h"
#include "platform/mappingguard.h"
#include "platform/sharedmemory.h"
#include "platform/virtualmemory.h"

namespace kestrix {

std::atomic<void*> OEngineArea::sSegments[OEngineArea::KSegmentCount];

namespace {

constexpr int32_t KHeaderSize = sizeof(OEngineAreaHeader);
constexpr int32_t KExerciseSmallCount = 200;
constexpr int32_t KExerciseSmallSize = 0x80000;
constexpr int32_t KExerciseLargeCount = 500;
constexpr int32_t KExerciseLargeSize = 0x1000000;
constexpr uint64_t KRetryStep = 0x10000;
constexpr uint64_t KFarStep = 0x4000000;
// An attaching process starts its fixed segments this far above the creator's, so that the two
// rarely ask for one address at once.
constexpr uint64_t KAttachedBaseOffset = 0x20000000;
// A shared area is polled this often while nothing else polls it, so that an idle process still
// serves the other process's requests and notices its end.
constexpr int32_t KIdlePollMs = 50;

enum EWaitKind { KWaitObject, KWaitValue, KWaitMagic, KWaitKindCount };

struct TBuildMarker {
  uint64_t function;
  uint64_t commit;
};
static_assert(sizeof(TBuildMarker) == OEngineArea::KRecordSize);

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
  OEngineAreaHeader* header = nullptr;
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
  // Set once the clients were told of it.
  bool detachTold = false;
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

// The clients, each added once by its first use (under a lock of their own) and published by the
// count: an entry below the count is never written again.
constinit OEngineAreaClient gClients[OEngineArea::KMaxClients] = {};
constinit std::atomic<int32_t> gClientCount{0};

// Calls a member of every client.
void CallClients(void (*OEngineAreaClient::*member)()) {
  const int32_t count = gClientCount.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    if (void (*const call)() = gClients[i].*member)
      call();
  }
}

// Lives until the process ends, so that static destructors may still leave the area.
TAreaState& State() {
  static TAreaState* const state = new TAreaState;
  return *state;
}

template <class T> T Load(T& word) {
  return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}
template <class T> void Store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
bool CompareExchange(int32_t& word, int32_t expected, int32_t desired) {
  return std::atomic_ref<int32_t>(word).compare_exchange_strong(expected, desired);
}
// Raises the state by n unless it is 0.
bool RaiseState(int32_t& state, int32_t n) {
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
void DecrementState(int32_t& state) {
  std::atomic_ref<int32_t>(state).fetch_sub(1);
}

std::string SegmentName(int32_t number) {
  return State().name + " " + std::to_string(number);
}

uint64_t RoundUp(uint64_t bytes, uint64_t granule) {
  return (bytes + granule - 1) / granule * granule;
}

TBuildMarker OwnBuildMarker() {
  uint64_t hash = 14695981039346656037ull;
  for (const char* c = TAppInfo::SCommitId(); *c; ++c)
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  return {reinterpret_cast<uint64_t>(&OEngineArea::SPoll), hash};
}

void OwnOwnerId(char (&id)[1024]) {
  std::memset(id, 0, sizeof id);
  std::strncpy(id, TAppInfo::SAppNameAndVersion(), sizeof id - 1);
}

int32_t Timeout(EWaitKind kind) {
  std::atomic<int32_t>& timeout = State().timeouts[kind];
  int32_t value = timeout.load();
  if (value >= 0)
    return value;
  value = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 3000;
  timeout.store(value);
  return value;
}

// True while another process is attached and still holds segment 0.
bool PeerPresent() {
  TAreaState& s = State();
  return s.shared && !s.peerDetached.load() && Load(s.header->attached) != 0 &&
         s.segment0.HasOtherHolder();
}

// The process (or thread) a wait of this process waits on, for its log line.
const char* WaitedOn() {
  TAreaState& s = State();
  if (!s.shared)
    return "another thread of this process";
  return s.creator ? "the attached process" : "the creating process";
}

// Logs a wait that gave up. The first wait of a kind to time out logs each time; a wait that gave
// up at once (its kind timed out before) or found the peer gone is logged once and then counted.
void LogGaveUp(const char* what, int32_t timeout, bool peerGone) {
  static TLogOnce peerLeft;
  static TLogOnce atOnce;
  if (peerGone) {
    peerLeft.Log("Engine area: stopped waiting for %s: %s has left", what, WaitedOn());
    return;
  }
  if (timeout == 0) {
    atOnce.Log("Engine area: gave up at once waiting for %s on %s (an earlier wait timed out)",
               what, WaitedOn());
    return;
  }
  LogToInstalledSinkF("Logging", "Engine area: gave up after %d ms waiting for %s on %s", timeout,
                      what, WaitedOn());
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

bool WaitForValue(int32_t& cell, int32_t value, const char* what) {
  return Wait(
      KWaitValue, [&] { return Load(cell) == value; }, true, true, what);
}

OEngineSlot& Slot(int32_t index) {
  return State().header->slots[index];
}

void ResetSlot(int32_t index) {
  OEngineSlot& slot = Slot(index);
  slot.size = 0;
  slot.base = 0;
  slot.ownerSide = -1;
  Store(slot.leftBy, 0);
  Store(slot.inUse, 0);
  Store(slot.state, 1);
}

// Guards a shared mapping of segment `segment` (0 for the header's) against a shrink by another
// process; a mapping that cannot be guarded (every guard of the process taken) is used as it is,
// and that is said.
void GuardSharedMapping(platform::MappingGuard& guard, void* address, uint64_t bytes,
                        int32_t segment) {
  if (const int error = guard.Guard(address, bytes))
    LogToInstalledSinkF("Internal Error",
                        "Engine area: segment %d is not guarded against a shrink: %s (error %d)",
                        segment, std::strerror(error), error);
}

// Records where the slot's segment is mapped here and how large it is (null and 0 once unmapped);
// a shared mapping is guarded against a shrink by another process until it goes.
void SetSegmentPointer(int32_t index, void* address, uint64_t bytes = 0) {
  TAreaState& s = State();
  s.guards[index].Release();
  if (address && s.shared && !s.localSlots[static_cast<size_t>(index)])
    GuardSharedMapping(s.guards[index], address, bytes, index + 1);
  s.mappedSizes[index].store(address ? bytes : 0, std::memory_order_release);
  OEngineArea::sSegments[index].store(address, std::memory_order_release);
}

// Says why segment memory cannot be had and ends the process; during the segment exercise, which
// the other process can ask for while the slot table holds what it wrote, it only says why and
// the caller fails.
void FailWithoutSegment(const char* what, int error) {
  LogToInstalledSinkF("Logging", "Engine area: %s: %s (error %d)", what, std::strerror(error),
                      error);
  if (!State().exerciseRunning)
    AbortOutOfMemory();
}

// A slot of the shared table taken from 1 to 0; -1 when none is free.
int32_t ClaimSlot() {
  TAreaState& s = State();
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    OEngineSlot& slot = Slot(i);
    if (s.busyNames[i] || s.localSlots[static_cast<size_t>(i)] || Load(slot.inUse) != 0)
      continue;
    if (CompareExchange(slot.state, 1, 0)) {
      Store(slot.inUse, 1);
      return i;
    }
  }
  return -1;
}

// A slot for private memory of this process in a shared area: one that maps nothing here, taken
// by this process's own tables alone; -1 (said) when none is left.
int32_t ClaimLocalSlot() {
  TAreaState& s = State();
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    const auto index = static_cast<size_t>(i);
    if (!s.localSlots[index] && !s.busyNames[index] &&
        !OEngineArea::SSegmentPointer(static_cast<uint32_t>(i))) {
      s.localSlots.set(index);
      return i;
    }
  }
  FailWithoutSegment("no segment slot is free", ENOSPC);
  return -1;
}

bool DetachedFromPeer();

// Whether a segment made now must be private memory of this process: in private mode, once the
// other process was let go, or (logged once) when the shared slot table has no free slot, which
// the other process may have brought about; what this process allocates then never depends on
// words the other process can write or take away.
bool UsesOwnMemoryOnly(bool slotTableFull = false) {
  TAreaState& s = State();
  if (!s.shared || DetachedFromPeer())
    return true;
  if (!slotTableFull)
    return false;
  static TLogOnce full;
  full.Log("Engine area: no slot of the shared slot table is free; this process goes on with "
           "segments of its own memory");
  return true;
}

// Whether a segment's creation failed because its name is taken: by a live object of ours, by
// another user's object or by one of ours with the wrong mode or a link in its place (refused
// as a failed mapping, EACCES). Such a name is skipped; any other failure is a lack of memory.
bool IsNameTaken(const platform::SharedMemory& mapping, int error) {
  if (mapping.FailedStep() == platform::SharedMemory::Step::Map)
    return error == EACCES;
  return error == EEXIST || error == EAGAIN;
}

// Gives the slot back and keeps this process from claiming it again while its name is taken.
void SkipTakenName(int32_t index) {
  ResetSlot(index);
  State().busyNames.set(static_cast<size_t>(index));
}

// Records a segment of this process's own with the base and size it was made with.
void RecordOwn(int32_t index, uint64_t base, int32_t size) {
  TAreaState& s = State();
  s.ownSlots.set(static_cast<size_t>(index));
  s.peerMapped.reset(static_cast<size_t>(index));
  s.ownBases[index] = base;
  s.ownSizes[index] = size;
}

void MarkReady(int32_t index, int32_t size, uint64_t base, void* view, uint64_t mappedBytes) {
  RecordOwn(index, base, size);
  OEngineSlot& slot = Slot(index);
  slot.size = size;
  slot.base = base;
  slot.ownerSide = State().side;
  Store(slot.leftBy, 0);
  SetSegmentPointer(index, view, mappedBytes);
  Store(slot.state, 2);
}

// A segment of private memory: in private mode recorded in the slot table like any other; in a
// shared area (UsesOwnMemoryOnly) in this process's own tables only.
int32_t PrivateAllocate(int32_t bytes, bool fixed) {
  TAreaState& s = State();
  const bool local = s.shared;
  const int32_t index = local ? ClaimLocalSlot() : ClaimSlot();
  if (index < 0) {
    if (!local)
      FailWithoutSegment("no segment slot is free", ENOSPC);
    return -1;
  }
  void* const block = platform::MapPages(static_cast<size_t>(bytes));
  if (!block) {
    if (local)
      s.localSlots.reset(static_cast<size_t>(index));
    else
      ResetSlot(index);
    FailWithoutSegment("private segment memory cannot be had", ENOMEM);
    return -1;
  }
  if (local) {
    RecordOwn(index, fixed ? reinterpret_cast<uint64_t>(block) : 0, bytes);
    SetSegmentPointer(index, block, static_cast<uint64_t>(bytes));
  } else {
    MarkReady(index, bytes, fixed ? reinterpret_cast<uint64_t>(block) : 0, block,
              static_cast<uint64_t>(bytes));
  }
  return index;
}

void PrivateFree(int32_t index) {
  TAreaState& s = State();
  void* const block = OEngineArea::SSegmentPointer(static_cast<uint32_t>(index));
  const auto bytes = static_cast<size_t>(s.mappedSizes[index].load());
  SetSegmentPointer(index, nullptr);
  s.ownSlots.reset(static_cast<size_t>(index));
  if (s.localSlots[static_cast<size_t>(index)]) {
    s.localSlots.reset(static_cast<size_t>(index));
  } else {
    OEngineSlot& slot = Slot(index);
    Store(slot.inUse, 0);
    CompareExchange(slot.state, 2, 1);
  }
  (void)platform::UnmapPages(block, bytes);
}

// Whether the slot's segment is private memory of this process in a shared area.
bool IsLocal(int32_t index) {
  return State().localSlots[static_cast<size_t>(index)];
}

// Whether the slot's segment is one this process made and has not freed (by its own record).
bool IsOwnInUse(int32_t index) {
  return State().ownSlots[static_cast<size_t>(index)];
}

// Whether the slot of a segment of this process still reads the base and size it was made with;
// a slot the other process changed is logged once, and its segment stays as it is. The slot of a
// segment of this process's private memory in a shared area is not its to read.
bool SlotWordsAgree(int32_t index) {
  TAreaState& s = State();
  if (IsLocal(index))
    return true;
  OEngineSlot& slot = Slot(index);
  const uint64_t base = Load(slot.base);
  const int32_t size = Load(slot.size);
  if (base == s.ownBases[index] && size == s.ownSizes[index])
    return true;
  static TLogOnce changed;
  changed.Log("Engine area: the slot of this process's segment %d reads base 0x%llx and size %d, "
              "not 0x%llx and %d as made; the segment is not freed",
              index + 1, static_cast<unsigned long long>(base), size,
              static_cast<unsigned long long>(s.ownBases[index]), s.ownSizes[index]);
  return false;
}

void UnmapHere(int32_t index) {
  State().ownSlots.reset(static_cast<size_t>(index));
  State().peerMapped.reset(static_cast<size_t>(index));
  SetSegmentPointer(index, nullptr);
  State().mappings[index].Close();
}

// Maps the other side's segment of a slot; false (logged once) when its record is bad or the
// mapping fails.
bool MapPeerSegment(int32_t index) {
  OEngineSlot& slot = Slot(index);
  const int32_t size = slot.size;
  const uint64_t base = slot.base;
  static TLogOnce badSlot;
  if (size <= 0 || size % OEngineArea::KGranularity != 0 ||
      (base != 0 &&
       (base < OEngineArea::KFirstFixedBase || base > OEngineArea::KFixedAddressLimit ||
        base % OEngineArea::KGranularity != 0))) {
    badSlot.Log("Engine area: slot %d of the other process has size %d and base 0x%llx", index,
                size, static_cast<unsigned long long>(base));
    return false;
  }
  platform::SharedMemory& mapping = State().mappings[index];
  mapping.Close();
  if (mapping.Open(SegmentName(index + 1), reinterpret_cast<void*>(base)) != 0 ||
      mapping.Size() < static_cast<uint64_t>(size)) {
    mapping.Close();
    // A fixed segment where this process has memory of its own is refused as a matter of
    // course; the owner tries the next address.
    static TLogOnce failed;
    if (base == 0)
      failed.Log("Engine area: segment %d of the other process cannot be mapped", index + 1);
    return false;
  }
  SetSegmentPointer(index, mapping.Data(), mapping.Size());
  TAreaState& s = State();
  s.peerMapped.set(static_cast<size_t>(index));
  s.peerBases[index] = base;
  s.peerSizes[index] = size;
  return true;
}

// Whether the slot's segment is one of the other process that this one maps, by this process's
// own record, fixed or any-address as asked, and its slot still reads the base and size it was
// mapped with and the other side as its owner: only such a segment is unmapped at that
// process's request. A segment that a process of the other side left to this one stays mapped.
bool IsPeerSegmentAsMapped(int32_t index, bool fixed) {
  TAreaState& s = State();
  const int32_t peer = 1 - s.side;
  OEngineSlot& slot = Slot(index);
  return s.peerMapped[static_cast<size_t>(index)] && (s.peerBases[index] != 0) == fixed &&
         Load(slot.base) == s.peerBases[index] && Load(slot.size) == s.peerSizes[index] &&
         Load(slot.ownerSide) == peer && Load(slot.leftBy) == 0;
}

void ServePendingSlot(int32_t peer) {
  OEngineAreaHeader* const h = State().header;
  const int32_t index = Load(h->pendingSlot[peer]);
  // A request read from a page the other process cut off reads 0: never served.
  if (index == -1 || DetachedFromPeer())
    return;
  if (index >= 0 && index < OEngineArea::SSegmentSlotCount() && IsOwnInUse(index)) {
    static TLogOnce ownSlot;
    ownSlot.Log("Engine area: the other process asked this one to map or unmap its own slot %d; "
                "refused",
                index);
  } else if (index >= 0 && index < OEngineArea::SSegmentSlotCount()) {
    OEngineSlot& slot = Slot(index);
    const bool mapped = OEngineArea::SSegmentPointer(static_cast<uint32_t>(index)) != nullptr;
    const bool inUse = Load(slot.inUse) != 0;
    const bool peerFixed = slot.base != 0 && slot.ownerSide == peer;
    if (DetachedFromPeer())
      return;
    if (inUse && !mapped && peerFixed) {
      if (MapPeerSegment(index) && !RaiseState(slot.state, 1))
        UnmapHere(index);
    } else if (!inUse && mapped && IsPeerSegmentAsMapped(index, true)) {
      UnmapHere(index);
      DecrementState(slot.state);
    } else if (!inUse && mapped) {
      static TLogOnce notAsMapped;
      notAsMapped.Log("Engine area: the other process asked this one to unmap segment %d, which "
                      "is no fixed segment of that process as mapped here; refused",
                      index + 1);
    }
  } else {
    static TLogOnce badIndex;
    badIndex.Log("Engine area: the other process asked for slot %d", index);
  }
  Store(h->pendingSlot[peer], -1);
}

void Rescan(int32_t me, int32_t peer) {
  OEngineAreaHeader* const h = State().header;
  while (Load(h->rescanRequest[me]) != 0) {
    Store(h->rescanRequest[me], 0);
    for (int32_t i = 0; i < OEngineArea::KSegmentCount - 1; ++i) {
      OEngineSlot& slot = Slot(i);
      // A segment of this process is its own to map and unmap, whatever the table says.
      if (IsOwnInUse(i) || !RaiseState(slot.state, 1))
        continue;
      const bool mapped = OEngineArea::SSegmentPointer(static_cast<uint32_t>(i)) != nullptr;
      const bool inUse = Load(slot.inUse) != 0;
      const bool anyAddress = slot.base == 0;
      const bool peers = slot.ownerSide == peer;
      // Words read from a page the other process cut off read 0: nothing is done by them.
      if (DetachedFromPeer())
        return;
      if (mapped && !inUse && anyAddress && IsPeerSegmentAsMapped(i, false)) {
        UnmapHere(i);
        DecrementState(slot.state);
      } else if (!mapped && inUse && peers) {
        // Fixed segments made before this process attached are mapped here as well.
        RaiseState(slot.state, 1);
        if (!MapPeerSegment(i))
          DecrementState(slot.state);
      }
      DecrementState(slot.state);
    }
  }
}

// The end of a ready fixed-address segment of either side that overlaps [base, base + size);
// 0 when none does.
uint64_t UsedRangeEnd(uint64_t base, uint64_t size) {
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    OEngineSlot& slot = Slot(i);
    const uint64_t start = slot.base;
    if (start == 0 || Load(slot.inUse) == 0 || Load(slot.state) < 2 || slot.size <= 0)
      continue;
    const uint64_t end = start + static_cast<uint64_t>(slot.size);
    if (start < base + size && base < end)
      return end;
  }
  return 0;
}

void RunExerciseHere() {
  TAreaState& s = State();
  std::vector<void*> fixed;
  std::vector<int32_t> any;
  // A failed allocation (logged) ends the exercise.
  bool failed = false;
  for (int32_t i = 0; i < KExerciseSmallCount && !failed; ++i) {
    fixed.push_back(OEngineArea::SAllocateFixedSegment(KExerciseSmallSize));
    any.push_back(OEngineArea::SAllocateSegment(KExerciseSmallSize));
    failed = !fixed.back() || any.back() < 0;
  }
  for (size_t i = 0; i < fixed.size(); ++i) {
    OEngineArea::SFreeFixedSegment(fixed[i]);
    OEngineArea::SFreeSegment(any[i]);
  }
  for (int32_t i = 0; i < KExerciseLargeCount && !failed; ++i) {
    void* const segment = OEngineArea::SAllocateFixedSegment(KExerciseLargeSize);
    OEngineArea::SFreeFixedSegment(segment);
    const int32_t slot = OEngineArea::SAllocateSegment(KExerciseLargeSize);
    OEngineArea::SFreeSegment(slot);
    failed = !segment || slot < 0;
    if (segment)
      s.nextFixedBase = reinterpret_cast<uint64_t>(segment);
  }
}

// Runs the segment exercise when the other process asks for it (1); any other value it wrote is
// refused and put back to 0.
void ServeExerciseRequest() {
  TAreaState& s = State();
  int32_t& request = s.header->exerciseRequest;
  const int32_t value = Load(request);
  if (value == 0)
    return;
  if (value != 1) {
    static TLogOnce badRequest;
    badRequest.Log("Engine area: the other process's exercise request holds %d; refused", value);
    Store(request, 0);
    return;
  }
  s.exerciseRunning = true;
  RunExerciseHere();
  s.exerciseRunning = false;
  Store(request, 0);
}

// The mapped segment whose guard replaced lost pages (0 for segment 0, n for segment n), -1 when
// none has.
int32_t ShrunkSegment() {
  TAreaState& s = State();
  if (s.segment0Guard.Tripped())
    return 0;
  for (int32_t i = 0; i < OEngineArea::KSegmentCount; ++i) {
    if (s.guards[i].Tripped())
      return i + 1;
  }
  return -1;
}

// Whether this process let go of the other one, which it does once a segment was made smaller
// under its mapping (a shrink that the guard turned into zero pages): that process's requests
// are no longer served and it no longer counts as present; this process goes on with its own
// memory and leaves the area as usual.
bool DetachedFromPeer() {
  TAreaState& s = State();
  if (s.peerDetached.load())
    return true;
  const uint64_t recovered = platform::RecoveredGuardedFaults();
  if (recovered == s.recoveredFaultsSeen)
    return false;
  const int32_t segment = ShrunkSegment();
  if (segment < 0) {
    s.recoveredFaultsSeen = recovered;
    return false;
  }
  LogToInstalledSinkF("Internal Error",
                      "Engine area: segment %d was made smaller under this process's mapping; "
                      "%s is no longer served",
                      segment, WaitedOn());
  s.peerDetached.store(true);
  return true;
}

// Serves the other process's requests (the creator also says it is alive).
void ServePeer() {
  TAreaState& s = State();
  OEngineAreaHeader* const h = s.header;
  const int32_t me = s.side;
  const int32_t peer = 1 - me;
  if (s.creator && !s.exerciseRunning)
    ServeExerciseRequest();
  ServePendingSlot(peer);
  Rescan(me, peer);
  if (s.creator && Load(h->magic) != OEngineArea::KMagic)
    Store(h->magic, OEngineArea::KMagic);
}

// The attached process's check of the creator: once no other process holds segment 0 (the kernel
// let go of the hold of a creator that ended, killed or not), this process lets go of it as of a
// process that shrank a segment: nothing waits for its answers any more, new segments are this
// process's own memory and its work goes on privately; the names of the area that nobody holds
// any more go now, and the others with this process's last hold. True when it let go now.
bool LetGoOfEndedCreator() {
  TAreaState& s = State();
  if (s.creator || s.segment0.HasOtherHolder())
    return false;
  LogToInstalledSinkF("Logging", "Engine area: the creating process ended; this process goes on "
                                 "with memory of its own");
  s.peerDetached.store(true);
  platform::RemoveStaleSharedMemory(s.name + " ");
  platform::RemoveStaleSharedMemory(s.name + " ", platform::SharedNamespace::Mutex);
  return true;
}

// Tells the clients, once, that the other process was let go.
void TellClientsOfDetach() {
  TAreaState& s = State();
  if (s.detachTold)
    return;
  s.detachTold = true;
  CallClients(&OEngineAreaClient::peerDetached);
}

// After the other process ended without leaving: its fixed segments that this one maps become
// this one's, left by that side for the next process of it to take over (as SExit hands them
// over); its any-address segments (its handle heaps, whose layout only it knew) are unmapped and
// their slots freed, so that no process keeps them; a slot it claimed or made that nothing maps
// any more is free again, and its request cells are cleared. The names of segments nobody holds
// any more go.
void TakeBackSegmentsOf(int32_t peer) {
  TAreaState& s = State();
  OEngineAreaHeader* const h = s.header;
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    if (IsLocal(i))
      continue;
    OEngineSlot& slot = Slot(i);
    const bool mapped = OEngineArea::SSegmentPointer(static_cast<uint32_t>(i)) != nullptr;
    const bool inUse = Load(slot.inUse) != 0;
    // A slot read from a page the other process cut off reads 0: its segment stays mapped.
    if (DetachedFromPeer())
      return;
    if (mapped && IsPeerSegmentAsMapped(i, false)) {
      UnmapHere(i);
      ResetSlot(i);
      continue;
    }
    if (mapped && (IsOwnInUse(i) || inUse)) {
      if (!IsOwnInUse(i) && Load(slot.ownerSide) == peer) {
        Store(slot.leftBy, peer + 1);
        Store(slot.ownerSide, s.side);
      }
      Store(slot.state, 2);
      continue;
    }
    if (mapped)
      UnmapHere(i);
    if (Load(slot.state) != 1 || inUse)
      ResetSlot(i);
  }
  Store(h->pendingSlot[peer], -1);
  Store(h->rescanRequest[peer], 0);
  Store(h->exerciseRequest, 0);
  Store(h->deferredFreeHead[peer], uint32_t{0});
  // Its queue pool (in a region the next process of its side takes over, its blocks kept) is no
  // longer offered, so that the next process makes one of its own.
  Store(h->objects[KAreaEntryQueuePool], static_cast<void*>(nullptr));
  platform::RemoveStaleSharedMemory(s.name + " ");
}

// The idle poller's loop: a poll every KIdlePollMs until it is stopped, passed over while
// another thread holds the area (that thread polls, or leaves the area and stops this one).
uint32_t PollWhileIdle(void*, TThreadParameter) {
  TAreaState& s = State();
  std::unique_lock guard(s.idleLock);
  while (!s.idleStop.wait_for(guard, std::chrono::milliseconds(KIdlePollMs),
                              [&s] { return s.idleStopping; })) {
    guard.unlock();
    if (s.lock.try_lock()) {
      OEngineArea::SPoll();
      s.lock.unlock();
    }
    guard.lock();
  }
  return 0;
}

// Stops the idle poller and waits for its end; nothing when none runs.
void StopIdlePoller() {
  TAreaState& s = State();
  if (!s.idlePoller)
    return;
  {
    const std::lock_guard guard(s.idleLock);
    s.idleStopping = true;
  }
  s.idleStop.notify_all();
  static_cast<void>(s.idlePoller->Join());
  s.idlePoller.reset();
}

// Starts the idle poller of a shared area (stopped by SExit, or at the process's exit); a poller
// that cannot be started is said, and the area is polled by its users only.
void StartIdlePoller() {
  [[maybe_unused]] static const bool stoppedAtExit = std::atexit([] { StopIdlePoller(); }) == 0;
  TAreaState& s = State();
  s.idleStopping = false;
  s.idlePoller = TThread::SCreate();
  s.idlePoller->Init(KThreadPriorityNormal, 0, TThreadCallback{nullptr, &PollWhileIdle},
                     "EngineAreaPoll");
  if (s.idlePoller->Start())
    return;
  s.idlePoller.reset();
  LogToInstalledSinkF("Logging", "Engine area: no thread polls the area while it is idle");
}

void WriteHeader() {
  TAreaState& s = State();
  OEngineAreaHeader* const h = s.header;
  std::memset(reinterpret_cast<char*>(h) + sizeof h->magic, 0, sizeof *h - sizeof h->magic);
  h->version = OEngineArea::KVersion;
  OwnOwnerId(h->ownerId);
  h->pendingSlot[0] = -1;
  h->pendingSlot[1] = -1;
  for (OEngineSlot& slot : h->slots) {
    slot.state = 1;
    slot.ownerSide = -1;
  }
  const TBuildMarker marker = OwnBuildMarker();
  std::memcpy(h->records[KAreaRecordBuildMarker], &marker, sizeof marker);
  Store(h->magic, OEngineArea::KMagic);
}

bool CreateSegment0(uint64_t bytes) {
  TAreaState& s = State();
  // Names a killed process of this area left behind: its segments and its named mutexes.
  platform::RemoveStaleSharedMemory(s.name + " ");
  platform::RemoveStaleSharedMemory(s.name + " ", platform::SharedNamespace::Mutex);
  if (const int error = s.segment0.CreateExclusive(SegmentName(0), bytes)) {
    LogToInstalledSinkF("Logging", "Engine area: segment 0 not created (error %d); private memory",
                        error);
    return false;
  }
  s.header = static_cast<OEngineAreaHeader*>(s.segment0.Data());
  return true;
}

// Whether the mapped area belongs to this version, owner and build.
bool IsCompatible(const OEngineAreaHeader* h) {
  char ownId[1024];
  OwnOwnerId(ownId);
  const TBuildMarker own = OwnBuildMarker();
  return h->version == OEngineArea::KVersion &&
         std::strncmp(h->ownerId, ownId, sizeof ownId - 1) == 0 &&
         std::memcmp(h->records[KAreaRecordBuildMarker], &own, sizeof own) == 0;
}

bool AttachSegment0(uint64_t bytes) {
  TAreaState& s = State();
  if (s.segment0.Open(SegmentName(0)) != 0)
    return false;
  auto* const h = static_cast<OEngineAreaHeader*>(s.segment0.Data());
  if (s.segment0.Size() < bytes) {
    s.incompatible = true;
    return false;
  }
  if (Load(h->magic) != OEngineArea::KMagic || Load(h->attached) != 0)
    return false;
  if (!IsCompatible(h)) {
    s.incompatible = true;
    return false;
  }
  uint8_t free = 0;
  if (!std::atomic_ref<uint8_t>(h->attached).compare_exchange_strong(free, 1))
    return false;
  uint32_t magic = OEngineArea::KMagic;
  if (!std::atomic_ref<uint32_t>(h->magic).compare_exchange_strong(magic, 0)) {
    Store(h->attached, uint8_t{0});
    return false;
  }
  s.header = h;
  const bool answered = Wait(
      KWaitMagic, [h] { return Load(h->magic) == OEngineArea::KMagic; }, false, false,
      "the creator's answer to an attach");
  if (!answered) {
    Store(h->attached, uint8_t{0});
    s.header = nullptr;
    return false;
  }
  s.initialisedHere = false;
  s.nextFixedBase = OEngineArea::KFirstFixedBase + KAttachedBaseOffset;
  return true;
}

void Forget() {
  TAreaState& s = State();
  for (int32_t i = 0; i < OEngineArea::KSegmentCount; ++i)
    SetSegmentPointer(i, nullptr);
  s.mappings.reset();
  s.header = nullptr;
  s.shared = false;
  s.busyNames.reset();
  s.localSlots.reset();
  s.ownSlots.reset();
  s.peerDetached.store(false);
  s.detachTold = false;
}

} // namespace

const char* AreaEntryName(int32_t index) {
  switch (index) {
  case KAreaEntryEngine:
    return "engine";
  case KAreaEntryEngineConfirmed:
    return "engine confirmed";
  case KAreaEntryQueuePool:
    return "queue pool";
  case KAreaEntryQueuePoolConfirmed:
    return "queue pool confirmed";
  default:
    return "unused";
  }
}

void OEngineArea::SSetName(const char* base) {
  std::lock_guard guard(State().lock);
  State().name = base;
}

std::string OEngineArea::SName() {
  std::lock_guard guard(State().lock);
  return State().name;
}

void* OEngineArea::SInit(int32_t requestBytes, bool create, bool attach) {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (s.header)
    return reinterpret_cast<char*>(s.header) + KHeaderSize;
  const uint64_t bytes = RoundUp(
      static_cast<uint64_t>(requestBytes > 0 ? requestBytes : 0) + KHeaderSize, KGranularity);
  s.nextFixedBase = KFirstFixedBase;
  s.retry = false;
  s.incompatible = false;
  s.creator = create;
  s.side = create ? 1 : 0;
  s.initialisedHere = true;
  s.mappings = std::make_unique<platform::SharedMemory[]>(KSegmentCount);
  s.shared = create ? CreateSegment0(bytes) : attach && AttachSegment0(bytes);
  if (!s.shared) {
    s.segment0.Close();
    s.header = static_cast<OEngineAreaHeader*>(platform::MapPages(bytes));
    if (!s.header) {
      s.mappings.reset();
      return nullptr;
    }
    s.privateSize = bytes;
  } else {
    GuardSharedMapping(s.segment0Guard, s.segment0.Data(), s.segment0.Size(), 0);
  }
  s.recoveredFaultsSeen = platform::RecoveredGuardedFaults();
  if (s.initialisedHere)
    WriteHeader();
  Store(s.header->rescanRequest[s.side], 1);
  SPoll();
  CallClients(&OEngineAreaClient::started);
  if (s.shared)
    StartIdlePoller();
  return reinterpret_cast<char*>(s.header) + KHeaderSize;
}

void OEngineArea::SAddClient(const OEngineAreaClient& client) {
  static std::mutex adding;
  std::lock_guard guard(adding);
  const int32_t index = gClientCount.load(std::memory_order_relaxed);
  if (index >= KMaxClients)
    AbortOutOfMemory();
  gClients[index] = client;
  gClientCount.store(index + 1, std::memory_order_release);
}

void OEngineArea::SAddUser() {
  std::lock_guard guard(State().lock);
  ++State().users;
}

void OEngineArea::SRemoveUser() {
  std::lock_guard guard(State().lock);
  if (--State().users == 0)
    SExit();
}

void OEngineArea::SExit() {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header)
    return;
  StopIdlePoller();
  SPoll();
  CallClients(&OEngineAreaClient::leaving);
  // Segments of this process that the other one still holds become that process's, which may go
  // on using them; a process that attaches later then maps them as it maps the creator's.
  const bool handOver = PeerPresent();
  if (s.shared)
    Store(s.header->attached, uint8_t{0});
  SPoll();
  CallClients(&OEngineAreaClient::left);
  for (int32_t i = 0; i < KSegmentCount - 1; ++i) {
    if (!SSegmentPointer(static_cast<uint32_t>(i)))
      continue;
    if (!s.shared || IsLocal(i)) {
      PrivateFree(i);
      continue;
    }
    if (handOver && IsOwnInUse(i)) {
      Store(Slot(i).leftBy, s.side + 1);
      Store(Slot(i).ownerSide, 1 - s.side);
    }
    UnmapHere(i);
    // A segment of the other side is no longer mapped here.
    if (Slot(i).ownerSide != s.side)
      DecrementState(Slot(i).state);
  }
  s.segment0Guard.Release();
  if (s.shared)
    s.segment0.Close();
  else
    (void)platform::UnmapPages(s.header, s.privateSize);
  Forget();
}

void OEngineArea::SPoll() {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header)
    return;
  CallClients(&OEngineAreaClient::polled);
  if (!s.shared)
    return;
  if (!DetachedFromPeer() && !STakeBackFromEndedPeer() && !LetGoOfEndedCreator())
    ServePeer();
  // The serving may be what met a page the other process cut off.
  if (DetachedFromPeer())
    TellClientsOfDetach();
}

bool OEngineArea::STakeBackFromEndedPeer() {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header || !s.creator || !s.shared || Load(s.header->attached) == 0 ||
      s.segment0.HasOtherHolder())
    return false;
  LogToInstalledSinkF("Logging", "Engine area: the attached process ended without leaving the "
                                 "area; its slot and segments are taken back");
  TakeBackSegmentsOf(1 - s.side);
  CallClients(&OEngineAreaClient::peerEnded);
  Store(s.header->attached, uint8_t{0});
  return true;
}

bool OEngineArea::SInitialisedHere() {
  return State().initialisedHere;
}
bool OEngineArea::SIsCreator() {
  return State().creator;
}
bool OEngineArea::SFoundIncompatible() {
  return State().incompatible;
}
bool OEngineArea::SIsShared() {
  return State().shared;
}
bool OEngineArea::SPeerPresent() {
  std::lock_guard guard(State().lock);
  return State().header && PeerPresent();
}
int32_t OEngineArea::SSide() {
  return State().side;
}
int32_t OEngineArea::SSegmentSlotCount() {
  return KSegmentCount >= 1 && KSegmentCount <= 4096 ? KSegmentCount - 1 : 4096;
}

bool OEngineArea::SIsSlotOwnedHere(int32_t slot) {
  OEngineAreaHeader* const h = State().header;
  if (!h || slot < 0 || slot >= KSegmentCount)
    return false;
  return IsOwnInUse(slot);
}

int32_t OEngineArea::SSegmentSize(uint32_t slot) {
  if (slot >= KSegmentCount)
    return 0;
  const uint64_t bytes = State().mappedSizes[slot].load(std::memory_order_acquire);
  return static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX));
}

bool OEngineArea::SHoldsRange(const void* start, uint64_t bytes) {
  const auto from = reinterpret_cast<uintptr_t>(start);
  for (uint32_t i = 0; i < KSegmentCount; ++i) {
    const auto base = reinterpret_cast<uintptr_t>(SSegmentPointer(i));
    const uint64_t size = State().mappedSizes[i].load(std::memory_order_acquire);
    if (base != 0 && from >= base && from - base <= size && bytes <= size - (from - base))
      return true;
  }
  return false;
}

bool OEngineArea::SPeerDetached() {
  return State().peerDetached.load();
}

int32_t OEngineArea::SRoundToGranule(int32_t bytes) {
  return static_cast<int32_t>(RoundUp(static_cast<uint64_t>(bytes), KGranularity));
}

void* OEngineArea::SAllocateFixedSegment(int32_t bytes) {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header)
    return nullptr;
  bytes = bytes > 0 ? bytes : 1;
  int32_t index = UsesOwnMemoryOnly() ? -1 : ClaimSlot();
  if (index < 0 && UsesOwnMemoryOnly(true)) {
    index = PrivateAllocate(s.shared ? SRoundToGranule(bytes) : bytes, true);
    return index < 0 ? nullptr : SSegmentPointer(static_cast<uint32_t>(index));
  }
  const int32_t size = SRoundToGranule(bytes);
  uint64_t base = s.nextFixedBase;
  int lastError = ENOMEM;
  for (;;) {
    if (base > KFixedAddressLimit) {
      ResetSlot(index);
      FailWithoutSegment("no address is left for a fixed segment", lastError);
      return nullptr;
    }
    if (const uint64_t end = UsedRangeEnd(base, static_cast<uint64_t>(size))) {
      base = RoundUp(end, KGranularity);
      s.nextFixedBase = base;
      continue;
    }
    platform::SharedMemory& mapping = s.mappings[index];
    const int error = mapping.CreateExclusive(SegmentName(index + 1), static_cast<uint64_t>(size),
                                              reinterpret_cast<void*>(base));
    if (error == 0) {
      MarkReady(index, size, base, mapping.Data(), mapping.Size());
      bool answered = false;
      if (Load(s.header->attached) != 0) {
        Store(s.header->pendingSlot[s.side], index);
        answered =
            WaitForValue(s.header->pendingSlot[s.side], -1, "the mapping of a fixed segment");
      }
      // Done unless the other process answered without mapping it (state still 2).
      if (!answered || !CompareExchange(Slot(index).state, 2, 0))
        break;
      UnmapHere(index);
    } else if (IsNameTaken(mapping, error)) {
      SkipTakenName(index);
      index = ClaimSlot();
      if (index < 0) {
        FailWithoutSegment("no segment slot is free", ENOSPC);
        return nullptr;
      }
      continue;
    } else if (mapping.FailedStep() != platform::SharedMemory::Step::Map) {
      ResetSlot(index);
      FailWithoutSegment("a fixed segment cannot be created", error);
      return nullptr;
    }
    // The address is in use here (or cannot be mapped): the next one.
    lastError = error != 0 ? error : lastError;
    base = s.nextFixedBase + (s.retry ? KRetryStep : KFarStep);
    s.retry = false;
    s.nextFixedBase = base;
  }
  s.retry = true;
  s.nextFixedBase = base + static_cast<uint64_t>(size);
  return reinterpret_cast<void*>(base);
}

void OEngineArea::SFreeFixedSegment(void* address) {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header || !address)
    return;
  int32_t index = 0;
  while (index < KSegmentCount - 1 &&
         !(SSegmentPointer(static_cast<uint32_t>(index)) == address && IsOwnInUse(index)))
    ++index;
  if (index == KSegmentCount - 1)
    return;
  // An any-address segment is no fixed one, by this process's own record.
  if (s.ownBases[index] != reinterpret_cast<uint64_t>(address) || !SlotWordsAgree(index))
    return;
  if (!s.shared || IsLocal(index)) {
    PrivateFree(index);
    return;
  }
  UnmapHere(index);
  Store(Slot(index).inUse, 0);
  DecrementState(Slot(index).state);
  if (Load(s.header->attached) != 0) {
    Store(s.header->pendingSlot[s.side], index);
    // Unanswered (logged), the other process unmaps the segment at its next poll.
    WaitForValue(s.header->pendingSlot[s.side], -1, "the unmapping of a fixed segment");
  }
}

std::vector<void*> OEngineArea::STakeOverLeftFixedSegments(int32_t bytes) {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  std::vector<void*> taken;
  if (!s.header || !s.shared || DetachedFromPeer())
    return taken;
  const int32_t size = SRoundToGranule(bytes);
  for (int32_t i = 0; i < SSegmentSlotCount(); ++i) {
    OEngineSlot& slot = Slot(i);
    void* const mapped = SSegmentPointer(static_cast<uint32_t>(i));
    const uint64_t base = Load(slot.base);
    if (IsOwnInUse(i) || IsLocal(i) || !mapped || reinterpret_cast<uint64_t>(mapped) != base ||
        Load(slot.inUse) == 0 || Load(slot.size) != size ||
        s.mappedSizes[i].load() < static_cast<uint64_t>(size) ||
        !CompareExchange(slot.leftBy, s.side + 1, 0))
      continue;
    RecordOwn(i, base, size);
    Store(slot.ownerSide, s.side);
    taken.push_back(mapped);
  }
  return taken;
}

int32_t OEngineArea::SAllocateSegment(int32_t bytes) {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header)
    return -1;
  bytes = bytes > 0 ? bytes : 1;
  const int32_t size = SRoundToGranule(bytes);
  for (;;) {
    const int32_t index = UsesOwnMemoryOnly() ? -1 : ClaimSlot();
    if (index < 0 && UsesOwnMemoryOnly(true))
      return PrivateAllocate(s.shared ? size : bytes, false);
    platform::SharedMemory& mapping = s.mappings[index];
    const int error = mapping.CreateExclusive(SegmentName(index + 1), static_cast<uint64_t>(size));
    if (error != 0 && IsNameTaken(mapping, error)) {
      SkipTakenName(index);
      continue;
    }
    if (error != 0) {
      ResetSlot(index);
      FailWithoutSegment("a segment cannot be created", error);
      return -1;
    }
    MarkReady(index, size, 0, mapping.Data(), mapping.Size());
    const int32_t peer = 1 - s.side;
    Store(s.header->rescanRequest[peer], 1);
    // Unanswered (logged), the other process maps the segment at its next rescan instead.
    if (Load(s.header->attached) != 0 &&
        !WaitForValue(s.header->rescanRequest[peer], 0, "the mapping of a new segment"))
      return index;
    return index;
  }
}

void OEngineArea::SFreeSegment(int32_t slot) {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header || slot < 0 || slot >= KSegmentCount - 1 || !IsOwnInUse(slot) ||
      !SSegmentPointer(static_cast<uint32_t>(slot)))
    return;
  // A fixed segment is no any-address one, by this process's own record.
  if (!SlotWordsAgree(slot) || s.ownBases[slot] != 0)
    return;
  if (!s.shared || IsLocal(slot)) {
    PrivateFree(slot);
    return;
  }
  UnmapHere(slot);
  Store(Slot(slot).inUse, 0);
  DecrementState(Slot(slot).state);
  Store(s.header->rescanRequest[1 - s.side], 1);
}

void* OEngineArea::SGetObject(int32_t index) {
  OEngineAreaHeader* const h = State().header;
  if (!h || index < 0 || index >= KObjectTableSize)
    return nullptr;
  return Load(h->objects[index]);
}

void OEngineArea::SSetObject(int32_t index, void* object) {
  OEngineAreaHeader* const h = State().header;
  if (!h || index < 0 || index >= KObjectTableSize)
    return;
  Store(h->objects[index], object);
}

bool OEngineArea::SWaitForObject(int32_t index, void* object) {
  char what[120];
  std::snprintf(what, sizeof what, "object-table entry %d (%s) to become %p", index,
                AreaEntryName(index), object);
  return Wait(
      KWaitObject, [&] { return SGetObject(index) == object; }, false, false, what);
}

void* OEngineArea::SRecord(int32_t index) {
  OEngineAreaHeader* const h = State().header;
  if (!h || index < 0 || index >= KRecordCount)
    return nullptr;
  return h->records[index];
}

void OEngineArea::SSetRecord(int32_t index, const void* bytes, int32_t length) {
  void* const record = SRecord(index);
  if (!record || length <= 0)
    return;
  std::memcpy(record, bytes, static_cast<size_t>(length < KRecordSize ? length : KRecordSize));
}

void OEngineArea::SRegistryRegion(void*& start, int32_t& size) {
  OEngineAreaHeader* const h = State().header;
  start = h ? h->registry : nullptr;
  size = h ? KRegistrySize : 0;
}

uint32_t* OEngineArea::SPublishedHandleCell() {
  OEngineAreaHeader* const h = State().header;
  return h ? &h->publishedHandle : nullptr;
}

uint32_t* OEngineArea::SOwnDeferredFreeList() {
  OEngineAreaHeader* const h = State().header;
  return h ? &h->deferredFreeHead[State().side] : nullptr;
}

uint32_t* OEngineArea::SPeerDeferredFreeList() {
  OEngineAreaHeader* const h = State().header;
  if (!h)
    return nullptr;
  return State().shared ? &h->deferredFreeHead[1 - State().side] : SOwnDeferredFreeList();
}

void OEngineArea::SRunExercise() {
  TAreaState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.header)
    return;
  if (!s.shared) {
    RunExerciseHere();
    return;
  }
  Store(s.header->exerciseRequest, 1);
  s.exerciseRunning = true;
  RunExerciseHere();
  s.exerciseRunning = false;
  if (!Wait(
          KWaitValue, [&] { return Load(s.header->exerciseRequest) == 0; }, true, !s.creator,
          "the end of the segment exercise"))
    return;
  // The other side's last free asks for a rescan without waiting for it: one more poll unmaps
  // that segment here too.
  SPoll();
}

OEngineAreaHeader* OEngineArea::SHeader() {
  return State().header;
}

} // namespace kestrix
