// The folder metadata reader: a folder's metadata is its information, turned into a change set.
#include "library/folderproperties.h"

#include "core/exception.h"
#include "environment/filetype.h"
#include "library/metadatareader.h"

namespace kestrix {

namespace {

class TFolderMetadataReader final : public TMetadataReader {
public:
  int32_t GetVersion() override { return 1; }

  void Read(TMetadataReadResult& result, const TFileDesc& path) override {
    result.Clear();
    result.MarkAllRemoved();
    if (!path.IsFolderForm()) {
      return;
    }
    TFolderInfo info;
    ReadFolderInfo(path, info);
    result = FolderPropertiesToChangeSet(path, info);
    result.SetScannerVersion(GetVersion());
  }
};

void ReplaceText(TMetadataReadResult& changes, const TString& key, const TString& text) {
  changes.MarkKeyRemoved(key);
  if (!text.IsEmpty()) {
    changes.AddTextValue(key, text);
  }
}

void ReplaceFlag(TMetadataReadResult& changes, const TString& key, bool flag) {
  changes.MarkKeyRemoved(key);
  if (flag) {
    changes.AddIntValue(key, 1);
  }
}

} // namespace

void RegisterFolderMetadataReader() {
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

} // namespace kestrix
