// The comparator registry and the byte-wise comparator.
#include "environment/filecomparator.h"

#include <map>

#include "core/exception.h"
#include "environment/filehelpers.h"

namespace kestrix {
namespace {

// Keeps one comparator for each file type in a map that is built on first use, and sends
// comparisons through it. SCompareFiles lets through only two existing non-folder files of equal
// type, picks the comparator with SFind and turns an exception from it into false. Register has to
// run first, because an empty map makes each comparison false.
std::map<int32_t, TPtr<TFileComparator>>& Registry() {
  static std::map<int32_t, TPtr<TFileComparator>> registry;
  return registry;
}

// Whether the entry exists and is no folder; a failing test answers false.
bool IsExistingFile(const TFileDesc& file) {
  try {
    bool isFolder = false;
    return file.Exists(&isFolder) && !isFolder;
  } catch (const TException&) {
    return false;
  }
}

} // namespace

void TFileComparator::Register(TFileComparator* comparator) {
  Registry()[comparator->GetFileType()] = comparator;
}

TFileComparator* TFileComparator::SFind(int32_t fileType) {
  const auto found = Registry().find(fileType);
  return found == Registry().end() ? nullptr : found->second.Get();
}

bool TFileComparator::SCompareFiles(const TFileDesc& first, const TFileDesc& second, bool option) {
  if (!IsExistingFile(first) || !IsExistingFile(second)) {
    return false;
  }
  const int32_t type = first.GetFileType();
  if (second.GetFileType() != type) {
    return false;
  }
  TFileComparator* comparator = SFind(type);
  // With only type 0 registered, files of type 7 find nothing at the first lookup and get the
  // byte-wise comparator here.
  if (comparator == nullptr) {
    comparator = SFind(0);
  }
  if (comparator == nullptr) {
    return false;
  }
  try {
    return comparator->Compare(first, second, option);
  } catch (const TException&) {
    return false;
  }
}

bool TGenericFileComparator::Compare(const TFileDesc& first, const TFileDesc& second, bool) {
  // Caught here too, so a caller that got the comparator from SFind also sees false when a file
  // cannot be opened.
  try {
    return SFilesHaveSameContent(first, second);
  } catch (const TException&) {
    return false;
  }
}

} // namespace kestrix
