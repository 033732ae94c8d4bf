// Reading the schema of an open database into its description. Names read from the file are
// bound as parameters of the table-valued pragma functions, never pasted into SQL.
#include <string>
#include <vector>

#include "database/sqlitedatabase.h"

namespace kestrix {

namespace {

using NDbSchema::TType;

// A FTS3/4 table V keeps its data in the shadow tables V_content, V_segments, V_segdir,
// V_docsize and V_stat, which SQLite lists after V.
bool IsFtsShadowTable(const TString& name, const std::vector<TString>& virtualTables) {
  // Works only if `virtualTables` already holds the owning table, which ReadSchema ensures by
  // adding each virtual table as soon as it meets it. With "docs" in the list, "docs_content" is a
  // shadow table, while "docs_notes" and "docs_content_old" are ordinary ones.
  for (const TString& table : virtualTables) {
    if (!name.StartsWith(table)) {
      continue;
    }
    for (const char* suffix : {"_content", "_segments", "_segdir", "_docsize", "_stat"}) {
      if (name.EqualsNoCase(table + suffix)) {
        return true;
      }
    }
  }
  return false;
}

// SQLite reserves this prefix for its own objects, such as sqlite_sequence and the
// sqlite_autoindex_ indexes behind UNIQUE and PRIMARY KEY constraints. They cannot be created from
// SQL text, so they stay out of the description.
bool IsInternalName(const TString& name) {
  return name.ToLower().StartsWith("sqlite_");
}

struct TColumnRow {
  TString name;
  TString declaredType;
  bool notNull = false;
  TString defaultValue;
  bool primaryKey = false;
};

std::vector<TColumnRow> ReadColumnRows(IDatabase& database, const TString& table) {
  const TFinalizingDbStatement query(
      database,
      "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(:name)");
  query->BindText(":name", table);
  std::vector<TColumnRow> rows;
  while (query->Step()) {
    // The numbers passed to the getters below are positions in the SELECT list, so that list and
    // these calls have to change together; cid at position 0 is not read.
    query->RequireColumns(6);
    TColumnRow row;
    int32_t flag = 0;
    query->GetText(1, row.name);
    query->GetText(2, row.declaredType);
    row.notNull = query->GetInt(3, flag) != 0;
    query->GetText(4, row.defaultValue);
    // SQLite numbers the key's columns from 1 and gives 0 to the others: for PRIMARY KEY (a, b), a
    // has 1 and b has 2, and both become true.
    row.primaryKey = query->GetInt(5, flag) != 0;
    rows.push_back(row);
  }
  return rows;
}

} // namespace

// Matches the upper-cased text against fixed names and does not follow SQLite's affinity rules.
// "varchar(40)" gives Text and "decimal(10,2)" Numeric through their prefixes, while "INT
// UNSIGNED" fits no entry and gives None.
TType TDatabase::TypeFromDeclaredType(const TString& declaredType) {
  const TString type = declaredType.ToUpper();
  const auto equalsAny = [&](std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
      if (type == text) {
        return true;
      }
    }
    return false;
  };
  const auto startsWithAny = [&](std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
      if (type.StartsWith(text)) {
        return true;
      }
    }
    return false;
  };
  if (equalsAny({"INT", "INTEGER", "TINYINT", "SMALLINT", "MEDIUMINT", "BIGINT", "INT2", "INT8"})) {
    return TType::Int;
  }
  if (equalsAny({"TEXT", "CLOB"}) || startsWithAny({"CHARACTER", "VARCHAR", "NCHAR", "NVARCHAR"})) {
    return TType::Text;
  }
  // TType has no floating-point kind, so these names give the same result as an unlisted one.
  if (equalsAny({"REAL", "DOUBLE", "FLOAT"})) {
    return TType::None;
  }
  if (equalsAny({"NUMERIC"}) || startsWithAny({"DECIMAL"})) {
    return TType::Numeric;
  }
  // Compared as a whole text; a prefix test here would also take "DATETIME" before its own case is
  // reached.
  if (equalsAny({"DATE"})) {
    return TType::Date;
  }
  if (equalsAny({"DATETIME"})) {
    return TType::DateTime;
  }
  if (equalsAny({"BLOB"})) {
    return TType::Blob;
  }
  if (startsWithAny({"BOOLEAN"})) {
    return TType::Bool;
  }
  return TType::None;
}

NDbSchema::TTable TDatabase::ReadTable(const TString& name, const TString& sql) {
  NDbSchema::TTable table;
  table.name = name;
  table.sql = sql;
  const std::string tableName = name.ToUtf8StdString();
  for (const TColumnRow& row : ReadColumnRows(*this, name)) {
    NDbSchema::TColumn column;
    column.name = row.name;
    column.type = TypeFromDeclaredType(row.declaredType);
    const char* collation = nullptr;
    mApi->table_column_metadata(mHandle, nullptr, tableName.c_str(),
                                row.name.ToUtf8StdString().c_str(), nullptr, &collation, nullptr,
                                nullptr, nullptr);
    column.collation = TString::FromUtf8(collation);
    column.notNull = row.notNull;
    column.primaryKey = row.primaryKey;
    column.defaultValue = row.defaultValue;
    table.columns.push_back(column);
  }
  return table;
}

// Declared types, flags and defaults are not taken over: each column is described as Text and not
// null, with no collation.
NDbSchema::TTable TDatabase::ReadVirtualTable(const TString& name, const TString& sql) {
  NDbSchema::TTable table;
  table.name = name;
  table.isVirtual = true;
  table.sql = sql;
  for (const TColumnRow& row : ReadColumnRows(*this, name)) {
    NDbSchema::TColumn column;
    column.name = row.name;
    column.type = TType::Text;
    column.notNull = true;
    table.columns.push_back(column);
  }
  return table;
}

NDbSchema::TIndex TDatabase::ReadIndex(const TString& name, const TString& sql) {
  NDbSchema::TIndex index;
  index.name = name;
  index.sql = sql;
  const TFinalizingDbStatement query(*this,
                                     "SELECT seqno, cid, name FROM pragma_index_info(:name)");
  query->BindText(":name", name);
  while (query->Step()) {
    query->RequireColumns(3);
    TString column;
    query->GetText(2, column);
    index.columns.push_back(column);
  }
  return index;
}

NDbSchema::TSchema* TDatabase::ReadSchema() {
  if (mHandle == nullptr) {
    return nullptr;
  }
  std::vector<NDbSchema::TTable> tables;
  std::vector<NDbSchema::TIndex> indices;
  std::vector<TString> virtualTables;
  // The order of the rows matters: IsFtsShadowTable recognises a shadow table only after the row
  // of its virtual table, so a changed order could let shadow tables into the description.
  const TFinalizingDbStatement query(
      *this, "SELECT type,name,tbl_name,sql FROM sqlite_master WHERE type IN ('table', 'index')");
  // ReadTable, ReadVirtualTable and ReadIndex run their own statements while this one is still
  // open, which SQLite allows on one connection.
  while (query->Step()) {
    query->RequireColumns(4);
    TString type;
    TString name;
    TString tableName;
    TString sql;
    query->GetText(0, type);
    query->GetText(1, name);
    query->GetText(2, tableName);
    query->GetText(3, sql);
    if (type == "table") {
      if (sql.ContainsString("CREATE VIRTUAL TABLE")) {
        tables.push_back(ReadVirtualTable(tableName, sql));
        virtualTables.push_back(tableName);
      } else if (!IsFtsShadowTable(tableName, virtualTables) && !IsInternalName(tableName)) {
        tables.push_back(ReadTable(tableName, sql));
      }
    } else if (type == "index" && !IsInternalName(name)) {
      // For an index, tbl_name is the table it belongs to, so its own name has to come from the
      // name column.
      indices.push_back(ReadIndex(name, sql));
    }
  }
  // Created after the last database read, so an exception during the reading has no object to
  // leak. The raw pointer passes to the caller, which here puts it into a TPtr.
  auto* const schema = new NDbSchema::TSchema;
  schema->tables = std::move(tables);
  schema->indices = std::move(indices);
  return schema;
}

} // namespace kestrix
