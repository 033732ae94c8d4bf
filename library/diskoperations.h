// The disk steps of the library's update operations: moving, renaming, copying and deleting files
// and folders with the sound-analysis companions of files carried along.
//
// A sound file may have an analysis file beside it: the file's whole name with ".ksd" appended
// ("Kick.wav" has "Kick.wav.ksd"). Only sample files (sound, video and picture kinds) have one.
// A step on the companion never fails the operation: its errors are swallowed, and where the
// companion cannot follow its file it is deleted rather than left stale.
//
// Nothing replaces an existing entry: a move, rename or copy onto a taken name throws and leaves
// both entries as they were. "The same volume" is the same device number; across volumes a move
// copies, then deletes. A move answers what stayed in its source: a move across volumes leaves
// there what arrived or was written to while it ran, or could not be removed, with a whole copy
// at the destination all the same. The recycle bin is the user's trash.
//
//   const TMoveOutcome outcome = MovePathOnDisk(file, TFileDesc(otherFolder, TString()),
//   TString()); ThrowWhenMoveIncomplete(file, outcome);
//
// Failures are the `TException`s of the folder operations (environment/directory.h).
// Thread-safety: none of their own; the thread that works on the library.
#pragma once

#include <vector>

#include "core/localizedtext.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

// The text records of group "DiskOperations".
struct TDiskOperationsTexts {
  // A move left entries in its source; $1 the source, $2 the moved entry, $3 how many stayed,
  // $4 the first of them.
  static TLocalizedText sErrorMoveIncomplete;
};

// What a move did: the moved entry, and the full paths of the entries that stayed in the source
// (empty for a complete move).
struct [[nodiscard]] TMoveOutcome {
  TFileDesc moved;
  std::vector<TString> stayed;
};

// The file's analysis file: the same folder, the name with the extension of type 19 appended.
TFileDesc GetAnalysisFilePath(const TFileDesc& file);
// For a sample file whose analysis file exists: true, and `analysisFile` is that file. False
// (and `analysisFile` untouched) otherwise.
bool FindAnalysisFile(const TFileDesc& file, TFileDesc& analysisFile);
// The file an analysis file belongs to (its name without ".ksd") when that exists; else the
// default value.
TFileDesc GetAnalysedFile(const TFileDesc& analysisFile);
// Moves the file's analysis file, when it exists, to the trash through the process-wide library
// file system (which tells its observers); failures are dropped.
void RecycleAnalysisFile(const TFileDesc& file);
// Gives the owner the write bit of the entry.
void RemoveReadOnlyOf(const TFileDesc& entry);
// Moves the entry to the trash: a folder form from its parent (nothing for the desktop root).
void RecycleFileDesc(const TFileDesc& entry);
// Reads the entry's attributes from disk into the description: a folder form's modification time
// (its size stays), a file's size and time. True when anything changed; false also when the
// entry cannot be read.
bool RefreshFromDisk(TAttrFileDesc& entry);

// Moves a file to `destination` (a folder form keeps the file's name), or a folder into the
// destination's folder under `newFolderName` (its own name when empty). Answers the moved entry
// and what stayed in the source; a companion that stayed is deleted there instead.
TMoveOutcome MovePathOnDisk(const TFileDesc& source, const TFileDesc& destination,
                            const TString& newFolderName);
// Throws `sErrorMoveIncomplete` when entries stayed in the source of the move of `source`.
void ThrowWhenMoveIncomplete(const TFileDesc& source, const TMoveOutcome& outcome);
// Renames a file (with its companion) or a folder form. Answers the renamed entry.
TFileDesc RenamePathOnDisk(const TFileDesc& source, const TString& newName);
// Copies a file to `destination` (its companion too with `withAnalysisFile`), or a folder into
// the destination's folder under `newFolderName` (its contents only with `copyContents`).
// Answers the copy.
TFileDesc CopyPathOnDisk(const TFileDesc& source, const TFileDesc& destination,
                         const TString& newFolderName, bool copyContents, bool withAnalysisFile);
// Deletes a file with its companion, or a folder form with its contents; to the trash with
// `toRecycleBin`; a file (and its companion) loses its read-only state first with
// `clearReadOnly`.
void DeletePathOnDisk(const TFileDesc& path, bool toRecycleBin, bool clearReadOnly);

} // namespace kestrix
