// The file-based and nested resource managers and the resource-path texts.
#include "environment/resourcemanager.h"

#include "core/exception.h"
#include "core/stringhelpers.h"
#include "environment/bundle.h"
#include "environment/file.h"
#include "environment/filesearch.h"

namespace kestrix {

// Maps slash-separated resource paths onto a folder tree or onto a sub-tree of another manager.
// The file-based manager splits a path into components, refuses "." and "..", then walks down from
// its root one component at a time for tests, lists and opening. The nested manager holds no
// files: it joins its sub-path to the path and passes the call to its parent, so refusals and
// error texts come from the outermost manager. One process-wide default manager is made when first
// asked for and can be replaced. The free functions at the end work on text alone, and both
// managers build on them.
TLocalizedText TResourceManagerTexts::sErrorMissingResource("AResourceManager",
                                                            "sErrorMissingResource", "");
TLocalizedText TResourceManagerTexts::sErrorResourcePathCannotEndWithSlash(
    "AResourceManager", "sErrorResourcePathCannotEndWithSlash", "");
TLocalizedText TResourceManagerTexts::sErrorCannotOpenResourceDirectoryForReading(
    "AFileBasedResourceManager", "sErrorCannotOpenResourceDirectoryForReading", "");

namespace {

constexpr char16_t kSeparator = u'/';

// Whether a component may name an entry of the tree: "." and ".." would leave it.
bool IsTreeComponent(const TString& component) {
  // Only these two exact texts are refused; a name that merely begins with dots, such as "..a",
  // passes.
  return component != "." && component != "..";
}

// The non-empty components of the path; false when one of them would leave the tree.
bool TreeComponents(const TString& path, TBaseTypeList<TString>& components) {
  // The list is filled before the check, so after a false result it still holds the refused
  // component and must not be walked.
  SplitResourcePath(path, components);
  for (const TBaseTypeListNode<TString>* component : components) {
    if (!IsTreeComponent(component->Value())) {
      return false;
    }
  }
  return true;
}

// Runs a search of the folder and hands every entry to `take`; the search is stopped in every
// case.
template <class Take> void SearchFolder(const TDirectory& folder, TFileTypeSet types, Take take) {
  const TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(folder, types);
  // Both the search and `take` can throw; the search is stopped before the exception travels on.
  try {
    TFileDesc entry;
    while (search->Next(entry, nullptr, nullptr)) {
      take(entry);
    }
  } catch (...) {
    search->Stop();
    throw;
  }
  search->Stop();
}

// A function-local static is constructed on the first call, so the pointer is ready even if
// another file's static initialiser asks for the manager.
TPtr<AResourceManager>& DefaultManager() {
  static TPtr<AResourceManager> manager;
  return manager;
}

} // namespace

// --- AResourceManager ------------------------------------------------------------------------

TString AResourceManager::MissingResourceText(const TString& path) {
  // The path becomes the argument of the text record. A nested manager overrides this to pass the
  // joined path upwards, so the text names the path as the outermost manager sees it.
  return TLocalizedText(TResourceManagerTexts::sErrorMissingResource, path).GetText();
}

TPtr<AResourceManager> AResourceManager::SCreateNested(AResourceManager* parent,
                                                       const TString& subPath) {
  // The whole tree needs no wrapper, so the parent itself is returned and shares its identity with
  // the result.
  if (subPath == "/") {
    return parent;
  }
  return new ANestedResourceManager(parent, subPath);
}

TPtr<AResourceManager> AResourceManager::SGetDefault() {
  TPtr<AResourceManager>& manager = DefaultManager();
  // An empty pointer means not made yet or reset through SSetDefault(nullptr); either way the next
  // call builds a fresh manager.
  if (!manager) {
    manager = TBundle::SGetResources().CreateResourceManager();
  }
  return manager;
}

void AResourceManager::SSetDefault(AResourceManager* manager) {
  // Holders of the old manager, including nested managers made from it, keep using it; only later
  // SGetDefault calls see the new one.
  DefaultManager() = manager;
}

TPtr<AResourceManager> TBundle::CreateResourceManager() const {
  return new AFileBasedResourceManager(mDirectory);
}

// --- AFileBasedResourceManager ---------------------------------------------------------------

void AFileBasedResourceManager::ThrowMissingResource(const TString& path) {
  // The virtual call yields a finished text, so it is handed over with KRawText.
  throw TException(TLocalizedText(MissingResourceText(path), KRawText));
}

TDirectory AFileBasedResourceManager::DirectoryFor(const TString& path) {
  TBaseTypeList<TString> components;
  // A refused component and an invalid root are treated alike: the walk below is skipped and the
  // missing-resource exception follows.
  bool found = TreeComponents(path, components) && mRoot.IsValid();
  TDirectory folder = mRoot;
  try {
    for (const TBaseTypeListNode<TString>* component : components) {
      if (!found) {
        break;
      }
      folder.Descend(component->Value());
    }
  } catch (const TException&) {
    // A failed descent is turned into the missing-resource error, so callers see one kind of
    // failure with the resource path in it.
    found = false;
  }
  if (!found) {
    ThrowMissingResource(path);
  }
  return folder;
}

bool AFileBasedResourceManager::Locate(const TString& path, bool& isFolder) {
  TBaseTypeList<TString> components;
  if (!IsValidResourcePath(path) || !TreeComponents(path, components)) {
    return false;
  }
  isFolder = true;
  // The empty text and "/" have no components and name the root, which counts as a folder without
  // touching the disk.
  if (components.First() == nullptr) {
    return true;
  }
  try {
    TDirectory folder = mRoot;
    for (const TBaseTypeListNode<TString>* component : components) {
      if (component != components.Last()) {
        bool entryIsFolder = false;
        // Every component before the last must be an existing folder; a file in the middle of the
        // path means that nothing is found.
        if (!folder.EntryExists(component->Value(), &entryIsFolder) || !entryIsFolder) {
          return false;
        }
        folder.Descend(component->Value());
      }
    }
    return folder.EntryExists(components.Last()->Value(), &isFolder);
  } catch (const TException&) {
    // The existence tests promise not to throw, so a file-system error counts as not found. The
    // value of `isFolder` means nothing after a false result, which is why callers test the result
    // first.
    return false;
  }
}

bool AFileBasedResourceManager::FileExists(const TString& path) {
  bool isFolder = false;
  return Locate(path, isFolder) && !isFolder;
}

bool AFileBasedResourceManager::DirectoryExists(const TString& path) {
  bool isFolder = false;
  return Locate(path, isFolder) && isFolder;
}

void AFileBasedResourceManager::ListFiles(const TString& path, TFileTypeSet types,
                                          TBaseTypeList<TString>& names) {
  // DirectoryFor runs before the search is made, so a missing folder throws with `names`
  // untouched.
  SearchFolder(DirectoryFor(path), types, [&names](const TFileDesc& entry) {
    if (!entry.IsFolderForm()) {
      names.Append(entry.GetName());
    }
  });
}

void AFileBasedResourceManager::ListSubDirectories(const TString& path,
                                                   TBaseTypeList<TString>& names) {
  SearchFolder(DirectoryFor(path), KAllFileTypes, [&names](const TFileDesc& entry) {
    if (!entry.IsFolderForm()) {
      return;
    }
    // An entry whose folder cannot be resolved is left out, and the listing goes on with the next
    // one.
    try {
      names.Append(entry.Folder().GetName());
    } catch (const TException&) {
    }
  });
}

TPtr<AStreamDevice> AFileBasedResourceManager::OpenFile(const TString& path) {
  // This must come first: DirectoryExists answers false for a path such as "Set/", which would
  // then go on with an empty file name.
  CheckResourcePath(path);
  if (path.IsEmpty() || DirectoryExists(path)) {
    TException::SThrow(TResourceManagerTexts::sErrorCannotOpenResourceDirectoryForReading);
  }
  const TString name = LastPathComponent(path);
  // DirectoryFor checks only the parent's components, so the last one is tested here. For
  // "Set/..", the parent "Set" is fine and the name ".." is refused.
  if (!IsTreeComponent(name)) {
    ThrowMissingResource(path);
  }
  const TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(TFileDesc(DirectoryFor(ParentResourcePath(path)), name));
  file->Open(AStreamDevice::KRead);
  return file;
}

TString AFileBasedResourceManager::GetFullPath(const TString& path) {
  TBaseTypeList<TString> components;
  if (!mRoot.IsValid() || !TreeComponents(path, components)) {
    return TString();
  }
  TString full = mRoot.GetPathString();
  for (const TBaseTypeListNode<TString>* component : components) {
    // A root path that already ends in a slash gets no second one. With the root "/app/res",
    // "/Set//a.xsd" gives "/app/res/Set/a.xsd".
    if (!full.EndsWith("/")) {
      full.AppendChar(kSeparator);
    }
    full += component->Value();
  }
  return full;
}

TString AFileBasedResourceManager::GetRelativePath(const TString& osPath) {
  const TString root = mRoot.GetPathString();
  // An empty root text would be a prefix of every path, so it is ruled out first.
  if (root.IsEmpty() || !osPath.StartsWith(root)) {
    return TString();
  }
  TBaseTypeList<TString> components;
  // Splitting and rejoining normalises the rest: under the root "/app/res", "/app/res/Set//a.xsd"
  // becomes "/Set/a.xsd".
  SplitResourcePath(osPath.Substring(root.Length()), components);
  TString relative;
  for (const TBaseTypeListNode<TString>* component : components) {
    relative.AppendChar(kSeparator);
    relative += component->Value();
  }
  // The root itself leaves no components and is answered with "/", because the empty text already
  // means outside the tree.
  return relative.IsEmpty() ? TString(u"/") : relative;
}

// --- ANestedResourceManager ------------------------------------------------------------------

TString ANestedResourceManager::Join(const TString& path) const {
  // A leading slash in `path` does not escape the sub-tree: "/Set" under "Schema" becomes
  // "Schema/Set".
  return JoinResourcePath(mSubPath, path);
}

bool ANestedResourceManager::FileExists(const TString& path) {
  return mParent->FileExists(Join(path));
}

bool ANestedResourceManager::DirectoryExists(const TString& path) {
  return mParent->DirectoryExists(Join(path));
}

void ANestedResourceManager::ListFiles(const TString& path, TFileTypeSet types,
                                       TBaseTypeList<TString>& names) {
  mParent->ListFiles(Join(path), types, names);
}

void ANestedResourceManager::ListSubDirectories(const TString& path,
                                                TBaseTypeList<TString>& names) {
  mParent->ListSubDirectories(Join(path), names);
}

TPtr<AStreamDevice> ANestedResourceManager::OpenFile(const TString& path) {
  return mParent->OpenFile(Join(path));
}

TString ANestedResourceManager::GetFullPath(const TString& path) {
  return mParent->GetFullPath(Join(path));
}

TString ANestedResourceManager::MissingResourceText(const TString& path) {
  return mParent->MissingResourceText(Join(path));
}

TString ANestedResourceManager::GetRelativePath(const TString& osPath) {
  const TString relative = mParent->GetRelativePath(osPath);
  // The sub-path itself needs its own case, since IsInsideResourceFolder does not count a folder
  // as lying inside itself.
  if (relative.EqualsNoCase(mSubPath)) {
    return TString(u"/");
  }
  if (IsInsideResourceFolder(relative, mSubPath)) {
    return RelativeToResourceFolder(relative, mSubPath);
  }
  return TString();
}

// --- Resource-path texts ---------------------------------------------------------------------

void CheckResourcePath(const TString& path) {
  if (!IsValidResourcePath(path)) {
    TException::SThrow(TResourceManagerTexts::sErrorResourcePathCannotEndWithSlash, path);
  }
}

bool IsValidResourcePath(const TString& path) {
  return path == "/" || !path.EndsWith("/");
}

void SplitResourcePath(const TString& path, TBaseTypeList<TString>& components) {
  // Components are appended without clearing the list. "/a//b" yields "a" and "b"; "/" yields
  // nothing.
  for (const TString& component : path.SplitToVector(TString(u"/"))) {
    if (!component.IsEmpty()) {
      components.Append(component);
    }
  }
}

TString LastPathComponent(const TString& path) {
  const int32_t slash = path.FindCharBefore(kSeparator, -1);
  return slash < 0 ? path : path.Substring(slash + 1);
}

TString ParentResourcePath(const TString& path) {
  const int32_t slash = path.FindCharBefore(kSeparator, -1);
  // Both "a" and "/a" give the empty text, which names the root; "a/b/c" gives "a/b".
  return slash < 1 ? TString() : path.Substring(0, slash);
}

TString JoinResourcePath(const TString& base, const TString& sub) {
  if (sub.IsEmpty() || sub == "/") {
    return base;
  }
  TString joined = base;
  // "Schema" and "Set" give "Schema/Set". Base "/" with "/a" gives "//a", which still names the
  // same entry because empty components are dropped when splitting.
  if (!sub.StartsWith("/") && base != "/") {
    joined.AppendChar(kSeparator);
  }
  return joined + sub;
}

TString ResolveResourcePath(const TString& path, const TString& base) {
  // Unlike JoinResourcePath, a leading slash here discards the base: "/a" against "/x" stays "/a",
  // while "a" becomes "/x/a".
  if (path.StartsWith("/")) {
    return path;
  }
  return path.IsEmpty() ? base : JoinResourcePath(base, path);
}

bool IsAbsoluteResourcePath(const TString& path) {
  return path.StartsWith("/");
}

bool IsRootResourcePath(const TString& path) {
  return path == "/";
}

bool IsEmptyResourcePath(const TString& path) {
  return path.IsEmpty();
}

bool IsInsideResourceFolder(const TString& path, const TString& folder) {
  // Without this case the test below would look for "//" at the start of the path.
  if (folder == "/") {
    return true;
  }
  // The added slash keeps "/Schemas/a" from counting as inside "/Schema".
  return path.ToLower().StartsWith(folder.ToLower() + "/");
}

TString RelativeToResourceFolder(const TString& path, const TString& folder) {
  // The prefix is cut by length without being compared, so callers check IsInsideResourceFolder
  // first. "/Schema/Set/a.xsd" in "/Schema" drops 8 characters and gives "Set/a.xsd".
  return folder == "/" ? path : path.Substring(folder.Length() + 1);
}

TString GetResourceSuffix(const TString& path) {
  const int32_t dot = path.FindCharBefore(u'.', -1);
  // "a.tar.gz" gives "gz"; "a." gives the empty text.
  return dot < 0 || dot == path.Length() - 1 ? TString() : path.Substring(dot + 1);
}

bool HasResourceSuffix(const TString& path, const TString& suffix) {
  // `suffix` is given without its dot; ".xsd" can never match, as the text after the last dot
  // holds no dot.
  return GetResourceSuffix(path).EqualsNoCase(suffix);
}

TString StripResourceSuffix(const TString& path) {
  const int32_t dot = path.FindCharBefore(u'.', -1);
  return dot < 0 ? path : path.Substring(0, dot);
}

TString WithResourceSuffix(const TString& path, const TString& suffix) {
  const TString own = GetResourceSuffix(path);
  // "Set.XSD" asked for "xsd" keeps its own spelling, while "Set.xml" becomes "Set.xsd".
  if (own.EqualsNoCase(suffix)) {
    return path;
  }
  if (own.IsEmpty()) {
    return path + "." + suffix;
  }
  return StripResourceSuffix(path) + "." + suffix;
}

} // namespace kestrix
