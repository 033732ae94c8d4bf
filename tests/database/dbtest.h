// Shared pieces of the database tests: a temporary folder with a recording log, connections on
// files in it, and the sqlite3 command-line program as an independent reader and writer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "core/ptr.h"
#include "database/database.h"
#include "database/sqlitedatabase.h"
#include "environment/directory.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {

// Output of the sqlite3 program running `sql` on the file (single quotes in `sql` not allowed).
inline std::string Cli(const std::string& path, const std::string& sql) {
  return CommandOutput("sqlite3 '" + path + "' '" + sql + "' 2>&1");
}

class DatabaseTest : public testing::Test {
protected:
  DatabaseTest() : mSink(&mLog) {}

  TDirectory Folder() const { return TDirectory(TString::FromUtf8(mTemp.Path().c_str())); }
  TFileDesc File(const char* name) const { return TFileDesc(Folder(), TString(name)); }
  std::string PathOf(const char* name) const { return mTemp / name; }

  // A new connection on the named file in the temporary folder, opened.
  TPtr<TDatabase> OpenFile(const char* name, bool trace = false) {
    TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
    db->SetFilePath(File(name));
    db->SetTraceSql(trace);
    db->Open();
    return db;
  }

  // The messages logged on the connection's trace channel.
  std::vector<std::string> Traced(const TDatabase& db) const {
    return mLog.MessagesOn(db.GetInstanceName().ToUtf8StdString());
  }

  TempFolder mTemp;
  TRecordingLog mLog;
  TSinkScope mSink;
};

} // namespace kestrix::test
