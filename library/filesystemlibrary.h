// `NFileSystemLibrary::ILibrary`: the content browser's questions to the library file system
// about library folders, devices and their presets, drum racks, sounds, Vur kinds, plug-ins,
// virtual folders, use counts and search matches. The library file system implements it and hands
// it out through `GetLibraryInterface`; every operation forwards its arguments unchanged to the
// file database or one of its label components and returns the result unchanged. Without a usable
// database each operation answers its neutral result (empty, false, 0, or the use-count limit for
// `IncreaseUseCount`) and touches nothing.
//
//   const auto library = TFileSystem::SGet()->GetLibraryInterface();
//   const std::vector<TFileData> devices =
//       library->GetDevices(1, InstrumentDeviceKind(), TString(), TDeviceTypeFilter());
//
// Thread-safety: none; the thread that works on the library.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"
#include "environment/directory.h"
#include "environment/filetype.h"
#include "library/filedata.h"
#include "library/filedatabasecomponents.h"
#include "library/filedatabasetypes.h"

namespace kestrix::NFileSystemLibrary {

// The use-count limit `IncreaseUseCount` passes on, and answers without a database or on an error.
inline constexpr int32_t KUseCountLimit = 0x3fffffff;

class ILibrary {
public:
  // --- Places and files ---
  virtual std::vector<TLibraryFolderEntry>
  SetLibraryFolders(const std::vector<TLibraryFolderEntry>& folders) = 0;
  virtual void SetUnavailPlaces(const std::vector<TString>& paths) = 0;
  // The entries of that name below the ancestor, as folder and name.
  virtual std::vector<TFileDesc> FindFilesByName(const TString& name, int32_t ancestorId) = 0;
  virtual bool IsBelowReadOnlyLibraryRoots(const TFileDesc& path) = 0;

  // --- Sounds and Vur kinds ---
  virtual std::vector<TString> FindSoundsTagFolders(const TString& pattern,
                                                    const TDeviceTypeFilter& filter) = 0;
  virtual std::vector<TFileData> FindSoundsFilesForTagFolder(const TString& vfolderName,
                                                             const TString& pattern,
                                                             TFileTypeSet fileTypes) = 0;
  virtual std::vector<TString> CountM4KTagFolders(const TString& pattern,
                                                  const TDeviceTypeFilter& filter) = 0;
  virtual std::vector<TFileData> GetM4KPresets(int32_t patchFileId, const TString& pattern) = 0;
  virtual std::vector<TFileData>
  GetM4KDevicesOrPatches(const TString& maxKind, const TString& pattern, bool bareDevices) = 0;
  virtual TPatchReference GetMetadataValueOfFile(int32_t fileId) = 0;

  // --- Devices and their presets ---
  virtual std::vector<TString> GetPresetFoldersForDevice(int32_t groupId, const TString& deviceName,
                                                         const TString& pattern) = 0;
  virtual std::vector<TFileData> GetDevices(int32_t groupId, const TString& deviceType,
                                            const TString& pattern,
                                            const TDeviceTypeFilter& filter) = 0;
  virtual std::vector<TFileData> GetPresetsForDevice(int32_t groupId, const TString& deviceName,
                                                     const TString& vfolderName,
                                                     const TString& pattern) = 0;
  virtual TString GetDeviceClassNameForDeviceFolder(int32_t folderId) = 0;
  virtual std::vector<TFileData> GetPresetsForDeviceFolder(const TString& deviceName,
                                                           const TString& pattern) = 0;
  virtual bool GetOtherPresetsFolderForDeviceFolder(int32_t groupId, const TString& deviceName,
                                                    const TString& pattern) = 0;
  virtual std::vector<TFileData> GetOtherUserPresetsForDeviceFolder(int32_t groupId,
                                                                    const TString& deviceName,
                                                                    const TString& pattern) = 0;

  // --- Drums ---
  virtual std::vector<TFileData> GetAllBeatBanks(const TString& pattern,
                                                 const TDeviceTypeFilter& filter,
                                                 TFileTypeSet fileTypes) = 0;
  virtual std::vector<TFileData>
  GetBareBeatBanksFromStockLibrary(const TString& pattern, const TDeviceTypeFilter& filter) = 0;
  virtual std::vector<TString> DoVirtualFoldersExist(const TString& pattern,
                                                     const TDeviceTypeFilter& filter) = 0;
  virtual std::vector<TString> FindVirtualFolders(const TString& pattern,
                                                  const TDeviceTypeFilter& filter) = 0;
  virtual std::vector<TFileData> FindFilesInVirtualFolder(const TString& vfolderName,
                                                          const TString& pattern,
                                                          const TDeviceTypeFilter& filter) = 0;

  // --- Labels, folder contents and packs ---
  virtual std::vector<TFileData> GetFilesByFileType(const TString& pattern,
                                                    TFileTypeSet fileTypes) = 0;
  virtual std::vector<TFileData> GetAllResults(const TString& pattern,
                                               const TDeviceTypeFilter& filter,
                                               TFileTypeSet fileTypes) = 0;
  virtual std::vector<TFileData> GetChildren(int32_t folderId, const TString& pattern,
                                             const TDeviceTypeFilter& filter,
                                             TFileTypeSet fileTypes) = 0;
  virtual std::vector<TFileData> GetChildrenExceptEmptyFolders(int32_t folderId,
                                                               const TString& pattern,
                                                               const TDeviceTypeFilter& filter,
                                                               TFileTypeSet fileTypes) = 0;
  virtual std::vector<int32_t> GetPackChildren(const TString& pattern,
                                               const TDeviceTypeFilter& filter,
                                               TFileTypeSet fileTypes) = 0;
  virtual bool SelfOrAncestorMatchesSearch(int32_t rootId, int32_t fileId,
                                           const TString& searchText) = 0;
  virtual TFileData GetFileData(const TFileDesc& path) = 0;

  // --- Plug-ins, virtual folders, use counts, user folders ---
  virtual std::vector<TFileData> GetPluginPresets(const TString& deviceId, const TString& pattern,
                                                  TFileTypeSet fileTypes) = 0;
  virtual std::vector<TString> GetPresetsWithSearch(const TString& pattern,
                                                    TFileTypeSet fileTypes) = 0;
  virtual void SetVirtualFolders(const std::vector<TVirtualFolderRecord>& folders) = 0;
  // The file's new use count, with `KUseCountLimit` as the limit; `KUseCountLimit` without a
  // database or when the database throws.
  virtual int32_t IncreaseUseCount(int32_t fileId) = 0;
  virtual int32_t GetMaxUseCount() = 0;
  virtual std::vector<int32_t> FetchAllUserFolders(const TDeviceTypeFilter& filter) = 0;

protected:
  ~ILibrary() = default;
};

} // namespace kestrix::NFileSystemLibrary
