#include "tests/support/testrun.h"

#include "tests/support/endedowners.h"
#include "tests/support/tempfolder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

void RemoveEndedRuns() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(RunsFolder(), error)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0 && RunEnded(entry.path()))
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
