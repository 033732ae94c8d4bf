// Split paths and metadata records made in one line, for tests and programs that fill a file
// database through its own operations.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "library/filedatabasetypes.h"
#include "library/metadata.h"

namespace kestrix::test {

// A split path on the volume root "/" that need not exist on disk.
inline TFileDbPathRecord PathRecord(std::vector<TString> folders, const TString& name,
                                    int32_t fileType) {
  TFileDbPathRecord record;
  record.root = TString("/");
  record.folders = std::move(folders);
  record.name = name;
  record.isFolder = name.IsEmpty();
  record.fileType = fileType;
  return record;
}

// A metadata record holding the text values and the number values under their keys.
inline TPtr<TMetadataRec>
Metadata(const std::vector<std::pair<const char*, const char*>>& texts,
         const std::vector<std::pair<const char*, int32_t>>& numbers = {}) {
  TPtr<TMetadataRec> record = new TMetadataRec;
  for (const auto& [key, text] : texts)
    record->AddValue(TString(key), TConcreteMetadatum<TString>(TString::FromUtf8(text)), false);
  for (const auto& [key, number] : numbers)
    record->AddValue(TString(key), TConcreteMetadatum<int32_t>(number), false);
  return record;
}

} // namespace kestrix::test
