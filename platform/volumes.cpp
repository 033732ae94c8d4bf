// Mount table reading behind platform/volumes.h.
#include "platform/volumes.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kestrix::platform {
namespace {

// The table escapes blank, tab, line feed and backslash as a backslash and three octal digits.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size();
    if (octal && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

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
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 6)
    return false;
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-")
    ++dash;
  if (dash + 2 >= fields.size() || fields[4].empty() || fields[4][0] != '/')
    return false;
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

std::vector<Mount> ListMounts() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return ParseMountInfo(text.str());
}

bool IsRealFileSystem(const Mount& mount) {
  static constexpr std::array<std::string_view, 8> kNetworkTypes = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "afs"};
  for (const std::string_view type : kNetworkTypes) {
    if (mount.type == type)
      return true;
  }
  return mount.source.starts_with("/dev/") && mount.type != "devtmpfs";
}

bool IsFloppyMount(const Mount& mount) {
  const std::string_view source = mount.source;
  if (!source.starts_with("/dev/fd") || source.size() == 7)
    return false;
  return source.find_first_not_of("0123456789", 7) == std::string_view::npos;
}

} // namespace kestrix::platform
