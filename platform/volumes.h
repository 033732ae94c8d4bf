// The mounted file systems, as /proc/self/mountinfo lists them, and questions about the file
// system that holds a path: space (statvfs), type, removable media (/sys/dev/block), device.
//
// A mount has a mount point, a file-system type and a source (a device path such as "/dev/sda1",
// or a name for file systems without a device). Escaped characters of the table (\040 for a
// blank and the like) are decoded. A mount point that is mounted over again is reported once,
// with the mount that is visible there.
//
//   for (const platform::Mount& mount : platform::ListMounts())
//     if (platform::IsRealFileSystem(mount)) ...
//
// Thread-safety: any thread; each call reads the table anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::platform {

struct Mount {
  std::string mountPoint; // absolute, without a final '/' except for "/"
  std::string type;       // "ext4", "tmpfs", "proc", ...
  std::string source;     // "/dev/vda1", "tmpfs", "server:/export", ...
  std::string device;     // the "major:minor" of the mount's st_dev
};

// The mounts in the order of the table, each mount point once (the last mount on it wins, at the
// place of the first).
std::vector<Mount> ListMounts();
// Parses the text of a mountinfo table as ListMounts does.
std::vector<Mount> ParseMountInfo(const std::string& text);
// Whether the mount holds files of a disk or a network share: backed by a block device ("/dev/"
// source) or of a network type (nfs, cifs, smb3, 9p, fuse.sshfs); never proc, sysfs, cgroup,
// tmpfs and the other memory and kernel file systems.
bool IsRealFileSystem(const Mount& mount);
// Whether the mount's device is a floppy drive (/dev/fd0, /dev/fd1, ...).
bool IsFloppyMount(const Mount& mount);
// Whether the mount is of a network file system (nfs, cifs, smb3, 9p, ...).
bool IsNetworkMount(const Mount& mount);
// Whether the mount holds an optical disc's file system (iso9660, udf).
bool IsOpticalMount(const Mount& mount);

// What statvfs tells of the file system that holds `path`.
struct SpaceInfo {
  int64_t freeBytes = 0;  // bytes the calling user may still write
  int64_t totalBytes = 0; // the size of the file system
  bool readOnly = false;
};
// Fills `space` for the file system of `path`; 0 or an errno value (ENOMEDIUM: no medium).
[[nodiscard]] int GetSpace(const std::string& path, SpaceInfo& space);
// The mount that holds the existing entry `path` (links followed): the mount whose mount point
// is on the same device and is the longest prefix of the entry's real path. ENOENT when the entry
// is missing, ENODEV when no mount matches.
[[nodiscard]] int FindMountOf(const std::string& path, Mount& mount);
// The device number (st_dev) of the nearest existing entry at or above `path`.
[[nodiscard]] int DeviceOf(const std::string& path, uint64_t& device);
// Whether the block device of the mount is removable media (/sys/dev/block/<major>:<minor>,
// the whole disk for a partition); false for file systems without a block device.
bool IsRemovableMount(const Mount& mount);
// Whether the mount may go away while the program runs: removable or optical media, or a network
// share.
bool MayGoAway(const Mount& mount);

} // namespace kestrix::platform
