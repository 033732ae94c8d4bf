// Documents read by classes that changed and from texts written by hand: removed and added members,
// text members in any order and layout, UTF-16 text with and without a mark, and list ids
// (duplicates, the repair option, copies, a list as the root).
#include "tests/documents/documentfiles.h"

namespace kestrix {
namespace {

// The fixture of every document test program, under this file's group name.
class DocumentChanges : public DocumentFiles {};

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

TEST_F(DocumentChanges, ClassChangesSkipRemovedMembersAndKeepAddedOnes) {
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

TEST_F(DocumentChanges, TextMembersAreFoundByNameInAnyOrderAndLayout) {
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

TEST_F(DocumentChanges, TextMemberNotLoadedIsSkippedWhereverItStands) {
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

TEST_F(DocumentChanges, UtfSixteenTextIsRecognisedWithAndWithoutAMark) {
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

TEST_F(DocumentChanges, DuplicateListIdsFailWithOneLogLine) {
  test::TRecordingLog log;
  const test::TSinkScope sink(&log);
  EXPECT_EQ(test::MessageThrownBy([] { ReadBytes(DuplicateIds()); }), "Non-unique list ids");
  EXPECT_EQ(log.MessagesOn("DocumentCorrupt"), (std::vector<std::string>{"Id=\"5\""}));
}

// The option is read once per process, at the first list read: the read runs in a new process of
// the test program, which prints the ids it read.
TEST_F(DocumentChanges, TheRepairOptionDropsTheDuplicate) {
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

TEST_F(DocumentChanges, ListsCopyTheirIdsAndARootListIsRenumbered) {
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

} // namespace
} // namespace kestrix
