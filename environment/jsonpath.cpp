// JSON helpers for path values.
#include "environment/jsonpath.h"

#include "core/exception.h"

namespace kestrix::NJson {

TString PathText(const TFileDesc& file) {
  if (!file.Folder().IsValid()) {
    return TString();
  }
  return file.GetFullPath();
}

void AddPathMember(TObject& object, const char* name, const TFileDesc& file) {
  AddTextMember(object, name, PathText(file));
}

void AddPathArrayMember(TObject& object, const char* name, const std::vector<TFileDesc>& files) {
  std::vector<TString> texts;
  texts.reserve(files.size());
  for (const TFileDesc& file : files) {
    // An entry without a valid folder still adds an empty text, so the array keeps the length and
    // order of `files`. TryGetPathArray drops elements without a valid folder, so positions need
    // not survive a round trip.
    texts.push_back(PathText(file));
  }
  AddTextArrayMember(object, name, texts);
}

bool TryGetPath(const TValue& value, TFileDesc& out) {
  if (!IsString(value)) {
    return false;
  }
  try {
    out = TFileDesc::SFromPath(GetText(value));
  } catch (const TException&) {
    // The result tells only that the value was a string, so the caller's old path must not survive
    // here as if it had been read.
    out = TFileDesc();
  }
  return true;
}

bool TryGetPathArray(const TValue& value, std::list<TFileDesc>& out) {
  if (!IsArray(value)) {
    return false;
  }
  for (const TValue& element : value.AsArray()) {
    if (!IsString(element)) {
      continue;
    }
    // The try sits inside the loop so that one bad element drops only itself.
    try {
      TFileDesc file = TFileDesc::SFromPath(GetText(element));
      if (file.Folder().IsValid()) {
        out.push_back(file);
      }
    } catch (const TException&) {
    }
  }
  return true;
}

} // namespace kestrix::NJson
