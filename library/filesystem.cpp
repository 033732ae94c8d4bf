// The process-wide library file system.
#include "library/filesystem.h"

#include <climits>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "database/database.h"
#include "database/databaseerror.h"
#include "database/statement.h"
#include "library/filedatabase.h"
#include "library/folderinfo.h"

namespace kestrix {

namespace {

TPtr<TFileSystem>& Instance() {
  static TPtr<TFileSystem> instance;
  return instance;
}

// The first and last version the upgrade path reaches by running the database's scripts.
constexpr int32_t KFirstScriptedVersion = 20;
constexpr int32_t KLastScriptedVersion = 26;
// Reached only by making the database anew.
constexpr int32_t KRecreatedVersion = 19;

// The first answer of a check statement: "ok" for a sound file.
TString FirstCheckAnswer(IDatabase& check, const char* sql) {
  TString answer;
  TFinalizingDbStatement query(check, sql);
  if (query->Step())
    query->GetText(0, answer);
  return answer;
}

// The functions of the check connection (IDatabase::RegisterValueDigest, RegisterKeyOrderCount).
constexpr char KDigestFunction[] = "kestrix_value_digest";
constexpr char KKeyOrderFunction[] = "kestrix_key_order";

// An SQL name in double quotes, for the names read from the file's schema.
std::string QuotedName(const TString& name) {
  std::string quoted = "\"";
  for (const char c : name.ToUtf8StdString()) {
    quoted += c;
    if (c == '"')
      quoted += '"';
  }
  return quoted + '"';
}

// An index of a table, with the digest of one of its entries (its row id and its columns) and
// the count of its entries out of key order.
struct TIndexOfTable {
  TString table;
  TString index;
  std::string digest;
  std::string keyOrder;
};

// The key-order letter of an index column (database/keyorder.h), or 0 for a collation that the
// count cannot compare by.
char KeyOrderLetter(const TString& collation, bool descending) {
  const auto is = [&collation](const char* known) {
    return collation.EqualsNoCase(TString(known));
  };
  const char letter = is("BINARY") ? 'b' : is("NOCASE") ? 'n' : is("RTRIM") ? 'r' : 0;
  return descending && letter != 0 ? static_cast<char>(letter - 'a' + 'A') : letter;
}

// Fills the index's digest and key-order expressions from its key columns. The key is the
// columns, then the row id; an expression column or a collation the count cannot compare by
// ends the compared key there, as a prefix that must not descend.
void DescribeIndexEntries(IDatabase& check, const std::string& encoding, TIndexOfTable& index) {
  TFinalizingDbStatement columns(check,
                                 "SELECT cid, name, desc, coll FROM pragma_index_xinfo(:index) "
                                 "WHERE key = 1 ORDER BY seqno");
  columns->BindText(":index", index.index);
  std::string digested = "rowid";
  std::string letters;
  std::string compared;
  bool whole = true;
  while (columns->Step()) {
    int64_t column = 0;
    int64_t descending = 0;
    TString name;
    TString collation;
    columns->GetInt64(0, column);
    columns->GetText(1, name);
    columns->GetInt64(2, descending);
    columns->GetText(3, collation);
    if (column < 0) {
      whole = false;
      continue;
    }
    digested += ", " + QuotedName(name);
    const char letter = KeyOrderLetter(collation, descending != 0);
    whole = whole && letter != 0;
    if (whole) {
      letters += letter;
      compared += ", " + QuotedName(name);
    }
  }
  if (whole) {
    letters += 'b';
    compared += ", rowid";
  }
  index.digest = std::string(KDigestFunction) + "(" + digested + ")";
  index.keyOrder = std::string(KKeyOrderFunction) + "('" + encoding + "', '" + letters + "', " +
                   (whole ? "1" : "0") + compared + ")";
}

// Every index of the library's tables that the check can compare with its table: those of the
// tables with row ids (the library's own tables and the full-text search's), each over the whole
// table (none of them has a WHERE clause), in the order of their tables.
std::vector<TIndexOfTable> IndexesOfTables(IDatabase& check) {
  std::vector<TIndexOfTable> indexes;
  {
    TFinalizingDbStatement list(
        check, "SELECT t.name, l.name FROM pragma_table_list AS t, pragma_index_list(t.name) AS l "
               "WHERE t.schema = 'main' AND t.type IN ('table', 'shadow') AND t.wr = 0 AND "
               "l.partial = 0 ORDER BY t.name, l.name");
    while (list->Step()) {
      TIndexOfTable index;
      list->GetText(0, index.table);
      list->GetText(1, index.index);
      indexes.push_back(index);
    }
  }
  const std::string encoding = FirstCheckAnswer(check, "PRAGMA encoding").ToUtf8StdString();
  for (TIndexOfTable& index : indexes)
    DescribeIndexEntries(check, encoding, index);
  return indexes;
}

// The count and the sum of the digests of the rows that a statement reads.
struct TRowsDigest {
  int64_t count = 0;
  int64_t sum = 0;
  bool operator==(const TRowsDigest&) const = default;
};

// Whether the index, read once in its own order, holds its entries in key order and one entry
// for each row of its table with the row's row id and values: the count and the digest sum of the
// entries against `byTable`, those of the rows.
bool IndexMatchesItsTable(IDatabase& check, const std::string& table, const TIndexOfTable& index,
                          const TRowsDigest& byTable) {
  TFinalizingDbStatement entries(check,
                                 ("SELECT count(*), sum(" + index.digest + "), " + index.keyOrder +
                                  " FROM " + table + " INDEXED BY " + QuotedName(index.index))
                                     .c_str());
  if (!entries->Step())
    return false;
  TRowsDigest byIndex;
  int64_t outOfOrder = 0;
  entries->GetInt64(0, byIndex.count);
  entries->GetInt64(1, byIndex.sum);
  entries->GetInt64(2, outOfOrder);
  return byIndex == byTable && outOfOrder == 0;
}

// Whether every index holds its entries in key order, one for each row of its table, with the
// row's row id and values: each index is read once, in its own order, against the count and the
// digest sum of the rows, read from the table alone (one pass over each table for all its
// indexes).
bool IndexesMatchTheirTables(IDatabase& check) {
  check.RegisterValueDigest(TString(KDigestFunction));
  check.RegisterKeyOrderCount(TString(KKeyOrderFunction));
  const std::vector<TIndexOfTable> indexes = IndexesOfTables(check);
  for (size_t first = 0; first < indexes.size();) {
    size_t end = first;
    std::string sums;
    while (end < indexes.size() && indexes[end].table == indexes[first].table)
      sums += ", sum(" + indexes[end++].digest + ")";
    const std::string table = QuotedName(indexes[first].table);
    TFinalizingDbStatement rows(
        check, ("SELECT count(*)" + sums + " FROM " + table + " NOT INDEXED").c_str());
    if (!rows->Step())
      return false;
    TRowsDigest byTable;
    rows->GetInt64(0, byTable.count);
    for (size_t i = first; i < end; ++i) {
      rows->GetInt64(static_cast<int32_t>(i - first + 1), byTable.sum);
      if (!IndexMatchesItsTable(check, table, indexes[i], byTable))
        return false;
    }
    first = end;
  }
  return true;
}

// Whether the library shows no damage that a write could build on. SQLite's quick check reads
// every page once and checks each b-tree's own structure, but does not compare tables with their
// indexes nor look at the order of the keys inside an index's pages; and a row missing from an
// index, listed there under another row id or other values, or behind entries out of order, is
// met by no later statement that looks rows up through that index: the look-up finds nothing
// and the write goes on as if the row were not there (a metadata value or a file stored a second
// time, a file's old metadata left beside its new). Every table of the library is written through
// such look-ups, so an open that may write compares every index with its table too, reading each
// index once in its own order. Both are linear passes over the file, where the full integrity
// check looks every row up in every index.
bool PassesChecksBeforeWriting(IDatabase& check) {
  return FirstCheckAnswer(check, "PRAGMA quick_check(1)") == TString("ok") &&
         IndexesMatchTheirTables(check);
}

// Marks the stored library at `path` damaged (the marker beside it) when the checks find damage,
// so that an open with the create flag keeps it aside instead of writing into it. The checks run
// on a read-only connection that writes nothing. A check that fails for another reason (a busy
// or unreadable file, an entry that is not a regular file, which the connection refuses before
// SQLite could wait on it) marks nothing: the open meets that itself and fails with the reason.
void MarkStoredLibraryWhenDamaged(const TFileDesc& path) {
  if (!path.Folder().IsValid() || !path.Exists() || IsDatabaseFolderMarkedCorrupt(path.Folder()))
    return;
  // A library this process may not write is refused by the open: the check, whose connection
  // would make the missing companions, leaves it untouched.
  if (!DescribeDatabaseWriteRefusal(path).IsEmpty())
    return;
  const TPtr<IDatabase> check = SNewDatabase();
  check->SetFilePath(path);
  // Read-only, the connection reads the file in the journal mode it was left in, whatever the
  // open is going to set.
  check->SetReadOnly(true);
  try {
    check->Open();
    if (!PassesChecksBeforeWriting(*check))
      check->MarkCorrupted();
  } catch (const IDatabase::TDatabaseException& exception) {
    if (exception.IsCorrupt())
      check->MarkCorrupted();
  } catch (const TException&) {
  }
  check->Close();
}

// The empty description of a path nobody knows.
TAttrFileDesc EmptyDescription() {
  return TAttrFileDesc();
}

// Describes the path from the disk; false (description untouched) when a file's size and time
// cannot be read.
bool DescribeFromDisk(const TFileDesc& path, TAttrFileDesc& attributes) {
  if (path.IsFolderForm()) {
    attributes = TAttrFileDesc(path, 0, -1, GetFolderKind(path), false);
    return true;
  }
  int64_t size = -1;
  int32_t time = 0;
  if (!path.GetSizeAndTime(&size, &time))
    return false;
  attributes = TAttrFileDesc(path, time, size, path.GetFileType(), false);
  return true;
}

// The stats trigger logs on its own channel.
void LogOptimize(const TString& line) {
  ALogBase::SCurrentLog().Log("OptimizeDB", line);
}

} // namespace

std::vector<TString> GetFileDatabaseFileSetNames() {
  static const std::vector<TString> names = [] {
    const TString name = GetFileDatabaseFileName();
    return std::vector<TString>{name, name + "-shm", name + "-wal", name + "-journal"};
  }();
  return names;
}

// --- TFileSystem -------------------------------------------------------------------------------

TFileSystem* TFileSystem::SGet() {
  TPtr<TFileSystem>& instance = Instance();
  if (!instance) {
    instance = new LFileSystem;
  }
  return instance.Get();
}

TFileSystem* TFileSystem::SPeek() {
  return Instance().Get();
}

void TFileSystem::SSet(TFileSystem* fileSystem) {
  Instance() = fileSystem;
}

// --- TLFileSystemDbStatsTrigger ----------------------------------------------------------------

void TLFileSystemDbStatsTrigger::TObserver::OnFileRemoved(int32_t, const TString&, bool) {
  mTrigger->CountChanges(1);
}

void TLFileSystemDbStatsTrigger::TObserver::OnFileAdded(int32_t, bool) {
  mTrigger->CountChanges(1);
}

void TLFileSystemDbStatsTrigger::TObserver::OnMetadataChanged(int32_t, const TMetadataReadResult&) {
  mTrigger->CountChanges(1);
}

TLFileSystemDbStatsTrigger::TLFileSystemDbStatsTrigger(TFileDatabase* database,
                                                       int32_t triggerValue, float staleFactor)
    : mTriggerValue(triggerValue), mStaleFactor(staleFactor), mDatabase(database),
      mObserver(new TObserver(this)) {}

TLFileSystemDbStatsTrigger::~TLFileSystemDbStatsTrigger() {
  mObserver.Release();
  mDatabase.Release();
}

void TLFileSystemDbStatsTrigger::CountChanges(int32_t count) {
  int32_t sum = 0;
  if (__builtin_add_overflow(mChangeCount, count, &sum))
    sum = count > 0 ? INT32_MAX : INT32_MIN;
  mChangeCount = sum;
  if (mChangeCount <= mTriggerValue)
    return;
  mChangeCount = 0;
  // The check runs inside the fan-out of a file event that has already happened: a failure
  // must not keep the event from later observers nor turn the operation into a failure.
  try {
    CheckStatistics();
  } catch (const TException& exception) {
    LogOptimize(exception.GetMessage());
  }
}

void TLFileSystemDbStatsTrigger::CheckStatistics() {
  LogOptimize(SFormat("Checking whether we should optimize the database. Trigger value: $1, "
                      "Stale factor: $2")
                  .AddIntArgument(mTriggerValue)
                  .AddStringArgument(TString::FromDouble(mStaleFactor))
                  .ToString());
  if (!mDatabase->GetOptimizerStatsComponent().AreStatisticsStale(mStaleFactor))
    return;
  LogOptimize(TString("Optimizing the database."));
  mDatabase->Analyze();
}

// --- LFileSystem: life ---------------------------------------------------------------------------

LFileSystem::LFileSystem()
    : mNotifications(new TFileSystemNotifications), mSliceRegistry(new TNoopLibrarySliceRegistry) {}

LFileSystem::LFileSystem(TFileDatabase* database) : LFileSystem() {
  mDatabase = database;
  BuildUpgradePath();
}

LFileSystem::~LFileSystem() = default;

LFileSystem* LFileSystem::SNewSharingDatabase(LFileSystem& other) {
  return new LFileSystem(other.GetCurrentDatabase());
}

void LFileSystem::NotifyWeakReferences() {
  mDatabase.Release();
  TFileSystem::NotifyWeakReferences();
}

// --- LFileSystem: opening ------------------------------------------------------------------------

void LFileSystem::BuildUpgradePath() {
  // Built for the database being opened: steps of an earlier database would refer to one that
  // has been released.
  mUpgradePath = TDbUpgradePath();
  if (!mDatabase)
    return;
  mUpgradePath.AddStep(new TDbVersionTranslatorRecreateDb(mDatabase.Get()), KRecreatedVersion);
  for (int32_t version = KFirstScriptedVersion; version <= KLastScriptedVersion; ++version) {
    mUpgradePath.AddStep(new TCallbackVersionTranslator(
                             mDatabase.Get(), {mDatabase.Get(), &TFileDatabase::SUpgradeFileDb}),
                         version);
  }
}

bool LFileSystem::SUpgradeCallback(void* context, int32_t fromVersion, int32_t toVersion) {
  auto* const self = static_cast<LFileSystem*>(context);
  const TDbSelectedUpgradePath selection = self->mUpgradePath.Select(fromVersion, toVersion);
  try {
    if (TDbUpgradePath::IsValid(selection) && TDbUpgradePath::Run(selection))
      return true;
  } catch (const IDatabase::TDatabaseException& exception) {
    // A step that could not read or write the file says nothing of the library: the open fails
    // and the stored library stays as it is. Any other failing step is a failed upgrade.
    if (exception.IsAccessFailure())
      throw;
  } catch (const TException&) {
  }
  return self->mDatabase->Upgrade(fromVersion, toVersion);
}

void LFileSystem::PrepareOpen(bool createFlag, bool journalFlag) {
  mDatabaseCorrupt = false;
  mDatabase = new TFileDatabase(createFlag, journalFlag);
  BuildUpgradePath();
  mDatabase->SetTraceSql(ShouldLogDatabaseSql(TString("FileSystem")));
}

void LFileSystem::OpenFailed(const TException& exception) {
  const auto* const databaseError = dynamic_cast<const IDatabase::TDatabaseException*>(&exception);
  if (databaseError != nullptr && databaseError->IsCorrupt())
    mDatabaseCorrupt = true;
  mDatabase.Release();
  mUpgradePath = TDbUpgradePath();
}

void LFileSystem::Open(const TFileDesc& path, bool createFlag, bool journalFlag,
                       int32_t triggerValue, int32_t staleFactorPercent) {
  // The create flag lets the open write into the stored file: it must be known sound first.
  if (createFlag)
    MarkStoredLibraryWhenDamaged(path);
  PrepareOpen(createFlag, journalFlag);
  try {
    mDatabase->Open(path, {this, &SUpgradeCallback});
  } catch (const TException& exception) {
    OpenFailed(exception);
    throw;
  }
  // The stored file could not be opened and was replaced by an empty database (kept aside).
  mDatabaseCorrupt = mDatabase->WasStoredFileUnusable();
  if (createFlag)
    return;
  // An earlier trigger's observer leaves the hub's weak list when the trigger releases it.
  const float staleFactor = static_cast<float>(staleFactorPercent) * 0.01f;
  mStatsTrigger = new TLFileSystemDbStatsTrigger(mDatabase.Get(), triggerValue, staleFactor);
  AddObserver(mStatsTrigger->GetObserver());
}

void LFileSystem::OpenInMemory() {
  PrepareOpen(true, false);
  try {
    mDatabase->OpenInMemory();
  } catch (const TException& exception) {
    OpenFailed(exception);
    throw;
  }
}

void LFileSystem::Shutdown() {
  if (mStatsTrigger) {
    RemoveObserver(mStatsTrigger->GetObserver());
    mStatsTrigger.Release();
  }
  if (mDatabase)
    mDatabase->CleanupOnShutdown();
}

// --- LFileSystem: the database -------------------------------------------------------------------

TFileDatabase* LFileSystem::GetCurrentDatabase() const {
  if (!mDatabase || mDatabase->IsDatabaseCorrupted())
    return nullptr;
  return mDatabase.Get();
}

IDatabase* LFileSystem::GetCurrentConnection() const {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetDatabase() : nullptr;
}

void LFileSystem::GetFileInfo(const TFileDesc& path, TPtr<TMetadataRec>* metadata,
                              TAttrFileDesc* attributes, int32_t* fileId) {
  if (attributes != nullptr)
    *attributes = EmptyDescription();
  if (fileId != nullptr)
    *fileId = 0;
  if (!path.Exists())
    return;
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    const TAttrFileDesc stored = database->GetFileByPath(path, metadata, fileId);
    if (stored.Folder().IsValid()) {
      if (attributes != nullptr)
        *attributes = stored;
      return;
    }
  }
  if (attributes != nullptr)
    DescribeFromDisk(path, *attributes);
}

TPtr<TMetadataRec> LFileSystem::GetMetadataWithKey(const TFileDesc& path, const TString& key) {
  TPtr<TMetadataRec> record;
  GetFileInfo(path, &record, nullptr, nullptr);
  if (record && !record->HasKey(key))
    record.Release();
  return record;
}

bool LFileSystem::GetMetadataInt(const TFileDesc& path, const TString& key, int32_t& value) {
  const TPtr<TMetadataRec> record = GetMetadataWithKey(path, key);
  if (!record)
    return false;
  const TMetadatum* const first = record->GetFirstValue(key);
  value = first != nullptr ? first->ReadAsNumber() : 0;
  return true;
}

bool LFileSystem::GetMetadataString(const TFileDesc& path, const TString& key, TString& value) {
  const TPtr<TMetadataRec> record = GetMetadataWithKey(path, key);
  if (!record)
    return false;
  const TMetadatum* const first = record->GetFirstValue(key);
  value = first != nullptr ? first->ReadAsText() : TString();
  return true;
}

int32_t LFileSystem::GetSchemaVersion() {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetSchemaVersion() : -1;
}

bool LFileSystem::IsRescanNeeded() {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr && database->IsRescanNeeded();
}

int32_t LFileSystem::GetFileId(const TFileDesc& path) {
  const TDirectory& folder = path.Folder();
  if (!folder.IsValid() || folder.IsDesktopRoot())
    return 0;
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->FindFileId(path) : 0;
}

TAttrFileDesc LFileSystem::GetFileById(int32_t fileId) {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetFileById(fileId) : EmptyDescription();
}

int32_t LFileSystem::GetParentId(int32_t fileId) {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetParentId(fileId) : 0;
}

std::vector<TFileData> LFileSystem::GetChildren(int32_t folderId, const TString& pattern,
                                                const TDeviceTypeFilter& filter,
                                                TFileTypeSet fileTypes) {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr)
    return {};
  return database->GetMatchFilesComponent().GetChildren(folderId, pattern, filter, fileTypes);
}

std::vector<TFileData> LFileSystem::GetChildrenExceptEmptyFolders(int32_t folderId,
                                                                  const TString& pattern,
                                                                  const TDeviceTypeFilter& filter,
                                                                  TFileTypeSet fileTypes) {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr)
    return {};
  return database->GetMatchFilesComponent().GetChildrenExceptEmptyFolders(folderId, pattern, filter,
                                                                          fileTypes);
}

std::vector<int32_t> LFileSystem::GetPackChildren(const TString& pattern,
                                                  const TDeviceTypeFilter& filter,
                                                  TFileTypeSet fileTypes) {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr)
    return {};
  return database->GetMatchFilesComponent().GetPackChildren(pattern, filter, fileTypes);
}

bool LFileSystem::SelfOrAncestorMatchesSearch(int32_t rootId, int32_t fileId,
                                              const TString& searchText) {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr &&
         database->GetMatchFilesComponent().SelfOrAncestorMatchesSearch(rootId, fileId, searchText);
}

std::vector<int32_t> LFileSystem::GetPlaceAncestors(int32_t fileId) {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetPlaceAncestors(fileId) : std::vector<int32_t>();
}

bool LFileSystem::IsBelowLibraryRoots(int32_t fileId) {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr && database->IsBelowLibraryRoots(fileId);
}

void LFileSystem::AnalyzeDatabase() {
  if (TFileDatabase* const database = GetCurrentDatabase())
    database->Analyze();
}

void LFileSystem::RegenerateOptimizerStats() {
  if (TFileDatabase* const database = GetCurrentDatabase())
    database->GetOptimizerStatsComponent().EnsureStatistics();
}

bool LFileSystem::HasOptimizerStats() {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr && database->GetOptimizerStatsComponent().AreStatisticsReady();
}

// --- LFileSystem: interfaces ---------------------------------------------------------------------

TInterfaceRef<IFileSystemUpdate> LFileSystem::GetUpdateInterface() {
  return {this, this};
}

TInterfaceRef<IFolderProperties> LFileSystem::GetFolderPropertiesInterface() {
  return {this, this};
}

TInterfaceRef<NFileSystemLibrary::ILibrary> LFileSystem::GetLibraryInterface() {
  return TInterfaceRef<NFileSystemLibrary::ILibrary>(this);
}

TInterfaceRef<IFileSystemVisibility> LFileSystem::GetVisibilityInterface() {
  return {this, this};
}

TInterfaceRef<IFileSystemRescan> LFileSystem::GetRescanInterface() {
  return {this, this};
}

TInterfaceRef<ILibrarySliceRegistry> LFileSystem::GetLibrarySliceRegistry() {
  return mSliceRegistry;
}

void LFileSystem::SetLibrarySliceRegistry(const TInterfaceRef<ILibrarySliceRegistry>& registry) {
  mSliceRegistry = registry;
}

void LFileSystem::SetAsyncFileRegister(const TInterfaceRef<IAsyncFileRegister>& fileRegister) {
  mAsyncFileRegister.Set(dynamic_cast<TForgetable*>(fileRegister.Get()));
}

IAsyncFileRegister* LFileSystem::GetAsyncFileRegister() const {
  return dynamic_cast<IAsyncFileRegister*>(mAsyncFileRegister.Get());
}

// --- LFileSystem: notifications ------------------------------------------------------------------

void LFileSystem::SetOsVolumeChangesNotifier(
    const TInterfaceRef<IOsVolumeChangesNotifier>& notifier) {
  mVolumeChangesNotifier = notifier;
  if (mVolumeChangesNotifier) {
    mVolumeChangesNotifier->SetObserver(
        TInterfaceRef<IOsVolumeChangesObserver>(mNotifications.Get()));
  }
}

void LFileSystem::AddObserver(TFileSystemObserver* observer) {
  mNotifications->AddObserver(observer);
}

void LFileSystem::RemoveObserver(TFileSystemObserver* observer) {
  mNotifications->RemoveObserver(observer);
}

void LFileSystem::NotifyRefreshAll() {
  mNotifications->NotifyRefreshAll();
}

void LFileSystem::NotifyRemoved(int32_t fileId, const TString& fullPath, bool isFolder,
                                bool belowLibrary) {
  mNotifications->NotifyRemoved(fileId, fullPath, isFolder, belowLibrary);
}

void LFileSystem::NotifyChanged(int32_t fileId, const TFileDesc& path, bool isRename) {
  if (fileId <= 0)
    fileId = GetFileId(path);
  mNotifications->NotifyChanged(fileId, isRename, IsBelowLibraryRoots(fileId));
}

void LFileSystem::NotifyMetadataChanged(int32_t fileId, const TMetadataReadResult& changes) {
  mNotifications->NotifyMetadataChanged(fileId, changes, IsBelowLibraryRoots(fileId));
}

void LFileSystem::BeginBatch() {
  mNotifications->BeginBatch();
}

void LFileSystem::EndBatch() {
  mNotifications->EndBatch();
}

} // namespace kestrix
