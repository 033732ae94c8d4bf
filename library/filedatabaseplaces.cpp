// Places and visibility: the library folders of the file database with their levels, the
// `place_id` of every row kept as the nearest place above it when places come and go, the
// places that are currently unreachable, and the visible and listed bits of rows.
#include <algorithm>
#include <iterator>

#include "core/debugkeys.h"
#include "core/exception.h"
#include "core/log.h"
#include "library/filedatabase.h"
#include "library/filedatabasesql.h"
#include "services/diagnostics.h"

namespace kestrix {

namespace {

// The two lowest bits, 1 and 2. It serves both as the mask bound to the statements and as the
// filter on the bits callers pass in.
constexpr int32_t KVisibilityBits = 3;

// Performance-trace events "B" and "E" of one "ContentBrowser" operation around its lifetime
// (the end only when it returns normally).
class TContentBrowserTrace {
public:
  // There is no destructor that writes the end event, so a method that uses the trace has to call
  // `End` on its normal way out.
  explicit TContentBrowserTrace(const char* name) : mName(name) { Write('B'); }
  void End() { Write('E'); }

private:
  void Write(char phase) {
    if (IsDebugKeyOn("Trace::Perf"))
      TracePerfEvent("ContentBrowser", mName, phase);
  }
  // Only the pointer is kept, so the name has to outlive the trace. The callers pass string
  // literals.
  const char* mName;
};

// The path text split into the names of the rows that store it: the longest top-level row
// name that begins the text and ends at a '/', then the non-empty names after it.
std::vector<TString> SplitPlacePath(const TString& text, const std::vector<TString>& roots) {
  // With the roots "/" and "/a/", the text "/a/b//c" first matches "/" (start 1), then the longer
  // "/a/" (start 3), and gives "/a/", "b", "c".
  std::vector<TString> components;
  int32_t start = 0;
  for (const TString& root : roots) {
    // `start` is never negative, so the length test also rules out an empty root before its last
    // character is read.
    if (root.Length() > start && text.StartsWith(root) &&
        root.At(root.Length() - 1) == GetPathSeparator()) {
      start = root.Length();
      // Replaces a shorter root found earlier instead of adding to it, so the list holds exactly
      // one root, at its front.
      components.assign(1, root);
    }
  }
  // A text that begins with none of the roots gives an empty list, which `InsertUnavailPlace`
  // treats as a path not in the database.
  if (components.empty())
    return components;
  while (start < text.Length()) {
    int32_t end = text.FindChar(GetPathSeparator(), true, start);
    if (end < 0)
      end = text.Length();
    // An empty name comes from a doubled or trailing separator and is left out.
    if (end > start)
      components.push_back(text.SubstringRange(start, end));
    // After the last name `end` is the text's length, so this step moves past it and ends the
    // loop.
    start = end + 1;
  }
  return components;
}

} // namespace

// --- Places ----------------------------------------------------------------------------------

void TFileDatabase::MovePlace(int32_t fromPlaceId, int32_t toPlaceId) {
  TScopedDbStatement update(Statement(KUpdateFilesWithPlaceIdToPlaceIdStmt));
  update->BindInt(":toplaceid", toPlaceId).BindInt(":placeid", fromPlaceId);
  update->Execute();
}

// Expects the table to hold the new folders already, while `oldIds` holds those from before the
// change. It opens no transaction of its own and runs inside the one of `SetLibraryFolders`.
void TFileDatabase::RefreshLibraryFoldersReferences(const std::set<int32_t>& oldIds) {
  TContentBrowserTrace trace("RefreshLibraryFoldersReferences");
  std::set<int32_t> newIds;
  {
    TScopedDbStatement query(Statement(KSqlLoadLibraryFoldersFileIdStmt));
    int32_t id = 0;
    while (query->Step())
      newIds.insert(query->GetInt(0, id));
  }
  std::vector<int32_t> removed;
  // `set_difference` needs sorted ranges, which `std::set` provides. With old ids {4, 7} and new
  // ids {7, 9}, 4 is removed, 9 is added and 7 is left alone.
  std::set_difference(oldIds.begin(), oldIds.end(), newIds.begin(), newIds.end(),
                      std::back_inserter(removed));
  {
    TExceptionModeScope quiet(KExceptionLogNothing);
    for (const int32_t id : removed) {
      // The try block sits inside the loop, so a removed folder whose place cannot be found is
      // logged and the remaining ones are still handled.
      try {
        MovePlace(id, GetPlaceIdOrThrow(id));
      } catch (const TException&) {
        ALogBase::SCurrentLog().Log("LibraryFolders",
                                    TString("Could not update files for place_id ").AppendInt(id));
      }
    }
  }
  std::vector<int32_t> added;
  std::set_difference(newIds.begin(), newIds.end(), oldIds.begin(), oldIds.end(),
                      std::back_inserter(added));
  // Unlike the removals, a failure here is not caught: it leaves the method, and
  // `SetLibraryFolders` does not reach its commit.
  for (const int32_t id : added)
    MovePlaceBelow(GetPlaceIdOrThrow(id), id, id);
  trace.End();
}

std::vector<TLibraryFolderEntry>
TFileDatabase::SetLibraryFolders(const std::vector<TLibraryFolderEntry>& folders) {
  TContentBrowserTrace trace("SetLibraryFolders");
  // The old ids have to be read before the table is emptied; afterwards no removed folder could be
  // recognised.
  std::set<int32_t> oldIds;
  {
    TScopedDbStatement query(Statement(KSqlLoadLibraryFoldersFileIdStmt));
    int32_t id = 0;
    while (query->Step())
      oldIds.insert(query->GetInt(0, id));
  }
  // The delete, the inserts, the levels and the moved place ids belong to one transaction, and the
  // commit is reached only when all of them returned.
  TDbTransactionScope scope(this);
  {
    TScopedDbStatement remove(Statement(KDeleteAllFromLibraryFoldersStmt));
    remove->Execute();
  }
  for (const TLibraryFolderEntry& folder : folders) {
    if (folder.fileId <= 0)
      continue;
    TScopedDbStatement insert(Statement(KInsertLibraryFolderStmt));
    insert->BindInt(":fileid", folder.fileId).BindInt(":kind", folder.folderKind);
    insert->Execute();
  }
  {
    // Runs once after the last insert, so that the levels are worked out over the full set of
    // folders and not over a part of it.
    TScopedDbStatement levels(Statement(KUpdateLibraryFoldersLevelStmt));
    levels->Execute();
  }
  RefreshLibraryFoldersReferences(oldIds);
  scope.Commit();
  trace.End();
  std::vector<TLibraryFolderEntry> roots;
  // The result is read back from the table, so it lists the roots among the folders and not simply
  // what the caller passed in.
  TScopedDbStatement query(Statement(KLoadLibraryRootsStmt));
  while (query->Step()) {
    TLibraryFolderEntry root;
    query->GetInt(0, root.fileId);
    query->GetInt(1, root.folderKind);
    if (root.fileId > 0)
      roots.push_back(root);
  }
  return roots;
}

// Returns 0 when the statement gives no row.
int32_t TFileDatabase::GetPlaceId(int32_t id) {
  TScopedDbStatement query(Statement(KGetPlaceIdStmt));
  query->BindInt(":fileid", id);
  int32_t placeId = 0;
  if (query->Step())
    query->GetInt(0, placeId);
  return placeId;
}

std::vector<int32_t> TFileDatabase::GetPlaceAncestors(int32_t id) {
  TScopedDbStatement query(Statement(KGetPlaceAncestorsStmt));
  query->BindInt(":fileid", id);
  std::vector<int32_t> places;
  int32_t placeId = 0;
  while (query->Step()) {
    // `GetInt` also returns the value it stores, so the row is read and tested in one step. Values
    // of 0 and below are not places and are dropped.
    if (query->GetInt(0, placeId) > 0)
      places.push_back(placeId);
  }
  return places;
}

bool TFileDatabase::IsBelowLibraryRoots(int32_t id) {
  TScopedDbStatement query(Statement(KSqlFileBelowLibraryRoots));
  query->BindInt(":fileid", id);
  int32_t count = 0;
  return query->Step() && query->GetInt(0, count) > 0;
}

bool TFileDatabase::IsBelowReadOnlyLibraryRoots(const TFileDesc& path) {
  const int32_t id = FindFileId(path);
  // A path without a row answers false, so false does not tell a caller that the path is known to
  // be writable.
  if (id <= 0)
    return false;
  TScopedDbStatement query(Statement(KSqlFileBelowReadOnlyLibraryRootsQuery));
  query->BindInt(":fileid", id);
  int32_t count = 0;
  return query->Step() && query->GetInt(0, count) > 0;
}

// --- Unavailable places ----------------------------------------------------------------------

void TFileDatabase::InsertUnavailPlace(const TString& path, const std::vector<TString>& rootNames,
                                       std::set<int32_t>& inserted) {
  // The walk starts at 0, the parent of the top-level rows, and each round looks for the next name
  // below the id found last.
  int32_t id = 0;
  for (const TString& component : SplitPlacePath(path, rootNames)) {
    id = FindFileInFolder(id, component);
    // One name without a row drops the whole path; no parent is entered in its place.
    if (id < 1)
      return;
  }
  // The table refuses a second row of an id (its key's conflict aborts), so each goes in once.
  if (id < 1 || !inserted.insert(id).second)
    return;
  TScopedDbStatement insert(Statement(KInsertUnavailPlaceStmt));
  insert->BindInt(":fileid", id);
  insert->Execute();
}

void TFileDatabase::SetUnavailPlaces(const std::vector<TString>& paths) {
  TContentBrowserTrace trace("SetUnavailPlaces");
  TDbTransactionScope scope(this);
  {
    // The list replaces the stored one, so an empty `paths` leaves no place marked as unavailable.
    TScopedDbStatement remove(Statement(KDeleteAllFromUnavailPlaceStmt));
    remove->Execute();
  }
  std::vector<TString> rootNames;
  TBaseTypeList<int32_t> rootIds;
  // The top-level names are read once, ahead of the loop over the paths, because splitting any
  // path needs all of them.
  GetChildren(0, &rootIds);
  for (const auto* node : rootIds) {
    TScopedDbStatement query(Statement(KSqlGetFileNameByIdQuery));
    query->BindInt(":fileid", node->Value());
    TString name;
    if (query->Step()) {
      query->GetText(0, name);
      rootNames.push_back(name);
    }
  }
  // Shared by all paths of the call, since different texts can lead to one row: "/a/b" and "/a/b/"
  // split into the same names.
  std::set<int32_t> inserted;
  for (const TString& path : paths)
    InsertUnavailPlace(path, rootNames, inserted);
  scope.Commit();
  trace.End();
}

// --- Visibility bits -------------------------------------------------------------------------

void TFileDatabase::SetVisibilityFlags(int32_t folderId, int32_t bits) {
  TDbTransactionScope scope(this);
  // Folder id 0 selects the statement for all files, which is why `:folderid` is bound only for
  // the other one.
  TScopedDbStatement update(Statement(folderId != 0
                                          ? TStatementText(KSetVisibilityFlagsForFilesStmt)
                                          : KSetVisibilityFlagsForAllFilesStmt));
  // Bits outside the mask are cut off: 5 & 3 is 1, so a caller cannot set other flags through this
  // method.
  update->BindInt(":vizflags", KVisibilityBits).BindInt(":newvizflags", bits & KVisibilityBits);
  if (folderId != 0)
    update->BindInt(":folderid", folderId);
  update->Execute();
  scope.Commit();
}

void TFileDatabase::SetDeviceFolderVisibility(const std::vector<TString>& deviceNames,
                                              int32_t bits) {
  TDbTransactionScope scope(this);
  const int32_t keyId = GetMetadataComponent().GetKeyId(KMetadataDeviceFolder);
  {
    // The reset comes before the loop, so devices not named in the list keep the reset state.
    // After the loop it would undo the updates, and with an empty list it is the only change.
    TScopedDbStatement reset(Statement(KResetAllDeviceFolderVisibilityFlagsStmt));
    reset->BindInt(":vizflags", KVisibilityBits).BindInt(":devicefolderkey", keyId);
    reset->Execute();
  }
  for (const TString& name : deviceNames) {
    TScopedDbStatement update(Statement(KSetDeviceFolderVisibilityFlagsForFilesStmt));
    update->BindInt(":vizflags", KVisibilityBits)
        .BindInt(":newvizflags", bits & KVisibilityBits)
        .BindInt(":devicefolderkey", keyId)
        .BindText(":devicename", name);
    update->Execute();
  }
  scope.Commit();
}

void TFileDatabase::HideUnbrowsableFolders() {
  TDbTransactionScope scope(this);
  TScopedDbStatement update(Statement(KSetVisibilityForUnbrowsableFoldersStmt));
  // The statement finds the folders by this metadata key; no folder id or new bits are passed in.
  update->BindInt(":hiddenfolderkeyid",
                  GetMetadataComponent().GetKeyId(KMetadataFolderHiddenInBrowse));
  update->Execute();
  scope.Commit();
}

} // namespace kestrix
