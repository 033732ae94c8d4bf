/*
 * Tests usage reporting from the properties of a run to the bytes in its log, then the rules for
 * event texts and the anonymous id. A writer is either installed in a global slot and reached
 * through WriteUsageReportLine, which asks the gate first, or created directly and written to
 * without the gate. The fixture gives each test its own folder and a fixed start time, so that
 * file names and headers can be compared as literal text. Slots, gate and options outlive a test,
 * so teardown must reset them.
 */
#include "services/usagereport.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/options.h"
#include "core/registry.h"
#include "core/systeminfo.h"
#include "tests/support/childprocess.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Whether the text has the shape of "2016-09-30T14:25:01" (a digit wherever the shape has 0).
bool IsIsoSecond(std::string_view text) {
  constexpr std::string_view shape = "0000-00-00T00:00:00";
  // The size is compared first because std::equal reads 19 characters of the text without a bound
  // of its own. Only the shape counts: a month of 99 passes.
  return text.size() == shape.size() &&
         std::equal(shape.begin(), shape.end(), text.begin(),
                    [](char s, char c) { return s == '0' ? c >= '0' && c <= '9' : s == c; });
}

// Fixed values let the header be compared literally: 17179869184 is 2^34 (16 GiB) and
// 140737488355328 is 2^47. The last process value, 0x100, has a low byte of 0 and is expected as
// rewire_slaved=0.
TPtr<AIpWriterProps> MakeProps(const std::string& folder, const ptime& time, int32_t sse2 = 1) {
  return new AIpWriterProps(new AIpWriterProps::ACommonProps(
                                TBundle(TDirectory(TString::FromUtf8StdString(folder + "/"))), time,
                                u"2.1", u"2.0", u"Full", u"Download", u"abc123",
                                u"0123456789abcdef0123456789abcdef", u"de"),
                            new AIpWriterProps::ASystemProps(17179869184ULL, 140737488355328ULL,
                                                             u"Some CPU", 8, sse2, u"No display"),
                            new AIpWriterProps::AProcessProps(4711, 64, 0x100));
}

// Opens the gate for the test and clears the slots afterwards.
class UsageReportTest : public testing::Test {
protected:
  void SetUp() override { SetUsageReportsEnabled(true); }
  void TearDown() override {
    SetPrimaryUsageReportWriter(nullptr);
    SetDefaultUsageReportWriter(nullptr);
    SetUsageReportsEnabled(false);
    // The option opens the gate by itself, so one left behind by a test that stopped early would
    // keep the gate open for later tests.
    TOptionRegistry::SRemoveOption("_EnableUsageReports");
  }
  std::string Read(const std::string& name) const { return test::ReadFile(folder / name); }
  bool Exists(const std::string& name) const { return access((folder / name).c_str(), F_OK) == 0; }

  test::TempFolder folder;
  // The quarter second must appear in the header's timestamp but not in the file name.
  const ptime start = time_from_string("2016-09-30 14:25:01.250000");
};

TEST_F(UsageReportTest, LogIsNamedAfterStartAndPidAndOpensWithTheHeader) {
  EXPECT_EQ(MakeUsageReportLogName(start, 4711).ToUtf8StdString(), "20160930T142501_4711.log");
  // 0x101 has a low byte of 1, so the header must say cpu_sse2=1; the next test passes 0x100 and
  // expects 0.
  InstallUsageReportWriter(MakeProps(folder.Path(), start, 0x101).Get());
  EXPECT_TRUE(Exists("20160930T142501_4711.log.lock"));
  EXPECT_EQ(GetUsageReportLogBaseName().ToUtf8StdString(), "20160930T142501_4711");
  EXPECT_EQ(GetUsageReportLogFile().GetFullPath().ToUtf8StdString(),
            folder / "20160930T142501_4711.log");
  const std::string expected = std::string() + "anonymous_id=0123456789abcdef0123456789abcdef\r\n" +
                               "version=2.1\r\ninstall_time_version=2.0\r\n" +
                               "install_variant=Full\r\ninstall_medium=Download\r\n" +
                               "commit_id=abc123\r\ntimestamp=2016-09-30T14:25:01.250000\r\n" +
                               "pid=4711\r\nos=" + GetOsDescription() + "\r\nlanguage=de\r\n" +
                               "ram_physical=17179869184\r\n" +
                               "ram_address_space=140737488355328\r\ncpu_name=Some CPU\r\n" +
                               "cpu_cores=8\r\ncpu_sse2=1\r\ngraphics_device_name=No display\r\n" +
                               "app_wordsize=64\r\nrewire_slaved=0\r\n";
  EXPECT_EQ(Read("20160930T142501_4711.log"), expected);

  // The line is stamped with the current UTC second, which may tick over during the call. Taking
  // the time on both sides leaves two acceptable stamps, the one before and the one after.
  const std::string before =
      boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::universal_time());
  WriteUsageReportLine(u"video_usage {\"max_video_clips_in_set\":\"3\"} \u00e9");
  const std::string after =
      boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::universal_time());
  const std::string log = Read("20160930T142501_4711.log");
  const std::string line = log.substr(expected.size());
  const std::string stamp = line.substr(0, before.size());
  ASSERT_TRUE(IsIsoSecond(stamp)) << line;
  EXPECT_EQ(line.substr(stamp.size()),
            "=video_usage {\"max_video_clips_in_set\":\"3\"} \xc3\xa9\r\n");
  EXPECT_TRUE(stamp == before || stamp == after) << line;

  // Emptying the default slot ends the installed writer: its lock file goes, while the log stays
  // byte for byte as it was.
  SetDefaultUsageReportWriter(nullptr);
  EXPECT_FALSE(Exists("20160930T142501_4711.log.lock"));
  EXPECT_EQ(Read("20160930T142501_4711.log"), log);
  EXPECT_EQ(GetUsageReportLogBaseName().ToUtf8StdString(), "");
}

TEST_F(UsageReportTest, WholeSecondStartHasNoFractionAndSse2LooksAtTheLowByte) {
  InstallUsageReportWriter(
      MakeProps(folder.Path(), time_from_string("2016-09-30 14:25:01"), 0x100).Get());
  const std::string header = Read("20160930T142501_4711.log");
  // The closing line break is part of the search because a timestamp with a fraction would
  // otherwise match too.
  EXPECT_NE(header.find("\r\ntimestamp=2016-09-30T14:25:01\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\ncpu_sse2=0\r\n"), std::string::npos);
}

TEST_F(UsageReportTest, LockHeldByAnotherProcessLeavesTheWriterInertAndTheLockFile) {
  const std::string lock = folder / "20160930T142501_4711.log.lock";
  test::ChildProcess holder;
  // The lock needs a second process, since POSIX record locks never conflict within one process.
  // The script locks the first byte of the file.
  ASSERT_TRUE(holder.Start({"/usr/bin/python3.11", "-c",
                            "import fcntl, sys, time\n"
                            "f = open(sys.argv[1], 'w')\n"
                            "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                            "print('ready', flush=True)\n"
                            "time.sleep(60)\n",
                            lock}));
  // The script prints this only after it has the lock, so the writer below cannot get there first.
  ASSERT_EQ(holder.ReadLine(), "ready");
  {
    // The inner block destroys this writer before the lock file is looked for again, which shows
    // that a writer without the lock does not delete the holder's file.
    const TPtr<AIpWriterBase> writer =
        CreateUsageReportWriter(MakeProps(folder.Path(), start).Get());
    writer->Write(u"lost");
    EXPECT_FALSE(Exists("20160930T142501_4711.log"));
    EXPECT_TRUE(writer->GetLogFile().GetName().IsEmpty());
  }
  EXPECT_TRUE(Exists("20160930T142501_4711.log.lock"));
  holder.Kill();
  holder.Wait();
}

// A line that meets the file-size limit part-way is lost whole: the log is cut back to where it
// began, and the next line follows the header as a line of its own.
TEST_F(UsageReportTest, ALineThatCannotBeWrittenWholeLeavesNoPartOfItInTheLog) {
  const std::string name = "20160930T142501_4711.log";
  // The file-size limit applies to a whole process, so it is lowered in a child and the log is
  // examined afterwards from here.
  EXPECT_EQ(test::RunInChild([&] {
              const TPtr<AIpWriterBase> writer =
                  CreateUsageReportWriter(MakeProps(folder.Path(), start).Get());
              const std::string header = Read(name);
              // The line needs 45 bytes: 19 for the stamp, 1 for the equals sign, 23 for the text
              // and 2 for the line end. With room for 10, the write stops inside the stamp.
              test::LimitFileSize(header.size() + 10);
              writer->Write(u"event_that_does_not_fit");
              if (Read(name) != header)
                return 1;
              test::LimitFileSize(RLIM_INFINITY);
              writer->Write(u"after");
              return 0;
            }),
            0);
  const std::string log = Read(name);
  // The header, then a line "<time>=after".
  const std::string_view tail = "=after\r\n";
  // The last line is 19 + 8 = 27 bytes long. The minimum keeps the unsigned subtraction from
  // wrapping when the log is shorter, so the checks below fail instead of substr throwing.
  const size_t stamp = log.size() - std::min(log.size(), tail.size() + 19);
  EXPECT_TRUE(log.starts_with("anonymous_id=") && log.ends_with(tail) &&
              log.substr(0, stamp).ends_with("\r\nrewire_slaved=0\r\n") &&
              IsIsoSecond(std::string_view(log).substr(stamp, 19)))
      << log;
}

TEST_F(UsageReportTest, MissingFolderOrNoPropsMakeAnInertWriter) {
  const TPtr<AIpWriterBase> none = CreateUsageReportWriter(nullptr);
  const TPtr<AIpWriterBase> missing =
      CreateUsageReportWriter(MakeProps(folder / "missing", start).Get());
  none->Write(u"x");
  missing->Write(u"x");
  EXPECT_FALSE(Exists("missing"));
  // The entry is asked when the writer is made: a folder removed since it was found counts as
  // missing.
  ASSERT_EQ(mkdir((folder / "gone").c_str(), 0700), 0);
  // The properties are built while the folder still exists, so only a check made later, at the
  // writer's creation, can notice the removal.
  const TPtr<AIpWriterProps> props = MakeProps(folder / "gone", start);
  ASSERT_EQ(rmdir((folder / "gone").c_str()), 0);
  const TPtr<AIpWriterBase> gone = CreateUsageReportWriter(props.Get());
  gone->Write(u"x");
  EXPECT_TRUE(gone->GetLogFile().GetName().IsEmpty());
  EXPECT_FALSE(Exists("gone"));
}

// A writer that records the event texts it is given.
class TRecordingWriter : public AIpWriterBase {
public:
  void Write(const TString& text) override { texts.push_back(text.ToUtf8StdString()); }
  std::vector<std::string> texts;
};

using Texts = std::vector<std::string>;

TEST_F(UsageReportTest, GateOpensForTheOptionWhateverItsValueOrForTheSwitch) {
  TPtr<TRecordingWriter> writer = new TRecordingWriter;
  SetDefaultUsageReportWriter(writer.Get());
  SetUsageReportsEnabled(false);
  WriteUsageReportLine(u"off");
  // The option's presence is what counts, so even the value "false" lets the next line through.
  TOptionRegistry::SSetOption(TOption("_EnableUsageReports", "false"));
  WriteUsageReportLine(u"option");
  // The option goes before the switch is turned on, so each is seen to open the gate alone.
  TOptionRegistry::SRemoveOption("_EnableUsageReports");
  SetUsageReportsEnabled(true);
  NJson::TObject object;
  NJson::AddStringMember(object, "time", "12");
  WriteUsageReportEvent("regen-db-stats", object);
  EXPECT_EQ(writer->texts, (Texts{"option", "regen-db-stats {\"time\":\"12\"}"}));
}

TEST_F(UsageReportTest, PrimaryWriterWinsUntilCleared) {
  TPtr<TRecordingWriter> primary = new TRecordingWriter;
  TPtr<TRecordingWriter> fallback = new TRecordingWriter;
  EXPECT_EQ(GetUsageReportWriter(), nullptr);
  SetDefaultUsageReportWriter(fallback.Get());
  SetPrimaryUsageReportWriter(primary.Get());
  WriteUsageReportLine(u"one");
  // Clearing the primary slot brings the default writer back without setting it again; each line
  // reaches one writer, not both.
  SetPrimaryUsageReportWriter(nullptr);
  WriteUsageReportLine(u"two");
  EXPECT_EQ(primary->texts, (Texts{"one"}));
  EXPECT_EQ(fallback->texts, (Texts{"two"}));
}

// The cases pin the syntax: a lower-case letter first, then lower-case letters, digits,
// underscores or hyphens, then optionally one space and a single JSON object that ends the text. A
// second space, an extra brace or a trailing newline makes it invalid.
TEST(UsageReportEvent, ValidityFollowsTheNameAndJsonRules) {
  const struct {
    const char16_t* text;
    bool valid;
  } cases[] = {
      {u"browser_refresh_start", true},
      {u"gc-db {\"time\":\"3\"}", true},
      {u"a1_b-c {}", true},
      {u"Browser_refresh", false},
      {u"1abc", false},
      {u"", false},
      {u"video_usage {\"a\":\"1\"} more", false},
      {u"video_usage {not json}", false},
      {u"video_usage {\"a\":1}}", false},
      {u"video_usage  {}", false},
      {u"video_usage {}\n", false},
      {u"na\u00efve", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUsageReportEvent(TString(c.text)), c.valid)
        << TString(c.text).ToUtf8StdString();
  }
}

TEST(AnonymousId, IsTheMd5SumOfAUuidTextKeptInTheRegistry) {
  const test::TempHome home;
  const TString id = GetAnonymousId();
  const std::string hex = id.ToUtf8StdString();
  EXPECT_TRUE(hex.size() == 32 && hex.find_first_not_of("0123456789abcdef") == std::string::npos)
      << hex;
  EXPECT_EQ(GetAnonymousId(), id);
  EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, u"Software\\Kestrix", u"anonymous_id"), id);

  const char* uuid = "1b4e28ba-2fa1-4d2e-a6b1-0c5e6e4f8a3d";
  const std::string text = home.Path() + "/uuid.txt";
  ASSERT_TRUE(test::WriteFile(text, uuid));
  std::string md5sum;
  // The md5sum program serves as an independent reference. Its output starts with the 32 hex
  // digits, followed by the file name, which the comparison cuts off.
  ASSERT_EQ(test::RunProgram({"/usr/bin/md5sum", text}, &md5sum), 0);
  EXPECT_EQ(MakeAnonymousId(TString(uuid)).ToUtf8StdString(), md5sum.substr(0, 32));

  ASSERT_TRUE(
      RegistryWriteString(KRegistryCurrentUser, u"Software\\Kestrix", u"anonymous_id", u"kept"));
  // A stored id is returned as it stands, even though "kept" is not 32 hex digits.
  EXPECT_EQ(GetAnonymousId().ToUtf8StdString(), "kept");
}

} // namespace
} // namespace kestrix
