// The SQL of three families of the content browser's label queries: the drums label and its
// virtual folders, the Vur kinds with their patches, and the contents of a folder and the packs
// that match a search or a hot-swap request. Each is a statement constant composed from the pieces
// of library/sqlpieces.h and fetched by its constant (database/statementtext.h).
//
// Shared terms, as the texts spell them out: visible is `flags & 1 = 1`, listed `flags & 2 = 2`;
// the file row, the place kinds and the tests "below a library place" and "in a library place" are
// pieces.
// A search term written `+f.aggr_id` keeps the planner from driving the query by `files_aggr_id`.
#pragma once

#include "database/statementtext.h"
#include "library/sqlpieces.h"

namespace kestrix {

// --- Drums label and virtual folders, in the order of registration ------------------------------

// One row 1 when some virtual folder of the group has a visible pattern folder in a library place
// with a visible child meeting the preset condition (its "device-name", a .kdv of the device type,
// or the current mask).
inline constexpr TSqlStatement KDoVirtualFoldersExistQuery = SqlStatement(
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM vfolders vf, vfolder_patterns vp, files p, files f"
    "  WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "    AND p.flags & 1 = 1"
    "    AND (p.place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "         OR EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.place_id"
    "                      AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    "))"
    "    AND f.parent_id = p.file_id AND f.flags & 1 = 1"
    "    AND (EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = f.file_id"
    "                   AND m.key_id = :devicenamekeyid AND v.id = m.value_id"
    "                   AND v.value = :devicename)"
    "         OR (f.file_type = :kdvfileid"
    "             AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = "
    "f.file_id"
    "                           AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                           AND v.value = :devicetype))"
    "         OR file_matches_current_mask(f.file_type)))");
inline constexpr TSqlStatement KDoVirtualFoldersExistWithSearchQuery = SqlStatement(
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM vfolders vf, vfolder_patterns vp, files p, files f"
    "  WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "    AND p.flags & 1 = 1"
    "    AND (p.place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "         OR EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.place_id"
    "                      AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    "))"
    "    AND f.parent_id = p.file_id AND f.flags & 1 = 1"
    "    AND +f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "    AND (EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = f.file_id"
    "                   AND m.key_id = :devicenamekeyid AND v.id = m.value_id"
    "                   AND v.value = :devicename)"
    "         OR (f.file_type = :kdvfileid"
    "             AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = "
    "f.file_id"
    "                           AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                           AND v.value = :devicetype))"
    "         OR file_matches_current_mask(f.file_type)))");
// One row 1 when a visible file of the current mask lies in a pattern folder of the group that is
// a folder below a library place.
inline constexpr TSqlStatement KDoVirtualFoldersExistForAudibleFilesQuery = SqlStatement(
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM vfolders vf, vfolder_patterns vp, files p, files f"
    "  WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "    AND matches_any_folder(p.file_type)"
    "    AND EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.file_id"
    "                  AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "    AND f.parent_id = p.file_id AND f.flags & 1 = 1"
    "    AND file_matches_current_mask(f.file_type))");
// The same, where the pattern folder also has a child that matches the search.
inline constexpr TSqlStatement KDoVirtualFoldersExistForAudibleFilesWithSearchQuery = SqlStatement(
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM vfolders vf, vfolder_patterns vp, files p, files f"
    "  WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "    AND matches_any_folder(p.file_type)"
    "    AND EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.file_id"
    "                  AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "    AND f.parent_id = p.file_id AND f.flags & 1 = 1"
    "    AND file_matches_current_mask(f.file_type)"
    "    AND EXISTS (SELECT 1 FROM files s WHERE s.parent_id = p.file_id"
    "                  AND s.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :pattern)))");
// The names of the virtual folders of the group of which `KDoVirtualFoldersExistQuery` holds.
inline constexpr TSqlStatement KFindVirtualFoldersQuery = SqlStatement(
    "SELECT vf.name FROM vfolders vf WHERE vf.group_id = :groupid"
    "  AND EXISTS (SELECT 1 FROM vfolder_patterns vp, files p, files f"
    "  WHERE vp.vfolder_id = vf.vfolder_id AND p.name = vp.name AND p.flags & 1 = 1"
    "    AND (p.place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "         OR EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.place_id"
    "                      AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    "))"
    "    AND f.parent_id = p.file_id AND f.flags & 1 = 1"
    "    AND (EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = f.file_id"
    "                   AND m.key_id = :devicenamekeyid AND v.id = m.value_id"
    "                   AND v.value = :devicename)"
    "         OR (f.file_type = :kdvfileid"
    "             AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = "
    "f.file_id"
    "                           AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                           AND v.value = :devicetype))"
    "         OR file_matches_current_mask(f.file_type)))");
inline constexpr TSqlStatement KFindVirtualFoldersWithSearchQuery = SqlStatement(
    "SELECT vf.name FROM vfolders vf WHERE vf.group_id = :groupid"
    "  AND EXISTS (SELECT 1 FROM vfolder_patterns vp, files p, files f"
    "  WHERE vp.vfolder_id = vf.vfolder_id AND p.name = vp.name AND p.flags & 1 = 1"
    "    AND (p.place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "         OR EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.place_id"
    "                      AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    "))"
    "    AND f.parent_id = p.file_id AND f.flags & 1 = 1"
    "    AND +f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "    AND (EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = f.file_id"
    "                   AND m.key_id = :devicenamekeyid AND v.id = m.value_id"
    "                   AND v.value = :devicename)"
    "         OR (f.file_type = :kdvfileid"
    "             AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = "
    "f.file_id"
    "                           AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                           AND v.value = :devicetype))"
    "         OR file_matches_current_mask(f.file_type)))");
// The distinct names of the virtual folders of any group that have a pattern naming a folder of
// which `KDoVirtualFoldersExistForAudibleFilesQuery` holds.
inline constexpr TSqlStatement KFindVirtualFoldersForSamplesQuery = SqlStatement(
    "SELECT DISTINCT vf2.name FROM vfolders vf2, vfolder_patterns vp2"
    "  WHERE vp2.vfolder_id = vf2.vfolder_id"
    "    AND vp2.name IN (SELECT p.name FROM vfolders vf, vfolder_patterns vp, files p"
    "  WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "    AND matches_any_folder(p.file_type)"
    "    AND EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.file_id"
    "                  AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "    AND EXISTS (SELECT 1 FROM files f WHERE f.parent_id = p.file_id AND f.flags & 1 = 1"
    "                  AND file_matches_current_mask(f.file_type)))");
inline constexpr TSqlStatement KFindVirtualFoldersForSamplesWithSearchQuery = SqlStatement(
    "SELECT DISTINCT vf2.name FROM vfolders vf2, vfolder_patterns vp2"
    "  WHERE vp2.vfolder_id = vf2.vfolder_id"
    "    AND vp2.name IN (SELECT p.name FROM vfolders vf, vfolder_patterns vp, files p"
    "  WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "    AND matches_any_folder(p.file_type)"
    "    AND EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = p.file_id"
    "                  AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "    AND EXISTS (SELECT 1 FROM files f WHERE f.parent_id = p.file_id AND f.flags & 1 = 1"
    "                  AND file_matches_current_mask(f.file_type))"
    "    AND EXISTS (SELECT 1 FROM files s WHERE s.parent_id = p.file_id"
    "                  AND s.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :pattern)))");
// Visible files below a library place in a visible pattern folder of the named virtual folder
// that meet the preset condition; a file meeting it by its "device-name" is no folder.
inline constexpr TSqlStatement KFindFilesInVirtualFolderQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id IN (SELECT p.file_id FROM vfolders vf, vfolder_patterns vp, files p"
    "                        WHERE vf.name = :vfoldername AND vf.group_id = :groupid"
    "                          AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "                          AND p.flags & 1 = 1 AND matches_any_folder(p.file_type))"
    "   AND f.flags & 1 = 1"
    "   AND EXISTS (SELECT 1 FROM ancestors a, places pl WHERE a.file_id = f.file_id"
    "                 AND pl.file_id = a.ancestor_id AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "   AND ((NOT matches_any_folder(f.file_type)"
    "         AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = f.file_id"
    "                       AND m.key_id = :devicenamekeyid AND v.id = m.value_id"
    "                       AND v.value = :devicename))"
    "        OR (f.file_type = :kdvfileid"
    "            AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = "
    "f.file_id"
    "                          AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                          AND v.value = :devicetype))"
    "        OR file_matches_current_mask(f.file_type))");
inline constexpr TSqlStatement KFindFilesInVirtualFolderWithSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id IN (SELECT p.file_id FROM vfolders vf, vfolder_patterns vp, files p"
    "                        WHERE vf.name = :vfoldername AND vf.group_id = :groupid"
    "                          AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "                          AND p.flags & 1 = 1 AND matches_any_folder(p.file_type))"
    "   AND f.flags & 1 = 1"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND EXISTS (SELECT 1 FROM ancestors a, places pl WHERE a.file_id = f.file_id"
    "                 AND pl.file_id = a.ancestor_id AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "   AND ((NOT matches_any_folder(f.file_type)"
    "         AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = f.file_id"
    "                       AND m.key_id = :devicenamekeyid AND v.id = m.value_id"
    "                       AND v.value = :devicename))"
    "        OR (f.file_type = :kdvfileid"
    "            AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = "
    "f.file_id"
    "                          AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                          AND v.value = :devicetype))"
    "        OR file_matches_current_mask(f.file_type))");
// Files of the current mask in a visible pattern folder of the named virtual folder, one row per
// library place above the file.
inline constexpr TSqlStatement KFindFilesInFolderForHotSwapSamplesQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f, ancestors a, places pl"
    " WHERE f.parent_id IN (SELECT p.file_id FROM vfolders vf, vfolder_patterns vp, files p"
    "                        WHERE vf.name = :vfoldername AND vf.group_id = :groupid"
    "                          AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "                          AND p.flags & 1 = 1)"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "   AND pl.folder_kind IN ",
    KLibraryPlaceKinds);
inline constexpr TSqlStatement KFindFilesInFolderForHotSwapSamplesWithSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f, ancestors a, places pl"
    " WHERE f.parent_id IN (SELECT p.file_id FROM vfolders vf, vfolder_patterns vp, files p"
    "                        WHERE vf.name = :vfoldername AND vf.group_id = :groupid"
    "                          AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name"
    "                          AND p.flags & 1 = 1)"
    "   AND file_matches_current_mask(f.file_type)"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "   AND a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "   AND pl.folder_kind IN ",
    KLibraryPlaceKinds);
// Files of the device class whose place is a place of kind 0, visible or not.
inline constexpr TSqlStatement KBareBeatBankFromStockLibraryQuery =
    SqlStatement("SELECT ", SqlFileRow("f"),
                 "  FROM files f"
                 " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
                 "                      WHERE m.key_id = :devicefolderkey AND v.id = m.value_id"
                 "                        AND v.value = :deviceclassid)"
                 "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = ",
                 KStockLibraryPlace, ")");
inline constexpr TSqlStatement KBareBeatBankFromStockLibraryWithSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                      WHERE m.key_id = :devicefolderkey AND v.id = m.value_id"
    "                        AND v.value = :deviceclassid)"
    "   AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = ",
    KStockLibraryPlace,
    ")"
    "   AND +f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)");
// Visible files of "type" "Beat Bank" in a library place, matching the search.
inline constexpr TSqlStatement KAllBeatBanks_FilterSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                      WHERE m.key_id = :typekeyid AND v.id = m.value_id"
    "                        AND v.value = 'Beat Bank')"
    "   AND f.flags & 1 = 1"
    "   AND (f.place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "        OR EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = f.place_id"
    "                     AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds,
    "))"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)");
inline constexpr TSqlStatement KAllBeatBanksQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                      WHERE m.key_id = :typekeyid AND v.id = m.value_id"
    "                        AND v.value = 'Beat Bank')"
    "   AND f.flags & 1 = 1"
    "   AND (f.place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
    KLibraryPlaceKinds,
    ")"
    "        OR EXISTS (SELECT 1 FROM ancestors pa, places pp WHERE pa.file_id = f.place_id"
    "                     AND pp.file_id = pa.ancestor_id AND pp.folder_kind IN ",
    KLibraryPlaceKinds, "))");

// --- Vur kinds and patches, in the order of registration -----------------------------------------
//
// A patch of a Vur kind: a visible file of the current mask whose "device-name" is the kind, below
// a library place. It matches a search when it does itself or when a visible file matching the
// search names it as its "patch-file" (a number: the patch's file id).

// Patches of the kind matching the search, counted once per library place above each.
inline constexpr TSqlStatement KCountM4KTagFolder_FileSearch_Query = SqlStatement(
    "SELECT count(*) FROM files f, ancestors a, places pl"
    " WHERE a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "   AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    "   AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
    "   AND f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                      WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
    "                        AND v.value = :devicename)"
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "        OR f.file_id IN (SELECT pm.value_id FROM metadata pm, files pf"
    "                          WHERE pm.key_id = :patchfilekey AND pf.file_id = pm.file_id"
    "                            AND pf.flags & 1 = 1"
    "                            AND pf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                WHERE sys MATCH :pattern)))");
// Patches of the kind, counted once per library place above each.
inline constexpr TSqlStatement KCountM4KTagFolder_ForDevice_Query =
    SqlStatement("SELECT count(*) FROM files f, ancestors a, places pl"
                 " WHERE a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
                 "   AND pl.folder_kind IN ",
                 KLibraryPlaceKinds,
                 "   AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
                 "   AND f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
                 "                      WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
                 "                        AND v.value = :devicename)");
// One row: the counts of `KCountM4KTagFolder_FileSearch_Query` for "Vur Instrument", "Vur MIDI
// Effect" and "Vur Audio Effect".
inline constexpr TSqlStatement KCountM4KTagFolders_FileSearch_Query = SqlStatement(
    "SELECT (SELECT count(*) FROM files f, ancestors a, places pl"
    "         WHERE a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "           AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    "           AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
    "           AND f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                              WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
    "                                AND v.value = 'Vur Instrument')"
    "           AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "                OR f.file_id IN (SELECT pm.value_id FROM metadata pm, files pf"
    "                                  WHERE pm.key_id = :patchfilekey AND pf.file_id = pm.file_id"
    "                                    AND pf.flags & 1 = 1"
    "                                    AND pf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                        WHERE sys MATCH :pattern)))),"
    "       (SELECT count(*) FROM files f, ancestors a, places pl"
    "         WHERE a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "           AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    "           AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
    "           AND f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                              WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
    "                                AND v.value = 'Vur MIDI Effect')"
    "           AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "                OR f.file_id IN (SELECT pm.value_id FROM metadata pm, files pf"
    "                                  WHERE pm.key_id = :patchfilekey AND pf.file_id = pm.file_id"
    "                                    AND pf.flags & 1 = 1"
    "                                    AND pf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                        WHERE sys MATCH :pattern)))),"
    "       (SELECT count(*) FROM files f, ancestors a, places pl"
    "         WHERE a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "           AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    "           AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
    "           AND f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                              WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
    "                                AND v.value = 'Vur Audio Effect')"
    "           AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "                OR f.file_id IN (SELECT pm.value_id FROM metadata pm, files pf"
    "                                  WHERE pm.key_id = :patchfilekey AND pf.file_id = pm.file_id"
    "                                    AND pf.flags & 1 = 1"
    "                                    AND pf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                        WHERE sys MATCH :pattern))))");
// Visible files of the device class below a place of kind 0.
inline constexpr TSqlStatement KM4KBareDevicesQuery =
    SqlStatement("SELECT ", SqlFileRow("f"),
                 "  FROM files f"
                 " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
                 "                      WHERE m.key_id = :devicefolderkey AND v.id = m.value_id"
                 "                        AND v.value = :deviceclassid)"
                 "   AND f.flags & 1 = 1"
                 "   AND EXISTS (SELECT 1 FROM ancestors a, places pl WHERE a.file_id = f.file_id"
                 "                 AND pl.file_id = a.ancestor_id AND pl.folder_kind = ",
                 KStockLibraryPlace, ")");
inline constexpr TSqlStatement KM4KBareDevices_FileSearch_Query = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                      WHERE m.key_id = :devicefolderkey AND v.id = m.value_id"
    "                        AND v.value = :deviceclassid)"
    "   AND f.flags & 1 = 1"
    "   AND EXISTS (SELECT 1 FROM ancestors a, places pl WHERE a.file_id = f.file_id"
    "                 AND pl.file_id = a.ancestor_id AND pl.folder_kind = ",
    KStockLibraryPlace,
    ")"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)");
// The patches of the kind, each once.
inline constexpr TSqlStatement KM4KPatchesQuery =
    SqlStatement("SELECT ", SqlFileRow("f"),
                 "  FROM files f"
                 " WHERE f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
                 "                      WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
                 "                        AND v.value = :devicename)"
                 "   AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
                 "   AND EXISTS (SELECT 1 FROM ancestors a, places pl WHERE a.file_id = f.file_id"
                 "                 AND pl.file_id = a.ancestor_id AND pl.folder_kind IN ",
                 KLibraryPlaceKinds, ")");
// The patches of the kind matching the search, once per library place above each.
inline constexpr TSqlStatement KM4KPatches_FileSearch_Query = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f, ancestors a, places pl"
    " WHERE a.file_id = f.file_id AND pl.file_id = a.ancestor_id"
    "   AND pl.folder_kind IN ",
    KLibraryPlaceKinds,
    "   AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)"
    "   AND f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v"
    "                      WHERE m.key_id = :devicenamekey AND v.id = m.value_id"
    "                        AND v.value = :devicename)"
    "   AND (f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)"
    "        OR f.file_id IN (SELECT pm.value_id FROM metadata pm, files pf"
    "                          WHERE pm.key_id = :patchfilekey AND pf.file_id = pm.file_id"
    "                            AND pf.flags & 1 = 1"
    "                            AND pf.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                                WHERE sys MATCH :pattern)))");
// Visible files whose number under the key is the file id, matching the search.
inline constexpr TSqlStatement KM4kKmxdPresetWithSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.file_id IN (SELECT m.file_id FROM metadata m"
    "                      WHERE m.key_id = :keyid AND m.value_id = :fileid)"
    "   AND f.flags & 1 = 1"
    "   AND f.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :pattern)");
inline constexpr TSqlStatement KM4kKmxdPresetsQuery =
    SqlStatement("SELECT ", SqlFileRow("f"),
                 "  FROM files f"
                 " WHERE f.file_id IN (SELECT m.file_id FROM metadata m"
                 "                      WHERE m.key_id = :keyid AND m.value_id = :fileid)"
                 "   AND f.flags & 1 = 1");
// The texts of the file's values under the key.
inline constexpr TSqlStatement KMetadataValueByFileIdQuery =
    "SELECT v.value FROM metadata m, metadata_values v"
    " WHERE m.file_id = :fileid AND m.key_id = :keyid AND v.id = m.value_id";
// The numbers stored for the file under the key.
inline constexpr TSqlStatement KIntMetadataValueByFileIdQuery =
    "SELECT m.value_id FROM metadata m WHERE m.file_id = :fileid AND m.key_id = :keyid";

// --- Folder contents and packs, in the order of registration -------------------------------------
//
// A child statement is the union of the folder's listed children that meet its test and the
// folder's listed children above a listed file that meets it. The hot-swap tests on a file c:
// ByFileType the current mask; ByDeviceType c's "device-type"; Instrument either of the two;
// ChainInRack the Instrument test, without "type" "Beat Bank" and "device-folder"
// "BeatGroupDevice".

inline constexpr TSqlStatement KAllChildrenWithFileDataQuery =
    SqlStatement("SELECT ", SqlFileRow("c"),
                 "  FROM files c"
                 " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
                 "   AND file_or_folder_matches_browser_default_mask(c.file_type)");
// Files and device folders, and the folders above a listed file of the browser mask.
inline constexpr TSqlStatement KAllChildrenExceptForEmptyFoldersDataQuery =
    SqlStatement("SELECT ", SqlFileRow("c"),
                 "  FROM files c"
                 " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
                 "   AND (NOT matches_any_folder(c.file_type) OR c.file_type = :device_folder_type)"
                 " UNION "
                 "SELECT ",
                 SqlFileRow("f"),
                 "  FROM files f"
                 " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
                 "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
                 "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
                 "                  AND c.flags & 2 = 2"
                 "                  AND file_or_folder_matches_browser_default_mask(c.file_type))");
inline constexpr TSqlStatement KAllChildrenSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND file_or_folder_matches_browser_default_mask(c.file_type)"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a INDEXED BY ancestors_ancestor_id, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND c.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :searchstring)"
    "                  AND file_or_folder_matches_browser_default_mask(c.file_type))");
inline constexpr TSqlStatement KAllChildrenHotSwapByFileTypeQuery =
    SqlStatement("SELECT ", SqlFileRow("c"),
                 "  FROM files c"
                 " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
                 "   AND file_matches_current_mask_simple(c.file_type)"
                 " UNION "
                 "SELECT ",
                 SqlFileRow("f"),
                 "  FROM files f"
                 " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
                 "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
                 "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
                 "                  AND c.flags & 2 = 2"
                 "                  AND file_matches_current_mask_simple(c.file_type))");
inline constexpr TSqlStatement KAllChildrenHotSwapByDeviceTypeQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                 AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                 AND v.value = :devicetype)"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                               WHERE m.file_id = c.file_id AND m.key_id = :devicetypekeyid"
    "                                 AND v.id = m.value_id AND v.value = :devicetype))");
inline constexpr TSqlStatement KAllChildrenHotSwapInstrumentQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND (file_matches_current_mask_simple(c.file_type)"
    "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                     AND v.value = :devicetype))"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND (file_matches_current_mask_simple(c.file_type)"
    "                       OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                                     AND v.value = :devicetype)))");
inline constexpr TSqlStatement KAllChildrenHotSwapChainInRackQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND (file_matches_current_mask_simple(c.file_type)"
    "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                     AND v.value = :devicetype))"
    "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :typekeyid AND v.id = m.value_id"
    "                     AND v.value = 'Beat Bank')"
    "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
    "                     AND v.value = 'BeatGroupDevice')"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND (file_matches_current_mask_simple(c.file_type)"
    "                       OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                                     AND v.value = :devicetype))"
    "                  AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id AND m.key_id = :typekeyid"
    "                                     AND v.id = m.value_id AND v.value = 'Beat Bank')"
    "                  AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
    "                                     AND v.value = 'BeatGroupDevice'))");
inline constexpr TSqlStatement KAllChildrenHotSwapByFileTypeAndSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND file_matches_current_mask_simple(c.file_type)"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND c.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :searchstring)"
    "                  AND file_matches_current_mask_simple(c.file_type))");
inline constexpr TSqlStatement KAllChildrenHotSwapByDeviceTypeAndSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                 AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                 AND v.value = :devicetype)"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND c.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :searchstring)"
    "                  AND EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                               WHERE m.file_id = c.file_id AND m.key_id = :devicetypekeyid"
    "                                 AND v.id = m.value_id AND v.value = :devicetype))");
inline constexpr TSqlStatement KAllChildrenHotSwapInstrumentAndSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND (file_matches_current_mask_simple(c.file_type)"
    "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                     AND v.value = :devicetype))"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND c.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :searchstring)"
    "                  AND (file_matches_current_mask_simple(c.file_type)"
    "                       OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                                     AND v.value = :devicetype)))");
inline constexpr TSqlStatement KAllChildrenHotSwapChainInRackAndSearchQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND (file_matches_current_mask_simple(c.file_type)"
    "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                     AND v.value = :devicetype))"
    "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :typekeyid AND v.id = m.value_id"
    "                     AND v.value = 'Beat Bank')"
    "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
    "                     AND v.value = 'BeatGroupDevice')"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND c.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                                     WHERE sys MATCH :searchstring)"
    "                  AND (file_matches_current_mask_simple(c.file_type)"
    "                       OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                                     AND v.value = :devicetype))"
    "                  AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id AND m.key_id = :typekeyid"
    "                                     AND v.id = m.value_id AND v.value = 'Beat Bank')"
    "                  AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
    "                                     AND v.value = 'BeatGroupDevice'))");
// The places of kind 0 or 6 above a listed file of the browser mask that matches the search.
inline constexpr TSqlStatement KKivoPacksSearchQuery =
    "SELECT DISTINCT pl.file_id FROM places pl, ancestors a, files c"
    " WHERE pl.folder_kind IN (0, 6) AND a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "   AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND file_or_folder_matches_browser_default_mask(c.file_type)";
// The listed places of kind 0 or 6 above a listed file meeting the hot-swap test.
inline constexpr TSqlStatement KKivoPacksHotSwapByFileTypeQuery =
    "SELECT pl.file_id FROM places pl, files pf"
    " WHERE pl.folder_kind IN (0, 6) AND pf.file_id = pl.file_id AND pf.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND file_matches_current_mask_simple(c.file_type))";
inline constexpr TSqlStatement KKivoPacksHotSwapByDeviceTypeQuery =
    "SELECT DISTINCT pl.file_id FROM places pl, files pf"
    " WHERE pl.folder_kind IN (0, 6) AND pf.file_id = pl.file_id AND pf.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                               WHERE m.file_id = c.file_id AND m.key_id = :devicetypekeyid"
    "                                 AND v.id = m.value_id AND v.value = :devicetype))";
inline constexpr TSqlStatement KKivoPacksHotSwapInstrumentsQuery =
    "SELECT pl.file_id FROM places pl, files pf"
    " WHERE pl.folder_kind IN (0, 6) AND pf.file_id = pl.file_id AND pf.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND (file_matches_current_mask_simple(c.file_type)"
    "                       OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                                     AND v.value = :devicetype)))";
inline constexpr TSqlStatement KKivoPacksHotSwapChainInRackQuery =
    "SELECT pl.file_id FROM places pl, files pf"
    " WHERE pl.folder_kind IN (0, 6) AND pf.file_id = pl.file_id AND pf.flags & 2 = 2"
    "   AND EXISTS (SELECT 1 FROM ancestors a, files c"
    "                WHERE a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "                  AND c.flags & 2 = 2"
    "                  AND (file_matches_current_mask_simple(c.file_type)"
    "                       OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                                     AND v.value = :devicetype))"
    "                  AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id AND m.key_id = :typekeyid"
    "                                     AND v.id = m.value_id AND v.value = 'Beat Bank')"
    "                  AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
    "                                   WHERE m.file_id = c.file_id"
    "                                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
    "                                     AND v.value = 'BeatGroupDevice'))";
// The places of kind 0 or 6, listed or not, above a listed file meeting the hot-swap test and the
// search.
inline constexpr TSqlStatement KKivoPacksHotSwapByFileTypeAndSearchQuery =
    "SELECT DISTINCT pl.file_id FROM places pl, ancestors a, files c"
    " WHERE pl.folder_kind IN (0, 6) AND a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "   AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND file_matches_current_mask_simple(c.file_type)";
inline constexpr TSqlStatement KKivoPacksHotSwapByDeviceTypeAndSearchQuery =
    "SELECT DISTINCT pl.file_id FROM places pl, ancestors a, files c"
    " WHERE pl.folder_kind IN (0, 6) AND a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "   AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                 AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                 AND v.value = :devicetype)";
inline constexpr TSqlStatement KKivoPacksHotSwapInstrumentAndSearchQuery =
    "SELECT DISTINCT pl.file_id FROM places pl, ancestors a, files c"
    " WHERE pl.folder_kind IN (0, 6) AND a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "   AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND (file_matches_current_mask_simple(c.file_type)"
    "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                     AND v.value = :devicetype))";
inline constexpr TSqlStatement KKivoPacksHotSwapChainInRackAndSearchQuery =
    "SELECT DISTINCT pl.file_id FROM places pl, ancestors a, files c"
    " WHERE pl.folder_kind IN (0, 6) AND a.ancestor_id = pl.file_id AND c.file_id = a.file_id"
    "   AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND (file_matches_current_mask_simple(c.file_type)"
    "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
    "                     AND v.value = :devicetype))"
    "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :typekeyid AND v.id = m.value_id"
    "                     AND v.value = 'Beat Bank')"
    "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
    "                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
    "                     AND v.value = 'BeatGroupDevice')";
// The listed ancestors of the file that match the search, when the file lies below the root (root
// 0 is above everything), plus the file itself when it is listed, is not the root, the root is not
// 0 and it matches.
inline constexpr TSqlStatement KSelfOrAncestorMatchesFilterQuery =
    "SELECT (SELECT count(*) FROM ancestors a, files an"
    "         WHERE a.file_id = :fileid AND an.file_id = a.ancestor_id AND an.flags & 2 = 2"
    "           AND an.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                               WHERE sys MATCH :searchstring)"
    "           AND (:rootid = 0"
    "                OR EXISTS (SELECT 1 FROM ancestors r"
    "                            WHERE r.file_id = :fileid AND r.ancestor_id = :rootid)))"
    "     + (SELECT count(*) FROM files f"
    "         WHERE f.file_id = :fileid AND f.flags & 2 = 2 AND f.file_id <> :rootid"
    "           AND :rootid <> 0"
    "           AND f.aggr_id IN (SELECT rowid FROM search_aggregation"
    "                              WHERE sys MATCH :searchstring))";

// --- Driving a search from its matches ----------------------------------------------------------
// A folder-content search either walks each child's descendants until one matches (cheap when the
// folder is small or matches are dense) or starts from the matches and collects their ancestors
// (cheap when matches are rare in a large folder). The count of matches of the file database and
// the count of the folder's rows below, each cut off at :limit, decide; the "FromMatches" forms
// give the same rows as the forms they stand for.

// The rows below the folder, counted up to :limit.
inline constexpr TSqlStatement KCountDescendantsQuery =
    "SELECT count(*) FROM (SELECT 1 FROM ancestors INDEXED BY ancestors_ancestor_id"
    "                       WHERE ancestor_id = :fileid LIMIT :limit)";
// `KAllChildrenSearchQuery`: the sub-folders are those among the ancestors of the listed matches
// of the browser default mask.
inline constexpr TSqlStatement KAllChildrenSearchFromMatchesQuery = SqlStatement(
    "SELECT ", SqlFileRow("c"),
    "  FROM files c"
    " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
    "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
    "   AND file_or_folder_matches_browser_default_mask(c.file_type)"
    " UNION "
    "SELECT ",
    SqlFileRow("f"),
    "  FROM files f"
    " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
    "   AND +f.file_id IN (SELECT a.ancestor_id"
    "                        FROM search_aggregation s"
    "                        JOIN files c ON c.aggr_id = s.rowid"
    "                        JOIN ancestors a ON a.file_id = c.file_id"
    "                       WHERE s.sys MATCH :searchstring AND c.flags & 2 = 2"
    "                         AND file_or_folder_matches_browser_default_mask(c.file_type))");
// `KAllChildrenHotSwapByFileTypeAndSearchQuery`: the sub-folders are those among the ancestors of
// the listed matches of the current mask.
inline constexpr TSqlStatement KAllChildrenHotSwapByFileTypeAndSearchFromMatchesQuery =
    SqlStatement(
        "SELECT ", SqlFileRow("c"),
        "  FROM files c"
        " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
        "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
        "   AND file_matches_current_mask_simple(c.file_type)"
        " UNION "
        "SELECT ",
        SqlFileRow("f"),
        "  FROM files f"
        " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
        "   AND +f.file_id IN (SELECT a.ancestor_id"
        "                        FROM search_aggregation s"
        "                        JOIN files c ON c.aggr_id = s.rowid"
        "                        JOIN ancestors a ON a.file_id = c.file_id"
        "                       WHERE s.sys MATCH :searchstring AND c.flags & 2 = 2"
        "                         AND file_matches_current_mask_simple(c.file_type))");
// `KAllChildrenHotSwapByDeviceTypeAndSearchQuery`, its sub-folders found among the ancestors of the
// matches.
inline constexpr TSqlStatement KAllChildrenHotSwapByDeviceTypeAndSearchFromMatchesQuery =
    SqlStatement(
        "SELECT ", SqlFileRow("c"),
        "  FROM files c"
        " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
        "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
        "   AND EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
        "                 AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
        "                 AND v.value = :devicetype)"
        " UNION "
        "SELECT ",
        SqlFileRow("f"),
        "  FROM files f"
        " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
        "   AND +f.file_id IN (SELECT a.ancestor_id"
        "                        FROM search_aggregation s"
        "                        JOIN files c ON c.aggr_id = s.rowid"
        "                        JOIN ancestors a ON a.file_id = c.file_id"
        "                       WHERE s.sys MATCH :searchstring AND c.flags & 2 = 2"
        "                         AND EXISTS (SELECT 1 FROM metadata m, metadata_values v"
        "                                      WHERE m.file_id = c.file_id"
        "                                        AND m.key_id = :devicetypekeyid"
        "                                        AND v.id = m.value_id AND v.value = "
        ":devicetype))");
// `KAllChildrenHotSwapInstrumentAndSearchQuery`, its sub-folders found among the ancestors of the
// matches.
inline constexpr TSqlStatement KAllChildrenHotSwapInstrumentAndSearchFromMatchesQuery =
    SqlStatement(
        "SELECT ", SqlFileRow("c"),
        "  FROM files c"
        " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
        "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
        "   AND (file_matches_current_mask_simple(c.file_type)"
        "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
        "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
        "                     AND v.value = :devicetype))"
        " UNION "
        "SELECT ",
        SqlFileRow("f"),
        "  FROM files f"
        " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
        "   AND +f.file_id IN (SELECT a.ancestor_id"
        "                        FROM search_aggregation s"
        "                        JOIN files c ON c.aggr_id = s.rowid"
        "                        JOIN ancestors a ON a.file_id = c.file_id"
        "                       WHERE s.sys MATCH :searchstring AND c.flags & 2 = 2"
        "                         AND (file_matches_current_mask_simple(c.file_type)"
        "                              OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
        "                                          WHERE m.file_id = c.file_id"
        "                                            AND m.key_id = :devicetypekeyid"
        "                                            AND v.id = m.value_id"
        "                                            AND v.value = :devicetype)))");
// `KAllChildrenHotSwapChainInRackAndSearchQuery`, its sub-folders found among the ancestors of the
// matches.
inline constexpr TSqlStatement KAllChildrenHotSwapChainInRackAndSearchFromMatchesQuery =
    SqlStatement(
        "SELECT ", SqlFileRow("c"),
        "  FROM files c"
        " WHERE c.parent_id = :fileid AND c.flags & 2 = 2"
        "   AND c.aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH :searchstring)"
        "   AND (file_matches_current_mask_simple(c.file_type)"
        "        OR EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
        "                     AND m.key_id = :devicetypekeyid AND v.id = m.value_id"
        "                     AND v.value = :devicetype))"
        "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
        "                     AND m.key_id = :typekeyid AND v.id = m.value_id"
        "                     AND v.value = 'Beat Bank')"
        "   AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = c.file_id"
        "                     AND m.key_id = :devicefolderkeyid AND v.id = m.value_id"
        "                     AND v.value = 'BeatGroupDevice')"
        " UNION "
        "SELECT ",
        SqlFileRow("f"),
        "  FROM files f"
        " WHERE f.parent_id = :fileid AND f.flags & 2 = 2"
        "   AND +f.file_id IN (SELECT a.ancestor_id"
        "                        FROM search_aggregation s"
        "                        JOIN files c ON c.aggr_id = s.rowid"
        "                        JOIN ancestors a ON a.file_id = c.file_id"
        "                       WHERE s.sys MATCH :searchstring AND c.flags & 2 = 2"
        "                         AND (file_matches_current_mask_simple(c.file_type)"
        "                              OR EXISTS (SELECT 1 FROM metadata m, metadata_values v"
        "                                          WHERE m.file_id = c.file_id"
        "                                            AND m.key_id = :devicetypekeyid"
        "                                            AND v.id = m.value_id AND v.value = "
        ":devicetype))"
        "                         AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
        "                                          WHERE m.file_id = c.file_id"
        "                                            AND m.key_id = :typekeyid AND v.id = "
        "m.value_id"
        "                                            AND v.value = 'Beat Bank')"
        "                         AND NOT EXISTS (SELECT 1 FROM metadata m, metadata_values v"
        "                                          WHERE m.file_id = c.file_id"
        "                                            AND m.key_id = :devicefolderkeyid"
        "                                            AND v.id = m.value_id"
        "                                            AND v.value = 'BeatGroupDevice'))");

// A folder search in the form that walks the folder and in the form driven from its matches.
struct TFolderSearchForms {
  TStatementText fromFolder;
  TStatementText fromMatches;
};
inline constexpr TFolderSearchForms KFolderSearchForms[] = {
    {KAllChildrenSearchQuery, KAllChildrenSearchFromMatchesQuery},
    {KAllChildrenHotSwapByFileTypeAndSearchQuery,
     KAllChildrenHotSwapByFileTypeAndSearchFromMatchesQuery},
    {KAllChildrenHotSwapByDeviceTypeAndSearchQuery,
     KAllChildrenHotSwapByDeviceTypeAndSearchFromMatchesQuery},
    {KAllChildrenHotSwapInstrumentAndSearchQuery,
     KAllChildrenHotSwapInstrumentAndSearchFromMatchesQuery},
    {KAllChildrenHotSwapChainInRackAndSearchQuery,
     KAllChildrenHotSwapChainInRackAndSearchFromMatchesQuery}};

} // namespace kestrix
