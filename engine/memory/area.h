// `OEngineArea`: the engine's shared-memory area, which two processes of one application version
// can share: segment 0 holds the area header (object table, record table, the message-type
// registry region, slot table, per-side request cells), and up to 4095 further numbered segments
// are taken and given back by the engine's allocators, fixed-address (the same address in both
// processes) or any-address (reached through memory handles). Without a second process the area
// is private memory of one process and everything works alike.
//
//   void* part = OEngineArea::SInit(bytes, create, attach);   // once per process
//   void* pool = OEngineArea::SAllocateFixedSegment(0x1000000);
//   OEngineArea::SFreeFixedSegment(pool);
//   OEngineArea::SExit();
//
// Thread-safety: any thread; the process-local tables are guarded by one recursive lock, which a
// wait keeps while it polls. Lifetime: from SInit to SExit (or the last SRemoveUser); a thread of
// its own polls a shared area meanwhile. Modes, the other process's words, waits and ending
// processes: engine/memory/design.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrix {

// One record of the slot table: slot i describes segment number i + 1.
struct OEngineSlot {
  // 1 available, 0 claimed, 2 ready, 3 ready and mapped by the other process too; a rescan adds
  // 1 or 2 while it looks at the slot.
  int32_t state;
  int32_t inUse;
  int32_t size;
  int32_t padding0;
  // The base of a fixed-address segment; 0 for an any-address one.
  uint64_t base;
  // The side that owns the segment, -1 when none.
  int32_t ownerSide;
  // 1 + the side of a process that left the area while the other process still held the
  // segment (the segment is the other side's meanwhile, for the next process of the leaving
  // side to take over); 0 otherwise.
  int32_t leftBy;
};
static_assert(sizeof(OEngineSlot) == 32);

// The map of segment 0. Offsets are fixed, as both processes of a shared area read them:
//
//   0x00000  OEngineAreaHeader (730160 bytes; its fields below)
//   0xB2430  the caller's part (OEngineMemory): the engine object pool (32824 bytes, the
//            TSharedMemoryPool whose regions hold the engine's shared objects), then the
//            audio-memory record (OAudioMemoryRecord, 795096 bytes)
//
// The object table and the record table are indexed by EAreaEntry and EAreaRecord below, the
// one list of what each index holds; indices not listed there are unused.
struct OEngineAreaHeader {
  // KMagic once the creator has written the header; an attaching process sets it to 0 and the
  // creator's poll writes it back, which tells the attacher that the creator is alive.
  uint32_t magic;
  // 1 while a second process is attached (only one ever is).
  uint8_t attached;
  uint8_t padding0[3];
  // OEngineArea::KVersion of the creator: the layout of everything in the area.
  int32_t version;
  // The creator's application name and version; an area of another owner is not joined.
  char ownerId[1024];
  uint8_t padding1[4];
  // The object table: addresses of shared objects that one process publishes for the other
  // (EAreaEntry), each written and read atomically.
  void* objects[1024];
  // The record table: 16-byte records (EAreaRecord).
  uint8_t records[4096][16];
  // The message-type registry: message names and their fields, shared so that both processes
  // number message types alike (OMessageRegistry).
  uint8_t registry[0x80000];
  // The handle of the processor register's published table (OProcessorRegister).
  uint32_t publishedHandle;
  // 1 while the attached process asks the creator to run the segment exercise.
  int32_t exerciseRequest;
  // Per side: the slot of a fixed segment that side made or freed, for the other to map or
  // unmap; -1 when none (the other side writes -1 once it has answered).
  int32_t pendingSlot[2];
  // Slot i describes segment number i + 1.
  OEngineSlot slots[4096];
  // Per side: 1 when that side should look at every slot again (a segment came or went).
  int32_t rescanRequest[2];
  // Per side: the head of the list of handle blocks the other side freed for this side's
  // memory-owner thread to give back (OHandleMemory).
  uint32_t deferredFreeHead[2];
};
static_assert(offsetof(OEngineAreaHeader, attached) == 0x4);
static_assert(offsetof(OEngineAreaHeader, version) == 0x8);
static_assert(offsetof(OEngineAreaHeader, ownerId) == 0xC);
static_assert(offsetof(OEngineAreaHeader, objects) == 0x410);
static_assert(offsetof(OEngineAreaHeader, records) == 0x2410);
static_assert(offsetof(OEngineAreaHeader, registry) == 0x12410);
static_assert(offsetof(OEngineAreaHeader, publishedHandle) == 0x92410);
static_assert(offsetof(OEngineAreaHeader, exerciseRequest) == 0x92414);
static_assert(offsetof(OEngineAreaHeader, pendingSlot) == 0x92418);
static_assert(offsetof(OEngineAreaHeader, slots) == 0x92420);
static_assert(offsetof(OEngineAreaHeader, rescanRequest) == 0xB2420);
static_assert(offsetof(OEngineAreaHeader, deferredFreeHead) == 0xB2428);
static_assert(sizeof(OEngineAreaHeader) == 730160);

// The object table's entries.
enum EAreaEntry : int32_t {
  // The engine the GUI side made, published for the working side (OEngine::SGetOrCreate).
  KAreaEntryEngine = 0,
  // The working side's answer: the engine it took.
  KAreaEntryEngineConfirmed = 1,
  // The queue pool the attached (or private) process made (OQueuePool::SGet).
  KAreaEntryQueuePool = 2,
  // The creator's answer: the queue pool it took; null again once it let go of it.
  KAreaEntryQueuePoolConfirmed = 3,
  KAreaEntryCount
};

// The record table's records.
enum EAreaRecord : int32_t {
  // The build marker (an engine function's place and a hash of the commit id), so that only
  // processes of one executable share an area.
  KAreaRecordBuildMarker = 0,
  KAreaRecordCount
};

// A short name of an object-table entry for log lines ("entry 7" style names for others).
const char* AreaEntryName(int32_t index);

// What a part of the engine memory above the area does at the area's turns; a null member does
// nothing. The area calls its clients and never includes them.
struct OEngineAreaClient {
  // SInit has set the area up.
  void (*started)() = nullptr;
  // SPoll, before it serves the other process.
  void (*polled)() = nullptr;
  // SExit, before the other process is told this one leaves, and once it was told.
  void (*leaving)() = nullptr;
  void (*left)() = nullptr;
  // The creator's poll found the attached process ended without leaving: its segments are taken
  // back, and no other process attaches until the clients have taken back what it kept. The
  // object table still holds the queue pool it published; the entry is cleared afterwards.
  void (*peerEnded)() = nullptr;
  // A poll found that this process let go of the other one (a segment was made smaller under
  // its mapping, or the creator ended): called once, so that a client stops relying on what lies
  // in the area.
  void (*peerDetached)() = nullptr;
};

class OEngineArea {
public:
  static constexpr int32_t KMaxClients = 8;

  static constexpr uint32_t KMagic = 0x6B737478;
  static constexpr int32_t KVersion = 15;
  static constexpr int32_t KSegmentCount = 4096;
  static constexpr int32_t KGranularity = 0x10000;
  static constexpr uint64_t KFirstFixedBase = 0x40000000;
  static constexpr uint64_t KFixedAddressLimit = 0xFFFFFFFFF;
  static constexpr int32_t KObjectTableSize = 1024;
  static constexpr int32_t KRecordCount = 4096;
  static constexpr int32_t KRecordSize = 16;
  static constexpr int32_t KRegistrySize = 0x80000;
  // The base of the segments' names until SSetName replaces it.
  static constexpr char KDefaultName[] = "Kestrix Kivo Shared Memory";

  // The base of the segments' names (KDefaultName unless replaced); called
  // before SInit, by tests and by installations that keep their areas apart.
  static void SSetName(const char* base);
  // The base of the segments' names.
  static std::string SName();

  // Maps or allocates the area with `requestBytes` for the caller; the address of the caller's
  // part (segment 0 + 730160), or null when the private block cannot be had. Once per process.
  static void* SInit(int32_t requestBytes, bool create, bool attach);
  // Adds a client (once per client, by its first use; at most KMaxClients); clients are called
  // in the order they were added.
  static void SAddClient(const OEngineAreaClient& client);
  // Counts a user of the area; the last SRemoveUser runs SExit.
  static void SAddUser();
  static void SRemoveUser();
  // Tells the clients, leaves the area and unmaps everything of it. Segments of this process that
  // the other process still holds become that process's in the slot table, marked left by this
  // side for the next process of it to take over (STakeOverLeftFixedSegments).
  static void SExit();
  // Serves the other process's requests and frees what was freed into this side's list.
  static void SPoll();

  // True when this process wrote the header (creating or private); false when attached.
  static bool SInitialisedHere();
  static bool SIsCreator();
  // True once an area of another version, owner or build was found.
  static bool SFoundIncompatible();
  // True while the area is shared with another process's memory (creating or attached).
  static bool SIsShared();
  // True while another process is attached to the shared area and still holds it.
  static bool SPeerPresent();
  // The creator's check of the attached process: when the attached flag is set but no process
  // holds side 0's role any more (the kernel let go of the dead process's hold), the slot of
  // the ended process and its segments are taken back (its fixed segments as if it had left
  // them; its any-address ones, its handle heaps, emptied at once and unmapped with their slots
  // freed when the next process attaches), the clients are told, and the next process may
  // attach. Run by every poll of the creator; true when it took back.
  static bool STakeBackFromEndedPeer();
  // This process's side: 1 for the creator, else 0.
  static int32_t SSide();
  // 4095: the slots the allocators may claim.
  static int32_t SSegmentSlotCount();
  static int32_t SObjectTableSize() { return KObjectTableSize; }
  // Whether the slot's segment is one this process made and has not freed, by its own record
  // (false for a bad index).
  static bool SIsSlotOwnedHere(int32_t slot);

  // A fixed-address segment of at least `bytes` bytes.
  static void* SAllocateFixedSegment(int32_t bytes);
  // Frees the fixed-address segment at `address`; nothing when no fixed segment of ours is there
  // or its slot words were changed.
  static void SFreeFixedSegment(void* address);
  // The fixed-address segments of `bytes` (rounded to the granularity) that a former process of
  // this side left to the other process when it left the area: this process's own from now on,
  // as if it had made them (freed by it, or left again when it leaves).
  static std::vector<void*> STakeOverLeftFixedSegments(int32_t bytes);
  // An any-address segment of at least `bytes`; its slot index (see SSegmentPointer).
  static int32_t SAllocateSegment(int32_t bytes);
  // Frees the any-address segment of a slot of ours; nothing for another slot or one whose words
  // were changed.
  static void SFreeSegment(int32_t slot);
  // Bytes rounded up to the granularity.
  static int32_t SRoundToGranule(int32_t bytes);
  // This process's address of the slot's segment; null when not mapped here or a bad index.
  static void* SSegmentPointer(uint32_t slot) {
    return slot < KSegmentCount ? sSegments[slot].load(std::memory_order_acquire) : nullptr;
  }
  // The size of the slot's segment as this process mapped it (never the slot table's word, which
  // the other process may write); 0 when not mapped here or for a bad index.
  static int32_t SSegmentSize(uint32_t slot);
  // Whether [start, start + bytes) lies inside one numbered segment mapped here (by this
  // process's own record of its mappings): an address the other process wrote is used only then.
  static bool SHoldsRange(const void* start, uint64_t bytes);
  // The slot of the numbered segment mapped here that holds [start, start + bytes); -1 when none.
  static int32_t SSlotHolding(const void* start, uint64_t bytes);
  // True once this process let go of the other one: the creator ended under this attached
  // process, or another process made a segment smaller under this process's mapping: the lost
  // pages read as zeros, the other process's requests are no longer served (logged once on
  // "Internal Error"; a request read from a lost page is never acted on), it no longer counts as
  // present, and the clients are told at the poll that finds it. True once they were told, so that
  // what they set up to go on alone (audio memory of this process's own) is in place.
  static bool SPeerDetached();

  // The object table; a bad index reads null and writes nothing (asserted).
  static void* SGetObject(int32_t index);
  static void SSetObject(int32_t index, void* object);
  // Waits until the object table entry equals `object`; false when the wait gave up, which it
  // logs with the entry and the process it waited on.
  [[nodiscard]] static bool SWaitForObject(int32_t index, void* object);
  // The record's address; null for a bad index.
  static void* SRecord(int32_t index);
  // Copies at most 16 bytes into the record (nothing for a length of 0 or less or a bad index).
  static void SSetRecord(int32_t index, const void* bytes, int32_t length);
  static void SRegistryRegion(void*& start, int32_t& size);
  static uint32_t* SPublishedHandleCell();
  static uint32_t* SOwnDeferredFreeList();
  // The other side's list; the own one in private mode.
  static uint32_t* SPeerDeferredFreeList();
  // Runs the segment exercise here and in the creating process.
  static void SRunExercise();

  // The header, or null without an area (for the engine's own checks, the engine object pool's
  // test of which pool it is, on every request and free, and tests).
  static OEngineAreaHeader* SHeader() { return sHeader; }

  // The segment pointer table: this process's address of each slot's segment. Written by the
  // area under its lock, read through SSegmentPointer.
  static std::atomic<void*> sSegments[KSegmentCount];
  // The header's address (the area's state names it `header`): written by the area under its
  // lock, read through SHeader.
  static OEngineAreaHeader* sHeader;
};

} // namespace kestrix
