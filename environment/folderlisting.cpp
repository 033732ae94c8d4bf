// Folder listing and sorting: a walk over file searches, one folder at a time, depth first.
//
// A link to a folder is listed as an entry by its own name and never descended into (the search
// gives it so when the walk asks for targets), so that a link to "/", to an ancestor or to
// another tree never takes the walk outside the folder. A folder is entered at most once per
// listing all the same: the walk remembers the (device, inode) pair of every folder it has taken
// up, so that a folder mounted twice below the start is walked once. (Path texts cannot tell: on
// a case-sensitive file system two texts that differ only in case are two folders.) A folder too
// deep for a path is left out with a line on the log (environment/filesearch.h).
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "environment/directory.h"
#include "environment/filesearch.h"
#include "platform/files.h"

namespace kestrix {
namespace {

using TFolderKey = std::pair<uint64_t, uint64_t>;

struct TWalk {
  TBaseTypeList<TAttrFileDesc>& list;
  TFileTypeSet types;
  bool filesOnly;
  bool optionFlag;
  bool recursive;
  TEntryFilter filter;
  std::set<TFolderKey> visited;
};

// Adds the folder's key to the visited set; false when it was there already or the folder
// cannot be looked at.
bool Visit(TWalk& walk, const TDirectory& folder) {
  platform::FileStatus status;
  if (platform::GetFileStatus(folder.ToOsPath(), status) != 0 || !status.isFolder)
    return false;
  return walk.visited.insert({status.device, status.inode}).second;
}

void WalkFolder(TWalk& walk, const TDirectory& folder) {
  std::vector<TDirectory> later;
  {
    TPtr<AFileSearch> search = LFileSearch::SCreate();
    search->Start(folder, walk.types);
    search->SetOption(!walk.optionFlag);
    TFileDesc entry;
    TFileDesc target;
    TFileSearchAttributes attributes;
    while (search->Next(entry, walk.recursive ? &target : nullptr, &attributes)) {
      if (!walk.filter.DoesNothing() && !walk.filter(entry))
        continue;
      if (entry.IsFolderForm() && walk.recursive && Visit(walk, target.Folder()))
        later.push_back(target.Folder());
      if (!entry.IsFolderForm() || !walk.filesOnly)
        walk.list.Append(TAttrFileDesc(entry, attributes.time, attributes.size, attributes.fileType,
                                       attributes.hidden != 0));
    }
    search->Stop();
  }
  for (const TDirectory& sub : later)
    WalkFolder(walk, sub);
}

bool AcceptEveryEntry(void*, const TFileDesc&) {
  return true;
}

// Whether a comes before b in the ascending key order of the sort order (1 to 6).
bool KeyLess(const TAttrFileDesc& a, const TAttrFileDesc& b, int32_t order) {
  switch (order) {
  case 1:
  case 2:
    if (a.Folder() == b.Folder())
      return a.GetName().Compare(b.GetName()) < 0;
    return a.Folder() < b.Folder();
  case 3:
  case 4:
    return a.size < b.size;
  default:
    return a.time < b.time;
  }
}

} // namespace

TEntryFilter SAcceptAllEntries() {
  return {nullptr, &AcceptEveryEntry};
}

void TDirectory::ListEntries(const TDirectory& folder, TBaseTypeList<TAttrFileDesc>& list,
                             TFileTypeSet types, int32_t sortOrder, bool filesOnly, bool optionFlag,
                             bool recursive, TEntryFilter filter) {
  TWalk walk{list, types, filesOnly, optionFlag, recursive, filter, {}};
  if (recursive && !folder.IsDesktopRoot())
    Visit(walk, folder);
  WalkFolder(walk, folder);
  SortEntries(list, sortOrder);
}

bool TDirectory::IsEmpty(bool option) const {
  TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->SetOption(option);
  search->Start(*this, KAllFileTypes);
  TFileDesc entry;
  const bool empty = !search->Next(entry, nullptr, nullptr);
  search->Stop();
  return empty;
}

void TDirectory::SortEntries(TBaseTypeList<TAttrFileDesc>& list, int32_t sortOrder) {
  if (sortOrder < 1 || sortOrder > 6 || list.Count() < 2)
    return;
  using TNode = TBaseTypeListNode<TAttrFileDesc>;
  std::vector<TPtr<TNode>> nodes;
  nodes.reserve(static_cast<size_t>(list.Count()));
  for (TNode* node : list)
    nodes.emplace_back(node);
  list.Clear();
  const bool descending = sortOrder % 2 == 1;
  std::sort(nodes.begin(), nodes.end(), [&](const TPtr<TNode>& a, const TPtr<TNode>& b) {
    return descending ? KeyLess(b->Value(), a->Value(), sortOrder)
                      : KeyLess(a->Value(), b->Value(), sortOrder);
  });
  for (const TPtr<TNode>& node : nodes)
    list.TList<TNode>::Append(node.Get());
}

} // namespace kestrix
