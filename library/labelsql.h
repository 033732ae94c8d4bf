// The SQL of the browser's label queries: files of one type, all results and hot-swap, user
// folders, plug-in presets, sounds by virtual folder, and the built-in devices with their presets.
// Each component registers its list of named statements below, in the order given. Like every
// statement of the file database, a text is one inline array fetched by its constant; the two
// components that both name a statement "KAllFilesOrFoldersForMaskQuery" (and its filtered form)
// hold different texts, kept apart in a namespace per component.
//
// Shared words of the texts: a file row is the seven columns every file-returning statement
// selects (name, file_id, mod_date, file_size, file_type, use_count, place_id); visible is flags
// bit 1; the library place kinds are 0, 6, 1, 4 and 5, the user place kinds 1, 4, 5 and 6, user
// folders are places of kind 2; a metadata test reads `metadata` by the bound key id and compares
// the value in `metadata_values`; the search matches `sys` of `search_aggregation`.
#pragma once

#include <cstdint>

#include "database/databasecontrol.h"

namespace kestrix {

// --- Files of the current mask
// ---------------------------------------------------------------------

// Visible files below a library place whose type passes the simple mask test.
namespace NByFileTypeLabelSql {
inline constexpr char KAllFilesOrFoldersForMaskQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f"
    " WHERE f.flags & 1 = 1"
    "   AND file_matches_current_mask_simple(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM ancestors AS la JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                WHERE la.file_id = f.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5))";
inline constexpr char KAllFilesOrFoldersForMaskFilteredQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1"
    "   AND file_matches_current_mask_simple(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM ancestors AS la JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                WHERE la.file_id = f.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5))";
} // namespace NByFileTypeLabelSql

inline constexpr TNamedStatement KByFileTypeLabelStatements[] = {
    {"KAllFilesOrFoldersForMaskQuery", NByFileTypeLabelSql::KAllFilesOrFoldersForMaskQuery},
    {"KAllFilesOrFoldersForMaskFilteredQuery",
     NByFileTypeLabelSql::KAllFilesOrFoldersForMaskFilteredQuery},
};

// --- All results and hot-swap: visible files in a place that is not of kind 3 --------------------

namespace NAllResultsLabelSql {
inline constexpr char KAllFilesOrFoldersForMaskQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    " WHERE f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND file_matches_current_mask_simple(f.file_type)";
inline constexpr char KAllFilesOrFoldersForMaskFilteredQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND file_matches_current_mask_simple(f.file_type)";
} // namespace NAllResultsLabelSql

// Search matches whose "device-type" is the device type.
inline constexpr char KHotSwapDevicesQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)";
// The devices of the type, and whatever else of the mask matches.
inline constexpr char KHotSwapDevicesInInstrumentQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    " UNION "
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND file_matches_current_mask_simple(f.file_type)";
// As the instrument form, but a chain in a rack takes no drum rack: search matches whose "type"
// is "Beat Bank" or whose "device-folder" is "BeatGroupDevice" are left out of the devices,
// wherever they lie and whether visible or not.
inline constexpr char KHotSwapDevicesInInstrumentChainQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    " EXCEPT "
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f"
    " WHERE f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = 'Beat Bank')"
    " EXCEPT "
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f"
    " WHERE f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicefolderkeyid"
    "                  AND v.value = 'BeatGroupDevice')"
    " UNION "
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN places AS p ON p.file_id = f.place_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1 AND p.folder_kind <> 3"
    "   AND file_matches_current_mask_simple(f.file_type)";

inline constexpr TNamedStatement KAllResultsLabelStatements[] = {
    {"KAllFilesOrFoldersForMaskQuery", NAllResultsLabelSql::KAllFilesOrFoldersForMaskQuery},
    {"KAllFilesOrFoldersForMaskFilteredQuery",
     NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery},
    {"KHotSwapDevicesQuery", KHotSwapDevicesQuery},
    {"KHotSwapDevicesInInstrumentQuery", KHotSwapDevicesInInstrumentQuery},
    {"KHotSwapDevicesInInstrumentChainQuery", KHotSwapDevicesInInstrumentChainQuery},
};

// --- User folders (places of kind 2) that hold something for the request
// --------------------------

inline constexpr char KFetchAllUserFolders[] = "SELECT file_id FROM places WHERE folder_kind = 2";
inline constexpr char KFetchUserFoldersForFileTypeQuery[] =
    "SELECT p.file_id FROM places AS p"
    " WHERE p.folder_kind = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors AS a JOIN files AS f ON f.file_id = a.file_id"
    "                WHERE a.ancestor_id = p.file_id"
    "                  AND file_matches_current_mask(f.file_type))";
inline constexpr char KFetchUserFolderByDeviceQuery[] =
    "SELECT p.file_id FROM places AS p"
    " WHERE p.folder_kind = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors AS a"
    "                 JOIN metadata AS m ON m.file_id = a.file_id"
    "                 JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE a.ancestor_id = p.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)";
inline constexpr char KFetchUserFolderForInstrumentQuery[] =
    "SELECT p.file_id FROM places AS p"
    " WHERE p.folder_kind = 2"
    "   AND (EXISTS (SELECT 1 FROM ancestors AS a"
    "                  JOIN metadata AS m ON m.file_id = a.file_id"
    "                  JOIN metadata_values AS v ON v.id = m.value_id"
    "                 WHERE a.ancestor_id = p.file_id AND m.key_id = :devicetypekeyid"
    "                   AND v.value = :devicetype)"
    "        OR EXISTS (SELECT 1 FROM ancestors AS a JOIN files AS f ON f.file_id = a.file_id"
    "                    WHERE a.ancestor_id = p.file_id"
    "                      AND file_matches_current_mask(f.file_type)))";
inline constexpr char KFetchUserFolderForChainQuery[] =
    "SELECT p.file_id FROM places AS p"
    " WHERE p.folder_kind = 2"
    "   AND (EXISTS (SELECT 1 FROM ancestors AS a"
    "                  JOIN metadata AS m ON m.file_id = a.file_id"
    "                  JOIN metadata_values AS v ON v.id = m.value_id"
    "                 WHERE a.ancestor_id = p.file_id AND m.key_id = :devicetypekeyid"
    "                   AND v.value = :devicetype"
    "                   AND NOT EXISTS (SELECT 1 FROM metadata AS tm"
    "                                     JOIN metadata_values AS tv ON tv.id = tm.value_id"
    "                                    WHERE tm.file_id = a.file_id AND tm.key_id = :typekeyid"
    "                                      AND tv.value = 'Beat Bank'))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS a JOIN files AS f ON f.file_id = a.file_id"
    "                    WHERE a.ancestor_id = p.file_id"
    "                      AND file_matches_current_mask(f.file_type)))";

inline constexpr TNamedStatement KFetchUserFolderStatements[] = {
    {"KFetchAllUserFolders", KFetchAllUserFolders},
    {"KFetchUserFoldersForFileTypeQuery", KFetchUserFoldersForFileTypeQuery},
    {"KFetchUserFolderByDeviceQuery", KFetchUserFolderByDeviceQuery},
    {"KFetchUserFolderForChainQuery", KFetchUserFolderForChainQuery},
    {"KFetchUserFolderForInstrumentQuery", KFetchUserFolderForInstrumentQuery},
};

// --- Plug-in presets, keyed by "device-id"
// ---------------------------------------------------------

inline constexpr char KPluginPresetsQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f"
    " WHERE f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :deviceidkeyid"
    "                  AND v.value = :deviceid)"
    "   AND EXISTS (SELECT 1 FROM ancestors AS la JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                WHERE la.file_id = f.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5))";
inline constexpr char KPluginPresetsWithSearchQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :deviceidkeyid"
    "                  AND v.value = :deviceid)"
    "   AND EXISTS (SELECT 1 FROM ancestors AS la JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                WHERE la.file_id = f.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5))";
// The distinct "device-id" values of the search matches (no plain form).
inline constexpr char KPresetsWithSearchQuery[] =
    "SELECT DISTINCT v.value"
    "  FROM files AS f JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    "       JOIN metadata AS m ON m.file_id = f.file_id AND m.key_id = :deviceidkeyid"
    "       JOIN metadata_values AS v ON v.id = m.value_id"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM ancestors AS la JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                WHERE la.file_id = f.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5))";

inline constexpr TNamedStatement KPluginsLabelStatements[] = {
    {"KPluginPresetsQuery", KPluginPresetsQuery},
    {"KPluginPresetsWithSearchQuery", KPluginPresetsWithSearchQuery},
    {"KPresetsWithSearchQuery", KPresetsWithSearchQuery},
};

// --- Sounds: instrument presets grouped by the virtual folders of a group
// ------------------------- A sound is a visible file in a library place (or in a place nested
// below one) whose "device-type" is the instrument kind, that has a "device-name" other than "Beat
// Bank".

// The virtual folders of the group with a pattern naming a folder (of a folder type) that holds a
// sound.
inline constexpr char KFindSoundsTagFoldersQuery[] =
    "SELECT vf.name FROM vfolders AS vf"
    " WHERE vf.group_id = :groupid"
    "   AND EXISTS (SELECT 1 FROM vfolder_patterns AS vp"
    "                 JOIN files AS parent ON parent.name = vp.name"
    "                 JOIN files AS f ON f.parent_id = parent.file_id"
    "                WHERE vp.vfolder_id = vf.vfolder_id"
    "                  AND matches_any_folder(parent.file_type)"
    "                  AND f.flags & 1 = 1"
    "                  AND EXISTS (SELECT 1 FROM metadata AS m"
    "                                JOIN metadata_values AS v ON v.id = m.value_id"
    "                               WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                                 AND v.value = :devicetype)"
    "                  AND EXISTS (SELECT 1 FROM metadata AS m"
    "                                JOIN metadata_values AS v ON v.id = m.value_id"
    "                               WHERE m.file_id = f.file_id AND m.key_id = :devicenamekeyid"
    "                                 AND v.value <> 'Beat Bank')"
    "                  AND (f.place_id IN (SELECT file_id FROM places"
    "                                       WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                       OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                                    JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                                   WHERE pa.file_id = f.place_id"
    "                                     AND lp.folder_kind IN (0, 6, 1, 4, 5))))";
inline constexpr char KFindSoundsTagFolders_FilterSearchQuery[] =
    "SELECT vf.name FROM vfolders AS vf"
    " WHERE vf.group_id = :groupid"
    "   AND EXISTS (SELECT 1 FROM vfolder_patterns AS vp"
    "                 JOIN files AS parent ON parent.name = vp.name"
    "                 JOIN files AS f ON f.parent_id = parent.file_id"
    "                WHERE vp.vfolder_id = vf.vfolder_id"
    "                  AND matches_any_folder(parent.file_type)"
    "                  AND f.flags & 1 = 1"
    "                  AND f.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :pattern)"
    "                  AND EXISTS (SELECT 1 FROM metadata AS m"
    "                                JOIN metadata_values AS v ON v.id = m.value_id"
    "                               WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                                 AND v.value = :devicetype)"
    "                  AND EXISTS (SELECT 1 FROM metadata AS m"
    "                                JOIN metadata_values AS v ON v.id = m.value_id"
    "                               WHERE m.file_id = f.file_id AND m.key_id = :devicenamekeyid"
    "                                 AND v.value <> 'Beat Bank')"
    "                  AND (f.place_id IN (SELECT file_id FROM places"
    "                                       WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                       OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                                    JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                                   WHERE pa.file_id = f.place_id"
    "                                     AND lp.folder_kind IN (0, 6, 1, 4, 5))))";
// The sounds whose parent folder's name is a pattern of the named virtual folder of the group.
inline constexpr char KFindSoundsFilesForTagFolder[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN files AS parent ON parent.file_id = f.parent_id"
    " WHERE f.flags & 1 = 1"
    "   AND parent.name IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                         JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                        WHERE vf.group_id = :groupid AND vf.name = :vfoldername)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicenamekeyid"
    "                  AND v.value <> 'Beat Bank')"
    "   AND (f.place_id IN (SELECT file_id FROM places WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                     JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                    WHERE pa.file_id = f.place_id AND lp.folder_kind IN (0, 6, 1, 4, 5)))";
inline constexpr char KFindSoundsFilesForTagFolder_FilterSearchQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f JOIN files AS parent ON parent.file_id = f.parent_id"
    "       JOIN search_aggregation AS sa ON f.aggr_id = sa.rowid"
    " WHERE sa.sys MATCH :pattern"
    "   AND f.flags & 1 = 1"
    "   AND parent.name IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                         JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                        WHERE vf.group_id = :groupid AND vf.name = :vfoldername)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicenamekeyid"
    "                  AND v.value <> 'Beat Bank')"
    "   AND (f.place_id IN (SELECT file_id FROM places WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                     JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                    WHERE pa.file_id = f.place_id AND lp.folder_kind IN (0, 6, 1, 4, 5)))";

inline constexpr TNamedStatement KSoundsLabelStatements[] = {
    {"KFindSoundsTagFoldersQuery", KFindSoundsTagFoldersQuery},
    {"KFindSoundsTagFolders_FilterSearchQuery", KFindSoundsTagFolders_FilterSearchQuery},
    {"KFindSoundsFilesForTagFolder", KFindSoundsFilesForTagFolder},
    {"KFindSoundsFilesForTagFolder_FilterSearchQuery",
     KFindSoundsFilesForTagFolder_FilterSearchQuery},
};

// --- Built-in devices and their presets
// ------------------------------------------------------------ A built-in device is a visible
// device folder whose place is a place of kind 0 (not one nested below it), with "device-type" the
// device type and a "device-folder" class other than the excluded Vur class. A preset is a .kdv or
// .kdg file whose "type" names its device.

inline constexpr char KKestrixDevicesQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f INDEXED BY files_place_id_file_type_flags"
    " WHERE f.file_type = :devfolderid AND f.flags & 1 = 1"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = 0)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devclasskeyid"
    "                  AND v.value <> :excluded_devclass)";
// The same without the drum rack (for a pad or chain of a drum rack).
inline constexpr char KKestrixDevicesQueryForDrumPads[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f INDEXED BY files_place_id_file_type_flags"
    " WHERE f.file_type = :devfolderid AND f.flags & 1 = 1 AND f.name <> 'Beat Bank'"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = 0)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devclasskeyid"
    "                  AND v.value <> :excluded_devclass)";
// A device that matches the search itself, or has a visible preset that matches it: in a library
// place below a folder named by a pattern of the group's virtual folders or by the device, or
// anywhere in a user place. The unary plus keeps the planner from driving the preset lookup by
// the aggregation index, which would visit every match of the search; when the search matches few
// rows, the "FromMatches" form below starts from them instead. The device folders are looked up
// through `files_place_id_file_type_flags` by place and type: the optimizer statistics average the
// file types and would otherwise have the planner scan every file for the few device folders.
inline constexpr char KKestrixDevicesFilteredQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f INDEXED BY files_place_id_file_type_flags"
    " WHERE f.file_type = :devfolderid AND f.flags & 1 = 1"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = 0)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devclasskeyid"
    "                  AND v.value <> :excluded_devclass)"
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "        OR EXISTS (SELECT 1 FROM files AS presetf"
    "                     JOIN metadata AS pm ON pm.file_id = presetf.file_id"
    "                     JOIN metadata_values AS pv ON pv.id = pm.value_id"
    "                     JOIN files AS presetp ON presetp.file_id = presetf.parent_id"
    "                    WHERE pm.key_id = (SELECT id FROM metadata_keys WHERE name = 'type')"
    "                      AND pv.value = f.name"
    "                      AND presetf.file_type IN (:kdvfileid, :kdgfileid)"
    "                      AND presetf.flags & 1 = 1"
    "                      AND +presetf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                WHERE sys MATCH :pattern)"
    "                      AND (((presetf.place_id IN (SELECT file_id FROM places"
    "                                                  WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                             OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                                          JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                                         WHERE pa.file_id = presetf.place_id"
    "                                           AND lp.folder_kind IN (0, 6, 1, 4, 5)))"
    "                            AND (presetp.name = pv.value"
    "                                 OR presetp.name IN (SELECT vp.name"
    "                                                       FROM vfolder_patterns AS vp"
    "                                                       JOIN vfolders AS vf"
    "                                                         ON vf.vfolder_id = vp.vfolder_id"
    "                                                      WHERE vf.group_id = :groupid)))"
    "                           OR presetf.place_id IN (SELECT file_id FROM places"
    "                                                    WHERE folder_kind IN (1, 4, 5, 6))"
    "                           OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                                        JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                                       WHERE ua.file_id = presetf.place_id"
    "                                         AND up.folder_kind IN (1, 4, 5, 6)))))";
// `KKestrixDevicesFilteredQuery` with the presets taken from the matches of the search.
inline constexpr char KKestrixDevicesFilteredFromMatchesQuery[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f INDEXED BY files_place_id_file_type_flags"
    " WHERE f.file_type = :devfolderid AND f.flags & 1 = 1"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = 0)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devclasskeyid"
    "                  AND v.value <> :excluded_devclass)"
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "        OR f.name IN (SELECT pv.value FROM search_aggregation AS ps"
    "                     JOIN files AS presetf ON presetf.aggr_id = ps.rowid"
    "                     JOIN metadata AS pm ON pm.file_id = presetf.file_id"
    "                     JOIN metadata_values AS pv ON pv.id = pm.value_id"
    "                     JOIN files AS presetp ON presetp.file_id = presetf.parent_id"
    "                    WHERE ps.sys MATCH :pattern"
    "                      AND pm.key_id = (SELECT id FROM metadata_keys WHERE name = 'type')"
    "                      AND presetf.file_type IN (:kdvfileid, :kdgfileid)"
    "                      AND presetf.flags & 1 = 1"
    "                      AND (((presetf.place_id IN (SELECT file_id FROM places"
    "                                                  WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                             OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                                          JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                                         WHERE pa.file_id = presetf.place_id"
    "                                           AND lp.folder_kind IN (0, 6, 1, 4, 5)))"
    "                            AND (presetp.name = pv.value"
    "                                 OR presetp.name IN (SELECT vp.name"
    "                                                       FROM vfolder_patterns AS vp"
    "                                                       JOIN vfolders AS vf"
    "                                                         ON vf.vfolder_id = vp.vfolder_id"
    "                                                      WHERE vf.group_id = :groupid)))"
    "                           OR presetf.place_id IN (SELECT file_id FROM places"
    "                                                    WHERE folder_kind IN (1, 4, 5, 6))"
    "                           OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                                        JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                                       WHERE ua.file_id = presetf.place_id"
    "                                         AND up.folder_kind IN (1, 4, 5, 6)))))";
inline constexpr char KKestrixDevicesFilteredQueryForDrumPads[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f INDEXED BY files_place_id_file_type_flags"
    " WHERE f.file_type = :devfolderid AND f.flags & 1 = 1 AND f.name <> 'Beat Bank'"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = 0)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devclasskeyid"
    "                  AND v.value <> :excluded_devclass)"
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "        OR EXISTS (SELECT 1 FROM files AS presetf"
    "                     JOIN metadata AS pm ON pm.file_id = presetf.file_id"
    "                     JOIN metadata_values AS pv ON pv.id = pm.value_id"
    "                     JOIN files AS presetp ON presetp.file_id = presetf.parent_id"
    "                    WHERE pm.key_id = (SELECT id FROM metadata_keys WHERE name = 'type')"
    "                      AND pv.value = f.name"
    "                      AND presetf.file_type IN (:kdvfileid, :kdgfileid)"
    "                      AND presetf.flags & 1 = 1"
    "                      AND +presetf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                WHERE sys MATCH :pattern)"
    "                      AND (((presetf.place_id IN (SELECT file_id FROM places"
    "                                                  WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                             OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                                          JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                                         WHERE pa.file_id = presetf.place_id"
    "                                           AND lp.folder_kind IN (0, 6, 1, 4, 5)))"
    "                            AND (presetp.name = pv.value"
    "                                 OR presetp.name IN (SELECT vp.name"
    "                                                       FROM vfolder_patterns AS vp"
    "                                                       JOIN vfolders AS vf"
    "                                                         ON vf.vfolder_id = vp.vfolder_id"
    "                                                      WHERE vf.group_id = :groupid)))"
    "                           OR presetf.place_id IN (SELECT file_id FROM places"
    "                                                    WHERE folder_kind IN (1, 4, 5, 6))"
    "                           OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                                        JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                                       WHERE ua.file_id = presetf.place_id"
    "                                         AND up.folder_kind IN (1, 4, 5, 6)))))";
// `KKestrixDevicesFilteredQueryForDrumPads` with the presets taken from the matches of the search.
inline constexpr char KKestrixDevicesFilteredFromMatchesQueryForDrumPads[] =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "  FROM files AS f INDEXED BY files_place_id_file_type_flags"
    " WHERE f.file_type = :devfolderid AND f.flags & 1 = 1 AND f.name <> 'Beat Bank'"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = 0)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devicetypekeyid"
    "                  AND v.value = :devicetype)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :devclasskeyid"
    "                  AND v.value <> :excluded_devclass)"
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "        OR f.name IN (SELECT pv.value FROM search_aggregation AS ps"
    "                     JOIN files AS presetf ON presetf.aggr_id = ps.rowid"
    "                     JOIN metadata AS pm ON pm.file_id = presetf.file_id"
    "                     JOIN metadata_values AS pv ON pv.id = pm.value_id"
    "                     JOIN files AS presetp ON presetp.file_id = presetf.parent_id"
    "                    WHERE ps.sys MATCH :pattern"
    "                      AND pm.key_id = (SELECT id FROM metadata_keys WHERE name = 'type')"
    "                      AND presetf.file_type IN (:kdvfileid, :kdgfileid)"
    "                      AND presetf.flags & 1 = 1"
    "                      AND (((presetf.place_id IN (SELECT file_id FROM places"
    "                                                  WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                             OR EXISTS (SELECT 1 FROM ancestors AS pa"
    "                                          JOIN places AS lp ON lp.file_id = pa.ancestor_id"
    "                                         WHERE pa.file_id = presetf.place_id"
    "                                           AND lp.folder_kind IN (0, 6, 1, 4, 5)))"
    "                            AND (presetp.name = pv.value"
    "                                 OR presetp.name IN (SELECT vp.name"
    "                                                       FROM vfolder_patterns AS vp"
    "                                                       JOIN vfolders AS vf"
    "                                                         ON vf.vfolder_id = vp.vfolder_id"
    "                                                      WHERE vf.group_id = :groupid)))"
    "                           OR presetf.place_id IN (SELECT file_id FROM places"
    "                                                    WHERE folder_kind IN (1, 4, 5, 6))"
    "                           OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                                        JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                                       WHERE ua.file_id = presetf.place_id"
    "                                         AND up.folder_kind IN (1, 4, 5, 6)))))";

// "Other" presets of a device: its presets in a folder of a user place (or the place itself) whose
// name is neither a pattern of the group's virtual folders nor the device's name, not below a
// "Defaults" folder that sits directly in a place of kind 1 or 4.
inline constexpr char KOtherPresetsFolderForKestrixDeviceFolderQuery[] =
    "SELECT COUNT(*)"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.file_type IN (:kdvfileid, :kdgfileid)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (1, 4, 5, 6))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                     JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                    WHERE ua.file_id = p.file_id AND up.folder_kind IN (1, 4, 5, 6)))"
    "   AND p.name <> :devicename"
    "   AND p.name NOT IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                        JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                       WHERE vf.group_id = :groupid)"
    "   AND NOT EXISTS (SELECT 1 FROM ancestors AS da"
    "                     JOIN files AS d ON d.file_id = da.ancestor_id"
    "                     JOIN places AS dp ON dp.file_id = d.parent_id"
    "                    WHERE da.file_id = f.file_id AND d.name = 'Defaults'"
    "                      AND dp.folder_kind IN (1, 4))";
inline constexpr char KOtherPresetsFolderForKestrixDeviceFolderFilteredQuery[] =
    "SELECT COUNT(*)"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.file_type IN (:kdvfileid, :kdgfileid)"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (1, 4, 5, 6))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                     JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                    WHERE ua.file_id = p.file_id AND up.folder_kind IN (1, 4, 5, 6)))"
    "   AND p.name <> :devicename"
    "   AND p.name NOT IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                        JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                       WHERE vf.group_id = :groupid)"
    "   AND NOT EXISTS (SELECT 1 FROM ancestors AS da"
    "                     JOIN files AS d ON d.file_id = da.ancestor_id"
    "                     JOIN places AS dp ON dp.file_id = d.parent_id"
    "                    WHERE da.file_id = f.file_id AND d.name = 'Defaults'"
    "                      AND dp.folder_kind IN (1, 4))";

// The virtual folders of the group with a pattern naming a folder (in a library place or one
// itself) that holds a visible preset of the device passing the mask.
inline constexpr char KPresetFoldersForKestrixDeviceQuery[] =
    "SELECT DISTINCT vf.name"
    "  FROM vfolders AS vf JOIN vfolder_patterns AS vp ON vp.vfolder_id = vf.vfolder_id"
    " WHERE vf.group_id = :groupid"
    "   AND EXISTS (SELECT 1 FROM files AS p JOIN files AS f ON f.parent_id = p.file_id"
    "                WHERE p.name = vp.name AND f.flags & 1 = 1"
    "                  AND file_matches_current_mask(f.file_type)"
    "                  AND EXISTS (SELECT 1 FROM metadata AS m"
    "                                JOIN metadata_values AS v ON v.id = m.value_id"
    "                               WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                                 AND v.value = :devicename)"
    "                  AND (p.file_id IN (SELECT file_id FROM places"
    "                                      WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                       OR EXISTS (SELECT 1 FROM ancestors AS la"
    "                                    JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                                   WHERE la.file_id = p.file_id"
    "                                     AND lp.folder_kind IN (0, 6, 1, 4, 5))))";
inline constexpr char KPresetFoldersForKestrixDeviceFilteredQuery[] =
    "SELECT DISTINCT vf.name"
    "  FROM vfolders AS vf JOIN vfolder_patterns AS vp ON vp.vfolder_id = vf.vfolder_id"
    " WHERE vf.group_id = :groupid"
    "   AND EXISTS (SELECT 1 FROM files AS p JOIN files AS f ON f.parent_id = p.file_id"
    "                WHERE p.name = vp.name AND f.flags & 1 = 1"
    "                  AND file_matches_current_mask(f.file_type)"
    "                  AND f.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :pattern)"
    "                  AND EXISTS (SELECT 1 FROM metadata AS m"
    "                                JOIN metadata_values AS v ON v.id = m.value_id"
    "                               WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                                 AND v.value = :devicename)"
    "                  AND (p.file_id IN (SELECT file_id FROM places"
    "                                      WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "                       OR EXISTS (SELECT 1 FROM ancestors AS la"
    "                                    JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                                   WHERE la.file_id = p.file_id"
    "                                     AND lp.folder_kind IN (0, 6, 1, 4, 5))))";

// Visible presets of the device passing the mask in a folder named by a pattern of the virtual
// folder (in a library place or one itself).
inline constexpr char KPresetsForKestrixDeviceQuery[] =
    "SELECT DISTINCT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count,"
    "       f.place_id"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND p.name IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                    JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                   WHERE vf.group_id = :groupid AND vf.name = :vfoldername)"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS la"
    "                     JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                    WHERE la.file_id = p.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5)))";
inline constexpr char KPresetsForKestrixDeviceFilteredQuery[] =
    "SELECT DISTINCT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count,"
    "       f.place_id"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND p.name IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                    JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                   WHERE vf.group_id = :groupid AND vf.name = :vfoldername)"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS la"
    "                     JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                    WHERE la.file_id = p.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5)))";
// As the virtual-folder form, in a folder named like the device.
inline constexpr char KPresetsForKestrixDeviceFolderFilteredQuery[] =
    "SELECT DISTINCT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count,"
    "       f.place_id"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND p.name = :devicename"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS la"
    "                     JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                    WHERE la.file_id = p.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5)))";
inline constexpr char KPresetsForKestrixDeviceFolderQuery[] =
    "SELECT DISTINCT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count,"
    "       f.place_id"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.flags & 1 = 1"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND p.name = :devicename"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (0, 6, 1, 4, 5))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS la"
    "                     JOIN places AS lp ON lp.file_id = la.ancestor_id"
    "                    WHERE la.file_id = p.file_id AND lp.folder_kind IN (0, 6, 1, 4, 5)))";

// The "other" presets themselves (see the count above).
inline constexpr char KOtherUserPresetsForKestrixDeviceFolderQuery[] =
    "SELECT DISTINCT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count,"
    "       f.place_id"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.file_type IN (:kdvfileid, :kdgfileid)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (1, 4, 5, 6))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                     JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                    WHERE ua.file_id = p.file_id AND up.folder_kind IN (1, 4, 5, 6)))"
    "   AND p.name <> :devicename"
    "   AND p.name NOT IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                        JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                       WHERE vf.group_id = :groupid)"
    "   AND NOT EXISTS (SELECT 1 FROM ancestors AS da"
    "                     JOIN files AS d ON d.file_id = da.ancestor_id"
    "                     JOIN places AS dp ON dp.file_id = d.parent_id"
    "                    WHERE da.file_id = f.file_id AND d.name = 'Defaults'"
    "                      AND dp.folder_kind IN (1, 4))";
inline constexpr char KOtherUserPresetsForKestrixDeviceFolderFilteredQuery[] =
    "SELECT DISTINCT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count,"
    "       f.place_id"
    "  FROM files AS f JOIN files AS p ON p.file_id = f.parent_id"
    " WHERE f.file_type IN (:kdvfileid, :kdgfileid)"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    "                WHERE m.file_id = f.file_id AND m.key_id = :typekeyid"
    "                  AND v.value = :devicename)"
    "   AND (p.file_id IN (SELECT file_id FROM places WHERE folder_kind IN (1, 4, 5, 6))"
    "        OR EXISTS (SELECT 1 FROM ancestors AS ua"
    "                     JOIN places AS up ON up.file_id = ua.ancestor_id"
    "                    WHERE ua.file_id = p.file_id AND up.folder_kind IN (1, 4, 5, 6)))"
    "   AND p.name <> :devicename"
    "   AND p.name NOT IN (SELECT vp.name FROM vfolder_patterns AS vp"
    "                        JOIN vfolders AS vf ON vf.vfolder_id = vp.vfolder_id"
    "                       WHERE vf.group_id = :groupid)"
    "   AND NOT EXISTS (SELECT 1 FROM ancestors AS da"
    "                     JOIN files AS d ON d.file_id = da.ancestor_id"
    "                     JOIN places AS dp ON dp.file_id = d.parent_id"
    "                    WHERE da.file_id = f.file_id AND d.name = 'Defaults'"
    "                      AND dp.folder_kind IN (1, 4))";
inline constexpr char KDeviceClassNameForDeviceFolderQuery[] =
    "SELECT v.value FROM metadata AS m JOIN metadata_values AS v ON v.id = m.value_id"
    " WHERE m.file_id = :folderid AND m.key_id = :keyid";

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
