// Child processes started with an argument vector: no shell and no quoting stand between the
// caller's arguments and the program, so no argument can add another or run a command.
//
//   int32_t pid = 0;
//   if (platform::SpawnChild("/usr/bin/xdg-open", {url}, false, &pid) == 0) { ... }
//
// A child stays ours until it is reaped: its process id cannot be reused before that, so the
// calls here that take the id of an unreaped child of ours never reach another process. The
// caller reaps every child it started (platform/process.h `WaitForChild`, `PollChild`) or hands it
// to `ReapChildInBackground`.
//
// The child starts with the signal mask emptied, every signal at its default action, and only
// the standard input, output and error of this process open.
// Thread-safety: any thread; nothing here keeps state apart from the background waiters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::platform {

// Starts `program` with argv[0] = `program` followed by `arguments`; with `searchPath` a name
// without '/' is looked up in PATH. 0 and the child's id in `pid`, or an errno (ENOENT when the
// program is missing, EACCES when it may not be run, ENOEXEC when it is no program).
[[nodiscard]] int SpawnChild(const std::string& program, const std::vector<std::string>& arguments,
                             bool searchPath, int32_t* pid);
// Waits for our child on a thread of its own, which ends once the child has ended and is reaped.
void ReapChildInBackground(int32_t pid);
// Sends SIGKILL to our child; 0 or an errno.
[[nodiscard]] int KillChild(int32_t pid);
// Sets the nice value (-20 ... 19) of a process; 0 or an errno (EACCES when lowering it needs a
// privilege we lack).
[[nodiscard]] int SetProcessNice(int32_t pid, int niceValue);
// Reads the nice value of a process from /proc/PID/stat; 0 or an errno.
[[nodiscard]] int ReadProcessNice(int32_t pid, int* niceValue);

} // namespace kestrix::platform
