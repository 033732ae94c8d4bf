// Running a check in a forked child under a condition that is no damage to any file: another
// user, a file-size limit, no descriptor to spare. The condition ends with the child, so the
// test process goes on unharmed and can look at the files afterwards.
//
//   EXPECT_EQ(RunInChild([&] {
//     LimitFileSize(1);
//     return Save(file) == EFBIG ? 0 : 1;
//   }), 0);
#pragma once

#include <functional>

#include <sys/resource.h>

namespace kestrix::test {

// Runs `body` in a forked child and answers its exit code (-1 when it did not exit).
int RunInChild(const std::function<int()>& body);

// Runs `body` in a forked child that has become user and group 65534 (only root can): its exit
// code, 125 when it could not change user, -1 when it did not exit.
int RunAsNobody(const std::function<int()>& body);

// Files may grow no further than `bytes`; a write past it fails with EFBIG instead of a signal.
// Only the soft limit changes: LimitFileSize(RLIM_INFINITY) lifts it again.
void LimitFileSize(rlim_t bytes);

// Leaves the process exactly `count` free descriptors (root is bound by the limit too).
void LeaveFreeDescriptors(int count);

} // namespace kestrix::test
