// TClassId: the type tag of every value a document stores, and the base types.
//
// A class id is {id; name}. Ids 16..127 are base types (numbers, text, geometry, arrays), of which
// eighteen name a type; id 0 means the class that the name names, a compound class registered
// under that name without its prefix letter (documents/classdata.h). Class ids are the keys of
// the class registry and the types of member descriptors and models.
//
//   TClassId type = TClassId::SInt();        // {17, "Int"}
//   TClassId cls;
//   cls.SetFromText(TString("Item:2"));      // {0, "Item"} (the text form's syntax)
//   if (cls.IsBaseType()) { ... }
//
// A small value type, copied by value; its name shares the text buffer. The name table of the
// base types is built on first use and lives until the process ends; its strings are immortal, so
// any thread may copy them. A class id itself is used by one thread at a time, like a TString.
#pragma once

#include <cstdint>

#include "core/string.h"

namespace kestrix {

// The ids of the base types.
enum EBaseTypeId : int32_t {
  KTypeBool = 16,
  KTypeInt = 17,
  KTypeFloat = 18,
  KTypeChar = 19,
  KTypeString = 20,
  KTypePoint = 21,
  KTypeRect = 22,
  KTypeDouble = 23,
  KTypeInt64 = 24,
  KTypeClassId = 32,
  KTypeArray8 = 48,
  KTypeArrayU8 = 49,
  KTypeArray16 = 50,
  KTypeArrayU16 = 51,
  KTypeArray32 = 53,
  KTypeArrayU32 = 54,
  KTypeArrayFloat = 64,
  KTypeArrayBool = 80,
};

class TClassId {
public:
  // Id 0, empty name.
  TClassId() = default;
  // Id 0 and the name (the id is not derived from it; SetName does that).
  explicit TClassId(const TString& name) : mName(name) {}
  // Id 0 and the name, each byte widened.
  explicit TClassId(const char* name) : mName(name) {}

  static TClassId SBool() { return SBaseType(KTypeBool); }
  static TClassId SInt() { return SBaseType(KTypeInt); }
  static TClassId SInt64() { return SBaseType(KTypeInt64); }
  static TClassId SFloat() { return SBaseType(KTypeFloat); }
  static TClassId SChar() { return SBaseType(KTypeChar); }
  static TClassId SString() { return SBaseType(KTypeString); }
  static TClassId SPoint() { return SBaseType(KTypePoint); }
  static TClassId SRect() { return SBaseType(KTypeRect); }
  static TClassId SDouble() { return SBaseType(KTypeDouble); }
  static TClassId SClassId() { return SBaseType(KTypeClassId); }
  static TClassId SArray8() { return SBaseType(KTypeArray8); }
  static TClassId SArrayU8() { return SBaseType(KTypeArrayU8); }
  static TClassId SArray16() { return SBaseType(KTypeArray16); }
  static TClassId SArrayU16() { return SBaseType(KTypeArrayU16); }
  static TClassId SArray32() { return SBaseType(KTypeArray32); }
  static TClassId SArrayU32() { return SBaseType(KTypeArrayU32); }
  static TClassId SArrayFloat() { return SBaseType(KTypeArrayFloat); }
  static TClassId SArrayBool() { return SBaseType(KTypeArrayBool); }
  // The class id {id, the table's name for it}; the name is empty for an id that names no type.
  static TClassId SBaseType(int32_t id);

  int32_t GetId() const { return mId; }
  const TString& GetName() const { return mName; }

  // Replaces the name and keeps the id.
  void SetNameOnly(const TString& name) { mName = name; }
  // Replaces the name and sets the id to the base-type id of the name (0 for other names).
  void SetName(const TString& name);
  // Reads a class id as the text form writes it: a head of "0"-"9", "A"-"Z", "a"-"z", "<", ">",
  // optionally followed by ":" and decimal digits, which are dropped. Throws the "TClassId" /
  // "sErrorSyntax" exception with the whole text, leaving this id unchanged, on anything else.
  void SetFromText(const TString& text);

  // 16 <= id <= 127.
  bool IsBaseType() const { return static_cast<uint32_t>(mId - 16) < 112; }
  // Bool, Int, Float, Char, String, Double or Int64.
  bool IsScalarBaseType() const { return (mId >= 16 && mId <= 20) || mId == 23 || mId == 24; }
  // An id other than 0, or a name.
  bool IsDefined() const { return mId != 0 || !mName.IsEmpty(); }
  // Whether the other id has this id and shares this name's text buffer: a quick equality test
  // that may answer false for equal ids (names with buffers of their own).
  bool SharesText(const TClassId& other) const {
    return mId == other.mId && mName.Data() == other.mName.Data();
  }

  // The base-type id whose name equals the text (case-sensitive), else 0.
  static int32_t SBaseTypeIdFromName(const TString& name);
  // The base type's name (shared), or the empty text for an id that names no base type.
  static TString SBaseTypeName(int32_t id);

  friend bool operator==(const TClassId& a, const TClassId& b) {
    return a.mId == b.mId && a.mName == b.mName;
  }
  friend bool operator!=(const TClassId& a, const TClassId& b) { return !(a == b); }
  // By id (signed), then by name (ordinal, unsigned units).
  friend bool operator<(const TClassId& a, const TClassId& b) {
    return a.mId != b.mId ? a.mId < b.mId : a.mName < b.mName;
  }

private:
  TClassId(int32_t id, const TString& name) : mId(id), mName(name) {}

  int32_t mId = 0;
  TString mName;
};

// Whether the unit may appear in a class name: "0"-"9", "A"-"Z", "a"-"z", "<" and ">".
bool IsClassNameUnit(char16_t unit);

} // namespace kestrix
