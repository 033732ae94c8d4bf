// Version translators and the upgrade path.
#include "database/upgradepath.h"

namespace kestrix {

// Selects the steps that raise a database from one version to another and runs them in order.
// Select copies a run of translators out of the recorded steps, and Run hands each one the version
// it must reach. A translator that succeeds stamps that version through its control; one that
// returns false ends the run.
bool TDbVersionTranslator::StampVersion(int32_t version) {
  TDatabaseControl* const control = mControl.Get();
  if (control == nullptr) {
    throw TException(TDatabaseControlTexts::sErrorDatabaseError, TString("Database not open"));
  }
  control->SetVersion(version);
  return true;
}

bool TCallbackVersionTranslator::Translate(int32_t version) {
  // The callback runs first, so if it throws, the old version stays stamped.
  mCallback(version);
  return StampVersion(version);
}

bool TDbVersionIdentityTranslator::Translate(int32_t version) {
  return StampVersion(version);
}

bool TDbVersionTranslatorRecreateDb::Translate(int32_t) {
  return false;
}

void TDbUpgradePath::AddStep(IVersionTranslator* translator, int32_t targetVersion) {
  mSteps.push_back({targetVersion, TPtr<IVersionTranslator>(translator)});
}

int32_t TDbUpgradePath::GetLastVersion() const {
  return mSteps.empty() ? 0 : mSteps.back().targetVersion;
}

TDbSelectedUpgradePath TDbUpgradePath::Select(int32_t fromVersion, int32_t toVersion) const {
  TDbSelectedUpgradePath selection;
  auto step = mSteps.begin();
  while (step != mSteps.end() && step->targetVersion != fromVersion + 1) {
    ++step;
  }
  if (step == mSteps.end()) {
    return selection;
  }
  selection.startVersion = fromVersion + 1;
  // With targets 2, 3 and 4, Select(2, 3) starts at 3 and stops before 4.
  for (; step != mSteps.end() && step->targetVersion <= toVersion; ++step) {
    selection.translators.push_back(step->translator);
  }
  return selection;
}

bool TDbUpgradePath::Run(const TDbSelectedUpgradePath& selection) {
  int32_t version = selection.startVersion;
  for (const TPtr<IVersionTranslator>& translator : selection.translators) {
    if (!translator->Translate(version)) {
      return false;
    }
    // Versions are counted, not read from the steps, so targets must be added in ascending order
    // without gaps.
    ++version;
  }
  return true;
}

} // namespace kestrix
