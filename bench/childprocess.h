// Child programs of the benchmarks that measure a fresh process: the child is started with its
// standard output on a pipe, and the benchmark reads its figures from there.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrix::bench {

// A started child and the reading end of the pipe that is its standard output.
struct TPipedChild {
  pid_t pid = 0;
  int output = -1;
};

// Starts the program `program` (else `arguments[0]`) with the arguments, which may be none, and
// the environment (a null-terminated array); aborts when it cannot, since a benchmark without its
// child measures nothing.
inline TPipedChild SpawnWithPipe(const std::vector<std::string>& arguments,
                                 char* const* environment, const char* program = nullptr) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  TPipedChild child;
  const int error = posix_spawn(&child.pid, program != nullptr ? program : argv[0], &actions,
                                nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    std::abort();
  }
  child.output = fds[0];
  return child;
}

// Reads the child's output up to its end and closes the pipe.
inline std::string ReadToEnd(int output) {
  std::string text;
  char piece[4096];
  for (ssize_t got = 0; (got = read(output, piece, sizeof piece)) > 0;) {
    text.append(piece, static_cast<size_t>(got));
  }
  close(output);
  return text;
}

} // namespace kestrix::bench
