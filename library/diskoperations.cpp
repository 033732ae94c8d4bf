// The disk steps of the library's update operations.
#include "library/diskoperations.h"

#include "core/exception.h"
#include "environment/filetype.h"
#include "library/filesystem.h"

namespace kestrix {

TLocalizedText TDiskOperationsTexts::sErrorMoveIncomplete(
    "DiskOperations", "sErrorMoveIncomplete",
    "The move of $1 to $2 is incomplete: $3 entries stayed in the source (they arrived or were "
    "written to while it ran, or could not be removed), among them $4.");

namespace {

TDirectory ParentOf(const TDirectory& folder) {
  TDirectory parent = folder;
  parent.Ascend();
  return parent;
}

// A folder form stands for "into this folder under the file's own name".
TFileDesc FileTarget(const TFileDesc& file, const TFileDesc& destination) {
  return destination.IsFolderForm() ? TFileDesc(destination.Folder(), file.GetName()) : destination;
}

void DeleteOrRecycle(const TFileDesc& file, bool toRecycleBin, bool clearReadOnly) {
  if (clearReadOnly) {
    RemoveReadOnlyOf(file);
  }
  if (toRecycleBin) {
    RecycleFileDesc(file);
  } else {
    file.Delete(false);
  }
}

// Deletes the file, then its companion (whose failure is swallowed).
void DeleteFileWithAnalysisFile(const TFileDesc& file, bool toRecycleBin, bool clearReadOnly) {
  TFileDesc analysisFile;
  const bool hasAnalysisFile = FindAnalysisFile(file, analysisFile);
  DeleteOrRecycle(file, toRecycleBin, clearReadOnly);
  if (!hasAnalysisFile) {
    return;
  }
  try {
    DeleteOrRecycle(analysisFile, toRecycleBin, clearReadOnly);
  } catch (const TException&) {
  }
}

// Deletes a companion already in the target's place, unless it is the very entry that is to go
// there (on a file system that ignores letter case, "a.wav.ksd" and "A.wav.ksd" are one entry).
// False when it stays.
bool ClearAnalysisTarget(const TFileDesc& target, const TFileDesc& source) {
  return !target.Exists() || IsSameEntry(target, source) || TryDeleteFileDesc(target);
}

// Moves the file to the target (a folder and a name) and answers what stayed in the source: in one
// step within a volume, across volumes as a copy after which the source loses the file only when
// it is still as copied. Its companion follows, or is deleted when the target's own companion of
// that name cannot be removed or when it stayed in the source itself.
std::vector<TString> MoveFileWithAnalysisFile(const TFileDesc& file, const TFileDesc& target) {
  TFileDesc analysisFile;
  const bool hasAnalysisFile = FindAnalysisFile(file, analysisFile);
  std::vector<TString> stayed =
      file.Folder().MoveEntry(file.GetName(), target.Folder(), target.GetName());
  const TFileDesc analysisTarget = GetAnalysisFilePath(target);
  const bool targetFree = ClearAnalysisTarget(analysisTarget, analysisFile);
  if (!hasAnalysisFile) {
    return stayed;
  }
  try {
    if (!targetFree ||
        !analysisFile.Folder()
             .MoveEntry(analysisFile.GetName(), target.Folder(), analysisTarget.GetName())
             .empty()) {
      analysisFile.Delete(false);
    }
  } catch (const TException&) {
  }
  return stayed;
}

// Moves the file into the folder under its name (see MoveFileWithAnalysisFile).
std::vector<TString> MoveFileIntoFolder(const TFileDesc& file, const TDirectory& folder) {
  return MoveFileWithAnalysisFile(file, TFileDesc(folder, file.GetName()));
}

// Renames the file in its folder; its companion takes the new companion name, or is deleted
// when that fails.
TFileDesc RenameFileWithAnalysisFile(const TFileDesc& file, const TString& newName) {
  TFileDesc analysisFile;
  const bool hasAnalysisFile = FindAnalysisFile(file, analysisFile);
  file.Folder().RenameEntry(file.GetName(), newName);
  const TFileDesc renamed(file.Folder(), newName);
  if (!hasAnalysisFile) {
    return renamed;
  }
  const TFileDesc target = GetAnalysisFilePath(renamed);
  try {
    if (target.Exists() && !IsSameEntry(target, analysisFile)) {
      target.Delete(false);
    }
    analysisFile.Folder().RenameEntry(analysisFile.GetName(), target.GetName());
  } catch (const TException&) {
    TryDeleteFileDesc(analysisFile);
  }
  return renamed;
}

// Copies the file to the destination and its companion beside the copy; a companion already at
// the destination that cannot be deleted keeps the source's from being copied.
void CopyFileWithAnalysisFile(const TFileDesc& source, const TFileDesc& destination) {
  destination.Folder().CopyFileHere(destination.GetName(), source);
  TFileDesc analysisFile;
  const bool hasAnalysisFile = FindAnalysisFile(source, analysisFile);
  const TFileDesc target = GetAnalysisFilePath(destination);
  if (!ClearAnalysisTarget(target, analysisFile) || !hasAnalysisFile) {
    return;
  }
  try {
    destination.Folder().CopyFileHere(target.GetName(), analysisFile);
  } catch (const TException&) {
  }
}

TMoveOutcome MoveFolderOnDisk(const TFileDesc& source, const TFileDesc& destination,
                              const TString& newFolderName) {
  const TDirectory& folder = source.Folder();
  const TDirectory& targetFolder = destination.Folder();
  const TString targetName = newFolderName.IsEmpty() ? folder.GetName() : newFolderName;
  // Within a volume one rename. Across volumes the move copies the tree as it is (links as links,
  // modes kept, nothing outside it read), refuses a tree holding special entries before it
  // starts, takes the copy back when it fails, and takes from the source only what is still as
  // copied: what arrived or was written to meanwhile stays and is answered. A taken name is
  // refused before anything is copied, also when it was taken after a first look.
  std::vector<TString> stayed =
      ParentOf(folder).MoveEntry(folder.GetName(), targetFolder, targetName);
  return {TFileDesc(TDirectory(targetFolder).Descend(targetName), TString()), std::move(stayed)};
}

TMoveOutcome MoveFileOnDisk(const TFileDesc& source, const TFileDesc& destination) {
  const TDirectory& targetFolder = destination.Folder();
  const bool sameVolume = source.Folder().IsOnSameVolume(targetFolder);
  if (sameVolume && destination.GetName() == source.GetName()) {
    return {destination, MoveFileIntoFolder(source, targetFolder)};
  }
  if (sameVolume && !targetFolder.EntryExists(source.GetName())) {
    TMoveOutcome outcome{destination, MoveFileIntoFolder(source, targetFolder)};
    RenameFileWithAnalysisFile(TFileDesc(targetFolder, source.GetName()), destination.GetName());
    return outcome;
  }
  // Another volume, or the file's own name taken in the target folder: the file goes to its new
  // name in one move, so that a write made while it is copied is never deleted with the source.
  return {destination, MoveFileWithAnalysisFile(source, destination)};
}

} // namespace

TFileDesc GetAnalysisFilePath(const TFileDesc& file) {
  static const TString extension = SFileTypeExtension(KSoundDataFileType);
  return TFileDesc(file.Folder(), file.GetName() + extension);
}

bool FindAnalysisFile(const TFileDesc& file, TFileDesc& analysisFile) {
  if (file.IsFolderForm() || !file.IsOfTypeIn(KSampleFileTypes)) {
    return false;
  }
  const TFileDesc candidate = GetAnalysisFilePath(file);
  if (!candidate.Exists()) {
    return false;
  }
  analysisFile = candidate;
  return true;
}

TFileDesc GetAnalysedFile(const TFileDesc& analysisFile) {
  static const TString extension = SFileTypeExtension(KSoundDataFileType);
  const TString name = analysisFile.GetName();
  if (name.Length() <= extension.Length() || !name.EndsWith(extension)) {
    return TFileDesc();
  }
  const TFileDesc file(analysisFile.Folder(),
                       name.Substring(0, name.Length() - extension.Length()));
  return file.Exists() ? file : TFileDesc();
}

void RecycleAnalysisFile(const TFileDesc& file) {
  try {
    const TFileDesc analysisFile = GetAnalysisFilePath(file);
    if (!analysisFile.Exists()) {
      return;
    }
    if (const TInterfaceRef<IFileSystemUpdate> update = TFileSystem::SGet()->GetUpdateInterface()) {
      update->DeletePath(analysisFile, true, false);
    }
  } catch (const TException&) {
  }
}

void RemoveReadOnlyOf(const TFileDesc& entry) {
  entry.Folder().RemoveReadOnlyAttribute(entry.GetName());
}

void RecycleFileDesc(const TFileDesc& entry) {
  if (!entry.IsFolderForm()) {
    entry.Folder().RecycleEntry(entry.GetName());
    return;
  }
  if (!entry.Folder().IsDesktopRoot()) {
    ParentOf(entry.Folder()).RecycleEntry(entry.Folder().GetName());
  }
}

bool RefreshFromDisk(TAttrFileDesc& entry) {
  if (entry.IsFolderForm()) {
    if (!entry.Folder().Exists()) {
      return false;
    }
    const int32_t time = SaturatedSeconds32(entry.Folder().GetModificationTime());
    if (time == entry.time) {
      return false;
    }
    entry.time = time;
    return true;
  }
  int64_t size = -1;
  int32_t time = 0;
  if (!entry.GetSizeAndTime(&size, &time) || (size == entry.size && time == entry.time)) {
    return false;
  }
  entry.size = size;
  entry.time = time;
  return true;
}

TMoveOutcome MovePathOnDisk(const TFileDesc& source, const TFileDesc& destination,
                            const TString& newFolderName) {
  if (source.IsFolderForm()) {
    return MoveFolderOnDisk(source, destination, newFolderName);
  }
  return MoveFileOnDisk(source, FileTarget(source, destination));
}

void ThrowWhenMoveIncomplete(const TFileDesc& source, const TMoveOutcome& outcome) {
  if (outcome.stayed.empty()) {
    return;
  }
  TException::SThrow(
      TDiskOperationsTexts::sErrorMoveIncomplete, source.GetFullPath(), outcome.moved.GetFullPath(),
      TString::FromInt64(static_cast<int64_t>(outcome.stayed.size())), outcome.stayed.front());
}

TFileDesc RenamePathOnDisk(const TFileDesc& source, const TString& newName) {
  if (!source.IsFolderForm()) {
    return RenameFileWithAnalysisFile(source, newName);
  }
  TDirectory folder = source.Folder();
  folder.Rename(newName);
  return TFileDesc(folder, TString());
}

TFileDesc CopyPathOnDisk(const TFileDesc& source, const TFileDesc& destination,
                         const TString& newFolderName, bool copyContents, bool withAnalysisFile) {
  if (source.IsFolderForm()) {
    const TString name = newFolderName.IsEmpty() ? source.Folder().GetName() : newFolderName;
    return TFileDesc(source.Folder().CopyTo(destination.Folder(), name, copyContents,
                                            SAcceptAllFiles, false, TCopyProgress()),
                     TString());
  }
  const TFileDesc target = FileTarget(source, destination);
  if (withAnalysisFile) {
    CopyFileWithAnalysisFile(source, target);
  } else {
    target.Folder().CopyFileFrom(target.GetName(), source.Folder(), source.GetName());
  }
  return target;
}

void DeletePathOnDisk(const TFileDesc& path, bool toRecycleBin, bool clearReadOnly) {
  if (!path.IsFolderForm()) {
    DeleteFileWithAnalysisFile(path, toRecycleBin, clearReadOnly);
  } else if (toRecycleBin) {
    RecycleFileDesc(path);
  } else {
    path.Delete(true);
  }
}

} // namespace kestrix
