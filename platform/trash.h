// The user's recycle bin: the freedesktop.org Trash.
//
// An entry moved to the trash goes to "files/" of a trash folder under a free name, and a
// "<name>.trashinfo" file in "info/" records where it came from and when, so that a file manager
// can put it back. A name too long for its info file's name goes in shortened and made unique
// ("<first bytes>~<n>"); its info file still records the full path. The trash folder is the home
// trash ($XDG_DATA_HOME/Trash) for entries on the file system of the data folder, else "<mount
// point>/.Trash-<uid>" of the entry's own file system; when that cannot be made, the home trash
// takes the entry by copying it.
//
//   if (platform::MoveToTrash("/home/ann/old.txt") == ENOENT) ...
//
// Thread-safety: any thread; two moves of one name at once are told apart by the exclusive
// creation of their info files.
#pragma once

#include <string>

namespace kestrix::platform {

// Moves the entry `path` (a file, a link as a link, or a folder with its contents) to the trash;
// 0 or an errno value (ENOENT for a missing entry). An entry moved to the trash is there after a
// power cut once it answered 0: its info file, the entry and every folder they are in are flushed.
// On failure the entry stays where it was, unless only a flush after its move failed: it is then
// in the trash with its info file.
[[nodiscard]] int MoveToTrash(const std::string& path);
// The home trash folder, "<data home>Trash/" (nothing is created).
std::string HomeTrashFolder();

} // namespace kestrix::platform
