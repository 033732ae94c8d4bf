// The schema check at start-up: in the installed helper `documents_probe` (batch mode: the log
// line and exit code 1; outside it: the fatal error; an equal schema's change count carried by the
// next XML save), and in this process with an interaction that returns (a changed schema
// rewritten with its change count raised, a missing one written without it) and the reading of
// every schema file of a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "documents/classdata.h"
#include "documents/installation.h"
#include "documents/model.h"
#include "documents/schema.h"
#include "documents/schemacheck.h"
#include "environment/resourcemanager.h"
#include "tests/documents/probelayout.h"
#include "tests/environment/streamtest.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Writes schema files into temporary folders and checks how the start-up check and the rewriter
// react to them. One test runs the helper program in a fresh layout per case and judges its
// output, log and saved XML; the others run the rewriter or the folder check in this process. The
// in-process tests share the process-wide current schema and one Resources folder, so the fixture
// resets the schema's two counts and empties the Schema subfolder before each test. Message boxes
// are replaced by a recording callback or by interaction objects that note what they were told.
TFileDesc FileAt(const std::string& path) {
  return TFileDesc::SFromPath(TString::FromUtf8StdString(path));
}

// The current schema written as the file at the path with the change count.
void WriteCurrentSchema(const std::string& path, int32_t changeCount) {
  // SCurrent hands out the one shared schema, so both counts set here stay on it after the file is
  // written, until SetUp puts them back to unknown.
  ASchema* const schema = ASchema::SCurrent();
  schema->SetTranslatorCount(0);
  schema->SetChangeCount(changeCount);
  schema->WriteFile(FileAt(path));
}

class SchemaCheck : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The version 1.0 given here is the front part of the current version name, asserted below to
    // be 1.0_0, after which the current schema file is named.
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    AInstallationConfigData::sClassData.MarkInSchema();
    TClassData::SInitAllClasses();
    sResources = new test::TempFolder;
    // SLoad reads through the default resource manager, so it finds what the tests wrote into the
    // Schema subfolder of this folder.
    AResourceManager::SSetDefault(new AFileBasedResourceManager(test::FolderOf(*sResources)));
  }
  static void TearDownTestSuite() {
    delete sResources;
    sResources = nullptr;
  }
  void SetUp() override {
    // create_directory keeps the contents of an existing folder, so the old one has to go first.
    // On the first run there is nothing to remove, which remove_all doesn't treat as an error.
    std::filesystem::remove_all(*sResources / "Schema");
    std::filesystem::create_directory(*sResources / "Schema");
    // Without this, counts left on the shared schema by WriteCurrentSchema or by a rewriter run
    // would carry into the next test.
    ASchema::SCurrent()->SetTranslatorCount(KSchemaCountUnknown);
    ASchema::SCurrent()->SetChangeCount(KSchemaCountUnknown);
  }

  static std::string SchemaPath(const std::string& name) {
    return *sResources / ("Schema/" + name);
  }

  // googletest makes a new fixture object for each test, so the folder is held statically: made
  // once in SetUpTestSuite and deleted in TearDownTestSuite.
  static test::TempFolder* sResources;
};
test::TempFolder* SchemaCheck::sResources = nullptr;

// Each row states which files exist before the helper starts, and the helper's combined output and
// exit code afterwards. The damaged row has a matching current file too, so its failure comes from
// the 0.9_3 file alone: one unreadable file of another version is enough to end the process.
TEST_F(SchemaCheck, InBatchModeAFaultyOrMissingSchemaEndsTheProcessWithALogLine) {
  const struct {
    const char* name;
    bool schemaFolder;
    bool currentFile;
    bool damagedFile;
    const char* mode;
    const char* logLine; // null: the check goes through
    const char* output;
  } cases[] = {
      {"no schema folder", false, false, false, "batch",
       "Schema: Schema error: Current schema not found", "exit 1"},
      {"no current file", true, false, false, "batch",
       "Schema: Schema error: Current schema not found", "exit 1"},
      {"a damaged file of another version", true, true, true, "batch",
       "Schema: Schema error: Current schema corrupt", "exit 1"},
      {"equal", true, true, false, "batch", nullptr, "saved\nexit 0"},
      {"no current file outside batch mode", true, false, false, "fatal",
       "Exception: Fatal Error: Current schema not found", "box Kestrix Updater\nexit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout per case keeps the logs, schema files and saved document of one case out of the
    // next.
    test::ProbeLayout layout;
    const std::string schemaFile = layout / "App/Resources/Schema/1.0_0.txt";
    if (c.schemaFolder) {
      std::filesystem::create_directory(layout / "App/Resources/Schema");
    }
    if (c.currentFile) {
      // The file comes from this process's schema but is compared with the helper's, so the equal
      // case holds only while both programs have the same classes in their schemas.
      WriteCurrentSchema(schemaFile, 2);
    }
    if (c.damagedFile) {
      // The root tag is never closed, so the text isn't well-formed XML.
      ASSERT_TRUE(test::WriteFile(layout / "App/Resources/Schema/0.9_3.txt", "<KestrixSchema"));
    }
    // Read before the helper runs, so that the equal case can show the file unchanged byte for
    // byte.
    const std::string stored = test::ReadFile(schemaFile);
    ASSERT_EQ(platform::MakeFolder(layout / "logs"), 0);
    const std::string saved = layout / "saved.xml";
    EXPECT_EQ(layout.Run({"schemacheck", c.mode, layout / "logs", saved}), c.output);
    const std::string log = test::ReadFile(layout / "logs/Log.txt");
    if (c.logLine == nullptr) {
      // Nothing written, and the next save carries the stored change count.
      EXPECT_EQ(test::ReadFile(schemaFile), stored);
      EXPECT_NE(test::ReadFile(saved).find(" SchemaChangeCount=\"2\" "), std::string::npos);
      EXPECT_EQ(log.find("Schema error"), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    // The process has to end before the helper reaches its save.
    EXPECT_FALSE(std::filesystem::exists(saved));
    // Bites only in the two rows with a folder but no current file: there the helper must not
    // write the missing schema itself.
    EXPECT_FALSE(c.schemaFolder && !c.currentFile && std::filesystem::exists(schemaFile));
  }
}

// The rewriter on the Resources of this test.
class TTestRewriter final : public ASchema::TRewriter {
public:
  TTestRewriter(const TInterfaceRef<ASchema::IRewriterUserInteraction>& interaction,
                const std::string& folder)
      : TRewriter(*ASchema::SCurrent(), ASchema::SCurrentVersionName(), interaction),
        mFolder(folder) {}
  TDirectory GetSchemaFolder() override {
    return TDirectory(TString::FromUtf8StdString(mFolder + "/"));
  }

private:
  std::string mFolder;
};

struct TBox {
  int32_t kind;
  std::string text;
};
// The message box callback is a plain function and can't carry state, so its records go to this
// shared list. Whoever reads it clears it before the run.
std::vector<TBox>& Boxes() {
  static std::vector<TBox> boxes;
  return boxes;
}
// Answers 0 to every box without showing one; the rewriter then carries on and writes the file, as
// the next test expects.
int32_t RecordBox(int32_t kind, const TString&, const TString& text, const char*, int32_t, bool) {
  Boxes().push_back({kind, text.ToUtf8StdString()});
  return 0;
}

std::string Localized(const char* text) {
  return TLocalizedText(text).GetText().ToUtf8StdString();
}

// Covers both reasons for writing. A stored schema that differs with change count 4 is replaced by
// one with 4 + 1 = 5; a missing schema is written with count 0.
TEST_F(SchemaCheck, AnInteractionThatReturnsLetsTheSchemaBeWritten) {
  const std::string file = SchemaPath("1.0_0.txt");
  ASSERT_EQ(ASchema::SCurrentVersionName(), TString("1.0_0"));
  const struct {
    bool stored;
    int32_t kind;
    std::string box;
    int32_t changeCount;
  } cases[] = {
      {true, 3,
       Localized("Current schema has changed. Consider whether you need a document "
                 "translator!\n\nOverwrite current schema? (Click ``No'' to exit.)"),
       5},
      {false, 0,
       Localized("No schema for current version.\n\nI'll write one now (1.0_0); don't forget to "
                 "add it to git and commit it."),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // googletest calls SetUp once per test, not per case. Without this call the file written by
    // the first case would still be there, and the second couldn't meet a missing schema.
    SetUp();
    if (c.stored) {
      // The stored schema has a class more than the current one, and the change count 4.
      TPtr<ASchema> older(new ASchema(0, 4));
      for (const TPtr<ACompoundModel>& model : ASchema::SCurrent()->GetClasses()) {
        older->AddClass(model.Get());
      }
      // This extra class is the only difference in content from the current schema, and so what
      // makes the rewriter report a change.
      older->AddClass(new ACompoundModel(TClassId("Gone"), TString(), KKindCompound));
      older->WriteFile(FileAt(file));
    }
    // The list outlives the case, and the size check below expects exactly one box from this run.
    Boxes().clear();
    const TMessageBoxCallback saved = GetMessageBoxCallback();
    SetMessageBoxCallback(&RecordBox);
    TTestRewriter(new ASchema::TRewriterUserInteraction_AskUser, *sResources / "Schema").Run(0);
    // The callback is process-wide. It is put back before the assertions, because a failing ASSERT
    // leaves the test at once and would skip the restore.
    SetMessageBoxCallback(saved);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].kind, c.kind);
    // Only the beginning is compared, so the box may go on with further text.
    EXPECT_EQ(Boxes()[0].text.substr(0, c.box.size()), c.box);
    EXPECT_EQ(ASchema::SCurrent()->GetChangeCount(), c.changeCount);
    EXPECT_EQ(ASchema::SCurrent()->GetTranslatorCount(), 0);
    // SLoad reads the disk each time. SFind remembers its result by version name, and both cases
    // use the same name.
    const TPtr<ASchema> written = ASchema::SLoad(TString("1.0_0"));
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written == *ASchema::SCurrent());
    EXPECT_EQ(written->GetChangeCount(), c.changeCount);
    // A count of 0 leaves the attribute out of the file; 5 must put it in.
    EXPECT_EQ(test::ReadFile(file).find("ChangeCount") != std::string::npos, c.changeCount > 0);
  }
}

TEST_F(SchemaCheck, AnUnreadableStoredSchemaIsReportedAndLeavesTheCountsUnknown) {
  ASSERT_TRUE(test::WriteFile(SchemaPath("1.0_0.txt"), "not a schema"));
  // EXPECT_EXIT runs the block in a child process, so neither the exit nor the replaced callback
  // reaches this one. Though RecordBox returns here as well, a corrupt schema still ends the
  // process with code 1; the empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        SetMessageBoxCallback(&RecordBox);
        TTestRewriter(new ASchema::TRewriterUserInteraction_AskUser, *sResources / "Schema").Run(0);
      },
      testing::ExitedWithCode(1), "");
  // An interaction that returns: the counts stay unknown and nothing is written.
  class TReturning final : public TForgetable, public ASchema::IRewriterUserInteraction {
  public:
    void SchemaChanged() override { ADD_FAILURE(); }
    void SchemaCorrupt(const TString& name) override { mCorrupt = name.ToUtf8StdString(); }
    void SchemaNotFound(const TString&) override { ADD_FAILURE(); }
    std::string mCorrupt;
  };
  // Held here because the rewriter is a temporary that is gone when Run's statement ends, while
  // mCorrupt is read afterwards.
  TPtr<TReturning> returning(new TReturning);
  TTestRewriter(returning.Get(), *sResources / "Schema").Run(0);
  // The rewriter reports the version name without extension, whereas the folder check in the next
  // test reports the file name.
  EXPECT_EQ(returning->mCorrupt, "1.0_0");
  EXPECT_EQ(ASchema::SCurrent()->GetChangeCount(), KSchemaCountUnknown);
  EXPECT_EQ(test::ReadFile(SchemaPath("1.0_0.txt")), "not a schema");
}

// Of the three files just one may be reported: the current schema is readable, and notes.bin is
// passed over for its extension although its text is no schema.
TEST_F(SchemaCheck, EverySchemaFileOfTheFolderIsRead) {
  WriteCurrentSchema(SchemaPath("1.0_0.txt"), 0);
  // Well-formed XML, but with format version 3, where the files written today carry version 4.
  ASSERT_TRUE(test::WriteFile(SchemaPath("0.9_3.txt"), "<KestrixSchema Version=\"3\" />"));
  ASSERT_TRUE(test::WriteFile(SchemaPath("notes.bin"), "not a schema file"));
  class TRecording final : public TForgetable, public ASchema::IRewriterUserInteraction {
  public:
    void SchemaChanged() override { ADD_FAILURE(); }
    void SchemaCorrupt(const TString& name) override { mNames.push_back(name.ToUtf8StdString()); }
    void SchemaNotFound(const TString&) override { ADD_FAILURE(); }
    std::vector<std::string> mNames;
  };
  TRecording recording;
  ASchema::SCheckSchemaFiles(TDirectory(TString::FromUtf8StdString(*sResources / "Schema/")),
                             recording);
  // Comparing the whole list also rules out a second report for the same file.
  EXPECT_EQ(recording.mNames, std::vector<std::string>{"0.9_3.txt"});
}

} // namespace
} // namespace kestrix
