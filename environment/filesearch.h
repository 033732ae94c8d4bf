// File search: the entries of one folder, one per call, filtered by a set of file types.
//
// A search is the only way the framework reads a folder: listings, the version-folder search,
// the crash-dump stage, the file resource manager and the module-path layout all start a search
// on a folder and call `Next` until it answers false. The disk-space lines of the start-up take
// the desktop root's volumes from `SListVolumes`, the list a search of it yields.
//
//   TPtr<AFileSearch> search = LFileSearch::SCreate();
//   search->Start(folder, KAllFileTypes);
//   TFileDesc entry;
//   while (search->Next(entry, nullptr, nullptr))
//     if (entry.IsFolderForm()) ...       // a sub-folder: its folder value, empty name
//   search->Stop();
//
// A folder's entries come in a fixed order, sorted by the project's natural name comparison
// (TString::CompareLogical), never in the order of the file system. A sub-folder is given as its
// folder with an empty name; a file as the folder and its name. Hidden entries (names that start
// with '.') are included and flagged. A symbolic link whose name ends in ".lnk" is a shortcut:
// with a target asked for, the target is resolved (a missing target skips the entry); without,
// it is a plain file typed by its own name. A link to a folder whose name does not end in ".lnk"
// is a sub-folder when no target is asked for, and a shortcut when one is (as a walk asks): the
// entry is the link by its name, so that a walk never descends into it. The desktop root yields the
// volumes: "/" first, then the mount points of the real file systems (disks and network shares;
// floppy drives only with the option
// "_UseFloppyVolumes").
//
// A folder that cannot be read yields nothing: no exception, no log line. A sub-folder whose path
// is longer than the system's limit (PATH_MAX) cannot be a folder value: it is left out, with
// everything in it, and a line on the log channel "Directory" naming it and the folder that holds
// it says so.
// Thread-safety: one thread at a time per search. Lifetime: counted references (TPtr).
#pragma once

#include <cstdint>
#include <vector>

#include "core/list.h"
#include "core/string.h"
#include "environment/directory.h"
#include "environment/filetype.h"

namespace kestrix {

// What `Next` tells of an entry; the attribute fields of `TAttrFileDesc` in the same order.
struct TFileSearchAttributes {
  int32_t time = 0;     // modification time, seconds since 1970 UTC (saturated to 32 bits)
  int64_t size = -1;    // bytes; -1 when not read (folders)
  int32_t fileType = 0; // the row of the entry's type in the file-type table
  uint8_t hidden = 0;   // 1 when the name begins with '.'
};

class AFileSearch : public TListable {
public:
  // Stores a caller's flag; the search does not consult it.
  virtual void SetOption(bool value) = 0;
  // True for the desktop root; otherwise whether the folder exists and can be read.
  virtual bool HasEntries(const TDirectory& folder) = 0;
  // Begins a search of the folder; files are accepted when their type is in `types` (a set that
  // holds row 0 accepts every file); sub-folders are accepted whatever the set.
  virtual void Start(const TDirectory& folder, TFileTypeSet types) = 0;
  // Fills the next accepted entry and answers true, or answers false when there is none (the
  // entry is then unchanged). `target` (may be null) gets the entry, or the resolved target of a
  // shortcut; `attributes` (may be null) is reset first and then filled.
  virtual bool Next(TFileDesc& entry, TFileDesc* target, TFileSearchAttributes* attributes) = 0;
  // Ends the search and lets go of what it read.
  virtual void Stop() = 0;
};

// A volume of the desktop root: its path (ending in '/') and whether it may go away while the
// program runs (removable or optical media, a network share), as TDirectory::IsRemovable tells.
struct TVolumeEntry {
  TString path;
  bool removable = false;
};

class LFileSearch final : public AFileSearch {
public:
  // A new search, for a counted reference.
  static AFileSearch* SCreate();
  // The volumes that a search of the desktop root yields, in its order, from one read of the
  // mount table; `withRemovable` also tells of each whether it may go away (a look at its
  // device each), else every one reads as not removable.
  static std::vector<TVolumeEntry> SListVolumes(bool withRemovable);

  void SetOption(bool value) override { mOption = value; }
  bool HasEntries(const TDirectory& folder) override;
  void Start(const TDirectory& folder, TFileTypeSet types) override;
  bool Next(TFileDesc& entry, TFileDesc* target, TFileSearchAttributes* attributes) override;
  void Stop() override;

private:
  struct TRecord {
    TString name;
    bool isFolder;
    bool isLink;
    int64_t size;
    int64_t time;
  };

  LFileSearch() = default;
  void ReadFolder();
  void ReadVolumes();
  bool NextVolume(TFileDesc& entry, TFileDesc* target);
  // Fills the outputs from the record; false when the record is to be skipped.
  bool Examine(const TRecord& record, TFileDesc& entry, TFileDesc* target,
               TFileSearchAttributes* attributes);
  bool ExamineShortcut(const TRecord& record, TFileDesc& entry, TFileDesc& target,
                       TFileSearchAttributes* attributes);

  TDirectory mFolder;
  TFileTypeSet mTypes = TFileTypeSet::SOf({KNoFileType});
  bool mOption = true;
  std::vector<TRecord> mRecords;
  std::vector<TString> mVolumes;
  size_t mNext = 0;
};

} // namespace kestrix
