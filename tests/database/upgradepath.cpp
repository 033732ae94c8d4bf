// The upgrade path: selecting the steps from a stored version and running them.
#include "database/upgradepath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

// Records the versions it is asked for; refuses when told to.
class TRecordingTranslator : public IVersionTranslator {
public:
  TRecordingTranslator(std::vector<std::string>& log, int32_t target, bool refuse = false)
      : mLog(log), mTarget(target), mRefuse(refuse) {}
  bool Translate(int32_t version) override {
    // An entry reads "target@version", so a translator added for 23 and called with 23 logs
    // "23@23". A step called with any other version would show up as two different numbers.
    mLog.push_back(std::to_string(mTarget) + "@" + std::to_string(version));
    // The entry is logged before the refusal, so a refused step still appears in the log, as
    // "19@19" does for the upgrade from 18 to 26.
    return !mRefuse;
  }

private:
  // Held by reference, so the tests declare the log before the path that keeps the translators.
  std::vector<std::string>& mLog;
  int32_t mTarget;
  bool mRefuse;
};

TEST(UpgradePath, SelectAndRun) {
  std::vector<std::string> log;
  TDbUpgradePath path;
  EXPECT_EQ(path.GetLastVersion(), 0);
  EXPECT_FALSE(TDbUpgradePath::IsValid(path.Select(18, 26)));
  path.AddStep(new TRecordingTranslator(log, 19, true), 19);
  for (int32_t version = 20; version <= 26; ++version) {
    path.AddStep(new TRecordingTranslator(log, version), version);
  }
  EXPECT_TRUE(path.HasSteps());
  EXPECT_EQ(path.GetLastVersion(), 26);
  // From 22 to 26 the start is 23 and four steps follow. From 26 or 30 no later step exists, so
  // the start is 0 and the empty run still succeeds. From 18 the run meets the refusing step 19
  // first and stops there.
  const struct {
    int32_t from;
    int32_t to;
    int32_t start;
    int32_t steps;
    bool runs;
    std::vector<std::string> translated;
  } cases[] = {
      {22, 26, 23, 4, true, {"23@23", "24@24", "25@25", "26@26"}},
      {26, 26, 0, 0, true, {}},
      {30, 40, 0, 0, true, {}},
      {18, 26, 19, 8, false, {"19@19"}},
      {22, 20, 23, 0, true, {}},
      {24, 25, 25, 1, true, {"25@25"}},
  };
  for (const auto& c : cases) {
    log.clear();
    const TDbSelectedUpgradePath selection = path.Select(c.from, c.to);
    EXPECT_EQ(selection.startVersion, c.start) << c.from << "->" << c.to;
    EXPECT_EQ(selection.GetStepCount(), c.steps) << c.from << "->" << c.to;
    // Validity hangs on the start version and not on the step count: 22 to 20 starts at 23 with no
    // steps, yet counts as valid.
    EXPECT_EQ(TDbUpgradePath::IsValid(selection), c.start > 0);
    EXPECT_EQ(TDbUpgradePath::Run(selection), c.runs) << c.from << "->" << c.to;
    EXPECT_EQ(log, c.translated) << c.from << "->" << c.to;
  }
}

TEST(UpgradePath, StepsAreSearchedInListOrder) {
  std::vector<std::string> log;
  TDbUpgradePath path;
  path.AddStep(new TRecordingTranslator(log, 5), 5);
  path.AddStep(new TRecordingTranslator(log, 3), 3);
  path.AddStep(new TRecordingTranslator(log, 4), 4);
  path.AddStep(new TRecordingTranslator(log, 9), 9);
  // The step for 5 stands ahead of the step for 3, so a run that begins at 3 goes on to 4, ends
  // before 9 and does not go back for 5.
  const TDbSelectedUpgradePath selection = path.Select(2, 6);
  EXPECT_EQ(selection.startVersion, 3);
  EXPECT_TRUE(TDbUpgradePath::Run(selection));
  // The translators get consecutive versions, whatever targets their steps recorded.
  EXPECT_EQ(log, (std::vector<std::string>{"3@3", "4@4"}));
}

TEST(UpgradePath, TranslatorsWithoutTheirControlThrow) {
  TDbVersionIdentityTranslator orphan(nullptr);
  EXPECT_THROW(orphan.Translate(3), TException);
  TDbVersionTranslatorRecreateDb refusing(nullptr);
  EXPECT_FALSE(refusing.Translate(3));
}

} // namespace
} // namespace kestrix
