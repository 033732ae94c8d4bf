// Documents: saving test classes in the binary, text and XML forms and reading them back, bytes
// against a python struct script, gzip files, class changes, lists (ids, copies, repairs, a list
// as the root), the stream-type option, the class dump, version texts and a corpus of damaged and
// hostile documents.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/options.h"
#include "documents/binstream.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/documenttexts.h"
#include "documents/list.h"
#include "documents/node.h"
#include "documents/schema.h"
#include "documents/storedmodels.h"
#include "documents/treereader.h"
#include "environment/file.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"
#include "library/filesystem.h"
#include "library/metadata.h"
#include "tests/documents/corpus.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/testclasses.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::EStorage;
using test::TDocumentRoom;

using test::AddMember;

// A member of every base type.
class TLeaf : public ACompound, public test::TEveryBaseTypeFields {
public:
  KESTRIX_COMPOUND_CLASS(TLeaf)
  static void SInitClass();

  int32_t mNotLoaded = -1;
};

// The list of leaves.
class TEntries : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TEntries)
  bool AcceptsClass(const TClassId& type) const override {
    return TClassData::SIsKindOf(type, TLeaf::sClassData.GetClassId());
  }
};

// A byte bag keeping its chunks; left out of the XML form while it is empty.
class TBlob : public test::TChunkKeepingBag {
public:
  KESTRIX_COMPOUND_CLASS(TBlob)
  bool IsOmittedInXml() const override { return mChunks.empty(); }
};

// The root: a number, a leaf, a list that keeps its ids, one that does not, and a byte bag.
class TBook : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TBook)
  static void SInitClass();
  TBook() {
    BindMemberDescriptors();
    mpLeaf.Attach(SMakeCompound<TLeaf>().Get());
    mpKept.Attach(SMakeCompound<TEntries>().Get());
    mpPlain.Attach(SMakeCompound<TEntries>().Get());
    mpBlob.Attach(SMakeCompound<TBlob>().Get());
  }
  TLeaf& Leaf() const { return static_cast<TLeaf&>(*mpLeaf.GetObject()); }
  TEntries& Kept() const { return static_cast<TEntries&>(*mpKept.GetObject()); }
  TEntries& Plain() const { return static_cast<TEntries&>(*mpPlain.GetObject()); }
  TBlob& Blob() const { return static_cast<TBlob&>(*mpBlob.GetObject()); }

  int32_t mNumber = 0;
  AMemberBase mpLeaf;
  AMemberBase mpKept;
  AMemberBase mpPlain;
  AMemberBase mpBlob;
};

// The tiny class of the python script's first document.
class TTiny : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TTiny)
  static void SInitClass() {
    AddMember(&TTiny::mSize, "mSize", TClassId::SInt());
    AddMember(&TTiny::mName, "mName", TClassId::SString());
  }
  int32_t mSize = 0;
  TString mName;
};

// An entry without members, and a list of them that may be a document's root: the documents
// whose reading builds the most objects for their bytes.
class TEmpty : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TEmpty)
  static void SInitClass() {
    sClassData.SetSecondInitCallback([] { TEmpty::sClassData.MarkInSchema(); });
  }
};

class TPile : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TPile)
  bool AcceptsClass(const TClassId& type) const override { return type == TClassId("Empty"); }
};

// Registered without a factory (abstract), and a class no list accepts.
class TAbstractThing : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TAbstractThing)
};
class TAbstractLeaf : public TLeaf {
public:
  KESTRIX_COMPOUND_CLASS(TAbstractLeaf)
};

TClassData TLeaf::sClassData("TLeaf", &ACompound::sClassData, &SMakeCompound<TLeaf>,
                             &TLeaf::SInitClass);
TClassData TEntries::sClassData("TEntries", &AListBase::sClassData, &SMakeCompound<TEntries>,
                                nullptr, KKindList, false);
TClassData TBlob::sClassData("TBlob", &AByteBag::sClassData, &SMakeCompound<TBlob>, nullptr,
                             KKindByteBag, false);
TClassData TBook::sClassData("TBook", &ACompound::sClassData, &SMakeCompound<TBook>,
                             &TBook::SInitClass);
TClassData TEmpty::sClassData("TEmpty", &ACompound::sClassData, &SMakeCompound<TEmpty>,
                              &TEmpty::SInitClass);
TClassData TPile::sClassData("TPile", &AListBase::sClassData, &SMakeCompound<TPile>, nullptr,
                             KKindList, false);
TClassData TTiny::sClassData("TTiny", &ACompound::sClassData, &SMakeCompound<TTiny>,
                             &TTiny::SInitClass);
TClassData TAbstractThing::sClassData("TAbstractThing", &ACompound::sClassData, nullptr, nullptr,
                                      KKindCompound, true);
TClassData TAbstractLeaf::sClassData("TAbstractLeaf", &TLeaf::sClassData, nullptr, nullptr,
                                     KKindCompound, true);

void TLeaf::SInitClass() {
  test::AddEveryBaseTypeMember<TLeaf>();
  AddMember(&TLeaf::mNotLoaded, "mNotLoaded", TClassId::SInt(), KMemberNotLoaded);
}

void TBook::SInitClass() {
  AddMember(&TBook::mNumber, "mNumber", TClassId::SInt());
  AddMember(&TBook::mpLeaf, "mpLeaf", TClassId("Leaf"));
  AddMember(&TBook::mpKept, "mpKept", TClassId("Entries"), KMemberKeepsListIds, KKindList);
  AddMember(&TBook::mpPlain, "mpPlain", TClassId("Entries"), 0, KKindList);
  AddMember(&TBook::mpBlob, "mpBlob", TClassId("Blob"), 0, KKindByteBag);
  // The book and every class it reaches are document classes of the schema.
  sClassData.SetSecondInitCallback([] { TBook::sClassData.MarkInSchema(); });
}

template <class T> TArray<T> ArrayOf(std::initializer_list<T> values) {
  return TArray<T>::SFromElements(values.begin(), static_cast<int32_t>(values.size()));
}

void FillLeaf(TLeaf& leaf, int32_t seed) {
  leaf.mBool = true;
  leaf.mInt = -7 * seed;
  leaf.mFloat = 2.5f;
  leaf.mChar = u'\u00e9';
  leaf.mString = TString(u"quote \" and backslash \\ \u00e9");
  leaf.mPoint = {seed, -2};
  leaf.mRect = {1, 2, 3, seed};
  leaf.mDouble = 1234.5;
  leaf.mInt64 = 1LL << 40;
  leaf.mClassId = TClassId("Leaf");
  leaf.mArray8 = ArrayOf<int8_t>({-1, 2});
  leaf.mArrayU8 = ArrayOf<uint8_t>({255});
  leaf.mArray16 = ArrayOf<int16_t>({-300, 5});
  leaf.mArrayU16 = ArrayOf<uint16_t>({65535});
  leaf.mArray32 = ArrayOf<int32_t>({-70000, seed});
  leaf.mArrayU32 = ArrayOf<uint32_t>({4000000000u});
  leaf.mArrayFloat = ArrayOf<float>({0.125f});
  leaf.mArrayBool = ArrayOf<bool>({true, false});
}

TPtr<TBook> MakeBook() {
  TPtr<TBook> book(static_cast<TBook*>(SMakeCompound<TBook>().Get()));
  book->mNumber = 42;
  FillLeaf(book->Leaf(), 1);
  for (int32_t id : {0, 4, 2}) {
    TPtr<ACompound> leaf = SMakeCompound<TLeaf>();
    FillLeaf(static_cast<TLeaf&>(*leaf), id + 10);
    book->Kept().RequestId(id);
    book->Kept().AddLast(leaf.Get());
  }
  book->Plain().AddLast(SMakeCompound<TLeaf>().Get());
  book->Blob().mChunks = {{1, 2, 3}, {0, 255}};
  return book;
}

TPtr<ACompound> ReadBytes(const std::string& bytes, const char* expected = "Book") {
  return SReadDocument(test::MemoryReading(bytes).Get(), TClassId(expected), false, nullptr);
}

std::string BinaryOf(ACompound& root, int32_t byteOrder = 0) {
  return test::BytesWrittenBy(
      [&](AStreamDevice* device) { root.Write(device, 0, -1, byteOrder, false); });
}

// The first difference of the trees of two stored documents ("" when equal).
std::string TreeDifference(const std::string& left, const std::string& right) {
  TPtr<AStreamDevice> a = test::MemoryReading(left);
  TPtr<AStreamDevice> b = test::MemoryReading(right);
  const TDocumentReadingScope reading(a.Get(), nullptr, false);
  const TPtr<AAbstractNode> leftTree = SReadDocumentTree(a.Get(), false);
  const TPtr<AAbstractNode> rightTree = SReadDocumentTree(b.Get(), false);
  TNodeDifference difference;
  if (leftTree->Compare(*rightTree, &difference)) {
    return "";
  }
  return difference.GetPathText().ToUtf8StdString() + ": " +
         difference.GetMessage().ToUtf8StdString();
}

std::vector<int32_t> IdsOf(const AListBase& list) {
  std::vector<int32_t> ids;
  for (const AListMember* entry : list.GetEntries()) {
    ids.push_back(entry->GetId());
  }
  return ids;
}

class DocumentFiles : public testing::Test {
protected:
  // The classes, the document corpus, and Resources whose folder "Schema" holds the file of the
  // current schema (XML documents are read through it).
  static void SetUpTestSuite() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    TClassData::SInitAllClasses();
    sResources = new test::TempFolder;
    std::filesystem::create_directory(*sResources / "Schema");
    AResourceManager::SSetDefault(new AFileBasedResourceManager(test::FolderOf(*sResources)));
    ASchema* const schema = ASchema::SCurrent();
    schema->SetTranslatorCount(0);
    schema->SetChangeCount(0);
    schema->WriteFile(SchemaFile(ASchema::SCurrentVersionName().ToUtf8StdString()));
    sCorpus = new test::TempFolder;
    ASSERT_EQ(test::RunCorpusScript(sCorpus->Path()), 0);
  }
  static void TearDownTestSuite() {
    delete sCorpus;
    sCorpus = nullptr;
    delete sResources;
    sResources = nullptr;
  }
  static std::string Fixture(const std::string& name) { return test::ReadFile(*sCorpus / name); }
  // The schema file of the version name in the Resources.
  static TFileDesc SchemaFile(const std::string& versionName) {
    return TFileDesc::SFromPath(
        TString::FromUtf8StdString(*sResources / ("Schema/" + versionName + ".txt")));
  }

  test::TTextScope mCorrupt{ACompoundTexts::sErrorDocumentCorrupt, u"$2"};
  test::TTextScope mNewer{ACompoundTexts::sErrorDocumentIsFromNewerVersion, u"newer: $1"};
  static test::TempFolder* sCorpus;
  static test::TempFolder* sResources;
};
test::TempFolder* DocumentFiles::sCorpus = nullptr;
test::TempFolder* DocumentFiles::sResources = nullptr;

TEST_F(DocumentFiles, EveryStreamTypeAndByteOrderReadsBackFromARealFile) {
  const TPtr<TBook> book = MakeBook();
  const std::string reference = BinaryOf(*book);
  for (int32_t type = 0; type <= 3; ++type) {
    for (int32_t byteOrder = 0; byteOrder <= 1; ++byteOrder) {
      SCOPED_TRACE(testing::Message() << "type " << type << " byte order " << byteOrder);
      TDocumentRoom room(EStorage::File);
      book->Write(room.OpenForWriting().Get(), type, -1, byteOrder, false);
      room.FinishWriting();
      const TPtr<ACompound> read =
          SReadDocument(room.OpenForReading().Get(), TClassId("Book"), false, nullptr);
      auto& copy = static_cast<TBook&>(*read);
      EXPECT_EQ(copy.mNumber, 42);
      EXPECT_EQ(copy.Leaf().mString, book->Leaf().mString);
      EXPECT_TRUE(copy.Leaf().mArray32 == book->Leaf().mArray32);
      EXPECT_EQ(copy.Leaf().mNotLoaded, -1);
      // The text form without list ids numbers the entries again.
      const bool withIds = type != KStreamTypeTextWithoutIds;
      const std::vector<int32_t> ids =
          withIds ? std::vector<int32_t>{0, 4, 2} : std::vector<int32_t>{0, 1, 2};
      EXPECT_EQ(IdsOf(copy.Kept()), ids);
      EXPECT_EQ(copy.Kept().GetNextId(), withIds ? 5u : 3u);
      EXPECT_EQ(static_cast<TLeaf*>(copy.Kept().GetAt(1))->mInt, -98);
      EXPECT_EQ(copy.Blob().mChunks, book->Blob().mChunks);
      // Written again, the document has the tree of the original.
      if (withIds) {
        EXPECT_EQ(TreeDifference(BinaryOf(copy, byteOrder), reference), "");
      }
    }
  }
}

// A reading of a whole document lets its tree's list entries go as their objects are built; a
// tree read for a caller keeps every entry through the building of objects from it.
TEST_F(DocumentFiles, ATreeReadForTheCallerKeepsItsListEntriesWhenObjectsAreBuiltFromIt) {
  const std::string stored = BinaryOf(*MakeBook());
  const TPtr<AStreamDevice> device = test::MemoryReading(stored);
  const TDocumentReadingScope reading(device.Get(), nullptr, false);
  const TPtr<AAbstractNode> tree = SReadDocumentTree(device.Get(), false);
  const TPtr<ACompound> built = SMakeCompound<TBook>();
  built->ReadFromNode(*tree, *SGetObjectStream());
  const TEntries& entries = static_cast<TBook&>(*built).Kept();
  EXPECT_EQ(IdsOf(entries), (std::vector<int32_t>{0, 4, 2}));
  const AAbstractNode* const kept = tree->GetMember(TString("Kept"));
  ASSERT_EQ(kept->GetCount(), 3);
  for (int32_t index = 0; index < 3; ++index) {
    EXPECT_EQ(kept->GetElement(index)->GetMember(TString("Int"))->GetInt32(),
              static_cast<TLeaf*>(entries.GetAt(index))->mInt);
  }
  EXPECT_EQ(TreeDifference(BinaryOf(*built), stored), "");
}

TEST_F(DocumentFiles, XmlDocumentsReadBackEqualAtBothGzipLevels) {
  const TPtr<TBook> book = MakeBook();
  // Byte bags have no XML form: a bag holding data is refused before anything is written; an
  // empty one is left out.
  test::TTextScope notStorable(AStreamTexts::sErrorValueNotStorable, u"$2");
  EXPECT_EQ(test::MessageThrownBy([&] {
              test::BytesWrittenBy(
                  [&](AStreamDevice* device) { book->Write(device, KStreamTypeXml, 0, 0, false); });
            }),
            "in the XML form, the byte bag of class Blob");
  book->Blob().mChunks.clear();
  const std::string reference = BinaryOf(*book);
  const std::string version = "2.4." + ASchema::SCurrentVersionName().ToUtf8StdString();
  for (const int32_t level : {0, 6}) {
    SCOPED_TRACE(level);
    TDocumentRoom room(EStorage::File);
    book->Write(room.OpenForWriting().Get(), KStreamTypeXml, level, 0, false);
    room.FinishWriting();
    const std::string bytes = room.Bytes();
    if (level == 0) {
      EXPECT_EQ(test::RunProgram({"/usr/bin/xmllint", "--noout", room.Path()}), 0);
      // A list that keeps its ids carries its next id on its element.
      EXPECT_NE(bytes.find("<Kept NextId=\"5\">\r\n\t\t\t<Leaf Id=\"0\">"), std::string::npos)
          << bytes;
      EXPECT_NE(bytes.find("<Leaf Id=\"4\">"), std::string::npos);
      EXPECT_NE(bytes.find("<Plain>\r\n\t\t\t<Leaf>"), std::string::npos);
    } else {
      EXPECT_EQ(bytes.substr(0, 2), "\x1F\x8B");
      EXPECT_EQ(test::RunProgram(
                    {"/bin/sh", "-c", "zcat \"$0\" | /usr/bin/xmllint --noout -", room.Path()}),
                0);
    }
    const TFileDesc file = TFileDesc::SFromPath(TString::FromUtf8StdString(room.Path()));
    EXPECT_EQ(GetDocumentVersion(file).ToUtf8StdString(), version);
    TString creator;
    const TPtr<ACompound> read =
        SReadDocument(room.OpenForReading().Get(), TClassId("Book"), false, &creator);
    EXPECT_EQ(creator, TString("Kestrix ") + TString(TAppInfo::SAppNameAndVersion()));
    auto& copy = static_cast<TBook&>(*read);
    EXPECT_EQ(IdsOf(copy.Kept()), (std::vector<int32_t>{0, 4, 2}));
    EXPECT_EQ(copy.Kept().GetNextId(), 5u);
    EXPECT_EQ(IdsOf(copy.Plain()), std::vector<int32_t>{0});
    EXPECT_EQ(TreeDifference(BinaryOf(copy), reference), "");
  }
  // The tree of an XML document; the compound tool reads binary documents only.
  const std::string plain = test::BytesWrittenBy(
      [&](AStreamDevice* device) { book->Write(device, KStreamTypeXml, 0, 0, false); });
  for (const bool compoundTool : {false, true}) {
    const TPtr<AStreamDevice> device = test::MemoryReading(plain);
    const TDocumentReadingScope reading(device.Get(), nullptr, false);
    if (!compoundTool) {
      EXPECT_EQ(SReadDocumentTree(device.Get(), false)->GetMember(TString("Number"))->GetInt32(),
                42);
      continue;
    }
    EXPECT_EQ(
        test::MessageThrownBy([&] { SReadDocumentTree(device.Get(), true); }),
        TLocalizedText("CompoundTool doesn't support XML documents").GetText().ToUtf8StdString());
  }
}

TEST_F(DocumentFiles, BinaryBytesMatchThePythonScript) {
  TPtr<ACompound> tiny = SMakeCompound<TTiny>();
  static_cast<TTiny&>(*tiny).mSize = 7;
  static_cast<TTiny&>(*tiny).mName = TString("ab");
  EXPECT_EQ(BinaryOf(*tiny), Fixture("tiny.bin"));
  const TPtr<ACompound> read = ReadBytes(Fixture("book.bin"));
  EXPECT_EQ(static_cast<TBook&>(*read).Leaf().mString, "leaf");
  EXPECT_EQ(IdsOf(static_cast<TBook&>(*read).Kept()), (std::vector<int32_t>{0, 5}));
  EXPECT_EQ(static_cast<TBook&>(*read).Blob().mChunks,
            (std::vector<std::vector<uint8_t>>{{'x', 'y', 'z'}, {0, 255}}));
  const TPtr<ACompound> text = ReadBytes(Fixture("book.txt"));
  EXPECT_EQ(static_cast<TBook&>(*text).Kept().GetNextId(), 6u);
}

TEST_F(DocumentFiles, GzipDocumentsAreReadFromFilesOnly) {
  test::TempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder / "book", Fixture("book.bin")));
  ASSERT_EQ(test::RunProgram({"/usr/bin/gzip", "-n", folder / "book"}), 0);
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(test::FileIn(folder, "book.gz"));
  file->Open(AStreamDevice::KRead);
  // The byte bag is read again from its position, a backward seek in the gzip device.
  const TPtr<ACompound> read = SReadDocument(file.Get(), TClassId("Book"), false, nullptr);
  EXPECT_EQ(static_cast<TBook&>(*read).Blob().mChunks.size(), 2u);
  EXPECT_EQ(
      test::MessageThrownBy([&] { ReadBytes(test::ReadFile(folder / "book.gz")); }),
      TLocalizedText("Can't read a gzip'ed document from a non-file").GetText().ToUtf8StdString());
}

// A binary document with the given models and body, written by the stream itself.
std::string Crafted(const char* root, const TCompoundModelMap& models,
                    const std::function<void(ABinStream&)>& body, int32_t format = 4) {
  return test::BytesWrittenBy([&](AStreamDevice* device) {
    const uint8_t header[5] = {0xC4, 0x7B, 0x56, 0x78, static_cast<uint8_t>(format)};
    device->Write(header, 5);
    TPtr<ABinStream> stream(new ABinStream);
    stream->SetDevice(device);
    stream->WriteInt32(0);
    stream->WriteClassId(TClassId(root));
    WriteModels(*stream, models);
    body(*stream);
  });
}

TCompoundModelMap ModelOf(const char* name, std::vector<std::pair<const char*, TClassId>> members) {
  TCompoundModelMap models;
  TPtr<ACompoundModel> model(new ACompoundModel(TClassId(name), TString(), KKindCompound));
  for (const auto& [member, type] : members) {
    model->AppendMember(
        new AComponentModel(TString(member), TString(), type, TClassId(), KTypeCodeFromDocument));
  }
  models[TString(name)] = model;
  return models;
}

TEST_F(DocumentFiles, ClassChangesSkipRemovedMembersAndKeepAddedOnes) {
  // "Gone" no longer exists and "NotLoaded" is not loaded: both skipped; the other members keep
  // the values of a new leaf.
  const std::string changed = Crafted("Leaf",
                                      ModelOf("Leaf", {{"Gone", TClassId::SString()},
                                                       {"NotLoaded", TClassId::SInt()},
                                                       {"Int", TClassId::SInt()}}),
                                      [](ABinStream& stream) {
                                        stream.WriteString(TString("skipped"));
                                        stream.WriteInt32(99);
                                        stream.WriteInt32(5);
                                      });
  const TPtr<ACompound> read = ReadBytes(changed, "Leaf");
  EXPECT_EQ(static_cast<TLeaf&>(*read).mInt, 5);
  EXPECT_EQ(static_cast<TLeaf&>(*read).mNotLoaded, -1);
  EXPECT_TRUE(static_cast<TLeaf&>(*read).mString.IsEmpty());

  const struct {
    std::string bytes;
    const char* expected;
    const char* message;
  } failures[] = {
      {Crafted("Leaf", ModelOf("Leaf", {{"Int", TClassId::SString()}}),
               [](ABinStream& stream) { stream.WriteString(TString("x")); }),
       "Leaf", "Class mismatch for Int, line 0: expected Int, found String"},
      {Crafted("Leaf", ModelOf("Leaf", {{"Int", TClassId::SInt()}, {"Int", TClassId::SInt()}}),
               [](ABinStream& stream) {
                 stream.WriteInt32(1);
                 stream.WriteInt32(2);
               }),
       "Leaf", "Class Leaf already has member Int"},
      {Crafted("Unknown", ModelOf("Unknown", {}), [](ABinStream&) {}), "Leaf",
       "Unknown class \"Unknown\" found"},
      {Crafted("Leaf", ModelOf("Leaf", {}), [](ABinStream&) {}), "Book",
       "Wrong class found. Expected a \"Book\" or subclass, found a \"Leaf\""},
      {Fixture("hostile/newer.bin"), "Book", "newer: ???"},
      {Fixture("hostile/zero.bin"), "Book", "newer: ???"},
      {Fixture("hostile/level.bin"), "Book", "newer: ???"},
      {"\xC4", "Book", "Unknown Compound Stream Type"},
      {"\xC4\x7B\x11\x22\x04", "Book", "Unknown Compound Stream Type"},
      {"Kestrix#05I\n\nBook\n{\n}\n", "Book", "newer: ???"},
      {"Kestrix#0xI\n\nBook\n{\n}\n", "Book", "Unknown Compound Stream Type"},
      {"Kestrax#04I\n\nBook\n{\n}\n", "Book", "Unknown Compound Stream Type"},
      {"<?xml version=\"1.0\"?><Kestrix MajorVersion=\"5\" MinorVersion=\"9.0_0\"/>", "Book",
       "newer: ???"},
  };
  for (const auto& c : failures) {
    std::string message = test::MessageThrownBy([&] { ReadBytes(c.bytes, c.expected); });
    // The position of a class mismatch depends on the crafted header; compare without it.
    const size_t line = message.find(", line ");
    if (line != std::string::npos) {
      message.replace(line + 7, message.find(':', line) - line - 7, "0");
    }
    EXPECT_EQ(message, c.message);
  }
}

// A tiny document in the text form with the body given.
std::string TinyText(const std::string& body) {
  return "Kestrix#04I\n\nTiny\n{\n" + body + "}\n";
}

TEST_F(DocumentFiles, TextMembersAreFoundByNameInAnyOrderAndLayout) {
  const struct {
    std::string body;
    int32_t size;
    const char* name;
  } cases[] = {
      {"  Int Size = 3;\n  String Name = \"a\";\n", 3, "a"},
      {"  String Name = \"a\";\n  Int Size = 3;\n", 3, "a"},
      {"  Int Gone = 9;\n  Int Size = 3;\n  Tiny Inner = { };\n  String Name = \"a\";\n", 3, "a"},
      {"  Int\n  Size\n  = 3;\n  String\tName = \"a\";\n", 3, "a"},
      {"  Int \"Size\" = 3;\n  String Name = \"a\";\n  String Name = \"b\";\n", 3, "b"},
      {"  Int Size = 3;\n  Int Size = 4;\n", 4, ""},
      {"  Int Size = 3;Int Size2 = 5;String Name = \"a\";", 3, "a"},
      {"  Int Size2 = 5;\n  Int Size = 3;\n  String Name = \"a\";\n", 3, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const TPtr<ACompound> read = ReadBytes(TinyText(c.body), "Tiny");
    EXPECT_EQ(static_cast<TTiny&>(*read).mSize, c.size);
    EXPECT_EQ(static_cast<TTiny&>(*read).mName, c.name);
  }
  const struct {
    std::string body;
    const char* message;
  } failures[] = {
      {"  String Size = \"x\";\n", "Class mismatch for Size, line 6: expected Int, found String"},
      {"  Int64 Size = 3;\n", "Class mismatch for Size, line 6: expected Int, found Int64"},
      {"  Int Size = 3;\n  Int Name = 4;\n",
       "Class mismatch for Name, line 7: expected String, found Int"},
      {"  Int Size = 3;\n  Int Size", "Syntax error in \xE2\x80\x9C???\xE2\x80\x9D: Parse error at "
                                      "ln 7 col 12: Encountered \"}\"; "
                                      "expected \"=\"."},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(TinyText(c.body), "Tiny"); }), c.message);
  }
}

TEST_F(DocumentFiles, TextMemberNotLoadedIsSkippedWhereverItStands) {
  const std::string written = test::BytesWrittenBy(
      [](AStreamDevice* device) { MakeBook()->Write(device, KStreamTypeText, -1, 0, false); });
  const std::string stored = "Int NotLoaded = -1;";
  const std::string changed = "Int NotLoaded = 77;";
  const size_t at = written.find(stored);
  ASSERT_NE(at, std::string::npos);
  // In its place, and first in the leaf's body.
  std::string inPlace = written;
  inPlace.replace(at, stored.size(), changed);
  std::string first = written;
  first.erase(at, stored.size());
  first.insert(first.find('{', first.find("Leaf Leaf")) + 1, changed);
  for (const std::string& text : {inPlace, first}) {
    const TPtr<ACompound> read = ReadBytes(text);
    const TLeaf& leaf = static_cast<TBook&>(*read).Leaf();
    EXPECT_EQ(leaf.mNotLoaded, -1);
    EXPECT_EQ(leaf.mInt, -7);
    EXPECT_EQ(leaf.mString, MakeBook()->Leaf().mString);
    EXPECT_EQ(IdsOf(static_cast<TBook&>(*read).Kept()), (std::vector<int32_t>{0, 4, 2}));
  }
}

TEST_F(DocumentFiles, UtfSixteenTextIsRecognisedWithAndWithoutAMark) {
  const TPtr<TBook> book = MakeBook();
  for (int32_t byteOrder = 0; byteOrder <= 1; ++byteOrder) {
    std::string bytes = test::BytesWrittenBy([&](AStreamDevice* device) {
      book->Write(device, KStreamTypeTextUtf16, -1, byteOrder, false);
    });
    EXPECT_EQ(static_cast<TBook&>(*ReadBytes(bytes)).mNumber, 42);
    bytes.erase(0, 2);
    EXPECT_EQ(static_cast<TBook&>(*ReadBytes(bytes)).mNumber, 42) << byteOrder;
  }
}

// A book whose kept list holds two entries of id 5.
std::string DuplicateIds() {
  TPtr<TBook> book = MakeBook();
  book->Kept().Clear();
  for (int32_t i = 0; i < 2; ++i) {
    book->Kept().RequestId(5);
    book->Kept().AddLast(SMakeCompound<TLeaf>().Get());
  }
  return BinaryOf(*book);
}

TEST_F(DocumentFiles, DuplicateListIdsFailWithOneLogLine) {
  test::TRecordingLog log;
  const test::TSinkScope sink(&log);
  EXPECT_EQ(test::MessageThrownBy([] { ReadBytes(DuplicateIds()); }), "Non-unique list ids");
  EXPECT_EQ(log.MessagesOn("DocumentCorrupt"), (std::vector<std::string>{"Id=\"5\""}));
}

// The option is read once per process, at the first list read: the read runs in a new process of
// the test program, which prints the ids it read.
TEST_F(DocumentFiles, TheRepairOptionDropsTheDuplicate) {
  EXPECT_EXIT(
      {
        TOptionRegistry::SSetOption(TOption("_Repair6173"));
        const TPtr<ACompound> read = ReadBytes(DuplicateIds());
        const TBook& book = static_cast<TBook&>(*read);
        // With the repair the ids of every list are kept.
        for (const auto& [name, list] :
             {std::pair{"kept", &book.Kept()}, {"plain", &book.Plain()}}) {
          std::fprintf(stderr, "%s", name);
          for (const int32_t id : IdsOf(*list)) {
            std::fprintf(stderr, " %d", id);
          }
          std::fprintf(stderr, ";");
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "kept 5;plain 0;");
}

TEST_F(DocumentFiles, ListsCopyTheirIdsAndARootListIsRenumbered) {
  const TPtr<TBook> book = MakeBook();
  const TPtr<ACompound> copy = book->Kept().Clone();
  EXPECT_EQ(IdsOf(static_cast<TEntries&>(*copy)), (std::vector<int32_t>{0, 4, 2}));
  EXPECT_EQ(static_cast<TEntries&>(*copy).GetNextId(), 5u);

  const TPtr<ACompound> root = ReadBytes(BinaryOf(*copy), "Entries");
  EXPECT_EQ(IdsOf(static_cast<TEntries&>(*root)), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(static_cast<TEntries&>(*root).GetNextId(), 3u);
  // The text form reads the ids as stored.
  const TPtr<ACompound> text = ReadBytes(
      test::BytesWrittenBy([&](AStreamDevice* device) { copy->Write(device, 1, -1, 0, false); }),
      "Entries");
  EXPECT_EQ(IdsOf(static_cast<TEntries&>(*text)), (std::vector<int32_t>{0, 4, 2}));
  const TPtr<ACompound> plain = ReadBytes(
      test::BytesWrittenBy([&](AStreamDevice* device) { copy->Write(device, 2, -1, 0, false); }),
      "Entries");
  EXPECT_EQ(IdsOf(static_cast<TEntries&>(*plain)), (std::vector<int32_t>{0, 1, 2}));
}

// Counts the AfterDocumentRead calls it gets; the heir inherits the count.
class TNoted : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TNoted)
  void AfterDocumentRead(AStreamDevice*) override { ++mNotices; }
  int32_t mNotices = 0;
};
class TNotedHeir : public TNoted {
public:
  KESTRIX_COMPOUND_CLASS(TNotedHeir)
};

// A list of crates and noted compounds.
class TCrates : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TCrates)
  bool AcceptsClass(const TClassId& type) const override {
    return type != TClassId("Shelf") && type != TClassId("Crates");
  }
};

// A compound with an empty AfterDocumentRead holding a list of its own. Its after-read hook
// adopts the waiting crate (made before the document was read) when the flag is set.
class TCrate : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TCrate)
  static void SInitClass();
  TCrate() {
    BindMemberDescriptors();
    mpNested.Attach(SMakeCompound<TCrates>().Get());
  }
  void AfterRead(AStreamDevice*) override {
    if (mAdopt) {
      mpAdopted.Attach(sWaiting.Get());
      sWaiting.Release();
    }
  }
  TCrates& Nested() const { return static_cast<TCrates&>(*mpNested.GetObject()); }

  static inline TPtr<ACompound> sWaiting;
  bool mAdopt = false;
  AMemberBase mpNested;
  AMemberBase mpAdopted;
};

class TShelf : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TShelf)
  static void SInitClass() { AddMember(&TShelf::mpCrates, "mpCrates", TClassId("Crates")); }
  TShelf() {
    BindMemberDescriptors();
    mpCrates.Attach(SMakeCompound<TCrates>().Get());
  }
  TCrates& Crates() const { return static_cast<TCrates&>(*mpCrates.GetObject()); }
  AMemberBase mpCrates;
};

TClassData TNoted::sClassData("TNoted", &ACompound::sClassData, &SMakeCompound<TNoted>, nullptr);
TClassData TNotedHeir::sClassData("TNotedHeir", &TNoted::sClassData, &SMakeCompound<TNotedHeir>,
                                  nullptr);
TClassData TCrates::sClassData("TCrates", &AListBase::sClassData, &SMakeCompound<TCrates>, nullptr,
                               KKindList, false);
TClassData TCrate::sClassData("TCrate", &ACompound::sClassData, &SMakeCompound<TCrate>,
                              &TCrate::SInitClass);
TClassData TShelf::sClassData("TShelf", &ACompound::sClassData, &SMakeCompound<TShelf>,
                              &TShelf::SInitClass);

void TCrate::SInitClass() {
  AddMember(&TCrate::mAdopt, "mAdopt", TClassId::SBool());
  AddMember(&TCrate::mpNested, "mpNested", TClassId("Crates"), 0, KKindList);
  AddMember(&TCrate::mpAdopted, "mpAdopted", TClassId("Crate"), KMemberNotSaved);
}

// Every compound of a document read is told once by the walk from each list entry at or above it
// and once by the walk over the whole document, whatever compounds without such a hook lie
// around it, also below a compound that a hook brought in whole during the read.
// A crate (adopting the waiting crate when read, if told to) holding the entries.
TPtr<ACompound> MakeCrate(bool adopt, const std::vector<TPtr<ACompound>>& nested) {
  TPtr<ACompound> made = SMakeCompound<TCrate>();
  static_cast<TCrate&>(*made).mAdopt = adopt;
  for (const TPtr<ACompound>& entry : nested) {
    static_cast<TCrate&>(*made).Nested().AddLast(entry.Get());
  }
  return made;
}

TPtr<ACompound> MakeShelf(const std::vector<TPtr<ACompound>>& entries) {
  TPtr<ACompound> made = SMakeCompound<TShelf>();
  for (const TPtr<ACompound>& entry : entries) {
    static_cast<TShelf&>(*made).Crates().AddLast(entry.Get());
  }
  return made;
}

// The shelf's entry at the path's first index, then the entry at each further index of the
// crate's nested list.
ACompound& EntryAt(const ACompound& shelf, const std::vector<int32_t>& path) {
  ACompound* found = static_cast<const TShelf&>(shelf).Crates().GetAt(path[0]);
  for (size_t step = 1; step < path.size(); ++step) {
    found = static_cast<const TCrate&>(*found).Nested().GetAt(path[step]);
  }
  return *found;
}

TEST_F(DocumentFiles, EveryCompoundIsToldOnceByEachWalkOverItsPartOfTheDocument) {
  const auto crate = &MakeCrate;
  const auto shelf = &MakeShelf;
  const auto at = [](const ACompound& read, const std::vector<int32_t>& path) {
    return static_cast<const TNoted&>(EntryAt(read, path)).mNotices;
  };
  const struct {
    TPtr<ACompound> document;
    int32_t adopter;
    // Noted compounds of the document read (entry paths) and the notices each gets.
    std::vector<std::pair<std::vector<int32_t>, int32_t>> noted;
  } cases[] = {
      {shelf({crate(false, {}), SMakeCompound<TNoted>(), SMakeCompound<TNotedHeir>(),
              crate(false, {crate(false, {}), SMakeCompound<TNoted>()}), crate(true, {})}),
       4,
       {{{1}, 2}, {{2}, 2}, {{3, 1}, 3}}},
      {shelf({crate(false, {crate(false, {})}), crate(true, {})}), 1, {}},
  };
  for (const auto& c : cases) {
    // The waiting crate holds a noted compound that no walk has seen yet.
    TCrate::sWaiting = crate(false, {SMakeCompound<TNoted>()});
    const ACompound* const waiting = static_cast<TCrate&>(*TCrate::sWaiting).Nested().GetAt(0);
    const TPtr<ACompound> read = ReadBytes(BinaryOf(*c.document), "Shelf");
    ASSERT_NE(read.Get(), nullptr);
    const auto& adopter =
        static_cast<const TCrate&>(*static_cast<TShelf&>(*read).Crates().GetAt(c.adopter));
    ASSERT_NE(adopter.mpAdopted.GetObject(), nullptr);
    EXPECT_EQ(static_cast<const TNoted*>(waiting)->mNotices, 2) << c.adopter;
    for (const auto& [path, notices] : c.noted) {
      EXPECT_EQ(at(*read, path), notices) << path.size();
    }
  }
}

// Before a save, attaches a new compound of a class found nowhere else in the document to a
// member that cannot be stored empty, and counts its calls.
class TPrepared : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TPrepared)
  static void SInitClass() { AddMember(&TPrepared::mpMade, "mpMade", TClassId("Tiny")); }
  TPrepared() { BindMemberDescriptors(); }
  void PrepareOwnPartForSave(AStreamDevice*) override {
    ++mPrepared;
    TPtr<ACompound> made = SMakeCompound<TTiny>();
    static_cast<TTiny&>(*made).mSize = mPrepared;
    mpMade.Attach(made.Get());
  }
  int32_t Made() const { return static_cast<const TTiny&>(*mpMade.GetObject()).mSize; }
  int32_t mPrepared = 0;
  AMemberBase mpMade;
};

TClassData TPrepared::sClassData("TPrepared", &ACompound::sClassData, &SMakeCompound<TPrepared>,
                                 &TPrepared::SInitClass);

// The save takes the models of plain lists and compounds in its one walk, not of a hook's class.
static_assert(SSaveWalkOf<TCrates>() == ESaveWalk::KList &&
              SSaveWalkOf<TCrate>() == ESaveWalk::KCompound &&
              SSaveWalkOf<TPrepared>() == ESaveWalk::KOwn);

// A compound that prepares itself for a save, at the root or after any number of compounds that
// do not, is prepared once before the models of the document are taken: what it attaches is
// stored and read back. One in a member that is not saved is neither prepared nor stored.
TEST_F(DocumentFiles, APrepareHookAnywhereInTheTreeRunsOnceBeforeTheModelsAreTaken) {
  const auto prepared = [] { return SMakeCompound<TPrepared>(); };
  const struct {
    TPtr<ACompound> document;
    // The entry paths of the hooks, in the order of the shelf's entries.
    std::vector<std::vector<int32_t>> hooks;
  } cases[] = {
      {MakeShelf({prepared()}), {{0}}},
      {MakeShelf({MakeCrate(false, {}), MakeCrate(false, {MakeCrate(false, {}), prepared()})}),
       {{1, 1}}},
      {MakeShelf({MakeCrate(false, {prepared()}), MakeCrate(false, {}), prepared()}),
       {{0, 0}, {2}}},
  };
  for (const auto& c : cases) {
    const TPtr<ACompound> read = ReadBytes(BinaryOf(*c.document), "Shelf");
    ASSERT_NE(read.Get(), nullptr);
    for (const std::vector<int32_t>& path : c.hooks) {
      EXPECT_EQ(static_cast<TPrepared&>(EntryAt(*c.document, path)).mPrepared, 1) << path.size();
      EXPECT_EQ(static_cast<TPrepared&>(EntryAt(*read, path)).Made(), 1) << path.size();
    }
  }
  const TPtr<TPrepared> unsaved(static_cast<TPrepared*>(prepared().Get()));
  const TPtr<ACompound> adopter = MakeCrate(false, {});
  static_cast<TCrate&>(*adopter).mpAdopted.Attach(unsaved.Get());
  const TPtr<ACompound> read = ReadBytes(BinaryOf(*MakeShelf({adopter})), "Shelf");
  EXPECT_EQ(unsaved->mPrepared, 0);
  EXPECT_EQ(static_cast<const TCrate&>(EntryAt(*read, {0})).mpAdopted.GetObject(), nullptr);
}

// What the message-box callback was shown.
std::vector<std::string>& Shown() {
  static std::vector<std::string> shown;
  return shown;
}

int32_t RecordBox(int32_t, const TString&, const TString& text, const char*, int32_t, bool) {
  Shown().push_back(text.ToUtf8StdString());
  return 0;
}

TEST_F(DocumentFiles, TheStreamTypeOptionChoosesTheForm) {
  const TMessageBoxCallback saved = GetMessageBoxCallback();
  SetMessageBoxCallback(&RecordBox);
  EXPECT_EQ(SGetDefaultStreamType(), KStreamTypeXml);
  const struct {
    const char* value;
    int32_t type;
  } cases[] = {{"text", 1}, {"BINARY", 0}, {"Xml", 4}, {"Word", 4}};
  for (const auto& c : cases) {
    TOptionRegistry::SSetOption(TOption("DocumentStreamType", c.value));
    EXPECT_EQ(SGetDefaultStreamType(), c.type) << c.value;
  }
  TOptionRegistry::SRemoveOption("DocumentStreamType");
  SetMessageBoxCallback(saved);
  const std::string expected =
      TLocalizedText("Unsupported -DocumentStreamType value ``Word''; supported values are "
                     "``XML'', ``Binary'', and ``Text''.")
          .GetText()
          .ToUtf8StdString();
  ASSERT_EQ(Shown().size(), 1u);
  EXPECT_EQ(Shown()[0].substr(0, expected.size()), expected);
}

TEST_F(DocumentFiles, TheClassDumpListsMembersAndClasses) {
  test::TempFolder folder;
  TPtr<TBook> book = MakeBook();
  book->Kept().Clear();
  book->Plain().Clear();
  TLeaf& leaf = book->Leaf();
  leaf.mString = TString("line\nwith \"quotes\"");
  SDumpToTextFile(*book, test::FolderOf(folder), TString("dump"), false);
  const std::string dump = test::ReadFile(folder / "dump.txt");
  const std::string expected = std::string("[ApplicationInfo]\nAppName: ") + TAppInfo::SAppName() +
                               "\nVersionTag: " + TAppInfo::SBuildTag() +
                               "\nBuildType: Release\n[Compound]\n"
                               "ABook\n"
                               "  TInt \"mNumber\": 42\n"
                               "  ALeaf \"mpLeaf\"\n"
                               "    TBool \"mBool\": true\n"
                               "    TInt \"mInt\": -7\n"
                               "    TFloat \"mFloat\": 2.5\n"
                               "    TChar \"mChar\": '\xC3\xA9'\n"
                               "    TString \"mString\": \"line\\nwith \\\"quotes\\\"\"\n"
                               "    TPoint \"mPoint\": (1,-2)\n"
                               "    TRect \"mRect\": (1,2,3,1)\n"
                               "    TDouble \"mDouble\": 1234.5\n"
                               "    TInt64 \"mInt64\": 1099511627776\n"
                               "    TClassId \"mClassId\": \"Leaf\"\n"
                               "    TArray8 \"mArray8\": \n"
                               "    TArrayU8 \"mArrayU8\": \n"
                               "    TArray16 \"mArray16\": \n"
                               "    TArrayU16 \"mArrayU16\": \n"
                               "    TArray32 \"mArray32\": \n"
                               "    TArrayU32 \"mArrayU32\": \n"
                               "    TArrayFloat \"mArrayFloat\": \n"
                               "    TArrayBool \"mArrayBool\": \n"
                               "    TInt \"mNotLoaded\": -1\n"
                               "  AEntries \"mpKept\"\n"
                               "  AEntries \"mpPlain\"\n"
                               "  ABlob \"mpBlob\"\n"
                               "\n[Classes]\n"
                               "ABlob: AByteBag\n"
                               "ABook: ACompound\n"
                               "AByteBag: ACompound\n"
                               "ACompound: ACompound\n"
                               "AEntries: AListBase\n"
                               "ALeaf: ACompound\n"
                               "AListBase: ACompound\n";
  EXPECT_EQ(dump, expected);
}

TEST_F(DocumentFiles, VersionTextsAndTheirReadability) {
  test::TempFolder folder;
  const TPtr<TBook> book = MakeBook();
  ASSERT_TRUE(test::WriteFile(folder / "four", BinaryOf(*book)));
  ASSERT_TRUE(test::WriteFile(folder / "one", std::string("\xC4\x7B\x56\x78\x01\x04\x00\x00\x00"
                                                          "B\0o\0o\0k\0",
                                                          17)));
  ASSERT_TRUE(test::WriteFile(folder / "text", Fixture("book.txt")));
  EXPECT_EQ(GetDocumentVersion(test::FileIn(folder, "four")), "1.4.0");
  EXPECT_EQ(GetDocumentVersion(test::FileIn(folder, "one")), "1.1.0");
  EXPECT_EQ(test::MessageThrownBy([&] { GetDocumentVersion(test::FileIn(folder, "text")); }),
            "Unknown Compound Stream Type");
  ASSERT_EQ(ASchema::SCurrentVersionName(), "1.0_0");
  const std::string long64 = "2.4.1.0_" + std::string(60, '0');
  const std::string long65 = long64 + "0";
  std::filesystem::create_directories(*sResources / "Schema/1.0_0");
  for (const std::string& name : {long64, long65}) {
    std::filesystem::copy_file(*sResources / "Schema/1.0_0.txt",
                               *sResources / ("Schema/" + name.substr(4) + ".txt"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  const struct {
    const char* version;
    bool readable;
    bool wellFormed;
  } cases[] = {
      {"1.4.0", true, true},
      {"1.1.0", true, true},
      {"1.1.3", true, false},
      {"1.4.1", false, true},
      {"1.5.0", false, true},
      {"1.0.0", false, true},
      {"1.4.-1", false, false},
      {"1.x.0", false, false},
      {"1.4", false, false},
      {"1.4.0.1", false, false},
      {"14", false, false},
      {"0.4.0", false, false},
      {"3.0", false, true},
      {"2.4.", false, false},
      {"2.5.1_0", false, false},
      // XML: readable when the schema file of the minor version exists, and the minor version
      // cannot name a file outside the schema folder (each of these would reach a file).
      {"2.4.1.0_0", true, true},
      {"2.4.1.0_1", false, true},
      {"2.4.../Schema/1.0_0", false, true},
      {"2.4.1.0_0/../1.0_0", false, true},
      {long64.c_str(), true, true},
      {long65.c_str(), false, true},
  };
  for (const auto& c : cases) {
    bool wellFormed = !c.wellFormed;
    EXPECT_EQ(IsDocumentVersionReadable(TString(c.version), &wellFormed), c.readable) << c.version;
    EXPECT_EQ(wellFormed, c.wellFormed) << c.version;
  }
}

// Every prefix of the document, up to the cut that leaves it whole, fails with an exception, read
// from a file and from memory (whose reading takes values from the block in place).
void ExpectEveryCutFails(const std::string& bytes, size_t whole, const std::string& path) {
  for (size_t cut = 0; cut < whole; ++cut) {
    ASSERT_TRUE(test::WriteFile(path, bytes.substr(0, cut)));
    TPtr<AFile> file(AFile::SCreate());
    TDirectory folder;
    TString name;
    folder.SetFromPathText(TString::FromUtf8StdString(path), name);
    file->SetFileDesc(TFileDesc(folder, name));
    file->Open(AStreamDevice::KRead);
    EXPECT_NE(
        test::KeyThrownBy([&] { SReadDocument(file.Get(), TClassId("Book"), false, nullptr); }), "")
        << "cut at " << cut;
    EXPECT_NE(test::KeyThrownBy([&] { ReadBytes(bytes.substr(0, cut)); }), "")
        << "cut at " << cut << " in memory";
  }
}

TEST_F(DocumentFiles, DamagedAndHostileDocumentsEndInAnException) {
  test::TempFolder folder;
  const std::string binary = Fixture("book.bin");
  ExpectEveryCutFails(binary, binary.size(), folder / "cut");
  const std::string text = Fixture("book.txt");
  ExpectEveryCutFails(text, text.rfind('}'), folder / "cut");
  const std::string zipped = Fixture("book.gz");
  ExpectEveryCutFails(zipped, zipped.size() - 8, folder / "cut");

  const char* hostile[] = {"double.gz",        "selfmodel.bin",     "nested.bin",
                           "abstractroot.bin", "abstractentry.bin", "maxid.bin",
                           "unaccepted.txt"};
  for (const char* name : hostile) {
    const std::string path = *sCorpus / (std::string("hostile/") + name);
    TDirectory at;
    TString file;
    at.SetFromPathText(TString::FromUtf8StdString(path), file);
    TPtr<AFile> device(AFile::SCreate());
    device->SetFileDesc(TFileDesc(at, file));
    device->Open(AStreamDevice::KRead);
    const std::string expected = std::string(name) == "abstractroot.bin" ? "AbstractThing" : "Book";
    EXPECT_EQ(test::KeyThrownBy(
                  [&] { SReadDocument(device.Get(), TClassId(expected.c_str()), false, nullptr); }),
              "sErrorDocumentCorrupt")
        << name;
    if (std::string_view(name).ends_with(".bin")) {
      EXPECT_EQ(test::KeyThrownBy(
                    [&] { ReadBytes(Fixture(std::string("hostile/") + name), expected.c_str()); }),
                "sErrorDocumentCorrupt")
          << name << " in memory";
    }
  }
  EXPECT_EQ(test::MessageThrownBy(
                [&] { ReadBytes(Fixture("hostile/abstractroot.bin"), "AbstractThing"); }),
            "Abstract class \"AbstractThing\" found");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/abstractentry.bin")); }),
            "Abstract class \"AbstractLeaf\" found");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/unaccepted.txt")); }),
            "Illegal class of list member (Book)");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/maxid.bin")); }),
            "List id 2147483647 leaves no next id, class Entries");
}

// Gives a book its number as the title.
class TBookMetadata final : public ICompoundMetadataExtractor {
public:
  TMetadataReadResult ExtractMetadata(const ACompound& compound) override {
    TMetadataReadResult result;
    result.AddTextValue(KMetadataTitle,
                        TString::FromInt(static_cast<const TBook&>(compound).mNumber));
    return result;
  }
};

// The asynchronous register of the library: records what it is given, or throws.
class TRecordingRegister final : public TForgetable, public IAsyncFileRegister {
public:
  void ScheduleMetadataRefresh(const TFileDesc&) override {}
  void RegisterFile(const TFileDesc& path, const TMetadataReadResult& changes) override {
    if (mThrow) {
      TException::SThrow(TLocalizedText("the library is gone"));
    }
    mPaths.push_back(path.GetName().ToUtf8StdString());
    mChanges.push_back(changes);
  }
  bool mThrow = false;
  std::vector<std::string> mPaths;
  std::vector<TMetadataReadResult> mChanges;
};

TEST_F(DocumentFiles, WriteWithMetadataRegistersTheWrittenFileWithTheLibrary) {
  test::TempFolder folder;
  const TPtr<TRecordingRegister> library(new TRecordingRegister);
  TFileSystem::SGet()->SetAsyncFileRegister(TInterfaceRef<IAsyncFileRegister>(library.Get()));
  SGetCompoundMetadataExtractorRegistry().Register(TClassId("Book"), new TBookMetadata);
  const TPtr<TBook> book = MakeBook();
  for (const bool failing : {false, true}) {
    library->mThrow = failing;
    ASSERT_TRUE(test::WriteFile(folder / "book", "old"));
    TPtr<AFile> file(AFile::SCreate());
    file->SetFileDesc(test::FileIn(folder, "book"));
    file->Open(AStreamDevice::KWrite);
    book->WriteWithMetadata(file.Get(), KStreamTypeBinary, 0, false);
    EXPECT_EQ(test::ReadFile(folder / "book"), BinaryOf(*book)) << failing;
  }
  ASSERT_EQ(library->mPaths, std::vector<std::string>{"book"});
  TMetadataReadResult expected;
  expected.AddTextValue(KMetadataTitle, TString("42"));
  EXPECT_TRUE(library->mChanges[0] == expected);
}

// A small gzip file whose string claims a billion units (and holds 8 MB of them) is refused at
// the claim: its expansion bound is far below it, so nothing of that size is read or allocated.
TEST_F(DocumentFiles, AGzipDocumentClaimingMoreThanItsExpansionBoundIsRefusedAtTheClaim) {
  TPtr<ACompound> tiny = SMakeCompound<TTiny>();
  static_cast<TTiny&>(*tiny).mName = TString("qqqq");
  std::string bytes = BinaryOf(*tiny);
  const std::string stored = std::string("\x04\0\0\0q\0q\0q\0q\0", 12);
  const size_t at = bytes.find(stored);
  ASSERT_NE(at, std::string::npos);
  const uint32_t claimed = 1000000000;
  std::memcpy(bytes.data() + at, &claimed, 4);
  for (int32_t i = 0; i < (4 << 20); ++i) {
    bytes += std::string("q\0", 2);
  }
  TDocumentRoom room(EStorage::Gzip);
  room.SetBytes(bytes);
  ASSERT_LT(room.Bytes().size(), 1u << 20);
  const std::string message = test::MessageThrownBy(
      [&] { SReadDocument(room.OpenForReading().Get(), TClassId("Tiny"), false, nullptr); });
  // The message names the limit that applied and says where the claim stands: after the header,
  // the models and the int.
  EXPECT_EQ(message.rfind("A value of 1000000000 elements would expand the document past its "
                          "bound of 67108864 bytes (the 64 MiB that any gzip document may expand "
                          "to) (at byte ",
                          0),
            0u)
      << message;
}

// A reading builds objects, list entries and tree nodes worth many times the bytes of a
// document of empty list entries: what it builds is held to twice the document's bound (set low
// here, 1 MiB), in every form. A pile of 1000 entries reads; one of 20000 fails once the reading
// has built twice its bound, saying so.
TEST_F(DocumentFiles, AReadingThatWouldBuildMoreThanItsDocumentsBoundFails) {
  const AStream::TGzipLimitsScope limits({1 << 20, 1, 1 << 20});
  for (const int32_t type : {KStreamTypeBinary, KStreamTypeText, KStreamTypeXml}) {
    for (const int32_t count : {1000, 20000}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", " << count << " entries");
      TPtr<ACompound> pile = SMakeCompound<TPile>();
      for (int32_t i = 0; i < count; ++i) {
        static_cast<TPile&>(*pile).AddLast(SMakeCompound<TEmpty>().Get());
      }
      TDocumentRoom room(EStorage::File);
      pile->Write(room.OpenForWriting().Get(), type, 0, 0, false);
      room.FinishWriting();
      pile = nullptr;
      TPtr<ACompound> read;
      const std::string message = test::MessageThrownBy([&] {
        read = SReadDocument(room.OpenForReading().Get(), TClassId("Pile"), false, nullptr);
      });
      if (count == 1000) {
        EXPECT_EQ(message, "");
        ASSERT_NE(read.Get(), nullptr);
        EXPECT_EQ(static_cast<TPile&>(*read).GetCount(), count);
        continue;
      }
      EXPECT_EQ(message.rfind("Reading the document takes more memory than its budget of 2097152 "
                              "bytes (twice the expansion bound of its ",
                              0),
                0u)
          << message;
    }
  }
}

// A document file that opens but cannot be read fails with the file's read error, not as a
// document of an unknown kind, whether it is read or its version is asked for. The kernel's file
// of the process's own memory answers an input/output error at offset 0, as a failing disk would.
TEST_F(DocumentFiles, AFileThatCannotBeReadFailsWithTheReadError) {
  test::TempFolder folder;
  std::filesystem::create_symlink("/proc/self/mem", folder / "document");
  const test::TTextScope read(AFile::sErrorRead, u"cannot read $1");
  const std::function<void()> uses[] = {
      [&] {
        TPtr<AFile> file(AFile::SCreate());
        file->SetFileDesc(test::FileIn(folder, "document"));
        file->Open(AStreamDevice::KRead);
        SReadDocument(file.Get(), TClassId("Book"), false, nullptr);
      },
      [&] { GetDocumentVersion(test::FileIn(folder, "document")); },
  };
  for (const auto& use : uses) {
    EXPECT_EQ(test::MessageThrownBy(use), "cannot read " + folder / "document");
  }
}

// A save that fails half-way (the file size limit) throws and keeps the old file.
TEST_F(DocumentFiles, AFailedSaveKeepsTheOldFile) {
  test::TempFolder folder;
  const std::string old = "the old document";
  TPtr<TBook> book = MakeBook();
  TArray<int32_t> large;
  int32_t* const values = large.PrepareElements(1 << 18);
  for (int32_t i = 0; i < (1 << 18); ++i) {
    values[i] = i;
  }
  book->Leaf().mArray32 = large;
  for (int32_t type : {0, 1}) {
    ASSERT_TRUE(test::WriteFile(folder / "document", old));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{64 * 1024, 64 * 1024};
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
      TPtr<AFile> file(AFile::SCreate());
      file->SetFileDesc(test::FileIn(folder, "document"));
      file->Open(AStreamDevice::KWrite);
      try {
        book->Write(file.Get(), type, -1, 0, false);
      } catch (const TException&) {
        _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << type;
    EXPECT_EQ(test::ReadFile(folder / "document"), old) << type;
  }
}

} // namespace
} // namespace kestrix
