// Folder information, folder kinds and the indexing tests of library paths.
#include "library/folderinfo.h"

#include "core/exception.h"
#include "environment/filetype.h"
#include "environment/pathhelpers.h"

namespace kestrix {

namespace {

// Works out what a library path is: its folder kind, what its information folder says and whether
// it is indexed at all. The kind functions look for the project sub-folder first, then use folder
// information that is either read through the installed reader or passed in. The reader sits in
// one process-wide slot; while that is empty, reading folder information fails and the kind falls
// back to the plain folder. The indexing test goes by the names in the path and rejects empty,
// recycle-bin and hidden paths before it looks at the file type.
TString ImmortalText(const char* name) {
  TString text(name);
  text.MakeImmortal();
  return text;
}

TInterfaceRef<IFolderPropertiesReader>& FolderPropertiesReader() {
  // Created on first use, so it is ready even if a reader is installed while other static objects
  // are still being set up.
  static TInterfaceRef<IFolderPropertiesReader> reader;
  return reader;
}

void ReadText(const TMetadataRec& record, const TString& key, TString& text) {
  // An absent key leaves `text` untouched, which is how the defaults of the record survive.
  if (const TMetadatum* value = record.GetFirstValue(key)) {
    text = value->ReadAsText();
  }
}

void ReadFlag(const TMetadataRec& record, const TString& key, bool& flag) {
  if (const TMetadatum* value = record.GetFirstValue(key)) {
    flag = value->ReadAsNumber() != 0;
  }
}

bool IsDriveComponent(const TString& component) {
  // The length test has to come first, as it makes index 1 valid. `C:` passes, and so does a
  // longer name such as `C:x`.
  return component.Length() >= 2 && component.At(1) == u':';
}

} // namespace

const TString& GetFolderInfoFolderName() {
  static const TString name = ImmortalText("Kestrix Folder Info");
  return name;
}

const TString& GetPropertiesCfgName() {
  static const TString name = ImmortalText("Properties.cfg");
  return name;
}

const TString& GetProjectInfoFolderName() {
  static const TString name = ImmortalText("Kestrix Project Info");
  return name;
}

const TString& GetPresetInfoName() {
  static const TString name = ImmortalText(".KestrixPresetInfo");
  return name;
}

const TString& GetHiddenEntryPrefix() {
  static const TString name = ImmortalText(".");
  return name;
}

const TString& GetPreviewsFolderName() {
  static const TString name = ImmortalText("Previews");
  return name;
}

const TString& GetDefaultsFolderName() {
  static const TString name = ImmortalText("Defaults");
  return name;
}

const TString& GetLessonsFolderName() {
  static const TString name = ImmortalText("Lessons");
  return name;
}

const TString& GetMetadataCfgName() {
  static const TString name = ImmortalText("Metadata.cfg");
  return name;
}

const TString& GetVirtualFoldersCfgName() {
  static const TString name = ImmortalText("VirtualFolders.cfg");
  return name;
}

TFolderInfo TFolderInfo::SProtected() {
  TFolderInfo info;
  info.isProtected = true;
  return info;
}

TFolderInfo TFolderInfo::SFromMetadata(const TMetadataRec& record) {
  TFolderInfo info;
  ReadFlag(record, KMetadataIsProtectedFolder, info.isProtected);
  ReadText(record, KMetadataDeviceFolder, info.deviceFolder);
  ReadText(record, KMetadataDeviceType, info.deviceType);
  ReadText(record, KMetadataPackUniqueId, info.packUniqueId);
  ReadText(record, KMetadataPackDisplayName, info.packDisplayName);
  ReadFlag(record, KMetadataFolderHiddenInBrowse, info.hiddenInBrowse);
  return info;
}

int32_t TFolderInfo::GetFolderKind() const {
  // The device test wins: information that names both a device folder and a pack gives 68, not 69.
  if (!deviceFolder.IsEmpty()) {
    return KDeviceFolderFileType;
  }
  if (!packUniqueId.IsEmpty()) {
    return KPackFolderFileType;
  }
  return KFolderFileType;
}

void SetFolderPropertiesReader(const TInterfaceRef<IFolderPropertiesReader>& reader) {
  FolderPropertiesReader() = reader;
}

bool HasFolderPropertiesReader() {
  return static_cast<bool>(FolderPropertiesReader());
}

TFileDesc GetPropertiesCfgFile(const TFileDesc& folder) {
  try {
    // A local copy, so descending into the information folder does not move the caller's folder.
    TDirectory infoFolder = folder.Folder();
    if (!infoFolder.SubFolderExists(GetFolderInfoFolderName())) {
      return TFileDesc();
    }
    infoFolder.Descend(GetFolderInfoFolderName());
    if (!infoFolder.FileExists(GetPropertiesCfgName())) {
      return TFileDesc();
    }
    return TFileDesc(infoFolder, GetPropertiesCfgName());
  } catch (const TException&) {
    return TFileDesc();
  }
}

bool ReadFolderInfo(const TFileDesc& folder, TFolderInfo& info) {
  try {
    IFolderPropertiesReader* const reader = FolderPropertiesReader().Get();
    if (reader == nullptr || !folder.Exists()) {
      return false;
    }
    const TFileDesc file = GetPropertiesCfgFile(folder);
    // Parsed into a local record, so a reader that fails halfway leaves the caller's `info` as it
    // was.
    TFolderInfo parsed;
    if (file.GetName().IsEmpty() || !reader->ReadPropertiesFile(file, parsed)) {
      return false;
    }
    info = parsed;
    return true;
  } catch (const TException&) {
    return false;
  }
}

int32_t GetPropertiesCfgModTime(const TFileDesc& folder) {
  const TFileDesc file = GetPropertiesCfgFile(folder);
  int32_t time = 0;
  // An empty name is how `GetPropertiesCfgFile` reports that there is no file.
  if (file.GetName().IsEmpty() || !file.GetSizeAndTime(nullptr, &time)) {
    return 0;
  }
  return time;
}

// Tests presence, not value: a protected flag stored as 0 still counts. A pack display name or the
// hidden-in-browse flag alone does not.
bool HasFolderInfoKeys(const TMetadataRec& record) {
  return record.HasKey(KMetadataDeviceFolder) || record.HasKey(KMetadataIsProtectedFolder) ||
         record.HasKey(KMetadataPackUniqueId);
}

bool IsProjectFolder(const TFileDesc& folder) {
  if (!folder.IsFolderForm() || folder.Folder().IsDesktopRoot()) {
    return false;
  }
  try {
    return folder.Folder().SubFolderExists(GetProjectInfoFolderName());
  } catch (const TException&) {
    return false;
  }
}

TDirectory FindEnclosingProjectFolder(const TDirectory& start) {
  try {
    // The loop condition is checked before the folder, so a volume root is never tested itself.
    // With a project at `/a/b`, a start at `/a/b/c` fails on `c`, ascends and returns `/a/b`.
    for (TDirectory folder = start;
         folder.IsValid() && !folder.IsVolumeRoot() && !folder.IsDesktopRoot(); folder.Ascend()) {
      if (IsProjectFolder(TFileDesc(folder, TString()))) {
        return folder;
      }
    }
  } catch (const TException&) {
  }
  return TDirectory();
}

int32_t GetFolderKind(const TFileDesc& folder) {
  // Tested before any information is read, so a project folder that also names a device is still
  // 67.
  if (IsProjectFolder(folder)) {
    return KProjectFolderFileType;
  }
  TFolderInfo info;
  if (!ReadFolderInfo(folder, info)) {
    return KFolderFileType;
  }
  return info.GetFolderKind();
}

// For callers that already hold the information: it saves reading the properties file, but the
// project test still goes to the disk.
int32_t GetFolderKindFromInfo(const TFileDesc& folder, const TFolderInfo& info) {
  return IsProjectFolder(folder) ? KProjectFolderFileType : info.GetFolderKind();
}

bool IsIndexable(const TFileDesc& entry) {
  if (!entry.Folder().IsValid()) {
    return false;
  }
  return IsIndexablePath(SplitFileDescPath(entry), entry.IsFolderForm());
}

bool IsIndexablePath(const std::vector<TString>& components, bool isFolder) {
  // The empty test comes first and also makes `components.back()` valid further down.
  if (components.empty() || IsRecycleBinPath(components) || HasHiddenComponent(components)) {
    return false;
  }
  // Only files are judged by type; a folder passes whatever its name looks like.
  if (!isFolder && !KIndexedFileTypes.Contains(SFileTypeOfName(components.back()))) {
    return false;
  }
  return !SPlatformRejectsContentPath();
}

bool HasHiddenComponent(const std::vector<TString>& components) {
  // One hidden name at any depth hides everything below it: `music`, `.cache`, `a.wav` is hidden
  // because of its middle component.
  for (auto component = components.rbegin(); component != components.rend(); ++component) {
    if (IsHiddenEntryName(*component)) {
      return true;
    }
  }
  return false;
}

bool IsHiddenEntryName(const TString& name) {
  // The information folder names have no leading dot, so they need their own comparisons beside
  // the prefix test.
  return name.StartsWith(GetHiddenEntryPrefix()) || name == GetFolderInfoFolderName() ||
         name == GetPresetInfoName() || name == GetProjectInfoFolderName();
}

bool IsRecycleBinPath(const std::vector<TString>& components) {
  if (components.size() < 2 || !IsDriveComponent(components[0])) {
    return false;
  }
  for (const char* name : {"$recycle.bin", "recycled", "recycler"}) {
    // Only the place right below the drive counts: `C:`, `$Recycle.Bin`, `a.wav` matches, while
    // `C:`, `music`, `recycler` does not.
    if (components[1].EqualsNoCase(TString(name))) {
      return true;
    }
  }
  return false;
}

} // namespace kestrix
