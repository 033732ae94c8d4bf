// Process snapshots from /proc/PID/status, /proc/PID/exe and /proc/PID/cmdline; ending through a
// pidfd; waiting through waitpid.
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fieldtext.h"
#include "platform/openfile.h"

namespace kestrix::platform {
namespace {

// Builds ProcessInfo records from /proc, decides from them which processes have lost their
// original parent, and kills or reaps single processes by id. SnapshotProcesses feeds the
// searches, which judge parentage within one snapshot so that a process and its parent come from
// the same scan. EndProcess does not rely on such a record: it pins the process first, then reads
// its state afresh before signalling. The waiting functions work on children of the caller and
// return 0 or an errno value, leaving the raw wait status for ExitCodeOfStatus to translate.
constexpr size_t kStatusLimit = 1 << 16;
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string ProcPath(int32_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The whitespace-separated numbers of a status field.
std::vector<int64_t> Numbers(std::string_view field) {
  std::vector<int64_t> numbers;
  // strtoll needs a terminated string, which a view into the status text does not guarantee, hence
  // the copy.
  const std::string text(field);
  const char* next = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long long value = std::strtoll(next, &end, 10);
    // No progress means no number is left, so an empty or missing field gives an empty vector,
    // while "1000 1000 0" gives three entries.
    if (end == next)
      return numbers;
    numbers.push_back(value);
    next = end;
  }
}

// Picks the process folders out of /proc: a name such as "self" fails at its first letter, and "0"
// fails the final test.
bool ParsePid(const char* name, int32_t* pid) {
  if (!*name)
    return false;
  int64_t value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || value > INT32_MAX / 10)
      return false;
    value = value * 10 + (*c - '0');
  }
  *pid = static_cast<int32_t>(value);
  return value > 0;
}

// The first word of the process's command line; empty for kernel threads.
std::string FirstCommandLineWord(int32_t pid) {
  std::string commandLine;
  if (ReadRegularFile(ProcPath(pid, "cmdline"), commandLine, kStatusLimit) != 0)
    return {};
  // Arguments are separated by NUL bytes, so "/bin/a\0-v" yields "/bin/a"; without a NUL the whole
  // text is returned.
  return commandLine.substr(0, commandLine.find('\0'));
}

// An ended process keeps its /proc entry until its parent reaps it, so being listed does not prove
// that it still runs. An unreadable status counts as not a zombie.
bool IsZombie(int32_t pid) {
  std::string status;
  if (ReadRegularFile(ProcPath(pid, "status"), status, kStatusLimit) != 0)
    return false;
  const std::string_view state = FieldValue(status, "State");
  return state.find('Z') != std::string_view::npos;
}

// The path with links and "." and ".." resolved; the path itself when it does not exist.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved))
    return path;
  return resolved;
}

// A descriptor that refers to the process itself, not to its id; -1 with errno set when the
// process does not exist or the kernel has no pidfds (ENOSYS).
int OpenPidfd(int32_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int SendKill(int pidfd, int32_t pid) {
  // The pidfd keeps the signal on the process that was opened even if its id is reused; the plain
  // id serves only when there is no descriptor.
  const long sent =
      pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) : kill(pid, SIGKILL);
  return sent == 0 ? 0 : errno;
}

// 0 when the process may be ended: it runs as our effective user and executes the expected file.
int CheckEndable(int32_t pid, const std::string& expectedExecutable) {
  const std::optional<ProcessInfo> process = ReadProcessInfo(pid);
  if (!process || IsZombie(pid))
    return ESRCH;
  const uid_t user = geteuid();
  // Both ids must match, so a set-user-ID program started by this user but running as another is
  // refused.
  if (process->realUid != user || process->effectiveUid != user)
    return EPERM;
  // The link is read again because process->executable may hold a command-line word, which the
  // process can choose itself.
  const std::string running = ReadExecutableLink(ProcPath(pid, "exe"));
  if (running.empty() || running != ResolvedPath(expectedExecutable))
    return EPERM;
  return 0;
}

} // namespace

int32_t CurrentProcessId() {
  return static_cast<int32_t>(getpid());
}

std::vector<ProcessInfo> SnapshotProcesses() {
  std::vector<ProcessInfo> snapshot;
  DIR* folder = opendir("/proc");
  if (!folder)
    return snapshot;
  while (const dirent* entry = readdir(folder)) {
    int32_t pid = 0;
    if (!ParsePid(entry->d_name, &pid))
      continue;
    // A process may exit between the directory read and this one; it is then left out of the
    // snapshot.
    if (std::optional<ProcessInfo> process = ReadProcessInfo(pid))
      snapshot.push_back(std::move(*process));
  }
  closedir(folder);
  std::sort(snapshot.begin(), snapshot.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return snapshot;
}

std::optional<ProcessInfo> ReadProcessInfo(int32_t pid) {
  if (pid <= 0)
    return std::nullopt;
  std::string status;
  if (ReadRegularFile(ProcPath(pid, "status"), status, kStatusLimit) != 0)
    return std::nullopt;
  const std::vector<int64_t> parent = Numbers(FieldValue(status, "PPid"));
  const std::vector<int64_t> uids = Numbers(FieldValue(status, "Uid"));
  // The Uid field lists the real id first and the effective id second, so fewer than two numbers
  // make the record unusable.
  if (parent.empty() || uids.size() < 2)
    return std::nullopt;
  const std::vector<int64_t> namespacePids = Numbers(FieldValue(status, "NSpid"));
  ProcessInfo process;
  process.pid = pid;
  process.parentPid = static_cast<int32_t>(parent[0]);
  process.realUid = static_cast<uint32_t>(uids[0]);
  process.effectiveUid = static_cast<uint32_t>(uids[1]);
  // NSpid runs from the outer namespace to the innermost, so "4021 1" marks a process that is init
  // inside its own namespace.
  process.namespaceInit = !namespacePids.empty() && namespacePids.back() == 1;
  process.executable = ReadExecutableLink(ProcPath(pid, "exe"));
  // The link cannot be read for kernel threads or, without permission, for other users' processes.
  // The command line is then the fallback, so this field is not always a resolved path.
  if (process.executable.empty())
    process.executable = FirstCommandLineWord(pid);
  return process;
}

// The pointer refers into the caller's vector and is valid only while that vector lives unchanged.
const ProcessInfo* FindProcess(const std::vector<ProcessInfo>& snapshot, int32_t pid) {
  const auto found = std::find_if(snapshot.begin(), snapshot.end(),
                                  [pid](const ProcessInfo& process) { return process.pid == pid; });
  return found == snapshot.end() ? nullptr : &*found;
}

std::string ReadExecutableLink(const std::string& linkPath) {
  char target[PATH_MAX];
  const ssize_t length = readlink(linkPath.c_str(), target, sizeof target);
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer is
  // treated as a failure.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target)
    return {};
  std::string path(target, static_cast<size_t>(length));
  // The kernel appends this suffix once the file is unlinked or replaced; removing it lets a
  // process still match its path after an update.
  if (path.size() > kDeletedSuffix.size() &&
      std::string_view(path).substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix)
    path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

std::string ExecutableName(const std::string& path) {
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole string is the name.
  return path.substr(path.rfind('/') + 1);
}

bool IsChildSubreaper(const ProcessInfo& process) {
  // prctl can query this attribute only for the calling process; other processes are judged by
  // their namespace role or executable name.
  if (process.pid == CurrentProcessId()) {
    int subreaper = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
  }
  return process.namespaceInit || ExecutableName(process.executable) == "systemd";
}

// An orphan is adopted by init or by the nearest subreaper, so having such a parent counts as
// orphaned, even for a process that was started by it directly. A parent missing from the snapshot
// counts too, including parent id 0.
bool IsOrphaned(const ProcessInfo& process, const std::vector<ProcessInfo>& snapshot) {
  if (process.parentPid == 1)
    return true;
  const ProcessInfo* parent = FindProcess(snapshot, process.parentPid);
  return !parent || IsChildSubreaper(*parent);
}

bool IsCurrentProcessOrphaned() {
  const std::vector<ProcessInfo> snapshot = SnapshotProcesses();
  const ProcessInfo* self = FindProcess(snapshot, CurrentProcessId());
  // When the snapshot lacks this process, for example because /proc could not be opened, the
  // answer is true.
  return !self || IsOrphaned(*self, snapshot);
}

std::vector<int32_t> ProcessIdsByExecutableName(const std::string& name) {
  std::vector<int32_t> ids;
  for (const ProcessInfo& process : SnapshotProcesses()) {
    if (ExecutableName(process.executable) == name)
      ids.push_back(process.pid);
  }
  return ids;
}

std::vector<int32_t> FindOrphanedProcessesByExecutableName(const std::string& name) {
  const std::vector<ProcessInfo> snapshot = SnapshotProcesses();
  std::vector<int32_t> ids;
  for (const ProcessInfo& process : snapshot) {
    if (ExecutableName(process.executable) == name && IsOrphaned(process, snapshot))
      ids.push_back(process.pid);
  }
  return ids;
}

std::vector<int32_t> FindOwnOrphanedProcessesByExecutablePath(const std::string& path) {
  // Links in /proc point to resolved paths, so the argument is resolved before the comparison.
  const std::string resolved = ResolvedPath(path);
  const uid_t user = geteuid();
  const std::vector<ProcessInfo> snapshot = SnapshotProcesses();
  std::vector<int32_t> ids;
  for (const ProcessInfo& process : snapshot) {
    if (process.realUid == user && process.effectiveUid == user && process.executable == resolved &&
        IsOrphaned(process, snapshot) && !IsZombie(process.pid))
      ids.push_back(process.pid);
  }
  return ids;
}

int EndProcess(int32_t pid, const std::string& expectedExecutable) {
  // kill treats zero and negative ids as process groups or broadcasts, so they must not reach the
  // fallback in SendKill.
  if (pid <= 0)
    return ESRCH;
  // Opening comes before the checks: if the process exits and its id is reused meanwhile, the
  // signal fails instead of reaching the newcomer.
  const int pidfd = OpenPidfd(pid);
  // ENOSYS is let through with a negative descriptor, which makes SendKill use the id.
  if (pidfd < 0 && errno != ENOSYS)
    return errno == EINVAL ? ESRCH : errno;
  int result = CheckEndable(pid, expectedExecutable);
  if (result == 0)
    result = SendKill(pidfd, pid);
  if (pidfd >= 0)
    close(pidfd);
  return result;
}

int WaitForChild(int32_t pid, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid)
      return 0;
    // A signal handler may interrupt the wait without the child having changed, so EINTR just
    // repeats it.
    if (errno != EINTR)
      return errno;
  }
}

int PollChild(int32_t pid, bool* ended, int* status) {
  for (;;) {
    const pid_t reaped = waitpid(pid, status, WNOHANG);
    // With WNOHANG, 0 means the child is still running: the call succeeds, ended is false and
    // status holds no result.
    if (reaped >= 0) {
      *ended = reaped == pid;
      return 0;
    }
    if (errno != EINTR)
      return errno;
  }
}

int WaitForChildWithin(int32_t pid, int64_t timeoutMs, int* status) {
  const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
  for (;;) {
    bool ended = false;
    if (const int error = PollChild(pid, &ended, status); error != 0)
      return error;
    if (ended)
      return 0;
    // The deadline is tested after polling, so a timeout of 0 still checks the child once. On
    // ETIMEDOUT the child is neither killed nor reaped.
    if (MonotonicMilliseconds() >= deadline)
      return ETIMEDOUT;
    SleepMilliseconds(2);
  }
}

int ExitCodeOfStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137. A status that is
  // neither an exit nor a fatal signal gives -1.
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

} // namespace kestrix::platform
