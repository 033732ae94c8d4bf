// A disk whose power a test can cut: an ext4 file system on a loop device over an image file,
// mounted on a folder. `Cut` shuts the file system down without writing its journal, so that
// only what was flushed to disk before it is kept, as after a power cut; `Restart` mounts the
// image again, as the next boot finds it (the journal replayed). The journal is committed only
// by flushes while a test runs (a long commit interval), so that what was not flushed is lost
// whenever the cut comes.
//
//   PowerCutDisk disk(temp / "disk");
//   if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
//   WriteSomething(disk.Path());
//   disk.Cut();
//   ASSERT_TRUE(disk.Restart());    // what the write flushed is there
//
// Only root may attach a loop device and mount: without root, a free loop device or mkfs.ext4,
// `Mounted` is false and `Reason` says why. Nothing may stay open on the file system across a
// restart. One test thread uses it; the destructor unmounts and removes the image. A test run
// killed while a disk is mounted leaves it: the next run detaches it before it removes the killed
// run's folder (tests/support/testrun.h).
#pragma once

#include <cstddef>
#include <string>

namespace kestrix::test {

class PowerCutDisk {
public:
  // Makes an image of `bytes` beside `folder` (its name + ".image"), formats it and mounts it on
  // `folder`, made when missing.
  explicit PowerCutDisk(std::string folder, size_t bytes = 16 << 20);
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  bool Mounted() const { return mMounted; }
  // Why the disk is not mounted.
  const std::string& Reason() const { return mReason; }
  const std::string& Path() const { return mFolder; }

  // Flushes everything written so far, so that the next cut keeps it (the state a test starts
  // from).
  void Settle() const;
  // Cuts the power: nothing written from now on reaches the image, and every call on the file
  // system fails (EIO). True when the file system was shut down.
  bool Cut() const;
  // Unmounts the file system (cut or not) and mounts the image again; false, with the reason,
  // when it cannot.
  bool Restart();

private:
  bool Mount();
  void Unmount();

  std::string mFolder;
  std::string mImage;
  std::string mReason;
  bool mMounted = false;
};

} // namespace kestrix::test
