// The file-type table, sets of file types and the lookups by name, code and row.
//
// Every file is classified by one constant table of 70 rows (0 to 69; row 54 is unassigned). A
// file's type is the first row whose extension matches the end of its name; the row number is the
// file type everywhere: in listings and searches, file devices and the library index. A
// `TFileTypeSet` is a 128-bit mask of rows (bit n = row n) that says which types a search, a
// listing or a test accepts; row 0 in a set means "any type".
//
//   if (SFileTypeOfName(name) == SFileTypeIndex(FourCharCode("wav-"))) { ... }
//   const TFileTypeSet pictures = TFileTypeSet::SOf({KJpegFileType, KPngFileType});
//   if (desc.IsOfTypeIn(KSampleFileTypes | pictures)) { ... }
//
// Extension lookups go through a map built once from the table that gives, for each extension,
// its candidate rows in ascending order, so a lookup costs one hash probe whatever the set; the
// first candidate the set holds wins, as a scan of the table from row 1 would.
//
// Thread-safety: the table, the named constant sets and the lookups may be used from any thread.
// The two adjustable sample sets and the named-set table are process-wide and unlocked: they are
// meant to be changed before other threads read them. Lifetime: all of it lasts for the process.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/string.h"

namespace kestrix {

// The int32 of a four-character code: the four letters read from the most significant byte down,
// so FourCharCode("wav-") is 'w' << 24 | 'a' << 16 | 'v' << 8 | '-'.
constexpr int32_t FourCharCode(const char (&text)[5]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[3])));
}

// Rows of the table that other parts name (filetype.cpp checks each against its code).
inline constexpr int32_t KNoFileType = 0;               // no type; in a set: any type
inline constexpr int32_t KMidiFileType = 5;             // 'midi'
inline constexpr int32_t KPcxFileType = 6;              // 'pcx-'
inline constexpr int32_t KBmpFileType = 7;              // 'bmp-'
inline constexpr int32_t KTiffFileType = 8;             // 'tiff'
inline constexpr int32_t KKestrixBitmapFileType = 9;    // 'bitm'
inline constexpr int32_t KFontFileType = 11;            // 'font'
inline constexpr int32_t KSetFileType = 14;             // 'kvs-', a set
inline constexpr int32_t KClipFileType = 15;            // 'kvc-'
inline constexpr int32_t KGrooveFileType = 16;          // 'kgr-'
inline constexpr int32_t KDevicePresetFileType = 17;    // 'kdv-', .kdv
inline constexpr int32_t KRackPresetFileType = 18;      // 'kdg-', .kdg
inline constexpr int32_t KSoundDataFileType = 19;       // 'ksd-', a sound's analysis file
inline constexpr int32_t KApplicationFileType = 21;     // 'appl'
inline constexpr int32_t KSkinFileType = 22;            // 'skin'
inline constexpr int32_t KTextFileType = 23;            // 'text', files written by the file helpers
inline constexpr int32_t KPythonScriptFileType = 24;    // 'pysc'
inline constexpr int32_t KAudioUnitPresetFileType = 27; // 'aupr'
inline constexpr int32_t KFileDatabaseType = 31;        // 'fidb', the library index's database file
inline constexpr int32_t KPackFileType = 32;            // 'pack'
inline constexpr int32_t KRexFileType = 36;             // 'rex1', .rex and .rcy
inline constexpr int32_t KRex2FileType = 37;            // 'rex-', .rx2
inline constexpr int32_t KXmlFileType = 38;             // 'xml-'
inline constexpr int32_t KIniFileType = 39;             // 'ini-', the folder-icon file
inline constexpr int32_t KJobsConfigFileType = 51;      // 'kjob'
inline constexpr int32_t KJpegFileType = 52;            // 'jpeg'
inline constexpr int32_t KPlexaDeviceFileType = 53;     // 'kmp-'
inline constexpr int32_t KPngFileType = 57;             // 'png-'
inline constexpr int32_t KPluginConfigFileType = 64;    // 'appc'
inline constexpr int32_t KFolderFileType = 66;          // 'fldr', a plain folder
inline constexpr int32_t KProjectFolderFileType = 67;   // 'pfld'
inline constexpr int32_t KDeviceFolderFileType = 68;    // 'dfld'
inline constexpr int32_t KPackFolderFileType = 69;      // 'lfld'
// The number of rows of the table (0 to 69).
inline constexpr int32_t KFileTypeRowCount = 70;

// A set of rows of the file-type table: bit n of `low` is row n (0 to 63), bit n of `high` is row
// 64 + n. Rows above 69 name no type; the set of all types has all 128 bits. A plain value.
struct TFileTypeSet {
  uint64_t low = 0;
  uint64_t high = 0;

  constexpr TFileTypeSet() = default;
  constexpr TFileTypeSet(uint64_t lowWord, uint64_t highWord) : low(lowWord), high(highWord) {}

  // The set of the given rows (each 0 to 127).
  static constexpr TFileTypeSet SOf(std::initializer_list<int32_t> rows) {
    TFileTypeSet set;
    for (const int32_t row : rows)
      set.Add(row);
    return set;
  }
  // All 128 bits: the complement of the empty set.
  static constexpr TFileTypeSet SAll() { return ~TFileTypeSet(); }

  // Whether the row (0 to 127; other values give false) is in the set.
  constexpr bool Contains(int32_t row) const {
    if (row < 0 || row > 127)
      return false;
    return row < 64 ? (low >> row & 1) != 0 : (high >> (row - 64) & 1) != 0;
  }
  // Adds the row (0 to 127; other values are ignored).
  constexpr TFileTypeSet& Add(int32_t row) {
    if (row >= 0 && row < 64)
      low |= uint64_t{1} << row;
    else if (row >= 64 && row < 128)
      high |= uint64_t{1} << (row - 64);
    return *this;
  }
  // Removes the row (0 to 127; other values are ignored).
  constexpr TFileTypeSet& Remove(int32_t row) {
    if (row >= 0 && row < 64)
      low &= ~(uint64_t{1} << row);
    else if (row >= 64 && row < 128)
      high &= ~(uint64_t{1} << (row - 64));
    return *this;
  }
  // Whether no bit is set.
  constexpr bool IsEmpty() const { return (low | high) == 0; }
  // This set without the rows of the other (difference).
  constexpr TFileTypeSet Without(TFileTypeSet other) const {
    return {low & ~other.low, high & ~other.high};
  }
  // Union.
  constexpr TFileTypeSet operator|(TFileTypeSet other) const {
    return {low | other.low, high | other.high};
  }
  constexpr TFileTypeSet& operator|=(TFileTypeSet other) { return *this = *this | other; }
  // Intersection.
  constexpr TFileTypeSet operator&(TFileTypeSet other) const {
    return {low & other.low, high & other.high};
  }
  // Complement of all 128 bits.
  constexpr TFileTypeSet operator~() const { return {~low, ~high}; }
  constexpr bool operator==(const TFileTypeSet& other) const = default;
};
static_assert(sizeof(TFileTypeSet) == 16, "a set is passed and stored as two 64-bit words");

// The named sets.
inline constexpr TFileTypeSet KAllFileTypes = TFileTypeSet::SAll();
inline constexpr TFileTypeSet KSampleFileTypes = TFileTypeSet::SOf(
    {1, 2, 3, 4, 28, 29, 33, 34, 35, 36, 37, 46, 47, 48, 49, 50, 52, 56, 57, 60, 61, 62});
inline constexpr TFileTypeSet KAudioVideoFileTypes =
    KSampleFileTypes.Without(TFileTypeSet::SOf({KJpegFileType, KPngFileType}));
inline constexpr TFileTypeSet KPresetFileTypes =
    TFileTypeSet::SOf({KDevicePresetFileType, KRackPresetFileType});
// The "Plexa Device" type, which is also the type of "Vur" kinds and patches.
inline constexpr TFileTypeSet KPlexaDeviceFileTypes = TFileTypeSet::SOf({KPlexaDeviceFileType});
inline constexpr TFileTypeSet KFolderFileTypes = TFileTypeSet::SOf(
    {KFolderFileType, KProjectFolderFileType, KDeviceFolderFileType, KPackFolderFileType});
inline constexpr TFileTypeSet KIndexedFileTypes = TFileTypeSet::SOf(
    {1,  2,  3,  4,  5,  6,  7,  8,  9,  14, 15, 16, 17, 18, 23, 25, 26, 27, 28, 32, 33, 34,
     35, 36, 37, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 52, 53, 56, 57, 60, 61, 64});
inline constexpr TFileTypeSet KVideoAndPictureFileTypes =
    TFileTypeSet::SOf({46, 47, 48, 50, 52, 57, 60, 62});
inline constexpr TFileTypeSet KTextFileTypes = TFileTypeSet::SOf({KTextFileType});
inline constexpr TFileTypeSet KSetFileTypes = TFileTypeSet::SOf({KSetFileType});
inline constexpr TFileTypeSet KVstFileTypes = TFileTypeSet::SOf({25, 26});
inline constexpr TFileTypeSet KAudioUnitPresetFileTypes =
    TFileTypeSet::SOf({KAudioUnitPresetFileType});
inline constexpr TFileTypeSet KSoundBankFileTypes = TFileTypeSet::SOf({40, 41, 42, 45});
inline constexpr TFileTypeSet KDiskImageFileTypes = TFileTypeSet::SOf({43, 44});
inline constexpr TFileTypeSet KPackFileTypes = TFileTypeSet::SOf({KPackFileType});

// --- Lookups (a row argument must be 0 to 69; other rows answer as row 0) ---------------------

// The row of the file name's extension among all rows; 0 when none matches.
int32_t SFileTypeOfName(const TString& name);
// The first row of the set (ascending) whose extension or second extension equals the name's
// extension (the text after the last '.', 1 to 8 ASCII characters, compared in lower case);
// 0 when none matches.
int32_t SFileTypeOfNameIn(const TString& name, TFileTypeSet set);
// The first row whose type code equals `code`; 0 when none does.
int32_t SFileTypeIndex(int32_t code);
// The row's type code.
int32_t SFileTypeCode(int32_t row);
// The row's Mac type code, 0 when there is none.
int32_t SFileTypeMacType(int32_t row);
// The row's flag (0 or 1).
uint8_t SFileTypeFlag(int32_t row);
// The row's description ("" when none).
const char* SFileTypeDescription(int32_t row);
// The row's short name ("" when none).
const char* SFileTypeShortName(int32_t row);
// The row's extension with its dot (".kvs"); empty when the row has none.
TString SFileTypeExtension(int32_t row);
// The row's second extension with its dot; empty when the row has none.
TString SFileTypeSecondExtension(int32_t row);
// The row's first extension with its dot as C text ("" when none).
const char* SFileTypeExtensionText(int32_t row);
// The row's first (index 0) or second (index 1) extension as C text ("" when none).
const char* SFileTypeExtensionText(int32_t row, int32_t index);

// --- Adjustable sample sets ------------------------------------------------------------------

// The current sample types (at start `KSampleFileTypes`).
TFileTypeSet SGetSampleFileTypes();
// The current sample types plus 5 'midi'.
TFileTypeSet SGetSampleAndMidiFileTypes();
// The current sample types united with the extra sample types.
TFileTypeSet SGetAllSampleFileTypes();
// The extra sample types (at start empty).
TFileTypeSet SGetExtraSampleFileTypes();
// Adds the set's rows to the current sample types.
void SAddSampleFileTypes(TFileTypeSet set);
// Removes the set's rows from the current sample types.
void SRemoveSampleFileTypes(TFileTypeSet set);
// Adds the set's rows to the extra sample types.
void SAddExtraSampleFileTypes(TFileTypeSet set);
// Removes the set's rows from the extra sample types.
void SRemoveExtraSampleFileTypes(TFileTypeSet set);

// --- The named-set table (entries 0 to 17) ----------------------------------------------------

// The number of entries of the named-set table.
inline constexpr int32_t KTypeSetTableSize = 18;
// The entry's name ("All", "Sample", ...) or null for an unnamed entry or an entry out of range.
const char* SGetTypeSetName(int32_t entry);
// The entry's set; the empty set for an entry out of range.
TFileTypeSet SGetTypeSet(int32_t entry);
// Replaces the entry's set; an entry out of range is ignored.
void SSetTypeSet(int32_t entry, TFileTypeSet set);

} // namespace kestrix
