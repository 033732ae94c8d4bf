// Known folders from the environment, the password database, the xdg user-dirs file and /proc.
#include "platform/knownfolders.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

namespace kestrix::platform {
namespace {

// An empty path stays empty, so "no folder found" is never turned into the root folder "/".
std::string AsFolder(std::string path) {
  if (!path.empty() && path.back() != '/')
    path += '/';
  return path;
}

// The variable's value when it is an absolute path, else empty.
std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/')
    return {};
  return value;
}

// Looks up the effective user's entry; a home that is missing or not absolute gives an empty
// string.
std::string PasswordHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit, hence the fixed size as a fallback.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and shows that only by a null `result`,
  // so both are tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !result->pw_dir || result->pw_dir[0] != '/')
    return {};
  return result->pw_dir;
}

// A relative value counts as unset. `belowHome` brings its own final slash and is appended
// directly, since HomeFolder ends in one.
std::string XdgHome(const char* variable, const char* belowHome) {
  const std::string value = AbsoluteVariable(variable);
  if (!value.empty())
    return AsFolder(value);
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + belowHome;
}

// The value of one user-dirs line `XDG_<key>_DIR="..."` with "$HOME" expanded; false when the
// line is not an entry for `variable`.
bool ParseUserDirLine(std::string_view line, std::string_view variable, const std::string& home,
                      std::string& folder) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line.compare(i, variable.size(), variable) != 0)
    return false;
  // The comparison above matches only a prefix; requiring '=' next rejects longer names, such as
  // XDG_MUSIC_DIRS when XDG_MUSIC_DIR is wanted.
  i = line.find_first_not_of(" \t", i + variable.size());
  if (i == std::string_view::npos || line[i] != '=')
    return false;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string_view::npos || line[i] != '"')
    return false;
  ++i;
  std::string value;
  constexpr std::string_view kHome = "$HOME";
  // "$HOME" counts only as a whole word: "$HOMEWORK/x" falls through to the next branch and is
  // refused for not starting with '/'.
  if (line.compare(i, kHome.size(), kHome) == 0 &&
      (i + kHome.size() == line.size() || line[i + kHome.size()] == '/' ||
       line[i + kHome.size()] == '"')) {
    if (home.empty())
      return false;
    // The slash that ends `home` is dropped because the rest of the value brings its own:
    // "/home/u/" and "$HOME/Music" give "/home/u/Music".
    value = home.substr(0, home.size() - 1);
    i += kHome.size();
  } else if (i >= line.size() || line[i] != '/') {
    return false;
  }
  for (; i < line.size() && line[i] != '"'; ++i) {
    // A backslash makes the next character literal, so an escaped quote does not end the value.
    if (line[i] == '\\' && i + 1 < line.size())
      ++i;
    value += line[i];
  }
  // Without a closing quote the line is refused and `folder` stays untouched.
  if (i >= line.size())
    return false;
  folder = AsFolder(value);
  return true;
}

} // namespace

std::string HomeFolder() {
  std::string home = AbsoluteVariable("HOME");
  if (home.empty())
    home = PasswordHome();
  return AsFolder(home);
}

std::string ConfigHome() {
  return XdgHome("XDG_CONFIG_HOME", ".config/");
}

std::string DataHome() {
  return XdgHome("XDG_DATA_HOME", ".local/share/");
}

std::string CacheHome() {
  return XdgHome("XDG_CACHE_HOME", ".cache/");
}

std::string UserDirectory(std::string_view key, std::string_view fallback) {
  const std::string home = HomeFolder();
  const std::string config = ConfigHome();
  const std::string variable = "XDG_" + std::string(key) + "_DIR";
  std::string folder;
  if (!config.empty()) {
    std::ifstream file(config + "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
      std::string value;
      // The last valid line for the key wins. A file that cannot be opened yields no lines, which
      // leads to the fallback below home.
      if (ParseUserDirLine(line, variable, home, value))
        folder = value;
    }
  }
  if (!folder.empty())
    return folder;
  return home.empty() ? std::string() : AsFolder(home + std::string(fallback));
}

std::string DocumentsFolder() {
  return UserDirectory("DOCUMENTS", "Documents");
}

std::string DesktopFolder() {
  return UserDirectory("DESKTOP", "Desktop");
}

std::string MusicFolder() {
  return UserDirectory("MUSIC", "Music");
}

std::string TemporaryFolder() {
  const std::string value = AbsoluteVariable("TMPDIR");
  return value.empty() ? std::string("/tmp/") : AsFolder(value);
}

// Checks the path and then each parent up to "/": every one must be a real folder owned by root
// that neither group nor others may write. lstat makes a symbolic link at any level fail.
bool IsTrustedSystemFolder(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  std::string current = path;
  for (;;) {
    while (current.size() > 1 && current.back() == '/')
      current.pop_back();
    struct stat entry {};
    if (lstat(current.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != 0 ||
        (entry.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return false;
    if (current == "/")
      return true;
    const size_t slash = current.rfind('/');
    // "/etc/xdg" leads to "/etc"; there the only slash is at 0, and an empty substring would lose
    // the root, so "/" is set outright.
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
}

std::string SystemConfigFolder() {
  return IsTrustedSystemFolder("/etc/xdg") ? std::string("/etc/xdg/") : std::string();
}

std::string ExecutablePath() {
  std::string path;
  if (ReadLink("/proc/self/exe", path) != 0)
    return {};
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix to the link's target once the running program's file has been
  // unlinked, for instance when it is replaced during an update.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/opt/app/run" gives "/opt/app/". An empty executable path gives an empty
  // folder.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace kestrix::platform
