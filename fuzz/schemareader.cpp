// Random database files (seeded with a small database of every kind of table and index) opened
// read-only, their schema read, and every table described stepped through to its end. Damaged
// files must end in a database exception, never in a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/exception.h"
#include "database/sqlitedatabase.h"
#include "database/statement.h"
#include "fuzz/fuzzsupport.h"

namespace {

using kestrix::fuzz::Folder;

// SQL that names the table whatever its name holds.
std::string Quoted(const kestrix::TString& name) {
  std::string quoted = "\"";
  for (const char c : name.ToUtf8StdString()) {
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  return quoted + "\"";
}

void StepThroughTables(kestrix::TDatabase& db) {
  using namespace kestrix;
  const TPtr<NDbSchema::TSchema> schema = db.ReadSchema();
  for (const NDbSchema::TTable& table : schema->tables) {
    const TFinalizingDbStatement rows(db, ("SELECT * FROM " + Quoted(table.name)).c_str());
    for (int32_t row = 0; row < 10000 && rows->Step(); ++row) {
      TString text;
      for (int32_t column = 0; column < rows->GetColumnCount(); ++column) {
        rows->GetText(column, text);
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  const std::string path = Folder() + "/f.db";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return 0;
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const TExceptionModeScope silent(KExceptionLogNothing);
  TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
  db->SetFilePath(TFileDesc::SFromPath(TString::FromUtf8(path.c_str())));
  db->SetReadOnly(true);
  db->SetBusyTimeout(0);
  try {
    db->Open();
    StepThroughTables(*db);
  } catch (const TException&) {
  }
  db = nullptr;
  std::remove((Folder() + "/KivoDBCorrupted.txt").c_str());
  return 0;
}
