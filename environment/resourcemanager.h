// Resource managers: read-only access to a tree of resource files through resource paths, texts
// with '/' between components relative to the manager's root, whatever folder the tree lies in.
//
// `AFileBasedResourceManager` maps resource paths onto a folder; `ANestedResourceManager` shows a
// sub-tree of another manager as a tree of its own. The process-wide default manager is rooted at
// the application's Resources folder; the documents read their language and schema files through
// nested managers of it:
//
//   TPtr<AResourceManager> schemas =
//       AResourceManager::SCreateNested(AResourceManager::SGetDefault(), TString(u"Schema"));
//   TPtr<AStreamDevice> file = schemas->OpenFile(TString(u"Set/Set.xsd"));
//
// Empty components are ignored (a//b, /a/b and a/b name one entry); "/" and the empty text name
// the root; a path other than "/" must not end in '/'. Resource paths come from documents, so a
// path can never leave the tree: a component "." or ".." names nothing (the resource is missing)
// and a component cannot hold '/'.
//
// A manager on an invalid root (an application without a Resources folder) names no entry but
// its root: lists and opening throw the missing-resource text, full paths are empty.
//
// Failures: `TException`s with the missing-resource text (the path from the outermost file-based
// manager's root as $1), "sErrorCannotOpenResourceDirectoryForReading" for opening a folder, the
// file device's "sErrorCantOpen" for a missing file. The existence tests never throw.
// Lifetime: managers are `TForgetable`s held by counted references, immutable once made; a nested
// manager keeps its parent alive. The default manager lives until the process ends.
// Thread-safety: no locks; the default manager is made on first use on the main thread.
#pragma once

#include <cstdint>

#include "core/list.h"
#include "core/localizedtext.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"
#include "environment/filetype.h"
#include "environment/streamdevice.h"

namespace kestrix {

// The text records of the resource managers.
struct TResourceManagerTexts {
  static TLocalizedText sErrorMissingResource;                       // group "AResourceManager"
  static TLocalizedText sErrorResourcePathCannotEndWithSlash;        // group "AResourceManager"
  static TLocalizedText sErrorCannotOpenResourceDirectoryForReading; // "AFileBasedResourceManager"
};

class AResourceManager : public TForgetable {
public:
  // Whether the path names a file (not a folder).
  virtual bool FileExists(const TString& path) = 0;
  // Whether the path names a folder.
  virtual bool DirectoryExists(const TString& path) = 0;
  // Appends the names of the folder's files whose type is in the set, in the search's order.
  virtual void ListFiles(const TString& path, TFileTypeSet types,
                         TBaseTypeList<TString>& names) = 0;
  // Appends the names of the folder's sub-folders.
  virtual void ListSubDirectories(const TString& path, TBaseTypeList<TString>& names) = 0;
  // A new device on the file, open for reading; the caller closes it.
  virtual TPtr<AStreamDevice> OpenFile(const TString& path) = 0;
  // The file-system path of the resource (not tested for existence); the empty text for a path
  // that names nothing.
  virtual TString GetFullPath(const TString& path) = 0;
  // The resource path of a file-system path inside the tree; the empty text for one outside.
  virtual TString GetRelativePath(const TString& osPath) = 0;
  // The text of a missing resource: "sErrorMissingResource" with $1 = the path.
  virtual TString MissingResourceText(const TString& path);

  // The sub-tree of the parent at `subPath`; "/" gives the parent itself.
  static TPtr<AResourceManager> SCreateNested(AResourceManager* parent, const TString& subPath);
  // The process-wide default manager: on first use a file-based manager on the Resources
  // folder (`TBundle::SGetResources`), kept until it is replaced or the process ends.
  static TPtr<AResourceManager> SGetDefault();
  // Replaces the kept default manager (the old one is released).
  static void SSetDefault(AResourceManager* manager);
};

// The tree of a folder.
class AFileBasedResourceManager : public AResourceManager {
public:
  explicit AFileBasedResourceManager(const TDirectory& root) : mRoot(root) {}

  bool FileExists(const TString& path) override;
  bool DirectoryExists(const TString& path) override;
  void ListFiles(const TString& path, TFileTypeSet types, TBaseTypeList<TString>& names) override;
  void ListSubDirectories(const TString& path, TBaseTypeList<TString>& names) override;
  TPtr<AStreamDevice> OpenFile(const TString& path) override;
  TString GetFullPath(const TString& path) override;
  TString GetRelativePath(const TString& osPath) override;

  // Throws a `TException` whose text is `MissingResourceText` (path).
  [[noreturn]] void ThrowMissingResource(const TString& path);
  // The root folder.
  const TDirectory& GetRoot() const { return mRoot; }

private:
  // The folder the path names; throws the missing-resource exception when there is none.
  TDirectory DirectoryFor(const TString& path);
  // Whether the path names an entry, and whether it is a folder; never throws.
  bool Locate(const TString& path, bool& isFolder);

  const TDirectory mRoot;
};

// The sub-tree `subPath` of a parent manager: every path is joined to the sub-path and handed
// to the parent.
class ANestedResourceManager : public AResourceManager {
public:
  ANestedResourceManager(AResourceManager* parent, const TString& subPath)
      : mParent(parent), mSubPath(subPath) {}

  bool FileExists(const TString& path) override;
  bool DirectoryExists(const TString& path) override;
  void ListFiles(const TString& path, TFileTypeSet types, TBaseTypeList<TString>& names) override;
  void ListSubDirectories(const TString& path, TBaseTypeList<TString>& names) override;
  TPtr<AStreamDevice> OpenFile(const TString& path) override;
  TString GetFullPath(const TString& path) override;
  // The parent's answer made relative to the sub-path (compared ignoring case); "/" for the
  // sub-path itself; the empty text outside it.
  TString GetRelativePath(const TString& osPath) override;
  TString MissingResourceText(const TString& path) override;

private:
  TString Join(const TString& path) const;

  const TPtr<AResourceManager> mParent;
  const TString mSubPath;
};

// --- Resource-path texts (none touches the disk) ----------------------------------------------

// Throws "sErrorResourcePathCannotEndWithSlash" ($1 = path) when the path is not "/" and ends
// with '/'.
void CheckResourcePath(const TString& path);
// False exactly when CheckResourcePath would throw.
bool IsValidResourcePath(const TString& path);
// Appends the non-empty components in order.
void SplitResourcePath(const TString& path, TBaseTypeList<TString>& components);
// The text after the last '/', or the whole path.
TString LastPathComponent(const TString& path);
// The text before the last '/' unless that is the first character; else the empty text.
TString ParentResourcePath(const TString& path);
// base, then '/' unless sub begins with one or base is "/", then sub; base for an empty or "/"
// sub.
TString JoinResourcePath(const TString& base, const TString& sub);
// An absolute path as it is, base for the empty text, else the path joined to base.
TString ResolveResourcePath(const TString& path, const TString& base);
bool IsAbsoluteResourcePath(const TString& path);
bool IsRootResourcePath(const TString& path);
bool IsEmptyResourcePath(const TString& path);
// Whether the path lies below the folder (ignoring case); everything lies below "/", and a
// folder does not lie below itself.
bool IsInsideResourceFolder(const TString& path, const TString& folder);
// The path without the folder and the '/' after it; the path itself for the folder "/".
TString RelativeToResourceFolder(const TString& path, const TString& folder);
// The text after the last '.'; empty when there is none or it is the last character.
TString GetResourceSuffix(const TString& path);
// Whether the suffix equals `suffix` ignoring case.
bool HasResourceSuffix(const TString& path, const TString& suffix);
// The text before the last '.', or the whole path.
TString StripResourceSuffix(const TString& path);
// The path with the suffix `suffix` in place of its own (kept when equal ignoring case).
TString WithResourceSuffix(const TString& path, const TString& suffix);

} // namespace kestrix
