// Descriptor primitives of the file devices: duplicates share the open file, closing, and the
// read-only test on mode bits.
#include "platform/filedevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/files.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

TEST(FileDevice, DuplicateSharesTheOpenFileAndOutlivesTheOriginal) {
  test::TempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder / "f", "abcdef"));
  File file;
  ASSERT_EQ(file.Open(folder / "f", OpenMode::Read), 0);
  int duplicate = -1;
  ASSERT_EQ(DuplicateDescriptor(file.Descriptor(), duplicate), 0);
  EXPECT_NE(duplicate, file.Descriptor());
  char bytes[3] = {};
  // Reading 3 bytes through the duplicate moves the one offset both descriptors use, so the
  // original reports 3 as well.
  ASSERT_EQ(read(duplicate, bytes, 3), 3);
  int64_t position = -1;
  ASSERT_EQ(file.Tell(position), 0);
  EXPECT_EQ(position, 3) << "the position is shared";
  file.Close();
  // The open file lives on until its last descriptor is closed, so reading goes on at offset 3.
  ASSERT_EQ(read(duplicate, bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "def");
  EXPECT_EQ(CloseDescriptor(duplicate), 0);
  // The number is free again after the first close, so the second reports EBADF.
  EXPECT_EQ(CloseDescriptor(duplicate), EBADF);
}

TEST(FileDevice, DuplicateOfAClosedDescriptorFails) {
  // Starts at a value other than -1 to show that a failure sets it.
  int duplicate = 5;
  EXPECT_EQ(DuplicateDescriptor(-1, duplicate), EBADF);
  EXPECT_EQ(duplicate, -1);
}

TEST(FileDevice, ReadOnlyMeansNoWriteBitForTheOwner) {
  // Only the owner's write bit, 0200, decides: 0466 is read-only although group and others may
  // write, and 0200 is not, although nobody may read.
  const struct {
    uint32_t mode;
    bool readOnly;
  } cases[] = {{0100644, false}, {0100444, true}, {0100466, true}, {0100200, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsReadOnlyMode(c.mode), c.readOnly) << std::oct << c.mode;
  }
}

} // namespace
} // namespace kestrix::platform
