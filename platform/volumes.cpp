// Mount table reading behind platform/volumes.h.
#include "platform/volumes.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace kestrix::platform {
namespace {

// The table escapes blank, tab, line feed and backslash as a backslash and three octal digits.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie within the field; a backslash nearer to the end is copied as it
    // is.
    const bool octal = field[i] == '\\' && i + 3 < field.size();
    // The first digit stops at 3 so that the value fits one byte: \377 is 255, the largest.
    if (octal && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// The returned views point into the text behind `line`, which must outlive them. Runs of blanks
// yield no empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ')
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// One line: id, parent, major:minor, root, mount point, options, optional fields, "-", type,
// source, super options. False for a line that does not have that shape.
bool ParseLine(std::string_view line, Mount& mount) {
  // Splitting comes before unescaping, so a blank escaped inside a mount point cannot break the
  // field in two.
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 6)
    return false;
  // The fields at 0 to 5 are fixed and the number of optional ones varies, so the search for the
  // separator starts at 6.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-")
    ++dash;
  // Type and source must follow the separator. Without a separator `dash` equals the field count,
  // so the same test rejects the line.
  if (dash + 2 >= fields.size() || fields[4].empty() || fields[4][0] != '/')
    return false;
  mount.device = std::string(fields[2]);
  mount.mountPoint = Unescape(fields[4]);
  mount.type = Unescape(fields[dash + 1]);
  mount.source = Unescape(fields[dash + 2]);
  return true;
}

} // namespace

std::vector<Mount> ParseMountInfo(const std::string& text) {
  std::vector<Mount> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Mount mount;
    if (!ParseLine(line, mount))
      continue;
    bool seen = false;
    // A later mount on the same point overwrites the earlier element in place, which keeps its
    // position. Elements thus stay unique by mount point, and at most one can match.
    for (Mount& earlier : mounts) {
      if (earlier.mountPoint == mount.mountPoint) {
        earlier = mount;
        seen = true;
      }
    }
    if (!seen)
      mounts.push_back(mount);
  }
  return mounts;
}

// When the table cannot be opened the text stays empty, so the result is an empty list and not an
// error.
std::vector<Mount> ListMounts() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return ParseMountInfo(text.str());
}

bool IsNetworkMount(const Mount& mount) {
  static constexpr std::array<std::string_view, 8> kNetworkTypes = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "afs"};
  // Types are compared whole, so each variant needs an entry of its own: "nfs" does not cover
  // "nfs4".
  for (const std::string_view type : kNetworkTypes) {
    if (mount.type == type)
      return true;
  }
  return false;
}

bool IsOpticalMount(const Mount& mount) {
  return mount.type == "iso9660" || mount.type == "udf";
}

bool IsRealFileSystem(const Mount& mount) {
  // Network types are accepted whatever their source, because one such as "server:/export" does
  // not start with "/dev/".
  return IsNetworkMount(mount) || (mount.source.starts_with("/dev/") && mount.type != "devtmpfs");
}

bool IsFloppyMount(const Mount& mount) {
  const std::string_view source = mount.source;
  // "/dev/fd" is 7 characters long. The bare name is refused here because the digit search below
  // would find nothing wrong in an empty rest.
  if (!source.starts_with("/dev/fd") || source.size() == 7)
    return false;
  // "/dev/fd0" passes, while "/dev/fd0x" fails at the "x".
  return source.find_first_not_of("0123456789", 7) == std::string_view::npos;
}

namespace {

// Gives the first line without its line feed, so a caller can compare it with "1" directly; a file
// that cannot be read gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

} // namespace

int GetSpace(const std::string& path, SpaceInfo& space) {
  space = SpaceInfo{};
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0)
    return errno;
  // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes are 4096000 bytes.
  // f_bavail leaves out the blocks reserved for privileged users.
  space.freeBytes = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
  space.totalBytes = static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize);
  space.readOnly = (info.f_flag & ST_RDONLY) != 0;
  return 0;
}

// Climbs one name at a time until stat succeeds: for "/mnt/a/b" with only "/mnt" present it tries
// "/mnt/a/b", "/mnt/a", then "/mnt". A relative path ends at ".".
int DeviceOf(const std::string& path, uint64_t& device) {
  std::string current = path.empty() ? std::string(".") : path;
  for (;;) {
    struct stat entry {};
    if (stat(current.c_str(), &entry) == 0) {
      device = entry.st_dev;
      return 0;
    }
    // Only a missing entry or a non-folder in the path lets the climb go on; another error, such
    // as EACCES, is returned at once.
    if (errno != ENOENT && errno != ENOTDIR)
      return errno;
    // Final slashes go first, so that rfind finds the slash before the last name. The size check
    // keeps "/" itself.
    while (current.size() > 1 && current.back() == '/')
      current.pop_back();
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos)
      current = ".";
    else if (current == "/")
      return ENOENT;
    else
      current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

int FindMountOf(const std::string& path, Mount& mount) {
  struct stat entry {};
  if (stat(path.c_str(), &entry) != 0)
    return errno;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return errno;
  // realpath allocated the buffer with malloc, so it is copied and released with free.
  const std::string real = resolved;
  std::free(resolved);
  const std::string device =
      std::to_string(major(entry.st_dev)) + ":" + std::to_string(minor(entry.st_dev));
  // The longest mount point above the entry on its device; when no mount names the device (a
  // file system that gives each sub-volume a device of its own), the longest one at all.
  const Mount* onDevice = nullptr;
  // `any` and `onDevice` point into the local `mounts`, so the chosen element is copied out before
  // returning.
  const Mount* any = nullptr;
  const std::vector<Mount> mounts = ListMounts();
  for (const Mount& candidate : mounts) {
    const std::string& point = candidate.mountPoint;
    // The added "/" keeps "/mnt/a" from matching "/mnt/ab". The root is let through separately,
    // since "/" plus "/" would match no real path.
    if (point != "/" && real != point && !real.starts_with(point + "/"))
      continue;
    if (any == nullptr || point.size() >= any->mountPoint.size())
      any = &candidate;
    if (candidate.device == device &&
        (onDevice == nullptr || point.size() >= onDevice->mountPoint.size()))
      onDevice = &candidate;
  }
  const Mount* chosen = onDevice != nullptr ? onDevice : any;
  if (chosen == nullptr)
    return ENODEV;
  mount = *chosen;
  return 0;
}

bool IsRemovableMount(const Mount& mount) {
  if (!mount.source.starts_with("/dev/"))
    return false;
  struct stat entry {};
  // The source must be a block device node, because its st_rdev forms the name of the folder under
  // /sys/dev/block.
  if (stat(mount.source.c_str(), &entry) != 0 || !S_ISBLK(entry.st_mode))
    return false;
  const std::string block = "/sys/dev/block/" + std::to_string(major(entry.st_rdev)) + ":" +
                            std::to_string(minor(entry.st_rdev));
  // A partition keeps the flag in its disk's folder, the parent of its own.
  struct stat partition {};
  // Only a partition's folder has a "partition" file. The entries of /sys/dev/block are links, so
  // "/.." leads to the parent of the link's target, the disk's folder.
  const std::string folder =
      stat((block + "/partition").c_str(), &partition) == 0 ? block + "/.." : block;
  // A missing or unreadable flag reads as an empty string and counts as not removable.
  return ReadSmallFile(folder + "/removable") == "1";
}

bool MayGoAway(const Mount& mount) {
  // The type tests also catch mounts whose device does not report itself removable, such as an
  // iso9660 image on a fixed device.
  return IsRemovableMount(mount) || IsOpticalMount(mount) || IsNetworkMount(mount);
}

} // namespace kestrix::platform
