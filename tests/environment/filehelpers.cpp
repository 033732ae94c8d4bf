// The file helpers: text and lines with and without byte-order mark and CR LF, bytes, content
// comparison, CRC-16 of files, gzip compression and decompression of files, path texts.
#include "environment/filehelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/crc.h"
#include "core/ptr.h"
#include "environment/file.h"
#include "environment/filetype.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using namespace test::streamnames;

// Copies the list into a vector of UTF-8 strings, so that a whole list can be compared in one
// expectation and is printed readably when it differs.
std::vector<std::string> LinesOf(const TBaseTypeList<TString>& lines) {
  std::vector<std::string> out;
  for (const TBaseTypeListNode<TString>* line : lines) {
    out.push_back(line->Value().ToUtf8StdString());
  }
  return out;
}

TEST(FileHelpers, TextFilesReadWithoutTheirMark) {
  // The mark is dropped only when all three bytes are there. The case with a NUL needs its
  // explicit length, 6 + 1 + 5 = 12, or the literal would end at "before"; the text read does end
  // there.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBFhello", "hello"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB", ""},
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {std::string("before\0after", 12), "before"},
      {"", ""},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(folder / "t", c.bytes));
    // Starts with a text no case expects, so the empty results prove that the call has replaced
    // it.
    TString text("unchanged");
    SReadTextFile(text, FileIn(folder, "t"));
    // For a mark cut short the test does not pin down which characters come out, just that some
    // do; the text given in the table is not used for this case.
    if (c.bytes == "\xEF\xBB") {
      EXPECT_FALSE(text.IsEmpty()) << "two bytes are decoded, not skipped";
      EXPECT_NE(text, "unchanged");
      continue;
    }
    EXPECT_EQ(text.ToUtf8StdString(), c.text);
    EXPECT_EQ(SReadTextFile(FileIn(folder, "t")).ToUtf8StdString(), c.text);
  }
  EXPECT_EQ(ThrownKey([&] { SReadTextFile(FileIn(folder, "missing")); }), "sErrorCantOpen");
}

TEST(FileHelpers, LinesSplitAtEveryKindOfLineEnd) {
  // CR LF counts as one end, but LF CR as two, which gives the empty line in "a\n\rb". An end
  // closes a line and does not open another: "\r\n" is one empty line, "last\r" is one line, and
  // empty text has none.
  const struct {
    std::u16string text;
    std::vector<std::string> lines;
  } cases[] = {
      {u"a\r\nb\n", {"a", "b"}},
      {u"a\n\nb", {"a", "", "b"}},
      {u"x\r\ny\rz", {"x", "y", "z"}},
      {u"a\n\rb", {"a", "", "b"}},
      {u"p\u2028q\u2029r", {"p", "q", "r"}},
      {u"\r\n", {""}},
      {u"", {}},
      {u"last\r", {"last"}},
  };
  for (const auto& c : cases) {
    TBaseTypeList<TString> lines;
    SSplitTextLines(TString::FromStdWString(c.text), lines);
    EXPECT_EQ(LinesOf(lines), c.lines);
  }
}

TEST(FileHelpers, LinesAreReadWithAndWithoutMarkAndTextType) {
  TempFolder folder;
  // Two files whose names differ by the .txt alone, with different lines: the flag passed with the
  // name "keys" decides which of them is read.
  ASSERT_TRUE(WriteFile(folder / "keys.txt", "\xEF\xBB\xBFone\r\ntwo\r\n"));
  ASSERT_TRUE(WriteFile(folder / "keys", "three\nfour"));
  TBaseTypeList<TString> lines;
  // Must be gone after the read: the lines of the file replace the list, they are not added to it.
  lines.Append(TString("stale"));
  SReadTextLinesFile(lines, FileIn(folder, "keys"), true);
  EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"one", "two"}));
  SReadTextLinesFile(lines, FileIn(folder, "keys"), false);
  EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"three", "four"}));
}

TEST(FileHelpers, LinesAreWrittenWithCrLfAndTheOptionalMark) {
  TempFolder folder;
  TBaseTypeList<TString> lines;
  lines.Append(TString("a"));
  lines.Append(TString("b"));
  SWriteTextLinesFile(lines, FileIn(folder, "plain"), false);
  EXPECT_EQ(ReadFile(folder / "plain"), "a\r\nb\r\n");
  SWriteTextLinesFile(lines, FileIn(folder, "marked"), true);
  // With the flag set, "marked" is written as marked.txt. The literal is in two parts because a
  // hex escape takes every hex digit that follows, and the "a" would become part of \xBF.
  EXPECT_EQ(ReadFile(folder / "marked.txt"), "\xEF\xBB\xBF"
                                             "a\r\nb\r\n");
  // No lines still leave a file with the three bytes of the mark, and a name that already ends in
  // .txt does not get a second one.
  SWriteTextLinesFile(TBaseTypeList<TString>(), FileIn(folder, "empty.txt"), true);
  EXPECT_EQ(ReadFile(folder / "empty.txt"), "\xEF\xBB\xBF");
  EXPECT_EQ(NamesIn(folder), (Names{"empty.txt", "marked.txt", "plain"}));

  TBaseTypeList<TString> back;
  SReadTextLinesFile(back, FileIn(folder, "marked"), true);
  EXPECT_EQ(LinesOf(back), (std::vector<std::string>{"a", "b"}));
}

TEST(FileHelpers, TextIsWrittenAsUtf8WithoutLineEnd) {
  TempFolder folder;
  const TString text = TString::FromStdWString(u"gr\u00FC\u00DFe \u20AC");
  SWriteTextFile(text, FileIn(folder, "t"), false);
  EXPECT_EQ(ReadFile(folder / "t"), "gr\xC3\xBC\xC3\x9F"
                                    "e \xE2\x82\xAC");
  // The same descriptor now leads to t.txt, beside the unmarked file "t" from above.
  SWriteTextFile(text, FileIn(folder, "t"), true);
  EXPECT_EQ(ReadFile(folder / "t.txt"), "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F"
                                        "e \xE2\x82\xAC");
  EXPECT_EQ(SReadTextFile(FileIn(folder, "t.txt")), text);
}

TEST(FileHelpers, FailingActionLeavesTheOldFile) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc", "old"));
  const std::string key = ThrownKey([&] {
    // The action has already written three bytes when it throws. They must not show in "doc", so
    // the new content may take the name only after the action has returned.
    SWithFileDevice(FileIn(folder, "doc"), AStreamDevice::KWrite, [](AStreamDevice& device) {
      device.Write("new", 3);
      TException::SThrow(AFile::sErrorWrite, TString("injected"));
    });
  });
  EXPECT_EQ(key, "sErrorWrite");
  EXPECT_EQ(ReadFile(folder / "doc"), "old");
}

TEST(FileHelpers, BytesAreReadWholeAndAnEmptyFileChangesNothing) {
  TempFolder folder;
  // Built with its length, since the first byte is NUL and a plain literal would give an empty
  // string.
  const std::string data("\x00\x01\x02\xFF", 4);
  ASSERT_TRUE(WriteFile(folder / "bin", data));
  ASSERT_TRUE(WriteFile(folder / "empty", ""));
  TByteString bytes;
  SReadFileBytes(bytes, FileIn(folder, "bin"));
  ASSERT_EQ(bytes.ByteLength(), 4);
  EXPECT_EQ(std::string(bytes.Data(), 4), data);
  // A caller that reuses its bytes cannot tell an empty file by their length: here it is still 4
  // from the file before.
  SReadFileBytes(bytes, FileIn(folder, "empty"));
  EXPECT_EQ(bytes.ByteLength(), 4) << "an empty file leaves the bytes as they were";
}

TEST(FileHelpers, ContentComparison) {
  TempFolder folder;
  const std::string big(10000, 'q');
  ASSERT_TRUE(WriteFile(folder / "a", big));
  ASSERT_TRUE(WriteFile(folder / "b", big));
  // "c" has the length of "a" and differs in the last of 10000 bytes, so it takes a read to the
  // end to tell them apart; "d" begins with all of "a" and is one byte longer.
  ASSERT_TRUE(WriteFile(folder / "c", big.substr(0, 9999) + "r"));
  ASSERT_TRUE(WriteFile(folder / "d", big + "q"));
  EXPECT_TRUE(SFilesHaveSameContent(FileIn(folder, "a"), FileIn(folder, "a")));
  EXPECT_TRUE(SFilesHaveSameContent(FileIn(folder, "a"), FileIn(folder, "b")));
  EXPECT_FALSE(SFilesHaveSameContent(FileIn(folder, "a"), FileIn(folder, "c")));
  EXPECT_FALSE(SFilesHaveSameContent(FileIn(folder, "a"), FileIn(folder, "d")));
  // A file that cannot be opened throws. That is a different outcome from a read that fails after
  // opening, which answers false in the next test.
  EXPECT_EQ(ThrownKey([&] { SFilesHaveSameContent(FileIn(folder, "a"), FileIn(folder, "x")); }),
            "sErrorCantOpen");
}

TEST(FileHelpers, ContentComparisonAnswersFalseWhenReadingFails) {
  // Files of the proc file system report size 0: /proc/self/mem fails every read at offset 0,
  // /proc/self/status has content although its size reads 0.
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "empty", ""));
  const TDirectory proc(TString("/proc/self/"));
  const TFileDesc memory(proc, TString("mem"));
  const TFileDesc status(proc, TString("status"));
  // The same descriptor on both sides is not enough for true when its content cannot be read.
  EXPECT_FALSE(SFilesHaveSameContent(memory, memory));
  // Both sizes read 0 here, so comparing sizes would call the files equal; the content itself has
  // to be read, whichever side it is on.
  EXPECT_FALSE(SFilesHaveSameContent(FileIn(folder, "empty"), status));
  EXPECT_FALSE(SFilesHaveSameContent(status, FileIn(folder, "empty")));
  EXPECT_TRUE(SFilesHaveSameContent(FileIn(folder, "empty"), FileIn(folder, "empty")));
}

TEST(FileHelpers, Crc16OfFiles) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "digits", "123456789"));
  ASSERT_TRUE(WriteFile(folder / "empty", ""));
  // A limit beyond the end, 100 for nine bytes, stops at the end of the file, and no bytes at all
  // give 0. Starting at offset 4 of "123456789" leaves "56789".
  const struct {
    const char* name;
    int32_t maxBytes;
    int64_t start;
    uint16_t crc;
  } cases[] = {{"digits", AStreamDevice::KNoSize, 0, 0xFEE8},
               {"digits", 100, 0, 0xFEE8},
               {"digits", 9, 0, 0xFEE8},
               {"digits", 0, 0, 0},
               {"empty", AStreamDevice::KNoSize, 0, 0},
               {"digits", 3, 0, Crc16("123", 3)},
               {"digits", AStreamDevice::KNoSize, 4, Crc16("56789", 5)}};
  for (const auto& c : cases) {
    TPtr<AFile> file = AFile::SCreate();
    file->SetFileDesc(FileIn(folder, c.name));
    file->Open(AStreamDevice::KRead);
    // The sum runs from the current position, not from the start of the file, so the position is
    // set between opening and computing.
    file->SetPosition(c.start);
    EXPECT_EQ(file->ComputeCrc16(c.maxBytes), c.crc) << c.name << " " << c.maxBytes;
  }
  // 3145745 bytes, 17 more than three whole mebibytes, so reading in blocks of such a size ends
  // with a short one.
  std::string large(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) {
    // i * 7 alone repeats every 256 bytes and would make all the mebibytes alike. The added i /
    // 1000 shifts the pattern, so a block read twice or out of order shows in the sum.
    large[i] = static_cast<char>(i * 7 + i / 1000);
  }
  ASSERT_TRUE(WriteFile(folder / "large", large));
  TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(FileIn(folder, "large"));
  file->Open(AStreamDevice::KRead);
  EXPECT_EQ(file->ComputeCrc16(AStreamDevice::KNoSize), Crc16(large.data(), large.size()));
}

TEST(FileHelpers, GzipAndGunzipRoundTripAndInteroperateWithGzip) {
  TempFolder folder;
  std::string data;
  for (int i = 0; i < 20000; ++i) {
    // The numbers run 0, 37, 74 and so on and start over after 1000 entries, so the text repeats
    // 20 times and has something to compress.
    data += "entry " + std::to_string(i * 37 % 1000) + "\n";
  }
  ASSERT_TRUE(WriteFile(folder / "src", data));
  for (const int32_t level : {0, 1, 6, 9}) {
    // src.gz and back are written anew for each level, so this also covers replacing a target that
    // exists.
    SGzipFile(FileIn(folder, "src"), FileIn(folder, "src.gz"), level);
    EXPECT_EQ(test::RunProgram({"/usr/bin/gzip", "-t", folder / "src.gz"}), 0) << level;
    SGunzipFile(FileIn(folder, "src.gz"), FileIn(folder, "back"));
    EXPECT_EQ(ReadFile(folder / "back"), data) << level;
  }
  std::string compressed;
  // With -c the tool writes to its output and leaves src alone; the captured bytes are then stored
  // as tool.gz.
  ASSERT_EQ(test::RunProgram({"/usr/bin/gzip", "-c", "-9", folder / "src"}, &compressed), 0);
  ASSERT_TRUE(WriteFile(folder / "tool.gz", compressed));
  SGunzipFile(FileIn(folder, "tool.gz"), FileIn(folder, "back"));
  EXPECT_EQ(ReadFile(folder / "back"), data);
  SGunzipFile(FileIn(folder, "src"), FileIn(folder, "copy"));
  EXPECT_EQ(ReadFile(folder / "copy"), data) << "a plain file is copied unchanged";
  // The full list of names shows that no temporary file is left behind.
  EXPECT_EQ(NamesIn(folder), (Names{"back", "copy", "src", "src.gz", "tool.gz"}));
}

TEST(FileHelpers, CorruptGzipInputThrowsAndLeavesTheTarget) {
  TempFolder folder;
  std::string data;
  for (int i = 0; i < 20000; ++i) {
    data += "row " + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(WriteFile(folder / "src", data));
  SGzipFile(FileIn(folder, "src"), FileIn(folder, "src.gz"), 6);
  const std::string good = ReadFile(folder / "src.gz");
  std::string badCrc = good;
  // A gzip file ends in eight bytes, four of CRC-32 and four of length, so this flips one bit in
  // the second CRC byte. The compressed data stays intact, and the damage shows only after
  // everything has been unpacked; even then the target must be untouched.
  badCrc[good.size() - 7] ^= 0x10;
  for (const std::string& bytes : {good.substr(0, good.size() / 2), badCrc}) {
    ASSERT_TRUE(WriteFile(folder / "bad.gz", bytes));
    ASSERT_TRUE(WriteFile(folder / "target", "previous"));
    EXPECT_EQ(ThrownKey([&] { SGunzipFile(FileIn(folder, "bad.gz"), FileIn(folder, "target")); }),
              "sErrorCompression");
    EXPECT_EQ(ReadFile(folder / "target"), "previous");
    EXPECT_EQ(NamesIn(folder), (Names{"bad.gz", "src", "src.gz", "target"}));
  }
}

TEST(FileHelpers, CompressionFailuresThrowAndLeaveTheTarget) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "target", "previous"));
  ASSERT_TRUE(WriteFile(folder / "src", "data"));
  EXPECT_EQ(ThrownKey([&] { SGzipFile(FileIn(folder, "missing"), FileIn(folder, "target"), 6); }),
            "sErrorCompression");
  EXPECT_EQ(ThrownKey([&] { SGunzipFile(FileIn(folder, "missing"), FileIn(folder, "target")); }),
            "sErrorCompression");
  // Level 10 is one past the highest level, 9.
  EXPECT_EQ(ThrownKey([&] { SGzipFile(FileIn(folder, "src"), FileIn(folder, "target"), 10); }),
            "sErrorCompression");
  // Made read-only last, so that the failures above cannot come from the mode. A rename over a
  // file asks for write access to its folder, not to the file, so this refusal does not follow
  // from a rename alone.
  ASSERT_EQ(chmod((folder / "target").c_str(), 0444), 0);
  EXPECT_EQ(ThrownKey([&] { SGzipFile(FileIn(folder, "src"), FileIn(folder, "target"), 6); }),
            "sErrorCompression");
  EXPECT_EQ(ReadFile(folder / "target"), "previous");
  EXPECT_EQ(NamesIn(folder), (Names{"src", "target"}));
}

TEST(FileHelpers, PathStringOrInvalid) {
  TempFolder folder;
  EXPECT_EQ(PathStringOrInvalid(FileIn(folder, "x")).ToUtf8StdString(), folder / "x");
  // A descriptor without a folder gives a placeholder instead of throwing, so the function can be
  // used while a message is being put together.
  EXPECT_EQ(PathStringOrInvalid(TFileDesc(TDirectory(), TString("x"))), "<invalid>");
}

TEST(FileHelpers, NearlyEqualAllowsADifferenceOfOne) {
  EXPECT_TRUE(NearlyEqual(5, 6));
  EXPECT_TRUE(NearlyEqual(6, 5));
  EXPECT_TRUE(NearlyEqual(5, 5));
  EXPECT_FALSE(NearlyEqual(5, 7));
  // The true distance, 4294967295, does not fit in 32 bits: a wrapped subtraction would give 1 and
  // pass the two as nearly equal.
  EXPECT_FALSE(NearlyEqual(INT32_MIN, INT32_MAX));
}

} // namespace
} // namespace kestrix
