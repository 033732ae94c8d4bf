// The engine area: segment 0, its header and the caller's part behind it, the area's clients and
// users, the waits, the idle poller, the object and record tables, and the private fallback. The
// slot table and the segments are areasegments.cpp's, the other process's turns areapeer.cpp's.
//
// Invariants: a slot whose in-use flag is set has an owner side; a segment is mapped here exactly
// when its segment pointer is set; a slot state changes only by atomic operations, which the
// other process sees; the process-local tables change only under the area lock.
#include "engine/memory/area.h"

#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/appinfo.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/thread.h"
#include "engine/memory/areastate.h"
#include "engine/memory/internalerror.h"
#include "platform/mappingguard.h"
#include "platform/sharedmemory.h"
#include "platform/virtualmemory.h"

namespace kestrix {

using namespace areaparts;

std::atomic<void*> OEngineArea::sSegments[OEngineArea::KSegmentCount];
constinit OEngineAreaHeader* OEngineArea::sHeader = nullptr;

namespace {

// An attaching process starts its fixed segments this far above the creator's, so that the two
// rarely ask for one address at once.
constexpr uint64_t KAttachedBaseOffset = 0x20000000;
// A shared area is polled this often while nothing else polls it, so that an idle process still
// serves the other process's requests and notices its end.
constexpr int32_t KIdlePollMs = 50;
// How long an attaching process waits for the creator to take back an attached process that
// ended without leaving (the creator polls every KIdlePollMs, even when idle).
constexpr int32_t KTakeBackWaitMs = 2000;

struct TBuildMarker {
  uint64_t function;
  uint64_t commit;
};
static_assert(sizeof(TBuildMarker) == OEngineArea::KRecordSize);

// The clients, each added once by its first use (under a lock of their own) and published by the
// count: an entry below the count is never written again.
constinit OEngineAreaClient gClients[OEngineArea::KMaxClients] = {};
constinit std::atomic<int32_t> gClientCount{0};

} // namespace

namespace areaparts {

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

} // namespace areaparts

namespace {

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

} // namespace

namespace areaparts {

int32_t Timeout(EWaitKind kind) {
  std::atomic<int32_t>& timeout = State().timeouts[kind];
  int32_t value = timeout.load();
  if (value >= 0)
    return value;
  value = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 3000;
  timeout.store(value);
  return value;
}

// True while another process is attached and still holds segment 0 in the other side's role.
bool PeerPresent() {
  TAreaState& s = State();
  return s.shared && !s.peerDetached.load() && Load(s.header->attached) != 0 &&
         s.segment0.RoleHeldByOther(1 - s.side);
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

} // namespace areaparts

namespace {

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
  int error = s.segment0.CreateExclusive(SegmentName(0), bytes);
  if (error == 0)
    error = s.segment0.HoldRole(1);
  if (error != 0) {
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

// Whether no process is attached to the area: at once when the attached flag is clear, false at
// once while an attached process lives (it holds side 0's role), and after a wait when the attached
// process ended without leaving: the creator's next poll (at most KIdlePollMs away) takes back
// what it held and clears the flag, so that a process restarted at once after a crash attaches.
bool AttachedProcessGone(OEngineAreaHeader* h) {
  TAreaState& s = State();
  TTimeStamp start;
  start.SetNow();
  for (;;) {
    if (Load(h->attached) == 0)
      return true;
    if (s.segment0.RoleHeldByOther(0) || !s.segment0.RoleHeldByOther(1) ||
        start.ElapsedMs() >= KTakeBackWaitMs)
      return false;
    YieldWhileWaiting();
  }
}

// Says why an attach falls back to private memory; false.
bool NotAttached(const char* why) {
  LogToInstalledSinkF("Logging", "Engine area: not attached to \"%s\" (%s); private memory",
                      State().name.c_str(), why);
  return false;
}

// Whether the creator's header is in place: at once, or once a creator that is still setting the
// area up (or answering another process's attach) has written its magic, within KTakeBackWaitMs.
bool CreatorHeaderWritten(const OEngineAreaHeader* h) {
  TTimeStamp start;
  start.SetNow();
  while (Load(h->magic) != OEngineArea::KMagic) {
    if (start.ElapsedMs() >= KTakeBackWaitMs)
      return false;
    YieldWhileWaiting();
  }
  return true;
}

bool AttachSegment0(uint64_t bytes) {
  TAreaState& s = State();
  if (const int error = s.segment0.Open(SegmentName(0)); error != 0) {
    const std::string why = "no area to attach to: " + std::string(std::strerror(error));
    return NotAttached(why.c_str());
  }
  auto* const h = static_cast<OEngineAreaHeader*>(s.segment0.Data());
  if (s.segment0.Size() < bytes) {
    s.incompatible = true;
    return NotAttached("the area is smaller than this build's");
  }
  if (!CreatorHeaderWritten(h))
    return NotAttached("the creating process wrote no header in time");
  if (!AttachedProcessGone(h))
    return NotAttached("another process is attached");
  if (!IsCompatible(h)) {
    s.incompatible = true;
    return NotAttached("the area is of another version, owner or build");
  }
  // The side's role is held before the attached flag is set and for as long as this process holds
  // the area, so that a process that finds the flag set tells a live attached process from one
  // that ended.
  if (const int error = s.segment0.HoldRole(0); error != 0) {
    const std::string why = "side 0's role cannot be held: " + std::string(std::strerror(error));
    return NotAttached(why.c_str());
  }
  uint8_t free = 0;
  if (!std::atomic_ref<uint8_t>(h->attached).compare_exchange_strong(free, 1)) {
    s.segment0.ReleaseRole(0);
    return NotAttached("another process attached meanwhile");
  }
  uint32_t magic = OEngineArea::KMagic;
  if (!std::atomic_ref<uint32_t>(h->magic).compare_exchange_strong(magic, 0)) {
    Store(h->attached, uint8_t{0});
    s.segment0.ReleaseRole(0);
    return NotAttached("another process is attaching");
  }
  s.header = h;
  const bool answered = Wait(
      KWaitMagic, [h] { return Load(h->magic) == OEngineArea::KMagic; }, false, false,
      "the creator's answer to an attach");
  if (!answered) {
    Store(h->attached, uint8_t{0});
    s.header = nullptr;
    return NotAttached("the creating process did not answer");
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
  s.retired.reset();
  s.peerDetached.store(false);
  s.detachTelling = false;
  s.detachTold.store(false);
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
  // The waits of an area read their timeouts afresh: a wait that timed out in an earlier area of
  // this process does not make this one's give up at once.
  for (std::atomic<int32_t>& timeout : s.timeouts)
    timeout.store(-1);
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
int32_t OEngineArea::SSide() {
  return State().side;
}
int32_t OEngineArea::SSegmentSlotCount() {
  return KSegmentCount >= 1 && KSegmentCount <= 4096 ? KSegmentCount - 1 : 4096;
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

} // namespace kestrix
