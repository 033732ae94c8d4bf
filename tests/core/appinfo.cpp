// Version texts: parsing, order and the BCD form; the identity record and the global record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Checks how version texts are parsed and ordered, how an identity record derives its names and
// codes from them, and how the build stamps the current commit into a source file. The version
// tests come first because the record's BCD value and validity rest on the parsed version. The
// build fixture runs real git and cmake processes in a temporary folder. The process-wide record
// is tested in a child process, so what is installed there does not reach other tests.
constexpr int32_t KUnset = TVersion::KUnset;

TEST(TVersion, ParsesTextsIntoNumbersLetterBuildAndSuffix) {
  struct Case {
    const char* text;
    bool valid;
    int32_t major, minor, bugfix, build;
    char16_t letter;
    const char* suffix;
    bool preRelease;
  } cases[] = {
      {"1.0", true, 1, 0, 0, 0, 0, "", false},
      {"9.6.2b12 extra", true, 9, 6, 2, 12, u'b', " extra", true},
      {"1.0b", true, 1, 0, 0, 0, u'b', "", true},
      {"1.0.0-rc", true, 1, 0, 0, 0, 0, "-rc", false},
      {"1.2.3.4", true, 1, 2, 3, 0, 0, ".4", false},
      {"1b2", true, 1, KUnset, 0, 2, u'b', "", true},
      {"1-2", true, 1, KUnset, 0, 0, 0, "-2", false},
      {"1", true, 1, KUnset, 0, 0, 0, "", false},
      {"2.1a3", true, 2, 1, 0, 3, u'a', "", false},
      {"10.1d7", true, 10, 1, 0, 7, u'd', "", true},
      {"3.0f1", true, 3, 0, 0, 1, u'f', "", true},
      {"2147483647.1", true, 2147483647, 1, 0, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TVersion version(c.text);
    EXPECT_EQ(version.IsValid(), c.valid);
    EXPECT_EQ(version.GetMajor(), c.major);
    EXPECT_EQ(version.GetMinor(), c.minor);
    EXPECT_EQ(version.GetBugfix(), c.bugfix);
    EXPECT_EQ(version.GetBuild(), c.build);
    EXPECT_EQ(version.GetLetter(), c.letter);
    EXPECT_EQ(version.GetSuffix(), c.suffix);
    EXPECT_EQ(version.IsPreRelease(), c.preRelease);
    EXPECT_EQ(version.IsRelease(), !c.preRelease);
    EXPECT_EQ(version.GetText(), c.text);
  }
}

TEST(TVersion, RefusesMalformedAndOutOfRangeTexts) {
  // Numbers must fit int32_t: 2147483647 parses in the test above, and one more is refused in the
  // major as well as the minor place. A dot must be followed by a digit, and a letter by a build
  // number, a separator or the end, so "1.0bx" fails where "1.0b" passes.
  const char* texts[] = {"",
                         "x1",
                         "1..2",
                         "1.0bx",
                         "1.",
                         ".5",
                         "1.2.",
                         "2147483648",
                         "1.2147483648",
                         "1.0.99999999999",
                         "1.0b99999999999",
                         "-1"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TVersion(text).IsValid());
  }
  EXPECT_FALSE(TVersion(nullptr).IsValid());
}

TEST(TVersion, DefaultVersionHasNothingSet) {
  const TVersion version;
  EXPECT_FALSE(version.IsValid());
  // An unset version is neither release nor pre-release, so IsRelease() is not simply the negation
  // of IsPreRelease(); the two are opposites for valid versions only.
  EXPECT_FALSE(version.IsRelease());
  EXPECT_FALSE(version.IsPreRelease());
  EXPECT_EQ(version.GetMajor(), KUnset);
  EXPECT_EQ(version.GetBugfix(), KUnset);
  EXPECT_EQ(version.GetBuild(), KUnset);
  EXPECT_EQ(version.GetText(), "");
}

TEST(TVersion, OrdersByNumbersLetterPresenceBuildLetterAndSuffix) {
  // Numbers compare first, as integers, so 1.9 precedes 1.10, and a missing minor sorts below 0.
  // At equal numbers a letter sorts below no letter. The build then counts before the letter: d
  // ranks below b, as 1.0d2 < 1.0b2 shows, and still 1.0b1 < 1.0d5 because 1 < 5. The suffix
  // decides last, with none sorting first.
  struct Case {
    const char* smaller;
    const char* larger;
  } cases[] = {
      {"1", "1.0"},       {"1.0b3", "1.0"},   {"1.0b1", "1.0d5"},    {"1.0d2", "1.0b2"},
      {"1.0b2", "1.0f2"}, {"1.9", "1.10"},    {"1.0.1", "1.1"},      {"2.0a9", "2.0.1a1"},
      {"1.0", "1.0-rc"},  {"1.0-a", "1.0-b"}, {"9.6.2b12", "9.6.2"}, {"1.0a1", "1.0a2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.smaller) + " < " + c.larger);
    const TVersion smaller(c.smaller);
    const TVersion larger(c.larger);
    EXPECT_TRUE(smaller < larger);
    EXPECT_FALSE(larger < smaller);
    EXPECT_TRUE(smaller <= larger);
    EXPECT_FALSE(larger <= smaller);
    EXPECT_FALSE(smaller == larger);
  }
  // Equality goes by the parsed parts, not the text: a missing bugfix or build after a letter
  // reads as 0, so these differently written versions are equal.
  EXPECT_TRUE(TVersion("1.0") == TVersion("1.0.0"));
  EXPECT_TRUE(TVersion("1.0") <= TVersion("1.0.0"));
  EXPECT_TRUE(TVersion("1.0b0") == TVersion("1.0b"));
}

TAppInfo UpdaterIdentity() {
  return TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0x3F3F3F3F);
}

TEST(TAppInfo, DerivesNamesStemAndVersionsOfTheUpdaterRecord) {
  const TAppInfo info = UpdaterIdentity();
  EXPECT_TRUE(info.IsValid());
  EXPECT_FALSE(info.IsMainProduct());
  EXPECT_STREQ(info.GetAppNameAndVersion(), "Updater 1.0");
  EXPECT_STREQ(info.GetMakerAndAppName(), "Kestrix Updater");
  const std::string tag = info.GetBuildTag();
  // The length is 10 characters, an underscore at index 10 and 10 commit digits: 10 + 1 + 10 = 21.
  // It is asserted because the indexing below needs it.
  ASSERT_EQ(tag.size(), 21u);
  EXPECT_EQ(tag[4], '-');
  EXPECT_EQ(tag[7], '-');
  EXPECT_EQ(tag[10], '_');
  const std::string commit = info.GetCommitId();
  ASSERT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tag.substr(11), commit.substr(0, 10));
  EXPECT_EQ(std::string(info.GetBuildSuffix()), " Build: " + tag);
  EXPECT_EQ(std::string(info.GetFileNameStem()), "Updater_1.0_" + tag);
  EXPECT_EQ(std::string(info.GetFullVersionText()), "Updater 1.0 Build: " + tag);
  EXPECT_EQ(info.GetBcdVersion(), 0x010000);
  // 256 is 0x0100, the major version 1 above a zero low byte.
  EXPECT_EQ(info.GetMajorVersionCode(), 256);
  EXPECT_EQ(info.GetCreatorCode(), 0x3F3F3F3F);
  // The record has release kind 1, which matches at whatever position it is listed, with two
  // candidates or four.
  EXPECT_TRUE(info.IsReleaseKindOneOf(3, 1));
  EXPECT_FALSE(info.IsReleaseKindOneOf(2, 3));
  EXPECT_TRUE(info.IsReleaseKindOneOf(2, 3, 4, 1));
}

// A checkout in a temporary folder and the identity source that the build writes for it.
class BuildIdentity : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(Git({"init", "-q"}), 0);
    Commit();
  }

  int Git(std::vector<std::string> arguments, std::string* output = nullptr) {
    // The options go in front because git takes -C and -c only before the subcommand. Passing the
    // user name and mail here lets commits work on a machine without a git configuration.
    arguments.insert(arguments.begin(), {"/usr/bin/git", "-C", mFolder.Path(), "-c",
                                         "user.name=Build", "-c", "user.email=build@localhost"});
    return test::RunProgram(arguments, output);
  }

  // Nothing is ever staged, so git would refuse the commit without --allow-empty. A later commit
  // still gets a new id, since it records its parent.
  void Commit() { ASSERT_EQ(Git({"commit", "-q", "--allow-empty", "-m", "step"}), 0); }

  std::string Head() {
    std::string head;
    EXPECT_EQ(Git({"rev-parse", "HEAD"}, &head), 0);
    return head.substr(0, head.find('\n'));
  }

  // Runs the build's identity step; the source's text.
  std::string WriteIdentity() {
    // The -D definitions must stand before -P, or the cmake script would not see them.
    EXPECT_EQ(
        test::RunProgram({"/usr/bin/cmake", "-DSOURCE_DIR=" + mFolder.Path(), "-DOUTPUT=" + mHeader,
                          "-P", std::string(KESTRIX_SOURCE_DIR) + "/cmake/buildidentity.cmake"}),
        0);
    std::ifstream in(mHeader);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempFolder mFolder;
  // Must stay declared after mFolder: members are initialised in declaration order and this path
  // is built from it.
  const std::string mHeader = mFolder / "buildidentity.cpp";
};

TEST_F(BuildIdentity, FollowsEveryCommitAndIsRewrittenOnlyWhenItChanges) {
  const std::string first = WriteIdentity();
  EXPECT_NE(first.find("KBuildCommitId[] = \"" + Head() + "\";"), std::string::npos) << first;
  const auto written = std::filesystem::last_write_time(mHeader);
  // Moving the time back an hour makes a rewrite visible even if both runs fall within one tick of
  // the file clock. An untouched time keeps build tools that go by it from recompiling the source.
  std::filesystem::last_write_time(mHeader, written - std::chrono::hours(1));
  EXPECT_EQ(WriteIdentity(), first);
  EXPECT_EQ(std::filesystem::last_write_time(mHeader), written - std::chrono::hours(1));

  Commit();
  const std::string second = WriteIdentity();
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("KBuildCommitId[] = \"" + Head() + "\";"), std::string::npos) << second;
}

TEST(TAppInfo, GivesBinaryCodedDecimalVersions) {
  const TAppInfo info("K", "A", "9.6.2", "9.6", 1, 0);
  EXPECT_EQ(info.GetBcdVersion(), 0x090602);
  // Each part fills two hexadecimal digits with its decimal ones, so 12.34.56 becomes 0x123456;
  // plain binary would give 0x0C for the 12.
  EXPECT_EQ(TAppInfo("K", "A", "12.34.56", "12", 1, 0).GetBcdVersion(), 0x123456);
}

TEST(TAppInfo, IsInvalidWithoutNamesVersionOrWithBadKindOrCreator) {
  // Release kinds 1 to 5 are valid, tested at both ends and just outside them. A creator code of 0
  // is accepted, and INT32_MIN is the value that is refused.
  struct Case {
    const char* maker;
    const char* version;
    int32_t releaseKind;
    int32_t creator;
    bool valid;
  } cases[] = {
      {"Kestrix", "1.0", 1, 0x3F3F3F3F, true},   {"Kestrix", "1.0", 5, 0, true},
      {"Kestrix", "1.0", 0, 0x3F3F3F3F, false},  {"Kestrix", "1.0", 6, 0x3F3F3F3F, false},
      {"Kestrix", "1.0", -1, 0x3F3F3F3F, false}, {"", "1.0", 1, 0x3F3F3F3F, false},
      {"Kestrix", "x", 1, 0x3F3F3F3F, false},    {"Kestrix", "1.0", 1, INT32_MIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maker << " " << c.version << " " << c.releaseKind);
    EXPECT_EQ(TAppInfo(c.maker, "Updater", c.version, "1.0", c.releaseKind, c.creator).IsValid(),
              c.valid);
  }
  // The application name alone differs between these two records, and its case counts.
  EXPECT_TRUE(TAppInfo("K", "Kivo", "1.0", "1.0", 1, 0).IsMainProduct());
  EXPECT_FALSE(TAppInfo("K", "kivo", "1.0", "1.0", 1, 0).IsMainProduct());
}

TEST(TAppInfo, DefaultRecordIsEmptyAndInvalid) {
  const TAppInfo info;
  EXPECT_FALSE(info.IsValid());
  EXPECT_STREQ(info.GetAppName(), "");
  EXPECT_EQ(info.GetCreatorCode(), 0x3F3F3F3F);
  // This kind lies outside 1 to 5, so the default record is invalid although its creator code is
  // an acceptable one.
  EXPECT_EQ(info.GetReleaseKind(), INT32_MIN);
  EXPECT_FALSE(info.GetVersion().IsValid());
}

TEST(TAppInfo, GlobalRecordIsEmptyUntilInstalledThenReplacedWhole) {
  // EXPECT_EXIT runs the block in a child process, where the first check needs a global record
  // nobody has set yet. The three results go to stderr, since that is the stream the pattern "^1 1
  // 1$" is matched against. The second record differs in name, version and kind, so leftovers of
  // the first would show.
  EXPECT_EXIT(
      {
        const bool emptyBefore =
            *TAppInfo::SAppName() == '\0' && !TAppInfo::SIsMainProduct() && !TAppInfo::SIsValid();
        TAppInfo info = UpdaterIdentity();
        info.SetAuxFlag();
        TAppInfo::SSetGlobal(info);
        const bool installed = std::string(TAppInfo::SMakerAndAppName()) == "Kestrix Updater" &&
                               TAppInfo::SIsValid() && TAppInfo::SBcdVersion() == 0x010000;
        TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Kivo", "12.1", "12", 2, 0));
        const bool replaced = TAppInfo::SIsMainProduct() && TAppInfo::SMajorVersion() == 12 &&
                              TAppInfo::SIsReleaseKindOneOf(2, 3) &&
                              std::string(TAppInfo::SCopyGlobal().GetAppName()) == "Kivo";
        std::fprintf(stderr, "%d %d %d", emptyBefore, installed, replaced);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^1 1 1$");
}

} // namespace
} // namespace kestrix
