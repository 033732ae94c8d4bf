// Files and ancestors: how a path becomes a chain of rows of `files` under a top-level row, how
// rows are found, stored, moved, copied and deleted together with their `ancestors` rows and
// their metadata references, and how a row is turned back into a path.
//
// Invariants kept here: `ancestors` holds one row (file, ancestor) for every row above a file up
// to its top-level row; `place_id` is the nearest place above a row. A move or copy never makes
// a row its own ancestor, and every walk along `parent_id` stops at an id it met before, so that
// a damaged file with a cycle gives an empty description instead of a hang.
#include <algorithm>
#include <unordered_set>

#include "core/format.h"
#include "core/log.h"
#include "database/databaseerror.h"
#include "library/filedatabase.h"
#include "library/filedatabasesql.h"
#include "library/folderinfo.h"

namespace kestrix {

namespace {

// The mask covers the two lowest flag bits. UpdateFileRow passes on no other bits of a new
// visibility, so a value of 6 counts as 6 & 3 = 2.
constexpr int32_t KVisibilityBits = 3;

// The top-level row's name with each folder name and '/' after it.
TString JoinFolders(const TFileDbPathRecord& record) {
  // Nothing is put between the root and the first folder, so the root must carry its own trailing
  // separator: root "/" with folders "a" and "b" gives "/a/b/".
  TString text = record.root;
  for (const TString& folder : record.folders) {
    text += folder;
    text.AppendChar(GetPathSeparator());
  }
  return text;
}

// Whether the record can name an entry on disk: an absolute canonical root, and names that
// are single entries (a damaged file could hold "..", which would lead elsewhere).
bool IsRebuildable(const TFileDbPathRecord& record) {
  TString canonical;
  if (!IsAbsolutePath(record.root) || !TDirectory::SCanonicalPath(record.root, canonical) ||
      canonical != record.root) {
    return false;
  }
  const auto valid = [](const TString& name) { return IsValidEntryName(name); };
  if (!std::all_of(record.folders.begin(), record.folders.end(), valid))
    return false;
  // A folder's own name is the last of `folders` and was checked with them, so only a file has a
  // name left to check.
  return record.isFolder || IsValidEntryName(record.name);
}

} // namespace

// --- TFileDbPathRecord -----------------------------------------------------------------------

TString TFileDbPathRecord::GetLeafName() const {
  // A folder record keeps `name` empty and has its own name at the end of `folders`. With no
  // folders at all it stands for the top-level row, whose name is the root.
  if (!isFolder)
    return name;
  return folders.empty() ? root : folders.back();
}

TString TFileDbPathRecord::GetFolderPath() const {
  return JoinFolders(*this);
}

// --- Statements and small reads --------------------------------------------------------------

TDbStatement* TFileDatabase::Statement(TStatementText sql) const {
  // A missing statement becomes an exception here, so callers can bind and step at once without
  // testing for null.
  TDbStatement* statement = FindStatement(sql);
  if (statement == nullptr)
    throw IDatabase::TDatabaseException(21, TString("statement not prepared"));
  return statement;
}

void TFileDatabase::ThrowUnknownFileId() {
  static const TLocalizedText kUnknownFileId("Unknown File Id");
  throw TException(kUnknownFileId);
}

// The type found in the metadata wins. Without one, a path in folder form is classified by its
// folder kind, and any other path by its own file type.
int32_t TFileDatabase::EntryFileType(const TFileDesc& path, const TMetadataRec* metadata) {
  if (metadata != nullptr && metadata->GetFileType() != KNoFileType)
    return metadata->GetFileType();
  if (path.IsFolderForm())
    return GetFolderKind(path);
  return path.GetFileType();
}

// `id` is written only when a row is found, so callers set it to 0 beforehand.
bool TFileDatabase::FindRoot(const TString& name, int32_t& id) {
  TScopedDbStatement query(Statement(KFindRootQuery));
  query->BindText(":name", name);
  if (!query->Step())
    return false;
  query->GetInt(0, id);
  return true;
}

// Returns 0 when the folder has no entry of that name. InsertFileInFolder hands this 0 straight to
// InsertOrUpdateRow, which takes it as the request for a new row.
int32_t TFileDatabase::FindFileInFolder(int32_t parentId, const TString& name) {
  TScopedDbStatement query(Statement(KFindFileInFolderQuery));
  query->BindInt(":parentid", parentId).BindText(":name", name);
  int32_t id = 0;
  if (query->Step())
    query->GetInt(0, id);
  return id;
}

// The result 0 means either a top-level row or an unknown id. Only `isTopLevel` tells them apart:
// it becomes true just when the row exists and has parent 0.
int32_t TFileDatabase::GetParentId(int32_t id, bool* isTopLevel) {
  if (isTopLevel != nullptr)
    *isTopLevel = false;
  TScopedDbStatement query(Statement(KGetParentIdQuery));
  query->BindInt(":fileid", id);
  if (!query->Step())
    return 0;
  int32_t parentId = 0;
  query->GetInt(0, parentId);
  if (isTopLevel != nullptr)
    *isTopLevel = parentId == 0;
  return parentId;
}

// An unknown id gives 0, the same as a row without flags.
int32_t TFileDatabase::GetFileFlags(int32_t id) {
  TScopedDbStatement query(Statement(KFileFlagsStmt));
  query->BindInt(":fileid", id);
  int32_t flags = 0;
  if (query->Step())
    query->GetInt(0, flags);
  return flags;
}

bool TFileDatabase::IsFolder(int32_t id) {
  TScopedDbStatement query(Statement(KIsFileAFolderQuery));
  query->BindInt(":fileid", id);
  return query->Step();
}

// Throws for an unknown id instead of returning 0. PrepareTarget relies on that and calls it
// merely to check that the source exists.
int32_t TFileDatabase::GetPlaceIdOrThrow(int32_t id) {
  TScopedDbStatement query(Statement(KGetPlaceIdQuery));
  query->BindInt(":fileid", id);
  if (!query->Step())
    ThrowUnknownFileId();
  int32_t placeId = 0;
  query->GetInt(0, placeId);
  return placeId;
}

// The old place is bound together with the ancestor so that the change is confined to rows below
// `ancestorId` that belonged to `fromPlaceId`; rows under a nested place have another place id.
void TFileDatabase::MovePlaceBelow(int32_t fromPlaceId, int32_t ancestorId, int32_t toPlaceId) {
  TScopedDbStatement update(Statement(KUpdateFilesWithPlaceIdAndAncestorToPlaceIdStmt));
  update->BindInt(":toplaceid", toPlaceId)
      .BindInt(":placeid", fromPlaceId)
      .BindInt(":ancestorid", ancestorId);
  update->Execute();
}

// --- Paths -----------------------------------------------------------------------------------

void TFileDatabase::SplitPath(TFileDbPathRecord& record, const TFileDesc& path, int32_t fileType) {
  record = TFileDbPathRecord();
  TDirectory folder = path.GetDirectory();
  std::vector<TString> upwards;
  // The climb collects names from the deepest folder upwards, so they are reversed afterwards: for
  // "/a/b/" it gathers "b", "a" and stores "a", "b".
  while (folder.IsValid() && !folder.IsDesktopRoot() && !folder.IsVolumeRoot()) {
    upwards.push_back(folder.GetName());
    folder.Ascend();
  }
  record.folders.assign(upwards.rbegin(), upwards.rend());
  // A climb that ends anywhere but at a volume root leaves the root empty, and EnsureRoot refuses
  // to create a row for such a name.
  record.root = folder.IsVolumeRoot() ? folder.GetPathString() : TString();
  record.name = path.GetName();
  // A path without a name is in folder form; its own name has already become the last entry of
  // `folders`.
  record.isFolder = record.name.IsEmpty();
  record.fileType = fileType;
  if (!record.isFolder) {
    int32_t time = 0;
    path.GetSizeAndTime(&record.size, &time);
    record.modificationDate = time;
    return;
  }
  // A folder whose time can't be read is still stored: the failure is logged and the date keeps
  // the value of a fresh record.
  try {
    record.modificationDate = SaturatedSeconds32(path.Folder().GetModificationTime());
  } catch (const TException& exception) {
    ALogBase::SCurrentLog().Log("Database", SFormat("Fetching ModDate Failed: $1")
                                                .AddStringArgument(exception.GetMessage())
                                                .ToString());
  }
}

int32_t TFileDatabase::FindFileId(const TFileDesc& path) {
  TFileDbPathRecord record;
  // The type is irrelevant to the search, which compares only the root, the folders and the name,
  // so 0 is enough.
  SplitPath(record, path, 0);
  return FindPathId(record);
}

// Follows the path down with one query per component and gives up with 0 at the first one that has
// no row. "/a/b/c.txt" takes four lookups: the root, "a", "b" and "c.txt".
int32_t TFileDatabase::FindPathId(const TFileDbPathRecord& record) {
  int32_t id = 0;
  if (!FindRoot(record.root, id) || id <= 0)
    return 0;
  for (const TString& folder : record.folders) {
    id = FindFileInFolder(id, folder);
    if (id <= 0)
      return 0;
  }
  // For a folder the walk has already ended on its row, which is the top-level row if there are no
  // folders.
  return record.isFolder ? id : FindFileInFolder(id, record.name);
}

bool TFileDatabase::BuildPathFromIds(int32_t id, TFileDbPathRecord& record, int32_t startId) {
  // The starting row counts as met from the outset, so a cycle that leads back to it is noticed
  // before its name is added a second time.
  std::unordered_set<int32_t> seen{startId};
  std::vector<TString> upwards;
  bool whole = true;
  while (id > 0) {
    // Only a cycle makes the result false. A parent id without a row also ends the walk, but with
    // true and with `root` left as it was.
    if (!seen.insert(id).second) {
      whole = false;
      break;
    }
    TScopedDbStatement query(Statement(KGetParentIdQuery));
    query->BindInt(":fileid", id);
    if (!query->Step())
      break;
    int32_t parentId = 0;
    TString name;
    query->GetInt(0, parentId);
    query->GetText(1, name);
    // The row without a parent is the top-level one: its name becomes the root and not one of the
    // folders.
    if (parentId < 1) {
      record.root = name;
      break;
    }
    upwards.push_back(name);
    id = parentId;
  }
  // The parents go in front of what the record already holds. For a folder "c", whose name
  // RowToPathRecord has put there, the collected "b", "a" give "a", "b", "c".
  record.folders.insert(record.folders.begin(), upwards.rbegin(), upwards.rend());
  return whole;
}

bool TFileDatabase::RowToPathRecord(TDbStatement& row, TFileDbPathRecord& record, int32_t* id) {
  // The query must deliver its columns in this order: id, parent id, type code, modification date,
  // size, name.
  row.RequireColumns(6);
  record = TFileDbPathRecord();
  int32_t fileId = 0;
  int32_t parentId = 0;
  int32_t code = 0;
  TString name;
  row.GetInt(0, fileId);
  row.GetInt(1, parentId);
  row.GetInt(2, code);
  row.GetInt(3, record.modificationDate);
  row.GetInt64(4, record.size);
  row.GetText(5, name);
  if (id != nullptr)
    *id = fileId;
  // The column holds a type code, the counterpart of SFileTypeCode used when writing. Whether the
  // row is a folder isn't read from a column but follows from the type.
  record.fileType = SFileTypeIndex(code);
  record.isFolder = KFolderFileTypes.Contains(record.fileType);
  if (!record.isFolder) {
    record.name = name;
  } else if (parentId <= 0) {
    // A top-level folder has nothing above it, so its name is the whole path and no walk is
    // needed.
    record.root = name;
    return true;
  } else {
    record.folders.push_back(name);
  }
  return BuildPathFromIds(parentId, record, fileId);
}

// Gives an empty description whenever the path can't be rebuilt, the entry is gone from disk, or a
// folder now stands where the row has a file or the reverse. Exceptions end the same way, so
// callers only have to test the result.
TAttrFileDesc TFileDatabase::MakeFileDesc(const TFileDbPathRecord& record) {
  try {
    if (!IsRebuildable(record))
      return TAttrFileDesc();
    const TDirectory folder(JoinFolders(record));
    const TString name = record.isFolder ? TString() : record.name;
    bool isFolder = false;
    if (!folder.IsValid() || !folder.EntryExists(name, &isFolder) || isFolder != record.isFolder)
      return TAttrFileDesc();
    // Time, size and type are those of the row, not of the entry on disk, which lets a caller
    // compare the two.
    return TAttrFileDesc(TFileDesc(folder, name), record.modificationDate, record.size,
                         record.fileType, false);
  } catch (const TException&) {
    return TAttrFileDesc();
  }
}

// --- Storing ---------------------------------------------------------------------------------

void TFileDatabase::InsertAncestorRelation(int32_t id, int32_t parentId) {
  TScopedDbStatement insert(Statement(KInsertAncestorRelationStmt));
  insert->BindInt(":fileid", id).BindInt(":parentid", parentId);
  insert->Execute();
}

void TFileDatabase::UpdateFileRow(int32_t id, int32_t code, int32_t modificationDate, int64_t size,
                                  TFileDbVisibility visibility, int32_t scannerVersion) {
  // A negative version selects the statement without that column, so the stored version survives;
  // 0 is a real version and is written. The later bind repeats the test because only one of the
  // two statements has the parameter.
  TScopedDbStatement update(Statement(
      scannerVersion < 0 ? TStatementText(KUpdateFileWithoutScannerVersionStmt) : KUpdateFileStmt));
  update->BindInt(":filetype", code)
      .BindInt(":moddate", modificationDate)
      .BindInt64(":filesize", size)
      .BindInt(":fileid", id);
  if (scannerVersion >= 0)
    update->BindInt(":scannerversion", scannerVersion);
  update->Execute();
  // Without a given visibility the row keeps the flags it has.
  if (!visibility.present)
    return;
  TScopedDbStatement flags(Statement(KSetVisibilityFlagsForFileStmt));
  flags->BindInt(":vizflags", KVisibilityBits)
      .BindInt(":newvizflags", visibility.flags & KVisibilityBits)
      .BindInt(":fileid", id);
  flags->Execute();
}

// A positive `existingId` updates that row, anything else inserts a new one. An update doesn't
// touch the row's parent or name: callers found the id by exactly these two, and the name is
// passed on only for the search row.
int32_t TFileDatabase::InsertOrUpdateRow(int32_t existingId, int32_t parentId, const TString& name,
                                         int32_t modificationDate, int64_t size, int32_t fileType,
                                         TFileDbVisibility visibility, TMetadataRec* metadata) {
  const int32_t code = SFileTypeCode(fileType);
  // -1 stands for "no version known", whether the metadata is absent or carries a negative
  // version.
  const int32_t scannerVersion = metadata != nullptr && metadata->GetScannerVersion() >= 0
                                     ? metadata->GetScannerVersion()
                                     : -1;
  if (existingId > 0) {
    UpdateFileRow(existingId, code, modificationDate, size, visibility, scannerVersion);
    UpdateSearchRow(existingId, name, fileType, metadata);
    if (metadata != nullptr)
      ReplaceMetadata(existingId, *metadata);
    return existingId;
  }
  const int32_t id = NextCounterValue(TString("file"));
  InsertNewRow(id, parentId, name, code, modificationDate, size, fileType, visibility,
               scannerVersion, metadata);
  // A new id has no metadata references yet: there is nothing to delete first.
  if (metadata != nullptr)
    InsertMetadataRefs(id, *metadata);
  return id;
}

void TFileDatabase::InsertNewRow(int32_t id, int32_t parentId, const TString& name, int32_t code,
                                 int32_t modificationDate, int64_t size, int32_t fileType,
                                 TFileDbVisibility visibility, int32_t scannerVersion,
                                 const TMetadataRec* metadata) {
  // The search row has to be written first, because its id is stored in the new `files` row.
  const int64_t searchRowId = WriteSearchRow(name, fileType, metadata);
  {
    TScopedDbStatement insert(Statement(KInsertFileWithSearchRowStmt));
    // Unlike an update, an insert takes a given visibility with all its bits, so a new entry
    // inherits its parent's other flags too. Without one, both visibility bits are set: flags 4
    // become 4 | 3 = 7. An unknown scanner version is stored as 0.
    insert->BindInt(":fileid", id)
        .BindInt(":parentid", parentId)
        .BindInt(":filetype", code)
        .BindInt(":moddate", modificationDate)
        .BindInt64(":filesize", size)
        .BindText(":name", name)
        .BindInt(":flags",
                 visibility.present ? visibility.flags : visibility.flags | KVisibilityBits)
        .BindInt(":scannerversion", scannerVersion < 0 ? 0 : scannerVersion)
        .BindInt64(":aggrid", searchRowId)
        .BindInt(":mdversion", KSearchRowMdVersion);
    insert->Execute();
  }
  // A top-level row has nothing above it and so gets no `ancestors` rows.
  if (parentId <= 0)
    return;
  // The relations are derived from the parent, so the parent must already have its own. Creating
  // folders from the top down, as EnsureFolders does, ensures this.
  TScopedDbStatement ancestors(Statement(KInsertNewFileAncestorsStmt));
  ancestors->BindInt(":fileid", id).BindInt(":parentid", parentId);
  ancestors->Execute();
}

int32_t TFileDatabase::EnsureRoot(const TString& name) {
  int32_t id = 0;
  if (FindRoot(name, id))
    return id;
  // A path that reaches no volume root (relative, or the desktop root) has no chain.
  if (name.IsEmpty())
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, name);
  // Both visibility bits are set on a new top-level row. Folders and files created below it
  // through EnsureFolders and StorePath start from their parent's flags, so the setting spreads
  // downwards.
  return InsertOrUpdateRow(0, 0, name, 0, 0, KFolderFileType, {KVisibilityBits, true}, nullptr);
}

// Walks down the chain and creates only the missing folders. Returns the id of the deepest one, or
// of the top-level row if there are none, and whether a folder below the root had to be inserted.
std::pair<int32_t, bool> TFileDatabase::EnsureFolders(const TFileDbPathRecord& record,
                                                      TMetadataRec* metadata) {
  int32_t id = EnsureRoot(record.root);
  bool inserted = false;
  for (size_t index = 0; index < record.folders.size(); ++index) {
    const TString& name = record.folders[index];
    const int32_t found = FindFileInFolder(id, name);
    // A folder that already has a row is passed over unchanged; its metadata is not written here.
    if (found > 0) {
      id = found;
      continue;
    }
    const bool last = index + 1 == record.folders.size();
    // Only the last component can be the entry the record describes, and only if the record is a
    // folder; for a file it is merely the parent. Storing folder "/a/b/c" with just "a" present
    // inserts "b" as a plain folder with date 0 and "c" with the record's type, date and metadata.
    const int32_t type = last && record.isFolder ? record.fileType : KFolderFileType;
    // `id` still names the parent while the arguments are evaluated, so the new folder takes over
    // the parent's flags.
    id = InsertOrUpdateRow(0, id, name, last ? record.modificationDate : 0, 0, type,
                           {GetFileFlags(id), true}, last ? metadata : nullptr);
    inserted = true;
  }
  return {id, inserted};
}

int32_t TFileDatabase::StorePath(const TFileDbPathRecord& record, TMetadataRec* metadata) {
  TDbTransactionScope scope(this);
  int32_t id = 0;
  if (record.isFolder) {
    id = EnsureFolders(record, metadata).first;
    // EnsureFolders skips a folder that already has a row, so metadata and search row are written
    // here for both cases.
    if (metadata != nullptr)
      ReplaceMetadata(id, *metadata);
    UpdateSearchRow(id, record.GetLeafName(), record.fileType, metadata);
  } else {
    const int32_t existingId = FindPathId(record);
    const int32_t parentId = EnsureFolders(record, nullptr).first;
    // The visibility comes from the parent folder for existing files as well, so storing a file
    // again resets its two visibility bits to those of its folder.
    id = InsertOrUpdateRow(existingId, parentId, record.name, record.modificationDate, record.size,
                           record.fileType, {GetFileFlags(parentId), true}, metadata);
  }
  scope.Commit();
  return id;
}

int32_t TFileDatabase::InsertOrUpdateFile(const TFileDesc& path, TMetadataRec* metadata,
                                          TAttrFileDesc* stored) {
  TFileDbPathRecord record;
  SplitPath(record, path, EntryFileType(path, metadata));
  const int32_t id = StorePath(record, metadata);
  // The caller gets the values just written, without reading the row back.
  if (stored != nullptr)
    *stored = TAttrFileDesc(path, record.modificationDate, record.size, record.fileType, false);
  return id;
}

int32_t TFileDatabase::InsertFileInFolder(int32_t parentId, const TString& name,
                                          TMetadataRec* metadata, int64_t size,
                                          int32_t modificationDate, int32_t /*unused*/,
                                          int32_t fileType, TFileDbVisibility visibility) {
  TDbTransactionScope scope(this);
  // The lookup makes this an update when the folder already has an entry of that name, so storing
  // the same name twice doesn't create a second row.
  const int32_t id = InsertOrUpdateRow(FindFileInFolder(parentId, name), parentId, name,
                                       modificationDate, size, fileType, visibility, metadata);
  scope.Commit();
  return id;
}

void TFileDatabase::UpdateFileAttributes(TAttrFileDesc& stored, int32_t id,
                                         const TAttrFileDesc& attributes, TMetadataRec* metadata) {
  const int32_t type = metadata != nullptr && metadata->GetFileType() != KNoFileType
                           ? metadata->GetFileType()
                           : attributes.fileType;
  const int32_t scannerVersion = metadata != nullptr && metadata->GetScannerVersion() >= 0
                                     ? metadata->GetScannerVersion()
                                     : -1;
  // Folders are stored with size 0, whatever the attributes say.
  const int64_t size = attributes.IsFolderForm() ? 0 : attributes.size;
  UpdateFileRow(id, SFileTypeCode(type), attributes.time, size, {}, scannerVersion);
  if (metadata != nullptr)
    ReplaceMetadata(id, *metadata);
  UpdateSearchRow(id, attributes.GetDisplayName(), type, metadata);
  // The caller's copy changes only after the writes have gone through without an exception, and it
  // gets the type that was actually stored, which may come from the metadata.
  stored = attributes;
  stored.fileType = type;
}

// --- Metadata references ---------------------------------------------------------------------

int32_t TFileDatabase::KeptMetadataValueId(const TString& text) {
  const IDatabase* const database = GetDatabase();
  const uint64_t transaction = database != nullptr ? database->GetTransactionNumber() : 0;
  // Ids are remembered for one transaction only. An id from an earlier one may no longer exist,
  // for instance when its insert was rolled back, and a reference to it would point at nothing.
  if (transaction != mValueIdsTransaction) {
    mValueIds.clear();
    mValueIdsTransaction = transaction;
  }
  const auto found = mValueIds.find(text);
  return found == mValueIds.end() ? 0 : found->second;
}

void TFileDatabase::KeepMetadataValueId(const TString& text, int32_t id) {
  // Nothing is remembered under number 0, which also stands for having no database. The number is
  // the one KeptMetadataValueId noted, so that method has to run first, as it does in
  // FindOrInsertMetadataValue.
  if (mValueIdsTransaction != 0)
    mValueIds.emplace(text, id);
}

// Equal texts share one stored value: the text is looked up among the remembered ids, then in the
// database, and only then inserted under a new id. Two files with the same artist thus refer to
// the same id.
int32_t TFileDatabase::FindOrInsertMetadataValue(const TString& text) {
  if (const int32_t kept = KeptMetadataValueId(text); kept != 0)
    return kept;
  int32_t id = 0;
  {
    TScopedDbStatement query(Statement(KFindMetadataValueQuery));
    query->BindText(":value", text);
    if (query->Step()) {
      query->GetInt(0, id);
      KeepMetadataValueId(text, id);
      return id;
    }
  }
  id = NextCounterValue(TString("metavalue"));
  TScopedDbStatement insert(Statement(KInsertMetadataValueStmt));
  insert->BindInt(":id", id).BindText(":value", text);
  insert->Execute();
  KeepMetadataValueId(text, id);
  return id;
}

// The old references are all removed before the new ones go in, so a record without entries leaves
// the file with no metadata.
void TFileDatabase::ReplaceMetadata(int32_t id, const TMetadataRec& record) {
  {
    TScopedDbStatement remove(Statement(KDeleteMetadataRefStmt));
    remove->BindInt(":fileid", id);
    remove->Execute();
  }
  InsertMetadataRefs(id, record);
}

void TFileDatabase::InsertMetadataRefs(int32_t id, const TMetadataRec& record) {
  for (const auto& [key, values] : record.GetEntries()) {
    const TMetadataKeyInfo* info = GetMetadataComponent().FindOrInsertKey(key);
    for (const TMetadatum* value : *values) {
      int32_t valueId = 0;
      // Numbers go directly into the reference, texts by the id of their stored value: the number
      // 5 is stored as 5, a text as whatever id FindOrInsertMetadataValue returns. A key of any
      // other type is stored with 0.
      if (info->type == KMetadataKeyInt || info->type == KMetadataKeyFileId)
        valueId = value->ReadAsNumber();
      else if (info->type == KMetadataKeyString || info->type == KMetadataKeyUid)
        valueId = FindOrInsertMetadataValue(value->ReadAsText());
      TScopedDbStatement insert(Statement(KInsertMetadataRefValueStmt));
      insert->BindInt(":fileid", id).BindInt(":keyid", info->id).BindInt(":valueid", valueId);
      insert->Execute();
    }
  }
}

// Adds to `target` without clearing it, so a caller that wants only the stored values must pass an
// empty record.
void TFileDatabase::ReadMetadata(int32_t id, TMetadataRec& target) {
  TScopedDbStatement query(Statement(KGetMetadataValuesForFileQuery));
  query->BindInt(":fileid", id);
  while (query->Step()) {
    int32_t number = 0;
    TString text;
    TString key;
    TString typeWord;
    query->GetInt(0, number);
    query->GetText(1, text);
    query->GetText(2, key);
    query->GetText(3, typeWord);
    bool valueMissing = false;
    // Every text value a file refers to is stored with the reference: one that is gone is damage.
    if (query->GetBool(4, valueMissing)) {
      RaiseDamaged();
    }
    target.AddStoredValue(number, text, key, typeWord);
  }
}

void TFileDatabase::RaiseDamaged() {
  // The mark is set before the throw, so it remains even if a caller catches the exception and
  // carries on.
  GetDatabase()->MarkCorrupted();
  throw IDatabase::TDatabaseException(KDatabaseCorrupt,
                                      TDatabaseTexts::sErrorCorruptedDatabaseInfo.GetText());
}

// Changes only the record in memory and reports whether anything changed. Removals come before
// additions, so a key that is in both ends up with its added value.
bool TFileDatabase::MergeMetadata(TMetadataRec& target, const TMetadataReadResult& changes) {
  bool changed = false;
  for (const auto& [key, values] : changes.GetRemoved()) {
    // An entry with an empty key asks for the whole record to be cleared.
    if (key.IsEmpty()) {
      changed |= target.Clear();
      continue;
    }
    for (TMetadatum* value : *values) {
      // A "no value" marker drops the key with all its values; any other value removes just
      // itself. With |= the call on the right is made even if `changed` is already true, which ||
      // would skip.
      changed |= value->IsNoValueMarker() ? target.RemoveKey(key) : target.RemoveValue(key, *value);
    }
  }
  for (const auto& [key, values] : changes.GetAdded()) {
    const TMetadataKeyInfo* info = GetMetadataComponent().FindKey(key);
    // A key known to hold a single value has its old value replaced. An unknown key is treated
    // like one with several values and gets the new one added.
    const bool replace = info != nullptr && !info->multiple;
    for (TMetadatum* value : *values) {
      changed |= target.AddValue(key, *value, replace);
    }
  }
  // A scanner version or file type that is present counts as a change even when it equals the
  // current one.
  if (changes.HasScannerVersion()) {
    target.SetScannerVersion(changes.GetScannerVersion());
    changed = true;
  }
  if (changes.HasFileType()) {
    target.SetFileType(changes.GetFileType());
    changed = true;
  }
  return changed;
}

// --- Moving and copying ----------------------------------------------------------------------

bool TFileDatabase::IsAtOrBelow(int32_t id, int32_t ancestorId) {
  std::unordered_set<int32_t> seen;
  while (id > 0 && seen.insert(id).second) {
    if (id == ancestorId)
      return true;
    id = GetParentId(id);
  }
  return false;
}

TFileDatabase::TMoveTarget
TFileDatabase::PrepareTarget(int32_t sourceId, const TFileDbPathRecord& target, bool failIfExists) {
  TMoveTarget result;
  GetPlaceIdOrThrow(sourceId);
  result.existingId = FindPathId(target);
  // The source's own path is refused even when replacing is allowed, because the replaced row
  // would be the source itself. MoveTo deals with that case before it calls here.
  if (result.existingId > 0 && (failIfExists || result.existingId == sourceId)) {
    TException::SThrow(TFileDatabaseTexts::sErrorDestinationFileAlreadyExists,
                       target.GetFullPath());
  }
  // Replacing an ancestor would delete the source with it.
  if (result.existingId > 0 && IsAtOrBelow(sourceId, result.existingId))
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, target.GetFullPath());
  result.oldParentId = GetParentId(sourceId);
  // The target's last component is the new name, whichever form the target path has.
  TFileDbPathRecord parent = target;
  // Folder "/a/b/" gives the new name "b" below "/a/", and "/a/b.txt" gives "b.txt" below "/a/". A
  // volume root has no last component to serve as a name and is refused.
  if (!target.name.IsEmpty()) {
    result.newName = target.name;
  } else {
    if (target.folders.empty())
      TException::SThrow(TDirectoryTexts::sErrorInvalidPath, target.GetFullPath());
    result.newName = target.folders.back();
    parent.folders.pop_back();
  }
  // This may create folder rows, and the check after it can still throw, so the method must run
  // inside the caller's transaction.
  result.newParentId = EnsureFolders(parent, nullptr).first;
  // Below itself the source would become its own ancestor.
  if (IsAtOrBelow(result.newParentId, sourceId))
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, target.GetFullPath());
  return result;
}

int32_t TFileDatabase::MoveTo(int32_t sourceId, const TFileDbPathRecord& target,
                              bool failIfExists) {
  TDbTransactionScope scope(this);
  // A move onto its own path changes nothing.
  if (sourceId > 0 && FindPathId(target) == sourceId) {
    scope.Commit();
    return sourceId;
  }
  const TMoveTarget prepared = PrepareTarget(sourceId, target, failIfExists);
  // The replaced entry goes first, so the target folder never holds two rows of the same name.
  if (prepared.existingId > 0)
    DeleteTree(prepared.existingId);
  {
    TScopedDbStatement rename(Statement(KUpdateFileNameStmt));
    rename->BindText(":newname", prepared.newName).BindInt(":fileid", sourceId);
    rename->Execute();
  }
  // Within the same folder a move is just a new name; ancestors and places stay as they are.
  if (prepared.newParentId != prepared.oldParentId) {
    // The old place must be read before the row gets its new parent, since afterwards the place is
    // looked up again as the new one. MovePlaceBelow needs both to shift the rows beneath the
    // source.
    const int32_t oldPlaceId = GetPlaceIdOrThrow(sourceId);
    {
      TScopedDbStatement reparent(Statement(KUpdateFileParentIdStmt));
      reparent->BindInt(":newparentid", prepared.newParentId).BindInt(":fileid", sourceId);
      reparent->Execute();
    }
    {
      TScopedDbStatement unlink(Statement(KDeleteAncestorBottomRelationStmt));
      unlink->BindInt(":fileid", sourceId);
      unlink->Execute();
    }
    InsertAncestorRelation(sourceId, prepared.newParentId);
    MovePlaceBelow(oldPlaceId, sourceId, GetPlaceIdOrThrow(sourceId));
  }
  // The search row depends on the name, so it is rebuilt even if the parent stayed the same.
  RebuildSearchRow(sourceId, sourceId, prepared.newName);
  scope.Commit();
  return sourceId;
}

// Copies one row with its metadata references and links it below the new parent; children are left
// to CopyRows. The copy gets a fresh id and, for now, the source's name.
int32_t TFileDatabase::CopyRow(int32_t sourceId, int32_t newParentId) {
  const int32_t id = NextCounterValue(TString("file"));
  {
    TScopedDbStatement copy(Statement(KCopyFileIntoQuery));
    copy->BindInt(":newfileid", id)
        .BindInt(":newparentid", newParentId)
        .BindInt(":fileid", sourceId);
    copy->Execute();
  }
  {
    TScopedDbStatement copy(Statement(KCopyMetadataRefIntoQuery));
    copy->BindInt(":newfileid", id).BindInt(":fileid", sourceId);
    copy->Execute();
  }
  InsertAncestorRelation(id, newParentId);
  return id;
}

int32_t TFileDatabase::CopyRows(int32_t sourceId, int32_t newParentId, bool withContents) {
  const int32_t copyId = CopyRow(sourceId, newParentId);
  if (!withContents)
    return copyId;
  // Depth first, children in the order the database gives them; an id met before (a cycle in
  // a damaged file) is not copied again.
  std::unordered_set<int32_t> seen{sourceId};
  std::vector<std::pair<int32_t, int32_t>> pending; // (source, parent of its copy)
  const auto pushChildren = [&](int32_t source, int32_t copy) {
    TBaseTypeList<int32_t> children;
    GetChildren(source, &children);
    std::vector<int32_t> ids;
    for (const auto* child : children)
      ids.push_back(child->Value());
    // The list is used as a stack, so children are pushed in reverse: for 4 and 7 it receives 7,
    // then 4, and 4 is taken off first and finished with all its contents before 7.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      pending.emplace_back(*it, copy);
  };
  pushChildren(sourceId, copyId);
  while (!pending.empty()) {
    // The pair is copied out of the list before pop_back destroys the element.
    const auto [source, parent] = pending.back();
    pending.pop_back();
    if (!seen.insert(source).second)
      continue;
    // The row is copied before its children are queued, since they need the id of the copy as
    // their parent. This only ends because PrepareTarget refuses a target below the source;
    // otherwise the copies would turn up among the children still to be read.
    pushChildren(source, CopyRow(source, parent));
  }
  return copyId;
}

int32_t TFileDatabase::CopyTo(int32_t sourceId, const TFileDbPathRecord& target, bool withContents,
                              bool failIfExists) {
  TDbTransactionScope scope(this);
  const TMoveTarget prepared = PrepareTarget(sourceId, target, failIfExists);
  if (prepared.existingId > 0)
    DeleteTree(prepared.existingId);
  const int32_t copyId = CopyRows(sourceId, prepared.newParentId, withContents);
  // Only the topmost copy takes the target's name; everything below it keeps the names of the
  // source.
  TScopedDbStatement rename(Statement(KUpdateFileNameStmt));
  rename->BindText(":newname", prepared.newName).BindInt(":fileid", copyId);
  rename->Execute();
  scope.Commit();
  return copyId;
}

int32_t TFileDatabase::MoveFile(int32_t id, const TFileDesc& target, bool failIfExists) {
  TFileDbPathRecord record;
  SplitPath(record, target, EntryFileType(target, nullptr));
  return MoveTo(id, record, failIfExists);
}

int32_t TFileDatabase::CopyFile(int32_t id, const TFileDesc& target, bool withContents,
                                bool failIfExists) {
  TFileDbPathRecord record;
  SplitPath(record, target, EntryFileType(target, nullptr));
  return CopyTo(id, record, withContents, failIfExists);
}

// --- Deleting --------------------------------------------------------------------------------

void TFileDatabase::DeleteTree(int32_t id) {
  TDbTransactionScope scope(this);
  {
    // This statement stands apart from the loop because its parameter is called `:ancestorid`. It
    // runs while the `files` and `ancestors` rows of the tree still exist.
    TScopedDbStatement remove(Statement(KDeleteSearchAggregationTreeStmt));
    remove->BindInt(":ancestorid", id);
    remove->Execute();
  }
  for (const TStatementText sql :
       {TStatementText(KDeleteMetadataRefTreeStmt), TStatementText(KDeleteDescendantTreeStmt),
        TStatementText(KDeleteAncestorRelationsForNodeStmt)}) {
    TScopedDbStatement remove(Statement(sql));
    remove->BindInt(":fileid", id);
    remove->Execute();
  }
  scope.Commit();
}

// `asLeaf` selects the statements for a single row. The caller must be sure that the row has no
// children, as this isn't checked here.
void TFileDatabase::DeleteFile(int32_t id, bool asLeaf) {
  TDbTransactionScope scope(this);
  static constexpr TStatementText kLeaf[] = {KDeleteMetadataRefStmt, KDeleteFileStmt,
                                             KDeleteAncestorRelationsForLeafStmt};
  static constexpr TStatementText kTree[] = {KDeleteMetadataRefTreeStmt, KDeleteDescendantTreeStmt,
                                             KDeleteAncestorRelationsForNodeStmt};
  // The choice between the arrays works in a range loop only while both have the same length, so a
  // statement added to one needs a counterpart in the other.
  for (const TStatementText sql : asLeaf ? kLeaf : kTree) {
    TScopedDbStatement remove(Statement(sql));
    remove->BindInt(":fileid", id);
    remove->Execute();
  }
  scope.Commit();
}

void TFileDatabase::DeleteFiles(const std::vector<int32_t>& ids, bool asLeaves) {
  // The outer scope joins the separate deletions into one, so an exception at one id leaves the
  // whole list uncommitted.
  TDbTransactionScope scope(this);
  for (const int32_t id : ids)
    DeleteFile(id, asLeaves);
  scope.Commit();
}

} // namespace kestrix
