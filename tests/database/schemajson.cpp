// The schema description as JSON: the layout checked by python3.11's json module, round trips,
// the reader's tolerance, and the schema dumps.
#include "database/schemajson.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/appinfo.h"
#include "core/options.h"
#include "environment/filehelpers.h"
#include "tests/database/dbtest.h"
#include "tests/database/testdatabase.h"

namespace kestrix {
namespace {

using namespace NDbSchema;
using test::DatabaseTest;

// Prints every object's member names in document order, nested objects after a colon.
constexpr char KPythonPairs[] = R"py(
import json, sys
def walk(pairs):
    return "{" + ",".join(k + (":" + v if isinstance(v, str) and v.startswith("{") else "")
                          for k, v in pairs) + "}"
def hook(pairs):
    return walk([(k, v if isinstance(v, str) and v.startswith("{") else "") for k, v in pairs])
with open(sys.argv[1], encoding="utf-8-sig") as f:
    print(json.load(f, object_pairs_hook=hook))
)py";

// The smallest useful description. Collation, primary key and default value stay unset on purpose
// of the layout test, which checks which of the unset members are written and which are left out.
TSchema OneTableSchema() {
  TSchema schema;
  TTable table;
  table.name = TString("t");
  table.sql = TString("CREATE TABLE t (n INT NOT NULL)");
  TColumn column;
  column.name = TString("n");
  column.type = TType::Int;
  column.notNull = true;
  table.columns.push_back(column);
  schema.tables.push_back(table);
  return schema;
}

// Adds what OneTableSchema leaves at its defaults: a virtual table, a primary key, a collation, a
// default value and an index. The table name holds a non-ASCII letter and quotes, so it has to
// survive JSON escaping. The SQL is plain data here and isn't run, so it needn't agree with the
// names and columns beside it.
TSchema RichSchema() {
  TSchema schema = OneTableSchema();
  TTable other;
  other.name = TString::FromUtf8("caf\xC3\xA9 \"q\"");
  other.isVirtual = true;
  other.sql = TString("CREATE VIRTUAL TABLE x USING fts4(a)");
  TColumn column;
  column.name = TString("a");
  column.type = TType::Text;
  column.collation = TString("NOCASE");
  column.primaryKey = true;
  column.defaultValue = TString("'x'");
  other.columns.push_back(column);
  schema.tables.push_back(other);
  TIndex index;
  index.name = TString("i");
  index.sql = TString("CREATE INDEX i ON t (n)");
  index.columns = {TString("n"), TString("m")};
  schema.indices.push_back(index);
  return schema;
}

// Adds a look at the JSON through Python's parser, so that the writer isn't judged by the
// project's own reader. PythonPairs writes the script into the test's folder and returns what it
// prints. Error output is joined in, so a parse failure shows up as a text mismatch. The script's
// utf-8-sig decoding accepts a file with or without a byte order mark.
class SchemaJson : public DatabaseTest {
protected:
  std::string PythonPairs(const std::string& jsonFile) {
    EXPECT_TRUE(test::WriteFile(PathOf("pairs.py"), KPythonPairs));
    return test::CommandOutput("/usr/bin/python3.11 '" + PathOf("pairs.py") + "' '" + jsonFile +
                               "' 2>&1");
  }
};

TEST_F(SchemaJson, MembersComeInTheirOrder) {
  TSchema schema = OneTableSchema();
  // Two tables of the same name must both be written. The script can show this because its hook
  // receives the member pairs before they become a dictionary, which would keep one "t".
  schema.tables.push_back(schema.tables[0]);
  ASSERT_TRUE(test::WriteFile(PathOf("s.json"), SchemaToJson(schema).ToUtf8StdString()));
  EXPECT_EQ(PythonPairs(PathOf("s.json")),
            "{type,tables:{t:{virtual?,sql,columns},t:{virtual?,sql,columns}},indices:{}}");
  const std::string text = SchemaToJson(schema).ToUtf8StdString();
  // The collation is written although it is unset, and "not-null?" is there because the flag is
  // true. The unset primary key and default value leave no member behind.
  EXPECT_NE(text.find("\"collation\""), std::string::npos);
  EXPECT_NE(text.find("\"not-null?\""), std::string::npos);
  EXPECT_EQ(text.find("\"primary-key?\""), std::string::npos);
  EXPECT_EQ(text.find("\"default-value\""), std::string::npos);
  EXPECT_NE(text.find("\"Int\""), std::string::npos);
}

TEST_F(SchemaJson, WriteReadAndSortGiveAnEqualDescription) {
  TSchema schema = RichSchema();
  const TPtr<TSchema> read = SchemaFromJson(SchemaToJson(schema));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->tables.size(), 2u);
  // Equality of tables ignores their SQL, so the texts need checks of their own; the comparison
  // below wouldn't notice a lost one.
  EXPECT_EQ(read->tables[1].sql, schema.tables[1].sql);
  EXPECT_EQ(read->tables[1].name, schema.tables[1].name);
  EXPECT_EQ(read->indices[0].sql, schema.indices[0].sql);
  // Equal before any sorting, so the reader keeps the order of the document. Sorting both sides
  // afterwards must not part them.
  EXPECT_TRUE(*read == schema);
  read->Sort();
  schema.Sort();
  EXPECT_TRUE(*read == schema);
}

TEST_F(SchemaJson, ReaderTolerance) {
  const char* const table = R"("t": {"virtual?": false, "sql": "S", "columns": [{"name": "c"}]})";
  // Each row gives a document that is odd but accepted, with the number of tables and indices that
  // must come out. The type member may be missing or different, and the indices may come first.
  // Where "tables" is an array, the result has no tables and no indices either, although an index
  // "i" follows it.
  const struct {
    const char* name;
    std::string text;
    size_t tables;
    size_t indices;
    std::function<void(const TSchema&)> check;
  } cases[] = {
      {"another type", std::string(R"({"type": "other", "tables": {)") + table + "}}", 1, 0, {}},
      {"no type",
       std::string(R"({"indices": {"i": {"sql": "", "columns": ["c"]}}, "tables": {)") + table +
           "}}",
       1,
       1,
       {}},
      {"tables as an array first", R"({"tables": [], "indices": {"i": {"sql": ""}}})", 0, 0, {}},
      {"column without type", std::string(R"({"tables": {)") + table + "}}", 1, 0,
       [](const TSchema& s) { EXPECT_EQ(s.tables[0].columns[0].type, TType::None); }},
      {"type int", R"({"tables": {"t": {"columns": [{"name": "c", "type": "int"}]}}})", 1, 0,
       [](const TSchema& s) { EXPECT_EQ(s.tables[0].columns[0].type, TType::None); }},
      {"flag that is no boolean",
       R"({"tables": {"t": {"virtual?": 1, "sql": "S", "columns": []}}})", 1, 0,
       [](const TSchema& s) {
         // The number 1 isn't taken as true. The "sql" member after it isn't picked up either: the
         // table counts as one table, but its text stays empty instead of "S".
         EXPECT_FALSE(s.tables[0].isVirtual);
         EXPECT_TRUE(s.tables[0].sql.IsEmpty());
       }},
      {"column flags", R"({"tables": {"t": {"columns": [{"not-null?": true, "type": "Blob"}]}}})",
       1, 0,
       [](const TSchema& s) {
         // This column has no name, yet its flag and type are still read.
         EXPECT_TRUE(s.tables[0].columns[0].notNull);
         EXPECT_EQ(s.tables[0].columns[0].type, TType::Blob);
       }},
  };
  for (const auto& c : cases) {
    const TPtr<TSchema> schema = SchemaFromJson(TString::FromUtf8(c.text.c_str()));
    // Must stop the test on null, since the lines below dereference the result.
    ASSERT_TRUE(schema) << c.name;
    EXPECT_EQ(schema->tables.size(), c.tables) << c.name;
    EXPECT_EQ(schema->indices.size(), c.indices) << c.name;
    // Rows that end in {} hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.check) {
      c.check(*schema);
    }
  }
  // Valid JSON with the wrong kind of value inside "tables" or "indices" throws: a number as a
  // table, an array as an index, a number as a column.
  for (const char* text : {R"({"tables": {"t": 3}})", R"({"indices": {"i": []}})",
                           R"({"tables": {"t": {"columns": [1]}}})"}) {
    EXPECT_THROW(SchemaFromJson(TString(text)), std::runtime_error) << text;
  }
  // Text that doesn't parse, or whose top level isn't an object, gives null instead of an
  // exception. Callers therefore have two ways of failure to handle.
  for (const char* text : {"", "[]", "\"text\"", "{\"tables\": ", "not json"}) {
    EXPECT_FALSE(SchemaFromJson(TString(text))) << text;
  }
}

TEST_F(SchemaJson, DumpFilesAndOptions) {
  EXPECT_EQ(SchemaDumpFileName(26), "Schema-26.txt");
  EXPECT_FALSE(IsBatchOrPackingToolMode());
  for (const char* option : {"BatchMode", "_PackingToolCreatePack"}) {
    // The value is "0" and the mode is still on, so the presence of the option decides and not its
    // value.
    TOptionRegistry::SSetOption(TOption(option, "0"));
    EXPECT_TRUE(IsBatchOrPackingToolMode()) << option;
    EXPECT_FALSE(GetSchemaDumpFolder().IsValid()) << option;
    // Options live in a registry shared by the process. Without the removal the second round would
    // pass because of the first option, and the last check of this test would fail.
    TOptionRegistry::SRemoveOption(option);
  }
  EXPECT_FALSE(IsBatchOrPackingToolMode());
}

// No batch option is set here; the test ties the invalid dump folder to an app info that isn't the
// main product's.
TEST_F(SchemaJson, TheUpdaterWritesNoSchemaDumps) {
  TAppInfo::SSetGlobal(
      TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, TAppInfo::KDefaultCreatorCode));
  EXPECT_FALSE(TAppInfo::SIsMainProduct());
  EXPECT_FALSE(GetSchemaDumpFolder().IsValid());
}

// Follows one dump through its life: written from an open database, parsed by Python, read back,
// and compared with the database before and after a change of its schema.
TEST_F(SchemaJson, DumpAndCheck) {
  test::TEvents events;
  TPtr<test::TTestDatabase> db = new test::TTestDatabase(true, events);
  db->Open(File("c.db"));
  const TFileDesc dump = File("Schema-26.txt");
  DumpSchema(*db, dump);
  EXPECT_EQ(test::ReadFile(PathOf("Schema-26.txt")).substr(0, 3), "\xEF\xBB\xBF");
  // CreateSchema of the test database makes just items and items_id. The version and counter
  // tables and the counter_name index come from the control class beneath it and belong to the
  // dump as well.
  EXPECT_EQ(PythonPairs(PathOf("Schema-26.txt")),
            "{type,tables:{version:{virtual?,sql,columns},counter:{virtual?,sql,columns},"
            "items:{virtual?,sql,columns}},indices:{counter_name:{sql,columns},items_id:{sql,"
            "columns}}}");
  const TPtr<TSchema> read = SchemaFromJson(SReadTextFile(dump));
  ASSERT_TRUE(read);
  EXPECT_TRUE(SchemaFromJsonFile(dump));
  // The length 2 is needed: built from the literal alone, the string would end at the 0 byte and
  // nothing would be appended. The text before the 0 is a complete document, so a reader that
  // stopped there would accept the file.
  ASSERT_TRUE(test::WriteFile(PathOf("cut.txt"),
                              test::ReadFile(PathOf("Schema-26.txt")) + std::string("\0}", 2)));
  EXPECT_FALSE(SchemaFromJsonFile(File("cut.txt"))) << "a 0 byte ends no JSON file early";
  const TPtr<TSchema> current = db->GetDatabase()->ReadSchema();
  EXPECT_TRUE(*read == *current);
  // The result is true when the schema differs from the file, so false is the answer for a match
  // here and true follows once the table extra exists.
  EXPECT_FALSE(CheckSchemaAgainstFile(*db, dump));
  db->Execute("CREATE TABLE extra (x)");
  EXPECT_TRUE(CheckSchemaAgainstFile(*db, dump));
  ASSERT_TRUE(test::WriteFile(PathOf("bad.txt"), "not json"));
  ASSERT_TRUE(test::WriteFile(PathOf("worse.txt"), R"({"tables": {"t": 3}})"));
  // False also stands for a file that can't be used: one that is missing, one that isn't JSON, and
  // one with the content that makes SchemaFromJson throw. That exception must not reach the
  // caller.
  for (const char* name : {"missing.txt", "bad.txt", "worse.txt"}) {
    EXPECT_FALSE(CheckSchemaAgainstFile(*db, File(name))) << name;
  }
}

} // namespace
} // namespace kestrix
