// Special directories: the folders that matter to the application, named by four-character codes
// ('apps' application support, 'pref' preferences, 'pylb' the interpreter's library, ...), each a
// `TBundle` entry (a folder and whether it exists), plus the uncoded Resources entry.
//
// The entries are computed once, by the registration that the first lookup runs, and logged on
// channel "Directories" ("Resources: Check", "Resources: Ok", then "<name>: Check" and
// "<name>: <path>" or "<name>: Not set" for each code):
//
//   const TBundle& library = TBundle::SGet(FourCharCode("pylb"), 1, false);
//   if (library.Exists()) AddToPath(library.GetDirectory());
//
// The development-tree rule (an ancestor of the executable holding "Projects" and "XProjects" is
// the repository root, which then provides the Resources and Python folders) holds only in a
// developer build (CMake option KESTRIX_DEVELOPER_BUILD) and only for a root folder owned by the
// user or by root that neither group nor others may write: anyone able to create two names
// above the executable could otherwise make the program import their code.
//
// Thread-safety: the registry is filled on the thread of the first lookup (the main thread at
// start-up, before other threads run) and only read afterwards. Lifetime: until process exit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/callback.h"
#include "core/localizedtext.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

class AResourceManager;
class TBundle;

// A way to produce an entry on demand: {context; function(context, entry to fill) -> entry}. The
// empty resolver (null context and function) produces nothing.
using TBundleResolver = TCallback<TBundle*(TBundle* entry)>;

// A special-directory entry: a folder and whether it was found. A plain value.
class TBundle {
public:
  // The empty entry: not existing, invalid folder.
  TBundle() = default;
  // The entry of the folder; it exists when the folder is the desktop root or an existing folder.
  explicit TBundle(const TDirectory& folder);

  // Whether the entry was found and its folder exists now (tested on every call).
  bool Exists() const;
  // The folder, whatever `Exists` says.
  TDirectory GetDirectory() const { return mDirectory; }
  // The folder's path and name when it exists, else empty.
  TString GetPathString() const;
  TString GetName() const;
  TString GetLowerCasePathString() const;
  // Replaces the folder; the entry becomes existing when the folder exists.
  void SetDirectory(const TDirectory& folder);
  // Whether the entry exists and `folder` is its folder or lies below it.
  bool Contains(const TDirectory& folder) const;
  // The entry of the folder reached along the relative path ('/' separated), entering missing
  // folders by making them when `create`; the empty entry when a folder is missing otherwise.
  TBundle Descend(const TString& relativePath, bool create) const;
  // MakeChild below this entry's folder.
  TBundle MakeChild(const TString& name, const TString& suffix, bool create) const;
  // A new file-based resource manager rooted at the entry's folder (invalid for the empty entry).
  TPtr<AResourceManager> CreateResourceManager() const;

  bool operator==(const TBundle& other) const { return mDirectory == other.mDirectory; }
  bool operator<(const TBundle& other) const { return mDirectory < other.mDirectory; }

  // The registered entry of the code (the registration runs on the first lookup); with
  // `resolve`, an entry that does not exist is first replaced by its resolver's. An unregistered
  // code gives a shared empty entry that callers must not change. The middle argument is
  // ignored.
  static const TBundle& SGet(int32_t code, int32_t ignored, bool resolve);
  // The Resources entry (the registration runs first when needed).
  static const TBundle& SGetResources();
  // The display name of the code; "Unnamed Bundle" for codes without one.
  static const char* SGetName(int32_t code);
  // The registered codes, ascending.
  static std::vector<int32_t> SGetCodes();
  // Registers the entry under the code (replacing an earlier one) and logs its two lines.
  static void SRegister(int32_t code, const TBundle& entry, int32_t ignored,
                        TBundleResolver resolver);
  // The entry of the child "<name>[ <suffix>]" of `base`: an existing folder child is entered; a
  // missing one is made with `create`, else the base itself is the answer; a file child, and a
  // base that is not an existing folder, throw "sErrorCantAccessFolder".
  static TBundle SMakeChild(const TDirectory& base, const TString& name, const TString& suffix,
                            bool create);
  // MakeChild below the folder of the registered code; the empty entry when it does not exist.
  static TBundle SMakeChildOfCode(int32_t code, const TString& name, const TString& suffix,
                                  bool create);

  static TLocalizedText sErrorCantAccessFolder;

private:
  static void SRegisterAll();

  bool mExists = false;
  TDirectory mDirectory;
};

// Whether the program runs from a development tree (always false outside a developer build).
bool SIsRunningFromDevelopmentTree();
// The flag the registration stored (running the registration first when needed).
bool SWasRunningFromDevelopmentTree();
// The repository root: the nearest folder at or above the executable's that holds "Projects"
// and "XProjects" and is owned by the user or root and writable by neither group nor others;
// invalid outside a developer build.
TDirectory SGetRepositoryRoot();
// The same search from `start`, whatever the build.
TDirectory SFindRepositoryRootFrom(const TDirectory& start);
// The root descended into `name` when it holds such a folder, else invalid.
TDirectory SGetRepositorySubDirectory(const TString& name);
TDirectory SGetRepositoryProjectsDirectory();
// The folder of the option "_TestFiles" (UTF-8, not tested for existence), else the repository's
// "TestFiles".
TDirectory SGetTestFilesDirectory();
// `resources` descended along the installed components; when that fails, `repository` along the
// development components; invalid when both fail. An invalid `resources` is answered unchanged.
TDirectory SGetPythonDirectory(const TDirectory& resources, const TDirectory& repository,
                               const std::vector<const char*>& installed,
                               const std::vector<const char*>& development);

} // namespace kestrix
