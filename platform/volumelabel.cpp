// Volume labels through stat and the links of /dev/disk/by-label.
#include "platform/volumelabel.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace kestrix::platform {
namespace {

// The final slash is needed because VolumeLabel appends each entry name straight to this string.
constexpr const char* kLabelFolder = "/dev/disk/by-label/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

// An escape that is cut short or has a non-hex digit stays as literal text, so decoding cannot
// fail. For example, "MY\x20DISK" becomes "MY DISK", since 2 << 4 | 0 is 32, a blank.
std::string DecodeLabelLinkName(const std::string& name) {
  std::string label;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size() && HexValue(name[i + 2]) >= 0 &&
        HexValue(name[i + 3]) >= 0) {
      label += static_cast<char>(HexValue(name[i + 2]) << 4 | HexValue(name[i + 3]));
      i += 3;
      continue;
    }
    label += name[i];
  }
  return label;
}

std::string VolumeLabel(const std::string& path) {
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) {
    return std::string();
  }
  // unique_ptr calls closedir on every return path and skips it when opendir gave null.
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(kLabelFolder), &closedir);
  if (!folder) {
    return std::string();
  }
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    struct stat device {};
    // stat follows the link, so `device` describes the block device itself; a dangling link fails
    // here and is passed over.
    if (name == "." || name == ".." || stat((kLabelFolder + name).c_str(), &device) != 0) {
      continue;
    }
    // A device node carries its own number in st_rdev, while a file carries the number of the
    // device it lies on in st_dev.
    if (S_ISBLK(device.st_mode) && device.st_rdev == target.st_dev) {
      return DecodeLabelLinkName(name);
    }
  }
  return std::string();
}

} // namespace kestrix::platform
