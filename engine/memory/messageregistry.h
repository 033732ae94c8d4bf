// `OMessageRegistry`: the message types of the engine, declared by name with an ordered list of
// typed fields and kept in the registry region of the engine area, so that both processes that
// share the area agree on every type index, body size and field offset, whichever declared first.
//
//   ORegisterThreadMessage("OCalcPlan.AddDomain", &HandleAddDomain,
//                          {{"Domain", OMessageRegistry::KPointer},
//                           {"Index", OMessageRegistry::KInt32}});   // registered when it goes
//                           away
//
// That table is the type's one declaration: it lays the fields out in the region and every write
// and read of a body is checked against it (engine/messages/queues/message.h), from the copy this
// process keeps, never from the region the other process may write. Declaring a type that exists
// already with another table (names, types, counts or order) is refused.
//
// Layout of the region (little-endian): a 24-byte header {type-table offset (24, 0 until laid
// out); type count; next free offset of the name and field area (49176 at first); region size;
// the type being declared (-1 for a new one and outside a declaration); field look-ups on an
// existing type during the declaration (-1 outside)}, then 2048 type entries of 24 bytes {name
// offset; field count; field-list offset; body size; handler address of the declaring process},
// then the names and 16-byte field records {name offset; type index; count; body offset}. Field
// offsets are running sums without padding.
//
// Declarations are serialised across threads and processes by the named message-factory mutex
// (opened at the first declaration in a shared area, so a private one leaves nothing in
// /dev/shm, and closed when the process leaves the area or lets go of the other process, whose
// last holder's close removes its name; one whose last holder was killed is removed at the next
// start of an area, when the creator finds the attached process ended, or when a process leaves;
// an owner that died inside a declaration leaves it abandoned,
// and the next owner puts the two declaration words back to -1: a type cut off half-way was never
// counted). A type becomes visible when the type count is raised at the end of its declaration,
// so look-ups take no lock. A declaration made while no area exists (a static initialiser) is
// recorded and registered, with every other recorded one, right after each area start.
//
// Messages are handled through a table of this process indexed by type and filled by its own
// declarations; the handler address in the region is only a record of the declaring process.
// Names and offsets that the other process wrote are checked before use. A 2049th type, a full
// name area or a body beyond 65535 bytes refuses the declaration (-1, logged once on "Internal
// Error") and nothing is written past the region.
//
// Thread-safety: any thread. Lifetime: the region lasts as long as the area; the recorded
// declarations and the handler table as long as the process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrix {

// One field of a message type's declaration: its name, its type (OMessageRegistry::EFieldType)
// and the number of elements.
struct OMessageField {
  const char* name;
  int32_t type;
  int32_t count = 1;
};

struct TDeclaredFields;

struct OMessageBody;

// The function that handles messages of a type; it reads the fields from the body's cursor on.
using OMessageHandler = void (*)(OMessageBody* body);

class OMessageRegistry {
public:
  // Field types: their index in declarations.
  enum EFieldType : int32_t {
    KBool = 0,
    KInt8 = 1,
    KInt32 = 2,
    KInt64 = 3,
    KFloat = 4,
    KDouble = 5,
    KValue64 = 6,
    KValue64B = 7,
    KValue128 = 8,
    KUnit16 = 9,
    KHandle = 10,
    KFunction = 11,
    KPointer = 12,
    KValue32 = 13,
  };
  static constexpr int32_t KFieldTypeCount = 14;
  static constexpr int32_t KMaxTypes = 2048;
  static constexpr int32_t KHeaderBytes = 24;
  static constexpr int32_t KTypeEntryBytes = 24;
  static constexpr int32_t KFieldRecordBytes = 16;
  static constexpr int32_t KFirstFree = KHeaderBytes + KMaxTypes * KTypeEntryBytes;
  // The body of a message is addressed by a 16-bit cursor.
  static constexpr int32_t KMaxBodySize = 0xFFFF;

  // The element size of a field type; 0 for an unknown one.
  static int32_t SElementSize(int32_t fieldType);

  // The index of the first type of that name, or -1. No lock.
  static int32_t SFindType(const char* name);
  // Takes the mutex and starts declaring: the index of the existing type of that name, or of the
  // new type; -1 when the declaration is refused (the mutex is held all the same).
  static int32_t SBeginDeclaration(const char* name, int32_t fieldCount, OMessageHandler handler);
  // A new type: appends the field and returns its offset. An existing type: the offset of its
  // field of that name, -1 when it has none (type and count are not compared). -1 when refused.
  static int32_t SAddField(const char* name, int32_t fieldType, int32_t count);
  // Counts a new type (from now on it is found), ends the declaration and gives the mutex back.
  static void SEndDeclaration();

  // Look-ups on a declared type; the defaults for an unknown type or field are given per line.
  static int32_t STypeCount();
  static const char* STypeName(int32_t type);                          // null
  static int32_t SBodySize(int32_t type);                              // -1
  static int32_t SFieldCount(int32_t type);                            // 0
  static int32_t SFieldOffset(int32_t type, const char* name);         // -1
  static int32_t SFieldIndexByName(int32_t type, const char* name);    // -1
  static int32_t SFieldIndexByOffset(int32_t type, int32_t offset);    // -1
  static const char* SFieldNameByOffset(int32_t type, int32_t offset); // null
  static int32_t SFieldCountByOffset(int32_t type, int32_t offset);    // 1
  static bool SFieldIsArray(int32_t type, int32_t offset);             // false
  static int32_t SFieldTypeByOffset(int32_t type, int32_t offset);     // -1
  // The field that covers a byte of the body (an element of an array field included), from this
  // process's table when it declared the type, else from the region.
  static int32_t SFieldTypeAt(int32_t type, int32_t offset); // -1
  // An access of `bytes` bytes at `offset` of a body of the type: false when it does not lie
  // inside the body; else true with the type of the field that covers `offset` (-1 for none).
  // One look-up in the same table as SFieldTypeAt.
  static bool SFieldForAccess(int32_t type, int32_t offset, int32_t bytes, int32_t& fieldType);
  static const char* SFieldNameAt(int32_t type, int32_t offset); // null

  // This process's handler of a type: its own declaration's, else one bound to the type's name;
  // null when there is none.
  static OMessageHandler SLocalHandler(int32_t type);
  // Binds a handler to a type name without declaring the type (its sender declares the fields):
  // used for messages this process only receives.
  static void SBindHandler(const char* name, OMessageHandler handler);
  // Rises at every area start: indices resolved before belong to an earlier area.
  static uint32_t SGeneration();
  // Called right after an area is set up: forgets the handler table and registers every recorded
  // declaration.
  static void SAreaStarted();
  // The name of the message-factory mutex for the area's name base.
  static std::string SMutexName();
};

// Tag of the declarations whose name and table of fields live as long as the process (a declared
// message's own, engine/messages/queues/declaredmessage.h): neither is copied, and the table is
// laid out only when the type is declared in an area, so that a program that never starts an area
// spends nothing on the declarations its static initialisers make.
struct OStaticTable {};
inline constexpr OStaticTable KStaticTable{};

// A declaration of a plain message type (no handler) from its table of fields, made by Register,
// or by the destructor when Register was not called.
class ORegisterMessage {
public:
  explicit ORegisterMessage(const char* name, std::initializer_list<OMessageField> fields = {});
  ORegisterMessage(const char* name, std::span<const OMessageField> fields);
  virtual ~ORegisterMessage();
  ORegisterMessage(const ORegisterMessage&) = delete;
  ORegisterMessage& operator=(const ORegisterMessage&) = delete;

  // Declares the type now; its index (-1 when refused, or when no area exists and the
  // declaration was recorded for the next area start).
  int32_t Register();
  int32_t TypeIndex() const { return mIndex; }

protected:
  ORegisterMessage(const char* name, OMessageHandler handler,
                   std::span<const OMessageField> fields);
  // The name and the fields live as long as the process (see OStaticTable).
  ORegisterMessage(OStaticTable, const char* name, OMessageHandler handler,
                   std::span<const OMessageField> fields);

private:
  std::string mName;
  // Set for a declaration of a static table (mName and mFields are then left empty).
  const char* mStaticName = nullptr;
  std::span<const OMessageField> mStaticFields;
  OMessageHandler mHandler;
  const TDeclaredFields* mFields = nullptr;
  bool mDone = false;
  int32_t mIndex = -1;
};

// A declaration of a message type with this process's handler.
class ORegisterThreadMessage : public ORegisterMessage {
public:
  ORegisterThreadMessage(const char* name, OMessageHandler handler,
                         std::initializer_list<OMessageField> fields = {})
      : ORegisterMessage(name, handler, std::span(fields.begin(), fields.size())) {}
  ORegisterThreadMessage(const char* name, OMessageHandler handler,
                         std::span<const OMessageField> fields)
      : ORegisterMessage(name, handler, fields) {}
  // The name and the fields live as long as the process (see OStaticTable).
  ORegisterThreadMessage(OStaticTable tag, const char* name, OMessageHandler handler,
                         std::span<const OMessageField> fields)
      : ORegisterMessage(tag, name, handler, fields) {}
};

} // namespace kestrix
