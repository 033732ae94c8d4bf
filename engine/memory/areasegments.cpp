// The engine area's slot table and numbered segments: claiming a slot, making, mapping and freeing
// fixed-address and any-address segments (or private memory in their place), and serving the
// other process's requests to map or unmap one of its segments.
#include "engine/memory/area.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/memory.h"
#include "engine/memory/areastate.h"
#include "engine/memory/internalerror.h"
#include "platform/mappingguard.h"
#include "platform/sharedmemory.h"
#include "platform/virtualmemory.h"

namespace kestrix {

using namespace areaparts;

namespace {

constexpr int32_t KExerciseSmallCount = 200;
constexpr int32_t KExerciseSmallSize = 0x80000;
constexpr int32_t KExerciseLargeCount = 500;
constexpr int32_t KExerciseLargeSize = 0x1000000;
constexpr uint64_t KRetryStep = 0x10000;
constexpr uint64_t KFarStep = 0x4000000;

// Waits, serving the other process meanwhile, until a shared cell it answers in holds `value`.
bool WaitForValue(int32_t& cell, int32_t value, const char* what) {
  return Wait(
      KWaitValue, [&] { return Load(cell) == value; }, true, true, what);
}

} // namespace

namespace areaparts {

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
void SetSegmentPointer(int32_t index, void* address, uint64_t bytes) {
  TAreaState& s = State();
  s.guards[index].Release();
  if (address && s.shared && !s.localSlots[static_cast<size_t>(index)])
    GuardSharedMapping(s.guards[index], address, bytes, index + 1);
  s.mappedSizes[index].store(address ? bytes : 0, std::memory_order_release);
  OEngineArea::sSegments[index].store(address, std::memory_order_release);
}

} // namespace areaparts

namespace {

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

} // namespace

namespace areaparts {

// Records a segment of this process's own with the base and size it was made with.
void RecordOwn(int32_t index, uint64_t base, int32_t size) {
  TAreaState& s = State();
  s.ownSlots.set(static_cast<size_t>(index));
  s.peerMapped.reset(static_cast<size_t>(index));
  s.ownBases[index] = base;
  s.ownSizes[index] = size;
}

} // namespace areaparts

namespace {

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

} // namespace

namespace areaparts {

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

} // namespace areaparts

namespace {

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

} // namespace

namespace areaparts {

void UnmapHere(int32_t index) {
  State().ownSlots.reset(static_cast<size_t>(index));
  State().peerMapped.reset(static_cast<size_t>(index));
  SetSegmentPointer(index, nullptr);
  State().mappings[index].Close();
}

} // namespace areaparts

namespace {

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

} // namespace

namespace areaparts {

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

} // namespace areaparts

namespace {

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

} // namespace

namespace areaparts {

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

} // namespace areaparts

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
  return SSlotHolding(start, bytes) >= 0;
}

int32_t OEngineArea::SSlotHolding(const void* start, uint64_t bytes) {
  const auto from = reinterpret_cast<uintptr_t>(start);
  for (uint32_t i = 0; i < KSegmentCount; ++i) {
    const auto base = reinterpret_cast<uintptr_t>(SSegmentPointer(i));
    const uint64_t size = State().mappedSizes[i].load(std::memory_order_acquire);
    if (base != 0 && from >= base && from - base <= size && bytes <= size - (from - base))
      return static_cast<int32_t>(i);
  }
  return -1;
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

} // namespace kestrix
