// The processor register: the process-wide class map, the filler that records a class, and the
// shared table of class records in handle memory.
#include "engine/processors/processorregister.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/internalerror.h"

namespace kestrix {
namespace {

// The table in handle memory: the count, then the record handles.
struct TTable {
  // The 8-byte count comes first, so the handles start at byte 8.
  int64_t count;
  // Declared with one element but used as an array of `count` handles; TableBytes reserves the
  // room for the others.
  uint32_t records[1];
};

// This is 16 MiB, the reach of the 20-bit offset in a handle, which counts units of 16 bytes.
// SMakeTableCurrent derives its highest acceptable count from it.
constexpr int64_t KMaxTableBytes = 0x1000000;

// Eight bytes for the count, four for each handle and four more: 3 records give 24 bytes, an empty
// table 12. The result is narrowed to 32 bits, so a count read from shared memory has to be
// range-checked before it is passed in.
uint32_t TableBytes(int64_t count) {
  return static_cast<uint32_t>(count * 4 + 12);
}

// A name as the register keeps it: at most 255 bytes. std::string compares through
// char_traits<char>, which orders bytes as unsigned values: byte-wise, never by locale.
std::string RegisterName(const char* name) {
  // A null name becomes the empty string, so a class registered with null is kept under the empty
  // key.
  if (!name)
    return {};
  // Two names that agree in their first 255 bytes therefore give the same key.
  return std::string(name, strnlen(name, TProcessorRegisterRecord::KMaxNameBytes));
}

void CopyName(char (&target)[256], const char* name) {
  const std::string cut = RegisterName(name);
  // Clearing all 256 bytes before copying at most 255 guarantees a terminating zero. It also
  // removes the 0xff bytes that AddMember has just written over the name.
  std::memset(target, 0, sizeof(target));
  std::memcpy(target, cut.data(), cut.size());
}

struct TRegister {
  // Guards `classes`; `current` is atomic and is read without the lock.
  std::mutex lock;
  // The map's byte-wise key order becomes the order of the table, which the binary search in SFind
  // depends on. Its nodes do not move on insertion, so entries handed out by SAdd and SFindClass
  // stay valid until their name is removed.
  std::map<std::string, OProcessorRegister::TClass> classes;
  std::atomic<const TTable*> current{nullptr};
};

TRegister& Register() {
  // Constructed on first use, so classes can be registered from static initialisers in any order.
  static TRegister instance;
  return instance;
}

// Whether `bytes` from the handle's payload lie inside its segment as this process maps it.
bool FitsSegment(uint32_t handle, int64_t bytes) {
  // A handle carries the segment number in its top 12 bits and the offset, in 16-byte units, in
  // the low 20. For example, 0x00300010 is segment 3 at byte 256, so a 680-byte record there needs
  // a segment of at least 936 bytes.
  return OHandleMemory::SResolve(handle) &&
         16 * int64_t{handle & 0xFFFFF} + bytes <= OEngineArea::SSegmentSize(handle >> 20);
}

// A record of the table; null when its handle leaves its segment (the table may come from the
// other process).
const TProcessorRegisterRecord* RecordAt(uint32_t handle) {
  // The measured size is the header plus one member, which covers the name that SFind compares and
  // the member count that SFreeTable reads.
  if (!FitsSegment(handle, sizeof(TProcessorRegisterRecord)))
    return nullptr;
  return static_cast<const TProcessorRegisterRecord*>(OHandleMemory::SResolve(handle));
}

} // namespace

uint32_t TProcessorRegisterRecord::SSize(int32_t memberCount) {
  // The 680 bytes already include one member, so 0 and 1 members both take 680 and 3 members take
  // 2 x 288 + 680 = 1256. Allocation and release both use this formula and must agree.
  return static_cast<uint32_t>(std::max(memberCount - 1, 0)) * 288 + 680;
}

// --- The filler
// -----------------------------------------------------------------------------------

OProcessorRegisterFiller::OProcessorRegisterFiller(const char* name,
                                                   const uint8_t (&identifier)[16]) {
  // Whatever the fill function leaves unset in the header is thus zero in the finished record.
  std::memset(&mHeader, 0, sizeof(mHeader));
  CopyName(mHeader.name, name);
  std::memcpy(mHeader.identifier, identifier, sizeof(identifier));
}

void OProcessorRegisterFiller::SetCalc(int32_t value, int32_t kind, uint64_t c, uint64_t d,
                                       uint64_t e) {
  mHeader.calcValue = value;
  mHeader.calcKind = kind;
  // The operation names count from 1 and the array from 0: these are values 1, 3 and 4. Value 2
  // belongs to SetValue2, and the remaining setters supply 5 to 9.
  mHeader.values[0] = c;
  mHeader.values[2] = d;
  mHeader.values[3] = e;
  mHeader.hasChangeableFunction = 0;
}

void OProcessorRegisterFiller::SetCalcWithFunction(int32_t value, int32_t kind, uint64_t c,
                                                   uint64_t d, uint64_t e, void* defaultFunction,
                                                   int32_t memberOffset) {
  // Has to come first, because SetCalc clears the flag that is set at the end here.
  SetCalc(value, kind, c, d, e);
  mHeader.defaultFunction = defaultFunction;
  mHeader.defaultFunctionMarker = defaultFunction;
  mHeader.functionMemberOffset = memberOffset;
  mHeader.hasChangeableFunction = 1;
}

void OProcessorRegisterFiller::SetChangeableCalc(int32_t value, uint64_t c, uint64_t d, uint64_t e,
                                                 void* defaultFunction, int32_t memberOffset) {
  SetCalcWithFunction(value, 2, c, d, e, defaultFunction, memberOffset);
}

void OProcessorRegisterFiller::SetValue2(uint64_t x) {
  mHeader.values[1] = x;
}

void OProcessorRegisterFiller::SetIndex1AndValue8(int32_t index, uint64_t x) {
  mHeader.indices[0] = index;
  mHeader.values[7] = x;
}

TProcessorRegisterMember& OProcessorRegisterFiller::AddMember(const char* name, int32_t kind) {
  // The reference points into the vector, so it may dangle once another member is added; callers
  // finish writing through it before that.
  TProcessorRegisterMember& member = mMembers.emplace_back();
  // Fields that a kind does not supply keep this pattern: -1 in the 32-bit fields, all ones in the
  // 64-bit ones. A member from AddMember7 thus has `first` and `second` at -1 and `value2` all
  // ones.
  std::memset(&member, 0xff, sizeof(member));
  CopyName(member.name, name);
  member.kind = kind;
  return member;
}

void OProcessorRegisterFiller::AddMember(const char* name, int32_t kind, int32_t first,
                                         int32_t second) {
  TProcessorRegisterMember& member = AddMember(name, kind);
  member.first = first;
  member.second = second;
}

void OProcessorRegisterFiller::AddMember(const char* name, int32_t kind, int32_t first,
                                         uint64_t value1, uint64_t value2) {
  // `second` is not given by this form and stays -1.
  TProcessorRegisterMember& member = AddMember(name, kind);
  member.first = first;
  member.value1 = value1;
  member.value2 = value2;
}

void OProcessorRegisterFiller::AddMember1(const char* name, int32_t first) {
  AddMember(name, 1).first = first;
}

void OProcessorRegisterFiller::AddMember2(const char* name, int32_t first, int32_t second) {
  AddMember(name, 2, first, second);
}

void OProcessorRegisterFiller::AddMember3(const char* name, int32_t first, int32_t second) {
  AddMember(name, 3, first, second);
}

void OProcessorRegisterFiller::AddMember4(const char* name, int32_t first) {
  AddMember(name, 4).first = first;
}

void OProcessorRegisterFiller::AddMember5(const char* name, int32_t first) {
  AddMember(name, 5).first = first;
}

void OProcessorRegisterFiller::AddMember6(const char* name, int32_t first, int32_t second) {
  AddMember(name, 6, first, second);
}

void OProcessorRegisterFiller::AddMember7(const char* name, uint64_t value1) {
  AddMember(name, 7).value1 = value1;
}

void OProcessorRegisterFiller::AddMember8(const char* name, int32_t first, uint64_t value1,
                                          uint64_t value2) {
  AddMember(name, 8, first, value1, value2);
}

void OProcessorRegisterFiller::AddMember9(const char* name, uint64_t value1) {
  AddMember(name, 9).value1 = value1;
}

void OProcessorRegisterFiller::AddMember10(const char* name, int32_t first, uint64_t value1,
                                           uint64_t value2) {
  AddMember(name, 10, first, value1, value2);
}

void OProcessorRegisterFiller::AddMember9Alias(const char* name, uint64_t value1) {
  // The member is stored with kind 9, so the record does not show which of the two operations
  // added it.
  AddMember9(name, value1);
}

void OProcessorRegisterFiller::AddMember7Alias(const char* name, uint64_t value1) {
  AddMember7(name, value1);
}

void OProcessorRegisterFiller::SetIndices2And3(int32_t i, int32_t j) {
  mHeader.indices[1] = i;
  mHeader.indices[2] = j;
}

void OProcessorRegisterFiller::SetValues5To7(uint64_t x, uint64_t y, uint64_t z) {
  mHeader.values[4] = x;
  mHeader.values[5] = y;
  mHeader.values[6] = z;
}

void OProcessorRegisterFiller::SetValue9(uint64_t x) {
  mHeader.values[8] = x;
}

void OProcessorRegisterFiller::CopyTo(TProcessorRegisterRecord& record) const {
  std::memcpy(&record, &mHeader, TProcessorRegisterRecord::KHeaderBytes);
  // Must follow the header copy, which brings along the zero count from the constructor.
  record.memberCount = MemberCount();
  // A record without members still has room for one, and that slot is zeroed instead of keeping
  // the block's earlier contents.
  if (mMembers.empty())
    std::memset(record.members, 0, sizeof(TProcessorRegisterMember));
  else
    std::memcpy(record.members, mMembers.data(),
                sizeof(TProcessorRegisterMember) * mMembers.size());
}

// --- The register -------------------------------------------------------------------------------

OProcessorRegister::TClass& OProcessorRegister::SAdd(const char* name, TFillFunction fill,
                                                     const uint8_t (&identifier)[16]) {
  TRegister& registry = Register();
  const std::lock_guard guard(registry.lock);
  // Registering a name again overwrites the same entry in place. A table that is already built
  // keeps its old record until SBuildTable runs again.
  TClass& entry = registry.classes[RegisterName(name)];
  entry.fill = fill;
  std::memcpy(entry.identifier, identifier, sizeof(identifier));
  return entry;
}

bool OProcessorRegister::SRemove(const char* name) {
  TRegister& registry = Register();
  const std::lock_guard guard(registry.lock);
  // The current table is untouched, so SFind can still return the class until the next build.
  return registry.classes.erase(RegisterName(name)) == 1;
}

const OProcessorRegister::TClass* OProcessorRegister::SFindClass(const char* name) {
  TRegister& registry = Register();
  const std::lock_guard guard(registry.lock);
  const auto found = registry.classes.find(RegisterName(name));
  return found == registry.classes.end() ? nullptr : &found->second;
}

uint32_t OProcessorRegister::SBuildRecord(const char* name, TFillFunction fill,
                                          const uint8_t (&identifier)[16]) {
  // The fill function runs against a local filler first, because the block can be sized only once
  // the number of members is known.
  OProcessorRegisterFiller filler(name, identifier);
  // Without a fill function the record holds just the name and identifier, with the rest zero.
  if (fill)
    fill(filler);
  uint32_t handle = 0;
  if (!OHandleMemory::SAllocate(handle, TProcessorRegisterRecord::SSize(filler.MemberCount())))
    return 0;
  filler.CopyTo(*static_cast<TProcessorRegisterRecord*>(OHandleMemory::SResolve(handle)));
  return handle;
}

const TProcessorRegisterRecord* OProcessorRegister::SFind(const char* name) {
  // Loaded once, so the whole search works on one table even if another becomes current meanwhile.
  // The acquire pairs with the release stores of `current`.
  const TTable* const table = Register().current.load(std::memory_order_acquire);
  if (!table || !name)
    return nullptr;
  // Cut in the same way as the stored names, so a 300-byte name finds the class registered under
  // it.
  const std::string wanted = RegisterName(name);
  int64_t low = 0;
  int64_t high = table->count;
  while (low < high) {
    // With 5 records the first probe is 2; if that name sorts before the wanted one, `low` becomes
    // 3 and the next probe is 4.
    const int64_t middle = low + (high - low) / 2;
    const TProcessorRegisterRecord* const record = RecordAt(table->records[middle]);
    if (!record)
      return nullptr;
    // Bounded by the array size, so the read stays inside the name even without a terminator. The
    // comparison orders bytes exactly as the map's keys do.
    const int order = std::string_view(record->name, strnlen(record->name, 256)).compare(wanted);
    if (order == 0)
      return record;
    if (order < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return nullptr;
}

void OProcessorRegister::SBuildTable() {
  // The old table goes first, so if the new one cannot be allocated there is no current table at
  // all.
  SFreeTable();
  std::map<std::string, TClass> classes;
  {
    TRegister& registry = Register();
    const std::lock_guard guard(registry.lock);
    // Working on a copy keeps the lock free while fill functions run; one that called back into
    // SAdd would otherwise block on the non-recursive mutex.
    classes = registry.classes;
  }
  const auto count = static_cast<int64_t>(classes.size());
  uint32_t handle = 0;
  uint32_t* const published = OEngineArea::SPublishedHandleCell();
  if (!published || !OHandleMemory::SAllocate(handle, TableBytes(count))) {
    static TLogOnce noRoom;
    noRoom.Log("The processor register table could not be made");
    return;
  }
  auto* const table = static_cast<TTable*>(OHandleMemory::SResolve(handle));
  // Slots start at 0, the same value SBuildRecord returns when a record cannot be allocated.
  std::memset(table, 0, TableBytes(count));
  table->count = count;
  std::atomic_ref<uint32_t>(*published).store(handle);
  Register().current.store(table, std::memory_order_release);
  // Iterating the map yields ascending names. A failed record keeps its slot with handle 0, so the
  // positions of the others still match the count.
  int64_t next = 0;
  for (const auto& [name, entry] : classes)
    table->records[next++] = SBuildRecord(name.c_str(), entry.fill, entry.identifier);
}

void OProcessorRegister::SMakeTableCurrent() {
  uint32_t* const published = OEngineArea::SPublishedHandleCell();
  const uint32_t handle = published ? std::atomic_ref<uint32_t>(*published).load() : 0;
  // With no cell or no published handle this is null, and the store at the end then leaves the
  // process without a current table. For a real table the count is limited to 4194301 before
  // TableBytes sees it, which keeps the size at or below 16777216 and clear of 32-bit wrap-around.
  const auto* const table =
      handle ? static_cast<const TTable*>(OHandleMemory::SResolve(handle)) : nullptr;
  // The table may come from the other process: its count must fit the block that holds it.
  if (table && (table->count < 0 || table->count > (KMaxTableBytes - 12) / 4 ||
                !FitsSegment(handle, TableBytes(table->count)))) {
    static TLogOnce damaged;
    damaged.Log("The published processor register table does not fit its block; not used");
    // The table that was current before, if there was one, remains so.
    return;
  }
  Register().current.store(table, std::memory_order_release);
}

void OProcessorRegister::SForgetTable() {
  // Drops this process's pointer alone: the published handle and the memory stay as they are, so
  // SMakeTableCurrent can pick the table up again.
  Register().current.store(nullptr, std::memory_order_release);
}

void OProcessorRegister::SFreeTable() {
  // Cleared before anything is released, so new lookups find no table. Lookups already under way
  // are not waited for and must have ended before this call.
  Register().current.store(nullptr, std::memory_order_release);
  uint32_t* const published = OEngineArea::SPublishedHandleCell();
  // Taking the handle and zeroing the cell in one step means a repeated call finds 0 and releases
  // nothing twice.
  const uint32_t handle = published ? std::atomic_ref<uint32_t>(*published).exchange(0) : 0;
  const auto* const table =
      handle ? static_cast<const TTable*>(OHandleMemory::SResolve(handle)) : nullptr;
  if (!table)
    return;
  // Records are released before the table, since their handles are read from it. Each size is
  // worked out again from the record's own member count, and a handle that does not fit its
  // segment is skipped.
  for (int64_t i = 0; i < table->count; ++i) {
    if (const TProcessorRegisterRecord* const record = RecordAt(table->records[i]))
      OHandleMemory::SFree(table->records[i], static_cast<int32_t>(TProcessorRegisterRecord::SSize(
                                                  record->memberCount)));
  }
  OHandleMemory::SFree(handle, static_cast<int32_t>(TableBytes(table->count)));
}

int64_t OProcessorRegister::SCurrentCount() {
  const TTable* const table = Register().current.load(std::memory_order_acquire);
  return table ? table->count : 0;
}

} // namespace kestrix
