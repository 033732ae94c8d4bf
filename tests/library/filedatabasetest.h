// Shared pieces of the library tests: file databases opened on "files.db" in the database tests'
// temporary folder or in memory, and one-value queries on their connection.
#pragma once

#include <string>

#include "database/databaseerror.h"
#include "database/statement.h"
#include "library/filedatabase.h"
#include "tests/database/dbtest.h"

namespace kestrix::test {

class FileDbTest : public DatabaseTest {
protected:
  TFileDesc DatabaseFile() const { return TFileDesc(Folder(), GetFileDatabaseFileName()); }
  std::string DatabasePath() const { return mTemp / GetFileDatabaseFileName().ToUtf8StdString(); }

  // A file database on "files.db", opened with the control's own upgrade.
  TPtr<TFileDatabase> OpenOnDisk(bool createFlag = true, bool journalFlag = true) {
    TPtr<TFileDatabase> db = new TFileDatabase(createFlag, journalFlag);
    db->Open(DatabaseFile());
    return db;
  }
  static TPtr<TFileDatabase> OpenInMemory() {
    TPtr<TFileDatabase> db = new TFileDatabase(true, false);
    db->OpenInMemory();
    return db;
  }

  // The first column of the first row (0 or empty without a row).
  static int64_t QueryInt(TFileDatabase& db, const char* sql) {
    TFinalizingDbStatement query(*db.GetDatabase(), sql);
    int64_t value = 0;
    if (query->Step())
      query->GetInt64(0, value);
    return value;
  }
  static std::string QueryText(TFileDatabase& db, const char* sql) {
    TFinalizingDbStatement query(*db.GetDatabase(), sql);
    TString value;
    if (query->Step())
      query->GetText(0, value);
    return value.ToUtf8StdString();
  }
};

} // namespace kestrix::test
