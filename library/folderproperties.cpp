// The folder metadata reader: a folder's metadata is its information, turned into a change set.
#include "library/folderproperties.h"

#include "core/exception.h"
#include "core/list.h"
#include "environment/filetype.h"
#include "library/filesystem.h"
#include "library/filesysteminterfaces.h"
#include "library/metadatareader.h"

namespace kestrix {

namespace {

// Carries a folder's properties into the library's metadata and reads them back. For storing, the
// reader's Read parses the properties file, FolderPropertiesToChangeSet turns the result into a
// change set, and RefreshFolderMetadata passes that to UpdateFile. For reading, GetFolderInfo uses
// the stored metadata while its recorded file time still matches and parses the file otherwise.
// The modification time key links the two paths, since the change set writes it and StoredTimeIs
// compares it. RefreshFolderMetadata looks its reader up in the registry, so a reader must be
// registered for the plain folder kind before folder metadata can be stored.
class TFolderMetadataReader final : public TMetadataReader {
public:
  int32_t GetVersion() override { return 1; }

  void Read(TMetadataReadResult& result, const TFileDesc& path) override {
    result.Clear();
    // Set before the folder test, so that the early return for anything else leaves a result that
    // removes all metadata. For a folder, the assignments below replace this result.
    result.MarkAllRemoved();
    if (!path.IsFolderForm()) {
      return;
    }
    const TInterfaceRef<IFolderProperties> properties =
        TFileSystem::SGet()->GetFolderPropertiesInterface();
    TFolderInfo info;
    if (properties) {
      properties->ReadFolderPropertiesFile(path, info);
      result = properties->FolderPropertiesToChangeSet(path, info);
    } else {
      ReadFolderInfo(path, info);
      result = FolderPropertiesToChangeSet(path, info);
    }
    // Must follow the assignments above, which overwrite the whole result and would lose a version
    // set earlier.
    result.SetScannerVersion(GetVersion());
  }
};

// The removal comes first and stands alone for an empty text, so clearing a value in the
// properties also drops the stored one. With the text "A" the change set holds the removal and the
// new value "A".
void ReplaceText(TMetadataReadResult& changes, const TString& key, const TString& text) {
  changes.MarkKeyRemoved(key);
  if (!text.IsEmpty()) {
    changes.AddTextValue(key, text);
  }
}

// A false flag is stored as a missing key, never as 0.
void ReplaceFlag(TMetadataReadResult& changes, const TString& key, bool flag) {
  changes.MarkKeyRemoved(key);
  if (flag) {
    changes.AddIntValue(key, 1);
  }
}

// Whether the record's "properties-cfg-moddate" is the given time (as 32-bit numbers).
bool StoredTimeIs(const TMetadataRec& record, int32_t time) {
  const TMetadatum* const stored = record.GetFirstValue(KMetadataPropertiesCfgModDate);
  return stored != nullptr && stored->ReadAsNumber() == time;
}

// Lets exceptions through; GetFolderInfo turns them into empty information.
TFolderInfo ReadFolderInfoThroughLibrary(TFileSystem& fileSystem, const TFileDesc& folder,
                                         int32_t* fileId) {
  if (!folder.Exists() || !HasFolderPropertiesReader()) {
    return TFolderInfo();
  }
  TPtr<TMetadataRec> record;
  int32_t storedId = 0;
  fileSystem.GetFileInfo(folder, &record, nullptr, &storedId);
  // Handed out before the properties file is looked for, so the caller gets the id even when the
  // information comes back empty.
  if (fileId != nullptr) {
    *fileId = storedId;
  }
  const TFileDesc file = GetPropertiesCfgFile(folder);
  if (file.GetName().IsEmpty()) {
    return TFolderInfo();
  }
  int32_t time = 0;
  // The order matters: the record is checked before it is dereferenced, and GetSizeAndTime fills
  // the time that StoredTimeIs then compares. With 1000 stored and a file time of 1000 the stored
  // values are used; a file time of 1005 leads to a new parse.
  if (storedId > 0 && record && HasFolderInfoKeys(*record) && file.GetSizeAndTime(nullptr, &time) &&
      StoredTimeIs(*record, time)) {
    return TFolderInfo::SFromMetadata(*record);
  }
  TFolderInfo info;
  ReadFolderInfo(folder, info);
  return info;
}

} // namespace

void RegisterFolderMetadataReader() {
  // The four kinds share this one object, which works because the reader keeps no state between
  // calls.
  const TPtr<TMetadataReader> reader = new TFolderMetadataReader;
  for (const int32_t kind :
       {KFolderFileType, KDeviceFolderFileType, KProjectFolderFileType, KPackFolderFileType}) {
    RegisterMetadataReader(reader.Get(), kind);
  }
}

TMetadataReadResult FolderPropertiesToChangeSet(const TFileDesc& folder, const TFolderInfo& info) {
  TMetadataReadResult changes;
  if (!info.deviceFolder.IsEmpty()) {
    ReplaceText(changes, KMetadataDeviceFolder, info.deviceFolder);
  }
  if (!info.deviceType.IsEmpty()) {
    ReplaceText(changes, KMetadataDeviceType, info.deviceType);
  }
  ReplaceFlag(changes, KMetadataIsProtectedFolder, info.isProtected);
  ReplaceText(changes, KMetadataPackUniqueId, info.packUniqueId);
  ReplaceText(changes, KMetadataPackDisplayName, info.packDisplayName);
  ReplaceFlag(changes, KMetadataFolderHiddenInBrowse, info.hiddenInBrowse);
  // Has its own handler so that a failure to get the file's time loses only that key, not the
  // changes collected above.
  try {
    const TFileDesc file = GetPropertiesCfgFile(folder);
    int32_t time = 0;
    if (!file.GetName().IsEmpty() && file.GetSizeAndTime(nullptr, &time)) {
      changes.SetIntValue(KMetadataPropertiesCfgModDate, time);
    }
  } catch (const TException&) {
  }
  changes.SetFileType(GetFolderKindFromInfo(folder, info));
  return changes;
}

TFolderInfo GetFolderInfo(TFileSystem& fileSystem, const TFileDesc& folder, int32_t* fileId) {
  // Zeroed first because the helper can return or throw before it writes the id.
  if (fileId != nullptr) {
    *fileId = 0;
  }
  try {
    return ReadFolderInfoThroughLibrary(fileSystem, folder, fileId);
  } catch (const TException&) {
    return TFolderInfo();
  }
}

TFolderInfo LFileSystem::GetFolderProperties(const TFileDesc& folder, int32_t& fileId) {
  return GetFolderInfo(*this, folder, &fileId);
}

bool LFileSystem::ReadFolderPropertiesFile(const TFileDesc& folder, TFolderInfo& info) {
  return ReadFolderInfo(folder, info);
}

void LFileSystem::RefreshFolderMetadata(const TFileDesc& folder) {
  try {
    TMetadataReadResult changes;
    if (TMetadataReader* const reader = FindMetadataReader(KFolderFileType)) {
      reader->Read(changes, folder);
    }
    // Runs without a reader too, then with an empty change set. If reading throws, the update is
    // skipped.
    UpdateFile(folder, changes);
  } catch (const TException&) {
  }
}

TMetadataReadResult LFileSystem::FolderPropertiesToChangeSet(const TFileDesc& folder,
                                                             const TFolderInfo& info) {
  // The qualification is needed: the plain name would find this member itself and recurse without
  // end.
  return kestrix::FolderPropertiesToChangeSet(folder, info);
}

void RegisterFolderContents(const TFileDesc& folder, TFileSystem& fileSystem) {
  TBaseTypeList<TAttrFileDesc> entries;
  TDirectory::ListEntries(folder.Folder(), entries, KAllFileTypes, 0, false, false, true,
                          SAcceptAllEntries());
  const TInterfaceRef<IFileSystemUpdate> update = fileSystem.GetUpdateInterface();
  const TInterfaceRef<IFolderProperties> properties = fileSystem.GetFolderPropertiesInterface();
  for (const TBaseTypeListNode<TAttrFileDesc>* node : entries) {
    const TFileDesc& entry = node->Value();
    if (update) {
      // The entry is first stored with an empty change set; a folder then gets a second update
      // below that brings its metadata.
      update->UpdateFileIgnoringErrors(entry, TMetadataReadResult());
    }
    if (entry.IsFolderForm() && properties) {
      properties->RefreshFolderMetadata(entry);
    }
  }
  entries.Clear();
}

} // namespace kestrix
