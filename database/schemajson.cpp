// The schema description as JSON, its tolerant reader and the schema dumps.
#include "database/schemajson.h"

#include <stdexcept>
#include <string>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/json.h"
#include "core/options.h"
#include "environment/bundle.h"
#include "environment/filehelpers.h"
#include "environment/filetype.h"

namespace kestrix::NDbSchema {

namespace {

using NJson::TValue;

// Written as the "type" member of each document. The reader does not compare it, so changing this
// text does not stop older dumps from being read.
constexpr char KSchemaType[] = "kestrix database schema vr. 1.0";

NJson::TWide Wide(const TString& text) {
  return NJson::TWide(text.View());
}

// --- Writing ---

NJson::TObject ColumnObject(const TColumn& column) {
  NJson::TObject object;
  NJson::AddTextMember(object, "name", column.name);
  NJson::AddStringMember(object, "type", TypeName(column.type));
  NJson::AddTextMember(object, "collation", column.collation);
  // Flags that are false and an empty default value are left out. ReadColumn starts from a default
  // TColumn, so a missing member reads back as the same value.
  if (column.notNull) {
    object.push_back({u"not-null?", TValue(true)});
  }
  if (column.primaryKey) {
    object.push_back({u"primary-key?", TValue(true)});
  }
  if (!column.defaultValue.IsEmpty()) {
    NJson::AddTextMember(object, "default-value", column.defaultValue);
  }
  return object;
}

// The table's name is not part of its object: SchemaToJson uses it as the member name, and
// ReadTablesObject takes it from there.
NJson::TObject TableObject(const TTable& table) {
  NJson::TArray columns;
  for (const TColumn& column : table.columns) {
    columns.emplace_back(ColumnObject(column));
  }
  NJson::TObject object;
  object.push_back({u"virtual?", TValue(table.isVirtual)});
  NJson::AddTextMember(object, "sql", table.sql);
  object.push_back({u"columns", TValue(std::move(columns))});
  return object;
}

NJson::TObject IndexObject(const TIndex& index) {
  NJson::TObject object;
  NJson::AddTextMember(object, "sql", index.sql);
  NJson::AddTextArrayMember(object, "columns", index.columns);
  return object;
}

// --- Reading ---

// The member mappings of one record, built by chained Add calls.
class TMapSpec {
public:
  // The mapping gets the address of the caller's variable, so the target has to exist, and stay
  // where it is, until ApplyTo has run. Returning *this lets a temporary TMapSpec be filled and
  // applied within one full expression.
  template <class T> TMapSpec& Add(const char* name, T* target, bool (*parse)(const TValue&, T&)) {
    mFields[TString(name)] = new NJsonImpl::TMapSpecMapping<T>(target, parse);
    return *this;
  }
  TMapSpec& Add(const char* name, TString* target) { return Add(name, target, &NJson::ReadString); }
  // Defined outside the class because its parser, ReadBool, comes later in the file.
  TMapSpec& Add(const char* name, bool* target);
  TMapSpec& Add(const char* name, std::vector<TString>* target) {
    return Add(name, target, &NJson::ReadStringArray);
  }

  // Applies the mappings to the object's members; the result is not needed by the readers here.
  void ApplyTo(const NJson::TObject& object) const { NJson::ApplyMapSpec(object, mFields); }

private:
  NJson::TMapSpecFields mFields;
};

// Follows the contract of the parse functions passed to Add: false means the value has the wrong
// JSON type, and the target is then left untouched.
bool ReadBool(const TValue& value, bool& target) {
  if (!NJson::IsBool(value)) {
    return false;
  }
  target = value.AsBool();
  return true;
}

TMapSpec& TMapSpec::Add(const char* name, bool* target) {
  return Add(name, target, &ReadBool);
}

// Only a value that is not a string fails. An unknown type text counts as read and gives
// TType::None, so the column's other members are still taken.
bool ReadTypeName(const TValue& value, TType& target) {
  TString text;
  if (!NJson::ReadString(value, text)) {
    return false;
  }
  target = TypeFromName(text);
  return true;
}

// The object of a table, an index or a column; anything else is malformed input.
const NJson::TObject& RequireObject(const TValue& value, const char* what) {
  // Throws where the parse functions return false, so a malformed entry ends the whole reading
  // instead of being passed over. `what` completes the message, as in "schema: a table is not an
  // object".
  if (!NJson::IsObject(value)) {
    throw std::runtime_error(std::string("schema: ") + what + " is not an object");
  }
  // The reference points into `value`, which has to outlive its use.
  return value.AsObject();
}

void ReadColumn(const TValue& value, TColumn& column) {
  // Clears what the element held before, since members missing from the JSON leave their targets
  // unchanged.
  column = TColumn();
  TMapSpec()
      .Add("name", &column.name)
      .Add("type", &column.type, &ReadTypeName)
      .Add("collation", &column.collation)
      .Add("default-value", &column.defaultValue)
      .Add("primary-key?", &column.primaryKey)
      .Add("not-null?", &column.notNull)
      .ApplyTo(RequireObject(value, "a column"));
}

bool ReadColumnsArray(const TValue& value, std::vector<TColumn>& columns) {
  if (!NJson::IsArray(value)) {
    return false;
  }
  const NJson::TArray& elements = value.AsArray();
  // Sized before the loop, so the elements do not move while ReadColumn hands out pointers to
  // their fields.
  columns.resize(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    ReadColumn(elements[i], columns[i]);
  }
  return true;
}

bool ReadTablesObject(const TValue& value, std::vector<TTable>& tables) {
  if (!NJson::IsObject(value)) {
    return false;
  }
  for (const NJson::TPair& member : value.AsObject()) {
    TTable table;
    table.name = NJson::TextFromWide(member.name);
    TMapSpec()
        .Add("virtual?", &table.isVirtual)
        .Add("columns", &table.columns, &ReadColumnsArray)
        .Add("sql", &table.sql)
        .ApplyTo(RequireObject(member.value, "a table"));
    // Moved only after ApplyTo, because the mappings write through pointers into this local table.
    tables.push_back(std::move(table));
  }
  return true;
}

bool ReadIndicesObject(const TValue& value, std::vector<TIndex>& indices) {
  if (!NJson::IsObject(value)) {
    return false;
  }
  for (const NJson::TPair& member : value.AsObject()) {
    TIndex index;
    index.name = NJson::TextFromWide(member.name);
    TMapSpec()
        .Add("columns", &index.columns)
        .Add("sql", &index.sql)
        .ApplyTo(RequireObject(member.value, "an index"));
    indices.push_back(std::move(index));
  }
  return true;
}

// A control without a database and one whose database is closed raise the same exception.
// DumpSchema lets it through to its caller; CheckSchemaAgainstFile turns it into false.
IDatabase& OpenDatabaseOf(const TDatabaseControl& control) {
  IDatabase* const database = control.GetDatabase();
  if (database == nullptr || !database->IsOpen()) {
    throw TException(TDatabaseControlTexts::sErrorDatabaseError, TString("Database not open"));
  }
  return *database;
}

// The description of a JSON object.
TPtr<TSchema> SchemaFromObject(const NJson::TObject& document) {
  // Held by a counted pointer from the start, so the half-filled description is released when
  // RequireObject throws during the reading.
  TPtr<TSchema> schema = new TSchema;
  TString type;
  TMapSpec()
      .Add("type", &type)
      .Add("tables", &schema->tables, &ReadTablesObject)
      .Add("indices", &schema->indices, &ReadIndicesObject)
      .ApplyTo(document);
  return schema;
}

} // namespace

// Members follow the order of the vectors; nothing is sorted here, so the text differs between a
// sorted and an unsorted description.
TString SchemaToJson(const TSchema& schema) {
  NJson::TObject tables;
  for (const TTable& table : schema.tables) {
    tables.push_back({Wide(table.name), TValue(TableObject(table))});
  }
  NJson::TObject indices;
  for (const TIndex& index : schema.indices) {
    indices.push_back({Wide(index.name), TValue(IndexObject(index))});
  }
  NJson::TObject document;
  NJson::AddStringMember(document, "type", KSchemaType);
  document.push_back({u"tables", TValue(std::move(tables))});
  document.push_back({u"indices", TValue(std::move(indices))});
  return NJson::ToText(document, NJson::kPrettyPrint);
}

// Null covers only text that does not parse as an object. A parsed document with, say, a number in
// place of a table still throws std::runtime_error from RequireObject.
TPtr<TSchema> SchemaFromJson(const TString& text) {
  NJson::TObject document;
  if (!NJson::ParseObject(text, document)) {
    return nullptr;
  }
  return SchemaFromObject(document);
}

TPtr<TSchema> SchemaFromJsonFile(const TFileDesc& file) {
  TByteString bytes;
  SReadFileBytes(bytes, file);
  NJson::TObject document;
  if (!NJson::ParseObjectFromUtf8(bytes.Data(), static_cast<size_t>(bytes.ByteLength()),
                                  document)) {
    return nullptr;
  }
  return SchemaFromObject(document);
}

// The description is written in the order ReadSchema delivers it, without Sort, which keeps the
// declared column order visible in the dump.
void DumpSchema(const TDatabaseControl& control, const TFileDesc& file) {
  const TPtr<TSchema> schema = OpenDatabaseOf(control).ReadSchema();
  SWriteTextFile(SchemaToJson(*schema), file, true);
}

bool CheckSchemaAgainstFile(const TDatabaseControl& control, const TFileDesc& file) {
  // Declared outside the try block so that it is still in force while exceptions are thrown and
  // handled below.
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    const TPtr<TSchema> stored = SchemaFromJsonFile(file);
    if (!stored) {
      // A file that does not parse is reported like an equal schema, so true means that a real
      // comparison found a difference.
      return false;
    }
    // Both sides need sorting: the dump keeps the order of the database it came from, and the
    // comparison goes by position.
    stored->Sort();
    const TPtr<TSchema> current = OpenDatabaseOf(control).ReadSchema();
    current->Sort();
    return *stored != *current;
  } catch (const std::exception&) {
    // RequireObject throws std::runtime_error, while OpenDatabaseOf and the file reading throw
    // TException, so both kinds are handled.
    return false;
  } catch (const TException&) {
    return false;
  }
}

TString SchemaDumpFileName(int32_t number) {
  return TString("Schema-").AppendInt(number).AppendAscii(".txt");
}

TDirectory GetSchemaDumpFolder() {
  // Tested before the folder is touched, because DescendCreating below creates it; runs that want
  // no dumps must not leave a folder behind.
  if (IsBatchOrPackingToolMode() || !TAppInfo::SIsMainProduct() || !SIsRunningFromDevelopmentTree())
    return TDirectory();
  TDirectory folder = TBundle::SGet(FourCharCode("dvtf"), 0, true).GetDirectory();
  if (!folder.IsValid())
    return TDirectory();
  return folder.DescendCreating(TString("DatabaseSchema"));
}

} // namespace kestrix::NDbSchema

namespace kestrix {

// Only the presence of an option counts, not its value.
bool IsBatchOrPackingToolMode() {
  return TOptionRegistry::SGetOption("BatchMode").found ||
         TOptionRegistry::SGetOption("_PackingToolCreatePack").found;
}

} // namespace kestrix
