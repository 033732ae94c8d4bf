/*
 * Checks the table of file types: finding a row by a name's extension or by a four-character code,
 * reading a row's fields, and combining rows into 128-bit sets. Row 0 is the answer when no row
 * fits, so lookups need no separate error value. Most expected rows are written as plain numbers,
 * so moving a row in the table breaks these tests. Some sets are constants, while the named-set
 * table and the adjustable sample sets are shared state; a test that changes them has to put them
 * back, because others compare them with their start-up values.
 */
#include "environment/filetype.h"

#include <gtest/gtest.h>
#include <string>

#include "environment/directory.h"

using namespace kestrix;

namespace {

TString T(const char16_t* text) {
  return TString(text);
}

// The row of the table found by scanning it from row 1, as the lookup is defined.
int32_t ScanForExtension(const std::string& lowered, TFileTypeSet set) {
  // Row 0 is not scanned, since it is what a failed scan returns. Rows are tried in ascending
  // order, so when two rows share an extension the lower one in the set wins.
  for (int32_t row = 1; row < KFileTypeRowCount; ++row) {
    if (!set.Contains(row))
      continue;
    for (int32_t index = 0; index < 2; ++index) {
      const std::string ext = SFileTypeExtensionText(row, index);
      // The table's text includes the dot and `lowered` does not, hence substr(1). The empty test
      // must come first, because substr(1) throws on an empty string.
      if (!ext.empty() && ext.substr(1) == lowered)
        return row;
    }
  }
  return 0;
}

} // namespace

TEST(FileType, NamesMapToTheFirstRowOfTheirLastExtension) {
  // Only the text after the last dot counts, in either case: "a.b.aiff" is looked up as "aiff". A
  // leading dot starts an extension too, so ".wav" gives row 1. A trailing slash or space belongs
  // to the extension and spoils the match, as does a letter outside ASCII.
  const struct {
    const char16_t* name;
    int32_t row;
  } cases[] = {
      {u"Drums.WAV", 1},  {u"a.b.aiff", 2},   {u"loop.aif", 2},           {u"README", 0},
      {u"name.", 0},      {u".wav", 1},       {u"x.aupreset", 27},        {u"x.abcdefghi", 0},
      {u"clip.jpg", 52},  {u"clip.JPEG", 52}, {u"song.rcy", 36},          {u"song.rx2", 37},
      {u"a.sf", 40},      {u"a.sf2", 40},     {u"patch.kmp", 53},         {u"patch.KMXD", 53},
      {u"setup.exe", 21}, {u"tool.com", 21},  {u"files.db", 31},          {u"Desktop.ini", 39},
      {u"x.m2v", 62},     {u"a.tar.gz", 55},  {u"caf\u00e9.w\u00e4v", 0}, {u"x.w\u0100v", 0},
      {u"dir.wav/", 0},   {u"x.wav ", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SFileTypeOfName(T(c.name)), c.row) << T(c.name).ToUtf8StdString();
    // The descriptor must reach the same row from the name it holds as the direct lookup does.
    EXPECT_EQ(TFileDesc(TDirectory(T(u"/")), T(c.name)).GetFileType(), c.row);
  }
  // The length of 6 is given because the name holds a null character that would otherwise end it:
  // x, dot, w, a, null, v. The extension must match neither as "wav" nor by being cut short.
  EXPECT_EQ(SFileTypeOfName(TString::FromStdWString(std::u16string(u"x.wa\0v", 6))), 0);
}

TEST(FileType, LookupInASetTakesTheFirstRowTheSetHolds) {
  EXPECT_EQ(SFileTypeOfNameIn(T(u"notes.txt"), KTextFileTypes), 23);
  // loop.wav does have a row, 1, but the set lacks it, so the answer is 0 as for an unknown
  // extension.
  EXPECT_EQ(SFileTypeOfNameIn(T(u"loop.wav"), KTextFileTypes), 0);
  EXPECT_EQ(SFileTypeOfNameIn(T(u"clip.jpg"), KAudioVideoFileTypes), 0);
  // Row 52 is in the sample set but not in the audio and video set, so the same name gives 52 here
  // and 0 above.
  EXPECT_EQ(SFileTypeOfNameIn(T(u"clip.jpg"), KSampleFileTypes), 52);
  EXPECT_EQ(SFileTypeOfNameIn(T(u"x.wav"), TFileTypeSet()), 0);

  // The map answers what a scan of the table answers, for every extension and many sets.
  const TFileTypeSet sets[] = {KAllFileTypes,    KSampleFileTypes,      KIndexedFileTypes,
                               KFolderFileTypes, KPresetFileTypes,      ~KSampleFileTypes,
                               TFileTypeSet(),   TFileTypeSet::SOf({0})};
  for (int32_t row = 0; row < KFileTypeRowCount; ++row) {
    for (int32_t index = 0; index < 2; ++index) {
      const std::string ext = SFileTypeExtensionText(row, index);
      if (ext.empty())
        continue;
      for (const TFileTypeSet& set : sets) {
        // The extension brings its own dot, so "f" + ".wav" makes "f.wav". For the empty set and
        // for the set of row 0 alone both sides must give 0, as the scan starts at row 1.
        EXPECT_EQ(SFileTypeOfNameIn(TString::FromUtf8StdString("f" + ext), set),
                  ScanForExtension(ext.substr(1), set))
            << ext;
      }
    }
  }
}

TEST(FileType, EntriesTestTheirNamesAgainstSets) {
  const TDirectory folder(T(u"/music/"));
  // A file without an extension has type 0, so it is accepted only where the set holds row 0.
  EXPECT_TRUE(TFileDesc(folder, T(u"README")).IsOfTypeIn(TFileTypeSet::SOf({0})));
  // An empty name is typed 0 as well; the set of all types holds that row and the sample set does
  // not.
  EXPECT_TRUE(TFileDesc(folder, TString()).IsOfTypeIn(KAllFileTypes));
  EXPECT_FALSE(TFileDesc(folder, TString()).IsOfTypeIn(KSampleFileTypes));
  EXPECT_TRUE(TFileDesc(folder, T(u"a.wav")).IsOfTypeIn(KSampleFileTypes));
  EXPECT_FALSE(TFileDesc(folder, T(u"a.txt")).IsOfTypeIn(KSampleFileTypes));
  EXPECT_EQ(TFileDesc(folder, T(u"a.jpg")).GetFileTypeIn(KVideoAndPictureFileTypes), 52);
  EXPECT_EQ(TFileDesc(folder, TString()).GetFileType(), 0);

  // Content reaches beyond the sample set: a.sf2 is row 40, which KSampleFileTypes lacks, and
  // still counts. a.kmp, row 53, does not.
  const struct {
    const char16_t* name;
    bool content;
  } cases[] = {
      {u"a.wav", true}, {u"a.mid", true},      {u"a.kbm", true},  {u"a.kvs", true},
      {u"a.kvc", true}, {u"a.kgr", true},      {u"a.kdv", true},  {u"a.kdg", true},
      {u"a.fxp", true}, {u"a.aupreset", true}, {u"a.kvp", true},  {u"a.gig", true},
      {u"a.iso", true}, {u"a.appc", true},     {u"a.jpg", true},  {u"a.txt", false},
      {u"a.sf2", true}, {u"a.kmp", false},     {u"a.xml", false}, {u"README", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TFileDesc(folder, T(c.name)).IsContentFile(), c.content)
        << T(c.name).ToUtf8StdString();
  }
}

TEST(FileType, RowsByCodeAndTheirFields) {
  EXPECT_EQ(SFileTypeIndex(FourCharCode("kvs-")), 14);
  EXPECT_EQ(SFileTypeIndex(FourCharCode("----")), 0);
  EXPECT_EQ(SFileTypeIndex(FourCharCode("none")), 0);
  // Code 0 is what the unassigned row 54 holds, yet looking it up gives row 0, not 54. That is why
  // the loop over the rows at the end of this test leaves 54 out.
  EXPECT_EQ(SFileTypeIndex(0), 0);
  EXPECT_EQ(SFileTypeIndex(FourCharCode("kmp-")), 53);
  EXPECT_EQ(SFileTypeIndex(FourCharCode("lfld")), 69);
  // The first character goes into the highest byte: 'w' 0x77, 'a' 0x61, 'v' 0x76, '-' 0x2D.
  EXPECT_EQ(FourCharCode("wav-"), 0x7761762D);

  EXPECT_EQ(SFileTypeExtension(14), T(u".kvs"));
  // Row 66 is one of the folder types and has no extension to be found by.
  EXPECT_TRUE(SFileTypeExtension(66).IsEmpty());
  EXPECT_EQ(SFileTypeSecondExtension(52), T(u".jpg"));
  EXPECT_TRUE(SFileTypeSecondExtension(1).IsEmpty());
  // Without an index the first extension is given; index 1 asks for the second.
  EXPECT_STREQ(SFileTypeExtensionText(2), ".aif");
  EXPECT_STREQ(SFileTypeExtensionText(2, 1), ".aiff");
  EXPECT_EQ(SFileTypeCode(7), FourCharCode("bmp-"));
  EXPECT_EQ(SFileTypeMacType(7), FourCharCode("BMP "));
  EXPECT_EQ(SFileTypeMacType(3), 0);
  EXPECT_EQ(SFileTypeFlag(1), 1);
  EXPECT_EQ(SFileTypeFlag(5), 0);
  EXPECT_STREQ(SFileTypeDescription(53), "Kestrix Plexa Device");
  EXPECT_STREQ(SFileTypeShortName(53), "Plexa Device");
  EXPECT_STREQ(SFileTypeDescription(69), "KivoPack Folder");

  // Row 54 is unassigned; rows outside the table answer as row 0.
  EXPECT_EQ(SFileTypeCode(54), 0);
  EXPECT_STREQ(SFileTypeExtensionText(54), "");
  // Row 69 is the last of the table, so 70 tests the first row past its end and -1 the one before
  // its start.
  EXPECT_EQ(SFileTypeCode(70), SFileTypeCode(0));
  EXPECT_EQ(SFileTypeCode(-1), SFileTypeCode(0));
  EXPECT_STREQ(SFileTypeDescription(1000), "");

  // Every row's code finds that row, except the unassigned one.
  for (int32_t row = 0; row < KFileTypeRowCount; ++row) {
    if (row != 54) {
      // This also shows that no two of these rows share a code: the lookup gives one row per code,
      // so one of the two would fail.
      EXPECT_EQ(SFileTypeIndex(SFileTypeCode(row)), row) << row;
    }
  }
}

TEST(TFileTypeSet, OneHundredTwentyEightBitSetOperations) {
  const TFileTypeSet low = TFileTypeSet::SOf({0, 1, 63});
  const TFileTypeSet high = TFileTypeSet::SOf({64, 69, 127});
  // Rows 0 and 1 set the two lowest bits, which make 3, and row 63 sets the top bit of the same
  // word.
  EXPECT_EQ(low.low, 0x8000000000000003ULL);
  EXPECT_EQ(low.high, 0u);
  EXPECT_EQ(high.low, 0u);
  // Row 64 is bit 0 of the high word, row 69 is bit 5 (0x20) and row 127 is bit 63, so the low
  // digits read 0x21.
  EXPECT_EQ(high.high, 0x8000000000000021ULL);
  for (const int32_t row : {0, 1, 63}) {
    EXPECT_TRUE(low.Contains(row)) << row;
  }
  // -1 and 128 lie outside the 128 bits and must answer false instead of wrapping round to a bit
  // that exists.
  for (const int32_t row : {2, 62, 64, 127, -1, 128}) {
    EXPECT_FALSE(low.Contains(row)) << row;
  }

  const TFileTypeSet both = low | high;
  EXPECT_TRUE(both.Contains(63) && both.Contains(64) && both.Contains(127));
  EXPECT_EQ(both.Without(high), low);
  EXPECT_EQ(both & high, high);
  // The complement flips all 128 bits, including those past the table's last row.
  EXPECT_EQ(~both, KAllFileTypes.Without(both));
  EXPECT_EQ(~TFileTypeSet(), KAllFileTypes);
  EXPECT_EQ(KAllFileTypes.low, ~0ULL);
  EXPECT_EQ(KAllFileTypes.high, ~0ULL);
  EXPECT_TRUE((~KAllFileTypes).IsEmpty());

  TFileTypeSet edited;
  // The calls act on `edited` itself, in the order written. 200 and -3 are out of range and change
  // nothing, and 5 is added and taken out again, which leaves 100.
  edited.Add(100).Add(5).Add(200).Remove(5).Remove(-3);
  EXPECT_EQ(edited, TFileTypeSet::SOf({100}));
}

TEST(TFileTypeSet, NamedSetsHoldTheirRows) {
  // Writes the rows as text, each followed by a space. It runs over all 128 bits rather than the
  // table's rows, so a stray bit past the table would show up too.
  const auto rows = [](TFileTypeSet set) {
    std::string text;
    for (int32_t row = 0; row < 128; ++row) {
      if (set.Contains(row))
        text += std::to_string(row) + " ";
    }
    return text;
  };
  EXPECT_EQ(rows(KSampleFileTypes),
            "1 2 3 4 28 29 33 34 35 36 37 46 47 48 49 50 52 56 57 60 61 62 ");
  // The sample set without rows 52 and 57.
  EXPECT_EQ(rows(KAudioVideoFileTypes), "1 2 3 4 28 29 33 34 35 36 37 46 47 48 49 50 56 60 61 62 ");
  EXPECT_EQ(rows(KPresetFileTypes), "17 18 ");
  EXPECT_EQ(rows(KPlexaDeviceFileTypes), "53 ");
  EXPECT_EQ(rows(KFolderFileTypes), "66 67 68 69 ");
  // Holds the rows of the sample set except 29 and 62, along with others that are no samples.
  EXPECT_EQ(rows(KIndexedFileTypes),
            "1 2 3 4 5 6 7 8 9 14 15 16 17 18 23 25 26 27 28 32 33 34 35 "
            "36 37 40 41 42 43 44 45 46 47 48 49 50 52 53 56 57 60 61 64 ");
  EXPECT_EQ(rows(KVideoAndPictureFileTypes), "46 47 48 50 52 57 60 62 ");
  EXPECT_EQ(rows(KTextFileTypes), "23 ");
  EXPECT_EQ(rows(KSetFileTypes), "14 ");
  EXPECT_EQ(rows(KVstFileTypes), "25 26 ");
  EXPECT_EQ(rows(KAudioUnitPresetFileTypes), "27 ");
  EXPECT_EQ(rows(KSoundBankFileTypes), "40 41 42 45 ");
  EXPECT_EQ(rows(KDiskImageFileTypes), "43 44 ");
  EXPECT_EQ(rows(KPackFileTypes), "32 ");
  // Only the sets of all 128 bits hold the unassigned row 54.
  EXPECT_TRUE(KAllFileTypes.Contains(54));
  for (const TFileTypeSet set : {KSampleFileTypes, KIndexedFileTypes, KFolderFileTypes}) {
    EXPECT_FALSE(set.Contains(54));
  }
}

TEST(TFileTypeSet, NamedSetTableEntries) {
  const struct {
    int32_t entry;
    const char* name; // null: unnamed
    TFileTypeSet set;
  } cases[] = {
      {0, "All", KAllFileTypes},
      {1, "Sample", KSampleFileTypes},
      {2, "Sample/Midi", KSampleFileTypes | TFileTypeSet::SOf({5})},
      {3, "Media", KSampleFileTypes | TFileTypeSet::SOf({53})},
      {4, "Graphic", TFileTypeSet::SOf({6, 7, 8, 52, 57})},
      {5, nullptr, TFileTypeSet::SOf({14})},
      {6, nullptr, TFileTypeSet::SOf({21})},
      {7, nullptr, TFileTypeSet::SOf({22})},
      {8, nullptr, TFileTypeSet::SOf({11})},
      {9, nullptr, TFileTypeSet::SOf({23})},
      {10, nullptr, TFileTypeSet::SOf({24})},
      {11, "Vst", TFileTypeSet::SOf({25, 26})},
      {12, nullptr, TFileTypeSet::SOf({27})},
      {13, nullptr, TFileTypeSet::SOf({32})},
      {14, "Video", KVideoAndPictureFileTypes},
      {15, "Plexa Device", TFileTypeSet::SOf({53})},
      {16, nullptr, TFileTypeSet::SOf({38})},
      {17, nullptr, TFileTypeSet::SOf({51})},
  };
  for (const auto& c : cases) {
    if (c.name == nullptr) {
      // An unnamed entry answers with a null pointer, not an empty string, so callers have to test
      // for null before using the name.
      EXPECT_EQ(SGetTypeSetName(c.entry), nullptr) << c.entry;
    } else {
      EXPECT_STREQ(SGetTypeSetName(c.entry), c.name);
    }
    EXPECT_EQ(SGetTypeSet(c.entry), c.set) << c.entry;
  }
  // The entries run from 0 to 17; outside them the name is null and the set is empty.
  EXPECT_EQ(SGetTypeSetName(18), nullptr);
  EXPECT_TRUE(SGetTypeSet(-1).IsEmpty());

  // The table is shared by the whole process, so the entry is saved here and written back below.
  const TFileTypeSet saved = SGetTypeSet(16);
  SSetTypeSet(16, TFileTypeSet::SOf({38, 23}));
  EXPECT_EQ(SGetTypeSet(16), TFileTypeSet::SOf({23, 38}));
  SSetTypeSet(16, saved);
  // There is no entry 99; the call has to return without writing.
  SSetTypeSet(99, KAllFileTypes);
}

TEST(TFileTypeSet, AdjustableSampleSetsChangeOnlyThroughTheirOperations) {
  // These checks need the start-up values, so no test that ran earlier may leave the sample sets
  // changed.
  EXPECT_EQ(SGetSampleFileTypes(), KSampleFileTypes);
  EXPECT_TRUE(SGetExtraSampleFileTypes().IsEmpty());
  EXPECT_EQ(SGetSampleAndMidiFileTypes(), KSampleFileTypes | TFileTypeSet::SOf({5}));

  SAddExtraSampleFileTypes(TFileTypeSet::SOf({40}));
  // The extra types are kept apart from the sample set: row 40 shows in the combined set but not
  // in the sample set itself.
  EXPECT_TRUE(SGetAllSampleFileTypes().Contains(40));
  EXPECT_FALSE(SGetSampleFileTypes().Contains(40));
  SRemoveExtraSampleFileTypes(TFileTypeSet::SOf({40}));
  EXPECT_TRUE(SGetExtraSampleFileTypes().IsEmpty());

  const TDirectory folder(T(u"/"));
  EXPECT_TRUE(TFileDesc(folder, T(u"loop.wav")).IsContentFile());
  SRemoveSampleFileTypes(TFileTypeSet::SOf({1}));
  EXPECT_FALSE(SGetSampleFileTypes().Contains(1));
  // IsContentFile follows the adjustable set, not the constant, so taking out row 1 changes the
  // answer for the same name.
  EXPECT_FALSE(TFileDesc(folder, T(u"loop.wav")).IsContentFile());
  // Puts row 1 back, which the next check confirms.
  SAddSampleFileTypes(TFileTypeSet::SOf({1}));
  EXPECT_EQ(SGetSampleFileTypes(), KSampleFileTypes);
  // The table's "Sample" entry keeps the set of start-up.
  EXPECT_EQ(SGetTypeSet(1), KSampleFileTypes);
}
