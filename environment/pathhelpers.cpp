// Names and path texts: splitting, extensions, unique and legal names, shortcut names, the name
// builder, the path walk and the small file queries of folder values.
#include "environment/pathhelpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/commontexts.h"
#include "core/exception.h"
#include "core/format.h"
#include "environment/file.h"
#include "environment/filetype.h"
#include "platform/files.h"
#include "platform/volumes.h"

namespace kestrix {
namespace {

// Turns path texts into components and back, builds legal and unique names, walks or creates
// folders and manages folder icons. A unique name first gets its type extension, is split into
// base and extension, and is then rebuilt by SBuildFileName with rising numbers until no such
// entry exists. SetToSubPath and SetToPathCreating share WalkPath, which moves the folder value
// down one component at a time. The icon methods catch TException and go on, so their callers see
// no error from a failed step.
constexpr std::u16string_view kShortcutSuffix = u".lnk";
constexpr std::u16string_view kForbidden = u"\\/:*?\"<>|";

// The number of units at the end of `text` that belong to its last character.
int32_t LastCharacterUnits(std::u16string_view text) {
  // A low surrogate after a high one makes a single character of two units, so both must go
  // together when a name is cut. A lone surrogate counts as 1.
  const size_t n = text.size();
  if (n >= 2 && text[n - 1] >= 0xDC00 && text[n - 1] <= 0xDFFF && text[n - 2] >= 0xD800 &&
      text[n - 2] <= 0xDBFF)
    return 2;
  return 1;
}

bool FitsLimits(const std::string& folderPath, const TString& name) {
  // The limits count bytes of the system's path form, not UTF-16 units. PATH_MAX includes the
  // terminating null, hence the - 1, while NAME_MAX does not.
  const size_t nameBytes = OsPathFromText(name).size();
  return nameBytes <= NAME_MAX && folderPath.size() + nameBytes <= PATH_MAX - 1;
}

// Reads "<blanks><sign><digits><blanks>" as a 64-bit integer; false for anything else.
bool ReadNumber(const TString& text, int64_t& value) {
  const std::string bytes = text.ToUtf8StdString();
  const size_t start = bytes.find_first_not_of(" \t");
  if (start == std::string::npos)
    return false;
  const char* begin = bytes.c_str() + start;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // strtoll skips every kind of white space itself; the test of the first character keeps a line
  // break before the digits from being accepted. " 12 " gives 12, while "- 5" and "12a" are
  // refused.
  if (end == begin || errno == ERANGE ||
      !(begin[0] == '+' || begin[0] == '-' || (begin[0] >= '0' && begin[0] <= '9')))
    return false;
  for (const char* rest = end; *rest != 0; ++rest) {
    if (*rest != ' ' && *rest != '\t')
      return false;
  }
  value = parsed;
  return true;
}

TString NumberSuffix(int64_t n) {
  TString suffix(u"-");
  suffix += TString::FromInt64(n);
  return suffix;
}

} // namespace

// --- Splitting paths ---------------------------------------------------------------------------

std::vector<TString> SplitPath(const TString& text) {
  std::vector<TString> components;
  if (IsAbsolutePath(text))
    components.push_back(TString(u"/"));
  // Leading, doubled and trailing separators give empty parts, which are dropped; the root
  // therefore has to be added separately above. "/home//ann/" becomes "/", "home", "ann", and the
  // trailing separator is not remembered.
  for (const TString& part : text.SplitToVector(TString(u"/"))) {
    if (!part.IsEmpty())
      components.push_back(part);
  }
  return components;
}

std::vector<TString> SplitFileDescPath(const TFileDesc& file) {
  return SplitPath(file.GetFullPath());
}

std::vector<TString> SplitDirectoryPath(const TDirectory& folder) {
  return SplitPath(folder.GetPathString());
}

bool SplitPathBuffer(const TString& buffer, std::vector<TString>& components) {
  components = SplitPath(buffer);
  return true;
}

bool ContainsString(const TString& text, const std::vector<TString>& components) {
  for (const TString& component : components) {
    if (component == text)
      return true;
  }
  return false;
}

// Comparing whole components keeps "/home/an" from passing as a prefix of "/home/ann". Equal lists
// count as prefixes of each other, and an empty `a` is a prefix of every list.
bool IsPrefixOf(const std::vector<TString>& a, const std::vector<TString>& b) {
  if (b.size() < a.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i])
      return false;
  }
  return true;
}

TString SJoinPathComponents(const std::vector<TString>& components) {
  TString joined;
  for (size_t i = 0; i < components.size(); ++i) {
    // The root component already is a separator, so none is added after it: "/", "home", "ann"
    // gives "/home/ann", not "//home/ann".
    if (i > 0 && !(i == 1 && components[0] == TString(u"/")))
      joined.AppendChar(u'/');
    joined += components[i];
  }
  return joined;
}

bool IsAbsoluteFolderPath(const TString& text) {
  // The absolute test comes first, so the empty text never reaches At with index -1.
  return IsAbsolutePath(text) && text.At(text.Length() - 1) == u'/';
}

void TDirectory::GetPathComponents(TBaseTypeList<TString>& components) const {
  components.Clear();
  for (const TString& component : SplitDirectoryPath(*this))
    components.Append(component);
}

// --- Extensions --------------------------------------------------------------------------------

void SplitFileTypeExtension(const TString& name, int32_t fileType, TString& base,
                            TString& extension) {
  // Both results are set for the case without a match first, so every early exit leaves the whole
  // name in `base` and no extension.
  base = name;
  extension = TString();
  const int32_t dot = name.FindCharBefore(u'.', -1);
  if (fileType == KNoFileType || dot < 0)
    return;
  const TString found = name.Substring(dot + 1);
  const TString lower = found.ToLower();
  for (const TString& typeExtension :
       {SFileTypeExtension(fileType), SFileTypeSecondExtension(fileType)}) {
    // Type extensions carry their dot while `found` does not, so Substring(1) removes it; the
    // length test skips a missing extension. For ".wav", "Song.WAV" gives base "Song" and
    // extension "WAV".
    if (typeExtension.Length() > 1 && lower == typeExtension.Substring(1)) {
      base = name.Substring(0, dot);
      extension = found;
      return;
    }
  }
}

TString EnsureFileTypeExtension(const TString& name, int32_t fileType) {
  const TString first = SFileTypeExtension(fileType);
  const TString second =
      SFileTypeExtension(fileType).IsEmpty() ? TString() : SFileTypeSecondExtension(fileType);
  const TString lower = name.ToLower();
  // An empty second extension must be skipped, since every name ends with the empty text. Only the
  // name is lowered, so the type's extensions have to be lower case to match. An empty first
  // extension leaves the name unchanged.
  if (lower.EndsWith(first) || (!second.IsEmpty() && lower.EndsWith(second)))
    return name;
  return name + first;
}

void TFileDesc::EnsureFileTypeExtension(int32_t fileType) {
  // The namespace is spelled out because the member of the same name hides the free function.
  mName = kestrix::EnsureFileTypeExtension(mName, fileType);
}

// --- Unique and legal names --------------------------------------------------------------------

TString SBuildFileName(const TDirectory& folder, const TString& base, const TString& suffix,
                       const TString& extension) {
  // The tail is never shortened; only the base gives way, so the number and the extension survive
  // a cut.
  TString tail = suffix;
  if (!extension.IsEmpty()) {
    tail.AppendChar(u'.');
    tail += extension;
  }
  const std::string folderPath = folder.ToOsPath();
  std::u16string_view kept = base.View();
  // Drops one character per pass until the name fits, which bounds the loop by the length of the
  // base. With one-byte characters and a NAME_MAX of 255, a base of 254 and the tail "-1.wav" end
  // with 249 characters of base. An empty base is still tried once with its tail, but a base cut
  // down to nothing gives "".
  for (;;) {
    const TString name = TString::FromStdWString(kept) + tail;
    if (FitsLimits(folderPath, name))
      return name;
    if (kept.empty())
      return TString();
    kept.remove_suffix(static_cast<size_t>(LastCharacterUnits(kept)));
    if (kept.empty())
      return TString();
  }
}

TFileDesc TFileDesc::SMakeUnique(const TFileDesc& file, int32_t fileType, bool continueNumbering) {
  const TDirectory& folder = file.Folder();
  TString base;
  TString extension;
  // Adding the extension before splitting puts the number in front of it: "Song" becomes
  // "Song.wav" and then "Song-1.wav", not "Song-1" without a type.
  SplitFileTypeExtension(kestrix::EnsureFileTypeExtension(file.GetName(), fileType), fileType, base,
                         extension);
  // Captures `base` by reference, so the shortening below takes effect in later candidates. An
  // empty result from SBuildFileName becomes an exception here, so the loop never tests a nameless
  // entry.
  const auto candidate = [&](const TString& suffix) {
    const TString name = SBuildFileName(folder, base, suffix, extension);
    if (name.IsEmpty())
      TException::SThrow(AFile::sErrorFilePathTooLong, folder.GetPathString() + base, suffix,
                         extension);
    return TFileDesc(folder, name);
  };
  TFileDesc result = candidate(TString());
  int64_t n = 0;
  if (continueNumbering) {
    const int32_t dash = base.FindCharBefore(u'-', -1);
    int64_t number = 0;
    // Numbering resumes only when everything after the last dash is a number; "Song-4" gives base
    // "Song" and n 4, so the next candidate is "Song-5". Without one, "Song" goes on to "Song-1".
    // The INT64_MAX test keeps the n + 1 below from overflowing.
    if (dash >= 0 && ReadNumber(base.Substring(dash + 1), number) && number < INT64_MAX) {
      base = base.Substring(0, dash);
      n = number;
    }
    n = n + 1;
    // Replaces the first candidate even when that name is free: continuing always moves on to the
    // next number. Without continuing, a taken "Song-4" becomes "Song-4-1".
    result = candidate(NumberSuffix(n));
  }
  // Tests the disk but reserves nothing, so another program can still take the name before the
  // caller creates the file.
  while (result.Exists()) {
    n = n + 1;
    result = candidate(NumberSuffix(n));
  }
  return result;
}

TFileDesc SMakeUniqueFileDesc(const TDirectory& folder, const TString& name, int32_t fileType,
                              bool continueNumbering) {
  return TFileDesc::SMakeUnique(TFileDesc(folder, name), fileType, continueNumbering);
}

TString SMakeUniqueFileName(const TDirectory& folder, const TString& name, int32_t fileType,
                            bool continueNumbering) {
  return SMakeUniqueFileDesc(folder, name, fileType, continueNumbering).GetName();
}

// The number goes after the whole name, extension included: a taken "a.txt" becomes "a.txt-1". The
// length of the result is not checked against the system's limits.
TString TDirectory::MakeUniqueEntryName(const TString& name) const {
  if (!EntryExistsOrDenied(name))
    return name;
  for (int64_t n = 1;; ++n) {
    const TString candidate = name + NumberSuffix(n);
    if (!EntryExistsOrDenied(candidate))
      return candidate;
  }
}

bool SIsLegalFileNameChar(char16_t unit) {
  return kForbidden.find(unit) == std::u16string_view::npos;
}

TString SMakeLegalFileName(const TString& name) {
  std::u16string legal(name.View());
  for (size_t i = 0; i < legal.size(); ++i) {
    // Each unit is replaced one for one, so the length stays the same, and only a dot in first
    // place counts: "..a" becomes "_.a". Empty and blank-only names pass through unchanged, and
    // SIsLegalFileName still refuses them.
    if ((i == 0 && legal[i] == u'.') || !SIsLegalFileNameChar(legal[i]))
      legal[i] = u'_';
  }
  return TString::FromStdWString(legal);
}

TFileDesc TFileDesc::MakeLegal() const {
  return TFileDesc(mFolder, SMakeLegalFileName(mName));
}

bool SIsLegalFileName(const TString& name) {
  const std::u16string_view view = name.View();
  if (!view.empty() && view[0] == u'.')
    return false;
  if (view.find_first_of(kForbidden) != std::u16string_view::npos)
    return false;
  return view.find_first_not_of(u" \t") != std::u16string_view::npos;
}

bool IsEmptyString(const TString& text) {
  return text.IsEmpty();
}

int32_t CompareNamesLogically(const TString& a, const TString& b) {
  return a.CompareLogical(b);
}

// --- Shortcut names ----------------------------------------------------------------------------

TString SStripShortcutSuffix(const TString& name) {
  return GetEntryDisplayName(name);
}

TString SKeepShortcutSuffix(const TString& oldName, const TString& newName) {
  if (!oldName.View().ends_with(kShortcutSuffix))
    return newName;
  // Appends without looking at the end of `newName`, so a caller that passes "b.lnk" for an old
  // shortcut gets "b.lnk.lnk".
  return newName + TString(u".lnk");
}

bool SEndsWithShortcut(const std::vector<TString>& components) {
  return !components.empty() && components.back().View().ends_with(kShortcutSuffix);
}

bool TFileDesc::IsShortcut() const {
  return !mName.IsEmpty() && mName.View().ends_with(kShortcutSuffix);
}

// --- Walking and creating sub-paths ------------------------------------------------------------

TDirectory& TDirectory::WalkPath(const TDirectory& base, const TString& path, bool create) {
  std::vector<TString> components = SplitPath(path);
  size_t next = 0;
  // An empty base means that the path supplies its own start, so its first component becomes the
  // folder without an existence test, and the walk begins at the second.
  if (base == TDirectory()) {
    if (components.empty()) {
      *this = TDirectory();
      return *this;
    }
    *this = TDirectory(components[0]);
    next = 1;
  } else {
    *this = base;
  }
  // Without `create` the walk stops quietly at the first component that is missing or is a file,
  // leaving the deepest folder reached. From "/home/" with path "ann/Music" and only "ann"
  // present, it ends in "/home/ann/".
  for (; next < components.size(); ++next) {
    const TString& component = components[next];
    bool isFolder = false;
    if (EntryExists(component, &isFolder)) {
      if (isFolder) {
        Descend(component);
        continue;
      }
      // A file in the way cannot be entered or replaced. The throw leaves this value at the folder
      // that holds the file, and folders created earlier in the walk stay.
      if (create)
        TException::SThrow(ACommonTexts::sErrorCantCreateDirectoryExistingFile,
                           GetPathString() + component);
      break;
    }
    if (!create)
      break;
    DescendCreating(component);
  }
  return *this;
}

TDirectory& TDirectory::SetToSubPath(const TDirectory& base, const TString& relativePath) {
  return WalkPath(base, relativePath, true);
}

TDirectory& TDirectory::SetToPathCreating(const TString& path) {
  return WalkPath(TDirectory(), path, true);
}

TFileDesc TFileDesc::CreateSubFolders(const TString& relativePath) const {
  // Works only on an entry that is a bare folder, and the path has to end with '/', so that its
  // last component is meant as a folder too.
  if (!mName.IsEmpty() || !IsAbsoluteFolderPath(mFolder.GetPathString() + relativePath))
    return TFileDesc();
  try {
    TExceptionModeScope quiet(KExceptionLogNothing);
    TDirectory current = mFolder;
    for (const TString& component : SplitPath(relativePath)) {
      // Checked before each step, so nothing is created under a start folder that does not exist.
      // After a failure the caller gets an empty value, but folders already made remain.
      if (!current.Exists())
        return TFileDesc();
      current.DescendCreating(component);
    }
    return current.Exists() ? TFileDesc(current, TString()) : TFileDesc();
  } catch (const TException&) {
    return TFileDesc();
  }
}

TString TFileDesc::GetFolderPathPlus(const TString& text) const {
  return mFolder.GetPathString() + text;
}

// --- Small queries -----------------------------------------------------------------------------

bool TDirectory::CanCreateEntry(const TString& name) const {
  // The tests of the text run before the one that needs the disk. Neither an existing entry of
  // that name nor the right to write is examined, so true does not promise that creating will
  // succeed.
  if (!SIsLegalFileName(name) || !IsValidEntryName(name) || !ExistsAsFolder())
    return false;
  return FitsLimits(ToOsPath(), name);
}

bool TDirectory::HasPresetInfo() const {
  return EntryExists(TString(u".KestrixPresetInfo"));
}

bool TDirectory::IsEntryHidden(const TString& name) const {
  return !name.IsEmpty() && name.At(0) == u'.' && EntryExists(name);
}

// Changes nothing on disk: an entry is hidden by its leading dot alone, so this can only report
// whether it already is.
bool TDirectory::HideEntry(const TString& name) const {
  return IsEntryHidden(name);
}

// --- Folder icons --------------------------------------------------------------------------------

namespace {

const TString& DesktopIniName() {
  static const TString name(u"Desktop.ini");
  return name;
}

TString IconFileName(const TString& iconName) {
  return iconName + TString(u".ico");
}

// The folder that holds the icon: `folder` or its sub-folder, made when missing.
TDirectory IconFolder(const TDirectory& folder, const TString& subFolder) {
  TDirectory iconFolder = folder;
  if (!subFolder.IsEmpty())
    iconFolder.DescendCreating(subFolder);
  return iconFolder;
}

void WriteDesktopIni(const TDirectory& folder, const TString& iconPath) {
  const std::string text = "[.ShellClassInfo]\r\nConfirmFileOp=0\r\nNoSharing=0\r\nIconFile=" +
                           iconPath.ToAnsiStdString() + "\r\nIconIndex=0\r\n";
  const TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(TFileDesc(folder, DesktopIniName()));
  file->SetFileType(KIniFileType);
  file->Open(AStreamDevice::KWrite);
  file->Write(text.data(), static_cast<int32_t>(text.size()));
  file->Close();
}

// Deletes the entry when it is there and not a folder.
void DeleteFileEntry(const TDirectory& folder, const TString& name) {
  if (folder.FileExists(name))
    folder.DeleteEntry(name, false);
}

} // namespace

void TDirectory::SetFolderIcon(const TString& iconName, const TString& subFolder) const {
  TExceptionModeScope quiet(KExceptionLogNothing);
  const TString iconFile = IconFileName(iconName);
  // The path is written relative to this folder: icon "Cover" in sub-folder "Art" gives
  // "Art/Cover.ico".
  const TString iconPath = subFolder.IsEmpty() ? iconFile : subFolder + TString(u"/") + iconFile;
  try {
    WriteDesktopIni(*this, iconPath);
    HideEntry(DesktopIniName());
    // Comes last in the block, so when writing the ini file throws, the folder is not flagged;
    // HasFolderIcon looks for both.
    SetReadOnlyFlag(true);
  } catch (const TException&) {
  }
  // A separate block, so the icon file is still copied when the ini file or the flag failed.
  try {
    const TDirectory target = IconFolder(*this, subFolder);
    TDirectory misc = GetResourcesDirectory();
    misc.Descend(TString(u"Misc"));
    target.CopyFileFrom(iconFile, misc, iconFile);
  } catch (const TException&) {
  }
}

bool TDirectory::HasFolderIcon() const {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    // Looks at the ini file and the flag only; a missing icon file does not turn the answer to
    // false.
    return EntryExists(DesktopIniName()) && GetReadOnlyFlag();
  } catch (const TException&) {
    return false;
  }
}

void TDirectory::RemoveFolderIcon(const TString& iconName, const TString& subFolder) const {
  TExceptionModeScope quiet(KExceptionLogNothing);
  const TString iconFile = IconFileName(iconName);
  // The flag is cleared before the deletions, and each step has its own block so that one failure
  // does not keep the others from running.
  try {
    SetReadOnlyFlag(false);
  } catch (const TException&) {
  }
  try {
    DeleteFileEntry(*this, DesktopIniName());
  } catch (const TException&) {
  }
  try {
    DeleteFileEntry(IconFolder(*this, subFolder), iconFile);
  } catch (const TException&) {
  }
}

bool TDirectory::IsOnCdRom() const {
  platform::Mount mount;
  // The order matters: `mount` is examined only after FindMountOf has returned 0, its success
  // value.
  return IsValid() && !mDesktopRoot && platform::FindMountOf(ToOsPath(), mount) == 0 &&
         platform::IsOpticalMount(mount);
}

bool TFileDesc::GetSizeAndTime(int64_t* size, int32_t* time) const {
  // With nothing to fill in, the disk is not touched and the answer is true, even for an entry
  // that does not exist.
  if (size == nullptr && time == nullptr)
    return true;
  platform::FileStatus status;
  const std::string path = ToOsPath();
  // A link whose target is missing counts as unreadable. On failure the size is -1, which keeps it
  // apart from an empty file's 0, and the time is 0.
  const bool read = !path.empty() && platform::GetFileStatus(path, status) == 0 && status.exists &&
                    !status.isDanglingLink;
  if (size != nullptr)
    *size = read ? status.size : -1;
  if (time != nullptr)
    *time = read ? SaturatedSeconds32(status.modificationTime) : 0;
  return read;
}

// --- Platform hooks ----------------------------------------------------------------------------

bool SPlatformRejectsContentPath() {
  return false;
}

TLocalizedText& SGetShowInFileManagerText() {
  return ACommonTexts::sMenuShowInExplorer;
}

bool IsWindows7OrLater() {
  return true;
}

} // namespace kestrix
