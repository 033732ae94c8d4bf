// Folder and file values: the canonical form of folder paths, navigation, existence tests and the
// folders of the running process.
//
// Invariant: a TDirectory that is not the desktop root holds either an empty path (invalid) or
// the output of SCanonicalPath, which ends in '/', holds no 0 unit, no empty, "." or ".."
// component (a relative path may begin with "../" runs) and fits PATH_MAX as OS text. Every
// operation that builds a path keeps it; Descend appends a name that IsValidEntryName accepted.
#include "environment/directory.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string_view>

#include "core/assert.h"
#include "core/exception.h"
#include "core/options.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/ostext.h"

namespace kestrix {

// Turns path text into folder and file values and answers questions about them from the file
// system. Outside text passes through SCanonicalPath, which rewrites it in a stack buffer, while
// navigation such as Descend and Ascend edits the stored text directly and must keep it canonical
// by itself. Existence queries join the folder path with a checked entry name, convert the result
// to OS bytes and ask for the status afresh. Depending on the operation, a failure throws a
// localized text or comes back as an empty value.
TLocalizedText TDirectoryTexts::sErrorAccessDenied("TDirectory", "sErrorAccessDenied", "");
TLocalizedText TDirectoryTexts::sErrorCantAccessContentDir("TDirectory",
                                                           "sErrorCantAccessContentDir", "");
TLocalizedText TDirectoryTexts::sErrorCantCopyFile("TDirectory", "sErrorCantCopyFile", "");
TLocalizedText TDirectoryTexts::sErrorCantCreateDirectory("TDirectory", "sErrorCantCreateDirectory",
                                                          "");
TLocalizedText TDirectoryTexts::sErrorCantDeleteFile("TDirectory", "sErrorCantDeleteFile", "");
TLocalizedText TDirectoryTexts::sErrorCantMoveDirectory("TDirectory", "sErrorCantMoveDirectory",
                                                        "");
TLocalizedText TDirectoryTexts::sErrorCantReadFolderFlags("TDirectory", "sErrorCantReadFolderFlags",
                                                          "");
TLocalizedText
    TDirectoryTexts::sErrorCantRemoveReadOnlyAtrribute("TDirectory",
                                                       "sErrorCantRemoveReadOnlyAtrribute", "");
TLocalizedText TDirectoryTexts::sErrorCantRenameBecauseResourceNotFound(
    "TDirectory", "sErrorCantRenameBecauseResourceNotFound", "");
TLocalizedText TDirectoryTexts::sErrorCantRenameDirectory("TDirectory", "sErrorCantRenameDirectory",
                                                          "");
TLocalizedText TDirectoryTexts::sErrorCantSetFolderFlags("TDirectory", "sErrorCantSetFolderFlags",
                                                         "");
TLocalizedText TDirectoryTexts::sErrorDirectoryGone("TDirectory", "sErrorDirectoryGone", "");
TLocalizedText TDirectoryTexts::sErrorDirectoryNotFound("TDirectory", "sErrorDirectoryNotFound",
                                                        "");
TLocalizedText TDirectoryTexts::sErrorDiskFull("TDirectory", "sErrorDiskFull", "");
TLocalizedText TDirectoryTexts::sErrorFileNotFound("TDirectory", "sErrorFileNotFound", "");
TLocalizedText TDirectoryTexts::sErrorInvalidPath("TDirectory", "sErrorInvalidPath", "");
TLocalizedText TDirectoryTexts::sErrorPossiblePermissonProblem(
    "TDirectory", "sErrorPossiblePermissonProblem",
    "Kivo could not access the Application Support folder located in the Library folder of your "
    "home folder. Most likely this is because of a permission problem. Please try to allow write "
    "access to that folder for the current user. If you don't know how to do this, you can get "
    "instructions in the FAQ section at www.kestrix.com.");
TLocalizedText TDirectoryTexts::sErrorSharingViolation("TDirectory", "sErrorSharingViolation", "");
TLocalizedText TDirectoryTexts::sOsDesktopMacName("TDirectory", "sOsDesktopMacName", "");
TLocalizedText TDirectoryTexts::sOsDesktopName("TDirectory", "sOsDesktopName", "");
TLocalizedText AFileTexts::sErrorCantOpen("AFile", "sErrorCantOpen", "");
TLocalizedText TVolumeIdTexts::sErrorCantGetDiskId("TVolumeId", "sErrorCantGetDiskId", "");
TLocalizedText AResourceFileTexts::sErrorFileHasNoResourceFork("AResourceFile",
                                                               "sErrorFileHasNoResourceFork", "");
TLocalizedText AResourceFileTexts::sErrorNoResourceFilesOnThisPlatform(
    "AResourceFile", "sErrorNoResourceFilesOnThisPlatform", "");

namespace {

constexpr char16_t kSeparator = u'/';
constexpr std::u16string_view kLinkSuffix = u".lnk";

// The number of bytes of the units as OS text (platform/ostext.h): escaped bytes take one byte,
// a valid surrogate pair four, a lone surrogate three.
size_t OsTextLength(std::u16string_view units) {
  size_t bytes = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
               units[i + 1] <= 0xDFFF) {
      // The pair test has to come before the escape range below, because the two overlap: DC80
      // after the high surrogate D83D belongs to a pair of four bytes, while DC80 alone is an
      // escaped byte and counts one.
      bytes += 4;
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      bytes += 1;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

bool IsDotName(std::u16string_view name) {
  return name == u"." || name == u"..";
}

// Whether a component can name an entry on disk: no 0 unit and at most NAME_MAX bytes as OS text.
bool IsStorableComponent(std::u16string_view component) {
  // A unit takes at most three bytes, so short components need no byte count: with a NAME_MAX of
  // 255 that covers up to 85 units.
  if (component.size() * 3 <= NAME_MAX)
    return component.find(u'\0') == std::u16string_view::npos;
  return component.find(u'\0') == std::u16string_view::npos && OsTextLength(component) <= NAME_MAX;
}

// The canonical text of `in` written to `out` (room for `capacity` units); its length, or -1 when
// the text can name no folder. `unchanged` tells whether the result equals `in`: every component
// was copied to the place it had, and the input ended where the output did.
int32_t CanonicalizeUnits(std::u16string_view in, char16_t* out, size_t capacity, bool& unchanged) {
  const bool absolute = !in.empty() && in[0] == kSeparator;
  unchanged = true;
  size_t n = 0;
  if (absolute)
    out[n++] = kSeparator;
  // Components before `floor` are the root or leading "../" runs that ".." cannot remove.
  size_t floor = n;
  size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && in[i] == kSeparator)
      ++i;
    const size_t start = i;
    while (i < in.size() && in[i] != kSeparator)
      ++i;
    const std::u16string_view component = in.substr(start, i - start);
    if (component.empty() || component == u".")
      continue;
    if (component == u"..") {
      // Removes the last component by stepping over its closing separator and then back to the one
      // before. For "/a/b/.." the output "/a/b/" shrinks from 5 units to 3, leaving "/a/"; `floor`
      // is 1 there, so the leading '/' survives.
      if (n > floor) {
        --n;
        while (n > floor && out[n - 1] != kSeparator)
          --n;
        continue;
      }
      // At the root of an absolute path ".." has nowhere to go and is dropped, so "/../a" becomes
      // "/a/". In a relative path it falls through and is copied like a name.
      if (absolute)
        continue;
    } else if (!IsStorableComponent(component)) {
      return -1;
    }
    // Room for the component and its separator is checked before either is written. The limit
    // applies to the text built so far, so a path that overflows here is refused even if a later
    // ".." would have shortened it.
    if (n + component.size() + 1 > capacity)
      return -1;
    // Must run before `n` moves on. In "/a/./b/" the component "b" starts at 5 but is written at
    // 3, which marks the text as changed.
    unchanged = unchanged && start == n;
    component.copy(out + n, component.size());
    n += component.size();
    out[n++] = kSeparator;
    // Raising the floor protects the copied ".." from the next one: "../../a/.." loses only "a"
    // and ends as "../../".
    if (component == u"..")
      floor = n;
  }
  // Relative text that cancels out, such as "a/..", becomes "./". An empty result would mean an
  // invalid folder instead of the current one.
  if (n == 0) {
    out[n++] = u'.';
    out[n++] = kSeparator;
  }
  unchanged = unchanged && n == in.size();
  return static_cast<int32_t>(n);
}

TString CanonicalOrThrow(const TString& text) {
  TString canonical;
  if (!TDirectory::SCanonicalPath(text, canonical))
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, text);
  return canonical;
}

// Status of an OS path; `exists` false on any failure, `error` the errno of a failure that was
// not "missing".
platform::FileStatus StatusOf(const TString& path, int* error = nullptr) {
  platform::FileStatus status;
  const int result = platform::GetFileStatus(OsPathFromText(path), status);
  if (error != nullptr)
    *error = result;
  return status;
}

// OS calls take zero-terminated paths, so a 0 unit inside the text could make them look at a
// shorter path than the one given. Callers test for it before asking for a status.
bool HasZeroUnit(const TString& text) {
  return text.View().find(u'\0') != std::u16string_view::npos;
}

} // namespace

// --- Path text helpers -----------------------------------------------------------------------

char16_t GetPathSeparator() {
  return kSeparator;
}

bool IsPathSeparator(char16_t unit) {
  return unit == kSeparator;
}

int32_t FindPathSeparator(const TString& text, bool forward) {
  const std::u16string_view view = text.View();
  const size_t at = forward ? view.find(kSeparator) : view.rfind(kSeparator);
  return at == std::u16string_view::npos ? -1 : static_cast<int32_t>(at);
}

bool IsAbsolutePath(const TString& text) {
  return !text.IsEmpty() && text.At(0) == kSeparator;
}

bool IsValidEntryName(const TString& name) {
  const std::u16string_view view = name.View();
  if (view.empty() || IsDotName(view))
    return false;
  // The explicit length 2 keeps the 0 unit in the search set; built from the literal alone, the
  // view would end before it and contain just '/'.
  if (view.find_first_of(std::u16string_view(u"/\0", 2)) != std::u16string_view::npos)
    return false;
  return OsTextLength(view) <= NAME_MAX;
}

TString GetEntryDisplayName(const TString& name) {
  // The comparison is case-sensitive: "Songs.lnk" is shown as "Songs", while "Songs.LNK" stays
  // whole.
  if (!name.View().ends_with(kLinkSuffix))
    return name;
  return name.Substring(0, name.Length() - static_cast<int32_t>(kLinkSuffix.size()));
}

std::string OsPathFromText(const TString& text) {
  return platform::Utf16ToOsText(text.View());
}

TString TextFromOsPath(const std::string& bytes) {
  // Names and most paths fit on the stack: one allocation, the string's own.
  char16_t units[512];
  // Decoding gives at most one unit per byte, so counting the bytes is enough to know that the
  // units fit the buffer. Enlarging the decoder's output per byte would break this test.
  if (bytes.size() > std::size(units))
    return TString::FromStdWString(platform::OsTextToUtf16(bytes));
  const size_t count = platform::DecodeOsText(bytes.data(), bytes.size(), units);
  return TString::FromStdWString(std::u16string_view(units, count));
}

// --- Time and number helpers -----------------------------------------------------------------

int64_t SecondsFromFileTime(uint64_t fileTime) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  // The difference is made signed before the division, so earlier times come out negative.
  // Division truncates toward zero: 10000000 ticks before the epoch gives -1, but 5000000 ticks
  // before gives 0.
  return static_cast<int64_t>(fileTime - kUnixEpoch) / 10000000;
}

TFileTime FileTimeFromSeconds(int32_t seconds) {
  // Widening to 64 bits comes before the addition, which would not fit 32 bits. Even the smallest
  // `seconds`, -2147483648, leaves a positive sum of 9496989952, so the conversion to unsigned
  // loses nothing.
  const uint64_t value = static_cast<uint64_t>(int64_t{seconds} + 11644473600LL) * 10000000ULL;
  return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

int64_t MakeInt64(uint32_t high, uint32_t low) {
  // `high` is widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1
  // and low 5 give 4294967301.
  return static_cast<int64_t>(uint64_t{high} << 32 | low);
}

// --- TDirectory: construction ----------------------------------------------------------------

bool TDirectory::SCanonicalPath(const TString& text, TString& canonical) {
  const std::u16string_view in = text.View();
  // Empty text succeeds with an empty result, so constructing or setting a folder from it gives an
  // invalid folder and no exception. On failure `canonical` keeps its earlier value.
  if (in.empty()) {
    canonical = TString();
    return true;
  }
  // A canonical text has at most PATH_MAX - 1 bytes, so at most that many units.
  char16_t out[PATH_MAX];
  bool unchanged = true;
  // The capacity leaves out one unit of PATH_MAX, matching the terminating zero that the limit
  // includes. Units are only a first bound; the byte count below decides for text outside ASCII.
  const int32_t n = CanonicalizeUnits(in, out, PATH_MAX - 1, unchanged);
  if (n < 0)
    return false;
  const std::u16string_view result(out, static_cast<size_t>(n));
  // A unit takes at most three bytes: only long texts need counting.
  if (result.size() * 3 >= PATH_MAX && OsTextLength(result) >= PATH_MAX)
    return false;
  canonical = unchanged ? text : TString::FromStdWString(result);
  return true;
}

TDirectory::TDirectory(const TString& path) : mPath(CanonicalOrThrow(path)) {}

void TDirectory::SetPath(const TString& path) {
  // The step that can throw comes first, so refused text leaves both the path and the desktop flag
  // as they were.
  mPath = CanonicalOrThrow(path);
  mDesktopRoot = false;
}

bool TDirectory::SetIfExistingFolder(const TString& path) {
  // Empty text must be turned away here because SCanonicalPath accepts it. The members are
  // assigned only after both the status test and the canonical form succeed, so a false result
  // leaves the folder unchanged.
  if (path.IsEmpty() || HasZeroUnit(path) || !StatusOf(path).isFolder)
    return false;
  TString canonical;
  if (!SCanonicalPath(path, canonical))
    return false;
  mPath = canonical;
  mDesktopRoot = false;
  return true;
}

void TDirectory::SetFromPathText(const TString& path, TString& name) {
  mDesktopRoot = false;
  const platform::FileStatus status = HasZeroUnit(path) ? platform::FileStatus{} : StatusOf(path);
  const bool endsWithSeparator = !path.IsEmpty() && path.At(path.Length() - 1) == kSeparator;
  // Text is split only when it names an existing entry that is not a folder; a missing entry
  // without a closing '/' still counts as a folder. Text with a 0 unit also arrives here, its
  // status left empty, and is then refused by CanonicalOrThrow.
  if (endsWithSeparator || !status.exists || status.isFolder) {
    mPath = CanonicalOrThrow(path);
    name = TString();
    return;
  }
  // For an existing file "/a/b.txt" the last separator is at 2, giving folder "/a/" and name
  // "b.txt". A bare "b.txt" has none: the folder becomes "./" and, with `slash` at -1, the name
  // starts at 0.
  const int32_t slash = FindPathSeparator(path, false);
  const TString folderText = slash < 0 ? TString(u"./") : path.Substring(0, slash + 1);
  mPath = CanonicalOrThrow(folderText);
  name = path.Substring(slash + 1);
}

void TDirectory::SetToDesktopRoot() {
  // The flag alone identifies the desktop root. Its path is empty, just like that of an invalid
  // folder, so methods working on mPath have to look at the flag first.
  mDesktopRoot = true;
  mPath = TString();
}

void TDirectory::SetToExecutableDirectory() {
  *this = SExecutableDirectory();
}

// --- TDirectory: queries ---------------------------------------------------------------------

bool TDirectory::IsVolumeRoot() const {
  return !mDesktopRoot && mPath.Length() == 1 && mPath.At(0) == kSeparator;
}

TString TDirectory::GetPathString() const {
  return mDesktopRoot ? TDirectoryTexts::sOsDesktopName.GetText() : mPath;
}

TString TDirectory::GetName() const {
  if (mDesktopRoot)
    return TDirectoryTexts::sOsDesktopName.GetText();
  const int32_t length = mPath.Length();
  if (length <= 1)
    return mPath;
  // The search starts before the closing separator. In "/usr/lib/", of length 9, it finds the one
  // at 4 and the range from 5 to 8 gives "lib"; in "a/" it finds none, and -1 + 1 starts the range
  // at 0.
  const int32_t slash = mPath.FindCharBefore(kSeparator, length - 1);
  return mPath.SubstringRange(slash + 1, length - 1);
}

TString TDirectory::GetLowerCasePathString() const {
  return GetPathString().ToLower();
}

std::string TDirectory::ToOsPath() const {
  return mDesktopRoot ? std::string() : OsPathFromText(mPath);
}

bool TDirectory::operator==(const TDirectory& other) const {
  // Two desktop roots are equal, and a desktop root never equals an ordinary folder, whatever the
  // paths hold.
  if (mDesktopRoot || other.mDesktopRoot)
    return mDesktopRoot == other.mDesktopRoot;
  return mPath == other.mPath;
}

bool TDirectory::operator<(const TDirectory& other) const {
  // The desktop root is ordered by its localized display name, so its place in a sorted sequence
  // depends on that text.
  return GetPathString().Compare(other.GetPathString()) < 0;
}

bool TDirectory::Exists() const {
  if (mDesktopRoot)
    return true;
  return ExistsAsFolder();
}

bool TDirectory::ExistsAsFolder() const {
  bool isFolder = false;
  // The empty name makes EntryExists test the folder's own path.
  return EntryExists(TString(), &isFolder) && isFolder;
}

bool TDirectory::EntryExists(const TString& name, bool* isFolder) const {
  // Without this test an empty mPath would leave the bare name to be looked up in the process's
  // current directory, and an invalid folder would seem to have entries.
  if (mDesktopRoot || mPath.IsEmpty())
    return false;
  if (!name.IsEmpty() && !IsValidEntryName(name))
    return false;
  const platform::FileStatus status = StatusOf(mPath + name);
  if (!status.exists)
    return false;
  // The output is written only when the entry exists; callers must test the result before using
  // it.
  if (isFolder != nullptr)
    *isFolder = status.isFolder;
  return true;
}

bool TDirectory::EntryExistsOrDenied(const TString& name) const {
  if (mDesktopRoot || mPath.IsEmpty())
    return false;
  if (!name.IsEmpty() && !IsValidEntryName(name))
    return false;
  int error = 0;
  const platform::FileStatus status = StatusOf(mPath + name, &error);
  // EACCES means that the lookup was barred, which leaves open whether the entry is there. This
  // query counts that as a yes, whereas EntryExists answers false.
  return status.exists || error == EACCES;
}

bool TDirectory::SubFolderExists(const TString& name) const {
  bool isFolder = false;
  // An empty name has to be excluded, because EntryExists would then test this folder itself and
  // report it as its own subfolder.
  return !name.IsEmpty() && EntryExists(name, &isFolder) && isFolder;
}

bool TDirectory::FileExists(const TString& name) const {
  bool isFolder = true;
  // Whatever exists and is not a folder counts as a file here, so a device or socket does too.
  return !name.IsEmpty() && EntryExists(name, &isFolder) && !isFolder;
}

int64_t TDirectory::GetModificationTime() const {
  // The desktop root and "/" answer 0 without a look at the disk, so 0 does not mean failure; an
  // invalid or missing folder throws below.
  if (mDesktopRoot || IsVolumeRoot())
    return 0;
  const platform::FileStatus status = mPath.IsEmpty() ? platform::FileStatus{} : StatusOf(mPath);
  if (!status.isFolder)
    TException::SThrow(AFileTexts::sErrorCantOpen, mPath);
  return status.modificationTime;
}

// --- TDirectory: navigation ------------------------------------------------------------------

TDirectory& TDirectory::Descend(const TString& name) {
  // A bad name on an ordinary folder is reported as an invalid path. This also stops the empty
  // name, for which the existence test below would find the folder itself. On the desktop root or
  // an invalid folder the name goes on to that test, which fails and reports "not found".
  if (IsValid() && !mDesktopRoot && !IsValidEntryName(name))
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, mPath + name);
  bool isFolder = false;
  if (!EntryExists(name, &isFolder) || !isFolder) {
    TString looked = GetPathString() + GetEntryDisplayName(name);
    looked.AppendChar(kSeparator);
    TException::SThrow(TDirectoryTexts::sErrorDirectoryNotFound, looked);
  }
  // Appending the checked name and one '/' keeps the path canonical without another pass: "/a/"
  // and "b" give "/a/b/". Only the total length can still go wrong, hence the test that follows.
  TString descended = mPath + name;
  descended.AppendChar(kSeparator);
  if (static_cast<size_t>(descended.Length()) * 3 >= PATH_MAX &&
      OsTextLength(descended.View()) >= PATH_MAX)
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, descended);
  // Assigned after the last possible throw, so a failed Descend leaves the folder where it was.
  mPath = descended;
  return *this;
}

TDirectory& TDirectory::Ascend() {
  if (mDesktopRoot || mPath.IsEmpty())
    return *this;
  // Above "/" comes the desktop root, and ascending from there changes nothing. A loop that climbs
  // the tree must therefore stop at the desktop root itself.
  if (IsVolumeRoot()) {
    SetToDesktopRoot();
    return *this;
  }
  // "/a/b/" becomes "/a/". A single relative component such as "a/" has no earlier separator, so
  // the folder becomes invalid.
  const int32_t slash = mPath.FindCharBefore(kSeparator, mPath.Length() - 1);
  mPath = slash < 0 ? TString() : mPath.Substring(0, slash + 1);
  return *this;
}

TDirectory TDirectory::GetParent() const {
  // The folder must exist on disk at the time of the call, otherwise even a well-formed path has
  // no parent here. The parent of "/" is the desktop root.
  if (mDesktopRoot || !Exists())
    return TDirectory();
  TDirectory parent(*this);
  parent.Ascend();
  return parent;
}

TDirectory TDirectory::GetVolumeRoot() const {
  // A relative path does not tell its volume, so it gives an invalid folder.
  if (mDesktopRoot || !IsAbsolutePath(mPath))
    return TDirectory();
  TDirectory root;
  root.mPath = mPath.Substring(0, 1);
  return root;
}

// --- TDirectory: folders of the running process ----------------------------------------------

TDirectory TDirectory::SExecutableDirectory() {
  // A static local is initialized once even when several threads arrive together, and later calls
  // copy the result. If the executable's folder has no canonical form, the invalid folder is what
  // stays cached.
  static const TDirectory cached = [] {
    TDirectory folder;
    TString canonical;
    if (SCanonicalPath(TextFromOsPath(platform::ExecutableFolder()), canonical))
      folder.mPath = canonical;
    // Immortal, so that copies handed to any thread never touch a shared count.
    folder.mPath.MakeImmortal();
    return folder;
  }();
  return cached;
}

TString TDirectory::SExecutableFileName() {
  const std::string path = platform::ExecutablePath();
  // When the path has no '/', rfind gives npos and adding 1 wraps to 0, so the whole text is the
  // name.
  return TextFromOsPath(path.substr(path.rfind('/') + 1));
}

TDirectory TDirectory::SExecutableGrandparent() {
  TDirectory folder = SExecutableDirectory();
  // Ascending is done on the text alone: "/opt/app/bin/" gives "/opt/", while "/bin/" passes "/"
  // and ends at the desktop root.
  folder.Ascend().Ascend();
  return folder;
}

TDirectory TDirectory::SCurrentDirectory() {
  std::string bytes;
  TDirectory folder;
  TString canonical;
  // Nothing is cached, since the current folder can change while the process runs. If it cannot be
  // read or has no canonical form, the result is an invalid folder.
  if (platform::GetCurrentFolder(bytes) == 0 && SCanonicalPath(TextFromOsPath(bytes), canonical))
    folder.mPath = canonical;
  return folder;
}

TDirectory TDirectory::SSystemDirectory() {
  return TDirectory(TString(u"/usr/lib/"));
}

namespace {

std::atomic<TDirectory::TErrorReporter> gErrorReporter{nullptr};

} // namespace

void TDirectory::SSetErrorReporter(TErrorReporter reporter) {
  gErrorReporter.store(reporter);
}

void TDirectory::ReportError(const TLocalizedText& text, const TDirectory& folder, void* pointer,
                             uint64_t value) {
  // The pointer is read once, so the test and the call see the same reporter even if another
  // thread installs a different one in between. Where the assertion does not stop the program, an
  // error without a reporter is dropped.
  const TErrorReporter reporter = gErrorReporter.load();
  KESTRIX_ASSERT(reporter != nullptr, "an error is reported before a reporter is installed");
  if (reporter != nullptr) {
    reporter(text, folder, pointer, value);
  }
}

TDirectory TDirectory::SSystemX86Directory() {
  return TDirectory(TString(u"/usr/lib32/"));
}

TDirectory TDirectory::SResourcesSubDirectory(const TDirectory& base, const TString& name) {
  static const TString resources = [] {
    TString text(u"Resources");
    text.MakeImmortal();
    return text;
  }();
  // Descend throws for a missing folder and for a bad name, and both become an invalid folder
  // here. `name` is a single entry, so "a/b" also ends in the handler; `base` is untouched because
  // a copy does the descending.
  try {
    TDirectory folder(base);
    folder.Descend(resources).Descend(name);
    return folder;
  } catch (const TException&) {
    return TDirectory();
  }
}

TDirectory GetDirectoryOption(const char* optionName, const TDirectory& defaultFolder) {
  const TOptionLookup option = TOptionRegistry::SGetOption(optionName);
  if (!option)
    return defaultFolder;
  // The option's folder is not tested for existence, but text without a canonical form throws. An
  // option set to empty text gives an invalid folder, not the default.
  return TDirectory(TextFromOsPath(option.GetValueText()));
}

// --- TFileDesc -------------------------------------------------------------------------------

TString TFileDesc::GetFullPath() const {
  // Joining needs no separator because a valid folder path already ends in '/'. None of the checks
  // of ToOsPath are made here.
  return mFolder.GetPathString() + mName;
}

std::string TFileDesc::ToOsPath() const {
  // An empty result means that there is nothing to open; GetSize tests for it before opening the
  // file.
  if (mFolder.IsDesktopRoot() || !mFolder.IsValid())
    return std::string();
  // A name with '/' or a dot name would reach outside the folder: it names no file.
  if (!mName.IsEmpty() && !IsValidEntryName(mName))
    return std::string();
  return OsPathFromText(mFolder.GetPathString() + mName);
}

bool TFileDesc::Exists(bool* isFolder) const {
  if (!mFolder.IsValid())
    return false;
  // In an ordinary folder an empty name asks about the folder itself. The desktop root has no
  // entries on disk, so there only the empty name exists, and it is a folder.
  if (!mFolder.IsDesktopRoot())
    return mFolder.EntryExists(mName, isFolder);
  if (!mName.IsEmpty())
    return false;
  if (isFolder != nullptr)
    *isFolder = true;
  return true;
}

int32_t TFileDesc::GetFileType() const {
  return SFileTypeOfName(mName);
}

int32_t TFileDesc::GetFileTypeIn(TFileTypeSet set) const {
  return SFileTypeOfNameIn(mName, set);
}

bool TFileDesc::IsOfTypeIn(TFileTypeSet set) const {
  // A set that contains KNoFileType accepts every name, including those whose type is not
  // recognized.
  return set.Contains(KNoFileType) || SFileTypeOfNameIn(mName, set) != KNoFileType;
}

bool TFileDesc::IsContentFile() const {
  // The union is formed on every call, so it follows whatever the two sample-type functions return
  // at that moment.
  const TFileTypeSet content = SGetSampleFileTypes() | SGetExtraSampleFileTypes() |
                               TFileTypeSet::SOf({KMidiFileType, KKestrixBitmapFileType}) |
                               KSetFileTypes | TFileTypeSet::SOf({KClipFileType, KGrooveFileType}) |
                               KPresetFileTypes | KVstFileTypes | KAudioUnitPresetFileTypes |
                               KPackFileTypes | KSoundBankFileTypes | KDiskImageFileTypes |
                               TFileTypeSet::SOf({KPluginConfigFileType});
  return IsOfTypeIn(content);
}

TFileDesc TFileDesc::SFromPath(const TString& path) {
  const int32_t slash = FindPathSeparator(path, false);
  // Text without a '/' gives the empty description; a bare "a.txt" is not looked up in the current
  // folder.
  if (slash < 0)
    return TFileDesc();
  // Failures are an ordinary outcome here: the handler below turns them into the empty
  // description, and this scope covers the whole attempt so that they are not logged.
  TExceptionModeScope silent(KExceptionLogNothing);
  try {
    const TString name = path.Substring(slash + 1);
    // "dir/.." and "dir/." name folders: the whole text is the folder.
    if (IsDotName(name.View()))
      return TFileDesc(TDirectory(path), TString());
    TDirectory folder(path.Substring(0, slash + 1));
    if (name.IsEmpty())
      return TFileDesc(folder, TString());
    if (!IsValidEntryName(name))
      return TFileDesc();
    bool isFolder = false;
    // The disk decides how the last component is read. If "b" in "/a/b" is a folder, the result is
    // folder "/a/b/" with no name; if it is a file or missing, the result is folder "/a/" with
    // name "b".
    if (folder.EntryExists(name, &isFolder) && isFolder)
      return TFileDesc(folder.Descend(name), TString());
    return TFileDesc(folder, name);
  } catch (const TException&) {
    return TFileDesc();
  }
}

// --- TAttrFileDesc ---------------------------------------------------------------------------

int64_t TAttrFileDesc::GetSize() const {
  // A negative `size` means not yet known, while 0 is a real size. The measured value is not
  // stored, so each call without a known size opens the file again.
  if (size >= 0)
    return size;
  platform::File file;
  int64_t bytes = 0;
  const std::string path = ToOsPath();
  // The tests run from left to right and stop at the first failure, so an empty path is never
  // opened and an unopened file never measured. All three failures throw the same error.
  if (path.empty() || file.Open(path, platform::OpenMode::Read) != 0 || file.GetSize(bytes) != 0)
    TException::SThrow(AFileTexts::sErrorCantOpen, GetFullPath());
  return bytes;
}

} // namespace kestrix
