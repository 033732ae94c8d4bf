// Query results as file data: `TFileData`, the row shape every file-returning browser query
// selects (name, file_id, mod_date, file_size, file_type, use_count, place_id), the readers that
// collect whole result sets into vectors, and the small value helpers the browser queries share
// (the search-text test, the hot-swap filter, Vur kinds, browse-target names).
//
//   TScopedDbStatement query(db->FindStatement(KSomeLabelQuery));
//   query->BindText(":pattern", pattern);
//   const std::vector<TFileData> files = SQueryToFileDataVector(*query);
//
// Thread-safety: the readers use the statement on the caller's thread; the helpers are pure.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/string.h"
#include "database/statement.h"
#include "environment/directory.h"
#include "environment/filetype.h"

namespace kestrix {

// One file row of a browser query. A plain value.
struct TFileData {
  TString name;
  int32_t fileId = 0;
  int32_t modificationDate = 0;
  int64_t size = 0;
  int32_t useCount = 0;
  int32_t placeId = 0;
  // The row of the stored type code in the file-type table; 0 for an unknown code.
  int32_t fileType = 0;
};

// Steps the statement; on a row (of at least seven columns) fills the record and returns true, at
// the end returns false and leaves the record as it was.
bool ReadFileDataRow(TDbStatement& statement, TFileData& data);
// One record per row, in statement order; framed by "B" and "E" perf events while "Trace::Perf"
// is on.
std::vector<TFileData> SQueryToFileDataVector(TDbStatement& statement);
// The column-0 texts of all rows.
std::vector<TString> SQueryToStringVector(TDbStatement& statement);
// The column-0 integers of all rows.
std::vector<int32_t> SQueryToIntVector(TDbStatement& statement);
// The distinct column-0 integers of all rows, ascending.
std::set<int32_t> SQueryToIdSet(TDbStatement& statement);

// Whether a browser query takes its searching form: at least three characters.
bool IsSearchText(const TString& text);

// The hot-swap request of the device and match queries. A plain value.
struct TDeviceTypeFilter {
  // The modes.
  static constexpr int32_t KByDeviceType = 0;
  static constexpr int32_t KChainInRack = 1;
  static constexpr int32_t KByFileType = 2;
  static constexpr int32_t KNoDeviceRestriction = 3;

  int32_t mode = 0;
  TString deviceType;
  TFileTypeSet fileTypes = KAllFileTypes;

  TDeviceTypeFilter() = default;
  TDeviceTypeFilter(int32_t filterMode, const TString& type, TFileTypeSet types)
      : mode(filterMode), deviceType(type), fileTypes(types) {}

  // Active when the mode is not by device type or a device type is given.
  bool IsActive() const { return mode != KByDeviceType || !deviceType.IsEmpty(); }
  // Mode and device type decide; the file types take no part.
  bool operator==(const TDeviceTypeFilter& other) const {
    return mode == other.mode && deviceType == other.deviceType;
  }
};

// "Instrument", "Audio Effect" and "Midi Effect" give their Vur kinds; anything else "".
TString SMaxKind(const TString& deviceKind);
// The class name of a Vur kind; "" for anything else.
TString SMaxKindClassName(const TString& maxKind);

// The browse-target names.
struct TBrowseTargets {
  static const TString sBeatBankPadOrChain;
  static const TString sChainInInstrumentRack;
  static const TString sChainInAudioRack;
  static const TString sChainInMidiRack;
  static const TString sGrooveInPool;
  static const TString sGrooveInClip;
  static const TString sLightSamplerCurrentSample;
  static const TString sZoneSamplerCurrentSample;
  static const TString sPulseKitTab;
};

// The hot-swap mode of a browse target: 1 a chain in a rack, 2 by file type, 0 by device type.
int32_t ClassifyBrowseTarget(const TString& name);

// The folder's full path text, or "<invalid>" when it does not exist or cannot be asked.
TString GetDirectoryPathText(const TDirectory& folder);

} // namespace kestrix
