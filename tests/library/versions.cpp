// The file database's versions: files left by older versions (written by a python3 script) reach
// the current version through an upgrade path built as the library file system builds it, or are
// made anew; and the decision whether the library needs a rescan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"
#include "core/systeminfo.h"
#include "environment/appenv.h"
#include "library/filedatabase.h"
#include "library/metadatareader.h"
#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

// The library file system's upgrade path: 19 makes the file anew, 20 to 26 run the database's
// steps. Each step is recorded with the version stamped before it runs.
class UpgradingDatabase {
public:
  // The steps and the callback keep a bare pointer to this object, so it has to stay at its
  // address and outlive the Open call that uses them.
  explicit UpgradingDatabase(TPtr<TFileDatabase> db) : mDb(db) {
    mPath.AddStep(new TDbVersionTranslatorRecreateDb(db.Get()), 19);
    for (int32_t version = 20; version <= 26; ++version)
      mPath.AddStep(new TCallbackVersionTranslator(db.Get(), {this, &SStep}), version);
  }

  TDbUpgradeCallback Callback() { return {this, &SUpgrade}; }
  std::vector<std::string> steps;

private:
  static void SStep(void* context, int32_t version) {
    auto* self = static_cast<UpgradingDatabase*>(context);
    // The stamp is read before the step runs, so an entry such as "20->21" also proves that the
    // step before it had stamped its version.
    self->steps.push_back(std::to_string(self->Stamp()) + "->" + std::to_string(version));
    TFileDatabase::SUpgradeFileDb(self->mDb.Get(), version);
  }
  int32_t Stamp() {
    // A version table without a row counts as version 0.
    TFinalizingDbStatement stamp(*mDb->GetDatabase(), "SELECT version FROM version");
    int32_t stamped = 0;
    if (stamp->Step())
      stamp->GetInt(0, stamped);
    return stamped;
  }
  static bool SUpgrade(void* context, int32_t from, int32_t to) {
    auto* self = static_cast<UpgradingDatabase*>(context);
    // The upgrade first tries the selected steps. An invalid path, a step that reports failure and
    // a TException all fall through to the database's own Upgrade, whose result then decides.
    const TDbSelectedUpgradePath selection = self->mPath.Select(from, to);
    try {
      if (TDbUpgradePath::IsValid(selection) && TDbUpgradePath::Run(selection))
        return true;
    } catch (const TException&) {
    }
    return self->mDb->Upgrade(from, to);
  }

  TPtr<TFileDatabase> mDb;
  TDbUpgradePath mPath;
};

class Versions : public FileDbTest {
protected:
  // The application environment is global, and a test may have set one, so it is taken back here
  // before the next test runs.
  ~Versions() override { NAppEnv::SSetAppEnv(nullptr); }

  // Writes the file of an older version.
  void MakeFixture(int32_t version, const char* extra = "") {
    // The source directory macro is a string literal that the compiler joins with its neighbours.
    // Error output is sent to the same stream, so a failing script shows up as text where none is
    // expected.
    const std::string command = "/usr/bin/python3.11 '" KESTRIX_SOURCE_DIR
                                "/tests/library/fixtures/make_filedb.py' '" +
                                DatabasePath() + "' " + std::to_string(version) + " " +
                                std::to_string(GetPlatformId()) + " " + extra + " 2>&1";
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_EQ(CommandOutput(command), "");
  }
  // Opens "files.db" with the create flag through the upgrade path.
  TPtr<TFileDatabase> OpenUpgrading() {
    TPtr<TFileDatabase> db = new TFileDatabase(true, true);
    // This has to exist before Open, which calls back into it. It is kept in a member so that a
    // test can read the recorded steps afterwards, and another call replaces it.
    mUpgrading = std::make_unique<UpgradingDatabase>(db);
    db->Open(DatabaseFile(), mUpgrading->Callback());
    return db;
  }
  // The tables and indexes of the file as the sqlite3 program lists them.
  std::string SchemaOf(const std::string& path) {
    // The filter drops the objects SQLite makes for itself, such as sqlite_stat1, and the fixed
    // order lets two listings be compared as plain text.
    return Cli(path, "SELECT type || \" \" || name FROM sqlite_master WHERE name NOT LIKE "
                     "\"sqlite_%\" ORDER BY type, name");
  }
  // A database made from nothing serves as the model for upgraded files, so no list of tables has
  // to be kept here. It is closed before the sqlite3 program reads it.
  std::string NewSchema() {
    const std::string path = mTemp / "new.db";
    TPtr<TFileDatabase> db = new TFileDatabase(true, false);
    db->Open(TFileDesc(Folder(), TString("new.db")));
    db->Close();
    return SchemaOf(path);
  }

  std::unique_ptr<UpgradingDatabase> mUpgrading;
};

TEST_F(Versions, Version19PassesEveryStepAndEndsWithTheCurrentSchema) {
  MakeFixture(19);
  TPtr<TFileDatabase> db = OpenUpgrading();
  EXPECT_EQ(mUpgrading->steps, (std::vector<std::string>{"19->20", "20->21", "21->22", "22->23",
                                                         "23->24", "24->25", "25->26"}));
  db->Close();
  EXPECT_EQ(SchemaOf(DatabasePath()), NewSchema());
  EXPECT_EQ(Cli(DatabasePath(), "SELECT version FROM version"), "26");
  EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM counter WHERE name = \"volume\""), "0");
  // Equal minimum and maximum show that all nine files have flags 3.
  EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*), min(flags), max(flags) FROM files"), "9|3|3");
  // SchemaOf compares only types and names, so the columns, tokenizer and prefix sizes of the
  // search table are checked by its stored SQL.
  EXPECT_EQ(Cli(DatabasePath(), "SELECT sql FROM sqlite_master WHERE name = "
                                "\"search_aggregation\""),
            "CREATE VIRTUAL TABLE search_aggregation USING fts4 (sys, tags, "
            "tokenize=KestrixTokenizer, prefix=\"2,4,6\")");
}

TEST_F(Versions, StepTo22ReadsAgainTheSetClipGrooveAndPresetFilesWithoutMetadata) {
  MakeFixture(21);
  TPtr<TFileDatabase> db = OpenUpgrading();
  EXPECT_EQ(mUpgrading->steps.front(), "21->22");
  // The step sets scanner_version to 0 for the listed types. setmeta.kvs keeps 5 because it
  // already has metadata, and sound.wav because its type is not among them.
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(name || ':' || scanner_version, ' ') FROM "
                           "(SELECT * FROM files WHERE file_id >= 10 ORDER BY file_id)"),
            "set.kvs:0 setmeta.kvs:5 clip.kvc:0 groove.kgr:0 preset.kdv:0 group.kdg:0 "
            "sound.wav:5");
  EXPECT_EQ(QueryText(*db, "SELECT scanner_version FROM files WHERE file_id = 1"), "5");
}

TEST_F(Versions, LaterVersionsRunOnlyTheirSteps) {
  const struct {
    int32_t version;
    std::vector<std::string> steps;
  } cases[] = {{22, {"22->23", "23->24", "24->25", "25->26"}}, {25, {"25->26"}}};
  for (const auto& c : cases) {
    // Each round needs a fresh fixture, so the file of the round before is removed first.
    std::remove(DatabasePath().c_str());
    MakeFixture(c.version);
    TPtr<TFileDatabase> db = OpenUpgrading();
    EXPECT_EQ(mUpgrading->steps, c.steps) << c.version;
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM files"), 9) << c.version;
    // An upgrade through the steps keeps the nine files and asks for no rescan, unlike the files
    // made anew in the next test.
    EXPECT_FALSE(db->IsRescanNeeded());
    db->Close();
    EXPECT_EQ(SchemaOf(DatabasePath()), NewSchema()) << c.version;
  }
}

TEST_F(Versions, UnreachableVersionsAndFailingStepsMakeTheFileAnewAndAskForARescan) {
  // For version 25 a step exists, but a fixture without volumes makes it fail, so this case
  // reaches the fallback after a step has started. All three cases end with an empty file at
  // version 26.
  const struct {
    int32_t version;
    const char* extra;
  } cases[] = {{17, ""}, {18, ""}, {25, "--no-volumes"}};
  for (const auto& c : cases) {
    std::remove(DatabasePath().c_str());
    MakeFixture(c.version, c.extra);
    TPtr<TFileDatabase> db = OpenUpgrading();
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM files"), 0) << c.version;
    EXPECT_EQ(QueryInt(*db, "SELECT version FROM version"), 26) << c.version;
    EXPECT_TRUE(db->IsRescanNeeded()) << c.version;
  }
}

// A reader of wave files at a version the test chooses.
class TWaveReader final : public TMetadataReader {
public:
  explicit TWaveReader(int32_t version) : mVersion(version) {}
  int32_t GetVersion() override { return mVersion; }
  // Nothing is read because the rescan decision depends on the reader's version alone.
  void Read(TMetadataReadResult&, const TFileDesc&) override {}

private:
  int32_t mVersion;
};

// An application environment that only tells whether the preferences were there already.
class TTestAppEnv final : public NAppEnv::TBaseAppEnv {
public:
  TString GetPreviousVersionText() const override { return TString(); }
  bool FindOlderPreferencesDirectory(const TString&, const TString&, TDirectory&,
                                     TString*) const override {
    return false;
  }
  TDirectory GetPreferencesDirectory() const override { return TDirectory(); }
  TDirectory GetUserAppDirectory() const override { return TDirectory(); }
  TDirectory GetCacheDirectory() const override { return TDirectory(); }
  TDirectory GetUserDocumentsDirectory(bool) const override { return TDirectory(); }
  TDirectory GetDatabaseDirectory() const override { return TDirectory(); }
  TDirectory GetApplicationSupportDirectory() const override { return TDirectory(); }
  TString GetUserName() override { return TString(); }
  TDirectory GetTempDirectory() const override { return TDirectory(); }
  TDirectory GetAlternateTempDirectory() const override { return TDirectory(); }
};

// The fixture already has the current version, so no upgrade takes part in these tests. What
// varies is the registered reader, the root folder, the preferences and the option.
class Rescan : public Versions {
protected:
  Rescan() {
    mWave = SFileTypeIndex(FourCharCode("wav-"));
    MakeFixture(26, "--no-volumes");
  }
  // The reader registry and the options are shared by the whole process, so whatever a test
  // registered must be removed here or it would change later tests.
  ~Rescan() override {
    ClearMetadataReaderRegistry();
    TOptionRegistry::SRemoveOption("_CheckForRescanOnStart");
  }
  // The fixture's library folder becomes a root, so its files are below a root.
  TPtr<TFileDatabase> OpenWithRoot() {
    TPtr<TFileDatabase> db = OpenOnDisk();
    // OR IGNORE matters because a test may open the same file several times, and the row is there
    // from the second time on.
    db->Execute("INSERT OR IGNORE INTO places (file_id, folder_kind) VALUES (1, 4)");
    return db;
  }
  void SetHadPreferences() {
    TPtr<TTestAppEnv> environment = new TTestAppEnv;
    environment->SetPreferencesOrigin(2, 0, TString());
    NAppEnv::SSetAppEnv(environment);
  }
  int32_t mWave = 0;
};

TEST_F(Rescan, StoredScannerVersionsAreCheckedOncePerRun) {
  // The fixture's wave file was scanned at version 5. A reader at 5 or at 0 asks for nothing, and
  // only the newer 6 makes a rescan necessary.
  const struct {
    int32_t readerVersion;
    bool needed;
  } cases[] = {{5, false}, {0, false}, {6, true}};
  for (const auto& c : cases) {
    RegisterMetadataReader(new TWaveReader(c.readerVersion), mWave);
    TPtr<TFileDatabase> db = OpenWithRoot();
    EXPECT_EQ(db->IsRescanNeeded(), c.needed) << c.readerVersion;
    // The replacement is one version higher, so after 5 comes 6, which would ask for a rescan if
    // it were checked. The unchanged answer shows that the database keeps its first one.
    RegisterMetadataReader(new TWaveReader(c.readerVersion + 1), mWave);
    EXPECT_EQ(db->IsRescanNeeded(), c.needed) << c.readerVersion;
  }
}

TEST_F(Rescan, FilesOutsideTheRootsAreNotChecked) {
  RegisterMetadataReader(new TWaveReader(6), mWave);
  // The reader is newer than the stored version, but without the places row no file lies below a
  // root.
  EXPECT_FALSE(OpenOnDisk()->IsRescanNeeded());
}

TEST_F(Rescan, FoundPreferencesCheckOnlyWithTheDeveloperOption) {
  RegisterMetadataReader(new TWaveReader(6), mWave);
  SetHadPreferences();
  EXPECT_FALSE(OpenWithRoot()->IsRescanNeeded());
  // The option turns the check on even with the value "0". The database is opened anew because an
  // answer, once given, is kept.
  TOptionRegistry::SSetOption(TOption("_CheckForRescanOnStart", "0"));
  EXPECT_TRUE(OpenWithRoot()->IsRescanNeeded());
}

TEST_F(Rescan, ShutdownCleanupRunsOnlyWithoutTheCreateFlag) {
  {
    TPtr<TFileDatabase> db = OpenOnDisk();
    db->Execute("INSERT INTO search_aggregation (sys, tags) VALUES ('orphan', '')");
    db->Execute("INSERT INTO metadata_values (id, value) VALUES (50, 'unused')");
    db->CleanupOnShutdown();
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM search_aggregation"), 1);
    // The two values are the unused one added above and the fixture's own "Set With Name".
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM metadata_values"), 2);
  }
  // The first argument is the create flag, now off. The first database was released at the end of
  // the block, so this one opens the file with the leftovers still in it.
  TPtr<TFileDatabase> db = new TFileDatabase(false, true);
  db->Open(DatabaseFile());
  db->CleanupOnShutdown();
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM search_aggregation"), 0);
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(value) FROM metadata_values"), "Set With Name");
  // sqlite_stat1 holds the statistics of ANALYZE, so rows in it show that they are there after the
  // shutdown cleanup.
  EXPECT_GT(QueryInt(*db, "SELECT count(*) FROM sqlite_stat1"), 0);
}

} // namespace
} // namespace kestrix::test
