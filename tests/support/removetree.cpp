/*
 * Restores the owner's rights from the top down, because a closed folder can be neither listed nor
 * emptied by its owner, then deletes the tree.
 */
#include "tests/support/removetree.h"

#include <filesystem>

namespace kestrix::test {

void RemoveTree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  if (fs::is_directory(fs::symlink_status(path, ignored))) {
    for (const auto& entry : fs::directory_iterator(path, ignored)) {
      // A linked folder is not entered, so the walk stays inside the tree.
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
        RemoveTree(entry.path());
    }
  }
  fs::remove_all(path, ignored);
}

} // namespace kestrix::test
