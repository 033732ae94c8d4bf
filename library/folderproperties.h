// The folder metadata reader, the folder properties as metadata, and a folder's information and
// contents read through the library.
//
// `RegisterFolderMetadataReader` registers one `TFolderMetadataReader` for the four folder kinds
// (66, 68, 67 and 69). Reading a folder gives a change set that replaces the folder's information
// keys by what its "Properties.cfg" says (through the installed folder-properties reader, reached
// through the process-wide file system's `IFolderProperties`) and sets its folder kind; reading
// anything else gives "no metadata at all".
//
//   int32_t fileId = 0;
//   const TFolderInfo info = GetFolderInfo(*TFileSystem::SGet(), folder, &fileId);
//
// Thread-safety: the thread that works on the library; registration at framework start-up.
#pragma once

#include "environment/directory.h"
#include "library/folderinfo.h"
#include "library/metadata.h"

namespace kestrix {

class TFileSystem;

// Registers one folder metadata reader (version 1) for the kinds 66, 68, 67 and 69, in that
// order; the registry holds its only references.
void RegisterFolderMetadataReader();

// The change set that stores the folder information: the device folder and device type replace
// their keys only when not empty, the protection flag, pack id, pack name and hidden flag always
// replace theirs; "properties-cfg-moddate" becomes the properties file's time when it exists; the
// file type becomes the folder kind for this information.
TMetadataReadResult FolderPropertiesToChangeSet(const TFileDesc& folder, const TFolderInfo& info);

// The folder's information: the stored one while the stored "properties-cfg-moddate" equals the
// time of the folder's "Properties.cfg", else what the installed reader parses from that file.
// Empty when the folder is missing, no reader is installed, there is no properties file or
// anything fails. `fileId` (may be null) receives the folder's id in the library, 0 when none.
TFolderInfo GetFolderInfo(TFileSystem& fileSystem, const TFileDesc& folder, int32_t* fileId);
// Stores every entry below the folder (the whole tree) in the library, refreshing the metadata
// of each folder among them; failures of single entries are dropped.
void RegisterFolderContents(const TFileDesc& folder, TFileSystem& fileSystem);

} // namespace kestrix
