// Shared pieces of the library tests: file databases opened on "files.db" in the database tests'
// temporary folder or in memory, and one-value queries on their connection.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "database/databaseerror.h"
#include "database/statement.h"
#include "library/filedatabase.h"
#include "tests/database/dbtest.h"
#include "tests/support/childprocess.h"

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

// Stores 300 files, written into `folder`, in one transaction: the table `files` then spans several
// pages.
inline void StoreManyFiles(TFileDatabase& db, const std::string& folder) {
  const TDirectory directory(TString::FromUtf8StdString(folder + "/"));
  TDbTransactionScope scope(&db);
  for (int index = 0; index < 300; ++index) {
    const std::string name = "sample-" + std::to_string(index) + std::string(60, 'n') + ".wav";
    std::ofstream(folder + "/" + name) << "x";
    db.InsertOrUpdateFile(TFileDesc(directory, TString::FromUtf8StdString(name)));
  }
  scope.Commit();
}

// Damages a leaf page of the table in the closed database file, as a failing disk would: opening
// still works, a scan of the table meets the damage. Returns the page's number (0 on failure).
inline int DamagePageOf(const std::string& path, const char* table) {
  return std::atoi(CommandOutput("/usr/bin/python3.11 '" KESTRIX_SOURCE_DIR
                                 "/tests/library/fixtures/damage_page.py' '" +
                                 path + "' " + table + " 2>&1")
                       .c_str());
}

} // namespace kestrix::test
