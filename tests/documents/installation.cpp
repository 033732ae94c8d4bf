// The installation record: "Installation.cfg" beside a program in every document form, damaged
// and missing, read by the program itself (the helper `documents_probe` in an installed layout),
// with the record that stands in for the release kinds, as the web links carry it; the variant
// table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/appinfo.h"
#include "documents/classdata.h"
#include "documents/installation.h"
#include "documents/schema.h"
#include "environment/directory.h"
#include "tests/documents/corpus.h"
#include "tests/documents/probelayout.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

class Installation : public testing::Test {
protected:
  static void SetUpTestSuite() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    AInstallationConfigData::sClassData.MarkInSchema();
    TClassData::SInitAllClasses();
    sCorpus = new test::TempFolder;
    ASSERT_EQ(test::RunCorpusScript(sCorpus->Path()), 0);
  }
  static void TearDownTestSuite() {
    delete sCorpus;
    sCorpus = nullptr;
  }

  static test::TempFolder* sCorpus;
};
test::TempFolder* Installation::sCorpus = nullptr;

TEST_F(Installation, IsReadFromBesideTheProgramInEveryForm) {
  const struct {
    const char* fixture; // of the corpus folder "installation"; null: no file
    int32_t releaseKind;
    const char* description;
    int32_t code;
    const char* variant;
    const char* medium;
    const char* version;
  } cases[] = {
      {"binary", 1, "[Variant=Tolma, InstallationMedium=DVD]", 4, "Tolma", "DVD", "3.1"},
      {"gzip", 1, "[Variant=Vela, InstallationMedium=Download]", 1, "Vela", "Download", "2.0"},
      // A variant outside the table is kept as stored; medium 3 has no name.
      {"text", 1, "[Variant=Zeta, InstallationMedium=]", 0, "Unknown", "", "n/a"},
      {"xml", 1, "[Variant=Trial, InstallationMedium=DVD]", 5, "Trial", "DVD", "0.9 & beta"},
      // A damaged record is replaced by the default; the log line before it says why.
      {"corrupt", 5, "[Variant=Beta, InstallationMedium=Download]", 6, "Beta", "Download", "n/a"},
      {nullptr, 5, "[Variant=Beta, InstallationMedium=Download]", 6, "Beta", "Download", "n/a"},
      {nullptr, 0, "[Variant=Unknown, InstallationMedium=Download]", 0, "Unknown", "Download",
       "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture == nullptr ? "missing" : c.fixture);
    test::ProbeLayout layout;
    // The XML form is read through the schema file of its version.
    std::filesystem::create_directory(layout / "App/Resources/Schema");
    ASchema* const schema = ASchema::SCurrent();
    schema->SetTranslatorCount(0);
    schema->SetChangeCount(0);
    schema->WriteFile(TFileDesc::SFromPath(
        TString::FromUtf8StdString(layout / "App/Resources/Schema/1.0_0.txt")));
    if (c.fixture != nullptr) {
      std::filesystem::copy_file(*sCorpus / (std::string("installation/") + c.fixture),
                                 layout / "App/Program/Installation.cfg");
    }
    const std::string reason = c.fixture != nullptr && std::string(c.fixture) == "corrupt"
                                   ? "log Installation.cfg not read: The document \xE2\x80\x9C" +
                                         (layout / "App/Program/Installation.cfg") +
                                         "\xE2\x80\x9D is corrupt: "
                                   : "";
    const std::string expected = std::string("log ") + c.description + "\ncode " +
                                 std::to_string(c.code) + "\nvariant " + c.variant + "\nmedium " +
                                 c.medium + "\nversion " + c.version + "\ndescription " +
                                 c.description + "\nsame 1\n";
    // The same with and without the class initialisation, which the updater's road never runs.
    for (const bool bare : {false, true}) {
      SCOPED_TRACE(bare ? "classes not initialised" : "classes initialised");
      std::string output = bare
                               ? layout.Run({"installation", std::to_string(c.releaseKind), "bare"})
                               : layout.Run({"installation", std::to_string(c.releaseKind)});
      if (!reason.empty()) {
        ASSERT_EQ(output.substr(0, reason.size()), reason) << output;
        output.erase(0, output.find('\n') + 1);
      }
      EXPECT_EQ(output.substr(0, expected.size()), expected);
      // The web links carry the variant's table name and the medium name as their last
      // parameters.
      const std::string link = std::string("&InstallationVariant=") + c.variant +
                               "&InstallationMedium=" + c.medium + "\nexit 0";
      EXPECT_TRUE(output.starts_with(expected + "link http://") && output.ends_with(link))
          << output;
    }
  }
}

TEST_F(Installation, VariantTable) {
  const struct {
    int32_t code;
    const char* name;
  } names[] = {{0, "Unknown"},
               {3, "Medra"},
               {6, "Beta"},
               {7, "Out of range variant code"},
               {-1, "Out of range variant code"}};
  for (const auto& n : names) {
    EXPECT_EQ(AInstallationConfigData::SVariantName(n.code), TString(n.name)) << n.code;
  }
  EXPECT_EQ(AInstallationConfigData::SVariantCode(TString("Orvo")), 2);
  EXPECT_EQ(AInstallationConfigData::SVariantCode(TString("orvo")), 0);
  EXPECT_FALSE(AInstallationConfigData::SCreateForVariant(TString("Unknown")));
  EXPECT_FALSE(AInstallationConfigData::SCreateForVariant(TString("Zeta")));
  const TPtr<AInstallationConfigData> trial =
      AInstallationConfigData::SCreateForVariant(TString("Trial"));
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->GetDescription(), TString("[Variant=Trial, InstallationMedium=Download]"));
  EXPECT_EQ(trial->GetInstallTimeVersion(), TString("n/a"));
  // A new record has the constructor's defaults.
  const TPtr<ACompound> made = ACompound::SNewInstanceOf(AInstallationConfigData::sClassData);
  ASSERT_TRUE(made);
  EXPECT_EQ(static_cast<AInstallationConfigData&>(*made).GetVariantName(), TString("Medra"));
}

} // namespace
} // namespace kestrix
