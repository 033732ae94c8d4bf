// Volumes of folder values: space through statvfs, the file system's type from the mount table,
// removable media from /sys/dev/block, "same volume" from the device numbers.
#include <cerrno>
#include <string_view>

#include "core/log.h"
#include "environment/directory.h"
#include "platform/errors.h"
#include "platform/trash.h"
#include "platform/volumes.h"

namespace kestrix {
namespace {

// Answers questions about the volume that holds a folder: free and total space, file system name
// and flags, largest file size, removable, network or system volume, and trash. The mount-based
// answers begin with MountOf, and SFillVolumeInfo turns the mount's type and the space query into
// one record that GetFileSystemName and SupportsHardLinks read, GetMaxFileSize going through the
// former. IsOnSameVolume compares device numbers, while IsRecycleBin looks at the path text alone.
// The plain bool queries return false when the lookup fails, so false can also mean unknown.
constexpr const char* kVolumeInfoFailed = "SFillVolumeInfo() failed";

// The mount of an existing folder; false for the desktop root, invalid and missing folders.
bool MountOf(const TDirectory& folder, platform::Mount& mount) {
  if (folder.IsDesktopRoot() || !folder.IsValid())
    return false;
  return platform::FindMountOf(folder.ToOsPath(), mount) == 0;
}

bool IsFatType(std::string_view type) {
  return type == "vfat" || type == "msdos" || type == "fat";
}

// File systems that keep no hard links or no case: the FAT family and optical discs.
bool LacksHardLinks(std::string_view type) {
  return IsFatType(type) || type == "exfat" || type == "iso9660" || type == "udf";
}

} // namespace

void TDirectory::GetDiskSpace(int64_t& freeBytes, int64_t& totalBytes) const {
  // Zeroed before any early return, so the desktop root, an invalid folder or a failed query
  // reports 0 for both values.
  freeBytes = 0;
  totalBytes = 0;
  if (mDesktopRoot || !IsValid())
    return;
  platform::SpaceInfo space;
  const int error = platform::GetSpace(ToOsPath(), space);
  // A drive without a medium is an ordinary state, so it yields zeros without a log line.
  if (error == ENOMEDIUM)
    return;
  if (error != 0) {
    TLogBase::LogF(
        ALogBase::SCurrentLog(), "Directory", "GetDiskSpace failed for '%s' with errorcode %i",
        mPath.ToUtf8StdString().c_str(), static_cast<int>(platform::Win32ErrorFromErrno(error)));
    return;
  }
  freeBytes = space.freeBytes;
  totalBytes = space.totalBytes;
}

int64_t TDirectory::GetFreeDiskSpace() const {
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  GetDiskSpace(freeBytes, totalBytes);
  return freeBytes;
}

bool TDirectory::SFillVolumeInfo(TVolumeInfo& info) const {
  platform::Mount mount;
  if (!MountOf(*this, mount))
    return false;
  const std::u16string name = TextFromOsPath(mount.type).ToStdWString();
  // Cuts an overlong type name to leave one element for the terminator written below, since copy
  // adds none.
  const size_t n = std::min(name.size(), std::size(info.fileSystemName) - 1);
  name.copy(info.fileSystemName, n);
  info.fileSystemName[n] = 0;
  // Without the file system's flags the volume cannot be told read-only or writable.
  platform::SpaceInfo space;
  // The name is already written when this fails, so info is only complete if the method returns
  // true.
  if (const int error = platform::GetSpace(ToOsPath(), space); error != 0) {
    TLogBase::LogF(
        ALogBase::SCurrentLog(), "Directory", "SFillVolumeInfo failed for '%s' with errorcode %i",
        mPath.ToUtf8StdString().c_str(), static_cast<int>(platform::Win32ErrorFromErrno(error)));
    return false;
  }
  info.fileSystemFlags = 0;
  // The three flags are granted together or not at all: ext4 gets all of them, vfat none, and a
  // read-only iso9660 mount ends with KFileReadOnlyVolume alone.
  if (!LacksHardLinks(mount.type))
    info.fileSystemFlags |=
        KFileSupportsHardLinks | KFileCaseSensitiveSearch | KFileCasePreservedNames;
  if (space.readOnly)
    info.fileSystemFlags |= KFileReadOnlyVolume;
  return true;
}

TFileOpResult<TString> TDirectory::GetFileSystemName() const {
  TFileOpResult<TString> result;
  TVolumeInfo info;
  if (!SFillVolumeInfo(info)) {
    result.message = TString(kVolumeInfoFailed);
    return result;
  }
  result.value = TString::FromWide(info.fileSystemName);
  result.succeeded = true;
  result.message = TString(u"success");
  return result;
}

int64_t TDirectory::GetMaxFileSize() const {
  const std::string name = GetFileSystemName().GetResultText().ToUtf8StdString();
  // FAT types get 2^32 - 1 bytes, everything else 2^41 (2 TiB). The name exfat matches neither
  // test and so takes the larger limit.
  return name.starts_with("FAT") || IsFatType(name) ? 4294967295LL : 2199023255552LL;
}

TFileOpResult<bool> TDirectory::SupportsHardLinks() const {
  TFileOpResult<bool> result;
  TVolumeInfo info;
  if (!SFillVolumeInfo(info)) {
    result.message = TString(kVolumeInfoFailed);
    return result;
  }
  result.value = (info.fileSystemFlags & KFileSupportsHardLinks) != 0;
  result.succeeded = true;
  result.message = TString(u"success");
  return result;
}

bool TDirectory::IsRemovable() const {
  platform::Mount mount;
  if (!MountOf(*this, mount))
    return false;
  return platform::MayGoAway(mount);
}

bool TDirectory::IsOnNetworkDrive() const {
  platform::Mount mount;
  return MountOf(*this, mount) && platform::IsNetworkMount(mount);
}

bool TDirectory::IsOnSystemVolume() const {
  if (mDesktopRoot || !IsAbsolutePath(mPath))
    return false;
  return IsOnSameVolume(SSystemDirectory());
}

bool TDirectory::IsOnSameVolume(const TDirectory& other) const {
  if (mDesktopRoot || other.mDesktopRoot || !IsValid() || !other.IsValid())
    return false;
  uint64_t mine = 0;
  uint64_t theirs = 0;
  return platform::DeviceOf(ToOsPath(), mine) == 0 &&
         platform::DeviceOf(other.ToOsPath(), theirs) == 0 && mine == theirs;
}

bool TDirectory::IsRecycleBin() const {
  if (mDesktopRoot || !IsAbsolutePath(mPath))
    return false;
  const std::string path = ToOsPath();
  const std::string home = platform::HomeTrashFolder();
  // The empty check matters because every path starts with an empty string.
  if (!home.empty() && path.starts_with(home))
    return true;
  for (size_t at = path.find("/.Trash"); at != std::string::npos;
       at = path.find("/.Trash", at + 1)) {
    // Seven is the length of "/.Trash"; at the end of the string this reads the terminating zero,
    // which matches nothing. So "/mnt/.Trash-1000/files" is accepted, while "/mnt/.Trashes" is
    // passed over and the search goes on.
    const char next = path[at + 7];
    if (next == '/' || next == '-')
      return true;
  }
  return false;
}

} // namespace kestrix
