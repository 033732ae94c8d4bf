// Message bodies with their bounds-checked field cursor, message-id records, message holders and
// the senders.
#include "engine/messages/queues/message.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/memory.h"
#include "core/processhooks.h"
#include "core/threadkind.h"
#include "engine/memory/exception.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"

namespace kestrix {
namespace {

// Room of the scratch body's data; writes past it are dropped.
constexpr int32_t KScratchData = 4096;

// The data directly follows the body header, so the fields written behind the header land in it.
struct alignas(16) TScratch {
  OMessageBody body;
  char data[KScratchData];
};

TScratch& Scratch() {
  // Each thread has one scratch body: a second SScratch on the same thread hands out the same
  // memory, and the message begun before it is overwritten.
  thread_local TScratch scratch;
  return scratch;
}

} // namespace

bool OMessageBody::IsScratch() const {
  // The test is by address against the calling thread's own scratch, so a scratch body handed to
  // another thread would count there as an ordinary body and be checked against the registry.
  return this == &Scratch().body;
}

// Only the type and the cursor are reset; the data keeps what the previous message left there
// until it is written over.
OMessageBody* OMessageBody::SScratch(int32_t type) {
  OMessageBody& body = Scratch().body;
  body.type = static_cast<uint16_t>(type);
  body.cursor = 0;
  return &body;
}

int32_t OMessageBody::BodySize() const {
  return OMessageRegistry::SBodySize(type);
}

namespace {

using R = OMessageRegistry;

// Bit n stands for the field type with value n, so membership is a single AND in CheckKind; the
// values have to stay below 32.
constexpr uint32_t Kinds(std::initializer_list<R::EFieldType> types) {
  uint32_t mask = 0;
  for (const R::EFieldType type : types)
    mask |= 1u << type;
  return mask;
}

// The declared field types each access accepts. A 64-bit word may be half of a 128-bit field, and
// a raw 32-bit copy any 4-byte field. Pointers, handles and 64-bit integers are 8 bytes each but
// never stand in for one another.
constexpr uint32_t KBoolKinds = Kinds({R::KBool, R::KInt8});
constexpr uint32_t KInt32Kinds = Kinds({R::KInt32});
constexpr uint32_t KInt64Kinds = Kinds({R::KInt64});
constexpr uint32_t KFloatKinds = Kinds({R::KFloat});
constexpr uint32_t KDoubleKinds = Kinds({R::KDouble});
constexpr uint32_t KValue64Kinds = Kinds({R::KValue64, R::KValue64B, R::KValue128});
constexpr uint32_t KPointerKinds = Kinds({R::KPointer});
constexpr uint32_t KHandleKinds = Kinds({R::KHandle});
constexpr uint32_t KValue32Kinds = Kinds({R::KInt32, R::KFloat, R::KValue32});
constexpr uint32_t KTextKinds = Kinds({R::KUnit16});
constexpr uint32_t KFunctionKinds = Kinds({R::KFunction});

// Indexed by the declared field type, so the order here must follow the order of the enumerators.
constexpr const char* KFieldTypeNames[R::KFieldTypeCount] = {
    "Bool",     "Int8",     "Int32",  "Int64",  "Float",    "Double",  "Value64",
    "Value64B", "Value128", "Unit16", "Handle", "Function", "Pointer", "Value32"};

} // namespace

// Must run before the cursor moves, because the log line looks up the field's name at the cursor.
// A negative `declared` means no field was found and is tested first, as it cannot be a shift
// count.
void OMessageBody::CheckKind(int32_t declared, uint32_t kinds, const char* access) {
  if (declared >= 0 && (kinds & (1u << declared)) != 0)
    return;
  // One log place serves all message types and accesses, while each mismatch still throws.
  static TLogOnce mismatch;
  const char* const name = OMessageRegistry::STypeName(type);
  const char* const field = OMessageRegistry::SFieldNameAt(type, cursor);
  mismatch.Log("%s: %s at byte %d where the field %s is declared %s; message refused",
               name ? name : "?", access, cursor, field ? field : "(none)",
               declared >= 0 ? KFieldTypeNames[declared] : "nothing");
  OThrowEngineError("Message field of another type.");
}

// The field of `bytes` at the cursor, the cursor moved past it; null (after moving) for a write
// past the end of the scratch body.
char* OMessageBody::Field(int32_t bytes, uint32_t kinds) {
  const int32_t at = cursor;
  if (IsScratch()) {
    // The cursor moves even when the write is dropped: 8 bytes at 4092 would end at 4100, past the
    // 4096 of room, so null is returned and the cursor stands at 4100.
    cursor = static_cast<uint16_t>(at + bytes);
    return at + bytes <= KScratchData ? Data() + at : nullptr;
  }
  int32_t declared = -1;
  // Bounds come first, then the kind, and the cursor moves last, so a refused access leaves it at
  // the offending field.
  if (!OMessageRegistry::SFieldForAccess(type, at, bytes, declared))
    OThrowEngineError("Message written past its body.");
  CheckKind(declared, kinds, "written");
  cursor = static_cast<uint16_t>(at + bytes);
  return Data() + at;
}

const char* OMessageBody::FieldToRead(int32_t bytes, uint32_t kinds) {
  const int32_t at = cursor;
  if (IsScratch()) {
    // A read throws where a write is dropped, because the callers dereference the returned address
    // without a test. Scratch reads are bounded but not checked for kind.
    if (at + bytes > KScratchData)
      OThrowEngineError("Message read past its body.");
  } else {
    int32_t declared = -1;
    if (!OMessageRegistry::SFieldForAccess(type, at, bytes, declared))
      OThrowEngineError("Message read past its body.");
    CheckKind(declared, kinds, "read");
  }
  cursor = static_cast<uint16_t>(at + bytes);
  return Data() + at;
}

namespace {

// A null field is a write dropped by the scratch body. The copy goes through memcpy since a
// field's offset need not suit the alignment of T. Returning the body lets writes be chained.
template <class T> OMessageBody& Write(OMessageBody& body, char* field, const T& value) {
  if (field)
    std::memcpy(field, &value, sizeof value);
  return body;
}

template <class T> T Read(const char* field) {
  T value;
  std::memcpy(&value, field, sizeof value);
  return value;
}

} // namespace

OMessageBody& OMessageBody::WriteBool(bool value) {
  return Write(*this, Field(1, KBoolKinds), static_cast<uint8_t>(value ? 1 : 0));
}
OMessageBody& OMessageBody::WriteInt8(uint8_t value) {
  return Write(*this, Field(1, KBoolKinds), value);
}
OMessageBody& OMessageBody::WriteInt32(int32_t value) {
  return Write(*this, Field(4, KInt32Kinds), value);
}
OMessageBody& OMessageBody::WriteInt64(int64_t value) {
  return Write(*this, Field(8, KInt64Kinds), value);
}
OMessageBody& OMessageBody::WriteFloat(float value) {
  return Write(*this, Field(4, KFloatKinds), value);
}
OMessageBody& OMessageBody::WriteDouble(double value) {
  return Write(*this, Field(8, KDoubleKinds), value);
}
OMessageBody& OMessageBody::WriteValue64(uint64_t value) {
  return Write(*this, Field(8, KValue64Kinds), value);
}
OMessageBody& OMessageBody::WritePointer(const void* pointer) {
  return Write(*this, Field(8, KPointerKinds), reinterpret_cast<uint64_t>(pointer));
}
OMessageBody& OMessageBody::WriteHandle(const OHandle* cell) {
  return Write(*this, Field(8, KHandleKinds), reinterpret_cast<uint64_t>(cell));
}
// Copies the four bytes unconverted, so a float 1.0f travels as 0x3F800000 and fits a field
// declared as an integer, a float or a raw value.
OMessageBody& OMessageBody::WriteValue32From(const void* value) {
  return Write(*this, Field(4, KValue32Kinds), Read<uint32_t>(static_cast<const char*>(value)));
}
OMessageBody& OMessageBody::WriteEntryPoint(const void* function, const void* purpose) {
  // The reference takes 16 bytes, 8 for the number and 8 for the distance. An unregistered
  // function is still written, as KUnregistered, and the reader refuses it.
  return Write(*this, Field(16, KFunctionKinds), OEntryPoints::SReferenceOf(function, purpose));
}

OMessageBody& OMessageBody::WriteUnits(const char16_t* units, int32_t n) {
  // A unit is two bytes, so 5 units move the cursor by 10.
  if (char* const field = Field(2 * n, KTextKinds))
    std::memcpy(field, units, sizeof(char16_t) * static_cast<size_t>(n));
  return *this;
}

bool OMessageBody::ReadBool() {
  // Any non-zero byte reads as true, so a byte other than 0 or 1 never becomes a malformed bool.
  return *FieldToRead(1, KBoolKinds) != 0;
}
uint8_t OMessageBody::ReadInt8() {
  return Read<uint8_t>(FieldToRead(1, KBoolKinds));
}
int32_t OMessageBody::ReadInt32() {
  return Read<int32_t>(FieldToRead(4, KInt32Kinds));
}
int64_t OMessageBody::ReadInt64() {
  return Read<int64_t>(FieldToRead(8, KInt64Kinds));
}
float OMessageBody::ReadFloat() {
  return Read<float>(FieldToRead(4, KFloatKinds));
}
double OMessageBody::ReadDouble() {
  return Read<double>(FieldToRead(8, KDoubleKinds));
}
uint64_t OMessageBody::ReadValue64() {
  return Read<uint64_t>(FieldToRead(8, KValue64Kinds));
}
void* OMessageBody::ReadPointer() {
  return reinterpret_cast<void*>(Read<uint64_t>(FieldToRead(8, KPointerKinds)));
}
bool OMessageBody::ReadEntryPoint(const void* purpose, const void*& function) {
  const auto reference = Read<OEntryPoints::TReference>(FieldToRead(16, KFunctionKinds));
  // SResolve clears `function` before it checks anything, so the caller gets null on refusal; the
  // cursor is past the field in both cases.
  if (OEntryPoints::SResolve(reference, purpose, function))
    return true;
  static TLogOnce unknown;
  unknown.Log("%s names a function this process did not register for it; refused",
              OMessageRegistry::STypeName(type));
  return false;
}
OHandle* OMessageBody::ReadHandle() {
  return reinterpret_cast<OHandle*>(Read<uint64_t>(FieldToRead(8, KHandleKinds)));
}
uint32_t OMessageBody::ReadValue32() {
  return Read<uint32_t>(FieldToRead(4, KValue32Kinds));
}

void OMessageBody::ReadUnits(char16_t* units, int32_t n) {
  // Copies exactly n units and appends no terminator; `units` must have room for n.
  std::memcpy(units, FieldToRead(2 * n, KTextKinds), sizeof(char16_t) * static_cast<size_t>(n));
}

void OMessageBody::CopyDataFrom(const OMessageBody& other) {
  // The other body's type word is read once: it may lie where another process writes.
  const uint16_t otherType =
      std::atomic_ref<uint16_t>(const_cast<uint16_t&>(other.type)).load(std::memory_order_relaxed);
  const int32_t size = OMessageRegistry::SBodySize(otherType);
  // An unregistered type has a negative size and must be stopped here, before the size is
  // converted for memcpy.
  if (size < 0 || otherType != type)
    OThrowEngineError("Message copied from another type.");
  std::memcpy(Data(), other.Data(), static_cast<size_t>(size));
  // The cursor ends behind the last field, as after writing them all; it must be set back to 0
  // before the fields are read.
  cursor = static_cast<uint16_t>(size);
}

// The cache word holds the registry's generation in the high half and the type + 1 in the low
// half, so 0 there means unresolved. Generation 2 and type 5 give 0x0000000200000006. When the
// generation changes, the name is looked up again.
int32_t OMessageId::Resolve() {
  const uint64_t generation = OMessageRegistry::SGeneration();
  const uint64_t resolved = mResolved.load(std::memory_order_acquire);
  if (resolved >> 32 == generation && (resolved & 0xFFFFFFFF) != 0)
    return static_cast<int32_t>(resolved & 0xFFFFFFFF) - 1;
  const int32_t type = OMessageRegistry::SFindType(mName);
  // A failed look-up is not cached, so a type registered later is found by the next call.
  if (type >= 0)
    mResolved.store(generation << 32 | static_cast<uint64_t>(type + 1), std::memory_order_release);
  return type;
}

int32_t OMessageId::BodySize() {
  return OMessageRegistry::SBodySize(Resolve());
}

void OMessageAllocator::Rewind() {
  // Sets reading or writing back to the first field; the data is untouched.
  if (mBody)
    mBody->cursor = 0;
}

void TReallocReallocator::Reallocate(void*& body, int32_t n) {
  // Zero means free, handled apart because realloc with size 0 does not behave alike everywhere.
  // Freeing null does nothing.
  if (n <= 0) {
    std::free(body);
    body = nullptr;
    return;
  }
  // With a null `body` this allocates afresh. The result is kept apart from `body` until it has
  // been tested.
  void* const resized = std::realloc(body, static_cast<size_t>(n));
  if (!resized)
    AbortOutOfMemory();
  body = resized;
}

TReallocReallocator& OMessageWrapper::SDefaultReallocator() {
  static TReallocReallocator reallocator;
  return reallocator;
}

OMessageWrapper::OMessageWrapper(TReallocReallocator& reallocator, OMessageId& id)
    : mReallocator(reallocator) {
  const int32_t type = id.Resolve();
  const int32_t size = OMessageRegistry::SBodySize(type);
  if (size < 0)
    return;
  void* body = nullptr;
  // The 4 extra bytes hold the type and the cursor, two bytes each, ahead of the data: a body of
  // 24 bytes takes 28.
  mReallocator.Reallocate(body, size + 4);
  if (!body)
    return;
  // Zeroing also sets the cursor to 0 and makes fields that are never written read as zero.
  std::memset(body, 0, static_cast<size_t>(size) + 4);
  mBody = static_cast<OMessageBody*>(body);
  mBody->type = static_cast<uint16_t>(type);
}

OMessageWrapper::OMessageWrapper(TReallocReallocator& reallocator, const OMessageBody& body)
    : mReallocator(reallocator) {
  // The type word is read once and the copy sized and typed by that reading, whatever the
  // source's word says later.
  const uint16_t type =
      std::atomic_ref<uint16_t>(const_cast<uint16_t&>(body.type)).load(std::memory_order_relaxed);
  const int32_t size = OMessageRegistry::SBodySize(type);
  if (size < 0)
    return;
  void* copy = nullptr;
  mReallocator.Reallocate(copy, size + 4);
  if (!copy)
    return;
  mBody = static_cast<OMessageBody*>(copy);
  mBody->type = type;
  // The copy continues at the source's position, so a half-read message can be read on from the
  // copy.
  mBody->cursor = body.cursor;
  std::memcpy(mBody->Data(), body.Data(), static_cast<size_t>(size));
}

OMessageWrapper::~OMessageWrapper() {
  void* body = mBody;
  // Size 0 makes the reallocator free the block. It takes a reference to void*, hence the local
  // variable.
  mReallocator.Reallocate(body, 0);
  mBody = nullptr;
}

} // namespace kestrix
