// The install layout: where the updater and the other helper applications find their folders,
// relative to the running executable, in the extension layout (inside the main product's
// Resources/Extensions) or stand-alone (beside a web courier). The layouts: python/design.md.
//
//   if (IsRunningAsExtension()) ...
//   std::vector<std::string> entries;
//   AddFolderEntries(folder, entries);     // every sub-folder, hidden ones too
//
// No function lets a `TException` escape except where its comment says so; each gives its
// fallback instead. Thread-safety: any thread; the results are values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

// Whether the parent of the executable's folder is named exactly "Extensions" (case-sensitive).
bool IsRunningAsExtension();

// The folder of the special directory (a four-character code such as 'pylb' or 'pysp'); invalid
// when it does not exist.
TDirectory GetSpecialFolder(int32_t code);

// The web courier's Resources folder: the executable's folder in the extension layout; otherwise
// Resources, up two levels, then "AppWebCourier" and "Resources", as far as those exist (an
// invalid folder when there is no Resources folder).
TDirectory GetWebCourierResourcesFolder();

// In the development tree: the Resources folder up two levels, then into `name` (throws when a
// folder on the way is missing).
TDirectory DevelopmentFolder(const TString& name);
// The folder of a helper application: <Resources>/Extensions/<short name>; in the development
// tree, or when a folder on the way is missing, the executable's folder.
TDirectory GetHelperAppFolder(const TString& shortName);
// The resources folder of a helper application: outside the development tree its folder; in the
// tree <Resources>/../../<folder name>/Resources, invalid when a folder on the way is missing.
TDirectory GetHelperAppResourcesFolder(const TString& shortName, const TString& folderName);

// The path of the sub-folder `packageFolderName` of `folder`, without its trailing separator;
// empty when the folder is invalid or has no such sub-folder.
TString MakePackagePath(TDirectory folder, const TString& packageFolderName);

// Appends the path of every sub-folder of `folder` (hidden ones included, files ignored), each
// with its trailing separator, as file-system bytes, in the order of the file search (natural
// name order). Nothing when the folder is invalid or cannot be read.
void AddFolderEntries(const TDirectory& folder, std::vector<std::string>& entries);

// The updater's package folders as the program entry hands them to the interpreter: in the
// extension layout Resources/Python/kes.updater (throws `TException` when Resources has no
// "Python" folder); otherwise every sub-folder of AppUpdater/Python beside the web courier (none
// when any folder on the way is missing).
std::vector<std::string> GetUpdaterPackagePaths();

} // namespace kestrix
