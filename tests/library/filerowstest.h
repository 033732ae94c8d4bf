// The file-row tests' fixture: a file database on "files.db" in a temporary folder with a
// recording log, real files and folders below that folder, readers of the database's rows
// through its own connection, and split paths and metadata records made in one line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "database/statement.h"
#include "environment/directory.h"
#include "library/filedatabase.h"
#include "library/metadata.h"
#include "tests/library/filedatabasetest.h"
#include "tests/library/pathrecords.h"

namespace kestrix::test {

using TRows = std::vector<std::vector<std::string>>;

class FileRowsTest : public FileDbTest {
protected:
  FileRowsTest() { Reopen(); }
  ~FileRowsTest() override {
    if (db.Get() != nullptr)
      db->Close();
  }

  // Closes the database (when open) and opens "files.db" again.
  void Reopen() {
    if (db.Get() != nullptr)
      db->Close();
    db = OpenOnDisk();
  }

  // The folder at the relative path (ending in '/') below the temporary folder, made with its
  // parents.
  TDirectory MakeFolder(const std::string& relative) const {
    TDirectory folder(TString::FromUtf8((mTemp.Path() + "/" + relative).c_str()));
    folder.CreateWithAncestors();
    return folder;
  }
  // A file of `size` bytes in the folder at the relative path.
  TFileDesc MakeFile(const std::string& folder, const TString& name, int64_t size = 10) const {
    const TFileDesc file(MakeFolder(folder), name);
    TAttrFileDesc::SFromFile(file, size);
    return file;
  }

  // Every row of the query as texts (NULL as "").
  TRows Rows(const char* sql) const {
    TFinalizingDbStatement query(*db->GetDatabase(), sql);
    TRows rows;
    while (query->Step()) {
      std::vector<std::string> row;
      for (int32_t column = 0; column < query->GetColumnCount(); ++column) {
        TString text;
        query->GetText(column, text);
        row.push_back(text.ToUtf8StdString());
      }
      rows.push_back(row);
    }
    return rows;
  }
  TRows Rows(const std::string& sql) const { return Rows(sql.c_str()); }
  // The first column of the first row as a number.
  int64_t Number(const std::string& sql) const { return Number(sql.c_str()); }
  int64_t Number(const char* sql) const {
    const TRows rows = Rows(sql);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
  // Every row of the tables that the file operations change, for comparing states.
  TRows Dump() const {
    TRows all;
    for (const char* sql :
         {"SELECT 'files', file_id, parent_id, file_type, mod_date, file_size, name, "
          "scanner_version, place_id, flags FROM files ORDER BY file_id",
          "SELECT 'ancestors', file_id, ancestor_id FROM ancestors ORDER BY 2, 3",
          "SELECT 'metadata', file_id, key_id, value_id FROM metadata ORDER BY 2, 3, 4",
          "SELECT 'values', id, value FROM metadata_values ORDER BY 2",
          "SELECT 'places', file_id, folder_kind, level FROM places ORDER BY 2",
          "SELECT 'unavail', file_id FROM unavail_places ORDER BY 2"}) {
      const TRows rows = Rows(sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  TPtr<TFileDatabase> db;
};

} // namespace kestrix::test
