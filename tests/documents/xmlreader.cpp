// The XML document reader over a Resources folder with schema files: every element and value form
// read into the tree, the reader's error table, the precedence of the newer-version errors,
// minor versions that could leave the "Schema" folder, deep nesting and hostile entities, and the
// version-only mode.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/ptr.h"
#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/schema.h"
#include "documents/xmlreader.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"
#include "services/usagereport.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Version, file name and ChangeCount here are what the documents below are measured against:
// MajorVersion 4, MinorVersion 1.0_5 and SchemaChangeCount 2 match exactly, while a count of 1 or
// 3 makes a document older or newer. Item is written as <It> because of its InternalName, but the
// tree and the model map know it as Item. Next has the class Item itself, which lets a test nest
// to any depth, and Packed names a class that the schema does not define, which one failure case
// depends on.
const char* const KSchema =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<KestrixSchema Version=\"4\" TranslatorCount=\"5\" ChangeCount=\"2\">\r\n"
    "\t<It InternalName=\"Item\">\r\n"
    "\t\t<Flag Class=\"Bool\" Type=\"-4\" />\r\n"
    "\t\t<Size Class=\"Int\" Type=\"-4\" />\r\n"
    "\t\t<Big Class=\"Int64\" Type=\"-4\" />\r\n"
    "\t\t<F Class=\"Float\" Type=\"-4\" />\r\n"
    "\t\t<D Class=\"Double\" Type=\"-4\" />\r\n"
    "\t\t<C Class=\"Char\" Type=\"-4\" />\r\n"
    "\t\t<S Class=\"String\" Type=\"-4\" />\r\n"
    "\t\t<P Class=\"Point\" Type=\"-4\" />\r\n"
    "\t\t<R Class=\"Rect\" Type=\"-4\" />\r\n"
    "\t\t<K Class=\"ClassId\" Type=\"-4\" />\r\n"
    "\t\t<B8 Class=\"Array8\" Type=\"-4\" />\r\n"
    "\t\t<U16 Class=\"ArrayU16\" Type=\"-4\" />\r\n"
    "\t\t<I16 Class=\"Array16\" Type=\"-4\" />\r\n"
    "\t\t<AF Class=\"ArrayFloat\" Type=\"-4\" />\r\n"
    "\t\t<AB Class=\"ArrayBool\" Type=\"-4\" />\r\n"
    "\t\t<V.3 Class=\"Int\" Type=\"-4\" />\r\n"
    "\t\t<Sub Class=\"Inner\" Type=\"0\" />\r\n"
    "\t\t<Next Class=\"Item\" Type=\"0\" />\r\n"
    "\t\t<Items Class=\"InnerList\" Type=\"-1\" />\r\n"
    "\t\t<Bag Class=\"Blob\" Type=\"-2\" />\r\n"
    "\t\t<Packed Class=\"PackedArray\" Type=\"-3\" ArrayTranslator=\"NoSuchClass\" />\r\n"
    "\t</It>\r\n"
    "\t<Inner>\r\n"
    "\t\t<N Class=\"Int\" Type=\"-4\" />\r\n"
    "\t</Inner>\r\n"
    "</KestrixSchema>\r\n";

// The test program's identity, Resources folder and schema files, set up once.
class XmlReaderTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    // The function-local static lives until the program exits, so the path handed to the resource
    // manager and the pointer in sFolder stay good for the whole suite.
    static test::TempFolder folder;
    sFolder = &folder;
    // Besides making "Schema" itself, this gives "Schema/1.0_5/../../y.txt" a real folder to step
    // through. Without it that path could not be opened at all, and the test of refused minor
    // versions would pass for the wrong reason.
    std::filesystem::create_directories(folder / "Schema/1.0_5");
    // All files hold the same schema, so the name alone decides whether a version is found. There
    // is no 1.0_3, which the failure table uses as its unsupported version.
    for (const char* name : {"Schema/1.0_5.txt", "Schema/1.0_2.txt", "x.txt", "y.txt"}) {
      std::ofstream(folder / name, std::ios::binary) << KSchema;
    }
    AResourceManager::SSetDefault(
        new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(folder.Path() + "/"))));
  }

  // Reads the document inside a reading scope; the error text, or "" and the checks run on the
  // root node.
  template <class F = void (*)(AAbstractNode&, const TCompoundModelMap&)>
  std::string Read(
      const std::string& text, F&& check = [](AAbstractNode&, const TCompoundModelMap&) {}) {
    TPtr<ARawMemory> device(ARawMemory::SCreate());
    device->SetReadOnlyBlock(text.data(), static_cast<int64_t>(text.size()));
    device->Open(AStreamDevice::KRead);
    // Many cases throw on purpose. The scope is declared outside the try block, so it still holds
    // while the exception is caught and turned into text.
    TExceptionModeScope quiet(KExceptionLogNothing);
    // Declared before the try block so that it outlives the models and the root, which are
    // destroyed when that block ends, whether normally or by an exception.
    TDocumentReadingScope reading(device.Get(), nullptr, true);
    try {
      TCompoundModelMap models;
      // A value no successful read may leave behind: the check for 5 below then shows that
      // ParseDocument really set it.
      int32_t level = -1;
      TPtr<AAbstractNode> root;
      {
        // The inner block releases the parser before the checks run, so the tree and the models
        // have to stand on their own without it.
        TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
        parser->SetSource(device.Get());
        root = parser->ParseDocument(true, level, models);
      }
      // Every document that is expected to be read names the minor version 1.0_5, so one fixed
      // level fits them all.
      EXPECT_EQ(level, 5);
      check(*root, models);
    } catch (const TException& e) {
      // The key comes first so that a test can tell a corrupt document from a newer one by the
      // prefix, for example "sErrorDocumentCorrupt: corrupt No document found". Other exception
      // types are not caught here and fail the test.
      return e.GetKey().ToUtf8StdString() + ": " + e.GetMessage().ToUtf8StdString();
    }
    // An empty result means only that nothing was thrown. A failed expectation inside the check
    // marks the test as failed but still ends up here.
    return "";
  }

  // The default attributes agree with the schema in version and change count, which puts the
  // reader in its strict mode: an unknown class or attribute is then an error. Tests pass other
  // attributes to reach the tolerant or the newer-version paths.
  static std::string
  Document(const std::string& body,
           const std::string& rootAttributes =
               "MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"2\"") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Kestrix " + rootAttributes + ">" + body +
           "</Kestrix>\r\n";
  }

  static test::TempFolder* sFolder;
  // The three scopes replace the message texts with short ones, so expectations do not hang on the
  // real wording. "$2" shows just the parser's reason for a corrupt document. As fixture members
  // they are set up anew for each test.
  test::TTextScope mCorrupt{ACompoundTexts::sErrorDocumentCorrupt, u"corrupt $2"};
  test::TTextScope mNewer{ACompoundTexts::sErrorDocumentIsFromNewerVersion, u"newer $1"};
  test::TTextScope mSpecific{TXmlCompoundParser::sErrorDocumentIsFromSpecificNewerVersion,
                             u"newer $1 from $2"};
};
test::TempFolder* XmlReaderTest::sFolder = nullptr;

// Records the usage-report lines written while it lives.
class TRecordingWriter : public AIpWriterBase {
public:
  // Turns reporting on and installs itself as the primary writer. Both are global settings, so
  // keep one recorder at a time: the destructor of either would switch the other one off.
  TRecordingWriter() {
    SetUsageReportsEnabled(true);
    SetPrimaryUsageReportWriter(this);
  }
  ~TRecordingWriter() override {
    // The writer is taken out before the object is gone, so no later report can reach a dead
    // recorder. Reporting is then left off, whatever it was before.
    SetPrimaryUsageReportWriter(nullptr);
    SetUsageReportsEnabled(false);
  }
  // One entry per call, so comparing the whole vector checks the number of reports as well as
  // their text.
  void Write(const TString& text) override { lines.push_back(text.ToUtf8StdString()); }
  std::vector<std::string> lines;
};

TEST_F(XmlReaderTest, EveryFormOfElementAndValueIsReadIntoTheTree) {
  TPtr<TRecordingWriter> usage = new TRecordingWriter;
  // Flag and Size come as attributes of <It>, the other members as child elements, so both routes
  // into the tree are used. The S text passes two decoders: XML turns it into a<b, a line feed and
  // %%#x, then our own escapes reduce %%#x to %#x. Line breaks inside B8 and the space inside AB
  // must not count as data.
  const std::string body = "\r\n\t<It Flag=\"1\" Size=\"-7\">\r\n"
                           "\t\t<Big Value=\"-9223372036854775808\" />\r\n"
                           "\t\t<F Value=\"#7FC00000\" />\r\n"
                           "\t\t<D Value=\"Invalid\" />\r\n"
                           "\t\t<C Value=\"%#x0001\" />\r\n"
                           "\t\t<S Value=\"a&lt;b&#x0A;%%#x\" />\r\n"
                           "\t\t<P X=\"1\" Y=\"-2\" />\r\n"
                           "\t\t<R Top=\"1\" Left=\"2\" Bottom=\"3\" Right=\"4\" />\r\n"
                           "\t\t<K Name=\"Int\" />\r\n"
                           "\t\t<B8>\r\n\t\t\tff01\r\n\t\t\t80\r\n\t\t</B8>\r\n"
                           "\t\t<U16>0102</U16>\r\n"
                           "\t\t<I16 />\r\n"
                           "\t\t<AF>3FC00000</AF>\r\n"
                           "\t\t<AB>10 1</AB>\r\n"
                           "\t\t<V.3 Value=\"9\" />\r\n"
                           "\t\t<Unknown><Deep Value=\"x\">text</Deep></Unknown>\r\n"
                           "\t\t<Sub N=\"4\" />\r\n"
                           "\t\t<Items>\r\n\t\t\t<Inner Id=\"7\" N=\"1\" />\r\n\t\t\t<Inner "
                           "Id=\"3\" />\r\n\t\t</Items>\r\n"
                           "\t</It>\r\n";
  // The document and the schema seed the reader's fuzz target (which builds its own Resources).
  const std::filesystem::path seeds =
      std::filesystem::path(KESTRIX_TEST_BIN_DIR) / "fuzz-seeds/xmldocument";
  std::filesystem::create_directories(seeds);
  std::ofstream(seeds / "document.xml", std::ios::binary) << Document(body);
  const std::string error = Read(Document(body), [](AAbstractNode& root,
                                                    const TCompoundModelMap& models) {
    // The tag was <It>; the node carries the schema's InternalName.
    EXPECT_EQ(root.GetClassId().GetName(), TString("Item"));
    EXPECT_TRUE(root.GetNodeAtPath(TString("Flag"))->GetBool());
    EXPECT_EQ(root.GetNodeAtPath(TString("Size"))->GetInt32(), -7);
    // The smallest value has no positive counterpart, so a reader that parsed the digits first and
    // negated afterwards would overflow here.
    EXPECT_EQ(root.GetNodeAtPath(TString("Big"))->GetInt64(), INT64_MIN);
    // The bits are compared because a NaN is never equal to itself, which would make a comparison
    // of the floats fail even after a correct read.
    EXPECT_EQ(std::bit_cast<uint32_t>(root.GetNodeAtPath(TString("F"))->GetFloat()), 0x7FC00000u);
    // "Invalid" is the text form of the largest finite value, not of a NaN or an infinity.
    EXPECT_EQ(root.GetNodeAtPath(TString("D"))->GetDouble(), std::numeric_limits<double>::max());
    EXPECT_EQ(root.GetNodeAtPath(TString("C"))->GetChar(), u'\u0001');
    EXPECT_EQ(root.GetNodeAtPath(TString("S"))->GetString(), TString(u"a<b\n%#x"));
    EXPECT_EQ(root.GetNodeAtPath(TString("P"))->GetPoint().y, -2);
    EXPECT_EQ(root.GetNodeAtPath(TString("R"))->GetRect().right, 4);
    EXPECT_EQ(root.GetNodeAtPath(TString("K"))->GetClassIdValue().GetId(), KTypeInt);
    const TArray<int8_t> b8 = root.GetNodeAtPath(TString("B8"))->GetInt8Array();
    // The assertion guards the indexing below. It leaves this lambda only, not the test around it.
    // The bytes ff, 01 and 80 are signed here, hence -1, 1 and -128.
    ASSERT_EQ(b8.Count(), 3);
    EXPECT_EQ(b8[0], -1);
    EXPECT_EQ(b8[2], -128);
    const TArray<uint16_t> u16 = root.GetNodeAtPath(TString("U16"))->GetUInt16Array();
    ASSERT_EQ(u16.Count(), 1);
    // Hex data has the high byte first: 0102 is 1 * 256 + 2 = 258.
    EXPECT_EQ(u16[0], 258);
    // An element without data still makes a node, holding an empty array.
    EXPECT_EQ(root.GetNodeAtPath(TString("I16"))->GetInt16Array().Count(), 0);
    EXPECT_EQ(root.GetNodeAtPath(TString("AF"))->GetFloatArray()[0], 1.5f);
    const TArray<bool> ab = root.GetNodeAtPath(TString("AB"))->GetBoolArray();
    ASSERT_EQ(ab.Count(), 3);
    EXPECT_TRUE(ab[0] && !ab[1] && ab[2]);
    // The tag V.3 becomes the member V[3], since square brackets are not allowed in XML names.
    EXPECT_EQ(root.GetMember(TString("V[3]"))->GetInt32(), 9);
    EXPECT_FALSE(root.HasMember(TString("Unknown")));
    EXPECT_EQ(root.GetNodeAtPath(TString("Sub/N"))->GetInt32(), 4);
    AAbstractNode* items = root.GetMember(TString("Items"));
    ASSERT_EQ(items->GetCount(), 2);
    // List elements keep the order of the document and are not sorted by Id: 7 stays before 3.
    EXPECT_EQ(items->GetElementId(items->GetElement(0)), 7);
    EXPECT_EQ(items->GetElementId(items->GetElement(1)), 3);
    EXPECT_EQ(items->GetElement(0)->GetNodeAtPath(TString("N"))->GetInt32(), 1);
    // The map is keyed by class name and also holds Inner, which was reached only through members
    // of Item.
    EXPECT_EQ(models.count(TString("Item")), 1u);
    EXPECT_EQ(models.count(TString("Inner")), 1u);
  });
  EXPECT_EQ(error, "");
  // The unknown member was skipped with its content and reported once, its name as JSON text.
  EXPECT_EQ(usage->lines, std::vector<std::string>{
                              "corrupt_document {\"reason\":\"Unexpected node `Unknown'\"}"});

  // A document of another change count skips it silently.
  usage->lines.clear();
  // The count 1 is below the schema's 2, so an unknown member is expected between the two and is
  // no cause for a report.
  EXPECT_EQ(Read(Document("<It><Unknown /></It>",
                          "MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"1\"")),
            "");
  EXPECT_TRUE(usage->lines.empty());
}

TEST_F(XmlReaderTest, FailuresEndTheReadWithTheirMessages) {
  const std::string ok = "MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"2\"";
  // A document with this lower change count may carry attributes the schema does not know; the
  // same Bogus attribute is an error under the default count.
  const std::string older = "MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"1\"";
  std::string nested;
  // 600 levels pass the limit of 512. Next is a valid member of Item at every level and all tags
  // are closed again, so the depth is the only thing wrong with the document.
  for (int i = 0; i < 600; ++i) {
    nested += "<Next>";
  }
  for (int i = 0; i < 600; ++i) {
    nested += "</Next>";
  }
  // Each document is meant to hold a single fault, so that the message names the intended check.
  // Some sit right at a border: #7FC0000 has seven hex digits where eight are needed, 010 is half
  // a byte too long, and 012 has one digit that is no bool. Mixed Ids are tried in both orders,
  // because the first list element sets what the others must follow.
  const struct {
    std::string document;
    const char* error; // a part of the message; "" for success
  } cases[] = {
      {Document("<It />", "MajorVersion=\"4\""), "Required attribute `MinorVersion' missing"},
      {Document("<It />", "MajorVersion=\"x\" MinorVersion=\"1.0_5\""),
       "Unexpected value for int node: x"},
      {Document("<It />", "MajorVersion=\"3\" MinorVersion=\"1.0_5\""),
       "Unsupported MajorVersion (3)"},
      {Document("<It />", "MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"a\""),
       "Illegal value for int attribute: a"},
      {Document("<It />", "MajorVersion=\"4\" MinorVersion=\"1.0_3\""),
       "Unsupported MinorVersion (1.0_3)"},
      {"<Other/>", "Expected `Kestrix' root node, got `Other' instead"},
      {Document(""), "No document found"},
      {Document("<It /><It />"), "More than one document in one stream"},
      {Document("<Nope />"), "Unknown class `Nope' encountered"},
      {Document("text<It />"), "Unexpected character data"},
      {Document("<It>text</It>"), "Unexpected character data"},
      {Document("<It><Size Value=\"1\"><X /></Size></It>"), "Base types can't have children"},
      {Document("<It Bogus=\"1\" />"), "Unknown attribute `Bogus'"},
      {Document("<It Bogus=\"1\" />", older), ""},
      {Document("<It Sub=\"1\" />"), "Attribute value for non-base type: `Sub'"},
      {Document("<It><Flag Value=\"yes\" /></It>"), "Unexpected value for bool node: yes"},
      {Document("<It><Size Value=\"1.5\" /></It>"), "Unexpected value for int node: 1.5"},
      {Document("<It><F Value=\"#7FC0000\" /></It>"), "Unexpected value for float node: #7FC0000"},
      {Document("<It><C Value=\"ab\" /></It>"), "Unexpected value for char node: ab"},
      {Document("<It><C Value=\"\" /></It>"), "Unexpected value for char node: "},
      {Document("<It><P X=\"1\" /></It>"), "Required attribute `Y' missing"},
      {Document("<It><I16>010</I16></It>"), "Bad length of hex data"},
      {Document("<It><U16>0G</U16></It>"), "Unexpected hex data: 0G"},
      {Document("<It><AB>012</AB></It>"), "Unexpected bool array data: 012"},
      {Document("<It><V.x Value=\"1\" /></It>"), "Illegal tag format `V.x'"},
      {Document("<It><Bag /></It>"), "ByteBags are not supported in XML streams"},
      {Document("<It><Packed /></It>"), "Unknown class `NoSuchClass' encountered"},
      {Document("<It><Items><Inner Id=\"1\" /><Inner /></Items></It>"),
       "Some list members have Ids, others don't."},
      {Document("<It><Items><Inner /><Inner Id=\"1\" /></Items></It>"),
       "Some list members have Ids, others don't."},
      {Document("<It><Items><Inner Id=\"-1\" /></Items></It>"), "Illegal value for `Id' attribute"},
      {Document("<It><Items><Inner Id=\"abc\" /></Items></It>"),
       "Illegal value for `Id' attribute"},
      {Document("<It><Items><Inner Id=\"" + std::string(64, '1') + "\" /></Items></It>"),
       "Illegal value for `Id' attribute"},
      {Document("<It><Items><Nope /></Items></It>"), "Unknown class `Nope' encountered"},
      {Document("<It>" + nested + "</It>"), "Elements nested more than 512 levels deep"},
      {Document("<It\xC3\xA9 />"),
       "Non-Ascii characters in XML element/attribute names are not supported"},
      {Document("<It><Size Value=\"1\"></It>"), "mismatched tag"},
  };
  for (const auto& c : cases) {
    // The trace is cut because the nested document alone has 7800 characters of Next tags.
    SCOPED_TRACE(c.document.substr(0, 200));
    const std::string error = Read(c.document);
    if (*c.error == 0) {
      EXPECT_EQ(error, "");
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("sErrorDocumentCorrupt: corrupt ", 0), 0u) << error;
    // Only a part is looked for, as the message can go on with the position in the document.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The order of checks matters to users: a file from a later release often contains unknown classes
// too, and calling it corrupt would mislead them. The bodies with <Nope /> would be corrupt if the
// version were not judged first.
TEST_F(XmlReaderTest, NewerDocumentsAreReportedAsSuchBeforeTheirOtherFaults) {
  // Starts with a space because it is appended directly to other attributes. The reader takes the
  // release 7.5 from its end.
  const std::string creator = " Creator=\"Kestrix Updater 7.5\"";
  // The release in the message comes from Creator or, without one, from the minor version: 1.1_0
  // gives 1.1. For 1.0_6 only the part after the underscore is higher, so no release is named. The
  // last two entries differ just in the change count: 3 makes the unknown class a sign of a newer
  // document, 2 makes it corruption.
  const struct {
    std::string rootAttributes;
    std::string body;
    const char* error;
  } cases[] = {
      {"MajorVersion=\"5\" MinorVersion=\"1.0_5\"", "<Nope />",
       "sErrorDocumentIsFromNewerVersion: newer ???"},
      {"MajorVersion=\"5\" MinorVersion=\"1.0_5\"" + creator, "",
       "sErrorDocumentIsFromSpecificNewerVersion: newer ??? from 7.5"},
      {"MajorVersion=\"4\" MinorVersion=\"7.5_0\"" + creator, "<Nope />",
       "sErrorDocumentIsFromSpecificNewerVersion: newer ??? from 7.5"},
      {"MajorVersion=\"4\" MinorVersion=\"1.1_0\"", "",
       "sErrorDocumentIsFromSpecificNewerVersion: newer ??? from 1.1"},
      {"MajorVersion=\"4\" MinorVersion=\"1.0_6\"", "",
       "sErrorDocumentIsFromNewerVersion: newer ???"},
      {"MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"3\"", "<It><Nope/></It>", ""},
      {"MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"3\"", "<Nope />",
       "sErrorDocumentIsFromNewerVersion: newer ???"},
      {"MajorVersion=\"4\" MinorVersion=\"1.0_5\" SchemaChangeCount=\"2\"", "<Nope />",
       "sErrorDocumentCorrupt: corrupt Unknown class `Nope' encountered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rootAttributes + c.body);
    const std::string error = Read(Document(c.body, c.rootAttributes));
    EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
  }
}

// The minor version becomes part of a file name, so it has to be judged before a file is opened.
// The name with 65 digits contains no path step and is refused as well.
TEST_F(XmlReaderTest, MinorVersionsThatCouldLeaveTheSchemaFolderAreRefused) {
  // Schema files lie where each name would lead ("x.txt" and "y.txt" beside "Schema").
  for (const std::string& minor : {std::string("../Schema/x"), std::string("1.0_5/../../y"),
                                   std::string(65, '1'), std::string("..")}) {
    SCOPED_TRACE(minor);
    const std::string error =
        Read(Document("<It />", "MajorVersion=\"4\" MinorVersion=\"" + minor + "\""));
    // The position at the end is copied from the actual message, so everything before it must
    // match exactly. If the message had no position, find would give npos and substr would throw,
    // which also fails the test.
    EXPECT_EQ(error, "sErrorDocumentCorrupt: corrupt Unsupported MinorVersion (" + minor + ")" +
                         error.substr(error.find(" (at line")));
  }
}

TEST_F(XmlReaderTest, TheVersionOnlyModeReadsTheRootAndStops) {
  // Behind the root's start tag stand an unknown class and a broken tag, and both version values
  // would be refused by a full read. The test passes only if parsing stops at the root.
  const std::string text = Document("<Nope /><broken", "MajorVersion=\"9\" MinorVersion=\"x/y\"");
  TPtr<ARawMemory> device(ARawMemory::SCreate());
  device->SetReadOnlyBlock(text.data(), static_cast<int64_t>(text.size()));
  device->Open(AStreamDevice::KRead);
  TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
  parser->SetSource(device.Get());
  int32_t major = 0;
  TString minor;
  parser->ReadVersion(major, minor);
  // The values come back as written and unjudged: 9 is no supported version and "x/y" no usable
  // file name, so callers have to check them before use.
  EXPECT_EQ(major, 9);
  EXPECT_EQ(minor, TString("x/y"));
}

TEST_F(XmlReaderTest, HostileEntitiesEndInTheCorruptError) {
  // Each entity refers ten times to the one before it. l0 has 3 characters, l1 has 30, and l9
  // would grow to 3 * 10^9 characters from a document of well under a thousand bytes of references
  // per level.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE Kestrix [\n<!ENTITY l0 \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) {
      laughs += "&l" + std::to_string(i - 1) + ";";
    }
    laughs += "\">\n";
  }
  // The entity is used in the value of a known String member, so the parser has to deal with the
  // expansion itself and cannot skip it as unknown content.
  laughs += "]>\n<Kestrix MajorVersion=\"4\" MinorVersion=\"1.0_5\"><It><S "
            "Value=\"&l9;\"/></It></Kestrix>\n";
  // Only the kind of error is checked, as the reason comes from the XML parser's own limits.
  EXPECT_EQ(Read(laughs).rfind("sErrorDocumentCorrupt: corrupt ", 0), 0u);
}

} // namespace
} // namespace kestrix
