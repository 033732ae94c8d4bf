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
  // The registered names of the statements traced since the last `ForgetSql`, in order.
  std::vector<std::string> Ran() const {
    std::vector<std::string> names;
    for (const std::string& line : TracedSql()) {
      if (line.rfind("/*", 0) == 0)
        names.push_back(line.substr(2, line.find("*/") - 2));
    }
    return names;
  }
  // Adds search rows (with no file) matching the word, so that a search for it has many matches.
  void AddSearchRows(const char* word, int32_t count) {
    db->Execute(TString::FromUtf8(
        ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO search_aggregation (rowid, sys, tags) SELECT 1000000 + i, '" + word +
         "', '' FROM n")
            .c_str()));
  }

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
