// TFileDatabase: the control's hooks, the components, the upgrade steps and the extensions of the
// connection (collation, mask functions, tokenizer).
#include "library/filedatabase.h"

#include "core/exception.h"
#include "library/filedatabasesql.h"
#include "library/searchtokenizer.h"

namespace kestrix {

// Sets up the connection of the library database and gives SQLite the functions that its browser
// statements call. The constructor hands the components to the control, whose hooks then run the
// scripts, register the statements and tie the id counters to their tables. The SQL functions get
// this object as their context and read its two masks at each call, so a query sees the masks that
// are set while it steps. `Upgrade` and `NoteMetadataKeyInserted` both raise the shared rescan
// flag and leave it raised.
TLocalizedText TFileDatabaseTexts::sErrorDestinationFileAlreadyExists(
    "TFileDatabase", "sErrorDestinationFileAlreadyExists", "");

namespace {

// The plain function pointer lets SQLite's collation call the member comparison of the string.
int CompareLogically(const TString& a, const TString& b) {
  return a.CompareLogical(b);
}

// The pointer must have been stored as a `TFileDatabase*`: a cast from `void*` does not adjust the
// address of a base class pointer.
TFileDatabase& Owner(void* context) {
  return *static_cast<TFileDatabase*>(context);
}

// The mask functions map a stored type code to its row and test the row's bit.
bool MatchesBrowserDefaultMask(void* context, int code) {
  const int32_t row = SFileTypeIndex(code);
  // Folder types pass whatever the mask holds, so a narrow mask still lets through the folders
  // that lead to files.
  return KFolderFileTypes.Contains(row) || Owner(context).GetBrowserDefaultMask().Contains(row);
}

bool MatchesCurrentMask(void* context, int code) {
  const int32_t row = SFileTypeIndex(code);
  // Folder types fail here even while the mask holds every type.
  return !KFolderFileTypes.Contains(row) && Owner(context).GetCurrentMask().Contains(row);
}

bool MatchesAnyFolder(void*, int code) {
  return KFolderFileTypes.Contains(SFileTypeIndex(code));
}

void NoteKeyInserted(void* context, const TString& name) {
  Owner(context).NoteMetadataKeyInserted(name);
}

bool MatchesCurrentMaskSimple(void* context, int code) {
  // Has no special case for folders: a folder type passes when the mask itself contains it.
  return Owner(context).GetCurrentMask().Contains(SFileTypeIndex(code));
}

} // namespace

TFileDatabase::TFileDatabase(bool createFlag, bool journalFlag)
    : TDatabaseControl(createFlag), mMetadata(this, {this, &NoteKeyInserted}), mCleanup(this),
      mSounds(this), mDevices(this), mByFileType(this), mAllResults(this), mMatchFiles(this),
      mM4K(this), mDrums(this), mPlugins(this), mFetchUserFolder(this),
      mOptimizerStats(this), mBrowserDefaultMaskFunction{this, &MatchesBrowserDefaultMask},
      mCurrentMaskFunction{this, &MatchesCurrentMask}, mAnyFolderFunction{this, &MatchesAnyFolder},
      mCurrentMaskSimpleFunction{this, &MatchesCurrentMaskSimple}, mJournalFlag(journalFlag) {
  // A new component member has to be added to this list as well, since the loop below is what
  // makes it known to the control.
  IDatabaseComponent* const components[] = {
      &mMetadata,   &mCleanup, &mSounds, &mDevices, &mByFileType,      &mAllResults,
      &mMatchFiles, &mM4K,     &mDrums,  &mPlugins, &mFetchUserFolder, &mOptimizerStats};
  for (IDatabaseComponent* component : components)
    AddDatabaseComponent(component);
}

bool TFileDatabase::Upgrade(int32_t, int32_t) {
  mRescanNeeded = true;
  return false;
}

void TFileDatabase::OnOpened() {
  IDatabase* const database = GetDatabase();
  // An in-memory SQLite database cannot use WAL, so the flag has no effect there.
  if (database == nullptr || database->IsInMemory() || !mJournalFlag)
    return;
  database->SetJournalMode(IDatabase::KJournalWal);
  // Passes the flag itself, so a connection without the create flag has its automatic checkpoints
  // explicitly left on.
  database->SetAutoCheckpointSuspended(GetCreateFlag());
}

void TFileDatabase::OnOpenCompleted() {
  if (!GetDatabase()->IsInMemory())
    Execute(KFileDbMapSizeSql);
}

// SQLite looks up functions and collations by name when it prepares a statement, so these names
// must match the SQL texts and be registered before a text that uses them is prepared.
void TFileDatabase::RegisterExtensions() {
  IDatabase* const database = GetDatabase();
  database->RegisterCollation(TString("LogicalCollation"), &CompareLogically);
  database->RegisterFunction(TString("file_or_folder_matches_browser_default_mask"),
                             &mBrowserDefaultMaskFunction);
  database->RegisterFunction(TString("file_matches_current_mask"), &mCurrentMaskFunction);
  database->RegisterFunction(TString("matches_any_folder"), &mAnyFolderFunction);
  database->RegisterFunction(TString("file_matches_current_mask_simple"),
                             &mCurrentMaskSimpleFunction);
  database->RegisterTokenizer(TString("KestrixTokenizer"), &SSearchTokenizerModule());
}

void TFileDatabase::CreateSchema() {
  Execute(KFileDbSchemaSql);
}

// Temporary objects belong to one SQLite connection and vanish with it, so they are created apart
// from the stored schema.
void TFileDatabase::CreateTempObjects() {
  Execute(KCreateRootsViewSql);
  Execute(KCreateUnavailPlacesSql.text);
}

void TFileDatabase::RegisterStatements() {
  for (const TNamedStatement& statement : KFileDbStatements)
    RegisterStatement(statement);
  // These three are registered besides the loop; `Statement` throws for a text without a
  // registration.
  RegisterStatement({"KCountSearchMatchesQuery", KCountSearchMatchesQuery});
  RegisterStatement({"KInsertFileWithSearchRowStmt", KInsertFileWithSearchRowStmt});
  RegisterStatement({"KInsertNewFileAncestorsStmt", KInsertNewFileAncestorsStmt});
}

// The names tie each counter to its table in `ResetCounters`, so both methods must use the same
// ones.
void TFileDatabase::CreateCounters() {
  CreateCounter(TString("file"), 1);
  CreateCounter(TString("metavalue"), 1);
  CreateCounter(TString("vfolder"), 1);
}

void TFileDatabase::ResetCounters() {
  ResetCounterFromTable(TString("file"), "files", "file_id");
  ResetCounterFromTable(TString("metavalue"), "metadata_values", "id");
  ResetCounterFromTable(TString("vfolder"), "vfolders", "vfolder_id");
}

// Runs a single step: going from 23 to 26 takes the calls 24, 25 and 26 in turn. Raising
// `KSchemaVersion` needs a further case here.
void TFileDatabase::UpgradeFileDbTo(int32_t version) {
  switch (version) {
  case 20:
    return Execute(KUpgradeFileDbTo20Sql);
  case 21:
    return Execute(KUpgradeFileDbTo21Sql);
  case 22:
    return Execute(KUpgradeFileDbTo22Sql);
  case 23:
    return Execute(KUpgradeFileDbTo23Sql);
  case 24:
    // This step has two scripts, with the indexes in the second.
    Execute(KUpgradeFileDbTo24Sql);
    return Execute(KUpgradeFileDbTo24IndexesSql);
  case 25:
    return Execute(KUpgradeFileDbTo25Sql);
  case 26:
    return Execute(KUpgradeFileDbTo26Sql);
  default:
    throw TException(TLocalizedText("No upgrade step to this version"));
  }
}

void TFileDatabase::SUpgradeFileDb(void* context, int32_t version) {
  Owner(context).UpgradeFileDbTo(version);
}

void TFileDatabase::NoteMetadataKeyInserted(const TString& name) {
  if (name == "patch-file" || name == "device-name" || name == "device-id")
    mRescanNeeded = true;
}

bool TFileDatabase::IsDatabaseCorrupted() const {
  const IDatabase* const database = GetDatabase();
  // A missing connection counts as corrupted, so callers need no null test of their own.
  return database == nullptr || database->IsCorrupted();
}

} // namespace kestrix
