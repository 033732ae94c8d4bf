// Removes a tree of files, also one whose folders a test closed to its owner: what temporary
// folders, test homes and the test run's own clean-up share.
#pragma once

#include <string>

namespace kestrix::test {

// Removes a tree, giving back the owner's rights to folders a test closed first.
void RemoveTree(const std::string& path);

} // namespace kestrix::test
