// `OMessageRegistry`: the message types of the engine, declared by name with an ordered list of
// typed fields and kept in the registry region of the engine area, so that both processes that
// share the area agree on every type index, body size and field offset, whichever declared first.
//
//   ORegisterThreadMessage("OCalcPlan.AddDomain", &HandleAddDomain,
//                          {{"Domain", OMessageRegistry::KPointer},
//                           {"Index", OMessageRegistry::KInt32}});   // registered when it goes
//                                                                     // away
//
// Thread-safety: any thread; declarations are serialised across threads and processes by the
// named message-factory mutex, look-ups take no lock. Lifetime: the region lasts as long as the
// area, the mutex is held while this process holds a shared area; the recorded declarations and
// the handler table last as long as the process. The layout, the mutex and what the other
// process may write: engine/memory/design.md.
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
