// Child processes through posix_spawn; background reaping on detached threads; nice values
// through setpriority and /proc/PID/stat.
#include "platform/subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/resource.h>
#include <thread>

#include "platform/openfile.h"
#include "platform/process.h"

extern char** environ;

namespace kestrix::platform {
namespace {

constexpr size_t kStatLimit = 4096;
// The nice value is the 19th field of /proc/PID/stat, the 17th after the command's ")".
constexpr int kNiceFieldAfterCommand = 17;

// Spawn attributes: an empty signal mask and every signal at its default action.
class SpawnAttributes {
public:
  SpawnAttributes() {
    posix_spawnattr_init(&mAttributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&mAttributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&mAttributes, &signals);
    posix_spawnattr_setflags(&mAttributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&mAttributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* Get() const { return &mAttributes; }

private:
  posix_spawnattr_t mAttributes;
};

// File actions that close every descriptor above standard error in the child.
class SpawnFileActions {
public:
  SpawnFileActions() {
    posix_spawn_file_actions_init(&mActions);
    posix_spawn_file_actions_addclosefrom_np(&mActions, 3);
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&mActions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  const posix_spawn_file_actions_t* Get() const { return &mActions; }

private:
  posix_spawn_file_actions_t mActions;
};

} // namespace

int SpawnChild(const std::string& program, const std::vector<std::string>& arguments,
               bool searchPath, int32_t* pid) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const SpawnAttributes attributes;
  const SpawnFileActions actions;
  pid_t child = 0;
  const int error = searchPath ? posix_spawnp(&child, program.c_str(), actions.Get(),
                                              attributes.Get(), argv.data(), environ)
                               : posix_spawn(&child, program.c_str(), actions.Get(),
                                             attributes.Get(), argv.data(), environ);
  *pid = error == 0 ? child : 0;
  return error;
}

void ReapChildInBackground(int32_t pid) {
  std::thread([pid] {
    int status = 0;
    // Only the reaping matters: nobody asks for the status, and a failed wait leaves nothing to do.
    static_cast<void>(WaitForChild(pid, &status));
  }).detach();
}

int KillChild(int32_t pid) {
  return kill(pid, SIGKILL) == 0 ? 0 : errno;
}

int SetProcessNice(int32_t pid, int niceValue) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), niceValue) == 0 ? 0 : errno;
}

int ReadProcessNice(int32_t pid, int* niceValue) {
  std::string stat;
  const int error = ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", stat, kStatLimit);
  if (error != 0) {
    return error;
  }
  // The command may hold blanks and parentheses: the fields start after its last ')'.
  size_t position = stat.rfind(')');
  for (int field = 0; field < kNiceFieldAfterCommand && position != std::string::npos; ++field) {
    position = stat.find(' ', position + 1);
  }
  if (position == std::string::npos) {
    return EINVAL;
  }
  char* end = nullptr;
  const long value = std::strtol(stat.c_str() + position + 1, &end, 10);
  if (end == stat.c_str() + position + 1) {
    return EINVAL;
  }
  *niceValue = static_cast<int>(value);
  return 0;
}

} // namespace kestrix::platform
