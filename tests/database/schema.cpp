// The schema description: type names, equality and canonical order.
#include "database/schema.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

using namespace NDbSchema;

// Checks how schema descriptions are named, compared and sorted, with no database involved. Small
// builders turn C strings into columns, tables and indices, and the tests put these into
// descriptions that differ in one respect at a time. Order counts in a comparison until both sides
// have been sorted, and letter case counts for the columns of an index but not for table or column
// names.
TString Utf8(const char* text) {
  return TString::FromUtf8(text);
}

TColumn Column(const char* name, TType type = TType::Int) {
  TColumn column;
  column.name = Utf8(name);
  column.type = type;
  return column;
}

TTable Table(const char* name, std::vector<TColumn> columns, const char* sql = "") {
  TTable table;
  table.name = Utf8(name);
  table.columns = std::move(columns);
  table.sql = Utf8(sql);
  return table;
}

TIndex Index(const char* name, std::vector<TString> columns) {
  TIndex index;
  index.name = Utf8(name);
  index.columns = std::move(columns);
  return index;
}

// Names are matched exactly: "int" and "Integer" give None, as any unknown name would have to. In
// the other direction a value without a name gives an empty C string and not null, so the result
// can be printed.
TEST(Schema, TypeNames) {
  EXPECT_EQ(TypeFromName(TString("Int")), TType::Int);
  EXPECT_EQ(TypeFromName(TString("DateTime")), TType::DateTime);
  EXPECT_EQ(TypeFromName(TString("int")), TType::None);
  EXPECT_EQ(TypeFromName(TString("Integer")), TType::None);
  EXPECT_STREQ(TypeName(TType::Text), "Text");
  EXPECT_STREQ(TypeName(static_cast<TType>(8)), "");
}

TEST(Schema, ColumnEqualityIgnoresCaseOfNamesCollationsAndDefaults) {
  TColumn a = Column("Name", TType::Text);
  a.collation = TString("NOCASE");
  a.defaultValue = TString("'X'");
  TColumn b = Column("nAME", TType::Text);
  b.collation = TString("nocase");
  b.defaultValue = TString("'x'");
  EXPECT_TRUE(a == b);
  const struct {
    const char* what;
    std::function<void(TColumn&)> change;
  } differences[] = {
      {"type", [](TColumn& c) { c.type = TType::Blob; }},
      {"not null", [](TColumn& c) { c.notNull = true; }},
      {"primary key", [](TColumn& c) { c.primaryKey = true; }},
      {"collation", [](TColumn& c) { c.collation = TString("BINARY"); }},
      {"default", [](TColumn& c) { c.defaultValue = TString("0"); }},
  };
  for (const auto& difference : differences) {
    // Every row starts from a fresh copy of b, which equals a, so a failure points to the one
    // field that row changed.
    TColumn changed = b;
    difference.change(changed);
    EXPECT_FALSE(a == changed) << difference.what;
  }
}

TEST(Schema, TablesEqualWhateverTheirSqlAndColumnCase) {
  EXPECT_TRUE(Table("T", {Column("Id")}, "CREATE TABLE T (Id INT)") ==
              Table("t", {Column("id")}, "create table t (id integer)"));
  TTable virtualTable = Table("t", {Column("id")});
  virtualTable.isVirtual = true;
  EXPECT_FALSE(Table("t", {Column("id")}) == virtualTable);
  // A column more is a difference even when the shared ones match.
  EXPECT_FALSE(Table("t", {Column("id")}) == Table("t", {Column("id"), Column("x")}));
  // Non-ASCII names fold with the project's case mapping, whatever the locale.
  EXPECT_TRUE(Table("\xC3\x89T\xC3\x89", {}) == Table("\xC3\xA9t\xC3\xA9", {}));
}

TEST(Schema, SortBringsDescriptionsIntoCanonicalOrder) {
  TSchema a;
  a.tables = {Table("b", {Column("y"), Column("X")}), Table("\xC3\x84lpha", {})};
  a.indices = {Index("i2", {TString("b"), TString("a")}), Index("I1", {TString("c")})};
  TSchema b;
  b.tables = {Table("\xC3\xA4LPHA", {}), Table("B", {Column("x"), Column("Y")})};
  b.indices = {Index("i1", {TString("c")}), Index("I2", {TString("a"), TString("b")})};
  // The same content in another order is still unequal, which shows that the comparison itself
  // doesn't sort.
  EXPECT_TRUE(a != b);
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a == b);
  // Case-insensitive, then by UTF-16 unit: "b" before "Ã¤lpha".
  EXPECT_EQ(a.tables[0].name, TString("b"));
  // Sorting reaches into the tables and indices: a listed "y" before "X" and "b" before "a", and
  // both pairs come out turned round.
  EXPECT_EQ(a.tables[0].columns[0].name, TString("X"));
  EXPECT_EQ(a.indices[1].columns[0], TString("a"));
}

TEST(Schema, IndexColumnsCompareExactlyEvenAfterSort) {
  TSchema a;
  a.indices = {Index("i", {TString("Name")})};
  TSchema b;
  b.indices = {Index("I", {TString("name")})};
  a.Sort();
  b.Sort();
  // Sort keeps the spelling of index columns, so "Name" and "name" stay different.
  EXPECT_TRUE(a != b);
  b.indices[0].columns[0] = TString("Name");
  // The index names still differ as "i" and "I", so the column spelling alone made the difference
  // above.
  EXPECT_TRUE(a == b);
}

} // namespace
} // namespace kestrix
