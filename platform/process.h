// Processes of the machine as /proc shows them: snapshots, the orphan test, ending a process of
// our own, and waiting for our children.
//
//   for (int32_t pid : platform::FindOrphanedProcessesByExecutableName("KestrixUpdater"))
//     platform::EndProcess(pid, platform::ExecutablePath());
//
// A process's executable is the target of /proc/PID/exe with " (deleted)" removed, or, when that
// link cannot be read (another user's process, a kernel thread), the first word of its command
// line. Names compare ordinally, as the file system names executables.
//
// A process is orphaned when its parent is gone, is process 1, or is a child subreaper (orphans
// are given to the nearest subreaper above them instead of process 1). Linux shows whether a
// process is a subreaper only to the process itself, so others count as subreapers when they are
// the first process of a PID namespace or run the "systemd" executable (the per-user service
// manager, which makes itself the subreaper of a login session).
//
// Ending a process is refused unless it runs as our effective user and its executable is the
// expected file: a name alone could match another program or another user's process. The process
// is pinned through a pidfd before it is checked, so a process id that is reused meanwhile is
// never hit. Ending is SIGKILL.
//
// Thread-safety: any thread; nothing here keeps state. A snapshot is a copy, stale at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// One process of a snapshot.
struct ProcessInfo {
  int32_t pid = 0;
  int32_t parentPid = 0;
  uint32_t realUid = 0;
  uint32_t effectiveUid = 0;
  // True when the process is the first process (pid 1) of its own PID namespace.
  bool namespaceInit = false;
  // The executable's path; empty when neither the link nor the command line names one.
  std::string executable;
};

// The calling process's id.
int32_t CurrentProcessId();
// Every process of the machine, in ascending order of process id.
std::vector<ProcessInfo> SnapshotProcesses();
// One process; nothing when it does not exist (or ended while being read).
std::optional<ProcessInfo> ReadProcessInfo(int32_t pid);
// The snapshot's entry for the id; null when there is none.
const ProcessInfo* FindProcess(const std::vector<ProcessInfo>& snapshot, int32_t pid);
// The path a /proc "exe" link names, " (deleted)" removed; empty when it cannot be read.
std::string ReadExecutableLink(const std::string& linkPath);
// The file name of an executable path: the text after its last '/'.
std::string ExecutableName(const std::string& path);

// True when the process is a child subreaper (see above).
bool IsChildSubreaper(const ProcessInfo& process);
// True when the process's parent is gone from the snapshot, is process 1 or is a subreaper.
bool IsOrphaned(const ProcessInfo& process, const std::vector<ProcessInfo>& snapshot);
// True when the calling process is orphaned.
bool IsCurrentProcessOrphaned();
// The ids of the processes whose executable has this file name, ascending.
std::vector<int32_t> ProcessIdsByExecutableName(const std::string& name);
// The ids of the orphaned processes whose executable has this file name, ascending.
std::vector<int32_t> FindOrphanedProcessesByExecutableName(const std::string& name);
// The ids of the orphaned processes that run as our effective user and execute the file at
// `path` (compared after resolving links), ascending.
std::vector<int32_t> FindOwnOrphanedProcessesByExecutablePath(const std::string& path);

// Ends the process with SIGKILL when it runs as our effective user and its executable is the file
// at `expectedExecutable` (compared after resolving links). 0 when the signal was sent; ESRCH
// when no such process runs (or it has already ended); EPERM when the process is another user's
// or runs another executable; another errno when the signal fails.
[[nodiscard]] int EndProcess(int32_t pid, const std::string& expectedExecutable);

// Waits for our child to end and stores its raw wait status; 0 or an errno (ECHILD when it is not
// our child). Interruptions by signals are retried.
[[nodiscard]] int WaitForChild(int32_t pid, int* status);
// Reaps our child when it has ended, without blocking: `ended` tells whether it had; 0 or an
// errno.
[[nodiscard]] int PollChild(int32_t pid, bool* ended, int* status);
// Waits at most `timeoutMs` for our child to end; 0, ETIMEDOUT, or another errno.
[[nodiscard]] int WaitForChildWithin(int32_t pid, int64_t timeoutMs, int* status);
// The exit code of a raw wait status: the code of a normal exit, 128 + the signal number of a
// process ended by a signal, -1 otherwise.
int ExitCodeOfStatus(int status);

} // namespace kestrix::platform
