// Schema files: written and read back equal (accepted by xmllint), the reader's error table,
// the version names, the highest translator count of a version, a missing schema looked up once,
// and version names that could leave the "Schema" folder refused before the disk is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/appinfo.h"
#include "core/ptr.h"
#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/schema.h"
#include "documents/schemafile.h"
#include "environment/file.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// The Resources folder of this test program with its "Schema" folder; the default resource
// manager points at it before the schema resources are first made.
const test::TempFolder& Resources() {
  // Function statics are initialised once, in this order, on the first call. The folder has to
  // come first because the initialiser of the next static uses it; it then lasts until the program
  // ends, shared by the tests that use it.
  static test::TempFolder folder;
  static const bool made = [] {
    std::filesystem::create_directory(folder / "Schema");
    AResourceManager::SSetDefault(
        new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(folder.Path() + "/"))));
    // The value means nothing; it only gives the static something to be initialised with, which
    // makes the lambda run exactly once.
    return true;
  }();
  // Marks the variable as used, which avoids a compiler warning.
  static_cast<void>(made);
  return folder;
}

std::string SchemaPath(const std::string& name) {
  // Going through Resources() means that asking for a path is enough to create the folder and set
  // the resource manager.
  return Resources() / ("Schema/" + name);
}

TFileDesc FileAt(const std::string& path) {
  return TFileDesc::SFromPath(TString::FromUtf8StdString(path));
}

TPtr<AStreamDevice> OpenForReading(const std::string& path) {
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(FileAt(path));
  file->Open(AStreamDevice::KRead);
  // The result takes its own hold on the device before the local pointer lets go, so the caller
  // gets it still open.
  return TPtr<AStreamDevice>(file.Get());
}

void PutFile(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends as given, and an existing file is replaced. The temporary stream
  // is closed at the end of the statement, so the text can be read back as soon as the function
  // returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Builds one class that exercises the variations of the format and one without members. The
// variations are an external name differing from the internal one, an indexed array member, an
// array translator and a member of the class's own type. The translator count is 31 throughout;
// only the change count varies.
TPtr<ASchema> SampleSchema(int32_t changeCount) {
  TPtr<ASchema> schema = new ASchema(31, changeCount);
  TPtr<ACompoundModel> item = new ACompoundModel(TClassId("Item"), TString("It"), KKindCompound);
  item->AppendMember(new AComponentModel(TString("Size"), TString(), TClassId::SInt(), TClassId(),
                                         KTypeCodeRegistered));
  item->AppendMember(new AComponentModel(TString("Label"), TString("Tag"), TClassId::SString(),
                                         TClassId(), KTypeCodeRegistered));
  // Square brackets aren't allowed in XML names, so the index moves behind a dot: Values[3] is
  // written as the element Values.3.
  item->AppendMember(new AComponentModel(TString("Values[3]"), TString(), TClassId::SArray16(),
                                         TClassId("Packed"), KTypeCodeArrayWithTranslator));
  // The member refers to its own class by id alone, so the class needn't be in the schema yet.
  item->AppendMember(new AComponentModel(TString("Next"), TString(), TClassId("Item"), TClassId(),
                                         KTypeCodeRegistered));
  schema->AddClass(item.Get());
  schema->AddClass(new ACompoundModel(TClassId("Empty"), TString(), KKindCompound));
  return schema;
}

// Checks the writer against exact bytes and an independent XML parser first, then feeds the file
// to the reader. A mistake made the same way in writer and reader would pass the round trip but
// not the first two checks.
TEST(SchemaFile, WrittenSchemasReadBackEqual) {
  // The count 0 must leave the ChangeCount attribute out and still read back as 0; the count 3
  // must be written.
  for (const int32_t changeCount : {0, 3}) {
    SCOPED_TRACE(changeCount);
    test::TempFolder folder;
    TPtr<ASchema> schema = SampleSchema(changeCount);
    schema->WriteFile(test::FileIn(folder, "10.1_31.txt"));
    // Elements take the external name where there is one, with the internal name added as an
    // attribute: Item appears as It with InternalName="Item". Size has no external name and so
    // needs no such attribute.
    const std::string expected =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                    "<KestrixSchema Version=\"4\" TranslatorCount=\"31\"") +
        (changeCount > 0 ? " ChangeCount=\"3\"" : "") +
        ">\r\n"
        "\t<It InternalName=\"Item\">\r\n"
        "\t\t<Size Class=\"Int\" Type=\"-4\" />\r\n"
        "\t\t<Tag Class=\"String\" Type=\"-4\" InternalName=\"Label\" />\r\n"
        "\t\t<Values.3 Class=\"Array16\" Type=\"-3\" ArrayTranslator=\"Packed\" />\r\n"
        "\t\t<Next Class=\"Item\" Type=\"-4\" />\r\n"
        "\t</It>\r\n"
        "\t<Empty />\r\n"
        "</KestrixSchema>\r\n";
    EXPECT_EQ(test::ReadFile(folder / "10.1_31.txt"), expected);
    EXPECT_EQ(test::RunProgram({"/usr/bin/xmllint", "--noout", folder / "10.1_31.txt"}), 0);
    // The file seeds the schema reader's fuzz target (scripts/fuzz reads the build tree's seeds).
    const std::filesystem::path seeds =
        std::filesystem::path(KESTRIX_TEST_BIN_DIR) / "fuzz-seeds/xmlschema";
    std::filesystem::create_directories(seeds);
    // The seeds folder lies in the build tree and outlives the run, so without overwrite_existing
    // the copy would fail the second time.
    std::filesystem::copy_file(folder / "10.1_31.txt",
                               seeds / ("schema" + std::to_string(changeCount) + ".txt"),
                               std::filesystem::copy_options::overwrite_existing);

    TPtr<AStreamDevice> device = OpenForReading(folder / "10.1_31.txt");
    TPtr<ASchema> back = ASchema::SReadFile(device.Get());
    EXPECT_TRUE(*back == *schema);
    EXPECT_EQ(back->GetTranslatorCount(), 31);
    EXPECT_EQ(back->GetChangeCount(), changeCount);
    ASSERT_NE(back->FindClassByElementName(TString("It")), nullptr);
    // FindClass goes by the internal name and FindClassByElementName by the element's; both must
    // lead to the same object.
    EXPECT_EQ(back->FindClass(TString("Item")), back->FindClassByElementName(TString("It")));
    // A class written without InternalName gets no external name on reading, rather than a copy of
    // its element name.
    EXPECT_EQ(back->FindClass(TString("Empty"))->GetExternalName(), TString());
    EXPECT_EQ(back->FindClass(TString("Item"))->FindMember(TString("Size"))->GetClass().GetId(),
              KTypeInt);
  }
}

// Each row is a whole file with one fault, and the reader must throw with the detail that belongs
// to it. The rows go from the root element and its counts to classes, members, nesting and
// character data.
TEST(SchemaFile, DamagedFilesEndInTheCorruptDocumentError) {
  const std::string head = "<?xml version=\"1.0\"?>\n";
  // Leaves the root element open, so a row adds its content and, unless the missing end is the
  // point, the closing tag.
  const std::string root = "<KestrixSchema Version=\"4\" TranslatorCount=\"1\">";
  // The counts are tried outside their range: -1 is negative, 99999999999 exceeds the int32
  // maximum of 2147483647, and a zero followed by 63 ones makes a value of 64 characters. Among
  // the member types, 1 and -5 are refused outright, while -3 is accepted as a type but then
  // requires an ArrayTranslator.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "no element found (at line 1, column 0)"},
      {head + "<Schema/>", "Expected `KestrixSchema' root node, got `Schema' instead"},
      {head + "<KestrixSchema/>", "Missing `Version' attribute"},
      {head + "<KestrixSchema Version=\"3\" TranslatorCount=\"1\"/>", "Unsupported schema version"},
      {head + "<KestrixSchema Version=\"4\" ChangeCount=\"1\"/>",
       "Missing `TranslatorCount' attribute"},
      {head + "<KestrixSchema Version=\"4\" TranslatorCount=\"-1\"/>",
       "Invalid `TranslatorCount' value"},
      {head + "<KestrixSchema Version=\"4\" TranslatorCount=\"99999999999\"/>",
       "Invalid `TranslatorCount' value"},
      {head + "<KestrixSchema Version=\"4\" TranslatorCount=\"0" + std::string(63, '1') + "\"/>",
       "Invalid `TranslatorCount' value"},
      {head + "<KestrixSchema Version=\"4\" TranslatorCount=\"1\" Other=\"1\"/>",
       "Unknown attribute Other"},
      {head + "<KestrixSchema Version=\"4\" TranslatorCount=\"1\" ChangeCount=\"x\"/>",
       "Invalid `ChangeCount' value"},
      {head + root + "<C><M Type=\"-4\"/></C></KestrixSchema>", "Missing `Class' attribute"},
      {head + root + "<C><M Class=\"Int\"/></C></KestrixSchema>", "Missing `Type' attribute"},
      {head + root + "<C><M Class=\"Int\" Type=\"1\"/></C></KestrixSchema>", "Illegal type"},
      {head + root + "<C><M Class=\"Int\" Type=\"-5\"/></C></KestrixSchema>", "Illegal type"},
      {head + root + "<C><M Class=\"Int\" Type=\"-3\"/></C></KestrixSchema>",
       "Array doesn't have an `ArrayTranslator' attribute"},
      {head + root + "<C><M Class=\"Int\" Type=\"-4\" Name=\"x\"/></C></KestrixSchema>",
       "Unknown attribute `Name'"},
      {head + root +
           "<C><M Class=\"Int\" Type=\"-4\" InternalName=\"x\" B=\"\"/></C></KestrixSchema>",
       "Unknown attribute `InternalName'"},
      {head + root + "<C><M Class=\"Int\" Type=\"-4\"><X/></M></C></KestrixSchema>",
       "Illegal schema structure"},
      {head + root + "<C A=\"1\"/></KestrixSchema>", "Unknown attribute `A'"},
      {head + root + "<C InternalName=\"D\" A=\"1\"/></KestrixSchema>",
       "Unknown attribute `InternalName'"},
      {head + root + "<C><M.x Class=\"Int\" Type=\"-4\"/></C></KestrixSchema>",
       "Illegal tag format `M.x'"},
      {head + root + "text</KestrixSchema>", "Unexpected character data"},
      {head + root + "<C\xC3\xA9/></KestrixSchema>",
       "Non-Ascii characters in XML element/attribute names are not supported"},
      {head + root + "<C>", "no element found"},
  };
  // Replaces the error's text for this scope with a bare pattern, so the checks below don't depend
  // on its wording: $1 is the place and $2 the detail.
  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$1: $2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TPtr<ARawMemory> device(ARawMemory::SCreate());
    // The device gets the address of the row's own string, which outlives it. The first row is
    // empty and so passes a size of 0.
    device->SetReadOnlyBlock(c.text.data(), static_cast<int64_t>(c.text.size()));
    device->Open(AStreamDevice::KRead);
    const std::string message = test::MessageThrownBy([&] { ASchema::SReadFile(device.Get()); });
    EXPECT_EQ(message.rfind("???: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

// Two different checks are covered: SParseVersionName takes a name apart into its three numbers,
// and SIsValidVersionName decides whether a name may be used to build a path at all.
TEST(SchemaFile, VersionNamesAreParsedAndCheckedBeforeTheDiskIsTouched) {
  struct {
    const char* text;
    bool parses;
    int32_t a, b, n;
  } names[] = {
      {"10.1_31", true, 10, 1, 31},        {"0.0_0", true, 0, 0, 0},  {"10.1_", false, 0, 0, 0},
      {"10_1.3", false, 0, 0, 0},          {"a.1_2", false, 0, 0, 0}, {"1.2_3x", false, 0, 0, 0},
      {"1.2_99999999999", false, 0, 0, 0},
  };
  for (const auto& c : names) {
    // The outputs start at -1 so that a parsed 0, as in 0.0_0, can be told from a variable that
    // was never set. After a failed parse they aren't looked at.
    int32_t a = -1;
    int32_t b = -1;
    int32_t n = -1;
    EXPECT_EQ(ASchema::SParseVersionName(TString(c.text), a, b, n), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(a, c.a);
      EXPECT_EQ(b, c.b);
      EXPECT_EQ(n, c.n);
    }
  }
  EXPECT_EQ(ASchema::SVersionName(7), TString(TAppInfo::SShortVersionText()) + "_7");

  // Schema files wherever the hostile names would lead; none of them is looked for.
  std::filesystem::create_directories(Resources() / "Schema/1.0_0");
  TPtr<ASchema> sample = SampleSchema(0);
  sample->WriteFile(FileAt(Resources() / "x.txt"));
  sample->WriteFile(FileAt(Resources() / "y.txt"));
  const std::string longName(65, '1');
  // The file exists under the 65-character name, so the nullptr from SFind below comes from the
  // length check and not from a failed search.
  sample->WriteFile(FileAt(SchemaPath(longName + ".txt")));
  // The names hold a slash, a step upwards, nothing, a space or a non-ASCII letter. All three
  // functions must refuse them, so that no caller depends on having asked SIsValidVersionName
  // first.
  for (const char* name : {"../Schema/x", "1.0_0/../../y", "..", "", "a b", "x\xC3\xA9"}) {
    EXPECT_FALSE(ASchema::SIsValidVersionName(TString::FromUtf8(name))) << name;
    EXPECT_FALSE(ASchema::SSchemaFileExists(TString::FromUtf8(name))) << name;
    EXPECT_EQ(ASchema::SFind(TString::FromUtf8(name)), nullptr) << name;
  }
  EXPECT_FALSE(ASchema::SIsValidVersionName(TString(longName.c_str())));
  EXPECT_EQ(ASchema::SFind(TString(longName.c_str())), nullptr);
  // 64 characters is the longest name accepted; the 65 above are one too many.
  EXPECT_TRUE(ASchema::SIsValidVersionName(TString(std::string(64, '1').c_str())));
  // Validity asks for less than parsing does: letters after the number are accepted here, while
  // 1.2_3x above doesn't parse.
  EXPECT_TRUE(ASchema::SIsValidVersionName(TString("10.1_3-beta")));
}

// The steps depend on their order. The highest counts are asked for while only 30, 31 and 40
// exist, before the files 10.1_50 and 10.1_60 are added, and each lookup that SFind may remember
// uses a version name of its own.
TEST(SchemaFile, SchemasOfAVersionAreFoundOnceAndTheHighestTranslatorCountIsKnown) {
  TPtr<ASchema> sample = SampleSchema(2);
  for (const char* name : {"10.1_30", "10.1_31", "10.2_40"}) {
    sample->WriteFile(FileAt(SchemaPath(std::string(name) + ".txt")));
  }
  // If files of another extension counted, the highest count of 10.1 would be 99 and not 31.
  PutFile(SchemaPath("10.1_99.xml"), "not a schema");
  int32_t n = -1;
  ASSERT_TRUE(ASchema::SHighestTranslatorCount(10, 1, n));
  EXPECT_EQ(n, 31);
  ASSERT_TRUE(ASchema::SHighestTranslatorCount(10, 2, n));
  // The count comes from the file name: each file holds the same sample with TranslatorCount 31,
  // yet version 10.2 gives 40.
  EXPECT_EQ(n, 40);
  EXPECT_FALSE(ASchema::SHighestTranslatorCount(9, 1, n));

  ASchema* found = ASchema::SFind(TString("10.1_30"));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(*found == *sample);
  EXPECT_EQ(found->GetChangeCount(), 2);
  EXPECT_NE(found->FindClassByElementName(TString("It")), nullptr);
  // Compares pointers: the second lookup must hand back the remembered object, not an equal one
  // read again.
  EXPECT_EQ(ASchema::SFind(TString("10.1_30")), found);

  // A missing schema is remembered: a file that appears later is not looked for.
  EXPECT_EQ(ASchema::SFind(TString("10.1_50")), nullptr);
  sample->WriteFile(FileAt(SchemaPath("10.1_50.txt")));
  EXPECT_TRUE(ASchema::SSchemaFileExists(TString("10.1_50")));
  EXPECT_EQ(ASchema::SFind(TString("10.1_50")), nullptr);
  // SLoad reads the file whatever SFind remembers, and so does find the schema that SFind goes on
  // denying.
  EXPECT_NE(ASchema::SLoad(TString("10.1_50")), nullptr);

  // A damaged file raises the corrupt-document error and leaves nothing remembered.
  PutFile(SchemaPath("10.1_60.txt"), "<KestrixSchema");
  EXPECT_EQ(test::KeyThrownBy([] { ASchema::SFind(TString("10.1_60")); }), "sErrorDocumentCorrupt");
  sample->WriteFile(FileAt(SchemaPath("10.1_60.txt")));
  // Unlike the missing 10.1_50, the failed read was not remembered, so the replaced file is read
  // on the next lookup.
  EXPECT_NE(ASchema::SFind(TString("10.1_60")), nullptr);
}

} // namespace
} // namespace kestrix
