// The file-type table and its lookups.
//
// The extension map is built at compile time from the table: an open-addressing hash table keyed
// by the extension's lower-case ASCII bytes packed into a uint64 (extensions have at most eight
// characters and never a 0 byte, so the packing is one-to-one). Each slot lists the rows that
// carry the extension, in ascending order, so the first row the caller's set holds is the answer
// a scan of the table from row 1 would give.
#include "environment/filetype.h"

#include <array>
#include <string_view>
#include <unordered_map>

namespace kestrix {
namespace {

// One row of the table; a row's index is the file-type number used everywhere else. A missing text
// is "" and not null, since the code below builds string views straight from these pointers.
struct TFileTypeRow {
  int32_t code;
  // 0 when the type has none. Rows may share a value: both Rex rows carry "REX ", so it cannot be
  // turned back into a row.
  int32_t macType;
  const char* extension;
  // "" when the type has a single extension. Both extensions are written with their dot and in
  // lower case, because lookups fold the name to lower case but leave the table as it is.
  const char* secondExtension;
  const char* description;
  const char* shortName;
  uint8_t flag;
};

// The array of five takes a literal of exactly four characters plus its terminator, so a shorter
// code must be padded, as "wav-" and "BMP " are, or it does not compile.
constexpr int32_t C(const char (&text)[5]) {
  return FourCharCode(text);
}

// Row 54 is unassigned: no code, no extension.
constexpr std::array<TFileTypeRow, KFileTypeRowCount> kTable = {{
    {C("----"), 0, "", "", "", "", 0},
    {C("wav-"), C("WAVE"), ".wav", "", "Windows Wave", "Wave", 1},
    {C("aiff"), C("AIFF"), ".aif", ".aiff", "Macintosh AIFF", "Aiff", 1},
    {C("kms-"), 0, ".kms", "", "Kestrix Meta Sound", "Kms", 0},
    {C("sd2-"), C("Sd2f"), ".sd2", "", "Sounddesigner II", "Sd2", 1},
    {C("midi"), C("Midi"), ".mid", "", "Standard MIDI File", "Midi", 0},
    {C("pcx-"), C("PCXx"), ".pcx", "", "Pcx", "Pcx", 0},
    {C("bmp-"), C("BMP "), ".bmp", "", "Bmp", "Bmp", 0},
    {C("tiff"), C("TIFF"), ".tif", ".tiff", "Tiff", "Tiff", 0},
    {C("bitm"), C("k-bm"), ".kbm", "", "Kestrix Bitmap", "Kbm", 0},
    {C("anim"), C("k-ni"), ".ani", "", "Kestrix Animation", "Ani", 0},
    {C("font"), C("k-ft"), ".fnt", "", "Kestrix Font", "Font", 0},
    {C("lang"), C("k-lg"), ".lng", "", "Kestrix Language File", "Lng", 0},
    {C("pref"), C("k-cf"), ".cfg", "", "Kestrix Preferences", "Prefs", 0},
    {C("kvs-"), C("k-ls"), ".kvs", "", "Kestrix Kivo Set", "Kivo Set", 0},
    {C("kvc-"), C("k-lc"), ".kvc", "", "Kestrix Kivo Clip", "Clip", 0},
    {C("kgr-"), C("k-gr"), ".kgr", "", "Kestrix Groove", "Groove", 0},
    {C("kdv-"), C("k-dv"), ".kdv", "", "Kestrix Device", "Device Preset", 0},
    {C("kdg-"), C("k-dg"), ".kdg", "", "Kestrix Device Group", "Rack Preset", 0},
    {C("ksd-"), C("k-sd"), ".ksd", "", "Kestrix Sound Data", "Ksd", 0},
    {C("log-"), C("k-lo"), ".log", "", "Log File", "Log", 0},
    {C("appl"), C("APPL"), ".exe", ".com", "Application", "Application", 0},
    {C("skin"), C("k-sk"), ".ksk", "", "Kestrix Skin", "Skin", 0},
    {C("text"), C("TEXT"), ".txt", "", "Kestrix Text", "Text", 1},
    {C("pysc"), 0, ".py", "", "Python Script", "Script", 1},
    {C("vstb"), C("AFxB"), ".fxb", "", "VST Bank", "VST Bank", 1},
    {C("vstp"), C("AFxP"), ".fxp", "", "VST Program", "VST Program", 1},
    {C("aupr"), 0, ".aupreset", "", "Audio Unit Preset", "AU Preset", 1},
    {C("mp3-"), C("MPG3"), ".mp3", "", "MPEG Audio Layer-3", "Mp3", 1},
    {C("mp7-"), C("MP7T"), ".mp7", "", "Wave Simulation Text", "Mp7", 1},
    {C("cidb"), C("CIDX"), ".idx", "", "Cache Index File", "Index", 1},
    {C("fidb"), C("k-fx"), ".db", "", "Finder Index Database", "Db", 0},
    {C("pack"), C("k-lp"), ".kvp", "", "Kestrix Kivo Pack", "Kivo Pack", 0},
    {C("oggv"), C("OggS"), ".ogg", "", "Ogg Vorbis", "Ogg", 1},
    {C("flac"), C("fLaC"), ".flac", "", "Lossless Audio", "Flac", 1},
    {C("aac-"), C("M4A "), ".m4a", "", "MPEG 4 Audio", "Mpeg4", 1},
    {C("rex1"), C("REX "), ".rex", ".rcy", "Propellerheads Rex", "Rex", 1},
    {C("rex-"), C("REX "), ".rx2", "", "Propellerheads Rex", "Rex", 1},
    {C("xml-"), 0, ".xml", "", "XML", "Xml", 0},
    {C("ini-"), 0, ".ini", "", "Windows Config", "INI", 0},
    {C("sfnt"), 0, ".sf", ".sf2", "SoundFont", "SF", 0},
    {C("gig-"), 0, ".gig", "", "GigaSampler", "Giga", 0},
    {C("exs-"), C(".exs"), ".exs", "", "EXS", "Exs", 0},
    {C("timg"), 0, ".toast", "", "Toast Image", "Toast", 0},
    {C("isoi"), 0, ".iso", "", "ISO Image", "Iso", 0},
    {C("nki-"), 0, ".nki", "", "NI Kontakt", "Nki", 0},
    {C("qtmv"), C("MooV"), ".mov", "", "QuickTime Movie", "Mov", 1},
    {C("avi-"), 0, ".avi", "", "Audio/Video", "Avi", 0},
    {C("digv"), 0, ".dv", "", "Digital Video", "Dv", 0},
    {C("eflc"), 0, ".eflac", "", "Encrypted FLAC", "EFlac", 0},
    {C("mp4-"), C("M4V "), ".mp4", ".m4v", "MPEG 4 Audio/Video", "Mpeg4", 1},
    {C("kjob"), C("k-jb"), ".kjob", "", "Kestrix Jobs Config", "KJob", 0},
    {C("jpeg"), C("JPEG"), ".jpeg", ".jpg", "JPEG graphics", "Jpeg", 0},
    {C("kmp-"), C("kmxd"), ".kmxd", ".kmp", "Kestrix Plexa Device", "Plexa Device", 0},
    {0, 0, "", "", "", "", 0},
    {C("gzip"), C("Gzip"), ".gz", "", "GNU Zip", "GZip", 0},
    {C("wavp"), 0, ".wv", "", "WavPack", "WavPack", 0},
    {C("png-"), C("PNGf"), ".png", "", "Portable Network Graphics", "Png", 0},
    {C("dmp-"), C("DMP "), ".dmp", "", "Win Crash Log", "Dmp", 0},
    {C("lock"), C("lock"), ".lock", "", "Lock File", "Lock", 0},
    {C("wmv-"), 0, ".wmv", "", "Windows Media Video", "Wmv", 0},
    {C("wma-"), 0, ".wma", "", "Windows Media Audio", "Wma", 0},
    {C("mpg-"), 0, ".mpg", ".m2v", "MPEG Media Video", "Mpg", 0},
    {C("kad-"), 0, ".kad", "", "Kestrix Audio Dump", "Audio Dump", 0},
    {C("appc"), 0, ".appc", "", "Plugin Parameter Config", "PluginConfig", 0},
    {C("zipf"), 0, ".zip", "", "ZIP File", "ZIP", 0},
    {C("fldr"), 0, "", "", "Folder", "", 0},
    {C("pfld"), 0, "", "", "Project", "", 0},
    {C("dfld"), 0, "", "", "Device", "", 0},
    {C("lfld"), 0, "", "", "KivoPack Folder", "", 0},
}};

// This row has code 0. The code lookup leaves it out, so that asking for code 0 answers
// KNoFileType and not 54.
constexpr int32_t kUnassignedRow = 54;

// Every named row carries the code its name stands for.
constexpr bool NamedRowsMatchTheTable() {
  // Pairs each constant with the code expected in its row. Only constants listed here are checked,
  // so a new named row needs its own pair.
  constexpr struct {
    int32_t row;
    int32_t code;
  } kNamed[] = {
      {KMidiFileType, C("midi")},
      {KPcxFileType, C("pcx-")},
      {KBmpFileType, C("bmp-")},
      {KTiffFileType, C("tiff")},
      {KKestrixBitmapFileType, C("bitm")},
      {KFontFileType, C("font")},
      {KSetFileType, C("kvs-")},
      {KClipFileType, C("kvc-")},
      {KGrooveFileType, C("kgr-")},
      {KDevicePresetFileType, C("kdv-")},
      {KRackPresetFileType, C("kdg-")},
      {KSoundDataFileType, C("ksd-")},
      {KApplicationFileType, C("appl")},
      {KSkinFileType, C("skin")},
      {KTextFileType, C("text")},
      {KPythonScriptFileType, C("pysc")},
      {KAudioUnitPresetFileType, C("aupr")},
      {KFileDatabaseType, C("fidb")},
      {KPackFileType, C("pack")},
      {KRexFileType, C("rex1")},
      {KRex2FileType, C("rex-")},
      {KXmlFileType, C("xml-")},
      {KIniFileType, C("ini-")},
      {KJobsConfigFileType, C("kjob")},
      {KJpegFileType, C("jpeg")},
      {KPlexaDeviceFileType, C("kmp-")},
      {KPngFileType, C("png-")},
      {KPluginConfigFileType, C("appc")},
      {KFolderFileType, C("fldr")},
      {KProjectFolderFileType, C("pfld")},
      {KDeviceFolderFileType, C("dfld")},
      {KPackFolderFileType, C("lfld")},
  };
  for (const auto& named : kNamed)
    if (kTable[static_cast<size_t>(named.row)].code != named.code)
      return false;
  // Row 0 must stay the "no type" row: range checks fall back to it and the extension map leaves
  // it out.
  return kTable[KNoFileType].code == C("----");
}
// Inserting or removing a row in the middle of the table shifts the later ones; this stops the
// build when a listed constant then points at the wrong row.
static_assert(NamedRowsMatchTheTable(), "a named row is the row of its code");
// Eight bytes fill the uint64 key; a ninth would need a shift by 64 bits, which is undefined.
// "aupreset" uses all eight.
constexpr size_t kMaxExtensionLength = 8;

// An index outside the table reads as row 0, so the getters built on this need no check of their
// own: row 70 or -1 gives the code "----" and empty texts. Row 54 is inside the range and gives
// code 0.
const TFileTypeRow& Row(int32_t row) {
  return kTable[row >= 0 && row < KFileTypeRowCount ? static_cast<size_t>(row) : 0];
}

// --- The extension map ---------------------------------------------------------------------

// The bytes of an extension (without its dot), first byte lowest.
constexpr uint64_t PackExtension(std::string_view text) {
  // "wav" packs to 0x766177: 'w' (0x77) in the lowest byte, then 'a' (0x61), then 'v' (0x76).
  uint64_t key = 0;
  // Each byte goes through uint8_t before it is widened; where char is signed, a byte above 127
  // would otherwise spread ones over the higher bytes of the key.
  for (size_t i = 0; i < text.size(); ++i)
    key |= uint64_t{static_cast<uint8_t>(text[i])} << (8 * i);
  return key;
}

// The 73 extensions leave most slots free, which keeps probes short and gives every search for an
// unknown key a free slot to end at. The shift in SlotOf yields 8 bits, so it has to change
// together with this number.
constexpr size_t kSlotCount = 256; // a power of two, well above twice the extensions
// An eighth row for one extension would write past the array, which a compile-time evaluation
// rejects, so the build fails rather than the map losing a row.
constexpr size_t kMaxRowsPerExtension = 7;

// A slot belongs to one key; only the first `count` elements of `rows` are meaningful. A row
// number fits in a byte because the table ends at 69.
struct TExtensionSlot {
  uint64_t key = 0; // 0: free (no extension packs to 0)
  uint8_t count = 0;
  std::array<uint8_t, kMaxRowsPerExtension> rows{};
};

// The multiplication wraps modulo 2^64 and carries the low bytes of the key upward, so the top
// byte depends on all of its characters. The shift by 56 keeps that byte, 0 to 255, as the home
// slot.
constexpr size_t SlotOf(uint64_t key) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56) & (kSlotCount - 1);
}

using TExtensionMap = std::array<TExtensionSlot, kSlotCount>;

// Adds `row` to the slot of its extension, claiming a free slot when the extension is new. Callers
// must go through the rows in ascending order, as rows are appended and never sorted.
constexpr void AddExtension(TExtensionMap& map, const char* withDot, int32_t row) {
  const std::string_view text(withDot);
  // Rows without an extension, such as the folder types, stop here; substr(1) on an empty view
  // would throw.
  if (text.empty())
    return;
  const uint64_t key = PackExtension(text.substr(1));
  size_t slot = SlotOf(key);
  // Linear probing: step past slots held by other keys, from 255 round to 0, until this key's slot
  // or a free one turns up.
  while (map[slot].key != 0 && map[slot].key != key)
    slot = (slot + 1) & (kSlotCount - 1);
  TExtensionSlot& entry = map[slot];
  entry.key = key;
  // A row that gave the same extension twice would be listed once.
  for (size_t i = 0; i < entry.count; ++i) {
    if (entry.rows[i] == row)
      return;
  }
  entry.rows[entry.count++] = static_cast<uint8_t>(row);
}

constexpr TExtensionMap BuildExtensionMap() {
  TExtensionMap map{};
  // Starting at 1 keeps row 0 out of every slot, and the ascending order makes the lowest row come
  // first where several share an extension.
  for (int32_t row = 1; row < KFileTypeRowCount; ++row) {
    AddExtension(map, kTable[static_cast<size_t>(row)].extension, row);
    AddExtension(map, kTable[static_cast<size_t>(row)].secondExtension, row);
  }
  return map;
}

constexpr TExtensionMap kExtensionMap = BuildExtensionMap();

// The rows of the table's extensions are 1 ... 69 and checked against the map at compile time.
constexpr bool MapAgreesWithTable() {
  for (int32_t row = 1; row < KFileTypeRowCount; ++row) {
    for (const char* ext : {kTable[static_cast<size_t>(row)].extension,
                            kTable[static_cast<size_t>(row)].secondExtension}) {
      const std::string_view text(ext);
      if (text.empty())
        continue;
      // AddExtension drops the first character without looking at it, so an extension written
      // without its dot would lose a letter; this check turns that into a build error.
      if (text[0] != '.' || text.size() - 1 > kMaxExtensionLength)
        return false;
      // The probe has no stop at a free slot: it relies on BuildExtensionMap having entered every
      // extension that the loop visits.
      size_t slot = SlotOf(PackExtension(text.substr(1)));
      while (kExtensionMap[slot].key != PackExtension(text.substr(1)))
        slot = (slot + 1) & (kSlotCount - 1);
      bool found = false;
      for (size_t i = 0; i < kExtensionMap[slot].count; ++i)
        found = found || kExtensionMap[slot].rows[i] == row;
      if (!found)
        return false;
    }
  }
  return true;
}
static_assert(MapAgreesWithTable(), "every extension of the table is found in the map");

// Answers null when no row has the extension. Nothing is ever removed from the map, so the first
// free slot on the probe path proves that the key is absent.
const TExtensionSlot* FindExtension(uint64_t key) {
  size_t slot = SlotOf(key);
  while (kExtensionMap[slot].key != 0) {
    if (kExtensionMap[slot].key == key)
      return &kExtensionMap[slot];
    slot = (slot + 1) & (kSlotCount - 1);
  }
  return nullptr;
}

// --- Adjustable sets -----------------------------------------------------------------------

TFileTypeSet gSampleFileTypes = KSampleFileTypes;
// Kept apart from gSampleFileTypes so that either set can change without the other;
// SGetAllSampleFileTypes joins them. Both are plain globals, so callers must keep changes apart
// from reads on other threads.
TFileTypeSet gExtraSampleFileTypes;

constexpr TFileTypeSet kGraphicFileTypes =
    TFileTypeSet::SOf({KPcxFileType, KBmpFileType, KTiffFileType, KJpegFileType, KPngFileType});

// `name` is null for a set without a name, so whoever shows names has to test for it.
struct TNamedTypeSet {
  const char* name;
  TFileTypeSet set;
};

// The position is the entry number that callers pass, so reordering changes what their numbers
// mean. The sets are starting values: SSetTypeSet can replace one, while SAddSampleFileTypes and
// SRemoveSampleFileTypes leave the "Sample" entries as they are.
TNamedTypeSet gTypeSetTable[KTypeSetTableSize] = {
    {"All", KAllFileTypes},
    {"Sample", KSampleFileTypes},
    {"Sample/Midi", KSampleFileTypes | TFileTypeSet::SOf({KMidiFileType})},
    {"Media", KSampleFileTypes | KPlexaDeviceFileTypes},
    {"Graphic", kGraphicFileTypes},
    {nullptr, KSetFileTypes},
    {nullptr, TFileTypeSet::SOf({KApplicationFileType})},
    {nullptr, TFileTypeSet::SOf({KSkinFileType})},
    {nullptr, TFileTypeSet::SOf({KFontFileType})},
    {nullptr, KTextFileTypes},
    {nullptr, TFileTypeSet::SOf({KPythonScriptFileType})},
    {"Vst", KVstFileTypes},
    {nullptr, KAudioUnitPresetFileTypes},
    {nullptr, KPackFileTypes},
    {"Video", KVideoAndPictureFileTypes},
    {"Plexa Device", KPlexaDeviceFileTypes},
    {nullptr, TFileTypeSet::SOf({KXmlFileType})},
    {nullptr, TFileTypeSet::SOf({KJobsConfigFileType})},
};

bool IsTableEntry(int32_t entry) {
  return entry >= 0 && entry < KTypeSetTableSize;
}

} // namespace

// --- Lookups -----------------------------------------------------------------------------------

int32_t SFileTypeOfName(const TString& name) {
  return SFileTypeOfNameIn(name, KAllFileTypes);
}

// Takes the text after the last dot, packs it in lower case and answers the first row of that
// extension that `set` holds. "Loop.WAV" becomes "wav" and gives row 1 if the set holds it;
// "a.tar.gz" is looked up as "gz", row 55. An unknown extension and a known one outside the set
// both answer KNoFileType.
int32_t SFileTypeOfNameIn(const TString& name, TFileTypeSet set) {
  const std::u16string_view view = name.View();
  // A leading dot counts too: the name ".wav" is all extension and gives row 1.
  const size_t dot = view.rfind(u'.');
  if (dot == std::u16string_view::npos)
    return KNoFileType;
  const std::u16string_view extension = view.substr(dot + 1);
  // Besides the early answer for "name." and long endings, this keeps the shift in the loop below
  // 64 bits.
  if (extension.empty() || extension.size() > kMaxExtensionLength)
    return KNoFileType;
  uint64_t key = 0;
  for (size_t i = 0; i < extension.size(); ++i) {
    char16_t unit = extension[i];
    // A 0 unit would vanish in the packing, making "wav" plus a 0 equal to "wav"; a unit above 127
    // could spill into the next byte. No extension in the table holds either.
    if (unit == 0 || unit > 127)
      return KNoFileType;
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (unit >= u'A' && unit <= u'Z')
      unit = static_cast<char16_t>(unit + (u'a' - u'A'));
    key |= uint64_t{unit} << (8 * i);
  }
  const TExtensionSlot* slot = FindExtension(key);
  if (slot == nullptr)
    return KNoFileType;
  // Rows are tried in ascending order, so a row outside the set does not hide a later one that
  // shares the extension.
  for (size_t i = 0; i < slot->count; ++i) {
    if (set.Contains(slot->rows[i]))
      return slot->rows[i];
  }
  return KNoFileType;
}

// Turns a code back into its row, the reverse of SFileTypeCode for every row but 54. An unknown
// code answers KNoFileType, the same as the code "----" itself. The map is built on the first
// call, which the language makes safe between threads.
int32_t SFileTypeIndex(int32_t code) {
  // The library's SQL functions ask this once per candidate row: one hash probe, the first row of
  // a code winning as a scan from row 0 would.
  static const std::unordered_map<int32_t, int32_t> rowOfCode = [] {
    std::unordered_map<int32_t, int32_t> map;
    // emplace leaves an existing key alone, so with ascending rows the lowest row of a repeated
    // code would stay.
    for (int32_t row = 0; row < KFileTypeRowCount; ++row) {
      if (row != kUnassignedRow)
        map.emplace(kTable[static_cast<size_t>(row)].code, row);
    }
    return map;
  }();
  const auto found = rowOfCode.find(code);
  return found == rowOfCode.end() ? KNoFileType : found->second;
}

int32_t SFileTypeCode(int32_t row) {
  return Row(row).code;
}

int32_t SFileTypeMacType(int32_t row) {
  return Row(row).macType;
}

uint8_t SFileTypeFlag(int32_t row) {
  return Row(row).flag;
}

// Never null: rows without a description, and numbers outside the table, give "". The text is a
// literal and lives as long as the program.
const char* SFileTypeDescription(int32_t row) {
  return Row(row).description;
}

// Not a key: "Rex" and "Mpeg4" each stand in two rows, and the folder rows have an empty short
// name.
const char* SFileTypeShortName(int32_t row) {
  return Row(row).shortName;
}

// With its dot, or empty for a type without one, such as the folder rows.
TString SFileTypeExtension(int32_t row) {
  return TString(Row(row).extension);
}

TString SFileTypeSecondExtension(int32_t row) {
  return TString(Row(row).secondExtension);
}

// Gives the table's own literal, so no TString is built and the pointer stays valid for the whole
// run.
const char* SFileTypeExtensionText(int32_t row) {
  return Row(row).extension;
}

// Index 1 picks the second extension and any other value the first: for row 2, index 1 gives
// ".aiff" and 0 gives ".aif". The second is "" when the type has just one.
const char* SFileTypeExtensionText(int32_t row, int32_t index) {
  return index == 1 ? Row(row).secondExtension : Row(row).extension;
}

// --- Adjustable sample sets --------------------------------------------------------------------

TFileTypeSet SGetSampleFileTypes() {
  return gSampleFileTypes;
}

// Joined at each call, so it follows changes to the sample set, which the "Sample/Midi" entry of
// the named table does not.
TFileTypeSet SGetSampleAndMidiFileTypes() {
  return gSampleFileTypes | TFileTypeSet::SOf({KMidiFileType});
}

TFileTypeSet SGetAllSampleFileTypes() {
  return gSampleFileTypes | gExtraSampleFileTypes;
}

TFileTypeSet SGetExtraSampleFileTypes() {
  return gExtraSampleFileTypes;
}

// Sets do not count: adding a type twice is the same as adding it once, and a single removal takes
// it out again.
void SAddSampleFileTypes(TFileTypeSet set) {
  gSampleFileTypes |= set;
}

// Also takes out types that were there from the start; they stay out until they are added again.
void SRemoveSampleFileTypes(TFileTypeSet set) {
  gSampleFileTypes = gSampleFileTypes.Without(set);
}

void SAddExtraSampleFileTypes(TFileTypeSet set) {
  gExtraSampleFileTypes |= set;
}

// A type that is in the sample set as well still shows in SGetAllSampleFileTypes afterwards.
void SRemoveExtraSampleFileTypes(TFileTypeSet set) {
  gExtraSampleFileTypes = gExtraSampleFileTypes.Without(set);
}

// --- The named-set table -----------------------------------------------------------------------

const char* SGetTypeSetName(int32_t entry) {
  // Null means either an entry without a name or a number outside the table; the result alone does
  // not tell which.
  return IsTableEntry(entry) ? gTypeSetTable[entry].name : nullptr;
}

TFileTypeSet SGetTypeSet(int32_t entry) {
  return IsTableEntry(entry) ? gTypeSetTable[entry].set : TFileTypeSet();
}

// Replaces the whole set and keeps the name; later SGetTypeSet calls see the new one. A number
// outside the table is ignored without notice.
void SSetTypeSet(int32_t entry, TFileTypeSet set) {
  if (IsTableEntry(entry))
    gTypeSetTable[entry].set = set;
}

} // namespace kestrix
