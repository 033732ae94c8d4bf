// LFileSystem as `NFileSystemLibrary::ILibrary` (library/filesystemlibrary.h), the content
// browser's questions: each operation forwards to the current file database or one of its label
// components, or answers its neutral result without one.
#include "core/exception.h"
#include "library/filesystem.h"

namespace kestrix {
namespace {

// The call's result on the current database; the neutral result without one.
template <class Result, class Call>
Result Forward(const LFileSystem& fileSystem, Call call, Result neutral = Result()) {
  // The database is asked for afresh on each call and kept in a local, so the null test and the
  // call see the same pointer. Nothing is cached between operations: once the file system has
  // another current database, the next question goes to that one.
  TFileDatabase* const database = fileSystem.GetCurrentDatabase();
  // The call runs before `Forward` returns, which is why the lambdas below may capture their
  // arguments by reference. `Result` can't be deduced from a default argument, so callers that
  // give no `neutral` name the type; its default is then an empty vector or string, false or 0. An
  // exception thrown by the call passes through to the caller.
  return database != nullptr ? call(*database) : neutral;
}

} // namespace

std::vector<TLibraryFolderEntry>
LFileSystem::SetLibraryFolders(const std::vector<TLibraryFolderEntry>& folders) {
  // Without a database the answer is an empty list even when `folders` has entries, and the
  // folders are not kept here for a database that becomes current later.
  return Forward<std::vector<TLibraryFolderEntry>>(
      *this, [&](TFileDatabase& db) { return db.SetLibraryFolders(folders); });
}

void LFileSystem::SetUnavailPlaces(const std::vector<TString>& paths) {
  // `Forward` can't serve an operation that answers nothing, because its `neutral` parameter would
  // have type void; hence the direct test. Without a database the paths are dropped.
  if (TFileDatabase* const database = GetCurrentDatabase())
    database->SetUnavailPlaces(paths);
}

std::vector<TFileDesc> LFileSystem::FindFilesByName(const TString& name, int32_t ancestorId) {
  return Forward<std::vector<TFileDesc>>(*this, [&](TFileDatabase& db) {
    // The result needs a name of its own, since both iterators of the conversion below must come
    // from one vector; asking the database twice would pair iterators of two different ones.
    const std::vector<TAttrFileDesc> found = db.FindFilesByName(name, ancestorId);
    // Builds one `TFileDesc` from each `TAttrFileDesc` found, in the same order and with
    // duplicates kept.
    return std::vector<TFileDesc>(found.begin(), found.end());
  });
}

bool LFileSystem::IsBelowReadOnlyLibraryRoots(const TFileDesc& path) {
  // False also stands for "no database", so a caller can't take it as proof that the path is
  // writable.
  return Forward<bool>(*this,
                       [&](TFileDatabase& db) { return db.IsBelowReadOnlyLibraryRoots(path); });
}

std::vector<TString> LFileSystem::FindSoundsTagFolders(const TString& pattern,
                                                       const TDeviceTypeFilter& filter) {
  return Forward<std::vector<TString>>(*this, [&](TFileDatabase& db) {
    return db.GetSoundsComponent().FindSoundsTagFolders(pattern, filter);
  });
}

std::vector<TFileData> LFileSystem::FindSoundsFilesForTagFolder(const TString& vfolderName,
                                                                const TString& pattern,
                                                                TFileTypeSet fileTypes) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    // `vfolderName` and `pattern` have the same type, so swapping them would still compile; the
    // order has to match the component's.
    return db.GetSoundsComponent().FindSoundsFilesForTagFolder(vfolderName, pattern, fileTypes);
  });
}

std::vector<TString> LFileSystem::CountM4KTagFolders(const TString& pattern,
                                                     const TDeviceTypeFilter& filter) {
  // Despite the "Count" in its name, the operation answers strings, not a number.
  return Forward<std::vector<TString>>(*this, [&](TFileDatabase& db) {
    return db.GetM4KComponent().CountM4KTagFolders(pattern, filter);
  });
}

std::vector<TFileData> LFileSystem::GetM4KPresets(int32_t patchFileId, const TString& pattern) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetM4KComponent().GetM4KPresets(patchFileId, pattern);
  });
}

std::vector<TFileData> LFileSystem::GetM4KDevicesOrPatches(const TString& maxKind,
                                                           const TString& pattern,
                                                           bool bareDevices) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetM4KComponent().GetM4KDevicesOrPatches(maxKind, pattern, bareDevices);
  });
}

TPatchReference LFileSystem::GetMetadataValueOfFile(int32_t fileId) {
  // The value is a patch reference, so the question goes to the M4K component; without a database
  // the answer is a default-constructed `TPatchReference`.
  return Forward<TPatchReference>(*this, [&](TFileDatabase& db) {
    return db.GetM4KComponent().GetMetadataValueOfFile(fileId);
  });
}

std::vector<TString> LFileSystem::GetPresetFoldersForDevice(int32_t groupId,
                                                            const TString& deviceName,
                                                            const TString& pattern) {
  return Forward<std::vector<TString>>(*this, [&](TFileDatabase& db) {
    return db.GetDevicesComponent().GetPresetFoldersForDevice(groupId, deviceName, pattern);
  });
}

std::vector<TFileData> LFileSystem::GetDevices(int32_t groupId, const TString& deviceType,
                                               const TString& pattern,
                                               const TDeviceTypeFilter& filter) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetDevicesComponent().GetDevices(groupId, deviceType, pattern, filter);
  });
}

std::vector<TFileData> LFileSystem::GetPresetsForDevice(int32_t groupId, const TString& deviceName,
                                                        const TString& vfolderName,
                                                        const TString& pattern) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    // Three strings follow the group id. Their order is device name, virtual folder name, pattern,
    // and the compiler would not notice two of them exchanged.
    return db.GetDevicesComponent().GetPresetsForDevice(groupId, deviceName, vfolderName, pattern);
  });
}

TString LFileSystem::GetDeviceClassNameForDeviceFolder(int32_t folderId) {
  // An empty string is the answer without a database.
  return Forward<TString>(*this, [&](TFileDatabase& db) {
    return db.GetDevicesComponent().GetDeviceClassNameForDeviceFolder(folderId);
  });
}

std::vector<TFileData> LFileSystem::GetPresetsForDeviceFolder(const TString& deviceName,
                                                              const TString& pattern) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetDevicesComponent().GetPresetsForDeviceFolder(deviceName, pattern);
  });
}

bool LFileSystem::GetOtherPresetsFolderForDeviceFolder(int32_t groupId, const TString& deviceName,
                                                       const TString& pattern) {
  // Only a yes or no, although the name speaks of getting a folder; the files themselves come from
  // `GetOtherUserPresetsForDeviceFolder`, which takes the same three arguments.
  return Forward<bool>(*this, [&](TFileDatabase& db) {
    return db.GetDevicesComponent().GetOtherPresetsFolderForDeviceFolder(groupId, deviceName,
                                                                         pattern);
  });
}

std::vector<TFileData> LFileSystem::GetOtherUserPresetsForDeviceFolder(int32_t groupId,
                                                                       const TString& deviceName,
                                                                       const TString& pattern) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetDevicesComponent().GetOtherUserPresetsForDeviceFolder(groupId, deviceName,
                                                                       pattern);
  });
}

std::vector<TFileData> LFileSystem::GetAllBeatBanks(const TString& pattern,
                                                    const TDeviceTypeFilter& filter,
                                                    TFileTypeSet fileTypes) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetDrumsComponent().GetAllBeatBanks(pattern, filter, fileTypes);
  });
}

std::vector<TFileData>
LFileSystem::GetBareBeatBanksFromStockLibrary(const TString& pattern,
                                              const TDeviceTypeFilter& filter) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    // Unlike `GetAllBeatBanks`, this question carries no file type set.
    return db.GetDrumsComponent().GetBareBeatBanksFromStockLibrary(pattern, filter);
  });
}

std::vector<TString> LFileSystem::DoVirtualFoldersExist(const TString& pattern,
                                                        const TDeviceTypeFilter& filter) {
  // The answer is a list of strings, not a bool, so a caller has to look at its contents; it is
  // empty without a database.
  return Forward<std::vector<TString>>(*this, [&](TFileDatabase& db) {
    return db.GetDrumsComponent().DoVirtualFoldersExist(pattern, filter);
  });
}

std::vector<TString> LFileSystem::FindVirtualFolders(const TString& pattern,
                                                     const TDeviceTypeFilter& filter) {
  return Forward<std::vector<TString>>(*this, [&](TFileDatabase& db) {
    // Same parameters and result type as `DoVirtualFoldersExist`, so calling the wrong one of the
    // two would compile unnoticed.
    return db.GetDrumsComponent().FindVirtualFolders(pattern, filter);
  });
}

std::vector<TFileData> LFileSystem::FindFilesInVirtualFolder(const TString& vfolderName,
                                                             const TString& pattern,
                                                             const TDeviceTypeFilter& filter) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetDrumsComponent().FindFilesInVirtualFolder(vfolderName, pattern, filter);
  });
}

std::vector<TFileData> LFileSystem::GetFilesByFileType(const TString& pattern,
                                                       TFileTypeSet fileTypes) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetByFileTypeComponent().GetFilesByFileType(pattern, fileTypes);
  });
}

std::vector<TFileData> LFileSystem::GetAllResults(const TString& pattern,
                                                  const TDeviceTypeFilter& filter,
                                                  TFileTypeSet fileTypes) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetAllResultsComponent().GetAllResults(pattern, filter, fileTypes);
  });
}

TFileData LFileSystem::GetFileData(const TFileDesc& path) {
  // Without a database the caller gets a default-constructed `TFileData`, not an error.
  return Forward<TFileData>(*this, [&](TFileDatabase& db) { return db.GetFileData(path); });
}

std::vector<TFileData> LFileSystem::GetPluginPresets(const TString& deviceId,
                                                     const TString& pattern,
                                                     TFileTypeSet fileTypes) {
  return Forward<std::vector<TFileData>>(*this, [&](TFileDatabase& db) {
    return db.GetPluginsComponent().GetPluginPresets(deviceId, pattern, fileTypes);
  });
}

std::vector<TString> LFileSystem::GetPresetsWithSearch(const TString& pattern,
                                                       TFileTypeSet fileTypes) {
  // Answers strings, where `GetPluginPresets` on the same component answers `TFileData` rows.
  return Forward<std::vector<TString>>(*this, [&](TFileDatabase& db) {
    return db.GetPluginsComponent().GetPresetsWithSearch(pattern, fileTypes);
  });
}

void LFileSystem::SetVirtualFolders(const std::vector<TVirtualFolderRecord>& folders) {
  // Tested directly for the same reason as in `SetUnavailPlaces`: there is no result to hand to
  // `Forward`.
  if (TFileDatabase* const database = GetCurrentDatabase())
    database->SetVirtualFolders(folders);
}

int32_t LFileSystem::IncreaseUseCount(int32_t fileId) {
  // Written out instead of using `Forward` because a failure of the database must also end in the
  // neutral answer, which here is the limit and not 0.
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr)
    return NFileSystemLibrary::KUseCountLimit;
  try {
    // The limit goes in as an argument and is also the fallback, so an answer of 1073741823
    // (0x3fffffff) does not tell a caller whether the count was raised.
    return database->IncreaseUseCount(fileId, NFileSystemLibrary::KUseCountLimit);
  } catch (const TException&) {
    // Only `TException` and types derived from it are absorbed; anything else still reaches the
    // caller.
    return NFileSystemLibrary::KUseCountLimit;
  }
}

int32_t LFileSystem::GetMaxUseCount() {
  // The neutral answer is 0, in contrast to `IncreaseUseCount`: with no database that one answers
  // 1073741823 and this one 0, so the two values can't be compared then.
  return Forward<int32_t>(*this, [&](TFileDatabase& db) { return db.GetMaxUseCount(); });
}

std::vector<int32_t> LFileSystem::FetchAllUserFolders(const TDeviceTypeFilter& filter) {
  // The numbers are passed on as the component returns them; an empty list can mean no match or no
  // database.
  return Forward<std::vector<int32_t>>(*this, [&](TFileDatabase& db) {
    return db.GetFetchUserFolderComponent().FetchAllUserFolders(filter);
  });
}

} // namespace kestrix
