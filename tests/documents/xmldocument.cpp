// XML document saves of registered test classes: well-formed at gzip levels 0 and 6 (xmllint,
// also through zcat), read back into the tree through the schema file of the current version,
// the fatal stop while the schema's counts are unknown, the classes missing from the schema
// logged and reported once, and a save failing at the file-size limit leaving the old file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/appinfo.h"
#include "core/array.h"
#include "core/error.h"
#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/geometry.h"
#include "core/ptr.h"
#include "core/threadkind.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/schema.h"
#include "documents/stream.h"
#include "documents/xmldocument.h"
#include "documents/xmlreader.h"
#include "environment/file.h"
#include "environment/gzipfile.h"
#include "environment/resourcemanager.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Every base type, an attribute member and an indexed name.
class TXmlValues : public ACompound {
  KESTRIX_COMPOUND_CLASS(TXmlValues)
  static void SInitClass();

  bool mFlag = false;
  int32_t mCount = 0;
  float mFloat = 0;
  char16_t mChar = 0;
  TString mText;
  TBasicPoint<int32_t> mPoint;
  TBasicRect<int32_t> mRect;
  double mDouble = 0;
  int64_t mWide = 0;
  TClassId mType;
  TArray<uint8_t> mBytes;
  TArray<uint16_t> mWords;
  TArray<float> mFloats;
  TArray<bool> mBits;
  // Registered as "mSlot[3]", not under its own name. The file holds it as the element Slot.3,
  // since XML names cannot contain brackets, and the reader gives it back as "Slot[3]".
  int32_t mIndexed = 0;
};

// A root with an attribute, a sub-compound and a member of its own class (left empty).
class TXmlRoot : public ACompound {
  KESTRIX_COMPOUND_CLASS(TXmlRoot)
  static void SInitClass();

  // This class has AMemberBase members, unlike TXmlValues, and binds their descriptors as soon as
  // it is made.
  TXmlRoot() { BindMemberDescriptors(); }

  int32_t mNumber = 0;
  AMemberBase mpValues;
  // Stays empty in these tests: the save writes no element for it, and the tree read back has no
  // such member.
  AMemberBase mpNext;
};

// A class that no schema holds.
class TXmlStray : public ACompound {
  KESTRIX_COMPOUND_CLASS(TXmlStray)
};

// The class is registered with its leading "T", while class ids, the tree and the log use the name
// without it, as in "XmlValues".
TClassData TXmlValues::sClassData("TXmlValues", &ACompound::sClassData, &SMakeCompound<TXmlValues>,
                                  &TXmlValues::SInitClass);
TClassData TXmlRoot::sClassData("TXmlRoot", &ACompound::sClassData, &SMakeCompound<TXmlRoot>,
                                &TXmlRoot::SInitClass);
// No init function is given, so the class registers no members and is saved as the empty element
// <XmlStray />. It is not marked in the schema either, which is what the test of missing classes
// needs.
TClassData TXmlStray::sClassData("TXmlStray", &ACompound::sClassData, &SMakeCompound<TXmlStray>,
                                 nullptr);

// The member pointer carries its class, so the entry goes into the class data of C without naming
// it again. Names are given with their prefix and appear in the file without it: "mCount" becomes
// Count. A sub-compound passes KKindCompound in place of the default type code.
template <class C, class M>
void AddMember(M C::*member, const char* name, const TClassId& type, int32_t flags = 0,
               int32_t typeCode = KTypeCodeRegistered) {
  C::sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type, typeCode,
                          flags);
}

void TXmlValues::SInitClass() {
  // The attribute flag puts the value into the start tag, as in <Values Flag="true">; members
  // without it become child elements.
  AddMember(&TXmlValues::mFlag, "mFlag", TClassId::SBool(), KMemberXmlAttribute);
  AddMember(&TXmlValues::mCount, "mCount", TClassId::SInt());
  AddMember(&TXmlValues::mFloat, "mFloat", TClassId::SFloat());
  AddMember(&TXmlValues::mChar, "mChar", TClassId::SChar());
  AddMember(&TXmlValues::mText, "mText", TClassId::SString());
  AddMember(&TXmlValues::mPoint, "mPoint", TClassId::SPoint());
  AddMember(&TXmlValues::mRect, "mRect", TClassId::SRect());
  AddMember(&TXmlValues::mDouble, "mDouble", TClassId::SDouble());
  AddMember(&TXmlValues::mWide, "mWide", TClassId::SInt64());
  AddMember(&TXmlValues::mType, "mType", TClassId::SClassId());
  AddMember(&TXmlValues::mBytes, "mBytes", TClassId::SArrayU8());
  AddMember(&TXmlValues::mWords, "mWords", TClassId::SArrayU16());
  AddMember(&TXmlValues::mFloats, "mFloats", TClassId::SArrayFloat());
  AddMember(&TXmlValues::mBits, "mBits", TClassId::SArrayBool());
  AddMember(&TXmlValues::mIndexed, "mSlot[3]", TClassId::SInt());
  sClassData.SetAlias(TString("Values"));
}

void TXmlRoot::SInitClass() {
  AddMember(&TXmlRoot::mNumber, "mNumber", TClassId::SInt(), KMemberXmlAttribute);
  AddMember(&TXmlRoot::mpValues, "mpValues", TClassId("XmlValues"), 0, KKindCompound);
  AddMember(&TXmlRoot::mpNext, "mpNext", TClassId("XmlRoot"), 0, KKindCompound);
  // Marks the root class as held by the schema. Without the mark it would be a class missing from
  // the schema, like TXmlStray, and its saves would be reported.
  sClassData.SetSecondInitCallback([] { TXmlRoot::sClassData.MarkInSchema(); });
}

// The parameter sets the length of mBytes and with it the size of the document: 1 for a small one,
// 200000 to run into the file-size limit. The other values are fixed and picked for what is hard
// to write or read back.
TPtr<TXmlRoot> MakeDocument(size_t bytes) {
  TPtr<TXmlRoot> root(static_cast<TXmlRoot*>(SMakeCompound<TXmlRoot>().Get()));
  root->mNumber = -12;
  // This pointer keeps the object alive until the root's member takes it over; at the return only
  // that member still holds it.
  TPtr<ACompound> made = SMakeCompound<TXmlValues>();
  auto* values = static_cast<TXmlValues*>(made.Get());
  values->mFlag = true;
  values->mCount = 41;
  values->mFloat = 1.5f;
  values->mChar = u'<';
  // Markup, a tab, a line end and a character that needs two UTF-16 units (U+1F600). XML 1.0 does
  // not allow U+0001 and U+FFFE even as character references, so they need an escape of the
  // format's own for the text to come back equal.
  values->mText = TString::FromWide(u"a<b\t\n%#x\u0001\U0001F600\uFFFE");
  values->mPoint = {3, -4};
  // The numbers differ so that a swapped pair would show. The third is the bottom, which the
  // reading test expects to be 3.
  values->mRect = {1, 2, 3, 4};
  // Has no exact binary form, so it comes back equal only if enough digits are written.
  values->mDouble = -0.1;
  // The lowest 64-bit value: its digits without the sign are one past INT64_MAX, which catches a
  // reader that parses them first and negates afterwards.
  values->mWide = INT64_MIN;
  values->mType = TClassId("XmlRoot");
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < data.size(); ++i) {
    // Steps by 31 and wraps at 256: 7, 38, 69 and so on, up to 255 at index 8 and then 30. As 31
    // is odd, no value repeats within 256 bytes, so a lost or moved byte shows.
    data[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  values->mBytes = TArray<uint8_t>::SFromElements(data.data(), static_cast<int32_t>(data.size()));
  // 258 is 0x0102. Its two bytes differ, so the file's "0102" shows that the high byte is written
  // first.
  const uint16_t word = 258;
  values->mWords = TArray<uint16_t>::SFromElements(&word, 1);
  // The second value lies close to the float limit of about 3.4e38.
  const float floats[] = {0.25f, -3e38f};
  values->mFloats = TArray<float>::SFromElements(floats, 2);
  const bool bits[] = {true, false, true};
  values->mBits = TArray<bool>::SFromElements(bits, 3);
  values->mIndexed = 9;
  root->mpValues.Attach(values);
  return root;
}

TFileDesc FileAt(const std::string& path) {
  return TFileDesc::SFromPath(TString::FromUtf8StdString(path));
}

// Saves the document into a file through a device of the kind (plain or gzip).
void Save(ACompound& document, const std::string& path, int32_t level) {
  // The device is a plain AFile at both levels. At level 6 the file still begins as gzip, so it is
  // the save that compresses and not the device.
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(FileAt(path));
  file->Open(AStreamDevice::KWrite);
  document.SaveXmlStream(file.Get(), level, false);
  file->Close();
}

class XmlDocumentTest : public testing::Test {
protected:
  // Runs once before the first test of the suite. The classes have to be initialised before a
  // document is made, and the resource folder must be in place before a schema is stored in it.
  static void SetUpTestSuite() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    TClassData::SInitAllClasses();
    // Static, so that the folder lasts past this function: the resource manager set below and
    // sResources go on using it in the tests.
    static test::TempFolder folder;
    sResources = &folder;
    std::filesystem::create_directory(folder / "Schema");
    AResourceManager::SSetDefault(
        new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(folder.Path() + "/"))));
  }
  // Gives the current schema its counts and stores it as the file of the current version.
  static void StoreCurrentSchema(int32_t changeCount) {
    // Works on the one current schema of the process, so the counts stay for later tests; a test
    // that saves sets them first. Both must be known, as a save with an unknown change count ends
    // the process.
    ASchema* schema = ASchema::SCurrent();
    schema->SetTranslatorCount(0);
    schema->SetChangeCount(changeCount);
    // The file is named after the current version, for example "Schema/<version>.txt", below the
    // folder given to the resource manager, where reading a document of this version looks for it.
    schema->WriteFile(FileAt(
        *sResources / ("Schema/" + ASchema::SCurrentVersionName().ToUtf8StdString() + ".txt")));
  }

  static test::TempFolder* sResources;
  // A new folder for each test, since the fixture is made anew each time.
  test::TempFolder mFolder;
};
test::TempFolder* XmlDocumentTest::sResources = nullptr;

TEST_F(XmlDocumentTest, SavedDocumentsAreWellFormedAndReadBackThroughTheSchema) {
  // The count 3 must turn up as SchemaChangeCount="3" in the header checked below.
  StoreCurrentSchema(3);
  TPtr<TXmlRoot> document = MakeDocument(41);
  for (const int32_t level : {0, 6}) {
    SCOPED_TRACE(level);
    const std::string path = mFolder / ("doc" + std::to_string(level) + ".xml");
    Save(*document, path, level);
    const std::string bytes = test::ReadFile(path);
    if (level == 0) {
      // Searching backwards from position 0 can match only at the very start, so the result 0
      // means that the file begins with this text.
      ASSERT_EQ(
          bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Kestrix MajorVersion=\"4\" "
                      "MinorVersion=\"1.0_0\" SchemaChangeCount=\"3\" Creator=\"Kestrix ",
                      0),
          0u)
          << bytes.substr(0, 200);
      EXPECT_NE(bytes.find("<Values Flag=\"true\">"), std::string::npos);
      EXPECT_NE(bytes.find("<Slot.3 Value=\"9\" />"), std::string::npos);
      // The array is written as hexadecimal digits on a line of its own, indented by four tabs and
      // ended by CR LF.
      EXPECT_NE(bytes.find("<Words>\r\n\t\t\t\t0102\r\n"), std::string::npos);
      EXPECT_EQ(bytes.find("<Next"), std::string::npos);
      EXPECT_EQ(test::RunProgram({"/usr/bin/xmllint", "--noout", path}), 0);
    } else {
      ASSERT_GE(bytes.size(), 2u);
      // The two bytes that open each gzip file.
      EXPECT_EQ(bytes.substr(0, 2), "\x1F\x8B");
      // The first operand after the command text becomes $0, so the path needs no quoting of its
      // own. The status of a pipeline is that of its last command, here xmllint.
      EXPECT_EQ(
          test::RunProgram({"/bin/sh", "-c", "zcat \"$0\" | /usr/bin/xmllint --noout -", path}), 0);
    }

    // The gzip file is read through a device that decompresses. The cast gives both branches of
    // the conditional a common pointer type.
    TPtr<AAbstractFileDevice> device(
        level == 0 ? static_cast<AAbstractFileDevice*>(AFile::SCreate()) : AZipFile::SCreate());
    device->SetFileDesc(FileAt(path));
    device->Open(AStreamDevice::KRead);
    TDocumentReadingScope reading(device.Get(), nullptr, true);
    TCompoundModelMap models;
    // Starts at a value the file cannot mean, so the 0 found afterwards shows that the parser
    // filled it in. It is the translator count StoreCurrentSchema sets.
    int32_t translators = -1;
    TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
    parser->SetSource(device.Get());
    TPtr<AAbstractNode> root = parser->ParseDocument(true, translators, models);
    EXPECT_EQ(translators, 0);
    EXPECT_EQ(parser->GetCreator(), TString("Kestrix ") + TString(TAppInfo::SAppNameAndVersion()));
    // Released before the tree is examined, so the nodes have to stand without their parser.
    parser = nullptr;
    EXPECT_EQ(root->GetClassId().GetName(), TString("XmlRoot"));
    EXPECT_EQ(root->GetNodeAtPath(TString("Number"))->GetInt32(), -12);
    AAbstractNode* values = root->GetMember(TString("Values"));
    ASSERT_NE(values, nullptr);
    const auto* original = static_cast<TXmlValues*>(document->mpValues.GetObject());
    EXPECT_TRUE(values->GetMember(TString("Flag"))->GetBool());
    EXPECT_EQ(values->GetMember(TString("Count"))->GetInt32(), 41);
    EXPECT_EQ(values->GetMember(TString("Float"))->GetFloat(), 1.5f);
    EXPECT_EQ(values->GetMember(TString("Char"))->GetChar(), u'<');
    EXPECT_EQ(values->GetMember(TString("Text"))->GetString(), original->mText);
    EXPECT_EQ(values->GetMember(TString("Point"))->GetPoint().y, -4);
    EXPECT_EQ(values->GetMember(TString("Rect"))->GetRect().bottom, 3);
    EXPECT_EQ(values->GetMember(TString("Double"))->GetDouble(), -0.1);
    EXPECT_EQ(values->GetMember(TString("Wide"))->GetInt64(), INT64_MIN);
    EXPECT_EQ(values->GetMember(TString("Type"))->GetClassIdValue(), original->mType);
    const TArray<uint8_t> bytesBack = values->GetMember(TString("Bytes"))->GetUInt8Array();
    // Stops the test when the length is wrong, because the comparison on the next line reads 41
    // bytes.
    ASSERT_EQ(bytesBack.Count(), 41);
    EXPECT_EQ(std::memcmp(bytesBack.Data(), original->mBytes.Data(), 41), 0);
    EXPECT_EQ(values->GetMember(TString("Words"))->GetUInt16Array()[0], 258);
    EXPECT_EQ(values->GetMember(TString("Floats"))->GetFloatArray()[1], -3e38f);
    EXPECT_EQ(values->GetMember(TString("Bits"))->GetBoolArray().Count(), 3);
    EXPECT_EQ(values->GetMember(TString("Slot[3]"))->GetInt32(), 9);
    EXPECT_FALSE(root->HasMember(TString("Next")));
    EXPECT_EQ(models.count(TString("XmlValues")), 1u);
    root = nullptr;
  }
}

// EXPECT_EXIT runs the block in a child process, so the unknown count, the log sink and the
// fatal-error settings do not reach the other tests. The log goes to stderr because that is the
// stream the macro compares with the expected text.
TEST_F(XmlDocumentTest, ASaveBeforeTheSchemaCountsAreKnownEndsTheProcess) {
  EXPECT_EXIT(
      {
        ASchema::SCurrent()->SetChangeCount(KSchemaCountUnknown);
        static test::TStderrLog log;
        SetInstalledLogSink(&log);
        SetFatalErrorWithoutMessageBox(true);
        SetCurrentThreadKind(KGui);
        Save(*MakeDocument(1), mFolder / "never.xml", 0);
      },
      testing::ExitedWithCode(1), testing::HasSubstr("ACompound::SaveXmlStream"));
}

// Counts the message boxes shown.
int32_t gBoxes = 0;
int32_t CountingBox(int32_t, const TString&, const TString&, const char*, int32_t, bool) {
  ++gBoxes;
  return 0;
}

TEST_F(XmlDocumentTest, ClassesMissingFromTheSchemaAreLoggedAndReportedOnce) {
  StoreCurrentSchema(0);
  TPtr<ACompound> stray = SMakeCompound<TXmlStray>();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // The counter is global and may hold a number from before.
  gBoxes = 0;
  SetMessageBoxCallback(&CountingBox);
  const std::string path = mFolder / "stray.xml";
  // The missing class does not stop the save: the file is written complete, and the report is one
  // message box and two log lines.
  Save(*stray, path, 0);
  SetMessageBoxCallback(nullptr);
  EXPECT_EQ(gBoxes, 1);
  EXPECT_EQ(log.MessagesOn("Schema"),
            (std::vector<std::string>{"*** Schema error! ***", "  XmlStray"}));
  const std::string bytes = test::ReadFile(path);
  EXPECT_NE(bytes.find("<XmlStray />"), std::string::npos) << bytes;
  // The header carried this attribute with a count of 3; here, with a count of 0 and a stray
  // class, it is left out.
  EXPECT_EQ(bytes.find("SchemaChangeCount"), std::string::npos);

  // The next save of a known class reports nothing.
  Save(*MakeDocument(1), mFolder / "known.xml", 0);
  EXPECT_EQ(gBoxes, 1);
  // The list describes the latest save, so the stray class is no longer in it.
  EXPECT_TRUE(GetClassesMissingFromSchema().empty());
}

// In a child: saves a document of 400 KB under a file-size limit of 64 KB; exit code 3 when the
// save throws, 0 when it does not.
void SaveUnderFileSizeLimit(const std::string& path) {
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error, which the save can turn into an exception.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = 65536;
  // An ordinary process cannot raise its hard limit again, which is one reason why this function
  // runs in a child.
  limit.rlim_max = 65536;
  setrlimit(RLIMIT_FSIZE, &limit);
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(FileAt(path));
  file->Open(AStreamDevice::KWrite);
  try {
    MakeDocument(200000)->SaveXmlStream(file.Get(), 0, false);
  } catch (const TException&) {
    // Leaves without destructors or exit handlers, so the exit code tells only whether the save
    // threw.
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST_F(XmlDocumentTest, ASaveFailingAtTheFileSizeLimitLeavesTheOldFile) {
  StoreCurrentSchema(0);
  const std::string path = mFolder / "kept.xml";
  // Saved without the limit, to give the failing save a file to overwrite. Opening that file for
  // writing must not cost its contents when the save then fails.
  Save(*MakeDocument(1), path, 0);
  const std::string old = test::ReadFile(path);
  EXPECT_EXIT(SaveUnderFileSizeLimit(path), testing::ExitedWithCode(3), "");
  EXPECT_EQ(test::ReadFile(path), old);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mFolder.Path())) {
    names.push_back(entry.path().filename().string());
  }
  // Nothing else may be left in the folder, such as a partly written file.
  EXPECT_EQ(names, std::vector<std::string>{"kept.xml"});
}

// 68 MiB of XML that compresses about a thousand times: past the 64 MiB floor, more than 256
// times its compressed size. The save refuses its gzip form and keeps the old file; the same XML
// compressed by another writer is refused by the reader at the bound.
TEST_F(XmlDocumentTest, AGzipDocumentPastItsExpansionBoundIsRefusedBySaveAndReading) {
  StoreCurrentSchema(0);
  const TPtr<TXmlRoot> document = MakeDocument(1);
  // 34 MiB, or 35,651,584 bytes. Each byte takes two hexadecimal digits, so the XML has at least
  // 71,303,168 characters, more than the 67,108,864 of the floor.
  const int32_t count = 34 << 20;
  TArray<uint8_t> zeros;
  std::memset(zeros.PrepareElements(count), 0, static_cast<size_t>(count));
  static_cast<TXmlValues*>(document->mpValues.GetObject())->mBytes = zeros;

  const std::string path = mFolder / "large.xml";
  // A small gzip document that the refused save must leave as it is.
  Save(*MakeDocument(1), path, 6);
  const std::string old = test::ReadFile(path);
  const std::string refused = test::MessageThrownBy([&] { Save(*document, path, 6); });
  EXPECT_NE(refused.find(" be saved: a document of "), std::string::npos) << refused;
  EXPECT_EQ(test::ReadFile(path), old);

  Save(*document, mFolder / "plain.xml", 0);
  const std::string plain = test::ReadFile(mFolder / "plain.xml");
  // Without this the reading below could succeed and prove nothing about the bound.
  ASSERT_GT(plain.size(), size_t{AStream::KGzipExpansionFloor});
  // Compresses the finished text directly, without going through SaveXmlStream and its refusal,
  // and replaces the small document at the same path.
  TPtr<AZipFile> zip(AZipFile::SCreate());
  zip->SetFileDesc(FileAt(path));
  zip->Open(AStreamDevice::KWrite);
  zip->Write(plain.data(), static_cast<int32_t>(plain.size()));
  // The compressed data must be complete before the file is opened again and its size is taken for
  // the bound.
  zip->Close();
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(FileAt(path));
  file->Open(AStreamDevice::KRead);
  const std::string message =
      test::MessageThrownBy([&] { SReadDocument(file.Get(), TClassId("XmlRoot"), true, nullptr); });
  // The bound follows from the compressed size. At a ratio of a thousand the file has some 71 KB,
  // and 256 times that is about 17 MiB, less than the floor, so the floor decides.
  const int64_t bound =
      AStream::SGzipExpansionBound(static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_NE(
      message.find("The document expands past its bound of " + std::to_string(bound) + " bytes"),
      std::string::npos)
      << message;
}

} // namespace
} // namespace kestrix
