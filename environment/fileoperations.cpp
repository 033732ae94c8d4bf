// File-system operations of folder values: create, rename, move, delete, trash, copy, links and
// attributes. Each calls platform/files.h (or platform/trash.h) and turns a failure into a
// TException of group "TDirectory"; error numbers in log lines are Win32 numbers
// (platform/errors.h), as the texts that read them expect.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/clock.h"
#include "core/date.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/systeminfo.h"
#include "environment/directory.h"
#include "environment/file.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesync.h"
#include "platform/trash.h"

namespace kestrix {
namespace {

// Carries out changes to folders and files on disk for TDirectory, TFileDesc and a few path-based
// functions. A typical folder method checks and joins its paths with EntryPath, calls a platform
// function that answers 0 or an errno value, and throws a localized text chosen from that value.
// The link methods and the functions that take whole paths report failure in their result instead.
// RenameEntry and DeleteEntry repeat failed tries for a short time, the other operations make one.
// The functions keep no state between calls, so the disk may change between a check and the step
// after it.
constexpr int32_t kRetryIntervalMs = 10;
// Counts tries, not retries: four tries have three pauses of 10 ms between them, 30 ms of waiting
// at most.
constexpr int kRenameAttempts = 4;

// The folder part of an OS path, up to its last '/' (empty for a bare name).
std::string FolderPartOf(const std::string& path) {
  // The slash is kept so that an entry of the root differs from a bare name: "/b" gives "/", "b"
  // gives an empty string.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether both OS paths name one entry (the same device and inode, links not followed).
bool NameTheSameEntry(const std::string& first, const std::string& second) {
  uint64_t firstDevice = 0;
  uint64_t firstInode = 0;
  uint64_t secondDevice = 0;
  uint64_t secondInode = 0;
  // Both lookups must succeed before the numbers are compared; otherwise two missing entries would
  // match through their initial zeros.
  return platform::GetEntryIdentity(first, firstDevice, firstInode) == 0 &&
         platform::GetEntryIdentity(second, secondDevice, secondInode) == 0 &&
         firstDevice == secondDevice && firstInode == secondInode;
}

std::string OsPathOf(const TString& path) {
  return OsPathFromText(path);
}

void RequireEntryName(const TDirectory& folder, const TString& name) {
  if (!IsValidEntryName(name))
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, folder.GetPathString() + name);
}

// The OS path of the entry; refuses invalid names, the desktop root and invalid folders.
std::string EntryPath(const TDirectory& folder, const TString& name) {
  RequireEntryName(folder, name);
  if (folder.IsDesktopRoot() || !folder.IsValid())
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, folder.GetPathString() + name);
  // The name is appended without a separator, so the folder's OS path has to end in one.
  return folder.ToOsPath() + OsPathOf(name);
}

// For messages only: it uses the display form of the name, so it must not be passed to a platform
// call.
TString DisplayPath(const TDirectory& folder, const TString& name) {
  return folder.GetPathString() + GetEntryDisplayName(name);
}

uint32_t Win32Code(int error) {
  return platform::Win32ErrorFromErrno(error);
}

void LogOn(const char* channel, const TString& message) {
  ALogBase::SCurrentLog().Log(channel, message);
}

// Removes an entry as the delete operations do: a link or file by unlink, a folder by rmdir or,
// when recursive, with everything in it.
int RemoveEntry(const std::string& path, bool isFolder, bool recursive) {
  // `recursive` matters only for folders; a file or a link is removed the same way with either
  // value.
  if (!isFolder)
    return platform::RemoveFile(path);
  return recursive ? platform::RemoveTree(path) : platform::RemoveFolder(path);
}

const TLocalizedText& CopyErrorText(int error) {
  // Several causes share a text: a spent quota reads as a full disk, a read-only file system as
  // denied access, and a running program file as a sharing violation. A value not listed gets the
  // general copy error.
  switch (error) {
  case ENOENT:
  case ENOTDIR:
    return TDirectoryTexts::sErrorFileNotFound;
  case ENOSPC:
  case EDQUOT:
    return TDirectoryTexts::sErrorDiskFull;
  case EACCES:
  case EPERM:
  case EROFS:
    return TDirectoryTexts::sErrorAccessDenied;
  case ETXTBSY:
  case EBUSY:
    return TDirectoryTexts::sErrorSharingViolation;
  default:
    return TDirectoryTexts::sErrorCantCopyFile;
  }
}

// The bit of the folder flags that GetReadOnlyFlag tests and SetReadOnlyFlag changes; the other
// bits are kept as read.
const uint32_t kReadOnlyFolderFlag = 1;

} // namespace

bool SAcceptAllFiles(const TFileDesc&) {
  return true;
}

int32_t GetFileRetryIntervalMs() {
  return kRetryIntervalMs;
}

TString SLastErrorText(int errnoValue) {
  std::string text = platform::ErrorText(errnoValue);
  // Trailing blanks and line breaks are cut so that the closing bracket of the message follows the
  // text directly.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  return SFormat("failed with error $1: ($2)")
      .AddUInt64Argument(Win32Code(errnoValue))
      .AddStringArgument(TString::FromUtf8StdString(text))
      .ToString();
}

// --- Creating ---------------------------------------------------------------------------------

namespace {

// Logs the failed creation of the folder `name` in `parent` and throws its text.
[[noreturn]] void ThrowCantCreateDirectory(const TDirectory& parent, const TString& name,
                                           int error) {
  // A missing parent is what the system reports as a path not found when making a folder.
  const uint32_t code = error == ENOENT ? platform::kWin32PathNotFound : Win32Code(error);
  // Only two causes are put into words; any other is logged as "unknown" and can be told apart by
  // its number.
  const char* reason = code == platform::kWin32PathNotFound    ? "path not found"
                       : code == platform::kWin32AlreadyExists ? "already exists"
                                                               : "unknown";
  // The exception names only the folder and its parent, so the log line is where the error number
  // is kept.
  LogOn("Directory", SFormat("CreateDir on $1$2 failed with error code: $3 ($4)")
                         .AddStringArgument(parent.GetPathString())
                         .AddStringArgument(name)
                         .AddUInt64Argument(code)
                         .AddCStringArgument(reason)
                         .ToString());
  TException::SThrow(TDirectoryTexts::sErrorCantCreateDirectory, GetEntryDisplayName(name),
                     parent.GetPathString());
}

} // namespace

void TDirectory::CreateSubDirectory(const TString& name) const {
  // Makes just this one folder; a missing parent is an error here, and CreateWithAncestors is the
  // call that fills in parents.
  const int error = platform::MakeFolder(EntryPath(*this, name));
  if (error != 0)
    ThrowCantCreateDirectory(*this, name, error);
}

TDirectory& TDirectory::DescendCreating(const TString& name) {
  // Any existing entry of that name skips the creation, as its kind is not asked for. When
  // creation throws, Descend has not run and this object still names the old folder.
  if (!EntryExists(name))
    CreateSubDirectory(name);
  return Descend(name);
}

// Recurses upwards first and creates on the way back. With only /a present, a call for /a/b/c
// finds c missing, then b missing, stops at /a, and then makes b and c in that order. Folders made
// before a failure are left in place.
void TDirectory::CreateWithAncestors() const {
  // These are the ends of the recursion: a root has no parent to create it in, and an invalid path
  // names nothing that could be made. They return without an error.
  if (mDesktopRoot || IsVolumeRoot() || !IsValid())
    return;
  // Works on a copy because Ascend changes the object it is called on, and this method is const.
  TDirectory parent(*this);
  parent.Ascend();
  if (!parent.IsValid())
    return;
  const TString name = GetName();
  bool isFolder = false;
  // Only a folder ends the work. Another kind of entry with this name falls through to
  // CreateSubDirectory, which reports the failure.
  if (parent.EntryExists(name, &isFolder) && isFolder)
    return;
  parent.CreateWithAncestors();
  parent.CreateSubDirectory(name);
}

// --- Renaming and moving ----------------------------------------------------------------------

void TDirectory::RenameEntry(const TString& oldName, const TString& newName) const {
  // Both names are checked before the first try, so an invalid new name leaves the entry
  // untouched.
  const std::string from = EntryPath(*this, oldName);
  const std::string to = EntryPath(*this, newName);
  int error = 0;
  int attempts = 0;
  while (attempts < kRenameAttempts) {
    const int result = platform::MoveEntry(from, to);
    ++attempts;
    if (result == 0)
      return;
    // Gone after a failed attempt: that attempt renamed it and then could not flush the rename.
    if (result == ENOENT && attempts > 1)
      break;
    // Stored only after the check above, so leaving the loop there keeps the error of the earlier
    // failed try, and the log line reports that one instead of ENOENT.
    error = result;
    // A source missing at the first try is final: it throws at once, with no retry and no log
    // line.
    if (error == ENOENT)
      TException::SThrow(TDirectoryTexts::sErrorCantRenameBecauseResourceNotFound,
                         DisplayPath(*this, oldName));
    // No pause after the last try, since nothing follows it but the report.
    if (attempts < kRenameAttempts)
      Sleep(kRetryIntervalMs);
  }
  TString line(u"Rename failed with error code ");
  line += TString::FromUInt64(Win32Code(error));
  line.AppendAscii(" after ");
  // The first try is no retry, so four failed tries are logged as 3 retries.
  line.AppendInt(attempts - 1);
  line.AppendAscii(" retries.");
  LogOn("Directory", line);
  TException::SThrow(TDirectoryTexts::sErrorCantRenameDirectory, DisplayPath(*this, oldName),
                     GetEntryDisplayName(newName));
}

TDirectory& TDirectory::Rename(const TString& newName) {
  TDirectory parent(*this);
  parent.Ascend();
  // The rename on disk comes before SetPath: if it throws, this object still holds the path that
  // exists.
  parent.RenameEntry(GetName(), newName);
  SetPath(parent.GetPathString() + newName);
  return *this;
}

namespace {

// The line that tells of a move whose source kept entries: they arrived or changed while it ran,
// or could not be removed.
void LogIncompleteMove(const std::string& from, const std::string& to,
                       const std::vector<TString>& stayed) {
  constexpr size_t kNamedInLog = 10;
  TString named;
  // At most ten names go into the line, which keeps it readable for big trees: 13 entries give ten
  // names and " and 3 more".
  for (size_t i = 0; i < stayed.size() && i < kNamedInLog; ++i) {
    if (i != 0)
      named.AppendAscii(", ");
    named += stayed[i];
  }
  if (stayed.size() > kNamedInLog)
    named += SFormat(" and $1 more").AddUInt64Argument(stayed.size() - kNamedInLog).ToString();
  LogOn("Directory", SFormat("Move of $1 to $2 is incomplete: the copy is whole, but $3 entries "
                             "stayed in the source (they arrived or changed while it ran, or "
                             "could not be removed): $4")
                         .AddStringArgument(TextFromOsPath(from))
                         .AddStringArgument(TextFromOsPath(to))
                         .AddUInt64Argument(stayed.size())
                         .AddStringArgument(named)
                         .ToString());
}

} // namespace

std::vector<TString> TDirectory::MoveEntry(const TString& name, const TDirectory& destination,
                                           const TString& newName) const {
  const std::string from = EntryPath(*this, name);
  // An empty `newName` means that the entry keeps its name in the destination.
  const std::string to = EntryPath(destination, newName.IsEmpty() ? name : newName);
  std::vector<std::string> left;
  const int error = platform::MoveEntry(from, to, &left);
  // Success does not yet mean that the source is gone. A non-empty result lists paths that stayed
  // behind, so a caller that relies on an empty source has to look at the list as well as for an
  // exception.
  if (error == 0) {
    std::vector<TString> stayed;
    for (const std::string& path : left)
      stayed.push_back(TextFromOsPath(path));
    if (!stayed.empty())
      LogIncompleteMove(from, to, stayed);
    return stayed;
  }
  if (error == ENOENT)
    TException::SThrow(TDirectoryTexts::sErrorFileNotFound, DisplayPath(*this, name));
  TException::SThrow(TDirectoryTexts::sErrorCantMoveDirectory, DisplayPath(*this, name),
                     DisplayPath(destination, name));
}

// --- Deleting ---------------------------------------------------------------------------------

void TDirectory::DeleteEntry(const TString& name, bool recursive) const {
  const std::string path = EntryPath(*this, name);
  platform::FileStatus status;
  // An entry that is not there counts as deleted and gives no error. The ENOENT test in the loop
  // below treats one that vanishes in the meantime the same way.
  if (platform::GetFileStatus(path, status) != 0 || !status.exists)
    return;
  // A link is removed as a link, whatever it points at.
  const bool isFolder = status.isFolder && !status.isLink;
  TTimeStamp start;
  start.SetNowRaw();
  int error = 0;
  // Tries at least once and then again without a pause until 10 ms have passed since `start`,
  // which lets a brief hold on the entry end. One slow try can use up the whole time. The error
  // reported afterwards is that of the last try.
  do {
    error = RemoveEntry(path, isFolder, recursive);
    if (error == 0 || error == ENOENT)
      return;
  } while (start.ElapsedMs() < kRetryIntervalMs);
  const uint32_t code = Win32Code(error);
  TLogBase::LogF(ALogBase::SCurrentLog(), "Dir", "[%s] [%s] Delete error: %d",
                 name.ToUtf8StdString().c_str(), GetPathString().ToUtf8StdString().c_str(),
                 static_cast<int>(code));
  TException::SThrow(code == platform::kWin32FileNotFound ? TDirectoryTexts::sErrorFileNotFound
                                                          : TDirectoryTexts::sErrorCantDeleteFile,
                     DisplayPath(*this, name));
}

void TDirectory::RecycleEntry(const TString& name) const {
  // Unlike DeleteEntry, this makes a single try and reports a missing entry as an error.
  const int error = platform::MoveToTrash(EntryPath(*this, name));
  if (error == 0)
    return;
  TException::SThrow(error == ENOENT ? TDirectoryTexts::sErrorFileNotFound
                                     : TDirectoryTexts::sErrorCantDeleteFile,
                     DisplayPath(*this, name));
}

void TFileDesc::Delete(bool recursive) const {
  // A file desc that names an entry ignores `recursive` and passes false, so a folder reached by
  // its entry name is never removed with its contents here.
  if (!IsFolderForm()) {
    Folder().DeleteEntry(GetName(), false);
    return;
  }
  // The desktop root has no parent to be deleted from, so the request ends quietly.
  if (Folder().IsDesktopRoot())
    return;
  // A folder is deleted as an entry of its parent, so the path is split into the parent and the
  // last name.
  TDirectory parent(Folder());
  parent.Ascend();
  parent.DeleteEntry(Folder().GetName(), recursive);
}

// Answers true for an entry that was already missing, because DeleteEntry returns normally for it.
// A folder is tried without recursion.
bool TryDeleteFileDesc(const TFileDesc& file) {
  // Declared outside the try block so that it is in force while the exception is made and thrown,
  // and ends only on return.
  TExceptionModeScope silent(KExceptionLogNothing);
  try {
    file.Delete(false);
    return true;
  } catch (const TException&) {
    return false;
  }
}

// Compares what the paths lead to, not their spelling: two hard links to one file are the same
// entry, a symbolic link and its target are not. An empty path or a missing entry answers false.
bool IsSameEntry(const TFileDesc& first, const TFileDesc& second) {
  const std::string firstPath = first.ToOsPath();
  const std::string secondPath = second.ToOsPath();
  return !firstPath.empty() && !secondPath.empty() && NameTheSameEntry(firstPath, secondPath);
}

// Takes a whole path, so the name and folder checks of EntryPath do not apply, and the cause of a
// failure is not passed on.
bool DeletePathFile(const TString& path) {
  return platform::RemoveFile(OsPathOf(path)) == 0;
}

bool RemovePathFolder(const TString& path) {
  return platform::RemoveFolder(OsPathOf(path)) == 0;
}

bool ShellDeletePath(const TString& path, int32_t mode) {
  const std::string osPath = OsPathOf(path);
  // Only mode 0 goes to the trash; any other value removes the entry for good, with everything
  // below it.
  return (mode == 0 ? platform::MoveToTrash(osPath) : platform::RemoveTree(osPath)) == 0;
}

// --- Copying ----------------------------------------------------------------------------------

void TDirectory::CopyFileFrom(const TString& newName, const TDirectory& source,
                              const TString& sourceName) const {
  const std::string to = EntryPath(*this, newName);
  const std::string from = EntryPath(source, sourceName);
  // Note the order: this method takes the target first, the platform call takes the source first.
  const int error = platform::CopyFile(from, to);
  if (error != 0)
    TException::SThrow(CopyErrorText(error), DisplayPath(*this, sourceName));
}

void TDirectory::CopyFileHere(const TString& newName, const TFileDesc& source) const {
  CopyFileFrom(newName, source.Folder(), source.GetName());
}

namespace {

// The options of the folder copies: the filter sees each entry as a file search gives it (a
// sub-folder in folder form, a file or a link by its name), the progress each copied file.
platform::TreeCopyOptions CopyOptions(bool recursive, TCopyFilter filter, bool reuseExisting,
                                      TCopyProgress progress) {
  platform::TreeCopyOptions options;
  options.reuseExistingFolders = reuseExisting;
  options.recursive = recursive;
  options.specialEntries = platform::SpecialEntries::Skip;
  options.flushToDisk = true;
  // Without a filter `accept` stays unset, and likewise `copied` for a progress that does nothing,
  // so no path is converted to text for a callback that has no use for it.
  if (filter != nullptr) {
    // The filter is captured by value, as is the progress below, because the callbacks run after
    // this function and its parameters are gone.
    options.accept = [filter](const std::string& folder, const std::string& name, bool isFolder) {
      TDirectory parent(TextFromOsPath(folder));
      if (!isFolder)
        return filter(TFileDesc(parent, TextFromOsPath(name)));
      parent.Descend(TextFromOsPath(name));
      return filter(TFileDesc(parent, TString()));
    };
  }
  if (!progress.DoesNothing()) {
    options.copied = [progress](const std::string& target, const std::string& source,
                                const std::string& name) {
      const TString text = TextFromOsPath(name);
      // An entry keeps its name inside the copied tree, so one text serves for the target and the
      // source.
      progress(TDirectory(TextFromOsPath(target)), text, TDirectory(TextFromOsPath(source)), text);
    };
  }
  return options;
}

// Throws the text of the step at which a folder copy stopped (everything it made is gone).
[[noreturn]] void ThrowCopyFailure(int error, const platform::TreeCopyFailure& failure) {
  const TDirectory target(TextFromOsPath(failure.targetFolder));
  const TString name = TextFromOsPath(failure.name);
  // The failed step decides the text: making a folder gives the creation error with its log line,
  // anything else the error of copying that entry.
  if (failure.makingFolder)
    ThrowCantCreateDirectory(target, name, error);
  TException::SThrow(CopyErrorText(error), DisplayPath(target, name));
}

} // namespace

// Both copies walk the source through folder descriptors (platform/files.h): a link is copied as
// a link, special entries (FIFOs, sockets, devices) are left out, modes are kept, and a copy that
// fails takes back everything it made before its exception.
TDirectory TDirectory::CopyTo(const TDirectory& targetParent, const TString& name, bool recursive,
                              TCopyFilter filter, bool reuseExisting,
                              TCopyProgress progress) const {
  const std::string target = EntryPath(targetParent, name);
  // EntryPath above has checked only the target side, so the folder to be copied is checked here.
  if (mDesktopRoot || !IsValid())
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, GetPathString());
  platform::TreeCopyFailure failure;
  const int error = platform::CopyFolder(
      ToOsPath(), target, CopyOptions(recursive, filter, reuseExisting, progress), &failure);
  if (error != 0)
    ThrowCopyFailure(error, failure);
  // Built only after the copy succeeded, so a returned folder always names a finished copy.
  TDirectory result(targetParent);
  result.Descend(name);
  return result;
}

void TDirectory::CopyContents(const TDirectory& source, bool recursive, TCopyFilter filter,
                              bool reuseExisting, TCopyProgress progress) const {
  // No entry name is joined in this method, so EntryPath is not called and both folders have to be
  // checked directly, before the first file is copied.
  if (mDesktopRoot || !IsValid() || source.IsDesktopRoot() || !source.IsValid())
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, GetPathString());
  platform::TreeCopyFailure failure;
  const int error = platform::CopyFolderContents(
      source.ToOsPath(), ToOsPath(), CopyOptions(recursive, filter, reuseExisting, progress),
      &failure);
  if (error != 0)
    ThrowCopyFailure(error, failure);
}

// --- Links ------------------------------------------------------------------------------------

TFileOpResult<TNoValue> TDirectory::CreateHardLink(const TString& name,
                                                   const TFileDesc& existing) const {
  TFileOpResult<TNoValue> result;
  const std::string existingPath = existing.ToOsPath();
  // Anything unusable, be it the name, the folder or the existing path, becomes EINVAL without a
  // platform call. It is then reported through the result like an error from the system, so the
  // caller has one place to look.
  const int error = IsValidEntryName(name) && !mDesktopRoot && IsValid() && !existingPath.empty()
                        ? platform::MakeHardLink(existingPath, ToOsPath() + OsPathOf(name))
                        : EINVAL;
  result.succeeded = error == 0;
  result.message = error == 0 ? TString(u"success") : SLastErrorText(error);
  return result;
}

bool TDirectory::CreateShellLink(const TString& name, const TFileDesc& target) const {
  // An existing entry of that name is refused up front and never replaced by the link.
  if (!IsValidEntryName(name) || mDesktopRoot || !IsValid() || EntryExists(name))
    return false;
  const std::string targetPath = target.ToOsPath();
  // Only an empty path is refused; whether the target exists is not asked here.
  if (targetPath.empty())
    return false;
  return platform::MakeSymbolicLink(targetPath, ToOsPath() + OsPathOf(name)) == 0;
}

bool TDirectory::ResolveShellLink(TString& name) {
  if (!IsValidEntryName(name) || mDesktopRoot || !IsValid())
    return false;
  const std::string linkPath = ToOsPath() + OsPathOf(name);
  std::string text;
  std::string resolved;
  // ReadLink serves as the test that the entry is a link, and its text is not used further.
  // RealPath then follows the whole chain: when a points to b and b to c.txt, the result is c.txt.
  if (platform::ReadLink(linkPath, text) != 0 || platform::RealPath(linkPath, resolved) != 0)
    return false;
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    // The path is split into local values first, so if it cannot be expressed as a folder and a
    // name, this folder and `name` both stay as they were.
    TDirectory folder;
    TString targetName;
    folder.SetFromPathText(TextFromOsPath(resolved), targetName);
    *this = folder;
    name = targetName;
    return true;
  } catch (const TException&) {
    return false;
  }
}

// --- Attributes -------------------------------------------------------------------------------

void TDirectory::RemoveReadOnlyAttribute(const TString& name) const {
  const std::string path = EntryPath(*this, name);
  platform::FileStatus status;
  // Reads the mode first and adds only the owner's write bit: 0444 becomes 0644, while 0644
  // already has the bit and is not written again. The mask 07777 keeps the permission and special
  // bits and drops the file-type bits.
  int error = platform::GetFileStatus(path, status);
  if (error == 0 && !status.exists)
    error = ENOENT;
  // A link is never read-only itself, and its target is not this entry: nothing to change.
  if (error == 0 && !status.isLink && (status.mode & S_IWUSR) == 0)
    error = platform::ChangeMode(path, (status.mode & 07777) | S_IWUSR);
  if (error == 0)
    return;
  TException::SThrow(error == ENOENT ? TDirectoryTexts::sErrorFileNotFound
                                     : TDirectoryTexts::sErrorCantRemoveReadOnlyAtrribute,
                     DisplayPath(*this, name));
}

namespace {

// The folder's flags; throws as the flag operations do.
uint32_t ReadFolderFlags(const TDirectory& folder) {
  const std::string path = folder.ToOsPath();
  if (path.empty() || !platform::PathExists(path))
    TException::SThrow(TDirectoryTexts::sErrorFileNotFound, folder.GetPathString());
  uint32_t flags = 0;
  const int error = platform::GetFolderFlags(path, flags);
  // A file system without folder flags reads as having none. GetReadOnlyFlag then answers false,
  // and clearing the flag succeeds without a write.
  if (error == EOPNOTSUPP)
    return 0;
  if (error != 0)
    TException::SThrow(TDirectoryTexts::sErrorCantReadFolderFlags, folder.GetPathString());
  return flags;
}

} // namespace

bool TDirectory::GetReadOnlyFlag() const {
  return (ReadFolderFlags(*this) & kReadOnlyFolderFlag) != 0;
}

void TDirectory::SetReadOnlyFlag(bool readOnly) const {
  const uint32_t flags = ReadFolderFlags(*this);
  // Changes one bit and keeps the rest: flags 6 become 7 when set, and 7 become 6 when cleared.
  // When nothing would change, the write is skipped, so asking for the present state needs no
  // right to change it.
  const uint32_t wanted = readOnly ? flags | kReadOnlyFolderFlag : flags & ~kReadOnlyFolderFlag;
  if (wanted != flags && platform::SetFolderFlags(ToOsPath(), wanted) != 0)
    TException::SThrow(TDirectoryTexts::sErrorCantSetFolderFlags, GetPathString());
}

// --- Files with attributes --------------------------------------------------------------------

TAttrFileDesc TAttrFileDesc::SFromFile(const TFileDesc& file, int64_t size) {
  const std::string path = file.ToOsPath();
  // Refuses a folder before anything on disk is touched, since the code below would stamp or
  // create a file.
  if (path.empty() || file.IsFolderForm())
    TException::SThrow(AFile::sErrorCantOpen, file.GetFullPath());
  const int32_t type = file.GetFileType();
  platform::FileStatus status;
  int64_t modified = 0;
  int64_t bytes = size;
  if (platform::GetFileStatus(path, status) == 0 && status.exists) {
    // For an existing file the size on disk wins and the `size` argument is ignored.
    bytes = status.size;
    // An existing file is stamped with the present time, and the result carries the value written
    // here, not the old time.
    modified = TDate::GetTime32();
    if (platform::SetModificationTime(path, modified) != 0)
      TException::SThrow(AFile::sErrorCantOpen, file.GetFullPath());
  } else {
    platform::File created;
    int error = created.Open(path, platform::OpenMode::CreateNew);
    // A new file is given its full size at once; with a size of 0 or less it stays empty, and the
    // result reports 0.
    if (error == 0 && size > 0)
      error = created.Truncate(size);
    platform::FileStatus written;
    if (error == 0)
      error = created.GetStatus(written);
    // Close stands first in the condition so that it runs even when an earlier step failed, and
    // its own failure counts as well.
    if (created.Close() != 0 || error != 0)
      TException::SThrow(AFile::sErrorCantOpen, file.GetFullPath());
    modified = written.modificationTime;
    bytes = size > 0 ? size : 0;
  }
  return TAttrFileDesc(file, modified, bytes, type, false);
}

// --- Replacing files --------------------------------------------------------------------------

bool SMoveFileWriteThrough(const TString& oldPath, const TString& newPath) {
  // A single try that answers only whether it worked; the error number is dropped.
  return platform::MoveEntry(OsPathOf(oldPath), OsPathOf(newPath)) == 0;
}

bool SDeleteFile(const TString& path) {
  return platform::RemoveFile(OsPathOf(path)) == 0;
}

bool SReplaceFile(const TString& replacedPath, const TString& replacementPath,
                  const TString& backupPath) {
  // Works in a fixed order, each step only if the one before succeeded: find the old file, give it
  // the backup name, flush that name, then put the replacement in place. With an empty backup path
  // the two middle steps fall away.
  const std::string replaced = OsPathOf(replacedPath);
  const std::string backup = OsPathOf(backupPath);
  platform::FileStatus status;
  int error = platform::GetFileStatus(replaced, status);
  if (error == 0 && !status.exists)
    error = ENOENT;
  // The backup is a second name for the same file, not a copy, so the old contents are never
  // without a name. If the link cannot be made, the replacement is not attempted.
  if (error == 0 && !backup.empty())
    error = platform::MakeHardLink(replaced, backup);
  // The backup's name is on disk before the replaced file loses its own; the replace flushes the
  // folder they share.
  if (error == 0 && !backup.empty() && FolderPartOf(backup) != FolderPartOf(replaced)) {
    error = platform::SyncFolderOf(backup);
    // The removal's own result is dropped on purpose, so that `error` still holds the failed flush
    // for the log line.
    if (error != 0)
      static_cast<void>(platform::RemoveFile(backup));
  }
  if (error == 0) {
    error = platform::ReplaceFile(OsPathOf(replacementPath), replaced);
    // The replace error is what the caller learns; a backup link that cannot be removed only
    // stays as a second name of the untouched file. Once the replacement has taken the place
    // (only the flush after it failed), the backup holds the old file's one name.
    if (error != 0 && !backup.empty() && NameTheSameEntry(backup, replaced))
      static_cast<void>(platform::RemoveFile(backup));
  }
  if (error == 0)
    return true;
  const std::string line =
      "ReplaceFile failed with error code " + std::to_string(Win32Code(error)) + ".";
  LogToInstalledSink("ReplaceFile", line.c_str());
  return false;
}

} // namespace kestrix
