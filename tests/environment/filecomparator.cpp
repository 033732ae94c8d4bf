// File comparators: the registry by file type, the fallback to type 0, and the byte-wise
// comparator checked against the system's `cmp` on real files.
#include "environment/filecomparator.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "environment/filetype.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using namespace test::streamnames;

// A comparator that counts its calls and answers what it is told.
class TCountingComparator : public TFileComparator {
public:
  TCountingComparator(int32_t type, bool answer) : mType(type), mAnswer(answer) {}
  int32_t GetFileType() override { return mType; }
  bool Compare(const TFileDesc&, const TFileDesc&, bool) override {
    ++calls;
    return mAnswer;
  }
  int calls = 0;

private:
  int32_t mType;
  bool mAnswer;
};

// cmp -s prints nothing and tells by its exit status, so the shell turns the status into a word.
// Any failing status, that for a missing file included, comes out as "differ". The paths stand in
// single quotes, so a name given here must not contain one.
bool CmpSaysSame(const TempFolder& folder, const std::string& a, const std::string& b) {
  return test::CommandOutput("cmp -s '" + (folder / a) + "' '" + (folder / b) +
                             "' && echo same || echo differ") == "same";
}

TEST(TFileComparator, GenericComparatorAgreesWithCmp) {
  // The registry is static and may still hold what another test put in it, so the byte-wise
  // comparator is registered again here; otherwise the outcome would hang on the order of the
  // tests.
  TFileComparator::Register(new TGenericFileComparator);
  const std::string block(5000, 'x');
  const struct {
    std::string first, second;
  } contents[] = {
      {"", ""},
      {"same", "same"},
      {"abc", "abd"},
      {"abc", "abcd"},
      {block + "1", block + "2"},
      {block, block},
      {"1" + block, "2" + block},
      {std::string(1024, 'q'), std::string(1024, 'q')},
  };
  TempFolder folder;
  for (const auto& c : contents) {
    ASSERT_TRUE(WriteFile(folder / "a.txt", c.first));
    ASSERT_TRUE(WriteFile(folder / "b.txt", c.second));
    const bool expected = CmpSaysSame(folder, "a.txt", "b.txt");
    // Checks cmp itself against the strings: if the command could not run, it would answer
    // "differ", and the equal pairs would fail here already.
    EXPECT_EQ(expected, c.first == c.second);
    EXPECT_EQ(
        TFileComparator::SCompareFiles(FileIn(folder, "a.txt"), FileIn(folder, "b.txt"), false),
        expected)
        << c.first.size() << " and " << c.second.size() << " bytes";
    EXPECT_TRUE(
        TFileComparator::SCompareFiles(FileIn(folder, "a.txt"), FileIn(folder, "a.txt"), true));
  }
}

TEST(TFileComparator, FailuresAnswerFalse) {
  TFileComparator::Register(new TGenericFileComparator);
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "a.txt", "same"));
  ASSERT_TRUE(WriteFile(folder / "a.wav", "same"));
  ASSERT_TRUE(WriteFile(folder / "c.txt", "same"));
  // The folder ends in .txt like the files, so its ending does not set it apart from a.txt in the
  // cases below.
  ASSERT_EQ(mkdir((folder / "d.txt").c_str(), 0700), 0);
  const struct {
    std::string first, second;
  } cases[] = {
      {"a.txt", "a.wav"}, {"a.txt", "missing.txt"}, {"missing.txt", "a.txt"},
      {"d.txt", "a.txt"}, {"a.txt", "d.txt"},       {"d.txt", "d.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        TFileComparator::SCompareFiles(FileIn(folder, c.first), FileIn(folder, c.second), false))
        << c.first << " " << c.second;
  }
  // The control: same type, same four bytes, answered true. Without it a comparator that says
  // false to everything would pass.
  EXPECT_TRUE(
      TFileComparator::SCompareFiles(FileIn(folder, "a.txt"), FileIn(folder, "c.txt"), false));
  EXPECT_FALSE(TFileComparator::SCompareFiles(TFileDesc(), FileIn(folder, "c.txt"), false));
}

TEST(TFileComparator, TypesFindTheirOwnComparatorElseTypeZero) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "a.txt", "one"));
  ASSERT_TRUE(WriteFile(folder / "b.txt", "two"));
  ASSERT_TRUE(WriteFile(folder / "a.wav", "one"));
  ASSERT_TRUE(WriteFile(folder / "b.wav", "one"));
  const TFileDesc aText = FileIn(folder, "a.txt");
  const TFileDesc bText = FileIn(folder, "b.txt");
  const int32_t textType = aText.GetFileType();
  // If this were 0, the registrations for textType below would replace the fallback instead of
  // standing beside it.
  ASSERT_NE(textType, 0);

  TPtr<TCountingComparator> fallback = new TCountingComparator(0, false);
  TFileComparator::Register(fallback.Get());
  EXPECT_EQ(TFileComparator::SFind(0), fallback.Get());
  EXPECT_FALSE(TFileComparator::SCompareFiles(aText, FileIn(folder, "a.wav"), false));
  EXPECT_EQ(fallback->calls, 0) << "files of different types are not compared";
  // Both files hold "one", yet the answer is the fallback's false: it comes from the comparator
  // found, not from the contents.
  EXPECT_FALSE(
      TFileComparator::SCompareFiles(FileIn(folder, "a.wav"), FileIn(folder, "b.wav"), false));
  EXPECT_EQ(fallback->calls, 1) << "a type without a comparator falls back to type 0";

  // Held by TPtr because first is read again after second has taken its place in the registry.
  TPtr<TCountingComparator> first = new TCountingComparator(textType, false);
  TPtr<TCountingComparator> second = new TCountingComparator(textType, true);
  TFileComparator::Register(first.Get());
  TFileComparator::Register(second.Get());
  EXPECT_EQ(TFileComparator::SFind(textType), second.Get()) << "the last registration wins";
  EXPECT_TRUE(TFileComparator::SCompareFiles(aText, bText, false));
  EXPECT_EQ(first->calls, 0);
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(fallback->calls, 1);
  // SFind itself does not fall back: type 0 is registered, and an unknown type still gives null.
  // The fallback seen above is made by SCompareFiles.
  EXPECT_EQ(TFileComparator::SFind(12345), nullptr);
}

} // namespace
} // namespace kestrix
