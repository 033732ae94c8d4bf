// A small file system of its own (tmpfs) mounted on a folder for the lifetime of the object, so
// that a test can fill it and see what the code does when no room is left, and give room back.
// Only root may mount one: a test skips itself when `Mounted()` is false.
//
//   SmallFileSystem disk(temp / "small");
//   if (!disk.Mounted()) GTEST_SKIP() << "no small file system can be mounted here";
//   disk.Fill();           // no room left
//   disk.Free(8192);       // room for 8 KiB again
#pragma once

#include <cstddef>
#include <string>

namespace kestrix::test {

class SmallFileSystem {
public:
  // Mounts a tmpfs of `bytes` (a multiple of the page size) on `folder`, made when missing.
  explicit SmallFileSystem(std::string folder, size_t bytes = 65536);
  // Unmounts it, with whatever it holds.
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mMounted; }
  const std::string& Path() const { return mFolder; }

  // Takes every byte left with the file ".filler" (true when the file system is then full).
  bool Fill();
  // Gives back about `bytes` of the filler's room (whole pages); all of it when it holds less.
  void Free(size_t bytes);

private:
  std::string mFolder;
  bool mMounted = false;
};

} // namespace kestrix::test
