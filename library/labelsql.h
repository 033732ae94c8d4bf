// The SQL of the browser's label queries: files of one type, all results and hot-swap, user
// folders, plug-in presets, sounds by virtual folder, and the built-in devices with their presets.
// Each component registers its list of named statements below, in the order given. Each is a
// statement constant composed from the pieces of library/sqlpieces.h and fetched by its constant
// (database/statementtext.h); the two components that both name a statement
// "KAllFilesOrFoldersForMaskQuery" (and its filtered form) hold different texts, kept apart in a
// namespace per component.
//
// Shared words of the texts: visible is flags bit 1; a metadata test reads `metadata` by the bound
// key id and compares the value in `metadata_values`; the search matches `sys` of
// `search_aggregation`. The file row, the place kinds and the library place tests are pieces.
#pragma once

#include <cstdint>

#include "database/databasecontrol.h"
#include "library/sqlpieces.h"

namespace kestrix {

namespace labelsql {

// Whether the file row `file` has a value under the key bound to `key` that passes `test` (such as
// "= :devicetype").
template <typename File, typename Key, typename Test>
constexpr auto SqlHasMetadata(const File& file, const Key& key, const Test& test) {
  return SqlText("EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = "
                 "m.value_id WHERE m.file_id = ",
                 file, ".file_id AND m.key_id = ", key, " AND v.value ", test, ")");
}

// FROM the files f with `joins`, up to the first test of WHERE; the search form joins the full-text
// rows and tests them first.
template <bool kWithSearch, typename Joins> constexpr auto SqlFromFiles(const Joins& joins) {
  if constexpr (kWithSearch)
    return SqlText(
        " FROM files AS f", joins,
        " JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid WHERE sa.sys MATCH :pattern AND ");
  else
    return SqlText(" FROM files AS f", joins, " WHERE ");
}

// Whether the file or place whose id is `fileId` is a user place or lies below one.
template <typename FileId> constexpr auto SqlInUserPlace(const FileId& fileId) {
  return SqlIsOrBelowPlaceOf(fileId, KUserPlaceKinds, "ua", "up");
}

inline constexpr auto KOfDeviceType = SqlHasMetadata("f", ":devicetypekeyid", "= :devicetype");
inline constexpr auto KOfTheMaskSimple =
    SqlText(" AND file_matches_current_mask_simple(f.file_type)");
inline constexpr auto KSearchedF = SqlText(" AND ", SqlSearchMatches("f", ":pattern"));

} // namespace labelsql

// --- Files of the current mask -------------------------------------------------------------------

// Visible files below a library place whose type passes the simple mask test.
namespace NByFileTypeLabelSql {
template <bool kWithSearch> constexpr auto SqlFilesForMask() {
  return SqlStatement("SELECT ", SqlFileRow("f"), labelsql::SqlFromFiles<kWithSearch>(""),
                      "f.flags & 1 = 1", labelsql::KOfTheMaskSimple, " AND ",
                      SqlBelowLibraryPlace("f.file_id", "la", "lp"));
}
inline constexpr TSqlStatement KAllFilesOrFoldersForMaskQuery = SqlFilesForMask<false>();
inline constexpr TSqlStatement KAllFilesOrFoldersForMaskFilteredQuery = SqlFilesForMask<true>();
} // namespace NByFileTypeLabelSql

inline constexpr TNamedStatement KByFileTypeLabelStatements[] = {
    {"KAllFilesOrFoldersForMaskQuery", NByFileTypeLabelSql::KAllFilesOrFoldersForMaskQuery},
    {"KAllFilesOrFoldersForMaskFilteredQuery",
     NByFileTypeLabelSql::KAllFilesOrFoldersForMaskFilteredQuery},
};

// --- All results and hot-swap: visible files in a place that is not of kind 3 --------------------

namespace NAllResultsLabelSql {
// The rows of the visible files in a place that is not of kind 3 (matching the search), before
// their own test.
template <bool kWithSearch>
inline constexpr auto KVisibleRows =
    SqlText("SELECT ", SqlFileRow("f"),
            labelsql::SqlFromFiles<kWithSearch>(" JOIN places AS p ON p.file_id = f.place_id"),
            "f.flags & 1 = 1 AND p.folder_kind <> ", KOutsideAllResultsPlace);
// The search matches with a value under `key` passing `test`, wherever they lie and whether visible
// or not.
template <typename Key, typename Test>
constexpr auto SqlAnyMatchWith(const Key& key, const Test& test) {
  return SqlText("SELECT ", SqlFileRow("f"), " FROM files AS f WHERE ",
                 SqlSearchMatches("f", ":pattern"), " AND ",
                 labelsql::SqlHasMetadata("f", key, test));
}

template <bool kWithSearch>
inline constexpr auto KRowsOfMask = SqlText(KVisibleRows<kWithSearch>, labelsql::KOfTheMaskSimple);

inline constexpr TSqlStatement KAllFilesOrFoldersForMaskQuery = SqlStatement(KRowsOfMask<false>);
inline constexpr TSqlStatement KAllFilesOrFoldersForMaskFilteredQuery =
    SqlStatement(KRowsOfMask<true>);
inline constexpr auto KDevicesOfType =
    SqlText(KVisibleRows<true>, " AND ", labelsql::KOfDeviceType);
} // namespace NAllResultsLabelSql

// Search matches whose "device-type" is the device type.
inline constexpr TSqlStatement KHotSwapDevicesQuery =
    SqlStatement(NAllResultsLabelSql::KDevicesOfType);
// The devices of the type, and whatever else of the mask matches.
inline constexpr TSqlStatement KHotSwapDevicesInInstrumentQuery = SqlStatement(
    NAllResultsLabelSql::KDevicesOfType, " UNION ", NAllResultsLabelSql::KRowsOfMask<true>);
// As the instrument form, but a chain in a rack takes no drum rack: search matches whose "type" is
// "Beat Bank" or whose "device-folder" is "BeatGroupDevice" are left out of the devices, wherever
// they lie and whether visible or not.
inline constexpr TSqlStatement KHotSwapDevicesInInstrumentChainQuery =
    SqlStatement(NAllResultsLabelSql::KDevicesOfType, " EXCEPT ",
                 NAllResultsLabelSql::SqlAnyMatchWith(":typekeyid", "= 'Beat Bank'"), " EXCEPT ",
                 NAllResultsLabelSql::SqlAnyMatchWith(":devicefolderkeyid", "= 'BeatGroupDevice'"),
                 " UNION ", NAllResultsLabelSql::KRowsOfMask<true>);

inline constexpr TNamedStatement KAllResultsLabelStatements[] = {
    {"KAllFilesOrFoldersForMaskQuery", NAllResultsLabelSql::KAllFilesOrFoldersForMaskQuery},
    {"KAllFilesOrFoldersForMaskFilteredQuery",
     NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery},
    {"KHotSwapDevicesQuery", KHotSwapDevicesQuery},
    {"KHotSwapDevicesInInstrumentQuery", KHotSwapDevicesInInstrumentQuery},
    {"KHotSwapDevicesInInstrumentChainQuery", KHotSwapDevicesInInstrumentChainQuery},
};

// --- User folders (places of kind 2) that hold something for the request -------------------------

namespace labelsql {
inline constexpr auto KUserFolders =
    SqlText("SELECT p.file_id FROM places AS p WHERE p.folder_kind = ", KUserFolderPlace);
// The user folder p holds a file of the current mask.
inline constexpr char KHoldsFileOfMask[] =
    "EXISTS (SELECT 1 FROM ancestors AS a JOIN files AS f ON f.file_id = a.file_id WHERE "
    "a.ancestor_id = p.file_id AND file_matches_current_mask(f.file_type))";
// The user folder p holds a device of the type, up to the closing parenthesis.
inline constexpr char KHoldsDeviceOfType[] =
    "EXISTS (SELECT 1 FROM ancestors AS a JOIN metadata AS m ON m.file_id = a.file_id JOIN "
    "metadata_values AS v ON v.id = m.value_id WHERE a.ancestor_id = p.file_id AND m.key_id = "
    ":devicetypekeyid AND v.value = :devicetype";
} // namespace labelsql

inline constexpr TSqlStatement KFetchAllUserFolders =
    SqlStatement("SELECT file_id FROM places WHERE folder_kind = ", KUserFolderPlace);
inline constexpr TSqlStatement KFetchUserFoldersForFileTypeQuery =
    SqlStatement(labelsql::KUserFolders, " AND ", labelsql::KHoldsFileOfMask);
inline constexpr TSqlStatement KFetchUserFolderByDeviceQuery =
    SqlStatement(labelsql::KUserFolders, " AND ", labelsql::KHoldsDeviceOfType, ")");
inline constexpr TSqlStatement KFetchUserFolderForInstrumentQuery =
    SqlStatement(labelsql::KUserFolders, " AND (", labelsql::KHoldsDeviceOfType, ") OR ",
                 labelsql::KHoldsFileOfMask, ")");
// As the instrument form, without devices of "type" "Beat Bank".
inline constexpr TSqlStatement KFetchUserFolderForChainQuery =
    SqlStatement(labelsql::KUserFolders, " AND (", labelsql::KHoldsDeviceOfType,
                 " AND NOT EXISTS (SELECT 1 FROM metadata AS tm JOIN metadata_values AS tv ON "
                 "tv.id = tm.value_id WHERE tm.file_id = a.file_id AND tm.key_id = :typekeyid AND "
                 "tv.value = 'Beat Bank')) OR ",
                 labelsql::KHoldsFileOfMask, ")");

inline constexpr TNamedStatement KFetchUserFolderStatements[] = {
    {"KFetchAllUserFolders", KFetchAllUserFolders},
    {"KFetchUserFoldersForFileTypeQuery", KFetchUserFoldersForFileTypeQuery},
    {"KFetchUserFolderByDeviceQuery", KFetchUserFolderByDeviceQuery},
    {"KFetchUserFolderForChainQuery", KFetchUserFolderForChainQuery},
    {"KFetchUserFolderForInstrumentQuery", KFetchUserFolderForInstrumentQuery},
};

// --- Plug-in presets, keyed by "device-id" -------------------------------------------------------

namespace labelsql {
// A visible file f of the current mask.
inline constexpr auto KVisibleOfMask =
    SqlText("f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)");
template <bool kWithSearch> constexpr auto SqlPluginPresets() {
  return SqlStatement("SELECT ", SqlFileRow("f"), SqlFromFiles<kWithSearch>(""), KVisibleOfMask,
                      " AND ", SqlHasMetadata("f", ":deviceidkeyid", "= :deviceid"), " AND ",
                      SqlBelowLibraryPlace("f.file_id", "la", "lp"));
}
} // namespace labelsql

inline constexpr TSqlStatement KPluginPresetsQuery = labelsql::SqlPluginPresets<false>();
inline constexpr TSqlStatement KPluginPresetsWithSearchQuery = labelsql::SqlPluginPresets<true>();
// The distinct "device-id" values of the search matches (no plain form).
inline constexpr TSqlStatement KPresetsWithSearchQuery = SqlStatement(
    "SELECT DISTINCT v.value FROM files AS f JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid "
    "JOIN metadata AS m ON m.file_id = f.file_id AND m.key_id = :deviceidkeyid JOIN "
    "metadata_values AS v ON v.id = m.value_id WHERE sa.sys MATCH :pattern AND ",
    labelsql::KVisibleOfMask, " AND ", SqlBelowLibraryPlace("f.file_id", "la", "lp"));

inline constexpr TNamedStatement KPluginsLabelStatements[] = {
    {"KPluginPresetsQuery", KPluginPresetsQuery},
    {"KPluginPresetsWithSearchQuery", KPluginPresetsWithSearchQuery},
    {"KPresetsWithSearchQuery", KPresetsWithSearchQuery},
};

// --- Sounds: instrument presets grouped by the virtual folders of a group ------------------------
// A sound is a visible file in a library place (or in a place nested below one) whose "device-type"
// is the instrument kind, that has a "device-name" other than "Beat Bank".

namespace labelsql {
// The tests of a sound f after its visibility (and the search).
inline constexpr auto KIsSound =
    SqlText(KOfDeviceType, " AND ", SqlHasMetadata("f", ":devicenamekeyid", "<> 'Beat Bank'"),
            " AND ", SqlInLibraryPlace("f", "pa", "lp"));

template <bool kWithSearch> constexpr auto SqlSoundsTagFolders() {
  return SqlStatement(
      "SELECT vf.name FROM vfolders AS vf WHERE vf.group_id = :groupid AND EXISTS (SELECT 1 FROM "
      "vfolder_patterns AS vp JOIN files AS parent ON parent.name = vp.name JOIN files AS f ON "
      "f.parent_id = parent.file_id WHERE vp.vfolder_id = vf.vfolder_id AND "
      "matches_any_folder(parent.file_type) AND f.flags & 1 = 1",
      SqlIf<kWithSearch>(KSearchedF), " AND ", KIsSound, ")");
}

template <bool kWithSearch> constexpr auto SqlSoundsFilesForTagFolder() {
  return SqlStatement(
      "SELECT ", SqlFileRow("f"),
      SqlFromFiles<kWithSearch>(" JOIN files AS parent ON parent.file_id = f.parent_id"),
      "f.flags & 1 = 1 AND parent.name IN (SELECT vp.name FROM vfolder_patterns AS vp JOIN "
      "vfolders AS vf ON vf.vfolder_id = vp.vfolder_id WHERE vf.group_id = :groupid AND vf.name = "
      ":vfoldername) AND ",
      KIsSound);
}
} // namespace labelsql

// The virtual folders of the group with a pattern naming a folder (of a folder type) that holds a
// sound.
inline constexpr TSqlStatement KFindSoundsTagFoldersQuery = labelsql::SqlSoundsTagFolders<false>();
inline constexpr TSqlStatement KFindSoundsTagFolders_FilterSearchQuery =
    labelsql::SqlSoundsTagFolders<true>();
// The sounds whose parent folder's name is a pattern of the named virtual folder of the group.
inline constexpr TSqlStatement KFindSoundsFilesForTagFolder =
    labelsql::SqlSoundsFilesForTagFolder<false>();
inline constexpr TSqlStatement KFindSoundsFilesForTagFolder_FilterSearchQuery =
    labelsql::SqlSoundsFilesForTagFolder<true>();

inline constexpr TNamedStatement KSoundsLabelStatements[] = {
    {"KFindSoundsTagFoldersQuery", KFindSoundsTagFoldersQuery},
    {"KFindSoundsTagFolders_FilterSearchQuery", KFindSoundsTagFolders_FilterSearchQuery},
    {"KFindSoundsFilesForTagFolder", KFindSoundsFilesForTagFolder},
    {"KFindSoundsFilesForTagFolder_FilterSearchQuery",
     KFindSoundsFilesForTagFolder_FilterSearchQuery},
};

// --- Built-in devices and their presets ----------------------------------------------------------
// A built-in device is a visible device folder whose place is a place of kind 0 (not one nested
// below it), with "device-type" the device type and a "device-folder" class other than the
// excluded Vur class. A preset is a .kdv or .kdg file whose "type" names its device.

// The rows of the device folders, before the test that leaves the drum rack out.
inline constexpr auto KDeviceFolderRows =
    SqlText("SELECT ", SqlFileRow("f"),
            "  FROM files AS f INDEXED BY files_place_id_file_type_flags WHERE f.file_type = "
            ":devfolderid AND f.flags & 1 = 1");
// Leaves the drum rack out (for a pad or chain of a drum rack).
inline constexpr char KNotTheDrumRack[] = " AND f.name <> 'Beat Bank'";
// The rest of the device test: the place, the device type and the device class.
inline constexpr auto KBuiltInDeviceTests = SqlText(
    " AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = ", KStockLibraryPlace,
    ") AND ", labelsql::KOfDeviceType, " AND ",
    labelsql::SqlHasMetadata("f", ":devclasskeyid", "<> :excluded_devclass"));
// Where a preset `presetf` in the folder `presetp` that names its device by `pv.value` counts for a
// search: in a library place below a folder named by a pattern of the group's virtual folders or by
// the device, or anywhere in a user place.
inline constexpr auto KSearchedPresetPlace = SqlText(
    "((", SqlInLibraryPlace("presetf", "pa", "lp"),
    " AND (presetp.name = pv.value OR presetp.name IN (SELECT vp.name FROM vfolder_patterns AS vp "
    "JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id WHERE vf.group_id = :groupid))) OR ",
    labelsql::SqlInUserPlace("presetf.place_id"), ")");
// The device matches the search itself, or one of its presets does, looked up per device.
inline constexpr auto KDeviceOrPresetMatches = SqlText(
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)        "
    "OR EXISTS (SELECT 1 FROM files AS presetf                     JOIN metadata AS pm ON "
    "pm.file_id = presetf.file_id                     JOIN metadata_values AS pv ON pv.id = "
    "pm.value_id                     JOIN files AS presetp ON presetp.file_id = presetf.parent_id  "
    "                  WHERE pm.key_id = (SELECT id FROM metadata_keys WHERE name = 'type')        "
    "              AND pv.value = f.name                      AND presetf.file_type IN "
    "(:kdvfileid, :kdgfileid)                      AND presetf.flags & 1 = 1                      "
    "AND +presetf.aggr_id IN (SELECT rowid FROM search_aggregation                                 "
    "               WHERE sys MATCH :pattern)                      AND ",
    KSearchedPresetPlace, "))");
// The same, with the presets' device names taken from the matches of the search.
inline constexpr auto KDeviceOrPresetMatchesFromMatches = SqlText(
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)        "
    "OR f.name IN (SELECT pv.value FROM search_aggregation AS ps                     JOIN files AS "
    "presetf ON presetf.aggr_id = ps.rowid                     JOIN metadata AS pm ON pm.file_id = "
    "presetf.file_id                     JOIN metadata_values AS pv ON pv.id = pm.value_id         "
    "            JOIN files AS presetp ON presetp.file_id = presetf.parent_id                    "
    "WHERE ps.sys MATCH :pattern                      AND pm.key_id = (SELECT id FROM "
    "metadata_keys WHERE name = 'type')                      AND presetf.file_type IN (:kdvfileid, "
    ":kdgfileid)                      AND presetf.flags & 1 = 1                      AND ",
    KSearchedPresetPlace, "))");

inline constexpr TSqlStatement KKestrixDevicesQuery =
    SqlStatement(KDeviceFolderRows, KBuiltInDeviceTests);
// The same without the drum rack (for a pad or chain of a drum rack).
inline constexpr TSqlStatement KKestrixDevicesQueryForDrumPads =
    SqlStatement(KDeviceFolderRows, KNotTheDrumRack, KBuiltInDeviceTests);
// A device that matches the search itself, or has a visible preset that matches it
// (`KSearchedPresetPlace`). The unary plus keeps the planner from driving the preset lookup by the
// aggregation index, which would visit every match of the search; when the search matches few rows,
// the "FromMatches" form below starts from them instead. The device folders are looked up through
// `files_place_id_file_type_flags` by place and type: the optimizer statistics average the file
// types and would otherwise have the planner scan every file for the few device folders.
inline constexpr TSqlStatement KKestrixDevicesFilteredQuery =
    SqlStatement(KDeviceFolderRows, KBuiltInDeviceTests, KDeviceOrPresetMatches);
// `KKestrixDevicesFilteredQuery` with the presets taken from the matches of the search.
inline constexpr TSqlStatement KKestrixDevicesFilteredFromMatchesQuery =
    SqlStatement(KDeviceFolderRows, KBuiltInDeviceTests, KDeviceOrPresetMatchesFromMatches);
inline constexpr TSqlStatement KKestrixDevicesFilteredQueryForDrumPads =
    SqlStatement(KDeviceFolderRows, KNotTheDrumRack, KBuiltInDeviceTests, KDeviceOrPresetMatches);
// `KKestrixDevicesFilteredQueryForDrumPads` with the presets taken from the matches of the search.
inline constexpr TSqlStatement KKestrixDevicesFilteredFromMatchesQueryForDrumPads = SqlStatement(
    KDeviceFolderRows, KNotTheDrumRack, KBuiltInDeviceTests, KDeviceOrPresetMatchesFromMatches);

namespace labelsql {
// The preset f names the device by its "type".
inline constexpr auto KPresetOfDevice = SqlHasMetadata("f", ":typekeyid", "= :devicename");
// The folder p is a library place or lies below one.
inline constexpr auto KFolderInLibrary =
    SqlText("(", SqlIsOrBelowPlaceOf("p.file_id", KLibraryPlaceKinds, "la", "lp"), ")");

// "Other" presets of the device (and matching the search), from FROM on.
template <bool kWithSearch> constexpr auto SqlOtherPresets() {
  return SqlText(
      " FROM files AS f JOIN files AS p ON p.file_id = f.parent_id WHERE f.file_type IN "
      "(:kdvfileid, :kdgfileid)",
      SqlIf<kWithSearch>(KSearchedF), " AND ", KPresetOfDevice, " AND (",
      SqlInUserPlace("p.file_id"),
      ") AND p.name <> :devicename AND p.name NOT IN (SELECT vp.name FROM vfolder_patterns AS vp "
      "JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id WHERE vf.group_id = :groupid) AND NOT "
      "EXISTS (SELECT 1 FROM ancestors AS da JOIN files AS d ON d.file_id = da.ancestor_id JOIN "
      "places AS dp ON dp.file_id = d.parent_id WHERE da.file_id = f.file_id AND d.name = "
      "'Defaults' AND dp.folder_kind IN ",
      KDefaultsPlaceKinds, ")");
}

// The virtual folders of the group naming a folder of a library place with a preset of the device
// (matching the search).
template <bool kWithSearch> constexpr auto SqlPresetFolders() {
  return SqlStatement(
      "SELECT DISTINCT vf.name FROM vfolders AS vf JOIN vfolder_patterns AS vp ON vp.vfolder_id = "
      "vf.vfolder_id WHERE vf.group_id = :groupid AND EXISTS (SELECT 1 FROM files AS p JOIN files "
      "AS f ON f.parent_id = p.file_id WHERE p.name = vp.name AND ",
      KVisibleOfMask, SqlIf<kWithSearch>(KSearchedF), " AND ", KPresetOfDevice, " AND ",
      KFolderInLibrary, ")");
}

// Visible presets of the device passing the mask (and matching the search) in a folder p that
// passes `folderTest`, in a library place or one itself.
template <bool kWithSearch, typename FolderTest>
constexpr auto SqlPresets(const FolderTest& folderTest) {
  return SqlStatement("SELECT DISTINCT ", SqlFileRow("f"),
                      " FROM files AS f JOIN files AS p ON p.file_id = f.parent_id WHERE ",
                      KVisibleOfMask, SqlIf<kWithSearch>(KSearchedF), " AND ", KPresetOfDevice,
                      " AND ", folderTest, " AND ", KFolderInLibrary);
}
inline constexpr char KNamedByVirtualFolder[] =
    "p.name IN (SELECT vp.name FROM vfolder_patterns AS vp JOIN vfolders AS vf ON vf.vfolder_id = "
    "vp.vfolder_id WHERE vf.group_id = :groupid AND vf.name = :vfoldername)";
inline constexpr char KNamedLikeTheDevice[] = "p.name = :devicename";
} // namespace labelsql

// "Other" presets of a device: its presets in a folder of a user place (or the place itself) whose
// name is neither a pattern of the group's virtual folders nor the device's name, not below a
// "Defaults" folder that sits directly in a place of kind 1 or 4.
inline constexpr TSqlStatement KOtherPresetsFolderForKestrixDeviceFolderQuery =
    SqlStatement("SELECT COUNT(*)", labelsql::SqlOtherPresets<false>());
inline constexpr TSqlStatement KOtherPresetsFolderForKestrixDeviceFolderFilteredQuery =
    SqlStatement("SELECT COUNT(*)", labelsql::SqlOtherPresets<true>());

// The virtual folders of the group with a pattern naming a folder (in a library place or one
// itself) that holds a visible preset of the device passing the mask.
inline constexpr TSqlStatement KPresetFoldersForKestrixDeviceQuery =
    labelsql::SqlPresetFolders<false>();
inline constexpr TSqlStatement KPresetFoldersForKestrixDeviceFilteredQuery =
    labelsql::SqlPresetFolders<true>();

// Visible presets of the device passing the mask in a folder named by a pattern of the virtual
// folder (in a library place or one itself).
inline constexpr TSqlStatement KPresetsForKestrixDeviceQuery =
    labelsql::SqlPresets<false>(labelsql::KNamedByVirtualFolder);
inline constexpr TSqlStatement KPresetsForKestrixDeviceFilteredQuery =
    labelsql::SqlPresets<true>(labelsql::KNamedByVirtualFolder);
// As the virtual-folder form, in a folder named like the device.
inline constexpr TSqlStatement KPresetsForKestrixDeviceFolderFilteredQuery =
    labelsql::SqlPresets<true>(labelsql::KNamedLikeTheDevice);
inline constexpr TSqlStatement KPresetsForKestrixDeviceFolderQuery =
    labelsql::SqlPresets<false>(labelsql::KNamedLikeTheDevice);

// The "other" presets themselves (see the count above).
inline constexpr TSqlStatement KOtherUserPresetsForKestrixDeviceFolderQuery =
    SqlStatement("SELECT DISTINCT ", SqlFileRow("f"), labelsql::SqlOtherPresets<false>());
inline constexpr TSqlStatement KOtherUserPresetsForKestrixDeviceFolderFilteredQuery =
    SqlStatement("SELECT DISTINCT ", SqlFileRow("f"), labelsql::SqlOtherPresets<true>());
inline constexpr TSqlStatement KDeviceClassNameForDeviceFolderQuery =
    "SELECT v.value FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id WHERE "
    "m.file_id = :folderid AND m.key_id = :keyid";

inline constexpr TNamedStatement KDevicesLabelStatements[] = {
    {"KKestrixDevicesFilteredQuery", KKestrixDevicesFilteredQuery},
    {"KKestrixDevicesFilteredQueryForDrumPads", KKestrixDevicesFilteredQueryForDrumPads},
    {"KKestrixDevicesQuery", KKestrixDevicesQuery},
    {"KKestrixDevicesQueryForDrumPads", KKestrixDevicesQueryForDrumPads},
    {"KOtherPresetsFolderForKestrixDeviceFolderFilteredQuery",
     KOtherPresetsFolderForKestrixDeviceFolderFilteredQuery},
    {"KOtherPresetsFolderForKestrixDeviceFolderQuery",
     KOtherPresetsFolderForKestrixDeviceFolderQuery},
    {"KPresetFoldersForKestrixDeviceFilteredQuery", KPresetFoldersForKestrixDeviceFilteredQuery},
    {"KPresetFoldersForKestrixDeviceQuery", KPresetFoldersForKestrixDeviceQuery},
    {"KPresetsForKestrixDeviceFilteredQuery", KPresetsForKestrixDeviceFilteredQuery},
    {"KPresetsForKestrixDeviceFolderFilteredQuery", KPresetsForKestrixDeviceFolderFilteredQuery},
    {"KPresetsForKestrixDeviceFolderQuery", KPresetsForKestrixDeviceFolderQuery},
    {"KPresetsForKestrixDeviceQuery", KPresetsForKestrixDeviceQuery},
    {"KOtherUserPresetsForKestrixDeviceFolderQuery", KOtherUserPresetsForKestrixDeviceFolderQuery},
    {"KOtherUserPresetsForKestrixDeviceFolderFilteredQuery",
     KOtherUserPresetsForKestrixDeviceFolderFilteredQuery},
    {"KDeviceClassNameForDeviceFolderQuery", KDeviceClassNameForDeviceFolderQuery},
    {"KKestrixDevicesFilteredFromMatchesQuery", KKestrixDevicesFilteredFromMatchesQuery},
    {"KKestrixDevicesFilteredFromMatchesQueryForDrumPads",
     KKestrixDevicesFilteredFromMatchesQueryForDrumPads},
};

} // namespace kestrix
