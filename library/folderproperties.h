// The folder metadata reader and the folder properties as metadata.
//
// `RegisterFolderMetadataReader` registers one `TFolderMetadataReader` for the four folder kinds
// (66, 68, 67 and 69). Reading a folder gives a change set that replaces the folder's information
// keys by what its "Properties.cfg" says (through the installed folder-properties reader) and sets
// its folder kind; reading anything else gives "no metadata at all".
//
// Thread-safety: the thread that works on the library; registration at framework start-up.
#pragma once

#include "environment/directory.h"
#include "library/folderinfo.h"
#include "library/metadata.h"

namespace kestrix {

// Registers one folder metadata reader (version 1) for the kinds 66, 68, 67 and 69, in that
// order; the registry holds its only references.
void RegisterFolderMetadataReader();

// The change set that stores the folder information: the device folder and device type replace
// their keys only when not empty, the protection flag, pack id, pack name and hidden flag always
// replace theirs; "properties-cfg-moddate" becomes the properties file's time when it exists; the
// file type becomes the folder kind for this information.
TMetadataReadResult FolderPropertiesToChangeSet(const TFileDesc& folder, const TFolderInfo& info);

} // namespace kestrix
