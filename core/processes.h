// Processes: this process's id, other processes running an executable of a given name, orphaned
// processes, and ending a process safely.
//
//   for (int32_t pid : FindOrphanedProcessesByExeName(u"KestrixUpdater"))
//     TerminateProcessById(pid, expectedExecutablePath);
//
// Executable names compare as the file system names them (ordinally). A process is orphaned when
// its parent is gone, is process 1 or is a subreaper; orphans come in ascending process id.
// Ending a process is refused unless it runs as our own user and its executable is the expected
// file, so that a name shared by another program, or another user's process, is never hit.
//
// Thread-safety: any thread; every query reads the system's process list anew.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"

namespace kestrix {

// The id of this process (asked anew each time, so that a forked child answers its own id).
int32_t GetCurrentProcessIdCached();
// True when another process runs an executable of this process's file name.
bool IsAnotherInstanceRunning();
// The ids of the processes whose executable has the file name, ascending.
std::vector<int32_t> GetProcessIdsByExeName(const char16_t* name);
// The ids of the orphaned processes whose executable has the file name, ascending; each once.
std::vector<int32_t> FindOrphanedProcessesByExeName(const char16_t* name);
// The ids of the orphaned processes of our own user that execute the file at the path (compared
// after resolving links), ascending.
std::vector<int32_t> FindOwnOrphanedProcessesByExePath(const TString& path);
// True when this process is orphaned.
bool IsParentProcessGone();
// Ends the process (SIGKILL) when it runs as our user and its executable is the file at
// `expectedExecutable`; otherwise, or when it does not run, nothing happens.
void TerminateProcessById(int32_t pid, const TString& expectedExecutable);

} // namespace kestrix
