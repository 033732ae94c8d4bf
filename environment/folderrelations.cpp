// Relations between folder values, their Boost path form, path buffers and text forms.
//
// The Boost path is the interchange form: on Linux it holds bytes, so a folder's OS bytes go in
// unchanged and come back through the lossless OS-text decoding (a name that is not UTF-8
// survives both ways).
#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <vector>

#include "core/exception.h"
#include "environment/file.h"
#include "environment/pathhelpers.h"
#include "platform/files.h"
#include "platform/ostext.h"

namespace kestrix {
namespace {

// The names of the folder and its ancestors, top first (the root contributes none).
std::vector<TString> NamesDownTo(const TDirectory& folder) {
  std::vector<TString> names;
  TDirectory current(folder);
  while (current.IsValid() && !current.IsDesktopRoot() && !current.IsVolumeRoot()) {
    // Climbing yields the deepest name first, so each goes in at the front: for /a/b/c the list
    // grows as {c}, {b, c}, {a, b, c}.
    names.insert(names.begin(), current.GetName());
    current.Ascend();
  }
  return names;
}

} // namespace

// Unlike IsBelow, this asks that both folders pass Exists(), and the desktop root is inside
// nothing, not even itself. Any other existing folder counts as inside the desktop root without a
// climb.
bool TDirectory::IsInside(const TDirectory& other) const {
  if (mDesktopRoot || !Exists() || !other.Exists())
    return false;
  if (other.IsDesktopRoot())
    return true;
  return IsBelow(other);
}

bool TDirectory::IsSameOrInside(const TDirectory& other) const {
  return *this == other || IsInside(other);
}

// Works on the folder values alone by climbing one parent at a time. The climb starts at the
// parent, so /a/b is not below /a/b, while /a/b/c against /a tries /a/b, then /a and succeeds.
bool TDirectory::IsBelow(const TDirectory& other) const {
  if (mDesktopRoot)
    return other.IsDesktopRoot();
  TDirectory current(*this);
  current.Ascend();
  for (;;) {
    // Compared before the end test, so that a climb ending at the desktop root still matches when
    // that is the folder asked for.
    if (current == other)
      return true;
    if (current.IsDesktopRoot() || !current.IsValid())
      return false;
    current.Ascend();
  }
}

bool TDirectory::IsSameOrBelow(const TDirectory& other) const {
  return *this == other || IsBelow(other);
}

// Only names are compared, since NamesDownTo leaves the root out. From /a/b to /a/b/c/d the names
// c and d are appended; entries already in the list stay, and on false nothing is added.
bool TDirectory::GetRelativeComponents(const TDirectory& descendant,
                                       TBaseTypeList<TString>& components) const {
  const std::vector<TString> mine = NamesDownTo(*this);
  const std::vector<TString> theirs = NamesDownTo(descendant);
  if (!IsPrefixOf(mine, theirs))
    return false;
  for (size_t i = mine.size(); i < theirs.size(); ++i)
    components.Append(theirs[i]);
  return true;
}

// Moves the folder from one base to another, keeping the names between: /a/b/c with /a replaced by
// /x becomes /x/b/c. On false the folder is unchanged.
bool TDirectory::Rebase(const TDirectory& oldBase, const TDirectory& newBase) {
  if (*this == oldBase) {
    *this = newBase;
    return true;
  }
  // IsBelow also guarantees that the climb further down meets oldBase and so ends.
  if (mDesktopRoot || !IsValid() || !IsBelow(oldBase))
    return false;
  std::vector<TString> names;
  TDirectory current(*this);
  while (current != oldBase) {
    names.insert(names.begin(), current.GetName());
    current.Ascend();
  }
  TDirectory rebased(newBase);
  for (const TString& name : names)
    rebased.Descend(name);
  *this = rebased;
  return true;
}

// --- Boost paths -------------------------------------------------------------------------------

TDirectory TDirectory::SFromWidePath(const boost::filesystem::path& path) {
  return TDirectory(TextFromOsPath(path.string()));
}

boost::filesystem::path TDirectory::ToWidePath() const {
  return boost::filesystem::path(OsPathFromText(GetPathString()));
}

boost::filesystem::path TFileDesc::ToWidePath() const {
  boost::filesystem::path path = mFolder.ToWidePath();
  if (!mName.IsEmpty())
    path /= OsPathFromText(mName);
  return path;
}

std::u16string Utf8ToWideStdString(const std::string& bytes) {
  return platform::Utf8ToUtf16(bytes);
}

std::string WideStdStringToUtf8(const std::u16string& text) {
  return platform::Utf16ToUtf8(text);
}

// --- Path buffers ------------------------------------------------------------------------------

void TDirectory::ToPathBuffer(TString& buffer) const {
  buffer = mPath;
}

// The members are set only after both checks pass, so a false result leaves the folder as it was.
bool TDirectory::SetFromPathBuffer(const TString& buffer) {
  TString canonical;
  if (!SCanonicalPath(buffer, canonical) || canonical.IsEmpty())
    return false;
  if (!platform::IsFolder(OsPathFromText(canonical)))
    return false;
  mPath = canonical;
  // The flag is held apart from the path and would otherwise still mark this value as the desktop
  // root.
  mDesktopRoot = false;
  return true;
}

void TDirectory::EntryToPathBuffer(const TString& name, TString& buffer) const {
  // No separator is inserted, so the folder's text has to end with one.
  buffer = GetPathString() + name;
}

// False has two meanings: without a separator both folder and name are reset, but when the file is
// merely absent both keep the split parts.
bool TDirectory::SetEntryFromPathBuffer(TString& name, const TString& buffer) {
  const int32_t slash = FindPathSeparator(buffer, false);
  if (slash < 0) {
    *this = TDirectory();
    name = TString();
    return false;
  }
  // The separator stays with the folder: found at index 2, it splits "/a/b.wav" into "/a/" and
  // "b.wav".
  SetPath(buffer.Substring(0, slash + 1));
  name = buffer.Substring(slash + 1);
  return FileExists(name);
}

void TDirectory::CopyEntryPathToBuffer(const TString& name, char16_t* buffer,
                                       int32_t capacity) const {
  const TString text = GetPathString() + name;
  // The name may have at most 510 units, and the extra one is for the terminator: "/a/b.wav" has 8
  // units and needs a capacity of 9. The check precedes the copy, so nothing is written on
  // failure.
  if (name.Length() >= 511 || text.Length() + 1 > capacity)
    TException::SThrow(AFile::sErrorCantOpen, GetEntryDisplayName(name));
  // Copied by pointer: g++ 12 at -O2 takes the view's own copy for an overlapping one (a false
  // alarm).
  std::copy_n(text.View().data(), text.Length(), buffer);
  buffer[text.Length()] = 0;
}

// --- Text forms --------------------------------------------------------------------------------

void AppendFullPath(TString& text, const TFileDesc& file) {
  text += file.GetFullPath();
}

// Gives the form path[size:time:type:hidden], appended to whatever the text already holds.
void TAttrFileDesc::AppendDebugText(TString& text) const {
  text += GetFullPath();
  text.AppendChar(u'[');
  text += TString::FromInt64(size);
  text.AppendChar(u':');
  text.AppendInt(time);
  text.AppendChar(u':');
  text.AppendInt(fileType);
  text.AppendChar(u':');
  text += TString::FromBool(hidden != 0);
  text.AppendChar(u']');
}

void AppendFileTimesText(TString& text, const TFileTimes& times) {
  text += times.file.GetFullPath();
  text.AppendChar(u'[');
  text += TString::FromInt64(times.first);
  text.AppendChar(u':');
  text += TString::FromInt64(times.second);
  text.AppendChar(u']');
}

} // namespace kestrix
