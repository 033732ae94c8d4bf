// File search: the records of a folder are read and sorted when the search starts, so `Next`
// walks a fixed list; the folder's descriptor is closed before `Start` returns.
#include "environment/filesearch.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "platform/files.h"
#include "platform/volumes.h"

namespace kestrix {
namespace {

constexpr std::u16string_view kShortcutSuffix = u".lnk";

bool IsShortcutName(const TString& name) {
  return name.View().ends_with(kShortcutSuffix);
}

bool IsAcceptedFile(const TString& name, TFileTypeSet types) {
  return types.Contains(KNoFileType) || SFileTypeOfNameIn(name, types) != KNoFileType;
}

// Whether the sub-folder `name` of `folder` has a folder path (with its final '/') shorter than
// the system's path limit, as every folder value must.
bool FitsPathLimit(const TDirectory& folder, const TString& name) {
  return folder.ToOsPath().size() + OsPathFromText(name).size() + 1 < PATH_MAX;
}

// A sub-folder whose path is too long for a folder value cannot be listed; the log names it, so
// that what a listing leaves out never goes unseen.
void LogFolderBeyondPathLimit(const TDirectory& folder, const TString& name) {
  ALogBase::SCurrentLog().Log(
      "Directory", SFormat("The folder '$1' in $2 is left out with everything in it: its path "
                           "is longer than $3 bytes")
                       .AddStringArgument(GetEntryDisplayName(name))
                       .AddStringArgument(folder.GetPathString())
                       .AddUInt64Argument(PATH_MAX - 1)
                       .ToString());
}

} // namespace

AFileSearch* LFileSearch::SCreate() {
  return new LFileSearch;
}

bool LFileSearch::HasEntries(const TDirectory& folder) {
  if (folder.IsDesktopRoot())
    return true;
  if (!folder.IsValid())
    return false;
  platform::FolderReader reader;
  return reader.Open(folder.ToOsPath()) == 0;
}

void LFileSearch::Start(const TDirectory& folder, TFileTypeSet types) {
  mFolder = folder;
  mTypes = types;
  mRecords.clear();
  mVolumes.clear();
  mNext = 0;
  if (folder.IsDesktopRoot()) {
    ReadVolumes();
    return;
  }
  if (folder.IsValid())
    ReadFolder();
}

void LFileSearch::ReadFolder() {
  platform::FolderReader reader;
  if (reader.Open(mFolder.ToOsPath()) != 0)
    return;
  std::string name;
  platform::FileStatus status;
  while (reader.Next(name)) {
    // An entry that vanished or cannot be looked at is not listed.
    if (reader.Status(name, status) != 0 || !status.exists)
      continue;
    mRecords.push_back({TextFromOsPath(name), status.isFolder, status.isLink, status.size,
                        status.modificationTime});
  }
  std::sort(mRecords.begin(), mRecords.end(),
            [](const TRecord& a, const TRecord& b) { return a.name.CompareLogical(b.name) < 0; });
}

std::vector<TVolumeEntry> LFileSearch::SListVolumes(bool withRemovable) {
  const bool floppies = static_cast<bool>(TOptionRegistry::SGetOption("_UseFloppyVolumes"));
  const std::vector<platform::Mount> mounts = platform::ListMounts();
  // "/" is listed whether or not the table names it; its mount is the one the table shows there.
  const auto root = std::find_if(mounts.begin(), mounts.end(), [](const platform::Mount& mount) {
    return mount.mountPoint == "/";
  });
  std::vector<TVolumeEntry> volumes{
      {TString(u"/"), withRemovable && root != mounts.end() && platform::MayGoAway(*root)}};
  for (const platform::Mount& mount : mounts) {
    if (mount.mountPoint == "/" || !platform::IsRealFileSystem(mount))
      continue;
    if (platform::IsFloppyMount(mount) && !floppies)
      continue;
    if (!platform::IsFolder(mount.mountPoint))
      continue;
    volumes.push_back(
        {TextFromOsPath(mount.mountPoint + "/"), withRemovable && platform::MayGoAway(mount)});
  }
  return volumes;
}

void LFileSearch::ReadVolumes() {
  for (TVolumeEntry& volume : SListVolumes(false))
    mVolumes.push_back(std::move(volume.path));
}

bool LFileSearch::Next(TFileDesc& entry, TFileDesc* target, TFileSearchAttributes* attributes) {
  if (attributes != nullptr)
    *attributes = TFileSearchAttributes();
  if (mFolder.IsDesktopRoot())
    return NextVolume(entry, target);
  while (mNext < mRecords.size()) {
    const TRecord& record = mRecords[mNext++];
    if (Examine(record, entry, target, attributes))
      return true;
  }
  if (attributes != nullptr)
    *attributes = TFileSearchAttributes();
  return false;
}

bool LFileSearch::NextVolume(TFileDesc& entry, TFileDesc* target) {
  if (mNext >= mVolumes.size())
    return false;
  TDirectory volume;
  volume.SetPath(mVolumes[mNext++]);
  entry = TFileDesc(volume, TString());
  if (target != nullptr)
    *target = entry;
  return true;
}

bool LFileSearch::Examine(const TRecord& record, TFileDesc& entry, TFileDesc* target,
                          TFileSearchAttributes* attributes) {
  TFileSearchAttributes found;
  found.time = SaturatedSeconds32(record.time);
  found.hidden = record.name.At(0) == u'.' ? 1 : 0;
  // With a target asked for (a walk), a link to a folder is a shortcut whatever its name: the
  // walk lists the link and never descends into it.
  const bool linkToFolder = record.isLink && record.isFolder;
  const bool shortcut = record.isLink && IsShortcutName(record.name);
  if (record.isFolder && !shortcut && (target == nullptr || !linkToFolder)) {
    if (!FitsPathLimit(mFolder, record.name)) {
      LogFolderBeyondPathLimit(mFolder, record.name);
      return false;
    }
    TDirectory folder(mFolder);
    try {
      TExceptionModeScope quiet(KExceptionLogNothing);
      folder.Descend(record.name);
    } catch (const TException&) {
      return false;
    }
    entry = TFileDesc(folder, TString());
  } else if (target != nullptr && (IsShortcutName(record.name) || linkToFolder)) {
    TFileDesc resolved;
    if (!ExamineShortcut(record, entry, resolved, attributes))
      return false;
    *target = resolved;
    return true;
  } else {
    if (!IsAcceptedFile(record.name, mTypes))
      return false;
    found.fileType = SFileTypeOfName(record.name);
    found.size = record.isFolder ? -1 : record.size;
    entry = TFileDesc(mFolder, record.name);
  }
  if (target != nullptr)
    *target = entry;
  if (attributes != nullptr)
    *attributes = found;
  return true;
}

bool LFileSearch::ExamineShortcut(const TRecord& record, TFileDesc& entry, TFileDesc& target,
                                  TFileSearchAttributes* attributes) {
  TDirectory folder(mFolder);
  TString name = record.name;
  if (!folder.ResolveShellLink(name)) {
    folder = mFolder;
    name = record.name;
  }
  target = TFileDesc(folder, name);
  bool isFolder = false;
  if (!target.Exists(&isFolder))
    return false;
  const int32_t type = isFolder ? KNoFileType : SFileTypeOfName(name);
  if (!isFolder && !IsAcceptedFile(name, mTypes))
    return false;
  TFileSearchAttributes found;
  found.hidden = record.name.At(0) == u'.' ? 1 : 0;
  found.fileType = type;
  platform::FileStatus status;
  if (platform::GetFileStatus(target.ToOsPath(), status) == 0 && status.exists) {
    found.time = SaturatedSeconds32(status.modificationTime);
    if (!isFolder)
      found.size = status.size;
  }
  entry = TFileDesc(mFolder, record.name);
  if (attributes != nullptr)
    *attributes = found;
  return true;
}

void LFileSearch::Stop() {
  mRecords.clear();
  mRecords.shrink_to_fit();
  mVolumes.clear();
  mNext = 0;
}

} // namespace kestrix
