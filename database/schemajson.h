// The JSON form of a schema description and the schema dumps: a database's schema written to a
// text file ("Schema-" + number + ".txt") and compared later with the schema of an open database.
//
//   DumpSchema(*control, TFileDesc(folder, SchemaDumpFileName(26)));
//   TPtr<NDbSchema::TSchema> stored = SchemaFromJsonFile(file);
//
// The document holds "type" ("kestrix database schema vr. 1.0"), "tables" (one member per table,
// named after it) and "indices" (one member per index), members in that order. The reader is
// tolerant: an unknown or missing "type" still gives a description, a member of the wrong JSON
// type is not taken and ends the reading of its object, and a table or index that is not an
// object throws std::runtime_error. Thread-safety: none needed (no shared state).
#pragma once

#include "core/ptr.h"
#include "core/string.h"
#include "database/databasecontrol.h"
#include "database/schema.h"
#include "environment/directory.h"

namespace kestrix::NDbSchema {

// The description as pretty-printed JSON text.
TString SchemaToJson(const TSchema& schema);
// The description of a JSON text; null when the text is not a JSON object.
TPtr<TSchema> SchemaFromJson(const TString& text);
// The description of a JSON file (UTF-8, with or without a byte-order mark); null when its bytes
// are not one JSON object in well-formed UTF-8. Throws `TException` when it cannot be read.
TPtr<TSchema> SchemaFromJsonFile(const TFileDesc& file);
// Writes the schema of the control's open database as JSON (UTF-8 with a byte-order mark).
void DumpSchema(const TDatabaseControl& control, const TFileDesc& file);
// Compares the open database's schema with the one in the file, both in canonical order; true
// when they differ. A file that cannot be read or understood gives false, quietly.
bool CheckSchemaAgainstFile(const TDatabaseControl& control, const TFileDesc& file);
// "Schema-" + number + ".txt".
TString SchemaDumpFileName(int32_t number);
// The folder for schema dumps: "DatabaseSchema" in the test-files folder ('dvtf'), created when
// missing, for the main product run from a development tree outside batch and packing mode;
// otherwise the empty folder value (no dumps wanted).
TDirectory GetSchemaDumpFolder();

} // namespace kestrix::NDbSchema

namespace kestrix {

// Whether the option "BatchMode" or "_PackingToolCreatePack" is present (looked up every call).
bool IsBatchOrPackingToolMode();

} // namespace kestrix
