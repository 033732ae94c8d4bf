/*
 * Checks the file log by writing through it and reading the file back as text: the form of its
 * lines, what happens to a file that already exists, and how lines are kept or counted while the
 * file cannot take them. Further tests cover the lines held in memory before there is a file,
 * nested profile scopes, and the reports on options and internal details. Tests that limit the
 * file size, load an options file or change the build kind run in a child process, because these
 * settings hold for the whole process.
 */
#include "services/filelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threadkind.h"
#include "tests/environment/folderof.h"
#include "tests/support/childcheck.h"
#include "tests/support/numberbetween.h"
#include "tests/support/recordinglog.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/smallfilesystem.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::ReadFile;
using kestrix::test::TempFolder;
using kestrix::test::WriteFile;

namespace {

// The file's lines, each with its "\r" removed (every line must have one).
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  // getline splits at the line feed, so the carriage return is still the last character here. A
  // line without one is reported, and the loop goes on.
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.empty() || line.back() != '\r') << line;
    if (!line.empty())
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The line after its "<milliseconds> ms. " stamp; a text saying so when it has none.
std::string WithoutStamp(const std::string& line) {
  // For "12 ms. Init: hello" the text before " ms. " has to be a number, and what follows these 5
  // characters is returned: "Init: hello". A line without a stamp comes back with a note in front,
  // so the comparison fails and shows it.
  const size_t end = line.find(" ms. ");
  if (end == std::string::npos || test::NumberBetween(line.substr(0, end), "", "").empty())
    return "no stamp: " + line;
  return line.substr(end + 5);
}

struct FileLogTest : testing::Test {
  // Only certain kinds of thread write to the file log, and KGui is one of them. Without this the
  // tests would find no lines.
  FileLogTest() { SetCurrentThreadKind(KGui); }
  TempFolder temp;
};

} // namespace

TEST_F(FileLogTest, LinesCarryTheClockTheChannelAndCrLf) {
  StartLogClock();
  {
    // The block closes the log, so the file is complete when it is read.
    ALog log(TFileDesc(FolderOf(temp.Path()), TString(u"Test")), true, true, false);
    log.Log("Init", "hello");
    // Without stamps the channel name is left out as well: the line is just "bare".
    log.SetTimestamps(false);
    log.Log("Init", "bare");
  }
  const std::vector<std::string> lines = CrLfLines(ReadFile(temp / "Test.txt"));
  // Four lines of opening block (rule, opening line, rule, empty line) and the two logged ones.
  ASSERT_EQ(lines.size(), 6u);
  const std::string rule = ": " + std::string(39, '#');
  EXPECT_EQ(WithoutStamp(lines[0]), rule);
  const std::string opening = WithoutStamp(lines[1]);
  const std::string openingHead = ": # Opening Log: ";
  // The date is that of the run, so only the start of the line and a four-digit year at its end
  // are checked.
  const size_t year = opening.rfind(' ');
  EXPECT_TRUE(opening.starts_with(openingHead) && year != std::string::npos &&
              year > openingHead.size() &&
              test::NumberBetween(opening.substr(year + 1), "", "").size() == 4)
      << lines[1];
  EXPECT_EQ(WithoutStamp(lines[2]), rule);
  EXPECT_EQ(WithoutStamp(lines[3]), ": ");
  EXPECT_EQ(WithoutStamp(lines[4]), "Init: hello");
  EXPECT_EQ(lines[5], "bare");
}

TEST_F(FileLogTest, AKeptFileGetsASeparatorAndOneOfAMebibyteIsEmptied) {
  WriteFile(temp / "Small.txt", "old line\r\n");
  // Exactly 1024 * 1024 bytes: a file of this size already counts as too large.
  WriteFile(temp / "Big.txt", std::string(1048576, 'x'));
  {
    ALog small(TFileDesc(FolderOf(temp.Path()), TString(u"Small.txt")), false, true, false);
    ALog big(TFileDesc(FolderOf(temp.Path()), TString(u"Big.txt")), false, true, false);
  }
  const std::vector<std::string> small = CrLfLines(ReadFile(temp / "Small.txt"));
  // The old line, an empty line as separator, and the four lines of the opening block. The emptied
  // file below has the opening block alone.
  ASSERT_EQ(small.size(), 6u);
  EXPECT_EQ(small[0], "old line");
  EXPECT_EQ(small[1], "");
  EXPECT_EQ(small[2], std::string(39, '#'));
  const std::vector<std::string> big = CrLfLines(ReadFile(temp / "Big.txt"));
  ASSERT_EQ(big.size(), 4u);
  EXPECT_EQ(big[0], std::string(39, '#'));
}

// A flush that meets the file-size limit (a line within the write buffer and one past it) leaves
// the file as it was, not a part of the line, and the next flush writes the kept line whole.
TEST_F(FileLogTest, AFlushThatCannotWriteCutsTheFileBackAndKeepsItsLines) {
  for (const size_t length : {size_t{200}, size_t{5000}}) {
    SCOPED_TRACE(length);
    const std::string name = "Limit" + std::to_string(length) + ".txt";
    const std::string line(length, 'a');
    // The limit holds for a whole process, so it is set in a child, which reports the failed check
    // by its exit code.
    EXPECT_EQ(test::RunInChild([&] {
                ALog log(TFileDesc(FolderOf(temp.Path()), TString::FromUtf8(name.c_str())), false,
                         false, true);
                log.Log("Test", "before");
                const std::string written = ReadFile(temp / name);
                // Leaves 100 bytes of room, less than either line needs. Part of the line could
                // therefore be written, and that part has to be cut off again.
                test::LimitFileSize(written.size() + 100);
                log.Log("Test", line.c_str());
                if (ReadFile(temp / name) != written)
                  return 1;
                test::LimitFileSize(RLIM_INFINITY);
                // This line brings the next flush, which writes the kept line first.
                log.Log("Test", "after");
                return 0;
              }),
              0);
    const std::string text = ReadFile(temp / name);
    const std::string tail = "before\n" + line + "\nafter\n";
    ASSERT_GE(text.size(), tail.size());
    // Only the end is compared, because the opening block above it contains the date.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

// A disk that stays full (a small file system filled up, or the file-size limit) while many lines
// come: the backlog keeps the first lines up to its bound and counts the rest; the line that comes
// when a little room is back takes as many whole lines of the backlog as fit and is kept itself,
// and once there is room for all, the backlog is written, then the line saying how many were
// dropped, then the lines that came after.
TEST_F(FileLogTest, ABacklogPastItsBoundIsCountedAndTheLogGoesOnWhenRoomComesBack) {
  test::SmallFileSystem disk(temp / "disk", 4 << 20);
  constexpr int kLines = 10000;
  constexpr size_t kLength = 100;
  const auto lineText = [](int i) {
    std::string text = "line " + std::to_string(i) + " ";
    return text + std::string(kLength - text.size(), 'x');
  };
  const struct {
    const char* name;
    std::string folder;
    std::function<void(const std::string& file, size_t room)> giveRoom; // SIZE_MAX: all
  } cases[] = {
      {"a full disk", disk.Path(),
       [&disk](const std::string&, size_t room) {
         if (room == 0)
           disk.Fill();
         else
           disk.Free(room);
       }},
      {"the file-size limit", temp.Path(),
       [](const std::string& file, size_t room) {
         // The limit is the file's present size plus the room, so a room of 0 stops any growth.
         // SIZE_MAX is handled apart because adding it to a size would overflow.
         test::LimitFileSize(room == SIZE_MAX ? RLIM_INFINITY : ReadFile(file).size() + room);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root may mount the small file system.
    if (c.folder == disk.Path() && !disk.Mounted())
      continue;
    const std::string file = c.folder + "/Full.txt";
    EXPECT_EQ(test::RunInChild([&] {
                ALog log(TFileDesc(FolderOf(c.folder), TString(u"Full")), false, false, true);
                log.Log("Test", "before");
                c.giveRoom(file, 0);
                for (int i = 0; i < kLines; ++i)
                  log.Log("Test", lineText(i).c_str());
                // Each line holds at least 100 bytes, so the backlog cannot have more lines than
                // its bound divided by 100. The 10000 lines make a million bytes, enough to go
                // past the bound, so some must have been dropped.
                if (log.GetPendingCount() > KLogBacklogBytes / static_cast<int64_t>(kLength) ||
                    log.GetDroppedCount() == 0)
                  return 1;
                const size_t full = ReadFile(file).size();
                c.giveRoom(file, 8192);
                log.Log("Test", "room again");
                const std::string some = ReadFile(file);
                // The file has to have grown, by whole lines only, and by no more than the room
                // plus an allowance of 4096 bytes. With the size limit, 8192 bytes take 81 lines
                // of 101 bytes each, line feed included.
                if (some.size() <= full || some.size() > full + 8192 + 4096 || some.back() != '\n')
                  return 2;
                c.giveRoom(file, SIZE_MAX);
                log.Log("Test", "after");
                return 0;
              }),
              0);
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    const auto before = std::find(lines.begin(), lines.end(), "before");
    ASSERT_NE(before, lines.end());
    int kept = 0;
    for (auto line = before + 1; line != lines.end() && *line == lineText(kept); ++line)
      ++kept;
    const auto rest = before + 1 + kept;
    // What is left is the count of dropped lines, "room again" and "after". The count stands where
    // the dropped lines would have been, ahead of the lines that came later.
    ASSERT_EQ(lines.end() - rest, 3) << kept << " lines kept";
    const int dropped = kLines - kept;
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(*rest, std::to_string(dropped) + " lines dropped: the log file could not take them");
    EXPECT_EQ(rest[1], "room again");
    EXPECT_EQ(rest[2], "after");
  }
}

// The two kinds of thread that write the file log, KGui and KAudioIdle, log at once, on a file
// with room and on one that is full while they log: each line reaches the file once and whole,
// each thread's lines in their order, and what the full file could not take is counted.
TEST_F(FileLogTest, BothWritingThreadsLogAtOnceEachLineOnceInItsThreadsOrder) {
  constexpr int kLines = 5000;
  const char* const names[] = {"gui", "idle"};
  const auto lineText = [&names](int thread, int i) {
    const std::string text = std::string(names[thread]) + " " + std::to_string(i) + " ";
    return text + std::string(100 - text.size(), 'x');
  };
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full file" : "a file with room");
    const std::string name = full ? "Full.txt" : "Room.txt";
    EXPECT_EQ(test::RunInChild([&] {
                ALog log(TFileDesc(FolderOf(temp.Path()), TString::FromUtf8(name.c_str())), false,
                         false, true);
                if (full)
                  test::LimitFileSize(ReadFile(temp / name).size());
                // Holds both threads until the other is ready, so that they really log at the same
                // time.
                std::barrier start(2);
                const auto write = [&](int thread, int32_t kind) {
                  // The kind belongs to the thread that sets it, so each new thread has to declare
                  // its own before it logs.
                  SetCurrentThreadKind(kind);
                  start.arrive_and_wait();
                  for (int i = 0; i < kLines; ++i)
                    log.Log("Test", lineText(thread, i).c_str());
                };
                std::thread gui(write, 0, KGui);
                std::thread idle(write, 1, KAudioIdle);
                gui.join();
                idle.join();
                // With the limit lifted, the last line also brings out what is still in the
                // backlog.
                test::LimitFileSize(RLIM_INFINITY);
                log.Log("Test", "after");
                return 0;
              }),
              0);
    std::istringstream in(ReadFile(temp / name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "after");
    int next[2] = {0, 0};
    int kept = 0;
    int64_t dropped = 0;
    // Skips the four lines of the opening block and the final "after".
    for (auto line = lines.begin() + 4; line != lines.end() - 1; ++line) {
      // There may be several such counts among the lines, so they are added up.
      const std::string_view count =
          test::NumberBetween(*line, "", " lines dropped: the log file could not take them");
      if (!count.empty()) {
        dropped += std::stoll(std::string(count));
        continue;
      }
      const int thread = line->starts_with("gui ") ? 0 : 1;
      // The number starts after the thread's name and one space: "idle 42 " is read from its fifth
      // character on and gives 42.
      const int index = std::atoi(line->c_str() + std::strlen(names[thread]) + 1);
      // Whole, once and in order: the thread's next line or one after it (when lines were dropped).
      ASSERT_TRUE(index >= next[thread] && *line == lineText(thread, index)) << *line;
      // Moves past the index just seen, so a repeated or late line has an index below next and
      // fails the check above. A gap is allowed here and has to be covered by the counts of
      // dropped lines.
      next[thread] = index + 1;
      ++kept;
    }
    // Every one of the 10000 lines is either in the file or counted, whichever thread wrote it.
    EXPECT_EQ(kept + dropped, 2 * kLines);
    EXPECT_EQ(dropped > 0, full);
  }
}

TEST_F(FileLogTest, OtherThreadsAndDroppedChannelsDoNotWrite) {
  {
    ALog log(TFileDesc(FolderOf(temp.Path()), TString(u"Quiet")), false, false, true);
    // Mode 2 keeps this channel's lines out of the file, even from a thread that may write.
    log.SetChannelMode("Noise", 2);
    log.Log("Noise", "dropped");
    // Kind 0 is not one of the writing kinds, so the next line does not reach the file.
    SetCurrentThreadKind(0);
    log.Log("Init", "debug output only");
    SetCurrentThreadKind(KGui);
    log.Log("Init", "written");
  }
  const std::string text = ReadFile(temp / "Quiet.txt");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("debug output"), std::string::npos);
  EXPECT_NE(text.find("written\n"), std::string::npos);
}

TEST_F(FileLogTest, StartUpWithoutAFileKeepsLinesInMemory) {
  AInMemoryLog& memory = AInMemoryLog::SGet();
  // Remembered to show that InitLog(false) leaves the installed sink as it is.
  TLogBase* const sink = GetInstalledLogSink();
  TOptionRegistry::SSetOption(TOption("LogFilesDir", temp.Path().c_str()));
  InitLog(false);
  EXPECT_EQ(GetInstalledLogSink(), sink);
  ALogBase::SCurrentLog().Log("Init", TString(u"kept"));
  EXPECT_FALSE(platform::PathExists(temp / "Log.txt"));
  // Now the file is opened, and the line kept in memory since before is written to it.
  InitLog(true);
  EXPECT_NE(GetInstalledLogSink(), static_cast<TLogBase*>(&memory));
  EXPECT_NE(ReadFile(temp / "Log.txt").find("Init: kept"), std::string::npos);
}

TEST_F(FileLogTest, ProfileScopesNestAndAreWrittenWhenTheOutermostCloses) {
  TOptionRegistry::SSetOption(TOption("LogFilesDir", temp.Path().c_str()));
  TOptionRegistry::SSetOption(TOption("EnableProfileLog"));
  InitProfileLog();
  {
    AProfile::TLogger outer("outer");
    {
      AProfile::TLogger inner("inner");
      // Ends the timing of "inner" and starts one called "again" at the same depth. This gives a
      // second closing line but no new opening line.
      inner.Restart("again");
    }
    // The inner scope has already closed, but nothing is written while the outer one is still
    // being timed.
    EXPECT_EQ(ReadFile(temp / "Profilings.txt").find(">>>"), std::string::npos);
  }
  const std::vector<std::string> lines = CrLfLines(ReadFile(temp / "Profilings.txt"));
  // Four lines of opening block, then two opening and three closing lines. Each level of nesting
  // indents by two spaces.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(WithoutStamp(lines[4]), "Profile: >>> outer");
  EXPECT_EQ(WithoutStamp(lines[5]), "Profile:   >>> inner");
  const struct {
    size_t line;
    const char* head;
  } timed[] = {
      {6, "Profile:   <<< inner: "}, {7, "Profile:   <<< again: "}, {8, "Profile: <<< outer: "}};
  for (const auto& t : timed)
    EXPECT_FALSE(test::NumberBetween(WithoutStamp(lines[t.line]), t.head, " us").empty())
        << lines[t.line];
}

// --- Option reports ------------------------------------------------------------------------------

namespace {

// The message box callback is a plain function without a context, so the texts go into a static
// list that it can reach.
std::vector<std::string>& Boxes() {
  static std::vector<std::string> boxes;
  return boxes;
}

int32_t RecordBox(int32_t, const TString&, const TString& text, const char* key, int32_t, bool) {
  Boxes().push_back(std::string(key) + ": " + text.ToUtf8StdString());
  return 0;
}

// Reads an options file holding duplicates, an unknown name and a known one given twice.
void ReadOptionsWithDuplicates(const TempFolder& temp) {
  const std::string file = temp / "Options.txt";
  // -batchmode=x differs from -BatchMode in case and in having a value, and still counts as the
  // same option.
  WriteFile(file, "-BatchMode -_Mine=1 -Bogus=2\r\n-batchmode=x -_Mine\r\n");
  // Set before SInit, which finds the options file through this variable.
  setenv("KIVODEBUGOPTIONS", file.c_str(), 1);
  TOptionRegistry::SInit();
}

} // namespace

TEST_F(FileLogTest, OptionReportsListAndCheckTheOptionsFile) {
  kestrix::test::ExpectInChildProcess([this] {
    ReadOptionsWithDuplicates(temp);
    kestrix::test::TRecordingLog log;
    kestrix::test::TSinkScope sink(&log);
    // Lists the options in the order of the file, duplicates included.
    DumpOptions();
    CHILD_EXPECT(
        log.MessagesOn("Options") ==
        (std::vector<std::string>{"-BatchMode", "-_Mine=1", "-Bogus=2", "-batchmode=x", "-_Mine"}));
    // Installed before the check, so that its messages are recorded. The duplicates come first,
    // each named as it was first written, then the unknown option. Only -Bogus is reported as
    // unknown; -_Mine gets no such message.
    SetMessageBoxCallback(&RecordBox);
    CheckOptions();
    // The text records show the backtick and quote pair as typographic quotes.
    CHILD_EXPECT(Boxes() ==
                 (std::vector<std::string>{
                     "sErrorDuplicateOption: The options file [Options.txt] contains an option "
                     "\xE2\x80\x98-BatchMode\xE2\x80\x99 more than once. Only the last instance "
                     "will have any effect.\n",
                     "sErrorDuplicateOption: The options file [Options.txt] contains an option "
                     "\xE2\x80\x98-_Mine\xE2\x80\x99 more than once. Only the last instance will "
                     "have any effect.\n",
                     "sErrorUnknownOption: The options file [Options.txt] contains an unknown "
                     "option \xE2\x80\x98-Bogus\xE2\x80\x99 which will be ignored.\n",
                 }));
  });
}

TEST_F(FileLogTest, InternalDetailsOnlyInInternalBuilds) {
  kestrix::test::ExpectInChildProcess([] {
    kestrix::test::TRecordingLog log;
    kestrix::test::TSinkScope sink(&log);
    // Goes through the build kinds 0 to 4, of which only 2 and 3 write the line.
    for (const int32_t kind : {0, 1, 2, 3, 4}) {
      TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", kind, 0));
      // The number follows "kind" directly, and the empty text adds nothing visible to the line.
      LogInternalDetails("Details", "kind", TString::FromInt(kind), TString(), TString(u"\u00e9"));
    }
    CHILD_EXPECT(log.MessagesOn("Details") ==
                 (std::vector<std::string>{"kind2 \xC3\xA9 ", "kind3 \xC3\xA9 "}));
  });
}
