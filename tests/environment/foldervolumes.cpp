/*
 * Checks what folders report about their volume against the system tools df and stat, run through
 * the shell. Where /dev/shm exists it serves as a second volume; otherwise those checks are
 * skipped. Folders without a usable volume, such as a missing one or the desktop root, must give
 * fixed fallback answers. Recycle bins are recognised in a separate table of paths.
 */
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "environment/directory.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::TempFolder;
using kestrix::test::TRecordingLog;
using kestrix::test::TSinkScope;

namespace {

// The first line a shell command prints.
std::string FirstLineOf(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  char line[4096] = {};
  if (pipe != nullptr) {
    // After a read error the buffer contents are undefined, so they are cleared. A command that
    // prints nothing thus gives an empty text, as does a failed popen.
    if (fgets(line, sizeof(line), pipe) == nullptr)
      line[0] = 0;
    pclose(pipe);
  }
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

} // namespace

TEST(FolderVolumes, DiskSpaceIsWhatDfReports) {
  TempFolder temp;
  for (const std::string& path : {temp.Path(), std::string("/dev/shm")}) {
    if (!platform::IsFolder(path))
      continue;
    const std::string dfAvail = "df -B1 --output=avail '" + path + "' | tail -1 | tr -d ' '";
    // std::stoll throws on an empty text, so the test ends here if df gives no output.
    const int64_t dfFreeBefore = std::stoll(FirstLineOf(dfAvail));
    int64_t freeBytes = 0;
    int64_t totalBytes = 0;
    FolderOf(path).GetDiskSpace(freeBytes, totalBytes);
    const int64_t dfFreeAfter = std::stoll(FirstLineOf(dfAvail));
    // The sizes are compared as text, so tr has to remove the leading blanks with which df aligns
    // its column; FirstLineOf trims only the end.
    EXPECT_EQ(std::to_string(totalBytes),
              FirstLineOf("df -B1 --output=size '" + path + "' | tail -1 | tr -d ' '"))
        << path;
    // Others write meanwhile: the free space lies between the two readings around ours, give or
    // take 64 MiB.
    const int64_t slack = int64_t{64} * 1024 * 1024;
    // With readings of 1000 and 980 MiB, anything from 916 to 1064 MiB passes.
    EXPECT_GE(freeBytes, std::min(dfFreeBefore, dfFreeAfter) - slack) << path;
    EXPECT_LE(freeBytes, std::max(dfFreeBefore, dfFreeAfter) + slack) << path;
  }
  // Installed after the loop, so that the log holds only the message for the missing folder. The
  // sizes start at 1 to show that the failure sets them to 0. Error code 2 is ENOENT.
  TRecordingLog log;
  TSinkScope sink(&log);
  int64_t freeBytes = 1;
  int64_t totalBytes = 1;
  FolderOf(temp / "missing").GetDiskSpace(freeBytes, totalBytes);
  EXPECT_EQ(freeBytes, 0);
  EXPECT_EQ(totalBytes, 0);
  EXPECT_EQ(log.MessagesOn("Directory"),
            std::vector<std::string>{"GetDiskSpace failed for '" + temp / "missing/" +
                                     "' with errorcode 2"});
}

TEST(FolderVolumes, FileSystemNamesAndKinds) {
  TempFolder temp;
  const TDirectory tmp = FolderOf(temp.Path());
  const TFileOpResult<TString> name = tmp.GetFileSystemName();
  ASSERT_TRUE(name.succeeded);
  EXPECT_EQ(name.value.ToUtf8StdString(),
            FirstLineOf("df --output=fstype '" + temp.Path() + "' | tail -1"));
  // This is 2 to the power of 41, or 2 TiB. The desktop root below gives the same limit although
  // its volume query fails.
  EXPECT_EQ(tmp.GetMaxFileSize(), 2199023255552LL);
  EXPECT_TRUE(tmp.SupportsHardLinks().value);
  // Neither part of not/yet exists, so the volume has to be found without the folder itself.
  EXPECT_TRUE(tmp.IsOnSameVolume(FolderOf(temp.Path() + "/not/yet")));
  EXPECT_FALSE(tmp.IsOnNetworkDrive());
  if (platform::IsFolder("/dev/shm")) {
    const TDirectory shm = FolderOf("/dev/shm");
    EXPECT_EQ(shm.GetFileSystemName().value.ToUtf8StdString(),
              FirstLineOf("stat -f -c %T /dev/shm"));
    EXPECT_FALSE(tmp.IsOnSameVolume(shm));
    EXPECT_FALSE(shm.IsRemovable());
  }
  TDirectory root;
  root.SetToDesktopRoot();
  const TFileOpResult<TString> failed = root.GetFileSystemName();
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.GetResultText().ToUtf8StdString(), "SFillVolumeInfo() failed");
  EXPECT_EQ(root.GetMaxFileSize(), 2199023255552LL);
  // Without volume information nothing counts as the same volume, not even the folder compared
  // with itself.
  EXPECT_FALSE(root.IsOnSameVolume(root));
  EXPECT_FALSE(root.IsRemovable());
  EXPECT_FALSE(root.IsRecycleBin());
}

TEST(FolderVolumes, TrashFoldersAreRecycleBins) {
  kestrix::test::TempHome home;
  // The test creates none of these folders. The first case depends on the temporary home above,
  // and .Trashy shows that a name merely starting like a trash folder is not enough.
  const struct {
    std::string path;
    bool bin;
  } cases[] = {
      {home.Path() + "/.local/share/Trash/files/x", true},
      {"/media/usb/.Trash-1000/files/", true},
      {"/media/usb/.Trash/1000/", true},
      {"/media/usb/.Trashy/", false},
      {"/home/ann/Trash/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FolderOf(c.path).IsRecycleBin(), c.bin) << c.path;
}
