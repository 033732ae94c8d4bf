// An application database for the tests: schema version 26 accepted from 26 to 26, with an
// upgrade path like the library's (19 recreates, 20 to 26 run recorded steps), a table `items`
// with the counter "item", and two recording components. Every hook and step is recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "database/controlsql.h"
#include "database/databasecontrol.h"
#include "database/upgradepath.h"

namespace kestrix::test {

// Gives the tests a complete application database whose life can be read afterwards as a list of
// strings. The control and its two components append to one list owned by the test, each with its
// own prefix, so a test can check which hooks ran and in what order. Two callbacks let a test act
// in the middle of schema creation or of an upgrade step. The SQL constants serve both for
// registering the statements and for finding them again.
inline constexpr TSqlStatement KInsertItemSql = "INSERT INTO items (id, name) VALUES (:id, :name)";
inline constexpr TSqlStatement KCountItemsSql = "SELECT count(*) FROM items";

using TEvents = std::vector<std::string>;

// Does nothing in its hooks but note them, for example as "A:LoadState". It keeps a reference to
// the list, which therefore has to outlive it.
class TRecordingComponent : public IDatabaseComponent {
public:
  TRecordingComponent(const char* name, TEvents& events) : mName(name), mEvents(events) {}
  void LoadState() override { Record("LoadState"); }
  void LoadAndCompleteState() override { Record("LoadAndCompleteState"); }
  void RegisterStatements() override { Record("RegisterStatements"); }
  void ResetCounters() override { Record("ResetCounters"); }
  void CreateCounters() override { Record("CreateCounters"); }
  void PopulateNewDatabase() override { Record("PopulateNewDatabase"); }
  void ClearCachedState() override { Record("ClearCachedState"); }

private:
  void Record(const char* hook) { mEvents.push_back(mName + ":" + hook); }
  std::string mName;
  TEvents& mEvents;
};

class TTestDatabase : public TDatabaseControl {
public:
  // The components are members and are handed over by address in the constructor body, when both
  // are built. A is added before B.
  TTestDatabase(bool createFlag, TEvents& events)
      : TDatabaseControl(createFlag), mEvents(events), mFirst("A", events), mSecond("B", events) {
    AddDatabaseComponent(&mFirst);
    AddDatabaseComponent(&mSecond);
  }

  // Called inside every upgrade step with its version, before the stamp.
  std::function<void(int32_t)> onStep;
  // Called when the schema is created.
  std::function<void()> onCreateSchema;

  int32_t GetSchemaVersion() const override { return 26; }
  // Accepts nothing but the current version.
  TVersionRange GetVersionRange() const override { return {26, 26}; }
  bool Upgrade(int32_t fromVersion, int32_t toVersion) override {
    Record("Upgrade " + std::to_string(fromVersion) + " " + std::to_string(toVersion));
    // The steps are added on the first call and kept for later ones; without this check a second
    // upgrade would add them all again.
    if (!mPath.HasSteps()) {
      mPath.AddStep(new TDbVersionTranslatorRecreateDb(this), 19);
      for (int32_t version = 20; version <= 26; ++version) {
        // The step function is static, so this object travels along as the context pointer and
        // comes back to SStep.
        mPath.AddStep(new TCallbackVersionTranslator(this, {this, &SStep}), version);
      }
    }
    const TDbSelectedUpgradePath selection = mPath.Select(fromVersion, toVersion);
    // A selection is run only if it is valid; otherwise the call returns false with no step taken.
    return TDbUpgradePath::IsValid(selection) && TDbUpgradePath::Run(selection);
  }
  void OnOpened() override { Record("OnOpened"); }
  void RegisterExtensions() override { Record("RegisterExtensions"); }
  void CreateSchema() override {
    Record("CreateSchema");
    Execute("CREATE TABLE items (id INTEGER, name TEXT); CREATE INDEX items_id ON items (id)");
    if (onCreateSchema) {
      // Runs after the table and its index exist, so the callback can already work with them.
      onCreateSchema();
    }
  }
  void CreateTempObjects() override { Record("CreateTempObjects"); }
  void RegisterStatements() override {
    Record("RegisterStatements");
    // Registered under the same named constant that InsertItem passes to FindStatement; a separate
    // literal with equal text doesn't compile as a key.
    RegisterStatement({"KInsertItemStmt", KInsertItemSql});
    RegisterStatement({"KCountItemsQuery", KCountItemsSql});
  }
  void LoadState() override { Record("LoadState"); }
  void LoadAndCompleteState() override { Record("LoadAndCompleteState"); }
  void CreateCounters() override {
    Record("CreateCounters");
    CreateCounter(TString("item"), 1);
  }
  void ResetCounters() override {
    Record("ResetCounters");
    // Takes the counter from the ids in items, so it can be brought back in line with rows that
    // are already there.
    ResetCounterFromTable(TString("item"), "items", "id");
  }
  void PopulateNewDatabase() override { Record("PopulateNewDatabase"); }
  void OnOpenCompleted() override { Record("OnOpenCompleted"); }

  // Inserts an item with the next id of the counter "item"; returns the id.
  int32_t InsertItem() {
    // Needs an open database in which the counter "item" exists and the statements are registered.
    const int32_t id = NextCounterValue(TString("item"));
    TScopedDbStatement insert(FindStatement(KInsertItemSql));
    insert->BindInt(":id", id).BindText(":name", TString("item"));
    insert->Execute();
    return id;
  }

private:
  static void SStep(void* context, int32_t version) {
    auto* const self = static_cast<TTestDatabase*>(context);
    // Recorded before the callback, so a step whose callback throws still appears in the list.
    self->Record("Step " + std::to_string(version));
    if (self->onStep) {
      self->onStep(version);
    }
  }
  void Record(const std::string& hook) { mEvents.push_back("control:" + hook); }

  TEvents& mEvents;
  TRecordingComponent mFirst;
  TRecordingComponent mSecond;
  TDbUpgradePath mPath;
};

} // namespace kestrix::test
