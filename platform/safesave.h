// The safe save of one file: the new contents go to a temporary beside the file and replace it in
// one step, so that the file is always either the old one or the new one, whole.
//
// The temporary is private to the save from its first byte: until it is in the file's place it
// holds at most the owner's read and write bits of the bits it will get, and only then gets those:
// the permission bits of the file it replaces (set-user-id and set-group-id only from a file of
// the saving user) or a new file's bits under the umask. Bits are taken from the file the commit
// replaces only where it belongs to the saving user; a file of another user found there (swapped
// in during the save) lends none, and the save keeps the bits of the file it saw at the start.
// Where the file system allows it, it has no name at all while it is written (O_TMPFILE): a writer
// that dies leaves nothing. It is named only by the commit, or, on a file system without unnamed
// files, from its creation: "KestrixTmp-<8 hex digits of the target's name>-<number of at least
// four digits>". A writer holds a lock on its named temporary while it lives, and every save
// removes the temporaries of its own target whose writer is gone, so that killed saves never pile
// up.
//
// Saving a symbolic link saves the file the link points to (a chain of links followed to its end,
// a dangling link to the file it names): the temporary is made beside that file, and the link
// stays a link. Links are followed as the kernel follows them for an open (fs.protected_symlinks):
// a link in a sticky folder that everybody may write (/tmp), owned neither by the saving user nor
// by the folder's owner, is not followed, and the save fails with EACCES. The commit looks at the
// target again without following a link: one made in its place meanwhile is followed only under
// the same rule.
//
//   platform::File file;
//   platform::SafeSave save;
//   if (save.Begin(folder + "Options.txt", file) == 0 && file.Write(data, size) == 0)
//     error = save.Commit(file);   // Options.txt now holds data
//   else
//     save.Abandon(file);          // Options.txt as it was, no temporary left
//
// Failures answer errno values. Thread-safety: a save is used by one thread at a time; saves of
// one file in several threads or processes at once each commit whole, the last one wins.
#pragma once

#include <string>

#include "platform/files.h"

namespace kestrix::platform {

class SafeSave {
public:
  SafeSave() = default;
  SafeSave(const SafeSave&) = delete;
  SafeSave& operator=(const SafeSave&) = delete;

  // Starts a save of `target` into the closed `file`: resolves links, removes the temporaries of
  // the target whose writer is gone and opens the temporary for reading and writing.
  [[nodiscard]] int Begin(const std::string& target, File& file);
  // Flushes the temporary to disk, puts it in the file's place (where there was no file, one made
  // in the instant before is not replaced: EEXIST), gives it its final bits, flushes the folder
  // and closes `file`. On failure the temporary is removed, the target stays as it was and `file`
  // stays open for `Abandon`.
  [[nodiscard]] int Commit(File& file);
  // Removes a named temporary and closes `file`; the target stays as it was. Never fails.
  void Abandon(File& file);

  // Whether a save is under way (between Begin and its Commit or Abandon).
  bool IsActive() const { return !mFolder.empty(); }
  // The file the commit replaces: the target, or the file its links lead to.
  const std::string& TargetPath() const { return mTargetPath; }
  // The temporary's path; empty while it has no name.
  std::string TemporaryPath() const;
  // The temporary's name; empty while it has no name.
  const std::string& TemporaryName() const { return mTemporaryName; }

  // The name of the temporary number `number` of a save of the file `targetName`.
  static std::string STemporaryName(const std::string& targetName, int number);
  // Whether saves may use unnamed temporaries where the file system has them (the default);
  // tests switch them off to exercise the named temporaries of other file systems.
  static void SSetUnnamedTemporaries(bool allowed);

private:
  int OpenUnnamed(File& file);
  int OpenNamed(File& file);
  int LinkUnnamed(File& file, const std::string& target, bool targetExists);
  int PutInPlace(File& file, const std::string& target, bool targetExists);
  void RemoveTemporary(File& file);
  void Reset();

  std::string mFolder;     // the folder of the file saved, with a final '/'
  std::string mTargetName; // the name of the file saved
  std::string mTargetPath;
  std::string mTemporaryName;
  unsigned mFinalBits = 0; // the bits of the file seen at the start, or a new file's
};

} // namespace kestrix::platform
