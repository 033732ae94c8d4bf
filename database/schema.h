// `NDbSchema`: the structure of an SQLite database as plain data, its tables with their columns
// and its indexes. A description is read from an open database or from its JSON form, compared
// with another after both were brought into canonical order (`TSchema::Sort`), and used to create
// a new database from the SQL text kept with every table and index.
//
//   TPtr<NDbSchema::TSchema> stored = ...;
//   stored->Sort();
//   expected->Sort();
//   if (*stored != *expected) ...
//
// Names, collations and default values compare case-insensitively (the project's case mapping);
// the SQL texts are not compared. Values: copying copies every table, column and index.
// Thread-safety: one thread at a time per description.
#pragma once

#include <vector>

#include "core/object.h"
#include "core/string.h"

namespace kestrix::NDbSchema {

enum class TType : int32_t {
  None = 0,
  Blob = 1,
  Bool = 2,
  DateTime = 3,
  Date = 4,
  Int = 5,
  Numeric = 6,
  Text = 7,
};

// The text of a type ("None" ... "Text"); "" for any other value.
const char* TypeName(TType type);
// The type whose text equals the argument exactly; None for any other text.
TType TypeFromName(const TString& name);

struct TColumn {
  TString name;
  TType type = TType::None;
  TString collation;
  bool notNull = false;
  bool primaryKey = false;
  TString defaultValue;
};

struct TTable {
  TString name;
  bool isVirtual = false;
  std::vector<TColumn> columns;
  TString sql;
};

struct TIndex {
  TString name;
  std::vector<TString> columns;
  TString sql;
};

// A whole description; counted (`TForgetable`).
class TSchema : public TForgetable {
public:
  // Canonical order: columns of each table and tables and indexes by name ignoring case, the
  // column names of each index ordinally.
  void Sort();

  std::vector<TTable> tables;
  std::vector<TIndex> indices;
};

bool operator==(const TColumn& a, const TColumn& b);
bool operator==(const TTable& a, const TTable& b);
bool operator==(const TIndex& a, const TIndex& b);
bool operator==(const TSchema& a, const TSchema& b);
inline bool operator!=(const TSchema& a, const TSchema& b) {
  return !(a == b);
}

} // namespace kestrix::NDbSchema
