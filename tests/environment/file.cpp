// The file device on real files: open modes, positions, the direction switch of mode 2, safe
// saving through the temporary (abandoned saves, killed writers, failing writes, planted links,
// saves through a link), file types, times, locks and appending.
#include "environment/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/ptr.h"
#include "environment/filetype.h"
#include "platform/safesave.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"
#include "tests/support/smallfilesystem.h"

namespace kestrix {
namespace {

using namespace test::streamnames;

// The device is only described here, not opened. The named file need not exist, and each test
// picks its own mode, buffer size or hook before calling Open.
TPtr<AFile> FileDevice(const TempFolder& folder, const std::string& name) {
  TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(FileIn(folder, name));
  return file;
}

void WriteText(AFile& file, const std::string& text) {
  file.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Reads at most count bytes from the current position. Passing actual makes a short read at the
// end of the file a normal result instead of an error, and the text is then cut to what arrived,
// so a read at the end gives an empty string.
std::string ReadAll(AFile& file, int32_t count) {
  std::string text(static_cast<size_t>(count), '\0');
  int32_t actual = 0;
  EXPECT_TRUE(file.Read(text.data(), count, &actual));
  text.resize(static_cast<size_t>(actual));
  return text;
}

// A save goes to a temporary first and takes the target's name only in Close. Until then the size
// comes from the open device, while Exists looks for the target and does not find it.
TEST(LFile, NewFileIsWrittenToATemporarySiblingAndAppearsOnClose) {
  TempFolder folder;
  TPtr<AFile> file = FileDevice(folder, "new.txt");
  file->Open(AStreamDevice::KWrite);
  WriteText(*file, "hello");
  file->Flush();
  // Only the temporary, when the file system gave it a name.
  const TString temporary = static_cast<LFile*>(file.Get())->GetTempName();
  // An empty temporary name means the file has no entry in the folder yet, so the listing must be
  // empty too. With a name, that sibling must be the only entry.
  EXPECT_EQ(NamesIn(folder), temporary.IsEmpty() ? Names{} : Names{temporary.ToUtf8StdString()});
  EXPECT_EQ(file->GetSize(), 5) << "the size of what was written so far";
  EXPECT_FALSE(file->Exists());
  file->Close();
  EXPECT_EQ(NamesIn(folder), Names{"new.txt"});
  EXPECT_EQ(ReadFile(folder / "new.txt"), "hello");
  EXPECT_FALSE(file->IsWritable());
  EXPECT_EQ(file->GetFileNo(), -1);
}

TEST(LFile, OverwritingReplacesTheTargetAndKeepsItsPermissions) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc", "old contents"));
  // The replacement is a new file, so the 0640 of the old one survives only if the save carries it
  // over.
  ASSERT_EQ(chmod((folder / "doc").c_str(), 0640), 0);
  TPtr<AFile> file = FileDevice(folder, "doc");
  file->Open(AStreamDevice::KWrite);
  WriteText(*file, "new");
  file->Close();
  EXPECT_EQ(NamesIn(folder), Names{"doc"});
  EXPECT_EQ(ReadFile(folder / "doc"), "new");
  struct stat status {};
  ASSERT_EQ(stat((folder / "doc").c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits together with
  // set-user-ID, set-group-ID and sticky.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(LFile, DeviceDestroyedWithoutCloseLeavesTheTargetUntouched) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc", "old contents"));
  {
    // The inner block ends the device's life while the save is still open. Destruction must act as
    // giving up: only Close may replace the target.
    TPtr<AFile> file = FileDevice(folder, "doc");
    file->Open(AStreamDevice::KWrite);
    WriteText(*file, std::string(100000, 'x'));
  }
  EXPECT_EQ(ReadFile(folder / "doc"), "old contents");
  EXPECT_EQ(NamesIn(folder), Names{"doc"});
}

TEST(LFile, CloseWithoutCommitLeavesTheTargetAndRemovesTheSibling) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc", "old"));
  TPtr<AFile> file = FileDevice(folder, "doc");
  file->Open(AStreamDevice::KWrite);
  WriteText(*file, "new");
  // Gives up the save explicitly while the device lives on, with the same outcome for the folder
  // as destroying it: old contents kept, no temporary left.
  file->CloseWithoutCommit();
  EXPECT_EQ(ReadFile(folder / "doc"), "old");
  EXPECT_EQ(NamesIn(folder), Names{"doc"});
}

TEST(LFile, TwoSaversOfOneTargetUseTwoSiblings) {
  TempFolder folder;
  TPtr<AFile> first = FileDevice(folder, "doc");
  TPtr<AFile> second = FileDevice(folder, "doc");
  // Unnamed temporaries would have no names to compare, so named ones are forced for both opens.
  // The switch is static and shared by all devices, which is why it is set back right after them.
  platform::SafeSave::SSetUnnamedTemporaries(false);
  first->Open(AStreamDevice::KWrite);
  second->Open(AStreamDevice::KWrite);
  platform::SafeSave::SSetUnnamedTemporaries(true);
  EXPECT_EQ(static_cast<LFile*>(first.Get())->GetTempName().ToUtf8StdString(),
            platform::SafeSave::STemporaryName("doc", 0));
  // Number 0 is taken by the first device, which is still open, so the second moves on to 1
  // instead of writing into the same temporary.
  EXPECT_EQ(static_cast<LFile*>(second.Get())->GetTempName().ToUtf8StdString(),
            platform::SafeSave::STemporaryName("doc", 1));
  WriteText(*first, "first");
  WriteText(*second, "second");
  first->Close();
  // Each Close replaces the whole target, so the last one wins: doc holds "first" for a moment and
  // then "second", never a mix of the two.
  second->Close();
  EXPECT_EQ(ReadFile(folder / "doc"), "second");
  EXPECT_EQ(NamesIn(folder), Names{"doc"});
}

// The target's own name looks like a temporary and so does a neighbour's. Neither may be taken for
// a leftover, and a name that is already occupied must be passed over, not opened or removed.
TEST(LFile, NamedTemporariesSkipPlantedLinksAndLeaveOtherFilesAlone) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "victim", "victim"));
  const std::string planted = platform::SafeSave::STemporaryName("KestrixTmp-0000", 0);
  // The first temporary name the save would try is a link to victim. Opening it by following the
  // link would write "saved" into victim, so the save has to skip to number 1.
  ASSERT_EQ(symlink((folder / "victim").c_str(), (folder / planted).c_str()), 0);
  ASSERT_TRUE(WriteFile(folder / "KestrixTmp-0001", "taken"));
  TPtr<AFile> file = FileDevice(folder, "KestrixTmp-0000");
  platform::SafeSave::SSetUnnamedTemporaries(false);
  file->Open(AStreamDevice::KWrite);
  platform::SafeSave::SSetUnnamedTemporaries(true);
  EXPECT_EQ(static_cast<LFile*>(file.Get())->GetTempName().ToUtf8StdString(),
            platform::SafeSave::STemporaryName("KestrixTmp-0000", 1));
  WriteText(*file, "saved");
  file->Close();
  EXPECT_EQ(ReadFile(folder / "KestrixTmp-0000"), "saved");
  EXPECT_EQ(ReadFile(folder / "victim"), "victim");
  EXPECT_EQ(ReadFile(folder / "KestrixTmp-0001"), "taken");
  Names expected{"KestrixTmp-0000", "KestrixTmp-0001", planted, "victim"};
  // The comparison depends on order, and where the planted name falls depends on what
  // STemporaryName returns, so the expected names are sorted here.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(NamesIn(folder), expected);
}

TEST(LFile, SavingALinkSavesItsTargetAndKeepsTheLink) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "real.txt", "old"));
  // The link text is relative and is resolved from the folder holding the link. The save has to
  // replace real.txt; renaming the temporary onto link.txt would turn the link into a plain file
  // and leave real.txt old.
  ASSERT_EQ(symlink("real.txt", (folder / "link.txt").c_str()), 0);
  TPtr<AFile> file = FileDevice(folder, "link.txt");
  file->Open(AStreamDevice::KWrite);
  WriteText(*file, "new");
  file->Close();
  struct stat status {};
  // lstat reports on the link itself. stat would follow it and describe real.txt, so the check
  // below could never see a link.
  ASSERT_EQ(lstat((folder / "link.txt").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(ReadFile(folder / "real.txt"), "new");
  EXPECT_EQ(NamesIn(folder), (Names{"link.txt", "real.txt"}));
}

TEST(LFile, ReadOnlyTargetCanBeReadButNotWritten) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "locked", "keep"));
  ASSERT_EQ(chmod((folder / "locked").c_str(), 0444), 0);
  TPtr<AFile> file = FileDevice(folder, "locked");
  // Replacing a file by rename needs write permission on the folder, not on the file, so the
  // system alone would let this save through. The device has to check the target's own permission,
  // and does so in Open before anything is written.
  EXPECT_EQ(ThrownKey([&] { file->Open(AStreamDevice::KWrite); }), "sErrorFileIsReadOnly");
  EXPECT_FALSE(file->IsWritable());
  EXPECT_EQ(NamesIn(folder), Names{"locked"});
  // The refused Open left the device closed, so the same device can be opened again in another
  // mode.
  file->Open(AStreamDevice::KRead);
  EXPECT_EQ(ReadAll(*file, 10), "keep");
}

TEST(LFile, OpenFailuresLeaveTheDeviceClosed) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "there", "x"));
  // Each row fails for its own reason: a missing file, modes 7 and -1 on a file that does exist,
  // and an empty name. All of them give the same key and leave the device neither readable nor
  // writable.
  const struct {
    std::string name;
    int32_t mode;
  } cases[] = {{"missing", 0}, {"there", 7}, {"there", -1}, {"", 0}};
  for (const auto& c : cases) {
    TPtr<AFile> file = FileDevice(folder, c.name);
    EXPECT_EQ(ThrownKey([&] { file->Open(c.mode); }), "sErrorCantOpen") << c.name << c.mode;
    EXPECT_FALSE(file->IsReadable());
    EXPECT_FALSE(file->IsWritable());
  }
  TPtr<AFile> open = FileDevice(folder, "there");
  open->Open(AStreamDevice::KWrite);
  // Opening an open device is refused without touching the save in progress; it can still be
  // written and closed afterwards.
  EXPECT_EQ(ThrownKey([&] { open->Open(AStreamDevice::KWrite); }), "sErrorCantOpen");
  EXPECT_TRUE(open->IsWritable()) << "the device stays open as it was";
  open->Close();
  // This device never got a file description, so Open has nothing to resolve.
  TPtr<AFile> nowhere = AFile::SCreate();
  EXPECT_EQ(ThrownKey([&] { nowhere->Open(AStreamDevice::KWrite); }), "sErrorCantOpen");
  TPtr<AFile> gone = AFile::SCreate();
  // KWrite creates a missing file but not a missing folder: "no/" does not exist, so the temporary
  // has nowhere to go.
  gone->SetFileDesc(TFileDesc(TDirectory(TString::FromUtf8StdString(folder / "no/")), "f"));
  EXPECT_EQ(ThrownKey([&] { gone->Open(AStreamDevice::KWrite); }), "sErrorCantOpen");
}

TEST(LFile, ModeTwoCreatesAMissingFileAndKeepsAnExistingOne) {
  TempFolder folder;
  TPtr<AFile> created = FileDevice(folder, "created");
  created->Open(AStreamDevice::KReadWrite);
  EXPECT_TRUE(created->IsReadable());
  EXPECT_TRUE(created->IsWritable());
  EXPECT_EQ(created->GetSize(), 0);
  created->Close();
  EXPECT_EQ(ReadFile(folder / "created"), "");

  ASSERT_TRUE(WriteFile(folder / "kept", "contents"));
  TPtr<AFile> kept = FileDevice(folder, "kept");
  // Unlike KWrite, this mode neither empties the file nor starts a new one. It begins at position
  // 0 with the old bytes readable.
  kept->Open(AStreamDevice::KReadWrite);
  EXPECT_EQ(kept->GetPosition(), 0);
  EXPECT_EQ(ReadAll(*kept, 100), "contents");
  kept->Close();
  EXPECT_EQ(NamesIn(folder), (Names{"created", "kept"})) << "mode 2 writes in place";
}

// The third argument of Read decides what a short read means. With a pointer the count is reported
// and the call succeeds, even with 0 bytes; with null the full count is required and anything less
// throws.
TEST(LFile, ReadingToTheEndIsShortWithActualAndEofWithout) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "0123456789"));
  TPtr<AFile> file = FileDevice(folder, "f");
  file->Open(AStreamDevice::KRead);
  char buffer[16];
  int32_t actual = -1;
  EXPECT_TRUE(file->Read(buffer, 16, &actual));
  EXPECT_EQ(actual, 10);
  EXPECT_TRUE(file->Read(buffer, 16, &actual));
  EXPECT_EQ(actual, 0);
  file->SetPosition(4);
  // From position 4 only 6 of the 10 bytes remain, so asking for 7 throws. The position is set
  // again before the next read, so the test does not depend on where the failed one stopped.
  EXPECT_EQ(ThrownKey([&] { file->Read(buffer, 7, nullptr); }), "sErrorEOF");
  file->SetPosition(4);
  ASSERT_TRUE(file->Read(buffer, 6, nullptr));
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(ThrownKey([&] { file->Write("x", 1); }), "sErrorWrite");
}

// Reads and writes share one position. A buffer that has read ahead must not shift where the next
// write lands, and written bytes must be visible to the next read. The sizes cover a large buffer,
// none, one smaller than the file, and a negative one.
TEST(LFile, ModeTwoSwitchesBetweenReadingAndWritingAtAnyBufferSize) {
  for (const int32_t bufferSize : {4096, 0, 3, -5}) {
    TempFolder folder;
    ASSERT_TRUE(WriteFile(folder / "f", "abcdefghij"));
    TPtr<AFile> file = FileDevice(folder, "f");
    file->SetBufferSize(bufferSize);
    file->Open(AStreamDevice::KReadWrite);
    EXPECT_EQ(ReadAll(*file, 3), "abc");
    // Reading "abc" leaves the position at 3, so "XY" replaces "de" and ends at 5. The next read
    // gives "fg" and ends at 7, where "Z" replaces "h": abcXYfgZij.
    WriteText(*file, "XY");
    EXPECT_EQ(file->GetPosition(), 5);
    EXPECT_EQ(ReadAll(*file, 2), "fg");
    WriteText(*file, "Z");
    file->SetPosition(0);
    EXPECT_EQ(ReadAll(*file, 100), "abcXYfgZij") << bufferSize;
    // Position 12 is two past the end of the 10 bytes. Writing one byte there makes the size 13,
    // with bytes 10 and 11 filled with 0.
    file->SetPosition(12);
    WriteText(*file, "!");
    EXPECT_EQ(file->GetSize(), 13);
    file->SetPosition(9);
    // The explicit length 4 is needed because the text contains zero bytes; without it the string
    // would stop after "j".
    EXPECT_EQ(ReadAll(*file, 10), std::string("j\0\0!", 4)) << "a write past the end fills with 0";
    file->Close();
    EXPECT_EQ(ReadFile(folder / "f"), std::string("abcXYfgZij\0\0!", 13));
  }
}

TEST(LFile, BufferSizeZeroWritesStraightThrough) {
  TempFolder folder;
  for (const int32_t bufferSize : {0, -5, 4096}) {
    TPtr<AFile> file = FileDevice(folder, "f");
    file->SetBufferSize(bufferSize);
    file->Open(AStreamDevice::KReadWrite);
    WriteText(*file, "abc");
    // Looks past the device at the file on disk. With a 4096 byte buffer the three bytes are still
    // held back and the size is 0; with 0 or a negative size they have already arrived.
    EXPECT_EQ(file->GetSizeByStat(), bufferSize > 0 ? 0 : 3) << bufferSize;
    file->Close();
    EXPECT_EQ(file->GetSizeByStat(), 3);
    // This mode keeps existing contents, so without the removal the next round would start with 3
    // bytes and the size check before Close would prove nothing.
    ASSERT_EQ(unlink((folder / "f").c_str()), 0);
  }
}

TEST(LFile, PositionRules) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "0123456789"));
  TPtr<AFile> file = FileDevice(folder, "f");
  EXPECT_EQ(ThrownKey([&] { file->SetPosition(0); }), "sErrorSeek") << "closed";
  file->Open(AStreamDevice::KRead);
  EXPECT_TRUE(file->CanSeek());
  EXPECT_EQ(ThrownKey([&] { file->SetPosition(-1); }), "sErrorSeek");
  file->SetPosition(7);
  EXPECT_EQ(file->GetPosition(), 7);
  EXPECT_EQ(file->Tell(), 7);
  EXPECT_EQ(ReadAll(*file, 5), "789");
  // A position past the end is allowed; only the read from there comes back empty. Negative
  // positions and a closed device are refused by SetPosition itself.
  file->SetPosition(100);
  EXPECT_EQ(ReadAll(*file, 5), "");
  file->SetPosition(2);
  EXPECT_EQ(ReadAll(*file, 2), "23");
}

TEST(LFile, WriteAtTheLargestPositionsFailsInsteadOfOverflowing) {
  TempFolder folder;
  for (const int32_t bufferSize : {4096, 0}) {
    TPtr<AFile> file = FileDevice(folder, "f");
    file->SetBufferSize(bufferSize);
    file->Open(AStreamDevice::KWrite);
    // Four bytes from INT64_MAX - 1 would end at INT64_MAX + 3, which does not fit the position
    // type. The error has to come from Write itself, also when the bytes would only go into the
    // buffer, and the position must not move.
    file->SetPosition(INT64_MAX - 1);
    EXPECT_EQ(ThrownKey([&] { WriteText(*file, "abcd"); }), "sErrorWrite") << bufferSize;
    EXPECT_EQ(file->GetPosition(), INT64_MAX - 1) << bufferSize;
  }
}

TEST(LFile, NamesThatLeaveTheFolderOpenNothing) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "secret", "old"));
  ASSERT_EQ(mkdir((folder / "sub").c_str(), 0700), 0);
  const TDirectory sub(TString::FromUtf8StdString(folder / "sub/"));
  // One name exists outside the folder and the other does not, so both reaching an existing file
  // and creating a new one are covered, in each of the three modes.
  for (const char* name : {"../secret", "../new"}) {
    for (const int32_t mode :
         {AStreamDevice::KRead, AStreamDevice::KWrite, AStreamDevice::KReadWrite}) {
      TPtr<AFile> file = AFile::SCreate();
      file->SetFileDesc(TFileDesc(sub, TString(name)));
      // Write and Close are part of the attempt, so if Open ever let such a name through, the save
      // would be completed and the checks on the folder and on the old contents would show it.
      EXPECT_EQ(ThrownKey([&] {
                  file->Open(mode);
                  WriteText(*file, "new");
                  file->Close();
                }),
                "sErrorCantOpen")
          << name << " " << mode;
    }
  }
  EXPECT_EQ(NamesIn(folder), (Names{"secret", "sub"}));
  EXPECT_EQ(ReadFile(folder / "secret"), "old");
}

TEST(LFile, TruncateEndsTheFileAtThePosition) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "0123456789"));
  TPtr<AFile> file = FileDevice(folder, "f");
  file->Open(AStreamDevice::KReadWrite);
  file->SetPosition(4);
  WriteText(*file, "ab");
  // The cut is made at the current position, not at a given size. Writing "ab" at 4 moves it to 6,
  // so "6789" is dropped and "0123ab" remains.
  file->Truncate();
  EXPECT_EQ(file->GetSize(), 6);
  file->Close();
  EXPECT_EQ(ReadFile(folder / "f"), "0123ab");
  file->Open(AStreamDevice::KRead);
  EXPECT_EQ(ThrownKey([&] { file->Truncate(); }), "sErrorWrite");
}

TEST(LFile, FileTypeAddsItsExtensionOnce) {
  // The rows show when a suffix counts as present: case does not matter, and type 2 accepts .aiff
  // although it adds .aif itself. KNoFileType leaves the name alone.
  const struct {
    const char* name;
    int32_t type;
    const char* expected;
  } cases[] = {{"notes", KTextFileType, "notes.txt"},
               {"NOTES.TXT", KTextFileType, "NOTES.TXT"},
               {"song.aiff", 2, "song.aiff"},
               {"song", 2, "song.aif"},
               {"data", KNoFileType, "data"}};
  TempFolder folder;
  for (const auto& c : cases) {
    TPtr<AFile> file = FileDevice(folder, c.name);
    file->SetFileType(c.type);
    EXPECT_EQ(file->GetName().ToUtf8StdString(), c.expected);
    EXPECT_EQ(file->GetFileType(), c.type);
    // SetFileType has already completed the name, so there is nothing left to add and the call
    // reports no change.
    EXPECT_FALSE(file->EnsureTypeSuffix());
  }
}

TEST(LFile, LocationAndDisplayPathNameTheTarget) {
  TempFolder folder;
  TPtr<AFile> file = FileDevice(folder, "f.bin");
  TDirectory where;
  TString name;
  // Folder and name come back separately, and none of these answers needs the file to exist or the
  // device to be open.
  EXPECT_TRUE(file->GetLocation(where, &name));
  EXPECT_EQ(where, test::FolderOf(folder));
  EXPECT_EQ(name, "f.bin");
  EXPECT_EQ(file->GetDisplayPath().ToUtf8StdString(), folder / "f.bin");
  EXPECT_EQ(file->GetFileDesc(), FileIn(folder, "f.bin"));
  const char* text = nullptr;
  int32_t length = 0;
  EXPECT_STREQ(file->GetLineEnd(text, length), "\r\n");
  EXPECT_EQ(length, 2);
  EXPECT_TRUE(file->HasSize());
}

TEST(LFile, ExistsAndSizesByStatus) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "12345"));
  ASSERT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
  EXPECT_TRUE(FileDevice(folder, "f")->Exists());
  // A folder of that name does not count as an existing file.
  EXPECT_FALSE(FileDevice(folder, "sub")->Exists());
  EXPECT_FALSE(FileDevice(folder, "missing")->Exists());
  EXPECT_EQ(FileDevice(folder, "f")->GetSizeByStat(), 5);
  // GetSizeByStat works on a device that was never opened, but it has no size to give for a
  // missing file and throws instead of returning 0.
  EXPECT_EQ(ThrownKey([&] { FileDevice(folder, "missing")->GetSizeByStat(); }), "sErrorCantOpen");
}

TEST(LFile, ModificationTimeIsReadSetAndMissingFilesFail) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "x"));
  TPtr<AFile> file = FileDevice(folder, "f");
  file->SetModificationTime(1000000000);
  EXPECT_EQ(file->GetModificationTime(false, false), 1000000000);
  EXPECT_EQ(file->GetModificationTime(false, true), 1000000000);
  TPtr<AFile> missing = FileDevice(folder, "missing");
  // With true as the first argument a missing file gives 0; with false the same call throws.
  EXPECT_EQ(missing->GetModificationTime(true, false), 0);
  EXPECT_EQ(ThrownKey([&] { missing->GetModificationTime(false, false); }), "sErrorCantOpen");
  // Setting the time of a missing file is quietly ignored: nothing is thrown and no file is
  // created.
  missing->SetModificationTime(5);
  EXPECT_FALSE(missing->Exists());
}

TEST(LFile, CanAppendCreatesAMissingFileEmpty) {
  TempFolder folder;
  // The question has a side effect: asking whether a missing file can be appended to creates it
  // empty. Only the missing folder in the last check makes the answer false.
  EXPECT_TRUE(FileDevice(folder, "log")->CanAppend());
  EXPECT_EQ(ReadFile(folder / "log"), "");
  EXPECT_EQ(NamesIn(folder), Names{"log"});
  EXPECT_FALSE(FileDevice(folder, "no/such")->CanAppend());
}

// Both devices live in one process. Classic POSIX record locks belong to the process and would let
// both in, so the lock has to belong to the individual open of the file.
TEST(LFile, ByteLockExcludesAnotherOpenOfTheFile) {
  TempFolder folder;
  TPtr<AFile> first = FileDevice(folder, "lock");
  TPtr<AFile> second = FileDevice(folder, "lock");
  first->Open(AStreamDevice::KReadWrite);
  second->Open(AStreamDevice::KReadWrite);
  EXPECT_TRUE(first->Lock());
  EXPECT_FALSE(second->Lock());
  first->ReleaseLock();
  EXPECT_TRUE(second->Lock());
  // The second device closes without calling ReleaseLock; the first can lock again only if Close
  // gave the lock up.
  second->Close();
  EXPECT_TRUE(first->Lock()) << "closing the file gives its locks back";
}

TEST(LFile, WriterKilledWhileSavingLeavesTheOldFile) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc", "old contents"));
  test::ChildProcess child;
  ASSERT_TRUE(
      child.Start({test::HelperPath("streams_file_writer"), "hold", folder.Path() + "/", "doc"}));
  // Waiting for this line makes sure the helper has reached its holding point before it is killed;
  // without it the kill could come before the save had begun.
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Kill(SIGKILL);
  // SIGKILL cannot be caught, so no destructor or cleanup runs in the child. Wait reports death by
  // a signal as 128 plus its number, here 137.
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  EXPECT_EQ(ReadFile(folder / "doc"), "old contents");
  // The next save leaves no temporary of the killed one.
  TPtr<AFile> file = FileDevice(folder, "doc");
  file->Open(AStreamDevice::KWrite);
  WriteText(*file, "next");
  file->Close();
  EXPECT_EQ(NamesIn(folder), Names{"doc"});
}

TEST(LFile, FailingSavesThrowAndLeaveTheFolderAsItWas) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc", "old contents"));
  // The second round starts in the folder the first failure left, so a leftover temporary or a
  // damaged target would show up there.
  for (int save = 0; save < 2; ++save) {
    test::ChildProcess child;
    ASSERT_TRUE(child.Start(
        {test::HelperPath("streams_file_writer"), "fsize", folder.Path() + "/", "doc"}));
    EXPECT_EQ(child.ReadLine(), "write:sErrorWrite");
    EXPECT_EQ(child.ReadLine(), "close:sErrorClose");
    // Exit status 0 shows that the helper got both errors as exceptions and ran to its end,
    // instead of being ended by a signal.
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(ReadFile(folder / "doc"), "old contents");
    EXPECT_EQ(NamesIn(folder), Names{"doc"}) << "save " << save;
  }
}

// A small file system of its own, mounted for the test (only root may mount one).
class FullFileSystemTest : public testing::Test {
protected:
  void SetUp() override {
    if (!mDisk.Mounted()) {
      // Skipping in SetUp also keeps the test body from running, so it never writes to a path that
      // is not the small disk.
      GTEST_SKIP() << "no small file system can be mounted here";
    }
  }

  TempFolder mFolder;
  // Must stay declared after mFolder, whose path it uses. Members are destroyed in reverse order,
  // so the disk goes before the folder that holds its mount point.
  test::SmallFileSystem mDisk{mFolder / "small"};
  const std::string& mMount = mDisk.Path();
};

TEST_F(FullFileSystemTest, SavesThatFillTheDiskFailAndLeaveNothingBehind) {
  ASSERT_TRUE(WriteFile(mMount + "/doc", "old contents"));
  const TFileDesc doc(TDirectory(TString::FromUtf8StdString(mMount + "/")), TString("doc"));
  const std::string block(65536, 'N');
  // The save is given up once through Close and once through destruction. Both rounds use the same
  // disk, so space kept by the first would still be missing in the second.
  for (const bool destroy : {false, true}) {
    TPtr<AFile> file = AFile::SCreate();
    file->SetFileDesc(doc);
    file->Open(AStreamDevice::KWrite);
    // Four blocks make 262144 bytes. Flush belongs to the same attempt, because a buffered write
    // may succeed and the full disk be noticed only when the bytes are pushed out.
    const std::string writeKey = ThrownKey([&] {
      for (int i = 0; i < 4; ++i) {
        file->Write(block.data(), static_cast<int32_t>(block.size()));
      }
      file->Flush();
    });
    if (destroy) {
      // Drops the only reference, which destroys the device without Close.
      file = nullptr;
    } else {
      // Joining the two keys checks both failures at once: the write must have failed, and Close
      // must fail as well instead of putting the incomplete file in place.
      EXPECT_EQ(writeKey + ThrownKey([&] { file->Close(); }), "sErrorWritesErrorClose");
    }
    EXPECT_EQ(ReadFile(mMount + "/doc"), "old contents");
    std::vector<std::string> names;
    EXPECT_EQ(platform::ListFolder(mMount, names), 0);
    EXPECT_EQ(names, Names{"doc"}) << (destroy ? "destroyed" : "closed");
  }
}

TEST(LFile, ClosedDeviceClosesAgainQuietlyAndReopens) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "a", "first"));
  ASSERT_TRUE(WriteFile(folder / "b", "second"));
  TPtr<AFile> file = FileDevice(folder, "a");
  // Close on a device that was never opened does nothing and throws nothing.
  file->Close();
  file->Open(AStreamDevice::KRead);
  EXPECT_EQ(ReadAll(*file, 10), "first");
  file->Close();
  // Once closed, the device can be pointed at another file; the next Open must read "second", with
  // nothing left over from the first file.
  file->SetFileDesc(FileIn(folder, "b"));
  file->Open(AStreamDevice::KRead);
  EXPECT_EQ(ReadAll(*file, 10), "second");
}

TEST(LFile, HooksReceiveTheirArgumentsAndAnswerZeroWithoutHook) {
  TempFolder folder;
  TPtr<AFile> file = FileDevice(folder, "f");
  const TLocalizedText text("hook text");
  EXPECT_EQ(file->QueryHook(text, TString("n"), TDirectory(), {1, 2}), 0);
  file->NotifyHook(text, TDirectory(), 1, TString("n"), nullptr);
  // Static, so that the lambda below can set it without a capture; a lambda with captures does not
  // convert to a plain function pointer.
  static AFile* seen = nullptr;
  AFile::SSetQueryHook([](AFile* device, const TLocalizedText&, const TString& name,
                          const TDirectory&, AFile::TQueryValue value) -> int32_t {
    seen = device;
    // The result proves that the arguments arrive intact: the name must be "n", and the two halves
    // 1 and 2 add up to 3. A wrong name would give -1.
    return name == "n" ? static_cast<int32_t>(value.low + value.high) : -1;
  });
  EXPECT_EQ(file->QueryHook(text, TString("n"), TDirectory(), {1, 2}), 3);
  EXPECT_EQ(seen, file.Get());
  // The hook is shared by all devices, so leaving it set would carry it into tests that run later
  // in the same process.
  AFile::SSetQueryHook(nullptr);
}

} // namespace
} // namespace kestrix
