// The application environment's holder, its platform-neutral base, the version-folder search and
// the preferences-file filter.
#include "environment/appenv.h"

#include <algorithm>
#include <vector>

#include "core/errorcommon.h"
#include "environment/filesearch.h"

namespace kestrix {
namespace NAppEnv {
namespace {

// Keeps the one installed environment in a function-local static and answers the questions that
// need no platform code. The folder getters go through a check that ends in a fatal error when
// nothing is installed, while the plain getter hands back an empty reference. The recorded origin
// of the preferences decides whether a run counts as the first of its major version. The
// version-folder search uses none of that state: it scans a parent folder, filters the entries by
// name and version, and takes the highest version within the limit.
TPtr<TBaseAppEnv>& Holder() {
  static TPtr<TBaseAppEnv> installed;
  return installed;
}

TPtr<TBaseAppEnv> InstalledOrFatal(const char* caller) {
  TPtr<TBaseAppEnv> environment = Holder();
  if (environment.Get() == nullptr)
    FatalError(TString(caller) + TString(": no application environment is installed"));
  return environment;
}

} // namespace

void TBaseAppEnv::SetPreferencesOrigin(int32_t origin, int32_t importSource,
                                       const TString& fromVersion) {
  mPreferencesOrigin = origin;
  mImportSource = importSource;
  mImportedFromVersion = fromVersion;
}

bool TBaseAppEnv::WerePreferencesImported(TString* fromVersion) const {
  if (fromVersion != nullptr)
    *fromVersion = mImportedFromVersion;
  return mPreferencesOrigin == 1;
}

bool TBaseAppEnv::IsFirstRunOfMajorVersion() const {
  if (HadPreferences())
    return false;
  // Origin 0 (made at this start) and the initial -1 (nothing recorded yet) both end here as a
  // first run.
  if (!WerePreferencesImported(nullptr))
    return true;
  const TVersion previous(GetPreviousVersionText().ToUtf8StdString().c_str());
  // Imported preferences count as a first run unless they come from the same major version: with 9
  // running, a previous "9.5" gives false and "8.2" gives true. A previous text that does not
  // parse also gives true.
  return !(previous.IsValid() && previous.GetMajor() == mAppInfo.GetMajorVersion());
}

void SSetAppEnv(const TPtr<TBaseAppEnv>& environment) {
  Holder() = environment;
}

TPtr<TBaseAppEnv> SGetAppEnv() {
  return Holder();
}

TDirectory SGetPreferencesDirectory() {
  return InstalledOrFatal("NAppEnv::SGetPreferencesDirectory")->GetPreferencesDirectory();
}

TDirectory SGetApplicationSupportDirectory() {
  return InstalledOrFatal("NAppEnv::SGetApplicationSupportDirectory")
      ->GetApplicationSupportDirectory();
}

} // namespace NAppEnv

bool SplitVersionDirectoryName(const TString& name, const TString& prefix, TString& versionText) {
  if (!name.StartsWith(prefix))
    return false;
  // With the prefix "Kivo", "Kivo 9.5" gives "9.5" (from index 5). The bare name "Kivo" gives an
  // empty text and still returns true, so the caller has to check the version.
  versionText = name.Length() > prefix.Length() ? name.Substring(prefix.Length() + 1) : TString();
  return true;
}

bool FindVersionDirectoryMatching(const TDirectory& parent, const TString& prefix,
                                  const TString& currentVersion, TDirectory& folder,
                                  TString* foundVersion, bool sameMajorOnly, bool releasesOnly,
                                  bool strictlyOlder, const TDirMatcher& matcher) {
  const TVersion current(currentVersion.ToUtf8StdString().c_str());
  std::vector<TVersion> kept;
  TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(parent, KAllFileTypes);
  TFileDesc entry;
  while (search->Next(entry, nullptr, nullptr)) {
    if (!entry.IsFolderForm() || !matcher.Match(entry.Folder()))
      continue;
    TString versionText;
    if (!SplitVersionDirectoryName(entry.Folder().GetName(), prefix, versionText))
      continue;
    const TVersion version(versionText.ToUtf8StdString().c_str());
    if (!version.IsValid())
      continue;
    // A current release drops pre-releases whatever `releasesOnly` says; the flag matters when the
    // current version is itself a pre-release.
    if ((current.IsRelease() || releasesOnly) && !version.IsRelease())
      continue;
    if (sameMajorOnly && version.GetMajor() != current.GetMajor())
      continue;
    kept.push_back(version);
  }
  search->Stop();
  std::stable_sort(kept.begin(), kept.end());
  // The list is ascending, so walking it backwards meets the highest version first. With 9.1, 9.5
  // and 9.7 kept and 9.5 current, the answer is 9.5, or 9.1 with `strictlyOlder`.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const bool below = strictlyOlder ? *it < current : *it <= current;
    if (!below)
      continue;
    const TString versionText = TString::FromUtf8StdString(it->GetText());
    TString name = prefix;
    name.AppendChar(u' ');
    name += versionText;
    // The outputs are written only once a match is certain, which keeps them untouched on false.
    folder = parent;
    folder.Descend(name);
    if (foundVersion != nullptr)
      *foundVersion = versionText;
    return true;
  }
  return false;
}

bool FindVersionDirectory(const TDirectory& parent, const TString& prefix,
                          const TString& currentVersion, bool strictlyOlder, TDirectory& folder,
                          TString* foundVersion) {
  const TDefaultDirMatcher everyFolder;
  return FindVersionDirectoryMatching(parent, prefix, currentVersion, folder, foundVersion, false,
                                      false, strictlyOlder, everyFolder);
}

bool IsPreferencesFile(const TFileDesc& entry) {
  const TString name = entry.GetName();
  if (name.IsEmpty())
    return false;
  // "Options.txt" matches in any letter case; the other names must match exactly.
  if (name == TString(u"Preferences.cfg") || name.EqualsNoCase(TString(u"Options.txt")))
    return true;
  for (const char16_t* exact :
       {u"Template.kvs", u"Language.cfg", u"Bookmarks.cfg", u"Library.cfg", u"DebugWindows.cfg"}) {
    if (name == TString(exact))
      return true;
  }
  return false;
}

} // namespace kestrix
