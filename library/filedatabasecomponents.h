// The components of the file database besides its metadata keys: the cleanup sweep, the optimizer
// statistics and the label components that register the browser's queries. Each is a member of
// `TFileDatabase`, constructed with a pointer to it, and added to its component list in the order
// of the members.
//
// Thread-safety: the thread of the owning database. Lifetime: that of the owning database, which
// the components observe through a plain pointer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"
#include "environment/filetype.h"
#include "library/databasecomponent.h"
#include "library/filedata.h"

namespace kestrix {

class TFileDatabase;

// What every component of the file database holds: its owner (not owned).
class TFileDbComponent : public TNoopDatabaseComponent {
public:
  explicit TFileDbComponent(TFileDatabase* owner) : mOwner(owner) {}
  TFileDatabase* GetOwner() const { return mOwner; }

protected:
  ~TFileDbComponent() = default;

private:
  TFileDatabase* mOwner;
};

// Row counts of the file database for diagnostics, in the order of `LoadStatisticCounts`.
struct TFileDbStatisticCounts {
  int32_t usedFiles = 0;
  int32_t unusedFiles = 0;
  int32_t ancestors = 0;
  int32_t metadata = 0;
  int32_t metadataValues = 0;
  int32_t places = 0;
};

// Removes the rows of files that lie below no place in use: a mark pass sets bit 3 of their
// `flags`, and each sweep deletes a few marked leaves, so a large cleanup runs in short steps and
// may continue a mark made in an earlier run. Logs on "DatabaseGC".
class TFileDbCleanup final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // Files not marked, files marked, then the rows of ancestors, metadata, metadata_values and
  // places; all zero without a row.
  TFileDbStatisticCounts LoadStatisticCounts();
  // Clears every mark, then marks each file below no used place (and not itself one or above
  // one), in one transaction; timed, reported as "gc-db" and logged.
  void MarkUnusedFiles();
  // Deletes up to maxNumber marked files that are nobody's ancestor, in one transaction; returns
  // how many it deleted.
  virtual uint32_t SweepUnusedFiles(uint32_t maxNumber);
};

// The sounds label: instrument presets grouped by the virtual folders of group 1.
class TSoundsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The virtual folders of group 1 that hold a sound (matching the search); empty without a query
  // when the filter asks for a device type other than "Instrument" (mode 3 asks for none).
  std::vector<TString> FindSoundsTagFolders(const TString& pattern,
                                            const TDeviceTypeFilter& filter);
  // The sounds in the folders the virtual folder of group 1 names (matching the search).
  std::vector<TFileData> FindSoundsFilesForTagFolder(const TString& vfolderName,
                                                     const TString& pattern,
                                                     TFileTypeSet fileTypes);
};

// The devices label: the built-in devices of a device type and, per device, its presets by virtual
// folder, in a folder named like the device, and elsewhere in the user's places.
class TDevicesLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The built-in devices of the type (or with a preset matching the search); empty when an active
  // filter asks for another device type, unless its mode is 3. A mode-1 filter drops "Beat Bank".
  std::vector<TFileData> GetDevices(int32_t groupId, const TString& deviceType,
                                    const TString& pattern, const TDeviceTypeFilter& filter);
  // The virtual folders of the group that name a folder holding a preset of the device.
  std::vector<TString> GetPresetFoldersForDevice(int32_t groupId, const TString& deviceName,
                                                 const TString& pattern);
  // The device's presets in the folders the virtual folder names.
  std::vector<TFileData> GetPresetsForDevice(int32_t groupId, const TString& deviceName,
                                             const TString& vfolderName, const TString& pattern);
  // The device's presets in folders named like the device.
  std::vector<TFileData> GetPresetsForDeviceFolder(const TString& deviceName,
                                                   const TString& pattern);
  // Whether the user's places hold "other" presets of the device: in a folder named neither by a
  // virtual folder of the group nor like the device, and not below "Defaults" of a place of kind
  // 1 or 4.
  bool GetOtherPresetsFolderForDeviceFolder(int32_t groupId, const TString& deviceName,
                                            const TString& pattern);
  std::vector<TFileData> GetOtherUserPresetsForDeviceFolder(int32_t groupId,
                                                            const TString& deviceName,
                                                            const TString& pattern);
  // The "device-folder" class of the device folder; empty for none and, without a query, for an
  // id of 0 or less.
  TString GetDeviceClassNameForDeviceFolder(int32_t folderId);
};

// The label of one file type: visible files of the types below a library place.
class TByFileTypeLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  std::vector<TFileData> GetFilesByFileType(const TString& pattern, TFileTypeSet fileTypes);
};

// All results of a search, optionally restricted to what can replace a device (hot-swap).
class TAllResultsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The mask is the filter's set when the filter is active and its mode is 1, 2 or 3 or it asks
  // for "Instrument"; else fileTypes.
  std::vector<TFileData> GetAllResults(const TString& pattern, const TDeviceTypeFilter& filter,
                                       TFileTypeSet fileTypes);
};

// The contents of a folder and the packs (library places of kinds 0 and 6) that match a search or
// a hot-swap request. Its statements test the listed bit and read both masks.
class TMatchFilesDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The folder's listed children that match, and its sub-folders above something that matches.
  // The browser default mask is the caller's set, the current mask that set AND the filter's.
  std::vector<TFileData> GetChildren(int32_t folderId, const TString& pattern,
                                     const TDeviceTypeFilter& filter, TFileTypeSet fileTypes);
  // Without a search or a filter: the files and device folders, and the sub-folders above a listed
  // file of the browser default mask (masks untouched); otherwise `GetChildren`.
  std::vector<TFileData> GetChildrenExceptEmptyFolders(int32_t folderId, const TString& pattern,
                                                       const TDeviceTypeFilter& filter,
                                                       TFileTypeSet fileTypes);
  // The ids of the packs above a match; empty without a search and a filter, without SQL.
  std::vector<int32_t> GetPackChildren(const TString& pattern, const TDeviceTypeFilter& filter,
                                       TFileTypeSet fileTypes);
  // Whether a listed ancestor of the file (or, below a root other than 0, the file itself)
  // matches the search text, whatever its length.
  bool SelfOrAncestorMatchesSearch(int32_t rootId, int32_t fileId, const TString& searchText);

  // Whether a search of the folder's contents is cheaper started from the matches: they are
  // fewer than `TFileDatabase::KFewSearchMatches` and the folder holds more than twice as many
  // rows.
  bool IsSearchDrivenFromMatches(int32_t folderId, const TString& searchText);
};

// Which patch a preset uses: the patch's name and file id.
struct TPatchReference {
  TString patchName;
  int32_t patchFileId = 0;
};

// The Vur label: the three Vur kinds, their bare devices in the built-in library and their
// patches (.kmxd files), the presets that use a patch, and which patch a preset uses.
class TM4KLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The Vur kinds that hold something for the search and the filter, in the order "Vur
  // Instrument", "Vur Audio Effect", "Vur MIDI Effect"; all three without a search or filter.
  std::vector<TString> CountM4KTagFolders(const TString& pattern, const TDeviceTypeFilter& filter);
  // The visible files whose "patch-file" is the patch.
  std::vector<TFileData> GetM4KPresets(int32_t patchFileId, const TString& pattern);
  // The bare devices of the Vur kind in the built-in library, or its patches.
  std::vector<TFileData> GetM4KDevicesOrPatches(const TString& maxKind, const TString& pattern,
                                                bool bareDevices);
  // The preset's "patch-name" and "patch-file"; empty and 0 for an id of 0 or less.
  TPatchReference GetMetadataValueOfFile(int32_t fileId);
  // The first number stored for the file under the key; 0 without one.
  int32_t GetMetadataIntByFileId(const TString& keyName, int32_t fileId);
  // The first text stored for the file under the key; empty without one.
  TString GetMetadataTextByFileId(const TString& keyName, int32_t fileId);
};

// The drums label: the "Beat Bank" presets and bare device, and the folder "Drum Hits" whose
// sub-folders are the virtual folders of group 3; when a sample is hot-swapped, the same folders
// with sound files only.
class TDrumsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  // Sound files and videos with sound: the audio-video set without the two REX rows.
  static constexpr TFileTypeSet KAudibleFileTypes =
      KAudioVideoFileTypes.Without(TFileTypeSet::SOf({KRexFileType, KRex2FileType}));
  // The drum modes: which form of the virtual-folder statements a filter selects.
  static constexpr int32_t KDrumModeUnfiltered = 0;
  static constexpr int32_t KDrumModeSamples = 1;
  static constexpr int32_t KDrumModePresets = 2;
  static constexpr int32_t KDrumModeNothing = 3;
  // The filter's drum mode: unfiltered, the presets of an instrument or rack, samples, or nothing
  // to show.
  static int32_t SDrumMode(const TDeviceTypeFilter& filter);

  void RegisterStatements() override;
  // ["Drum Hits"] when the folder has something to show, else empty.
  std::vector<TString> DoVirtualFoldersExist(const TString& pattern,
                                             const TDeviceTypeFilter& filter);
  // The built-in "Beat Bank" device.
  std::vector<TFileData> GetBareBeatBanksFromStockLibrary(const TString& pattern,
                                                          const TDeviceTypeFilter& filter);
  // The presets of "type" "Beat Bank".
  std::vector<TFileData> GetAllBeatBanks(const TString& pattern, const TDeviceTypeFilter& filter,
                                         TFileTypeSet fileTypes);
  // The names of the virtual folders below "Drum Hits".
  std::vector<TString> FindVirtualFolders(const TString& pattern, const TDeviceTypeFilter& filter);
  // The files of one of them.
  std::vector<TFileData> FindFilesInVirtualFolder(const TString& vfolderName,
                                                  const TString& pattern,
                                                  const TDeviceTypeFilter& filter);
};

// Presets of plug-ins, keyed by their "device-id".
class TPluginsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  std::vector<TFileData> GetPluginPresets(const TString& deviceId, const TString& pattern,
                                          TFileTypeSet fileTypes);
  // The distinct "device-id" values of the files matching the search, whatever its length.
  std::vector<TString> GetPresetsWithSearch(const TString& pattern, TFileTypeSet fileTypes);
};

// The user folders (places of kind 2) that hold something for a hot-swap request.
class TFetchUserFolderDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The file ids of the user folders; all of them for an inactive filter or mode 3.
  std::vector<int32_t> FetchAllUserFolders(const TDeviceTypeFilter& filter);
};

// Makes sure the optimizer statistics (`sqlite_stat1`, written by ANALYZE) exist and tells
// whether they drifted from the real row counts so far that ANALYZE should run again. Logs on
// "DBStats".
class TOptimizerStatsComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The database is about to be made anew: the statistics are not ready.
  void ClearCachedState() override { mStatisticsReady = false; }
  // Runs ANALYZE when `sqlite_stat1` is missing (timed, reported as "regen-db-stats" and
  // logged), then registers the two statements that read it and the row counts.
  void EnsureStatistics();
  bool AreStatisticsReady() const { return mStatisticsReady; }
  // True when, for one of ancestors, files, metadata and metadata_values, the count ANALYZE
  // recorded differs from the current one by more than current * staleFactor. False before
  // `EnsureStatistics`, without reading anything.
  bool AreStatisticsStale(float staleFactor);

private:
  bool mStatisticsReady = false;
};

} // namespace kestrix
