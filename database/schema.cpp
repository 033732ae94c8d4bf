// The schema description: type names, equality and canonical order.
#include "database/schema.h"

#include <algorithm>
#include <iterator>

namespace kestrix::NDbSchema {

namespace {

// Indexed by the numeric value of TType, so entry 5 has to stay the text of TType::Int = 5, and a
// new enumerator needs its text at the matching position. The texts also go into the JSON dumps,
// so renaming one makes older dumps read back as None.
constexpr const char* KTypeNames[] = {"None", "Blob", "Bool",    "DateTime",
                                      "Date", "Int",  "Numeric", "Text"};

bool EqualsLower(const TString& a, const TString& b) {
  return a.ToLower() == b.ToLower();
}

bool LessNoCase(const TString& a, const TString& b) {
  return a.CompareNoCase(b) < 0;
}

} // namespace

const char* TypeName(TType type) {
  // The unsigned cast turns a negative value into a huge index, so the one comparison below
  // rejects values on both sides of the table.
  const auto index = static_cast<size_t>(type);
  return index < std::size(KTypeNames) ? KTypeNames[index] : "";
}

TType TypeFromName(const TString& name) {
  const std::string text = name.ToAnsiStdString();
  for (size_t index = 0; index < std::size(KTypeNames); ++index) {
    if (text == KTypeNames[index]) {
      return static_cast<TType>(index);
    }
  }
  return TType::None;
}

bool operator==(const TColumn& a, const TColumn& b) {
  return EqualsLower(a.name, b.name) && a.type == b.type && EqualsLower(a.collation, b.collation) &&
         a.notNull == b.notNull && a.primaryKey == b.primaryKey &&
         EqualsLower(a.defaultValue, b.defaultValue);
}

// The vectors are compared position by position, so two tables with the same columns in another
// order differ until TSchema::Sort has run on both.
bool operator==(const TTable& a, const TTable& b) {
  return EqualsLower(a.name, b.name) && a.isVirtual == b.isVirtual && a.columns == b.columns;
}

bool operator==(const TIndex& a, const TIndex& b) {
  return EqualsLower(a.name, b.name) && a.columns == b.columns;
}

bool operator==(const TSchema& a, const TSchema& b) {
  return a.tables == b.tables && a.indices == b.indices;
}

void TSchema::Sort() {
  for (TTable& table : tables) {
    std::sort(table.columns.begin(), table.columns.end(),
              [](const TColumn& a, const TColumn& b) { return LessNoCase(a.name, b.name); });
  }
  for (TIndex& index : indices) {
    // After this the declared key order survives only in the index's SQL text: columns b, a become
    // a, b.
    std::sort(index.columns.begin(), index.columns.end());
  }
  std::sort(tables.begin(), tables.end(),
            [](const TTable& a, const TTable& b) { return LessNoCase(a.name, b.name); });
  std::sort(indices.begin(), indices.end(),
            [](const TIndex& a, const TIndex& b) { return LessNoCase(a.name, b.name); });
}

} // namespace kestrix::NDbSchema
