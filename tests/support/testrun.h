// One test run's place for what its processes leave on disk and in /dev/shm. The run's first
// process (the test program that CTest starts) makes a folder below $TMPDIR/kestrix-tests-<uid>,
// holds a lock on it while it lives and removes it when it ends; the processes it starts (death
// tests, helpers) inherit the folder through the environment. A run that was killed leaves its
// folder and its named objects behind: the next run's first process removes those of every run
// whose process is gone, detaching first what such a run left mounted in its folder. Thread-safety:
// any thread; the folder is made once per process.
#pragma once

#include <string>

namespace kestrix::test {

// The run's folder, made on first use; temporary folders of the run lie inside it.
const std::string& RunFolder();

// Held by main() for the whole test program: in the run's first process it clears what dead
// runs left and, at the end, removes the run's folder.
class TestRun {
public:
  TestRun();
  ~TestRun();
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

private:
  bool mFirstProcess;
};

} // namespace kestrix::test
