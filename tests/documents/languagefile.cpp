// Language files: the written layout byte for byte, texts and lines read back, sorted insertion,
// the encodings (no mark, UTF-16 little-endian made by iconv) and damaged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/languagefile.h"
#include "environment/directory.h"
#include "environment/memorydevice.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

TFileDesc FileAt(const std::string& path) {
  return TFileDesc::SFromPath(TString::FromUtf8StdString(path));
}

std::string Utf8(const TString& text) {
  return text.ToUtf8StdString();
}

// The text of the key, or "<missing>".
std::string LookedUp(const ALanguageFileData& data, const char* className, const char* key) {
  TString text;
  // The marker tells a key that is absent from one whose text is empty.
  if (!data.Lookup(TString(className), TString(key), text)) {
    return "<missing>";
  }
  return Utf8(text);
}

// Data read from the bytes of a file in a temporary folder.
TPtr<ALanguageFileData> ReadBytes(const std::string& bytes, TString* header = nullptr) {
  // The folder lasts only for this call, so the returned data must not need the file any more.
  test::TempFolder folder;
  EXPECT_TRUE(test::WriteFile(folder / "t.lng", bytes));
  TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
  ALanguageFileData::SReadFile(*data, FileAt(folder / "t.lng"), header);
  return data;
}

// Has the characters that cannot stand as they are between quotes: a quote, a backslash and a line
// feed.
const TString kQuoted = TString::FromUtf8("quote \" backslash \\ line\nfeed");
// Has the delimiters of the format itself, which must not end the text early, next to a character
// outside ASCII.
const TString kDelimiters = TString::FromUtf8("\xC3\xB6 }=;");

TEST(LanguageFile, SortedDataIsWrittenAsTheGoldenFileAndReadsBackWithItsLines) {
  TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
  // Added out of order on purpose: b before a, and y before x.
  data->SetText(TString("b"), TString("k"), TString("plain"));
  data->SetText(TString("a"), TString("y"), kQuoted);
  data->SetText(TString("a"), TString("x"), kDelimiters);
  // A class without texts. Ownership passes to the data with AppendClass, so it is not deleted
  // here.
  auto* empty = new AClassTextData;
  empty->SetName(TString("c"));
  data->AppendClass(empty);

  test::TempFolder folder;
  // Given without an extension; the file read next is "written.lng", so WriteFile adds it.
  data->WriteFile(FileAt(folder / "written"), TString("Deutsch"));
  const std::string written = test::ReadFile(folder / "written.lng");
  EXPECT_EQ(written, test::ReadFile(std::string(KESTRIX_SOURCE_DIR) +
                                    "/tests/documents/fixtures/written.lng"));
  // The file seeds the language-file reader's fuzz target (scripts/fuzz reads the build tree's
  // seeds).
  const std::filesystem::path seeds =
      std::filesystem::path(KESTRIX_TEST_BIN_DIR) / "fuzz-seeds/languagefile";
  std::filesystem::create_directories(seeds);
  // The folder stays in the build tree between runs, and copy_file would fail on an existing file
  // without this option.
  std::filesystem::copy_file(folder / "written.lng", seeds / "written.lng",
                             std::filesystem::copy_options::overwrite_existing);

  TString header;
  TPtr<ALanguageFileData> read = ReadBytes(written, &header);
  EXPECT_EQ(Utf8(header), "Deutsch");
  EXPECT_EQ(LookedUp(*read, "a", "x"), Utf8(kDelimiters));
  EXPECT_EQ(LookedUp(*read, "a", "y"), Utf8(kQuoted));
  EXPECT_EQ(LookedUp(*read, "b", "k"), "plain");
  EXPECT_EQ(LookedUp(*read, "c", "k"), "<missing>");

  TPtr<LLanguageFileLineData> lines = LLanguageFileLineData::SNew();
  // The same reader fills another kind of data, which keeps the line of each key in place of its
  // text.
  ALanguageFileData::SReadFile(*lines, FileAt(folder / "written.lng"), nullptr);
  const struct {
    const char* className;
    const char* key;
    int32_t line;
  } cases[] = {{"a", "x", 5}, {"a", "y", 6}, {"b", "k", 10}, {"a", "k", -1}, {"z", "x", -1}};
  // Both a missing key in a known class and a missing class give -1. Key k exists only in b, so
  // asking for it in a must fail.
  for (const auto& c : cases) {
    EXPECT_EQ(lines->GetLine(TString(c.className), TString(c.key)), c.line) << c.className << c.key;
  }
}

TEST(LanguageFile, DataWithoutTextsIsWrittenAsAnEmptyBody) {
  test::TempFolder folder;
  // The class is read and kept in memory, but a class without texts leaves no trace in the written
  // file: only the mark, the header and an empty pair of braces remain.
  TPtr<ALanguageFileData> data = ReadBytes("\"Leer\" { Empty { }; };");
  ASSERT_EQ(data->GetClasses().Count(), 1);
  EXPECT_FALSE(data->GetClasses().First()->HasTexts());
  data->WriteFile(FileAt(folder / "e.lng"), TString("Leer"));
  EXPECT_EQ(test::ReadFile(folder / "e.lng"), "\xEF\xBB\xBF\"Leer\"\r\n\r\n{\r\n};\r\n");
}

TEST(LanguageFile, SetTextKeepsClassesAndKeysSortedAndEqualKeysInArrivalOrder) {
  TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
  // The order is by character code, so capitals come first: B before a, and X before x. The second
  // x goes behind the first, giving x=3 x=4, and a lookup then finds 3.
  const char* added[][3] = {{"b", "k", "1"}, {"a", "y", "2"}, {"a", "x", "3"},
                            {"a", "x", "4"}, {"B", "k", "5"}, {"a", "X", "6"}};
  for (const auto& entry : added) {
    data->SetText(TString(entry[0]), TString(entry[1]), TString(entry[2]));
  }
  std::string order;
  for (const AClassTextData* item : data->GetClasses()) {
    order += Utf8(item->GetName()) + ":";
    for (const auto& [key, text] : item->GetTextPairs()) {
      order += Utf8(key) + "=" + Utf8(text) + " ";
    }
  }
  EXPECT_EQ(order, "B:k=5 a:X=6 x=3 x=4 y=2 b:k=1 ");
  EXPECT_EQ(LookedUp(*data, "a", "x"), "3");

  AClassTextData* a = data->FindClass(TString("a"));
  ASSERT_NE(a, nullptr);
  TBaseTypeList<TString> keep;
  keep.Append(TString("x"));
  // Returns whether something was removed: X and y go in the first call, and the second finds
  // nothing left to do.
  EXPECT_TRUE(a->RemoveTextsNotIn(keep));
  EXPECT_FALSE(a->RemoveTextsNotIn(keep));
  // Both entries with the key x stay, since the list names keys and not single entries.
  EXPECT_EQ(a->GetTextPairs().size(), 2u);
}

TEST(LanguageFile, TwoClassesOfOneNameStayApartAndOnlyTheFirstIsLookedUp) {
  TPtr<ALanguageFileData> data =
      ReadBytes("\"h\"\n{\n  G { k = \"first\"; };\n  G { k = \"second\"; j = \"x\"; };\n};\n");
  EXPECT_EQ(data->GetClasses().Count(), 2);
  EXPECT_EQ(LookedUp(*data, "G", "k"), "first");
  // The lookup does not go on to the second G, although j is there.
  EXPECT_EQ(LookedUp(*data, "G", "j"), "<missing>");
}

// Both kinds of class data answer FindText for the keys the reader gave them, and only those.
TEST(LanguageFile, EachKindOfClassDataFindsTheKeysItWasGiven) {
  const TPtr<AClassTextData> texts(new AClassTextData);
  const TPtr<AClassTextLineData> lines(new AClassTextLineData);
  // The list holds plain pointers for the loop; the two TPtr objects above remain the owners.
  for (ILanguageClassData* data :
       std::initializer_list<ILanguageClassData*>{texts.Get(), lines.Get()}) {
    data->AddText(TString("k"), TString("text"), 3);
    data->AddText(TString(""), TString("empty key"), 4);
    EXPECT_TRUE(data->FindText(TString("k")));
    EXPECT_TRUE(data->FindText(TString("")));
    // Keys are compared with their case.
    EXPECT_FALSE(data->FindText(TString("K")));
  }
}

TEST(LanguageFile, FilesAreReadInTheEncodingOfTheirMarkAndUtf8WithoutOne) {
  // The text has characters of two and of four bytes in UTF-8; the latter becomes a surrogate pair
  // in UTF-16.
  const std::string body = "\"Fran\xC3\xA7"
                           "ais\" { G { k = \"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"; }; };";
  const std::string expected = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";
  TString header;
  EXPECT_EQ(LookedUp(*ReadBytes(body, &header), "G", "k"), expected);
  EXPECT_EQ(Utf8(header), "Fran\xC3\xA7"
                          "ais");

  test::TempFolder folder;
  // The mark goes in here because iconv adds none for UTF-16LE; it converts this one, which gives
  // the FF FE checked below.
  ASSERT_TRUE(test::WriteFile(folder / "utf8.txt", "\xEF\xBB\xBF" + body));
  ASSERT_EQ(test::RunProgram({"/usr/bin/iconv", "-f", "UTF-8", "-t", "UTF-16LE", "-o",
                              folder / "le.lng", folder / "utf8.txt"}),
            0);
  const std::string utf16 = test::ReadFile(folder / "le.lng");
  ASSERT_EQ(utf16.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(LookedUp(*ReadBytes(utf16, &header), "G", "k"), expected);
  EXPECT_EQ(Utf8(header), "Fran\xC3\xA7"
                          "ais");
}

TEST(LanguageFile, DamagedFilesThrowTheSyntaxErrorAndKeepWhatWasRead) {
  // A class counts as read once its body has been opened, even if the error comes in its first
  // text. In the row with A and B, A is complete and B breaks off inside a value, which gives 2.
  // Where no class was begun the count is 0.
  const struct {
    const char* bytes;
    int32_t classesRead;
  } cases[] = {
      {"", 0},
      {"\"h\"", 0},
      {"\"h\" { G { k = \"t\" }; };", 1},
      {"\"h\" { G { k \"t\"; }; };", 1},
      {"\"h\" { A { k = \"t\"; }; B { k = ", 2},
      {"\"h\" { G { k = \"never closed; }; };", 1},
      {"\"h\" } ;", 0},
      {"\"h\" { G { k = \"t\"; } }; };", 1},
  };
  for (const auto& c : cases) {
    test::TempFolder folder;
    ASSERT_TRUE(test::WriteFile(folder / "d.lng", c.bytes));
    TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
    // Compares the key of the error, so the check does not depend on its wording.
    EXPECT_EQ(test::KeyThrownBy(
                  [&] { ALanguageFileData::SReadFile(*data, FileAt(folder / "d.lng"), nullptr); }),
              "sErrorStreamSyntax")
        << c.bytes;
    EXPECT_EQ(data->GetClasses().Count(), c.classesRead) << c.bytes;
  }
  // A file that cannot be opened gives an error of its own, not the syntax error.
  TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
  EXPECT_EQ(test::KeyThrownBy([&] {
              ALanguageFileData::SReadFile(*data, FileAt("/nonexistent/x.lng"), nullptr);
            }),
            "sErrorCantOpen");
}

} // namespace
} // namespace kestrix
