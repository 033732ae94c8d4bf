// The message-type registry in the area's registry region, its named mutex, the declarations
// recorded before an area exists and this process's handler table.
#include "engine/memory/messageregistry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>

#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "platform/event.h"
#include "platform/sharedmemory.h"

namespace kestrix {
namespace {

struct TRegistryHeader {
  int32_t typeTableOffset;
  int32_t typeCount;
  int32_t nextFree;
  int32_t regionSize;
  int32_t declaringType;
  int32_t lookupCount;
};
static_assert(sizeof(TRegistryHeader) == OMessageRegistry::KHeaderBytes);

struct TTypeEntry {
  int32_t nameOffset;
  int32_t fieldCount;
  int32_t fieldListOffset;
  int32_t bodySize;
  uint64_t handler;
};
static_assert(sizeof(TTypeEntry) == OMessageRegistry::KTypeEntryBytes);

struct TFieldRecord {
  int32_t nameOffset;
  int32_t type;
  int32_t count;
  int32_t offset;
};
static_assert(sizeof(TFieldRecord) == OMessageRegistry::KFieldRecordBytes);

constexpr int32_t KElementSizes[OMessageRegistry::KFieldTypeCount] = {1, 1,  4, 8, 4,  8, 8,
                                                                      8, 16, 2, 8, 16, 8, 4};
constexpr char KDefaultMutexName[] = "/kestrix/kivo/omessage_factory";

template <class T> T Load(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <class T> void Store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// The region of the current area; null without one.
struct TRegion {
  char* base = nullptr;
  int32_t size = 0;

  TRegistryHeader* Header() const { return reinterpret_cast<TRegistryHeader*>(base); }
  TTypeEntry* Entries() const {
    return reinterpret_cast<TTypeEntry*>(base + OMessageRegistry::KHeaderBytes);
  }
  bool LaidOut() const {
    return base && Load(Header()->typeTableOffset) == OMessageRegistry::KHeaderBytes &&
           Load(Header()->regionSize) == size;
  }
  // The NUL-terminated text at an offset of the name area; null when it does not end inside.
  const char* NameAt(int32_t offset) const {
    if (offset < OMessageRegistry::KFirstFree || offset >= size)
      return nullptr;
    const char* const name = base + offset;
    return std::memchr(name, 0, static_cast<size_t>(size - offset)) ? name : nullptr;
  }
};

TRegion Region() {
  TRegion region;
  void* start = nullptr;
  OEngineArea::SRegistryRegion(start, region.size);
  region.base = static_cast<char*>(start);
  return region;
}

int32_t CountedTypes(const TRegion& region) {
  const int32_t count = Load(region.Header()->typeCount);
  return count < 0 ? 0 : count > OMessageRegistry::KMaxTypes ? OMessageRegistry::KMaxTypes : count;
}

// The entry of a counted type; null for any other index.
const TTypeEntry* Entry(const TRegion& region, int32_t type) {
  if (!region.LaidOut() || type < 0 || type >= CountedTypes(region))
    return nullptr;
  return &region.Entries()[type];
}

// The field records of a counted type, when they lie inside the region. Names have any length,
// so a field list need not be aligned: records are copied in and out.
class TFieldList {
public:
  TFieldList(const char* records = nullptr) : mRecords(records) {}
  TFieldRecord operator[](int32_t i) const {
    TFieldRecord record;
    std::memcpy(&record, mRecords + sizeof record * static_cast<size_t>(i), sizeof record);
    return record;
  }

private:
  const char* mRecords;
};

TFieldList Fields(const TRegion& region, int32_t type, int32_t& count) {
  count = 0;
  const TTypeEntry* const entry = Entry(region, type);
  if (!entry)
    return {};
  const int64_t end = int64_t{entry->fieldListOffset} +
                      int64_t{OMessageRegistry::KFieldRecordBytes} * entry->fieldCount;
  if (entry->fieldCount < 0 || entry->fieldListOffset < OMessageRegistry::KFirstFree ||
      end > region.size)
    return {};
  count = entry->fieldCount;
  return TFieldList(region.base + entry->fieldListOffset);
}

// The first field at an offset of the body; false when none.
bool FieldByOffset(int32_t type, int32_t offset, TFieldRecord& field, int32_t* index = nullptr) {
  int32_t count = 0;
  const TFieldList fields = Fields(Region(), type, count);
  for (int32_t i = 0; i < count; ++i) {
    field = fields[i];
    if (field.offset == offset) {
      if (index)
        *index = i;
      return true;
    }
  }
  return false;
}

} // namespace

// A type's fields as this process declared them, with their body offsets and, for every byte of
// the body, the field that covers it, so that a check at any cursor takes one look-up. Field-type
// checks read it rather than the region, which the other process may write.
struct TDeclaredFields {
  std::vector<OMessageField> fields;
  std::vector<std::string> names;
  std::vector<int32_t> offsets;
  std::vector<int32_t> fieldAtByte;

  bool SameAs(const TDeclaredFields& other) const {
    if (names != other.names)
      return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].type != other.fields[i].type || fields[i].count != other.fields[i].count)
        return false;
    }
    return true;
  }
  // Lays the fields out as running sums and indexes the bytes of a body of at most 65535 bytes
  // (the first field that covers a byte wins); the index's length is the body size.
  void LayOut() {
    int64_t offset = 0;
    for (const OMessageField& field : fields) {
      offsets.push_back(
          static_cast<int32_t>(std::min<int64_t>(offset, OMessageRegistry::KMaxBodySize + 1)));
      const int64_t bytes = int64_t{field.count} * OMessageRegistry::SElementSize(field.type);
      const int64_t end =
          std::min<int64_t>(offset + std::max<int64_t>(bytes, 0), OMessageRegistry::KMaxBodySize);
      if (end > static_cast<int64_t>(fieldAtByte.size()))
        fieldAtByte.resize(static_cast<size_t>(end), -1);
      for (int64_t at = offset; at < end; ++at)
        fieldAtByte[static_cast<size_t>(at)] = static_cast<int32_t>(&field - fields.data());
      offset += std::max<int64_t>(bytes, 0);
    }
  }
  // The index of the field that covers a byte of the body; -1 when none does.
  int32_t FieldAt(int32_t offset) const {
    return offset >= 0 && static_cast<size_t>(offset) < fieldAtByte.size()
               ? fieldAtByte[static_cast<size_t>(offset)]
               : -1;
  }
};

namespace {

// Every table this process declared, each kept once for the life of the process (a checking
// thread may hold one across an area start), and the tables of the current area's types.
struct TDeclarations {
  std::mutex lock;
  std::vector<std::unique_ptr<TDeclaredFields>> kept;
  std::array<std::atomic<const TDeclaredFields*>, OMessageRegistry::KMaxTypes> byType{};
};
void CloseFactoryMutex();
void RemoveStaleFactoryMutex();

// Every start of an area declares the recorded message types in it again; the named mutex goes
// with the area (closed when this process leaves it or lets go of the other process, a stale one
// of a process that ended removed by the creator). Added with the first of the tables that start
// clears.
void AddAreaClientOnce() {
  [[maybe_unused]] static const bool added = [] {
    OEngineArea::SAddClient({.started = &OMessageRegistry::SAreaStarted,
                             .left = &CloseFactoryMutex,
                             .peerEnded = &RemoveStaleFactoryMutex,
                             .peerDetached = &CloseFactoryMutex});
    return true;
  }();
}

TDeclarations& Declarations() {
  static TDeclarations* const declarations = (AddAreaClientOnce(), new TDeclarations);
  return *declarations;
}

const TDeclaredFields* Keep(std::span<const OMessageField> fields) {
  auto table = std::make_unique<TDeclaredFields>();
  for (const OMessageField& field : fields) {
    table->names.emplace_back(field.name ? field.name : "");
    table->fields.push_back({nullptr, field.type, field.count});
  }
  for (size_t i = 0; i < table->fields.size(); ++i)
    table->fields[i].name = table->names[i].c_str();
  TDeclarations& declarations = Declarations();
  std::lock_guard guard(declarations.lock);
  for (const auto& kept : declarations.kept) {
    if (kept->SameAs(*table))
      return kept.get();
  }
  table->LayOut();
  declarations.kept.push_back(std::move(table));
  return declarations.kept.back().get();
}

const TDeclaredFields* DeclaredFields(int32_t type) {
  if (type < 0 || type >= OMessageRegistry::KMaxTypes)
    return nullptr;
  return Declarations().byType[static_cast<size_t>(type)].load(std::memory_order_acquire);
}

// The table that checks a type's fields: this process's declaration, else a copy of the region's
// records taken once (the type is complete once counted) and kept for the area.
const TDeclaredFields* CheckedFields(int32_t type) {
  if (const TDeclaredFields* const declared = DeclaredFields(type))
    return declared;
  const TRegion region = Region();
  if (!Entry(region, type))
    return nullptr;
  int32_t count = 0;
  const TFieldList records = Fields(region, type, count);
  std::vector<OMessageField> fields;
  for (int32_t i = 0; i < count; ++i) {
    const TFieldRecord record = records[i];
    const char* const name = region.NameAt(record.nameOffset);
    fields.push_back({name ? name : "", record.type, record.count});
  }
  const TDeclaredFields* const copy = Keep(fields);
  const TDeclaredFields* stored = nullptr;
  Declarations().byType[static_cast<size_t>(type)].compare_exchange_strong(
      stored, copy, std::memory_order_acq_rel);
  return stored ? stored : copy;
}

// The mutex and the state of the declaration its owner is making.
struct TFactory {
  std::recursive_mutex local;
  std::mutex opening;
  std::string name;
  std::unique_ptr<platform::NamedMutex> named;
  bool namedHeld = false;
  // The declaration in progress (owner only).
  int32_t index = -1;
  bool isNew = false;
  bool refused = false;
  int32_t announced = 0;
  OMessageHandler handler = nullptr;
  // This process's table for the declaration in progress (null for one made field by field).
  const TDeclaredFields* declared = nullptr;
};

// The holder closes the named mutex at exit, if it did not when it left the area.
TFactory& Factory() {
  static TFactory factory;
  return factory;
}

// Closes this process's hold of the named mutex (the last holder's close removes its name); the
// next declaration in a shared area opens it again. Called as this process leaves the area or lets
// go of the other process (under the area's lock, which is taken before the factory's local lock
// on every path).
void CloseFactoryMutex() {
  TFactory& factory = Factory();
  const std::lock_guard local(factory.local);
  // A declaration of this very thread that holds it goes on with it.
  if (factory.namedHeld)
    return;
  const std::lock_guard opening(factory.opening);
  factory.named.reset();
  factory.name.clear();
  RemoveStaleFactoryMutex();
}

// A mutex of this area's name that no process holds any more (its last holder was killed) is
// removed: when an area starts, when the creator finds the attached process ended, and when this
// process leaves.
void RemoveStaleFactoryMutex() {
  platform::RemoveStaleSharedMemory(OMessageRegistry::SMutexName(),
                                    platform::SharedNamespace::Mutex);
}

platform::NamedMutex* OpenNamed(TFactory& factory, const std::string& name) {
  std::lock_guard guard(factory.opening);
  if (!factory.named || factory.name != name) {
    factory.named =
        std::make_unique<platform::NamedMutex>(platform::SyncKind::CreateOrTakeOver, name);
    factory.name = name;
  }
  return factory.named->IsValid() ? factory.named.get() : nullptr;
}

void ResetDeclarationWords(const TRegion& region) {
  if (!region.LaidOut())
    return;
  Store(region.Header()->declaringType, -1);
  Store(region.Header()->lookupCount, -1);
}

void LockFactory() {
  TFactory& factory = Factory();
  // The name is read before the local lock is taken: reading it takes the area's lock, which the
  // area start holds while it declares (one order of the two locks on every path).
  const bool shared = OEngineArea::SIsShared() && !OEngineArea::SPeerDetached();
  const std::string name = shared ? OMessageRegistry::SMutexName() : std::string();
  factory.local.lock();
  factory.namedHeld = false;
  // A private area is this process's alone, and so is a shared one once the other process was let
  // go (a new area of the name may be another pair's): its lock is enough.
  if (!shared)
    return;
  platform::NamedMutex* const named = OpenNamed(factory, name);
  if (!named) {
    static TLogOnce failed;
    failed.Log("The message-factory mutex cannot be opened; declarations of this process only "
               "are serialised");
    return;
  }
  const platform::WaitResult result = named->Lock();
  factory.namedHeld =
      result == platform::WaitResult::Signaled || result == platform::WaitResult::Abandoned;
  if (result == platform::WaitResult::Abandoned)
    ResetDeclarationWords(Region());
}

void UnlockFactory() {
  TFactory& factory = Factory();
  if (factory.namedHeld)
    (void)factory.named->Unlock();
  factory.namedHeld = false;
  factory.local.unlock();
}

// Lays the header out in a zero region (under the mutex).
void LayOut(const TRegion& region) {
  TRegistryHeader* const header = region.Header();
  if (Load(header->typeTableOffset) != 0)
    return;
  Store(header->typeCount, 0);
  Store(header->nextFree, OMessageRegistry::KFirstFree);
  Store(header->regionSize, region.size);
  Store(header->declaringType, -1);
  Store(header->lookupCount, -1);
  Store(header->typeTableOffset, OMessageRegistry::KHeaderBytes);
}

int32_t Refuse(TFactory& factory, const char* name, const char* reason) {
  static TLogOnce refused;
  refused.Log("Message type %s not declared: %s", name, reason);
  factory.refused = true;
  return -1;
}

// Writes a NUL-terminated text at next free; false when it does not fit.
bool AppendName(const TRegion& region, const char* text, int32_t& offset) {
  const int32_t nextFree = Load(region.Header()->nextFree);
  const size_t length = std::strlen(text) + 1;
  if (nextFree < OMessageRegistry::KFirstFree || nextFree > region.size ||
      length > static_cast<size_t>(region.size - nextFree))
    return false;
  std::memcpy(region.base + nextFree, text, length);
  offset = nextFree;
  Store(region.Header()->nextFree, nextFree + static_cast<int32_t>(length));
  return true;
}

std::array<std::atomic<OMessageHandler>, OMessageRegistry::KMaxTypes>& Handlers() {
  static std::array<std::atomic<OMessageHandler>, OMessageRegistry::KMaxTypes> handlers{};
  return handlers;
}

std::atomic<uint32_t> gGeneration{1};

// Handlers bound to type names; lives until the process ends.
struct TBindings {
  std::mutex lock;
  std::vector<std::pair<std::string, OMessageHandler>> handlers;
};
TBindings& Bindings() {
  static TBindings* const bindings = new TBindings;
  return *bindings;
}

// A declaration: its name and kept table, or for a static one (OStaticTable) the name and the
// fields as declared, laid out when the type is declared in an area.
struct TRecorded {
  std::string name;
  OMessageHandler handler;
  const TDeclaredFields* fields;
  const char* staticName = nullptr;
  std::span<const OMessageField> staticFields;

  const char* Name() const { return staticName ? staticName : name.c_str(); }
  const TDeclaredFields& Fields() const { return fields ? *fields : *Keep(staticFields); }
};

// Lives until the process ends: static declarations may be made during static destruction.
struct TRecordedList {
  std::mutex lock;
  std::vector<TRecorded> declarations;
};
TRecordedList& Recorded() {
  static TRecordedList* const list = (AddAreaClientOnce(), new TRecordedList);
  return *list;
}

// Whether an existing type's fields in the region are the table's: same names in the same
// order, same types and counts, so that the offsets agree too.
bool RegionMatches(int32_t type, const TDeclaredFields& table) {
  if (OMessageRegistry::SFieldCount(type) != static_cast<int32_t>(table.fields.size()))
    return false;
  for (size_t i = 0; i < table.fields.size(); ++i) {
    const int32_t offset = table.offsets[i];
    const char* const name = OMessageRegistry::SFieldNameByOffset(type, offset);
    if (!name || table.names[i] != name ||
        OMessageRegistry::SFieldTypeByOffset(type, offset) != table.fields[i].type ||
        OMessageRegistry::SFieldCountByOffset(type, offset) != table.fields[i].count)
      return false;
  }
  return true;
}

int32_t Declare(const TRecorded& declaration) {
  const TDeclaredFields& table = declaration.Fields();
  const int32_t index = OMessageRegistry::SBeginDeclaration(
      declaration.Name(), static_cast<int32_t>(table.fields.size()), declaration.handler);
  TFactory& factory = Factory();
  const bool existing = index >= 0 && !factory.isNew;
  for (const OMessageField& field : table.fields)
    (void)OMessageRegistry::SAddField(field.name, field.type, field.count);
  if (existing && !factory.refused && !RegionMatches(index, table))
    (void)Refuse(factory, declaration.Name(),
                 "its fields differ from those the type was declared with");
  factory.declared = &table;
  const bool refused = index < 0 || factory.refused;
  OMessageRegistry::SEndDeclaration();
  return refused ? -1 : index;
}

} // namespace

int32_t OMessageRegistry::SElementSize(int32_t fieldType) {
  return fieldType >= 0 && fieldType < KFieldTypeCount ? KElementSizes[fieldType] : 0;
}

int32_t OMessageRegistry::SFindType(const char* name) {
  const TRegion region = Region();
  if (!name || !region.LaidOut())
    return -1;
  const int32_t count = CountedTypes(region);
  for (int32_t type = 0; type < count; ++type) {
    const char* const typeName = region.NameAt(region.Entries()[type].nameOffset);
    if (typeName && std::strcmp(typeName, name) == 0)
      return type;
  }
  return -1;
}

int32_t OMessageRegistry::SBeginDeclaration(const char* name, int32_t fieldCount,
                                            OMessageHandler handler) {
  LockFactory();
  TFactory& factory = Factory();
  factory.index = -1;
  factory.isNew = false;
  factory.refused = false;
  factory.announced = 0;
  factory.handler = handler;
  const TRegion region = Region();
  if (!region.base)
    return Refuse(factory, name, "no engine area");
  LayOut(region);
  if (!region.LaidOut())
    return Refuse(factory, name, "the registry region is damaged");
  TRegistryHeader* const header = region.Header();
  const int32_t found = SFindType(name);
  if (found >= 0) {
    Store(header->declaringType, found);
    Store(header->lookupCount, 0);
    factory.index = found;
    return found;
  }
  Store(header->declaringType, -1);
  Store(header->lookupCount, -1);
  const int32_t count = Load(header->typeCount);
  if (count < 0 || count >= KMaxTypes)
    return Refuse(factory, name, "the type table is full");
  const int32_t nextFree = Load(header->nextFree);
  if (fieldCount < 0 || nextFree < KFirstFree || nextFree > region.size ||
      int64_t{fieldCount} * KFieldRecordBytes > region.size - nextFree)
    return Refuse(factory, name, "the name area is full");
  Store(header->nextFree, nextFree + fieldCount * KFieldRecordBytes);
  int32_t nameOffset = 0;
  if (!AppendName(region, name, nameOffset))
    return Refuse(factory, name, "the name area is full");
  TTypeEntry& entry = region.Entries()[count];
  entry.nameOffset = nameOffset;
  entry.fieldCount = 0;
  entry.fieldListOffset = nextFree;
  entry.bodySize = 0;
  entry.handler = reinterpret_cast<uint64_t>(handler);
  factory.index = count;
  factory.isNew = true;
  factory.announced = fieldCount;
  return count;
}

int32_t OMessageRegistry::SAddField(const char* name, int32_t fieldType, int32_t count) {
  TFactory& factory = Factory();
  if (factory.refused || factory.index < 0)
    return -1;
  const TRegion region = Region();
  if (!factory.isNew) {
    TRegistryHeader* const header = region.Header();
    Store(header->lookupCount, Load(header->lookupCount) + 1);
    return SFieldOffset(factory.index, name);
  }
  TTypeEntry& entry = region.Entries()[factory.index];
  const int32_t elementSize = SElementSize(fieldType);
  if (entry.fieldCount >= factory.announced)
    return Refuse(factory, name, "more fields than announced");
  if (elementSize == 0 || count < 0)
    return Refuse(factory, name, "unknown field type or negative count");
  if (int64_t{entry.bodySize} + int64_t{count} * elementSize > KMaxBodySize)
    return Refuse(factory, name, "the body is larger than 65535 bytes");
  int32_t nameOffset = 0;
  if (!AppendName(region, name, nameOffset))
    return Refuse(factory, name, "the name area is full");
  const TFieldRecord record{nameOffset, fieldType, count, entry.bodySize};
  std::memcpy(region.base + entry.fieldListOffset +
                  static_cast<size_t>(entry.fieldCount) * sizeof record,
              &record, sizeof record);
  entry.bodySize += count * elementSize;
  ++entry.fieldCount;
  return record.offset;
}

void OMessageRegistry::SEndDeclaration() {
  TFactory& factory = Factory();
  const TRegion region = Region();
  if (factory.index >= 0 && !factory.refused) {
    if (factory.isNew)
      Store(region.Header()->typeCount, factory.index + 1);
    Declarations().byType[static_cast<size_t>(factory.index)].store(factory.declared,
                                                                    std::memory_order_release);
    if (factory.handler)
      Handlers()[static_cast<size_t>(factory.index)].store(factory.handler);
  }
  ResetDeclarationWords(region);
  factory.index = -1;
  factory.isNew = false;
  factory.handler = nullptr;
  factory.declared = nullptr;
  UnlockFactory();
}

int32_t OMessageRegistry::STypeCount() {
  const TRegion region = Region();
  return region.LaidOut() ? CountedTypes(region) : 0;
}

const char* OMessageRegistry::STypeName(int32_t type) {
  const TRegion region = Region();
  const TTypeEntry* const entry = Entry(region, type);
  return entry ? region.NameAt(entry->nameOffset) : nullptr;
}

int32_t OMessageRegistry::SBodySize(int32_t type) {
  const TTypeEntry* const entry = Entry(Region(), type);
  return entry && entry->bodySize >= 0 && entry->bodySize <= KMaxBodySize ? entry->bodySize : -1;
}

int32_t OMessageRegistry::SFieldCount(int32_t type) {
  int32_t count = 0;
  Fields(Region(), type, count);
  return count;
}

int32_t OMessageRegistry::SFieldIndexByName(int32_t type, const char* name) {
  const TRegion region = Region();
  int32_t count = 0;
  const TFieldList fields = Fields(region, type, count);
  for (int32_t i = 0; name && i < count; ++i) {
    const char* const fieldName = region.NameAt(fields[i].nameOffset);
    if (fieldName && std::strcmp(fieldName, name) == 0)
      return i;
  }
  return -1;
}

int32_t OMessageRegistry::SFieldOffset(int32_t type, const char* name) {
  const int32_t index = SFieldIndexByName(type, name);
  if (index < 0)
    return -1;
  int32_t count = 0;
  return Fields(Region(), type, count)[index].offset;
}

int32_t OMessageRegistry::SFieldIndexByOffset(int32_t type, int32_t offset) {
  TFieldRecord field;
  int32_t index = -1;
  return FieldByOffset(type, offset, field, &index) ? index : -1;
}

const char* OMessageRegistry::SFieldNameByOffset(int32_t type, int32_t offset) {
  TFieldRecord field;
  return FieldByOffset(type, offset, field) ? Region().NameAt(field.nameOffset) : nullptr;
}

int32_t OMessageRegistry::SFieldCountByOffset(int32_t type, int32_t offset) {
  TFieldRecord field;
  return FieldByOffset(type, offset, field) ? field.count : 1;
}

bool OMessageRegistry::SFieldIsArray(int32_t type, int32_t offset) {
  TFieldRecord field;
  return FieldByOffset(type, offset, field) && field.count > 1;
}

int32_t OMessageRegistry::SFieldTypeByOffset(int32_t type, int32_t offset) {
  TFieldRecord field;
  return FieldByOffset(type, offset, field) ? field.type : -1;
}

int32_t OMessageRegistry::SFieldTypeAt(int32_t type, int32_t offset) {
  const TDeclaredFields* const table = CheckedFields(type);
  const int32_t index = table ? table->FieldAt(offset) : -1;
  return index >= 0 ? table->fields[static_cast<size_t>(index)].type : -1;
}

bool OMessageRegistry::SFieldForAccess(int32_t type, int32_t offset, int32_t bytes,
                                       int32_t& fieldType) {
  fieldType = -1;
  const TDeclaredFields* const table = CheckedFields(type);
  if (!table || offset < 0 || bytes < 0 ||
      int64_t{offset} + bytes > static_cast<int64_t>(table->fieldAtByte.size()))
    return false;
  const int32_t index = table->FieldAt(offset);
  fieldType = index >= 0 ? table->fields[static_cast<size_t>(index)].type : -1;
  return true;
}

const char* OMessageRegistry::SFieldNameAt(int32_t type, int32_t offset) {
  const TDeclaredFields* const table = CheckedFields(type);
  const int32_t index = table ? table->FieldAt(offset) : -1;
  return index >= 0 ? table->fields[static_cast<size_t>(index)].name : nullptr;
}

OMessageHandler OMessageRegistry::SLocalHandler(int32_t type) {
  if (type < 0 || type >= KMaxTypes)
    return nullptr;
  std::atomic<OMessageHandler>& entry = Handlers()[static_cast<size_t>(type)];
  if (OMessageHandler handler = entry.load(std::memory_order_acquire))
    return handler;
  const char* const name = STypeName(type);
  if (!name)
    return nullptr;
  TBindings& bindings = Bindings();
  std::lock_guard guard(bindings.lock);
  for (const auto& [boundName, handler] : bindings.handlers) {
    if (boundName == name) {
      entry.store(handler, std::memory_order_release);
      return handler;
    }
  }
  return nullptr;
}

void OMessageRegistry::SBindHandler(const char* name, OMessageHandler handler) {
  TBindings& bindings = Bindings();
  std::lock_guard guard(bindings.lock);
  bindings.handlers.emplace_back(name, handler);
}

uint32_t OMessageRegistry::SGeneration() {
  return gGeneration.load(std::memory_order_acquire);
}

void OMessageRegistry::SAreaStarted() {
  RemoveStaleFactoryMutex();
  for (auto& handler : Handlers())
    handler.store(nullptr);
  for (auto& table : Declarations().byType)
    table.store(nullptr);
  gGeneration.fetch_add(1);
  std::vector<TRecorded> declarations;
  {
    std::lock_guard guard(Recorded().lock);
    declarations = Recorded().declarations;
  }
  for (const TRecorded& declaration : declarations)
    Declare(declaration);
}

std::string OMessageRegistry::SMutexName() {
  const std::string area = OEngineArea::SName();
  return area == OEngineArea::KDefaultName ? KDefaultMutexName : area + " omessage_factory";
}

ORegisterMessage::ORegisterMessage(const char* name, std::initializer_list<OMessageField> fields)
    : ORegisterMessage(name, nullptr, std::span(fields.begin(), fields.size())) {}

ORegisterMessage::ORegisterMessage(const char* name, std::span<const OMessageField> fields)
    : ORegisterMessage(name, nullptr, fields) {}

ORegisterMessage::ORegisterMessage(const char* name, OMessageHandler handler,
                                   std::span<const OMessageField> fields)
    : mName(name ? name : ""), mHandler(handler), mFields(Keep(fields)) {}

ORegisterMessage::ORegisterMessage(OStaticTable, const char* name, OMessageHandler handler,
                                   std::span<const OMessageField> fields)
    : mStaticName(name ? name : ""), mStaticFields(fields), mHandler(handler) {}

ORegisterMessage::~ORegisterMessage() {
  if (!mDone)
    Register();
}

int32_t ORegisterMessage::Register() {
  mDone = true;
  TRecorded declaration{mName, mHandler, mFields, mStaticName, mStaticFields};
  {
    std::lock_guard guard(Recorded().lock);
    if (!OEngineArea::SHeader()) {
      Recorded().declarations.push_back(std::move(declaration));
      mIndex = -1;
      return mIndex;
    }
  }
  mIndex = Declare(declaration);
  return mIndex;
}

} // namespace kestrix
