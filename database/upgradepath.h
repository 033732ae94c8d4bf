// The upgrade path of an application database: an ordered list of steps, each bringing the
// database one version higher through a version translator. When the control finds a stored
// version below its range, the owner selects the steps from that version towards the target and
// runs them; each step stamps its version, and a translator may refuse, which makes the control
// recreate the database.
//
//   TDbUpgradePath path;
//   path.AddStep(new TDbVersionTranslatorRecreateDb(control), 19);
//   path.AddStep(new TCallbackVersionTranslator(control, {this, &SRunScript20}), 20);
//   const TDbSelectedUpgradePath steps = path.Select(stored, target);
//   bool upgraded = path.IsValid(steps) && path.Run(steps);
//
// Translators refer to their control weakly. Thread-safety: the thread of the control.
#pragma once

#include <cstdint>
#include <vector>

#include "core/callback.h"
#include "core/object.h"
#include "core/ptr.h"
#include "database/databasecontrol.h"

namespace kestrix {

// Brings the database to one version; true on success. Counted.
class IVersionTranslator : public TForgetable {
public:
  virtual bool Translate(int32_t version) = 0;
};

// A translator working on a control.
class TDbVersionTranslator : public IVersionTranslator {
public:
  explicit TDbVersionTranslator(TDatabaseControl* control) : mControl(control) {}
  // Writes the version into the control's stamp; true. Throws when the control has gone.
  virtual bool StampVersion(int32_t version);

protected:
  TWeakPtr<TDatabaseControl> mControl;
};

// What a callback step runs.
using TDbStepCallback = TCallback<void(int32_t version)>;

// Runs the callback, then stamps the version.
class TCallbackVersionTranslator : public TDbVersionTranslator {
public:
  TCallbackVersionTranslator(TDatabaseControl* control, TDbStepCallback callback)
      : TDbVersionTranslator(control), mCallback(callback) {}
  bool Translate(int32_t version) override;

private:
  TDbStepCallback mCallback;
};

// A version that needs no change: only stamps it.
class TDbVersionIdentityTranslator : public TDbVersionTranslator {
public:
  using TDbVersionTranslator::TDbVersionTranslator;
  bool Translate(int32_t version) override;
};

// A version that cannot be reached by upgrading: refuses, so the database is made anew.
class TDbVersionTranslatorRecreateDb : public TDbVersionTranslator {
public:
  using TDbVersionTranslator::TDbVersionTranslator;
  bool Translate(int32_t version) override;
};

struct TDbUpgradeStep {
  int32_t targetVersion;
  TPtr<IVersionTranslator> translator;
};

// The translators chosen for one upgrade; startVersion 0 when no path was found.
struct TDbSelectedUpgradePath {
  std::vector<TPtr<IVersionTranslator>> translators;
  int32_t startVersion = 0;

  int32_t GetStepCount() const { return static_cast<int32_t>(translators.size()); }
};

class TDbUpgradePath {
public:
  void AddStep(IVersionTranslator* translator, int32_t targetVersion);
  bool HasSteps() const { return !mSteps.empty(); }
  // The target of the last step; 0 for an empty path.
  int32_t GetLastVersion() const;
  // From the first step (in list order) targeting fromVersion + 1, every step up to toVersion.
  TDbSelectedUpgradePath Select(int32_t fromVersion, int32_t toVersion) const;
  static bool IsValid(const TDbSelectedUpgradePath& selection) {
    return selection.startVersion > 0;
  }
  // Runs the selected translators with consecutive versions from startVersion; false when one
  // refuses.
  static bool Run(const TDbSelectedUpgradePath& selection);

private:
  std::vector<TDbUpgradeStep> mSteps;
};

} // namespace kestrix
