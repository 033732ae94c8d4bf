/*
 * Holds the mount-table parser to a fixed text in the layout of /proc/self/mountinfo, then asks
 * the live system for its mounts. The parsed entries also feed the two classifiers, so parsing and
 * classification are checked row by row in one pass.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

using namespace kestrix::platform;

TEST(Volumes, MountInfoLinesGiveMountPointTypeAndSource) {
  // The escape reaches the parser as a backslash and 040, octal for 32, a space. Zero to two
  // optional fields stand before the lone dash.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "25 1 253:0 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "30 25 8:17 / /media/My\\040Disk rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
      "31 25 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
      "32 25 0:41 / /dev/shm rw - tmpfs tmpfs rw\n"
      "33 25 2:0 / /mnt/floppy rw - vfat /dev/fd0 rw\n"
      "broken line\n"
      "34 25 253:2 / /mnt/share rw - ext4 /dev/vdb rw\n";
  const std::vector<Mount> mounts = ParseMountInfo(table);
  // Eight lines leave six mounts: the broken one is dropped, and the later /mnt/share takes the
  // earlier one's place, ahead of /dev/shm. The assertion also keeps the loop inside `expected`.
  ASSERT_EQ(mounts.size(), 6u);
  const struct {
    const char* point;
    const char* type;
    const char* source;
    bool real;
    bool floppy;
  } expected[] = {
      {"/proc", "proc", "proc", false, false},
      {"/", "ext4", "/dev/vda1", true, false},
      {"/media/My Disk", "vfat", "/dev/sdb1", true, false},
      {"/mnt/share", "ext4", "/dev/vdb", true, false},
      {"/dev/shm", "tmpfs", "tmpfs", false, false},
      {"/mnt/floppy", "vfat", "/dev/fd0", true, true},
  };
  for (size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(mounts[i].mountPoint, expected[i].point);
    EXPECT_EQ(mounts[i].type, expected[i].type);
    EXPECT_EQ(mounts[i].source, expected[i].source);
    EXPECT_EQ(IsRealFileSystem(mounts[i]), expected[i].real) << expected[i].point;
    EXPECT_EQ(IsFloppyMount(mounts[i]), expected[i].floppy) << expected[i].point;
  }
  // The table's nfs4 mount was replaced, so a network file system is checked here.
  EXPECT_TRUE(IsRealFileSystem({"/mnt/n", "nfs4", "server:/export", "0:50"}));
}

TEST(Volumes, TheRunningSystemHasARoot) {
  bool root = false;
  for (const Mount& mount : ListMounts())
    root = root || mount.mountPoint == "/";
  EXPECT_TRUE(root);
}
