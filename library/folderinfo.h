// Path-level knowledge of the library: the information folders of a library folder, the folder
// information record `TFolderInfo`, the four folder kinds and which paths the library indexes.
//
// A library folder may hold a sub-folder "Kestrix Folder Info" with a "Properties.cfg" file that
// an installed folder-properties reader parses into a `TFolderInfo`; a folder holding a sub-folder
// "Kestrix Project Info" is a project. Folders classify as 67 "Project", 68 "Device" (the
// information names a device folder), 69 "KivoPack Folder" (it names a pack) or 66 "Folder".
//
//   const int32_t kind = GetFolderKind(TFileDesc(folder, TString()));
//   if (IsIndexable(entry)) { ... }
//
// The folder operations take the folder as a `TFileDesc` with an empty name. Every step that
// touches the disk turns a `TException` into the empty or false result. Thread-safety: the
// helpers run on the thread that works on the library; the reader is installed before use.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"
#include "environment/directory.h"
#include "library/metadata.h"
#include "library/versiontriple.h"
#include "services/interfaceref.h"

namespace kestrix {

// Layout names of library folders.
const TString& GetFolderInfoFolderName();  // "Kestrix Folder Info"
const TString& GetPropertiesCfgName();     // "Properties.cfg"
const TString& GetProjectInfoFolderName(); // "Kestrix Project Info"
const TString& GetPresetInfoName();        // ".KestrixPresetInfo"
const TString& GetHiddenEntryPrefix();     // "."
// Layout names of the same family that nothing in the library reads.
const TString& GetPreviewsFolderName();    // "Previews"
const TString& GetDefaultsFolderName();    // "Defaults"
const TString& GetLessonsFolderName();     // "Lessons"
const TString& GetMetadataCfgName();       // "Metadata.cfg"
const TString& GetVirtualFoldersCfgName(); // "VirtualFolders.cfg"

// The information of a library folder. A plain value.
struct TFolderInfo {
  bool isProtected = false;
  TString deviceFolder;
  TString deviceType;
  TString packUniqueId;
  TString packDisplayName;
  bool hiddenInBrowse = false;
  // Filled only by a folder-properties reader.
  TVersionTriple version = TVersionTriple(0, 0, 0);
  TString furtherText;

  // A default record with "is protected" set.
  static TFolderInfo SProtected();
  // The information held by a record's folder keys (absent keys leave the default; values of
  // the wrong type read through the checked reads).
  static TFolderInfo SFromMetadata(const TMetadataRec& record);

  // 68 with a device folder, else 69 with a pack unique id, else 66.
  int32_t GetFolderKind() const;
};

// The parser of a folder's "Properties.cfg", installed by the embedding application.
class IFolderPropertiesReader {
public:
  // Parses the file into the record; true on success.
  virtual bool ReadPropertiesFile(const TFileDesc& file, TFolderInfo& info) = 0;

protected:
  ~IFolderPropertiesReader() = default;
};

// Installs the process-wide folder-properties reader (an empty reference removes it); the old
// owner is released.
void SetFolderPropertiesReader(const TInterfaceRef<IFolderPropertiesReader>& reader);

// Whether a folder-properties reader is installed.
bool HasFolderPropertiesReader();

// The "Properties.cfg" of the folder's "Kestrix Folder Info" sub-folder when both exist (the
// sub-folder as a folder, the file as a file); otherwise an empty `TFileDesc`.
TFileDesc GetPropertiesCfgFile(const TFileDesc& folder);
// True when the folder exists, a reader is installed, the properties file exists and the reader
// parsed it; `info` is then replaced by the parsed record.
bool ReadFolderInfo(const TFileDesc& folder, TFolderInfo& info);
// The modification time (seconds) of the folder's properties file; 0 when it is missing.
int32_t GetPropertiesCfgModTime(const TFileDesc& folder);
// Whether the record holds "device-folder", "is-protected-folder" or "pack-unique-id".
bool HasFolderInfoKeys(const TMetadataRec& record);

// Whether the entry is a folder entry, not the desktop root, holding a folder named
// "Kestrix Project Info".
bool IsProjectFolder(const TFileDesc& folder);
// The nearest project folder from `start` up (start included), stopping at a volume root or the
// desktop root; an empty folder when none.
TDirectory FindEnclosingProjectFolder(const TDirectory& start);
// 67 for a project folder; otherwise the kind of its information, 66 when none can be read.
int32_t GetFolderKind(const TFileDesc& folder);
// 67 for a project folder; otherwise the kind of the given information.
int32_t GetFolderKindFromInfo(const TFileDesc& folder, const TFolderInfo& info);

// Whether the library indexes the entry: a valid entry whose path is indexable.
bool IsIndexable(const TFileDesc& entry);
// Whether the library indexes a path given by its components: never an empty path or a recycle
// bin, never a hidden path; a file only when its type is one the library indexes.
bool IsIndexablePath(const std::vector<TString>& components, bool isFolder);
// Whether a component starts with "." or is one of the information names (case-sensitive).
bool HasHiddenComponent(const std::vector<TString>& components);
// Whether the name starts with "." or is one of the information names (case-sensitive).
bool IsHiddenEntryName(const TString& name);
// Whether the second component is a recycle-bin name (ignoring case) below a drive ("X:"). No
// Linux path has a drive component; the freedesktop Trash folders are dot names, hidden anyway.
bool IsRecycleBinPath(const std::vector<TString>& components);

} // namespace kestrix
