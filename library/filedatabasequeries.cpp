// Browser queries of the file database: single files by path or id with their metadata, data
// rows, children, files by name, the scanner's rescan records and broken patch references, use
// counts and the virtual folders. Each runs one or two named statements.
#include "core/list.h"
#include "library/filedatabase.h"
#include "library/filedatabasesql.h"

namespace kestrix {

// The result tells whether the row exists, not whether `file` was filled. If no path record can be
// made from the row, this returns true and leaves `file` as it was.
bool TFileDatabase::ReadFileRow(int32_t id, TAttrFileDesc& file) {
  TScopedDbStatement query(Statement(KGetFileQuery));
  query->BindInt(":fileid", id);
  if (!query->Step())
    return false;
  TFileDbPathRecord record;
  if (RowToPathRecord(*query, record))
    file = MakeFileDesc(record);
  return true;
}

TAttrFileDesc TFileDatabase::GetFileByPath(const TFileDesc& path, TPtr<TMetadataRec>* record,
                                           int32_t* id) {
  const int32_t fileId = FindFileId(path);
  TAttrFileDesc file;
  // This early return writes neither `record` nor `id`, so a caller that passes them has to
  // initialise both.
  if (fileId <= 0 || !ReadFileRow(fileId, file))
    return file;
  // Catches the row that exists but gave no usable path. In that case no metadata is read and the
  // id is reported as 0.
  const bool found = file.Folder().IsValid();
  if (found && record != nullptr) {
    *record = new TMetadataRec;
    ReadMetadata(fileId, **record);
    (*record)->SetScannerVersion(GetScannerVersion(fileId));
    (*record)->SetFileType(file.fileType);
  }
  if (id != nullptr)
    *id = found ? fileId : 0;
  return file;
}

TAttrFileDesc TFileDatabase::GetFileById(int32_t id) {
  TAttrFileDesc file;
  // Ids start at 1; for anything lower the default description is returned without a query.
  if (id >= 1)
    ReadFileRow(id, file);
  return file;
}

TFileData TFileDatabase::GetFileDataById(int32_t id) {
  TScopedDbStatement query(Statement(KSqlGetFileDataQuery));
  query->BindInt(":fileid", id);
  TFileData data;
  // An id without a readable row is an error here, unlike in `GetFileById`, which returns a
  // default description.
  if (!ReadFileDataRow(*query, data))
    ThrowUnknownFileId();
  return data;
}

TFileData TFileDatabase::GetFileData(const TFileDesc& path) {
  // An unknown path needs no test of its own, because the lookup by id throws for it. The handler
  // takes every `TException`, so a database error also comes back as empty data.
  try {
    return GetFileDataById(FindFileId(path));
  } catch (const TException&) {
    return TFileData();
  }
}

int32_t TFileDatabase::GetScannerVersion(int32_t id) {
  TScopedDbStatement query(Statement(KSqlGetScannerVersionForFileQuery));
  query->BindInt(":fileid", id);
  // A file without a row and a stored version of 0 give the same result.
  int32_t version = 0;
  if (query->Step())
    query->GetInt(0, version);
  return version;
}

int32_t TFileDatabase::GetFileTypeIndex(int32_t id) {
  TScopedDbStatement query(Statement(KSqlGetFileTypeForFileQuery));
  query->BindInt(":fileid", id);
  int32_t code = 0;
  if (!query->Step())
    return 0;
  // The table stores type codes while the rest of the class works with indexes, so the value is
  // converted on the way out. A missing row returns 0 before that, without conversion.
  return SFileTypeIndex(query->GetInt(0, code));
}

// The row is written for `id` under `name`, but the metadata and type come from `sourceId`, so one
// file's search text can be built from another's data. `RebuildSearchRowById` passes the same id
// for both.
void TFileDatabase::RebuildSearchRow(int32_t id, int32_t sourceId, const TString& name) {
  TPtr<TMetadataRec> record = new TMetadataRec;
  ReadMetadata(sourceId, *record);
  const int32_t fileType = GetFileTypeIndex(sourceId);
  record->SetFileType(fileType);
  // Each call adds a row to the full-text table and points the file at it. The row used before
  // stays until a search cleanup removes it.
  UpdateSearchRow(id, name, fileType, record.Get());
}

void TFileDatabase::RebuildSearchRowById(int32_t id) {
  // `UpdateSearchRow` opens a scope of its own further down, so this code relies on transaction
  // scopes being nestable.
  TDbTransactionScope scope(this);
  TString name;
  bool found = false;
  {
    // The inner block ends the query before the rebuild starts to run its own statements.
    TScopedDbStatement query(Statement(KSqlGetFileNameByIdQuery));
    query->BindInt(":fileid", id);
    found = query->Step();
    if (found)
      query->GetText(0, name);
  }
  // An id without a row changes nothing and is not an error.
  if (found)
    RebuildSearchRow(id, id, name);
  scope.Commit();
}

void TFileDatabase::RefreshSearchRows(const std::vector<int32_t>& ids) {
  // One outer scope spans the whole list. An exception at any id leaves the loop before this
  // scope's commit.
  TDbTransactionScope scope(this);
  for (const int32_t id : ids) {
    if (id > 0)
      RebuildSearchRowById(id);
  }
  scope.Commit();
}

int32_t TFileDatabase::GetChildren(int32_t id, TBaseTypeList<int32_t>* children) {
  // Without a list the database does the counting and no child ids are read.
  if (children == nullptr) {
    TScopedDbStatement query(Statement(KCountChildrenQuery));
    query->BindInt(":fileid", id);
    int32_t count = 0;
    if (query->Step())
      query->GetInt(0, count);
    return count;
  }
  TScopedDbStatement query(Statement(KAllChildrenQuery));
  query->BindInt(":fileid", id);
  int32_t count = 0;
  int32_t childId = 0;
  while (query->Step()) {
    // Ids are appended and the list is not cleared first, so the returned count covers this call's
    // children and not what the list held before.
    children->Append(query->GetInt(0, childId));
    ++count;
  }
  return count;
}

std::vector<TAttrFileDesc> TFileDatabase::FindFilesByName(const TString& pattern,
                                                          int32_t ancestorId) {
  // An ancestor below 1 means the whole database. Only the folder statement has the `:ancestorid`
  // parameter, hence the matching test before it is bound.
  TScopedDbStatement query(Statement(ancestorId < 1 ? TStatementText(KFindFilesByFileNameQuery)
                                                    : KFindFilesByFileNameInFolderQuery));
  query->BindText(":name", pattern);
  if (ancestorId >= 1)
    query->BindInt(":ancestorid", ancestorId);
  std::vector<TAttrFileDesc> files;
  TFileDbPathRecord record;
  while (query->Step()) {
    // `record` is reused from row to row, so a row that fails to fill it has to be skipped, or the
    // previous file could be listed again.
    if (!RowToPathRecord(*query, record))
      continue;
    TAttrFileDesc file = MakeFileDesc(record);
    if (file.Folder().IsValid())
      files.push_back(file);
  }
  return files;
}

// Reads eight columns in a row, and the order of the reads is the column order of both rescan
// queries. Starting at 1 the name is column 1 and the flags column 8, nine columns with the id.
// Starting at 0 they are columns 0 and 7, eight in all.
TFileDbRescanRecord TFileDatabase::ReadRescanRow(TDbStatement& row, int32_t firstColumn) {
  TFileDbRescanRecord record;
  int32_t code = 0;
  int32_t mdVersion = 0;
  int32_t column = firstColumn;
  row.GetText(column++, record.name);
  row.GetInt(column++, code);
  row.GetInt(column++, record.modificationDate);
  row.GetInt64(column++, record.size);
  row.GetInt(column++, mdVersion);
  row.GetInt(column++, record.scannerVersion);
  row.GetInt(column++, record.propertiesModificationDate);
  row.GetInt(column, record.visibility.flags);
  record.fileType = SFileTypeIndex(code);
  // This number has to agree with `KSearchRowMdVersion`, which `InsertSearchRow` stores with each
  // row it writes; otherwise fresh search rows would count as outdated.
  record.searchRowCurrent = mdVersion == 2;
  record.visibility.present = true;
  return record;
}

std::vector<TFileDbRescanRecord> TFileDatabase::GetFilesForRescan(int32_t folderId) {
  TScopedDbStatement query(Statement(KSqlFilesInFolderForRescanningQuery));
  query->BindInt(":parentid", folderId)
      .BindInt(":propfilemoddatekeyid",
               GetMetadataComponent().GetKeyId(KMetadataPropertiesCfgModDate));
  std::vector<TFileDbRescanRecord> records;
  while (query->Step()) {
    query->RequireColumns(9);
    int32_t id = 0;
    query->GetInt(0, id);
    TFileDbRescanRecord record = ReadRescanRow(*query, 1);
    record.fileId = id;
    records.push_back(record);
  }
  return records;
}

TFileDbRescanRecord TFileDatabase::GetFileForRescan(int32_t id) {
  TScopedDbStatement query(Statement(KSqlFileDataForRescanningQuery));
  query->BindInt(":fileid", id)
      .BindInt(":propfilemoddatekeyid",
               GetMetadataComponent().GetKeyId(KMetadataPropertiesCfgModDate));
  // For an unknown id the default record is returned, without the id that was asked for.
  if (!query->Step())
    return TFileDbRescanRecord();
  query->RequireColumns(8);
  TFileDbRescanRecord record = ReadRescanRow(*query, 0);
  // This query has no id column, so the id is taken from the argument.
  record.fileId = id;
  return record;
}

std::vector<int32_t> TFileDatabase::GetFilesWithBrokenPatchRefs() {
  TFileDbMetadata& keys = GetMetadataComponent();
  TScopedDbStatement query(Statement(KSqlFilesWithBrokenPatchRefQuery));
  // The type is bound as its stored code, not as the index used in memory.
  query->BindInt(":devicenamekey", keys.GetKeyId(KMetadataDeviceName))
      .BindInt(":kdvfiletypeid", SFileTypeCode(KDevicePresetFileType))
      .BindInt(":patchfilekey", keys.GetKeyId(KMetadataPatchFile));
  std::vector<int32_t> ids;
  int32_t id = 0;
  while (query->Step())
    ids.push_back(query->GetInt(0, id));
  return ids;
}

int32_t TFileDatabase::IncreaseUseCount(int32_t id, int32_t limit) {
  TDbTransactionScope scope(this);
  {
    TScopedDbStatement update(Statement(KIncreaseUseCountQuery));
    update->BindInt(":fileid", id).BindInt(":limit", limit);
    update->Execute();
  }
  // Starts at the limit, so a file without a row reports `limit` and not 0.
  int32_t count = limit;
  {
    // The count is read back inside the same transaction, so the caller gets the value after this
    // increase, with the limit applied by the statement.
    TScopedDbStatement query(Statement(KUseCountQuery));
    query->BindInt(":fileid", id);
    if (query->Step())
      query->GetInt(0, count);
  }
  scope.Commit();
  return count;
}

int32_t TFileDatabase::GetMaxUseCount() {
  TScopedDbStatement query(Statement(KMaxUseCountQuery));
  int32_t count = 0;
  if (query->Step())
    query->GetInt(0, count);
  return count;
}

void TFileDatabase::SetVirtualFolders(const std::vector<TVirtualFolderRecord>& folders) {
  TDbTransactionScope scope(this);
  // Patterns refer to their folder by id, so both tables are emptied together; otherwise old
  // patterns would remain without a folder.
  for (const TStatementText sql : {TStatementText(KSqlDeleteAllVFoldersStmt),
                                   TStatementText(KSqlDeleteAllVFolderPatternsStmt)}) {
    TScopedDbStatement remove(Statement(sql));
    remove->Execute();
  }
  for (const TVirtualFolderRecord& folder : folders) {
    // Every call draws new ids, also for folders that did not change, so an id must not be kept
    // across calls. The patterns below are stored under the same id.
    const int32_t id = NextCounterValue(TString("vfolder"));
    {
      TScopedDbStatement insert(Statement(KSqlInsertVFolderStmt));
      insert->BindInt(":vfolderid", id)
          .BindInt(":groupid", folder.groupId)
          .BindText(":name", folder.name);
      insert->Execute();
    }
    for (const TString& pattern : folder.patterns) {
      TScopedDbStatement insert(Statement(KSqlInsertVFolderPatternStmt));
      insert->BindInt(":vfolderid", id).BindText(":name", pattern);
      insert->Execute();
    }
  }
  // Reached only after all folders and patterns are written, so the old set and the new one change
  // places in one commit.
  scope.Commit();
}

} // namespace kestrix
