// The mounted file systems, as /proc/self/mountinfo lists them.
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

#include <string>
#include <vector>

namespace kestrix::platform {

struct Mount {
  std::string mountPoint; // absolute, without a final '/' except for "/"
  std::string type;       // "ext4", "tmpfs", "proc", ...
  std::string source;     // "/dev/vda1", "tmpfs", "server:/export", ...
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

} // namespace kestrix::platform
