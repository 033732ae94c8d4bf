// Folder and file values: `TDirectory` (a folder), `TFileDesc` (an entry of a folder) and
// `TAttrFileDesc` (an entry with the attributes a listing or a search read).
//
// The framework never passes raw path strings between its parts; it passes these values. A
// folder is a path that ends in '/', in canonical form: "." and ".." components and doubled
// separators are resolved by the text alone, never by asking the file system, so a symbolic link
// in a path stays in it and going up from it goes back where one came from. The framework builds
// absolute folders; a relative text a caller gives stays relative (the system resolves it against
// the working folder). '/' is the only separator; '\\' is an ordinary name character. Names
// compare ordinally, as Linux file systems do. Above "/" sits the desktop root, a value whose
// children are "/" and the mount points of removable media (a file search lists them; no name
// leads there from the root); ascending "/" gives it. A default-constructed folder is invalid.
//
//   TDirectory folder(TString(u"/home/ann/Music//loops/../"));   // "/home/ann/Music/"
//   folder.Descend(TString(u"Samples"));                       // throws when it is missing
//   const TFileDesc file(folder, TString(u"Kick.wav"));
//   if (file.Exists()) Open(file.ToOsPath());
//
// Text reaches the system as OS text (platform/ostext.h): a name that is not UTF-8 on disk holds
// the units U+DC80..U+DCFF in a TString and turns back into the same bytes in `ToOsPath`.
// An entry name never holds '/' and is never "." or "..": operations that take one name refuse
// such names (existence tests answer false, the others throw `sErrorInvalidPath`).
//
// Failures are `TException`s built from the text records of group "TDirectory" below (and
// "AFile"'s `sErrorCantOpen` for files that cannot be opened); their $1 names the entry by its
// display name, the name without a final ".lnk".
//
// Thread-safety: plain values; a value is used by one thread at a time and handed to another
// thread as a copy (its strings follow the TString rules). The executable-folder cache is filled
// once, on the first call, which happens on the main thread during start-up.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/callback.h"
#include "core/list.h"
#include "core/localizedtext.h"
#include "core/saturating.h"
#include "core/string.h"
#include "environment/filetype.h"

namespace boost::filesystem {
class path;
}

namespace kestrix {

// The text records of group "TDirectory", made at static initialisation, in the order the
// language files list them.
struct TDirectoryTexts {
  static TLocalizedText sErrorAccessDenied;
  static TLocalizedText sErrorCantAccessContentDir;
  static TLocalizedText sErrorCantCopyFile;
  static TLocalizedText sErrorCantCreateDirectory;
  static TLocalizedText sErrorCantDeleteFile;
  static TLocalizedText sErrorCantMoveDirectory;
  static TLocalizedText sErrorCantReadFolderFlags;
  static TLocalizedText sErrorCantRemoveReadOnlyAtrribute;
  static TLocalizedText sErrorCantRenameBecauseResourceNotFound;
  static TLocalizedText sErrorCantRenameDirectory;
  static TLocalizedText sErrorCantSetFolderFlags;
  static TLocalizedText sErrorDirectoryGone;
  static TLocalizedText sErrorDirectoryNotFound;
  static TLocalizedText sErrorDiskFull;
  static TLocalizedText sErrorFileNotFound;
  static TLocalizedText sErrorInvalidPath;
  static TLocalizedText sErrorPossiblePermissonProblem;
  static TLocalizedText sErrorSharingViolation;
  static TLocalizedText sOsDesktopMacName;
  static TLocalizedText sOsDesktopName;
};

// The text record of group "TVolumeId" (raised by no operation of this program; the language
// files carry it).
struct TVolumeIdTexts {
  static TLocalizedText sErrorCantGetDiskId;
};

// The text records of group "AResourceFile" (raised by no operation of this program; the
// language files carry them).
struct AResourceFileTexts {
  static TLocalizedText sErrorFileHasNoResourceFork;
  static TLocalizedText sErrorNoResourceFilesOnThisPlatform;
};

// The text record of group "AFile" that folders raise too (an entry that cannot be opened); the
// file device names it as `AFile::sErrorCantOpen` (environment/file.h).
struct AFileTexts {
  static TLocalizedText sErrorCantOpen;
};

// --- Path text helpers -----------------------------------------------------------------------

// The separator of path texts: '/'.
char16_t GetPathSeparator();
// Whether the unit separates path components ('/' only; '\\' is a name character).
bool IsPathSeparator(char16_t unit);
// The index of the first (forward) or last (backward) '/' of the text; -1 when there is none.
int32_t FindPathSeparator(const TString& text, bool forward);
// Whether the text is an absolute path (it begins with '/').
bool IsAbsolutePath(const TString& text);
// Whether the text can name one entry of a folder: not empty, not "." or "..", no '/', no 0
// unit, and at most NAME_MAX bytes as OS text.
bool IsValidEntryName(const TString& name);
// The name with a final ".lnk" (matched case-sensitively) removed: how error texts show an entry.
TString GetEntryDisplayName(const TString& name);
// The OS bytes of a path text (units U+DC80..U+DCFF become the bytes they stand for).
std::string OsPathFromText(const TString& text);
// The text of OS path bytes, decoded losslessly.
TString TextFromOsPath(const std::string& bytes);

// --- Time and number helpers -----------------------------------------------------------------

// A FILETIME (100-ns units since 1601) as seconds since 1970, integer division.
int64_t SecondsFromFileTime(uint64_t fileTime);
// The two 32-bit halves of a FILETIME.
struct TFileTime {
  uint32_t low;
  uint32_t high;
};
// The FILETIME of seconds since 1970.
TFileTime FileTimeFromSeconds(int32_t seconds);
// high << 32 | low (low taken unsigned).
int64_t MakeInt64(uint32_t high, uint32_t low);
// Seconds as the 32-bit field of an attribute block: values out of range saturate.
inline int32_t SaturatedSeconds32(int64_t seconds) {
  return SaturatedCast<int32_t>(seconds);
}

// --- Types of the file-system operations ------------------------------------------------------

class TDirectory;
class TFileDesc;
class TAttrFileDesc;

// What `SFillVolumeInfo` reports of a file system. Kept in memory only.
struct TVolumeInfo {
  uint32_t fileSystemFlags = 0;      // KFileSupportsHardLinks, KFileReadOnlyVolume, ...
  char16_t fileSystemName[261] = {}; // 0-terminated type name
};
inline constexpr uint32_t KFileCaseSensitiveSearch = 0x00000001;
inline constexpr uint32_t KFileCasePreservedNames = 0x00000002;
inline constexpr uint32_t KFileReadOnlyVolume = 0x00080000;
inline constexpr uint32_t KFileSupportsHardLinks = 0x00400000;

// The value of a result that has none.
struct TNoValue {};

// The result of an operation that reports instead of throwing: the value, whether it succeeded
// and "success" or the error text.
template <class T> struct TFileOpResult {
  T value{};
  bool succeeded = false;
  TString message;

  // A shared copy of the message.
  TString GetMessage() const { return message; }
  // The value's text when it succeeded, else the message (for text values).
  TString GetResultText() const requires std::is_same_v<T, TString> {
    return succeeded ? value : message;
  }
};

// A copy filter: false leaves the entry out.
using TCopyFilter = bool (*)(const TFileDesc& entry);
// The filter that accepts every entry.
bool SAcceptAllFiles(const TFileDesc& entry);
// Told of every copied file: (context, target folder, new name, source folder, source name). The
// empty callback is told nothing.
using TCopyProgress = TCallback<void(const TDirectory& target, const TString& name,
                                     const TDirectory& source, const TString& sourceName)>;
// A listing's entry filter: false drops the entry (and keeps the walk out of a sub-folder). A
// filter whose function does nothing (the empty one) drops nothing.
using TEntryFilter = TCallback<bool(const TFileDesc& entry)>;
// The entry filter that accepts every entry.
TEntryFilter SAcceptAllEntries();

// --- TDirectory ------------------------------------------------------------------------------

// A folder: the desktop root, or a canonical path ending in '/'. Copies share the path text.
class TDirectory {
public:
  // An invalid folder (not the desktop root, empty path).
  TDirectory() = default;
  // The canonical folder of the text; empty text gives an invalid folder. Throws
  // `sErrorInvalidPath` ($1 = the text) for text that no folder can have (a 0 unit, longer than
  // PATH_MAX or a component longer than NAME_MAX as OS text).
  explicit TDirectory(const TString& path);

  // Becomes the canonical folder of the text (not the desktop root). Throws as the constructor
  // does and is then unchanged.
  void SetPath(const TString& path);
  // When the text names an existing folder (links followed), this becomes its canonical folder
  // and the answer is true; otherwise false and this folder is unchanged.
  bool SetIfExistingFolder(const TString& path);
  // Builds this folder from a full path that may name a file: an existing file gives its folder
  // and `name` its name; anything else (a folder, a missing entry, a text ending in '/') gives
  // the canonical folder of the whole text and an empty name.
  void SetFromPathText(const TString& path, TString& name);
  // Becomes the desktop root.
  void SetToDesktopRoot();
  // Becomes the folder of the running executable.
  void SetToExecutableDirectory();

  // Desktop root or non-empty path.
  bool IsValid() const { return mDesktopRoot || !mPath.IsEmpty(); }
  // Whether this is the desktop root.
  bool IsDesktopRoot() const { return mDesktopRoot; }
  // Whether this is "/" (never the desktop root).
  bool IsVolumeRoot() const;
  // The path, or the display text `sOsDesktopName` for the desktop root.
  TString GetPathString() const;
  // The last component without separators; "/" for the volume root; `sOsDesktopName` for the
  // desktop root; empty for an invalid folder.
  TString GetName() const;
  // `GetPathString` in lower case (the project's case mapping).
  TString GetLowerCasePathString() const;
  // The path as OS bytes, ending in '/'; empty for the desktop root and an invalid folder.
  std::string ToOsPath() const;

  // Equal: two desktop roots, two invalid folders, or two folders with the same path (ordinal).
  bool operator==(const TDirectory& other) const;
  bool operator!=(const TDirectory& other) const { return !(*this == other); }
  // Ordinal order of the `GetPathString` texts.
  bool operator<(const TDirectory& other) const;

  // False when invalid, true for the desktop root, else whether the folder exists.
  bool Exists() const;
  // Whether the path exists as a folder (false for the desktop root and invalid folders).
  bool ExistsAsFolder() const;
  // Whether the entry `name` exists (a dangling link counts; an empty name is the folder
  // itself); `isFolder` (when given) is set on success, links followed. False for refused
  // names, the desktop root and invalid folders; never throws.
  bool EntryExists(const TString& name, bool* isFolder = nullptr) const;
  // As EntryExists, but an entry that cannot be looked at (permission denied) counts as existing.
  bool EntryExistsOrDenied(const TString& name) const;
  // Whether `name` is an existing folder (links followed); false for an empty name.
  bool SubFolderExists(const TString& name) const;
  // Whether `name` exists and is not a folder; false for an empty name.
  bool FileExists(const TString& name) const;
  // The folder's modification time in seconds since 1970; 0 for the desktop root and "/".
  // Throws "AFile" `sErrorCantOpen` ($1 = the path) when it cannot be read.
  int64_t GetModificationTime() const;

  // Goes into the existing sub-folder `name` (links are entered, not resolved). Throws
  // `sErrorDirectoryNotFound` ($1 = path + display name + "/") when it is missing or not a
  // folder, and when this is the desktop root or invalid; `sErrorInvalidPath` for a refused name
  // and when the result would not fit PATH_MAX.
  TDirectory& Descend(const TString& name);
  // Goes up one component; "/" becomes the desktop root, the desktop root stays, a relative
  // path without a parent becomes invalid.
  TDirectory& Ascend();
  // A copy ascended once; invalid when this does not exist or is the desktop root.
  TDirectory GetParent() const;
  // The volume root above this folder ("/" for an absolute path); invalid for the desktop root,
  // a relative path or an invalid folder.
  TDirectory GetVolumeRoot() const;

  // The folder of the running executable (computed once, then copied).
  static TDirectory SExecutableDirectory();
  // The file name of the running executable.
  static TString SExecutableFileName();
  // The executable's folder ascended twice.
  static TDirectory SExecutableGrandparent();
  // The current working folder; invalid when it cannot be read.
  static TDirectory SCurrentDirectory();
  // The system's library folder ("/usr/lib/").
  static TDirectory SSystemDirectory();
  // The system's folder of 32-bit libraries ("/usr/lib32/").
  static TDirectory SSystemX86Directory();
  // The application's Resources folder, as the special directories found it (their
  // registration runs first when it has not; environment/bundle.cpp).
  static TDirectory GetResourcesDirectory();
  // `base` descended into "Resources", then into `name`; invalid when either is missing.
  static TDirectory SResourcesSubDirectory(const TDirectory& base, const TString& name);

  // The process-wide hook that file-system errors can be reported to: a text record, the folder,
  // and a pointer and a number the reporter passes through.
  using TErrorReporter = void (*)(TLocalizedText text, TDirectory folder, void* pointer,
                                  uint64_t value);
  // Installs the hook (null removes it); any thread.
  static void SSetErrorReporter(TErrorReporter reporter);
  // Calls the hook with copies of the record and the folder and the two values. Calling it while
  // no hook is installed is a programming error (asserted).
  static void ReportError(const TLocalizedText& text, const TDirectory& folder, void* pointer,
                          uint64_t value);

  // The canonical form of a folder's path text: "." and ".." resolved by the text, runs of '/'
  // collapsed, a '/' appended; "" stays "", a relative text with nothing left gives "./". False
  // (and `canonical` untouched) for text that no folder can have.
  static bool SCanonicalPath(const TString& text, TString& canonical);

  // --- File-system operations (environment/fileoperations.cpp) ---
  // Every operation below that takes an entry name refuses a name that `IsValidEntryName`
  // refuses with `sErrorInvalidPath`. Nothing ever replaces an existing entry.

  // Makes the sub-folder `name`. On failure logs "CreateDir on <path><name> failed with error
  // code: <code> (<reason>)" on "Directory" and throws `sErrorCantCreateDirectory` ($1 = display
  // name, $2 = path).
  void CreateSubDirectory(const TString& name) const;
  // Makes the sub-folder `name` unless the entry exists, then descends into it.
  TDirectory& DescendCreating(const TString& name);
  // Makes this folder and every missing folder above it.
  void CreateWithAncestors() const;
  // Renames the entry `oldName` to `newName` in this folder, on disk when it returns; up to four
  // attempts 10 ms apart. A missing entry throws `sErrorCantRenameBecauseResourceNotFound` at
  // once; other failures log "Rename failed with error code <code> after 3 retries." on
  // "Directory" and throw `sErrorCantRenameDirectory` ($1 = path + display name of old, $2 =
  // display name of new). A rename whose flush failed leaves the entry under its new name: the
  // retry that finds it gone ends the attempts, and the line counts the retries made.
  void RenameEntry(const TString& oldName, const TString& newName) const;
  // Renames this folder itself and becomes the renamed folder.
  TDirectory& Rename(const TString& newName);
  // Moves the entry to `destination` under `newName` (empty: the same name), on disk when it
  // returns; across file systems it is copied and flushed, then the source loses exactly what was
  // copied. Answers the full paths of the entries that stayed in the source because they arrived,
  // or were written to, while the move ran, or could not be removed (empty for a complete move; a
  // line on "Directory" names them): the copy is whole all the same. Throws `sErrorFileNotFound`
  // or `sErrorCantMoveDirectory` when nothing was moved, or when the move could not be flushed
  // (the entry is then at the destination, but may not be after a power cut).
  [[nodiscard]] std::vector<TString> MoveEntry(const TString& name, const TDirectory& destination,
                                               const TString& newName) const;
  // Deletes a file, a link (never its target) or a folder (with its contents when `recursive`);
  // a missing entry is no error. Retries for 10 ms; then logs "[<name>] [<path>] Delete error:
  // <code>" on "Dir" and throws `sErrorFileNotFound` or `sErrorCantDeleteFile`.
  void DeleteEntry(const TString& name, bool recursive) const;
  // Moves the entry to the trash, on disk when it returns. Throws `sErrorFileNotFound` or
  // `sErrorCantDeleteFile`.
  void RecycleEntry(const TString& name) const;
  // Copies the file `sourceName` of `source` to the new file `newName` here, keeping its
  // permission bits and modification time; the copy is on disk when it returns. Throws
  // `sErrorFileNotFound`, `sErrorDiskFull`, `sErrorAccessDenied`, `sErrorSharingViolation` or
  // `sErrorCantCopyFile` ($1 = path + display name of the source name).
  void CopyFileFrom(const TString& newName, const TDirectory& source,
                    const TString& sourceName) const;
  // CopyFileFrom with the source's folder and name.
  void CopyFileHere(const TString& newName, const TFileDesc& source) const;
  // Copies this folder as the sub-folder `name` of `targetParent` (with its contents when
  // `recursive`, entries that `filter` rejects left out) and answers the new folder. An existing
  // target folder is used only with `reuseExisting`; `progress` is told of every copied file.
  // Every file and folder of the copy is on disk when it returns.
  TDirectory CopyTo(const TDirectory& targetParent, const TString& name, bool recursive,
                    TCopyFilter filter, bool reuseExisting, TCopyProgress progress) const;
  // Copies the entries of `source` into this folder (the inner loop of CopyTo).
  void CopyContents(const TDirectory& source, bool recursive, TCopyFilter filter,
                    bool reuseExisting, TCopyProgress progress) const;
  // Makes `name` a second name of the existing file.
  TFileOpResult<TNoValue> CreateHardLink(const TString& name, const TFileDesc& existing) const;
  // Makes the shortcut `name` (a symbolic link) to the target's full path; false when the name
  // exists or the link cannot be made.
  bool CreateShellLink(const TString& name, const TFileDesc& target) const;
  // When the entry `name` is a symbolic link whose target exists, this folder and `name` become
  // the target (a folder target gives an empty name) and the answer is true; else false and
  // nothing changes.
  bool ResolveShellLink(TString& name);
  // Gives the owner write permission on the entry when it lacks it. Throws `sErrorFileNotFound`
  // or `sErrorCantRemoveReadOnlyAtrribute`.
  void RemoveReadOnlyAttribute(const TString& name) const;
  // The read-only bit of this folder's customisation flags (an extended attribute; a file
  // system without user attributes holds none). Throws `sErrorFileNotFound` or
  // `sErrorCantReadFolderFlags`.
  bool GetReadOnlyFlag() const;
  // Sets or clears that bit, keeping the other flags. Throws `sErrorFileNotFound`,
  // `sErrorCantReadFolderFlags` or `sErrorCantSetFolderFlags` ($1 = path).
  void SetReadOnlyFlag(bool readOnly) const;

  // --- Names and sub-paths (environment/pathhelpers.cpp) ---

  // The components of the path (see `SplitPath`); the list's former content is replaced.
  void GetPathComponents(TBaseTypeList<TString>& components) const;
  // `name` when no entry of that name exists (an entry that cannot be looked at counts), else the
  // first free of name + "-1", name + "-2", ...
  TString MakeUniqueEntryName(const TString& name) const;
  // Becomes `base` walked down the components of `relativePath`, missing folders created (see
  // `WalkPath`).
  TDirectory& SetToSubPath(const TDirectory& base, const TString& relativePath);
  // Becomes the folder of the whole path text, missing folders created.
  TDirectory& SetToPathCreating(const TString& path);
  // Walks the components of `path` from `base` (from the path's own first component when `base`
  // is invalid), descending into existing folders; a missing one is created when `create`, else
  // the walk stops; an existing file stops it, or with `create` throws "ACommonTexts"
  // `sErrorCantCreateDirectoryExistingFile` ($1 = folder path + component).
  TDirectory& WalkPath(const TDirectory& base, const TString& path, bool create);
  // Whether `name` is legal (`SIsLegalFileName`) and fits, and this folder exists.
  bool CanCreateEntry(const TString& name) const;
  // Whether the folder holds an entry ".KestrixPresetInfo".
  bool HasPresetInfo() const;
  // Whether the entry exists and is hidden (its name begins with '.').
  bool IsEntryHidden(const TString& name) const;
  // Hidden entries are dot-names: true when the entry exists and is hidden already; a name
  // cannot be hidden without renaming it, so anything else answers false and changes nothing.
  bool HideEntry(const TString& name) const;
  // Whether the folder lies on an optical disc (iso9660 or udf).
  bool IsOnCdRom() const;

  // --- Folder icons (environment/pathhelpers.cpp) ---
  //
  // A folder shows a custom icon when it holds a "Desktop.ini" naming the icon and its read-only
  // customisation flag is set. None of these throws: a failing part is skipped.

  // Writes "Desktop.ini" naming `subFolder`/`iconName`.ico, sets the read-only flag, and copies
  // the icon from the Resources folder's "Misc" into this folder (its `subFolder`, made when
  // missing).
  void SetFolderIcon(const TString& iconName, const TString& subFolder) const;
  // Whether the folder holds "Desktop.ini" and has its read-only flag set.
  bool HasFolderIcon() const;
  // Clears the read-only flag and deletes "Desktop.ini" and the copied icon (the sub-folder,
  // made when missing, stays).
  void RemoveFolderIcon(const TString& iconName, const TString& subFolder) const;

  // --- Relations, conversions and text forms (environment/folderrelations.cpp) ---

  // Whether both folders exist and this one lies strictly below `other` (anything existing lies
  // inside the desktop root).
  bool IsInside(const TDirectory& other) const;
  bool IsSameOrInside(const TDirectory& other) const;
  // The same test by path text alone, without asking the file system.
  bool IsBelow(const TDirectory& other) const;
  bool IsSameOrBelow(const TDirectory& other) const;
  // When `descendant` is this folder or below it (names compared ordinally), appends the names
  // that lead down to it and answers true; otherwise false and nothing is appended.
  bool GetRelativeComponents(const TDirectory& descendant,
                             TBaseTypeList<TString>& components) const;
  // When this folder is `oldBase` or below it, becomes the folder at the same place below
  // `newBase` (which must exist: `Descend` throws otherwise) and answers true; else false.
  bool Rebase(const TDirectory& oldBase, const TDirectory& newBase);
  // The folder of a Boost path (its bytes are OS text, decoded losslessly), made canonical.
  static TDirectory SFromWidePath(const boost::filesystem::path& path);
  // The folder as a Boost path (the OS bytes of its path, ending in '/').
  boost::filesystem::path ToWidePath() const;
  // The path text (with its terminator) in a string used as a buffer.
  void ToPathBuffer(TString& buffer) const;
  // Becomes the canonical folder of the buffer's text when that is an existing folder.
  bool SetFromPathBuffer(const TString& buffer);
  // `GetPathString` + name in a string used as a buffer.
  void EntryToPathBuffer(const TString& name, TString& buffer) const;
  // Splits the buffer's text at its last '/': this folder and `name`; true when that is an
  // existing entry that is not a folder. Without '/' this folder becomes invalid and the answer
  // is false.
  bool SetEntryFromPathBuffer(TString& name, const TString& buffer);
  // Writes `GetPathString` + name and a 0 unit into `buffer` of `capacity` units. Throws "AFile"
  // `sErrorCantOpen` ($1 = the display name) for a name of 511 or more units and when the text
  // does not fit.
  void CopyEntryPathToBuffer(const TString& name, char16_t* buffer, int32_t capacity) const;

  // --- Volumes (environment/volumes.cpp) ---

  // The bytes the user may still write and the size of the folder's file system; both 0 on
  // failure (a failure other than a missing medium logs "GetDiskSpace failed for '<path>' with
  // errorcode <code>" on "Directory").
  void GetDiskSpace(int64_t& freeBytes, int64_t& totalBytes) const;
  // The free bytes of GetDiskSpace.
  int64_t GetFreeDiskSpace() const;
  // Fills the record for the file system of this folder; false (logged when the file system
  // cannot be asked) when it cannot be found.
  bool SFillVolumeInfo(TVolumeInfo& info) const;
  // The file system's type name ("ext4", "tmpfs", "vfat", ...) or the message
  // "SFillVolumeInfo() failed".
  TFileOpResult<TString> GetFileSystemName() const;
  // 4294967295 on FAT file systems, else 2199023255552.
  int64_t GetMaxFileSize() const;
  // Whether the file system supports hard links.
  TFileOpResult<bool> SupportsHardLinks() const;
  // Whether the folder's file system is neither a fixed disk nor memory: removable media,
  // optical discs and network shares.
  bool IsRemovable() const;
  // Whether the folder lies on a network share.
  bool IsOnNetworkDrive() const;
  // Whether the folder lies on the volume of the system's libraries.
  bool IsOnSystemVolume() const;
  // Whether both folders lie on one file system (the same device number).
  bool IsOnSameVolume(const TDirectory& other) const;
  // Whether the folder is a trash folder or lies inside one.
  bool IsRecycleBin() const;

  // --- Listing (environment/folderlisting.cpp) ---

  // Appends the entries of `folder` (of its sub-folders too when `recursive`, depth first) to
  // `list`: every accepted file and, unless `filesOnly`, every accepted sub-folder in folder
  // form, with the attributes the search read; then sorts the list when `sortOrder` is 1 to 6.
  // A recursive listing gives a link to a folder as an entry by its name (type 0, the time of
  // the folder it leads to) and never descends into it; a folder is walked at most once per
  // listing; a folder too deep for a path is left out with a line on the log. `optionFlag` is
  // passed, negated, to the search.
  static void ListEntries(const TDirectory& folder, TBaseTypeList<TAttrFileDesc>& list,
                          TFileTypeSet types, int32_t sortOrder, bool filesOnly, bool optionFlag,
                          bool recursive, TEntryFilter filter);
  // Whether a search of this folder yields nothing; for the desktop root, whether there is no
  // volume.
  bool IsEmpty(bool option) const;
  // Sorts the list: 1 folder then name descending, 2 ascending, 3 size descending, 4 ascending,
  // 5 time descending, 6 ascending; other orders leave it.
  static void SortEntries(TBaseTypeList<TAttrFileDesc>& list, int32_t sortOrder);

private:
  bool mDesktopRoot = false;
  TString mPath;
};

// The folder of the debug option `optionName` when it is set (its whole value, UTF-8, made
// canonical: an invalid text throws `sErrorInvalidPath`), else a copy of `defaultFolder`.
TDirectory GetDirectoryOption(const char* optionName, const TDirectory& defaultFolder);

// --- TFileDesc -------------------------------------------------------------------------------

// An entry of a folder: the folder and a name without separators. An empty name stands for the
// folder itself (the folder form). The default value is an invalid folder with an empty name.
class TFileDesc {
public:
  TFileDesc() = default;
  // The entry `name` of `folder` (both texts shared).
  TFileDesc(const TDirectory& folder, const TString& name) : mFolder(folder), mName(name) {}

  // A copy of the folder.
  TDirectory GetDirectory() const { return mFolder; }
  // The folder, without a copy.
  const TDirectory& Folder() const { return mFolder; }
  // A copy of the name.
  TString GetName() const { return mName; }
  // Replaces the folder.
  void SetDirectory(const TDirectory& folder) { mFolder = folder; }
  // Replaces the name.
  void SetName(const TString& name) { mName = name; }
  // Whether the name is empty (the value stands for its folder).
  bool IsFolderForm() const { return mName.IsEmpty(); }
  // The folder's `GetPathString` followed by the name.
  TString GetFullPath() const;
  // The name users see: the name itself (a final ".lnk" kept); for the folder form the folder's
  // name, and for "/" with a labelled file system "/ (label)" (environment/launcher.cpp).
  TString GetDisplayName() const;
  // The full path as OS bytes (a folder form ends in '/'); empty for an invalid folder, the
  // desktop root or a name that is no valid entry name.
  std::string ToOsPath() const;

  // False for an invalid folder; on the desktop root true exactly for the folder form (a folder);
  // otherwise `EntryExists` of the folder with the name.
  bool Exists(bool* isFolder = nullptr) const;

  // The row of the name in the file-type table (0 for the folder form).
  int32_t GetFileType() const;
  // The first row of the set that matches the name; 0 when none does.
  int32_t GetFileTypeIn(TFileTypeSet set) const;
  // True when the set holds row 0 (any type), else when the name matches a row of the set.
  bool IsOfTypeIn(TFileTypeSet set) const;
  // Whether the name is of one of the content types (samples, MIDI, bitmaps, sets, clips,
  // grooves, presets, plug-in presets, packs, sound banks, disk images, plug-in configurations).
  bool IsContentFile() const;

  // The name replaced by `EnsureFileTypeExtension` of it.
  void EnsureFileTypeExtension(int32_t fileType);
  // A descriptor in the same folder whose file does not exist yet: the name with the type's
  // extension, numbered "-1", "-2", ... when taken (with `continueNumbering` a name that ends in
  // "-<n>" goes on from n + 1, and the name itself is never used). Throws "AFile"
  // `sErrorFilePathTooLong` when no numbered name fits the path limits.
  static TFileDesc SMakeUnique(const TFileDesc& file, int32_t fileType, bool continueNumbering);
  // The same folder with `SMakeLegalFileName` of the name.
  TFileDesc MakeLegal() const;
  // For a folder form: creates the folders of the relative path (ending in '/' or empty) below
  // the folder and answers the deepest one; the default value when anything fails.
  TFileDesc CreateSubFolders(const TString& relativePath) const;
  // The folder's path text followed by the text.
  TString GetFolderPathPlus(const TString& text) const;
  // Whether the name is not empty and ends with ".lnk".
  bool IsShortcut() const;
  // Reads the file's size and modification time (each output may be null); false and -1 / 0
  // when the entry cannot be read. Both null: true without touching the disk.
  bool GetSizeAndTime(int64_t* size, int32_t* time) const;
  // The entry as a Boost path (OS bytes).
  boost::filesystem::path ToWidePath() const;

  // Deletes the entry (the folder itself for the folder form, with its contents when
  // `recursive`; nothing for the desktop root). Throws as `TDirectory::DeleteEntry`.
  void Delete(bool recursive) const;

  // The entry of a full path: an existing folder gives its folder form; otherwise the folder up
  // to the last '/' and the rest as the name (which need not exist). Text without '/' or that no
  // folder can have gives the default value; nothing is logged.
  static TFileDesc SFromPath(const TString& path);

  // Member-wise equality (folders by `TDirectory::operator==`, names ordinally).
  bool operator==(const TFileDesc& other) const {
    return mFolder == other.mFolder && mName == other.mName;
  }

private:
  TDirectory mFolder;
  TString mName;
};

// --- TAttrFileDesc ---------------------------------------------------------------------------

// An entry with what a listing or a search read of it. The fields after the base have the order
// and widths of the attribute block a file search fills.
class TAttrFileDesc : public TFileDesc {
public:
  TAttrFileDesc() = default;
  // The entry with the given attributes; `modified` saturates to 32 bits.
  TAttrFileDesc(const TFileDesc& entry, int64_t modified, int64_t bytes, int32_t type,
                bool isHidden)
      : TFileDesc(entry), time(SaturatedSeconds32(modified)), size(bytes), fileType(type),
        hidden(isHidden ? 1 : 0) {}

  // Makes sure the file exists and describes it: an existing file gets the current time as its
  // modification time; a missing one is made `size` bytes long (zeros).
  static TAttrFileDesc SFromFile(const TFileDesc& file, int64_t size);

  // Appends full path + "[" + size + ":" + time + ":" + type + ":" + "true"/"false" + "]".
  void AppendDebugText(TString& text) const;

  // The stored size when it is 0 or more; otherwise the file is opened and its size read (not
  // stored). Throws "AFile" `sErrorCantOpen` ($1 = the full path) when it cannot be opened.
  int64_t GetSize() const;

  // Last modification in seconds since 1970 UTC, saturated to 32 bits.
  int32_t time = 0;
  // Bytes; -1 when not known (folders, sizes not read).
  int64_t size = -1;
  // The row of the entry's type in the file-type table; 0 when none.
  int32_t fileType = 0;
  // 1 when the entry is hidden (its name begins with '.'), else 0.
  uint8_t hidden = 0;
};

// --- Free helpers of the file-system operations ----------------------------------------------

// Deletes the file at the path text (never a folder); true on success.
bool DeletePathFile(const TString& path);
// Removes the empty folder at the path text; true on success.
bool RemovePathFolder(const TString& path);
// Deletes a path: mode 0 to the trash, any other mode for good (a folder with its contents,
// links never followed); true on success.
bool ShellDeletePath(const TString& path, int32_t mode);
// `TFileDesc::Delete(false)` with exceptions kept out of the log; false when it threw.
bool TryDeleteFileDesc(const TFileDesc& file);
// Whether both entries exist and are one file-system object (the same device and inode; a
// symbolic link is itself, not its target): true for two names of one hard-linked file and for
// one name written in another letter case on a file system that ignores case; false when either
// cannot be looked at.
bool IsSameEntry(const TFileDesc& first, const TFileDesc& second);
// Moves the file at `oldPath` to `newPath` (never replacing; across file systems by copying), on
// disk when it answers true.
bool SMoveFileWriteThrough(const TString& oldPath, const TString& newPath);
// Deletes the file at the path; true on success.
bool SDeleteFile(const TString& path);
// Puts `replacementPath` in the place of the existing file `replacedPath` in one step, keeping
// the old file as `backupPath` when that is not empty; on disk when it answers true (a power cut
// before leaves the old file or the new one, whole). On failure logs "ReplaceFile failed with
// error code <code>." on "ReplaceFile", leaves the replaced file as it was and answers false;
// when only the flush after the replace failed, the new file has its place and the backup, when
// asked for, keeps the old one.
bool SReplaceFile(const TString& replacedPath, const TString& replacementPath,
                  const TString& backupPath);
// "failed with error <Win32 number>: (<system message>)" for an errno value.
TString SLastErrorText(int errnoValue);
// The retry interval of rename and delete: 10 ms.
int32_t GetFileRetryIntervalMs();

} // namespace kestrix
