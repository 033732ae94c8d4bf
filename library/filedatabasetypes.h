// Plain records that the file database's row operations take and give: the split form of a path
// (the chain of rows that stores it), the visibility bits of a row, the scanner's rescan record, a
// virtual folder and a library folder ("place") entry. Values, copied freely; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"

namespace kestrix {

// The visibility bits of a row (1 visible, 2 listed) and whether they are given at all.
struct TFileDbVisibility {
  int32_t flags = 0;
  bool present = false;
};

// A path as the chain of rows that stores it: the top-level row's name (the volume root's path
// text), the folder names below it top-down (ending with the folder's own name when the path
// names a folder) and the file name (empty for a folder).
struct TFileDbPathRecord {
  TString root;
  std::vector<TString> folders;
  TString name;
  int32_t fileType = 0;
  bool isFolder = false;
  int32_t modificationDate = 0;
  int64_t size = 0;

  // The file name; for a folder its last folder name, or the root when there is none.
  TString GetLeafName() const;
  // The root, each folder name followed by '/', then the name.
  TString GetFolderPath() const;
  TString GetFullPath() const { return GetFolderPath() + name; }
};

// What the scanner needs of one row to decide whether to read it again.
struct TFileDbRescanRecord {
  TString name;
  int32_t fileId = 0;
  int32_t modificationDate = 0;
  int64_t size = 0;
  int32_t fileType = 0; // row of the file-type table
  int32_t scannerVersion = 0;
  bool searchRowCurrent = false; // md_version is 2
  // "properties-cfg-moddate" of a folder row; 0 for files and folders without it.
  int32_t propertiesModificationDate = 0;
  TFileDbVisibility visibility;
};

// A virtual folder: its name, its group and the folder names that belong to it.
struct TVirtualFolderRecord {
  TString name;
  int32_t groupId = 0;
  std::vector<TString> patterns;
};

// A library folder given to SetLibraryFolders, and each root it returns.
struct TLibraryFolderEntry {
  int32_t fileId = 0;
  int32_t folderKind = 0;

  bool operator==(const TLibraryFolderEntry&) const = default;
};

} // namespace kestrix
