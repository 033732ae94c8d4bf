// The label queries' shared fixture: `LabelLibraryTest`, a test with the shared label library
// (tests/library/labellibrary.h) built on "files.db", its SQL traced to the recording log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library/filerowstest.h"
#include "tests/library/labellibrary.h"

namespace kestrix::test {

class LabelLibraryTest : public FileRowsTest {
protected:
  // Built in one transaction: a commit per row would make every test wait for the disk.
  LabelLibraryTest() : library(*ReopenTraced()) {
    TDbTransactionScope scope(db.Get());
    BuildLabelLibrary(library);
    scope.Commit();
  }

  // The statements the connection ran since the last `ForgetSql`.
  std::vector<std::string> TracedSql() const {
    std::vector<std::string> statements;
    for (const std::string& event : mLog.Events()) {
      if (event.rfind("SQL[", 0) == 0)
        statements.push_back(event.substr(event.find(": ") + 2));
    }
    return statements;
  }
  void ForgetSql() { mLog.Clear(); }

  LabelLibrary library;

private:
  TFileDatabase* ReopenTraced() {
    db->Close();
    db = new TFileDatabase(true, true);
    db->SetTraceSql(true);
    db->Open(DatabaseFile());
    return db.Get();
  }
};

} // namespace kestrix::test
