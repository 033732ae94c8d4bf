// Class ids: the base-type name table and the text syntax of class ids.
#include "documents/classid.h"

#include <array>

#include "core/commontexts.h"
#include "core/exception.h"

namespace kestrix {
namespace {

// Maps base-type names to numeric ids and back by linear search, and parses the text form of a
// class id. Both lookups walk this table in step with a parallel array of strings, so an index
// found in one is valid in the other. Parsing checks the text first, then derives the id from the
// name.
struct TBaseTypeEntry {
  int32_t id;
  const char* name;
};

// In the order names are looked up.
constexpr std::array<TBaseTypeEntry, 18> KBaseTypes = {{
    {KTypeBool, "Bool"},
    {KTypeInt, "Int"},
    {KTypeInt64, "Int64"},
    {KTypeFloat, "Float"},
    {KTypeDouble, "Double"},
    {KTypeChar, "Char"},
    {KTypeString, "String"},
    {KTypePoint, "Point"},
    {KTypeRect, "Rect"},
    {KTypeClassId, "ClassId"},
    {KTypeArray8, "Array8"},
    {KTypeArrayU8, "ArrayU8"},
    {KTypeArray16, "Array16"},
    {KTypeArrayU16, "ArrayU16"},
    {KTypeArray32, "Array32"},
    {KTypeArrayU32, "ArrayU32"},
    {KTypeArrayFloat, "ArrayFloat"},
    {KTypeArrayBool, "ArrayBool"},
}};

// The names as immortal strings, in table order; built once, kept until the process ends.
const std::array<TString, 18>& BaseTypeNames() {
  // The static holds a pointer, so no destructor frees the names at exit, and the initialiser runs
  // once even if threads race here.
  static const std::array<TString, 18>* const names = [] {
    auto* made = new std::array<TString, 18>;
    for (size_t i = 0; i < KBaseTypes.size(); ++i) {
      (*made)[i] = TString(KBaseTypes[i].name);
      (*made)[i].MakeImmortal();
    }
    return made;
  }();
  return *names;
}

bool IsDecimalDigit(char16_t unit) {
  return unit >= u'0' && unit <= u'9';
}

} // namespace

bool IsClassNameUnit(char16_t unit) {
  return IsDecimalDigit(unit) || (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
         unit == u'<' || unit == u'>';
}

TClassId TClassId::SBaseType(int32_t id) {
  // An id without a table row keeps its number: 52 gives {52, ""}, which still counts as a base
  // type.
  return TClassId(id, SBaseTypeName(id));
}

void TClassId::SetName(const TString& name) {
  mId = SBaseTypeIdFromName(name);
  mName = name;
}

void TClassId::SetFromText(const TString& text) {
  // The first colon splits the text, so in "Item:2:3" the tail is "2:3" and its colon is rejected
  // below. Empty text passes both loops.
  const int32_t colon = text.FindChar(u':');
  const TString head = colon < 0 ? text : text.Substring(0, colon);
  const TString tail = colon < 0 ? TString() : text.Substring(colon + 1);
  for (const char16_t unit : head.View()) {
    if (!IsClassNameUnit(unit)) {
      TException::SThrow(TClassIdTexts::sErrorSyntax, text);
    }
  }
  for (const char16_t unit : tail.View()) {
    if (!IsDecimalDigit(unit)) {
      TException::SThrow(TClassIdTexts::sErrorSyntax, text);
    }
  }
  // The head alone decides the id: "Int:5" gives {17, "Int"}.
  SetName(head);
}

int32_t TClassId::SBaseTypeIdFromName(const TString& name) {
  // Views compare their lengths first, so most names leave after one comparison of sizes.
  const std::u16string_view text = name.View();
  const std::array<TString, 18>& names = BaseTypeNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].View() == text) {
      return KBaseTypes[i].id;
    }
  }
  // Zero also marks a compound class, so "int" is taken as a class name, not reported as an error.
  return 0;
}

TString TClassId::SBaseTypeName(int32_t id) {
  const std::array<TString, 18>& names = BaseTypeNames();
  for (size_t i = 0; i < names.size(); ++i) {
    // Ids have gaps and rows are not in id order (Int64, 24, is the third), so an id cannot serve
    // as an index.
    if (KBaseTypes[i].id == id) {
      return names[i];
    }
  }
  return TString();
}

} // namespace kestrix
