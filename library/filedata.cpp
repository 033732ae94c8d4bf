// Query results as file data and the value helpers of the browser queries.
#include "library/filedata.h"

#include "core/debugkeys.h"
#include "core/exception.h"
#include "library/devicekinds.h"
#include "services/diagnostics.h"

namespace kestrix {

// Turns the remaining rows of a statement into records, texts or numbers, and maps device and
// browse-target names to the values the queries filter by. The collecting functions step until no
// row is left and bind nothing themselves, so parameters must be bound before the call. The name
// helpers chain: "Audio Effect" gives "Vur Audio Effect", which gives "MxDeviceAudioEffect". The
// constants below are ordinary static objects, so a static initialiser in another file can't rely
// on them being built yet.
const TString TBrowseTargets::sBeatBankPadOrChain("beatbankpadorchain");
const TString TBrowseTargets::sChainInInstrumentRack("chainininstrumentrack");
const TString TBrowseTargets::sChainInAudioRack("chaininaudiorack");
const TString TBrowseTargets::sChainInMidiRack("chaininmidirack");
const TString TBrowseTargets::sGrooveInPool("grooveinpool");
const TString TBrowseTargets::sGrooveInClip("grooveinclip");
const TString TBrowseTargets::sLightSamplerCurrentSample("lightsamplercurrentsample");
const TString TBrowseTargets::sZoneSamplerCurrentSample("zonesamplercurrentsample");
const TString TBrowseTargets::sPulseKitTab("pulsekittab");

namespace {

// The index of "Trace::Perf" (added off when missing): a caller keeps it, so a trace test costs
// one look at the key's state.
int32_t PerfKeyIndex() {
  return TDebugKeyRegistry::SInstance().FindOrAdd("Trace::Perf", true);
}

bool IsPerfKeyOn(int32_t index) {
  return TDebugKeyRegistry::SInstance().IsOn(index);
}

} // namespace

bool ReadFileDataRow(TDbStatement& statement, TFileData& data) {
  if (!statement.Step())
    return false;
  statement.RequireColumns(7);
  // Column 4 holds the stored type code, not the table index kept in the record, so it is read
  // into a local and converted below.
  int32_t code = 0;
  statement.GetText(0, data.name);
  statement.GetInt(1, data.fileId);
  statement.GetInt(2, data.modificationDate);
  statement.GetInt64(3, data.size);
  statement.GetInt(4, code);
  statement.GetInt(5, data.useCount);
  statement.GetInt(6, data.placeId);
  data.fileType = SFileTypeIndex(code);
  return true;
}

std::vector<TFileData> SQueryToFileDataVector(TDbStatement& statement) {
  static const int32_t beginKey = PerfKeyIndex();
  if (IsPerfKeyOn(beginKey))
    TracePerfEvent("FileSystem", "SQueryToFileDataVector", 'B');
  std::vector<TFileData> files;
  // One record serves all rows: push_back copies it, and the reader fetches all seven columns
  // again for each row.
  TFileData data;
  while (ReadFileDataRow(statement, data))
    files.push_back(data);
  static const int32_t endKey = PerfKeyIndex();
  if (IsPerfKeyOn(endKey))
    TracePerfEvent("FileSystem", "SQueryToFileDataVector", 'E');
  return files;
}

std::vector<TString> SQueryToStringVector(TDbStatement& statement) {
  std::vector<TString> texts;
  while (statement.Step()) {
    statement.RequireColumns(1);
    TString text;
    statement.GetText(0, text);
    texts.push_back(text);
  }
  return texts;
}

std::vector<int32_t> SQueryToIntVector(TDbStatement& statement) {
  std::vector<int32_t> numbers;
  while (statement.Step()) {
    statement.RequireColumns(1);
    int32_t number = 0;
    numbers.push_back(statement.GetInt(0, number));
  }
  return numbers;
}

std::set<int32_t> SQueryToIdSet(TDbStatement& statement) {
  // Collecting into the set drops repeats, so rows 7, 3, 7 give 3 and 7.
  const std::vector<int32_t> numbers = SQueryToIntVector(statement);
  return std::set<int32_t>(numbers.begin(), numbers.end());
}

bool IsSearchText(const TString& text) {
  return text.Length() >= 3;
}

TString SMaxKind(const TString& deviceKind) {
  // A text that is already a Vur kind matches none of these and gives an empty result.
  if (deviceKind == InstrumentDeviceKind())
    return MaxInstrumentDeviceKind();
  if (deviceKind == AudioEffectDeviceKind())
    return MaxAudioEffectDeviceKind();
  if (deviceKind == MidiEffectDeviceKind())
    return MaxMidiEffectDeviceKind();
  return TString();
}

TString SMaxKindClassName(const TString& maxKind) {
  // Expects the result of SMaxKind; a plain kind such as "Instrument" gives an empty text.
  if (maxKind == MaxInstrumentDeviceKind())
    return TString("RaDeruvuZezererade");
  if (maxKind == MaxAudioEffectDeviceKind())
    return TString("MxDeviceAudioEffect");
  if (maxKind == MaxMidiEffectDeviceKind())
    return TString("MxDeviceMidiEffect");
  return TString();
}

int32_t ClassifyBrowseTarget(const TString& name) {
  if (name == TBrowseTargets::sBeatBankPadOrChain || name == TBrowseTargets::sChainInInstrumentRack)
    return 1;
  // Only the last test is a prefix match, so "pulsekittab2" also gives 2; the other names must
  // match whole. The results are the mode values of TDeviceTypeFilter and must stay in step with
  // them.
  if (name == TBrowseTargets::sGrooveInPool || name == TBrowseTargets::sGrooveInClip ||
      name == TBrowseTargets::sLightSamplerCurrentSample ||
      name == TBrowseTargets::sZoneSamplerCurrentSample ||
      name.StartsWith(TBrowseTargets::sPulseKitTab))
    return 2;
  return 0;
}

TString GetDirectoryPathText(const TDirectory& folder) {
  const TDirectory copy = folder;
  // Both the existence test and the path request are covered, so a TException from either ends in
  // the placeholder text; other exception types still reach the caller.
  try {
    if (copy.Exists())
      return copy.GetPathString();
  } catch (const TException&) {
  }
  return TString("<invalid>");
}

} // namespace kestrix
