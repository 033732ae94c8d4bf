// The engine area and the other process: its requests served at each poll, its end noticed (an
// attached process killed, or the creator gone), a process let go after it shrank a segment, and
// the segments a leaving process left taken back or taken over.
#include "engine/memory/area.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/memory/areastate.h"
#include "engine/memory/internalerror.h"
#include "platform/mappingguard.h"
#include "platform/sharedmemory.h"

namespace kestrix {

using namespace areaparts;

namespace {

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

// Gives the memory of a segment of the ended process back and stops reaching it here; it stays
// mapped, reading zeros, until CloseRetiredSegments.
void Retire(int32_t index) {
  TAreaState& s = State();
  const int error = s.mappings[index].DiscardPages();
  if (error != 0)
    LogToInstalledSinkF("Logging", "Engine area: the memory of segment %d cannot be given back: %s",
                        index + 1, std::strerror(error));
  SetSegmentPointer(index, nullptr);
  s.peerMapped.reset(static_cast<size_t>(index));
  s.retired.set(static_cast<size_t>(index));
}

// Unmaps the retired segments and frees their slots: a process attaches, so that the threads of
// this one that read from them (while the ended process's queues were run) are long done.
void CloseRetiredSegments() {
  TAreaState& s = State();
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    if (!s.retired[static_cast<size_t>(i)])
      continue;
    s.mappings[i].Close();
    ResetSlot(i);
  }
  s.retired.reset();
}

} // namespace

namespace areaparts {

// Whether this process let go of the other one, which it does once a segment was made smaller
// under its mapping (a shrink that the guard turned into zero pages) or once the creator ended
// (LetGoOfEndedCreator): that process's requests are no longer served and it no longer counts as
// present; this process goes on with its own memory and leaves the area as usual.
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

// Serves the other process's requests (the creator also says it is alive, and unmaps what it
// retired when the last process ended, once a process attaches again).
void ServePeer() {
  TAreaState& s = State();
  OEngineAreaHeader* const h = s.header;
  const int32_t me = s.side;
  const int32_t peer = 1 - me;
  if (s.creator && !s.exerciseRunning)
    ServeExerciseRequest();
  ServePendingSlot(peer);
  Rescan(me, peer);
  if (s.creator && Load(h->magic) != OEngineArea::KMagic) {
    CloseRetiredSegments();
    Store(h->magic, OEngineArea::KMagic);
  }
}

} // namespace areaparts

namespace {

// The attached process's check of the creator: once no process holds the creator's role (the kernel
// let go of the hold of a creator that ended, killed or not), this process lets go of it as of a
// process that shrank a segment: nothing waits for its answers any more, new segments are this
// process's own memory and its work goes on privately. The area's names go now, those it still
// maps as well (the mappings stay), so that a process started meanwhile creates an area of its
// own under the name and shares it with the next process at once. True when it let go now.
bool LetGoOfEndedCreator() {
  TAreaState& s = State();
  if (s.creator || s.segment0.RoleHeldByOther(1))
    return false;
  LogToInstalledSinkF("Logging", "Engine area: the creating process ended; this process goes on "
                                 "with memory of its own");
  s.peerDetached.store(true);
  s.segment0.RemoveName();
  for (int32_t i = 0; i < OEngineArea::KSegmentCount; ++i)
    s.mappings[i].RemoveName();
  platform::RemoveStaleSharedMemory(s.name + " ");
  platform::RemoveStaleSharedMemory(s.name + " ", platform::SharedNamespace::Mutex);
  return true;
}

// Tells the clients, once, that the other process was let go.
void TellClientsOfDetach() {
  TAreaState& s = State();
  if (s.detachTelling)
    return;
  s.detachTelling = true;
  CallClients(&OEngineAreaClient::peerDetached);
  // Said once the clients went on without the other process, so that a thread that sees it finds
  // what they set up in place.
  s.detachTold.store(true);
}

// After the other process ended without leaving: its fixed segments that this one maps become
// this one's, left by that side for the next process of it to take over (as SExit hands them
// over); its any-address segments (its handle heaps, whose layout only it knew) are emptied at
// once and unmapped, their slots freed, when the next process attaches, so that no process keeps
// them; a slot it claimed or made that nothing maps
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
      Retire(i);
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
  platform::RemoveStaleSharedMemory(s.name + " ");
}

} // namespace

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
      s.segment0.RoleHeldByOther(0))
    return false;
  LogToInstalledSinkF("Logging", "Engine area: the attached process ended without leaving the "
                                 "area; its slot and segments are taken back");
  TakeBackSegmentsOf(1 - s.side);
  CallClients(&OEngineAreaClient::peerEnded);
  // Its queue pool (in a region the next process of its side takes over) is no longer offered,
  // so that the next process makes one of its own.
  Store(s.header->objects[KAreaEntryQueuePool], static_cast<void*>(nullptr));
  Store(s.header->attached, uint8_t{0});
  return true;
}

bool OEngineArea::SPeerPresent() {
  std::lock_guard guard(State().lock);
  return State().header && PeerPresent();
}
bool OEngineArea::SPeerDetached() {
  return State().detachTold.load();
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

} // namespace kestrix
