// Reading the schema of an open database, checked against a description that python3.11 builds
// from the same file with the pragma functions.
#include "database/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/database/dbtest.h"

namespace kestrix {
namespace {

using test::DatabaseTest;

// Compares the project's schema reader with a second one written in Python. The sqlite3 program
// builds a database file from this SQL, the script prints one line per table, column and index,
// and Describe turns the result of ReadSchema into the same lines, so that one string comparison
// covers everything but collations. Those are checked by hand, and so are the internal tables and
// indices that must be left out. The remaining tests cover empty and closed databases and the
// mapping of declared types.
constexpr char KFixtureSql[] = R"sql(
CREATE TABLE t1 (a VARCHAR(64) COLLATE NOCASE, b integer, c, d INT NOT NULL DEFAULT 0, e REAL,
                 f INT(11), g UNSIGNED BIG INT, h BLOB, i BOOLEAN, j DATETIME, k DATE,
                 l DECIMAL(10,2), m NUMERIC, n NVARCHAR(8), o CLOB, p BIGINT);
CREATE TABLE t2 (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, x DOUBLE);
CREATE VIRTUAL TABLE search USING fts4(body, title);
CREATE TABLE search_other (x);
CREATE TABLE "odd ""name'" ("col one" INTEGER, [b]);
CREATE INDEX "idx 'q""]" ON "odd ""name'" ("col one", [b]);
CREATE INDEX t1_ba ON t1 (b, a);
INSERT INTO t2 (name) VALUES ('x');
INSERT INTO search VALUES ('a b', 'c');
ANALYZE;
)sql";

// The description by the same rules, one line per table, column and index; collations aside.
constexpr char KPythonReader[] = R"py(
import sqlite3, sys
def typ(d):
    d = d.upper()
    if d in ("INT", "INTEGER", "TINYINT", "SMALLINT", "MEDIUMINT", "BIGINT", "INT2", "INT8"):
        return "Int"
    if d in ("TEXT", "CLOB") or d.startswith(("CHARACTER", "VARCHAR", "NCHAR", "NVARCHAR")):
        return "Text"
    if d in ("REAL", "DOUBLE", "FLOAT"):
        return "None"
    if d == "NUMERIC" or d.startswith("DECIMAL"):
        return "Numeric"
    return {"DATE": "Date", "DATETIME": "DateTime", "BLOB": "Blob"}.get(d,
           "Bool" if d.startswith("BOOLEAN") else "None")
c = sqlite3.connect(sys.argv[1])
virtuals = []
rows = c.execute("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'index')").fetchall()
for kind, name, table, sql in rows:
    if kind == "table":
        virtual = "CREATE VIRTUAL TABLE" in sql
        shadow = any(table.startswith(v) and table.lower() in [(v + s).lower() for s in
                     ("_content", "_segments", "_segdir", "_docsize", "_stat")] for v in virtuals)
        if not virtual and (shadow or table.lower().startswith("sqlite_")):
            continue
        if virtual:
            virtuals.append(table)
        print("table|%s|%d|%s" % (table, virtual, sql))
        for cid, col, decl, notnull, dflt, pk in c.execute("SELECT * FROM pragma_table_info(?)", (table,)):
            if virtual:
                print("column|%s|Text|1|0|" % col)
            else:
                print("column|%s|%s|%d|%d|%s" % (col, typ(decl), notnull != 0, pk != 0, dflt or ""))
    elif not name.lower().startswith("sqlite_"):
        print("index|%s|%s" % (name, sql))
        for seq, cid, col in c.execute("SELECT * FROM pragma_index_info(?)", (name,)):
            print("indexcolumn|%s" % col)
)py";

// Must print exactly what the script prints, field by field. It lists all tables and then all
// indices, while the script follows the rows of sqlite_master. The two agree because the fixture
// creates its indices after its last table; a CREATE TABLE added below them would make the texts
// differ.
std::string Describe(const NDbSchema::TSchema& schema) {
  std::string text;
  for (const NDbSchema::TTable& table : schema.tables) {
    text += "table|" + table.name.ToUtf8StdString() + "|" + (table.isVirtual ? "1" : "0") + "|" +
            table.sql.ToUtf8StdString() + "\n";
    // For virtual tables the script prints fixed values, so the reader has to report the same
    // ones: the column body of search becomes "column|body|Text|1|0|", that is Text, not null, no
    // primary key and no default.
    for (const NDbSchema::TColumn& column : table.columns) {
      text += "column|" + column.name.ToUtf8StdString() + "|" + NDbSchema::TypeName(column.type) +
              "|" + (column.notNull ? "1" : "0") + "|" + (column.primaryKey ? "1" : "0") + "|" +
              column.defaultValue.ToUtf8StdString() + "\n";
    }
  }
  for (const NDbSchema::TIndex& index : schema.indices) {
    text += "index|" + index.name.ToUtf8StdString() + "|" + index.sql.ToUtf8StdString() + "\n";
    for (const TString& column : index.columns) {
      text += "indexcolumn|" + column.ToUtf8StdString() + "\n";
    }
  }
  return text;
}

class SchemaReader : public DatabaseTest {};

TEST_F(SchemaReader, MatchesAnIndependentReaderOfTheSameFile) {
  ASSERT_TRUE(test::WriteFile(PathOf("fixture.sql"), KFixtureSql));
  ASSERT_TRUE(test::WriteFile(PathOf("reader.py"), KPythonReader));
  // Error output is joined in, so any complaint from sqlite3 about the fixture makes the output
  // non-empty and stops the test before a half-built file is compared.
  ASSERT_EQ(test::CommandOutput("sqlite3 '" + PathOf("s.db") + "' < '" + PathOf("fixture.sql") +
                                "' 2>&1"),
            "");
  const std::string expected = test::CommandOutput("/usr/bin/python3.11 '" + PathOf("reader.py") +
                                                   "' '" + PathOf("s.db") + "' 2>&1");
  TPtr<TDatabase> db = OpenFile("s.db");
  TPtr<NDbSchema::TSchema> schema = db->ReadSchema();
  ASSERT_TRUE(schema);
  // Describe ends each line with a line feed, while the command's output is expected without its
  // last one, so it is added back here.
  EXPECT_EQ(Describe(*schema), expected + "\n");
  ASSERT_EQ(schema->tables[0].name, TString("t1"));
  // The script leaves collations out, so they are checked here. Column a declares NOCASE; column b
  // declares none and must report BINARY, SQLite's default.
  EXPECT_EQ(schema->tables[0].columns[0].collation, TString("NOCASE"));
  EXPECT_EQ(schema->tables[0].columns[1].collation, TString("BINARY"));
  EXPECT_EQ(schema->tables[0].columns[3].defaultValue, TString("0"));
  for (const NDbSchema::TTable& table : schema->tables) {
    EXPECT_FALSE(table.name.StartsWith("sqlite_"));
    // FTS4 keeps its data in tables such as search_content, which must not show up. The table
    // search_other shares the prefix but is an ordinary one, so a filter on "search_" alone would
    // drop too much.
    EXPECT_FALSE(table.name.StartsWith("search_") && table.name != "search_other");
  }
  for (const NDbSchema::TIndex& index : schema->indices) {
    // The UNIQUE column of t2 makes SQLite create an index by itself, which has no CREATE INDEX
    // text and doesn't belong in the description.
    EXPECT_FALSE(index.name.StartsWith("sqlite_autoindex"));
  }
}

// An open database without tables gives a description that is empty, and a closed one gives null,
// so a caller can tell the two apart.
TEST_F(SchemaReader, EmptyAndClosedDatabases) {
  TPtr<TDatabase> db = OpenFile("empty.db");
  TPtr<NDbSchema::TSchema> schema = db->ReadSchema();
  ASSERT_TRUE(schema);
  EXPECT_TRUE(schema->tables.empty());
  EXPECT_TRUE(schema->indices.empty());
  db->Close();
  EXPECT_EQ(db->ReadSchema(), nullptr);
}

// These aren't SQLite's affinity rules. Integer names match as a whole in any letter case, so
// "int8" is Int but "INT(11)" and "UNSIGNED BIG INT" are None, although SQLite gives both integer
// affinity. Text types such as "varchar(64)" and "DECIMAL(10,5)" may carry a length, and the
// floating-point names map to None.
TEST(SchemaReaderTypes, DeclaredTypes) {
  using NDbSchema::TType;
  const struct {
    const char* declared;
    TType type;
  } cases[] = {
      {"INT", TType::Int},
      {"integer", TType::Int},
      {"int8", TType::Int},
      {"INT(11)", TType::None},
      {"UNSIGNED BIG INT", TType::None},
      {"TEXT", TType::Text},
      {"varchar(64)", TType::Text},
      {"CHARACTER(20)", TType::Text},
      {"NCHAR(55)", TType::Text},
      {"CLOB", TType::Text},
      {"REAL", TType::None},
      {"FLOAT", TType::None},
      {"NUMERIC", TType::Numeric},
      {"DECIMAL(10,5)", TType::Numeric},
      {"DATE", TType::Date},
      {"DATETIME", TType::DateTime},
      {"BLOB", TType::Blob},
      {"BOOLEAN", TType::Bool},
      {"", TType::None},
      {"STRING", TType::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TDatabase::TypeFromDeclaredType(TString(c.declared)), c.type) << c.declared;
  }
}

} // namespace
} // namespace kestrix
