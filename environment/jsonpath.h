// JSON helpers for path values (`TFileDesc`): members and elements holding a path's full text.
//
// A path becomes its full path text when its folder is valid, else the empty text. Thread-safety:
// as core/json.h.
#pragma once

#include <list>
#include <vector>

#include "core/json.h"
#include "environment/directory.h"

namespace kestrix::NJson {

// The path text a JSON string holds for `file`.
TString PathText(const TFileDesc& file);

// Appends a string member holding the path text.
void AddPathMember(TObject& object, const char* name, const TFileDesc& file);
// Appends an array member of the path texts, in order.
void AddPathArrayMember(TObject& object, const char* name, const std::vector<TFileDesc>& files);

// A string: `out` becomes the entry of its text (an empty entry when the text cannot be split);
// true. Any other type gives false and leaves `out` alone.
bool TryGetPath(const TValue& value, TFileDesc& out);
// An array: appends, in order, the entry of each string element whose folder is valid; other
// elements are skipped and `out` is not cleared first; true. Any other type gives false.
bool TryGetPathArray(const TValue& value, std::list<TFileDesc>& out);

} // namespace kestrix::NJson
