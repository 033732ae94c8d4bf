#include "tests/support/testrun.h"

#include "tests/support/endedowners.h"
#include "tests/support/removetree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrix::test {

namespace {

namespace fs = std::filesystem;

// Names the run's folder for the processes the first one starts.
constexpr const char* KRunFolderVariable = "KESTRIX_TEST_RUN_FOLDER";
// The file in a run's folder that its first process keeps locked while it lives.
constexpr const char* KOwnerFile = "owner.lock";
// How often a run tries to make its folder while other runs remove the runs folder they emptied.
constexpr int KMakeAttempts = 20;

// The runs of one user lie in a folder of that user's own.
std::string RunsFolder() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/kestrix-tests-" + std::to_string(geteuid());
}

// Makes the user's runs folder, or takes it when it is the user's own real folder; false when a
// run that ended removed it between the two steps.
bool MakeRunsFolder(const std::string& runs) {
  if (mkdir(runs.c_str(), 0711) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + runs);
  struct stat entry {};
  if (lstat(runs.c_str(), &entry) != 0 && errno == ENOENT)
    return false;
  if (!S_ISDIR(entry.st_mode) || entry.st_uid != geteuid())
    throw std::runtime_error(runs + " is not a folder of this user");
  return true;
}

// Makes a run folder and locks its owner file for the life of this process. Other users may pass
// through the folders (not list them), so that a test can run a program as another user from a
// folder of its own inside.
std::string MakeRunFolder() {
  const std::string runs = RunsFolder();
  std::string pattern;
  // A run that ends removes the runs folder when it is empty; one that starts meanwhile makes it
  // again.
  for (int attempt = 0; attempt < KMakeAttempts; ++attempt) {
    if (!MakeRunsFolder(runs))
      continue;
    pattern = runs + "/run-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr || errno != ENOENT)
      break;
  }
  if (chmod(pattern.c_str(), 0711) != 0)
    throw std::runtime_error("cannot create the test run's folder below " + runs);
  // The owner file is locked before it gets its name, so that another run's clean-up never finds
  // it unlocked while this run lives.
  const std::string unnamed = pattern + "/" + KOwnerFile + ".new";
  const int owner = open(unnamed.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (owner < 0 || flock(owner, LOCK_EX | LOCK_NB) != 0 ||
      rename(unnamed.c_str(), (pattern + "/" + KOwnerFile).c_str()) != 0)
    throw std::runtime_error("cannot lock the test run's folder " + pattern);
  return pattern;
}

// True when the run of the folder ended: nobody holds its owner file's lock. A folder without
// an owner file is being made and is left alone.
bool RunEnded(const fs::path& folder) {
  const int owner = open((folder / KOwnerFile).c_str(), O_RDWR | O_CLOEXEC);
  if (owner < 0)
    return false;
  const bool ended = flock(owner, LOCK_EX | LOCK_NB) == 0;
  close(owner);
  return ended;
}

// A mount point as /proc/self/mountinfo writes it, with blanks, tabs, line ends and backslashes
// as a backslash and three octal digits, made plain.
std::string Unescaped(const std::string& field) {
  std::string plain;
  for (size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      plain += static_cast<char>(std::stoi(field.substr(at + 1, 3), nullptr, 8));
      at += 3;
      continue;
    }
    plain += field[at];
  }
  return plain;
}

// Detaches the file systems mounted below the folder of an ended run (a power-cut disk of a run
// that was killed), the deepest first, so that its folder can go and nothing of the run's is
// deleted through a mount: each leaves the tree at once and ends once nothing uses it, a loop
// device under it detaching itself then. Only root has mounts to detach.
void DetachMountsBelow(const fs::path& folder) {
  std::error_code error;
  const std::string real = fs::canonical(folder, error).string();
  if (error)
    return;
  std::ifstream table("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    point = Unescaped(point);
    if (point.starts_with(real + "/"))
      points.push_back(point);
  }
  // A mount point sorts before the ones below it.
  std::sort(points.rbegin(), points.rend());
  for (const std::string& point : points)
    umount2(point.c_str(), MNT_DETACH);
}

void RemoveEndedRuns() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(RunsFolder(), error)) {
    if (entry.path().filename().string().rfind("run-", 0) != 0 || !RunEnded(entry.path()))
      continue;
    DetachMountsBelow(entry.path());
    RemoveTree(entry.path());
  }
}

// Removes what test processes made in /dev/shm under names carrying "kestrix-test.<pid>." (objects,
// semaphores, folders on the second file system) when their process is gone.
void RemoveObjectsOfEndedProcesses() {
  RemoveWhatEndedOwnersLeft("/dev/shm", "kestrix-test.", '.', RemoveTree);
}

} // namespace

const std::string& RunFolder() {
  static const std::string folder = [] {
    if (const char* inherited = std::getenv(KRunFolderVariable); inherited && *inherited)
      return std::string(inherited);
    std::string made = MakeRunFolder();
    setenv(KRunFolderVariable, made.c_str(), 1);
    return made;
  }();
  return folder;
}

TestRun::TestRun() : mFirstProcess(std::getenv(KRunFolderVariable) == nullptr) {
  if (!mFirstProcess)
    return;
  RemoveEndedRuns();
  RemoveObjectsOfEndedProcesses();
  RunFolder();
}

TestRun::~TestRun() {
  if (!mFirstProcess)
    return;
  RemoveTree(RunFolder());
  // Left when other runs still have folders there.
  rmdir(RunsFolder().c_str());
}

} // namespace kestrix::test
