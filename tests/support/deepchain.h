// A chain of folders deeper than a path can name, for the tests of the walks: made through folder
// descriptors, since no path reaches its lower end.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix::test {

// Makes `top` and below it `count` nested folders of 100-byte names, each holding the file
// "f.txt" (50 folders reach 5,000 bytes, past PATH_MAX); answers the entries made below `top`
// (2 × count), or -1 when one could not be made.
inline int MakeChainPastPathLimit(const std::string& top, int count = 50) {
  if (mkdir(top.c_str(), 0755) != 0)
    return -1;
  int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(100, 'd');
  for (int level = 0; level < count && folder >= 0; ++level) {
    const int below = mkdirat(folder, name.c_str(), 0755) == 0
                          ? openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : -1;
    close(folder);
    folder = below;
    const int file =
        folder >= 0 ? openat(folder, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (file < 0) {
      if (folder >= 0)
        close(folder);
      return -1;
    }
    close(file);
  }
  if (folder < 0)
    return -1;
  close(folder);
  return 2 * count;
}

} // namespace kestrix::test
