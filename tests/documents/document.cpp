// Documents: saving test classes in the binary, text and XML forms and reading them back from real
// files, bytes against a python struct script, gzip files, the stream-type option, the class dump
// and version texts.
#include "tests/documents/documentfiles.h"

namespace kestrix {
namespace {

// The fixture of every document test program, under this file's group name.
class Document : public DocumentFiles {};

// Four stream types times two byte orders give eight files, each written, closed and read again.
// The XML form, type 4, has tests of its own further down.
TEST_F(Document, EveryStreamTypeAndByteOrderReadsBackFromARealFile) {
  const TPtr<TBook> book = MakeBook();
  // The original in the binary form, to compare the copies with by tree.
  const std::string reference = BinaryOf(*book);
  for (int32_t type = 0; type <= 3; ++type) {
    for (int32_t byteOrder = 0; byteOrder <= 1; ++byteOrder) {
      SCOPED_TRACE(testing::Message() << "type " << type << " byte order " << byteOrder);
      TDocumentRoom room(EStorage::File);
      book->Write(room.OpenForWriting().Get(), type, -1, byteOrder, false);
      room.FinishWriting();
      const TPtr<ACompound> read =
          SReadDocument(room.OpenForReading().Get(), TClassId("Book"), false, nullptr);
      // The cast is unchecked and relies on the reader having been asked for class Book. The
      // reference points into the object that read owns, so it must not outlive this pass.
      auto& copy = static_cast<TBook&>(*read);
      EXPECT_EQ(copy.mNumber, 42);
      EXPECT_EQ(copy.Leaf().mString, book->Leaf().mString);
      EXPECT_TRUE(copy.Leaf().mArray32 == book->Leaf().mArray32);
      EXPECT_EQ(copy.Leaf().mNotLoaded, -1);
      // The text form without list ids numbers the entries again.
      const bool withIds = type != KStreamTypeTextWithoutIds;
      // The three entries carry the ids 0, 4 and 2 in that order. Where the ids are not stored,
      // reading numbers them by position, which gives 0, 1 and 2.
      const std::vector<int32_t> ids =
          withIds ? std::vector<int32_t>{0, 4, 2} : std::vector<int32_t>{0, 1, 2};
      EXPECT_EQ(IdsOf(copy.Kept()), ids);
      // The next id is one above the highest in the list: 4 + 1 = 5 with the stored ids, 2 + 1 = 3
      // after renumbering.
      EXPECT_EQ(copy.Kept().GetNextId(), withIds ? 5u : 3u);
      // GetAt takes a position and not an id: with the ids 0, 4 and 2 there is no id 1, yet
      // position 1 holds the same leaf in both cases.
      EXPECT_EQ(static_cast<TLeaf*>(copy.Kept().GetAt(1))->mInt, -98);
      EXPECT_EQ(copy.Blob().mChunks, book->Blob().mChunks);
      // Written again, the document has the tree of the original.
      if (withIds) {
        // The copy is written in the byte order of this pass and the reference in the default one,
        // so trees are compared and not bytes. Without stored ids the renumbered entries would
        // differ from the reference, hence the condition.
        EXPECT_EQ(TreeDifference(BinaryOf(copy, byteOrder), reference), "");
      }
    }
  }
}

// A reading of a whole document lets its tree's list entries go as their objects are built; a
// tree read for a caller keeps every entry through the building of objects from it.
TEST_F(Document, ATreeReadForTheCallerKeepsItsListEntriesWhenObjectsAreBuiltFromIt) {
  const std::string stored = BinaryOf(*MakeBook());
  const TPtr<AStreamDevice> device = test::MemoryReading(stored);
  // The scope is declared after the device and before the tree. Locals go in reverse order, so the
  // built object and the tree are released while the scope still stands, and the scope before its
  // device.
  const TDocumentReadingScope reading(device.Get(), nullptr, false);
  const TPtr<AAbstractNode> tree = SReadDocumentTree(device.Get(), false);
  const TPtr<ACompound> built = SMakeCompound<TBook>();
  built->ReadFromNode(*tree, *SGetObjectStream());
  const TEntries& entries = static_cast<TBook&>(*built).Kept();
  EXPECT_EQ(IdsOf(entries), (std::vector<int32_t>{0, 4, 2}));
  // The tree is looked at after ReadFromNode has run. Looking earlier would prove nothing about
  // entries let go during the building.
  const AAbstractNode* const kept = tree->GetMember(TString("Kept"));
  // An assertion, so that the loop does not ask for elements that are gone.
  ASSERT_EQ(kept->GetCount(), 3);
  for (int32_t index = 0; index < 3; ++index) {
    // Node and object are matched by position, so the ids 0, 4 and 2 play no part here.
    EXPECT_EQ(kept->GetElement(index)->GetMember(TString("Int"))->GetInt32(),
              static_cast<TLeaf*>(entries.GetAt(index))->mInt);
  }
  EXPECT_EQ(TreeDifference(BinaryOf(*built), stored), "");
}

// One book goes through three steps: the refusal of its filled byte bag, a round trip at gzip
// levels 0 and 6 once the bag is empty, and the reading of its bare tree.
TEST_F(Document, XmlDocumentsReadBackEqualAtBothGzipLevels) {
  const TPtr<TBook> book = MakeBook();
  // Byte bags have no XML form: a bag holding data is refused before anything is written; an
  // empty one is left out.
  test::TTextScope notStorable(AStreamTexts::sErrorValueNotStorable, u"$2");
  // The text scope reduces the message to its second argument, so the expected string is that
  // argument alone and does not depend on the wording of the full message.
  EXPECT_EQ(test::MessageThrownBy([&] {
              test::BytesWrittenBy(
                  [&](AStreamDevice* device) { book->Write(device, KStreamTypeXml, 0, 0, false); });
            }),
            "in the XML form, the byte bag of class Blob");
  // Emptying the bag has to come before the reference is taken. Otherwise the reference would hold
  // chunks that the XML form cannot carry, and the comparison at the end of each pass would fail.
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
      // At level 0 the file is plain XML that xmllint can parse directly; it exits with 0 when the
      // document is well-formed.
      EXPECT_EQ(test::RunProgram({"/usr/bin/xmllint", "--noout", room.Path()}), 0);
      // A list that keeps its ids carries its next id on its element.
      EXPECT_NE(bytes.find("<Kept NextId=\"5\">\r\n\t\t\t<Leaf Id=\"0\">"), std::string::npos)
          << bytes;
      EXPECT_NE(bytes.find("<Leaf Id=\"4\">"), std::string::npos);
      // The entries of the other list are written without an Id. Reading numbers them from 0,
      // which the check of Plain below relies on.
      EXPECT_NE(bytes.find("<Plain>\r\n\t\t\t<Leaf>"), std::string::npos);
    } else {
      // A gzip stream starts with these two bytes.
      EXPECT_EQ(bytes.substr(0, 2), "\x1F\x8B");
      // The shell receives the path as $0, and the quotes keep a path with spaces in one piece.
      // The status of a pipeline is that of its last command, here xmllint.
      EXPECT_EQ(test::RunProgram(
                    {"/bin/sh", "-c", "zcat \"$0\" | /usr/bin/xmllint --noout -", room.Path()}),
                0);
    }
    const TFileDesc file = TFileDesc::SFromPath(TString::FromUtf8StdString(room.Path()));
    // The version must come out the same from the plain and from the compressed file.
    EXPECT_EQ(GetDocumentVersion(file).ToUtf8StdString(), version);
    TString creator;
    const TPtr<ACompound> read =
        SReadDocument(room.OpenForReading().Get(), TClassId("Book"), false, &creator);
    // The reader fills in the creator because a string was passed for it; the other tests pass
    // null there.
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
  // Both passes open a device and a reading scope of their own, so the second starts at the
  // beginning of the document again.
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

// The tiny document is compared byte for byte as written. The two book fixtures test the other
// direction: bytes from the script must read back as the expected objects.
TEST_F(Document, BinaryBytesMatchThePythonScript) {
  TPtr<ACompound> tiny = SMakeCompound<TTiny>();
  static_cast<TTiny&>(*tiny).mSize = 7;
  static_cast<TTiny&>(*tiny).mName = TString("ab");
  EXPECT_EQ(BinaryOf(*tiny), Fixture("tiny.bin"));
  const TPtr<ACompound> read = ReadBytes(Fixture("book.bin"));
  EXPECT_EQ(static_cast<TBook&>(*read).Leaf().mString, "leaf");
  EXPECT_EQ(IdsOf(static_cast<TBook&>(*read).Kept()), (std::vector<int32_t>{0, 5}));
  // Both the bytes and the division into chunks must survive. The second chunk holds the lowest
  // and the highest byte value.
  EXPECT_EQ(static_cast<TBook&>(*read).Blob().mChunks,
            (std::vector<std::vector<uint8_t>>{{'x', 'y', 'z'}, {0, 255}}));
  const TPtr<ACompound> text = ReadBytes(Fixture("book.txt"));
  // The highest id in this list is 5, so the next one is 6.
  EXPECT_EQ(static_cast<TBook&>(*text).Kept().GetNextId(), 6u);
}

TEST_F(Document, GzipDocumentsAreReadFromFilesOnly) {
  test::TempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder / "book", Fixture("book.bin")));
  // Gzip replaces the file book by book.gz, the name opened below; -n leaves the name and time out
  // of its header. If it fails there is nothing to read, hence the assertion.
  ASSERT_EQ(test::RunProgram({"/usr/bin/gzip", "-n", folder / "book"}), 0);
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(test::FileIn(folder, "book.gz"));
  file->Open(AStreamDevice::KRead);
  // The byte bag is read again from its position, a backward seek in the gzip device.
  const TPtr<ACompound> read = SReadDocument(file.Get(), TClassId("Book"), false, nullptr);
  EXPECT_EQ(static_cast<TBook&>(*read).Blob().mChunks.size(), 2u);
  // The same compressed bytes, now from memory, must be refused with this message.
  EXPECT_EQ(
      test::MessageThrownBy([&] { ReadBytes(test::ReadFile(folder / "book.gz")); }),
      TLocalizedText("Can't read a gzip'ed document from a non-file").GetText().ToUtf8StdString());
}

// What the message-box callback was shown.
std::vector<std::string>& Shown() {
  // Made at the first call and kept until the program ends. RecordBox and the test share this
  // list, and another test that installs RecordBox would add to it too.
  static std::vector<std::string> shown;
  return shown;
}

// Keeps the text of the box and answers 0 without showing anything.
int32_t RecordBox(int32_t, const TString&, const TString& text, const char*, int32_t, bool) {
  Shown().push_back(text.ToUtf8StdString());
  return 0;
}

TEST_F(Document, TheStreamTypeOptionChoosesTheForm) {
  // The callback in place before is put back after the loop, so that later tests do not record
  // into Shown.
  const TMessageBoxCallback saved = GetMessageBoxCallback();
  SetMessageBoxCallback(&RecordBox);
  // Checked before an option is set, so this is the default.
  EXPECT_EQ(SGetDefaultStreamType(), KStreamTypeXml);
  // The first three values show that upper and lower case do not matter. The last is unknown: it
  // falls back to XML, type 4, and brings up the message box.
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
  // One box for four values: the three supported ones must not complain. The assertion also guards
  // the access to the first element below.
  ASSERT_EQ(Shown().size(), 1u);
  // Only the beginning is compared, so the box may add text after the message.
  EXPECT_EQ(Shown()[0].substr(0, expected.size()), expected);
}

TEST_F(Document, TheClassDumpListsMembersAndClasses) {
  test::TempFolder folder;
  TPtr<TBook> book = MakeBook();
  // Both lists are emptied, so the dump shows their member lines without entries below them.
  book->Kept().Clear();
  book->Plain().Clear();
  TLeaf& leaf = book->Leaf();
  // A line break and quotes test the escaping: the dump must show them as \n and \" within one
  // line.
  leaf.mString = TString("line\nwith \"quotes\"");
  SDumpToTextFile(*book, test::FolderOf(folder), TString("dump"), false);
  const std::string dump = test::ReadFile(folder / "dump.txt");
  // Members are indented by two spaces per level. The classes section is sorted by name and gives
  // each class once with its base, though AEntries serves two members; ACompound, the root, stands
  // as its own base. The name and tag come from the application, so a new build does not break the
  // text.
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

TEST_F(Document, VersionTextsAndTheirReadability) {
  test::TempFolder folder;
  const TPtr<TBook> book = MakeBook();
  ASSERT_TRUE(test::WriteFile(folder / "four", BinaryOf(*book)));
  // The length 17 is 9 bytes plus 8 and must be given, since the text contains zero bytes at which
  // a plain conversion would stop. The literal is split before the B because B is a hex digit and
  // would otherwise be taken into the escape before it.
  ASSERT_TRUE(test::WriteFile(folder / "one", std::string("\xC4\x7B\x56\x78\x01\x04\x00\x00\x00"
                                                          "B\0o\0o\0k\0",
                                                          17)));
  ASSERT_TRUE(test::WriteFile(folder / "text", Fixture("book.txt")));
  EXPECT_EQ(GetDocumentVersion(test::FileIn(folder, "four")), "1.4.0");
  EXPECT_EQ(GetDocumentVersion(test::FileIn(folder, "one")), "1.1.0");
  // A document in the text form yields no version; asking for it throws.
  EXPECT_EQ(test::MessageThrownBy([&] { GetDocumentVersion(test::FileIn(folder, "text")); }),
            "Unknown Compound Stream Type");
  // The table below spells this schema name out. If the name changes, the cases have to change
  // with it, so the test stops here.
  ASSERT_EQ(ASchema::SCurrentVersionName(), "1.0_0");
  // The part after 2.4. counts: 1.0_ has 4 characters and 60 zeros follow, which makes 64. The
  // second name has 65.
  const std::string long64 = "2.4.1.0_" + std::string(60, '0');
  const std::string long65 = long64 + "0";
  // With this folder in place, the path 1.0_0/../1.0_0 leads to a real schema file. The case below
  // is then refused for its name and not because the file is absent.
  std::filesystem::create_directories(*sResources / "Schema/1.0_0");
  // Files are made for both names, so that the one with 65 characters is refused for its length
  // alone. Dropping the first 4 characters removes 2.4. from the name.
  for (const std::string& name : {long64, long65}) {
    std::filesystem::copy_file(*sResources / "Schema/1.0_0.txt",
                               *sResources / ("Schema/" + name.substr(4) + ".txt"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The two results are independent: 1.1.3 is readable but not well-formed, 1.4.1 the reverse. The
  // table keeps pointers into long64 and long65, which must therefore outlive it.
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
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the
    // check.
    bool wellFormed = !c.wellFormed;
    EXPECT_EQ(IsDocumentVersionReadable(TString(c.version), &wellFormed), c.readable) << c.version;
    EXPECT_EQ(wellFormed, c.wellFormed) << c.version;
  }
}

} // namespace
} // namespace kestrix
