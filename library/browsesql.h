// The SQL of three families of the content browser's label queries: the drums label and its virtual
// folders, the Vur kinds with their patches, and the contents of a folder and the packs that match
// a search or a hot-swap request. Each is a statement constant composed from the pieces of
// library/sqlpieces.h and the pieces below, and fetched by its constant (database/statementtext.h).
// A statement and its search form are made by one function whose `kWithSearch` adds the search
// test.
//
// Shared terms, as the texts spell them out: visible is `flags & 1 = 1`, listed `flags & 2 = 2`;
// the file row, the place kinds and the tests "below a library place" and "in a library place" are
// pieces. A search term written `+f.aggr_id` keeps the planner from driving the query by
// `files_aggr_id`.
#pragma once

#include "database/statementtext.h"
#include "library/sqlpieces.h"

namespace kestrix {
namespace browsesql {

// Whether the file row `file` has a value under the key bound to `key` that passes `test` (such as
// "= :devicetype").
template <typename File, typename Key, typename Test>
constexpr auto SqlHasMetadata(const File& file, const Key& key, const Test& test) {
  return SqlText("EXISTS (SELECT 1 FROM metadata m, metadata_values v WHERE m.file_id = ", file,
                 ".file_id AND m.key_id = ", key, " AND v.id = m.value_id AND v.value ", test, ")");
}

// Whether the file row f is one of the files with a value under `key` equal to `value`.
template <typename Key, typename Value>
constexpr auto SqlFileWithValue(const Key& key, const Value& value) {
  return SqlText(
      "f.file_id IN (SELECT m.file_id FROM metadata m, metadata_values v WHERE m.key_id = ", key,
      " AND v.id = m.value_id AND v.value = ", value, ")");
}

// --- Drums label and virtual folders -------------------------------------------------------------

// The preset condition on the file row f, after its "device-name" test: a .kdv of the device type,
// or the current mask.
inline constexpr auto KPresetOfDeviceTypeOrMask = SqlText(
    "(f.file_type = :kdvfileid AND ", SqlHasMetadata("f", ":devicetypekeyid", "= :devicetype"),
    ") OR file_matches_current_mask(f.file_type)");
inline constexpr auto KHasDeviceName = SqlHasMetadata("f", ":devicenamekeyid", "= :devicename");

// The tests that follow the pattern match of the pattern folder p: p visible in a library place,
// with a visible child f meeting the preset condition (and the search); closes the sub-query.
template <bool kWithSearch> constexpr auto SqlPresetInPatternFolder() {
  return SqlText("p.flags & 1 = 1 AND ", SqlInLibraryPlace("p", "pa", "pp"),
                 " AND f.parent_id = p.file_id AND f.flags & 1 = 1",
                 SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("+f", ":pattern"))), " AND (",
                 KHasDeviceName, " OR ", KPresetOfDeviceTypeOrMask, "))");
}

template <bool kWithSearch> constexpr auto SqlDoVirtualFoldersExist() {
  return SqlStatement(
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM vfolders vf, vfolder_patterns vp, files p, files f "
      "WHERE vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name AND ",
      SqlPresetInPatternFolder<kWithSearch>());
}

template <bool kWithSearch> constexpr auto SqlFindVirtualFolders() {
  return SqlStatement("SELECT vf.name FROM vfolders vf WHERE vf.group_id = :groupid AND EXISTS "
                      "(SELECT 1 FROM vfolder_patterns vp, files p, files f WHERE vp.vfolder_id = "
                      "vf.vfolder_id AND p.name = vp.name AND ",
                      SqlPresetInPatternFolder<kWithSearch>());
}

// A pattern folder p of the group that is a folder below a library place.
inline constexpr auto KGroupPatternFolderInLibrary =
    SqlText("vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = vp.name AND "
            "matches_any_folder(p.file_type) AND ",
            SqlBelowLibraryPlace("p.file_id", "pa", "pp"));
// The pattern folder p has a child that matches the search.
inline constexpr auto KPatternFolderChildMatches =
    SqlText(" AND EXISTS (SELECT 1 FROM files s WHERE s.parent_id = p.file_id AND ",
            SqlSearchMatches("s", ":pattern"), ")");

template <bool kWithSearch> constexpr auto SqlDoVirtualFoldersExistForAudibleFiles() {
  return SqlStatement(
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM vfolders vf, vfolder_patterns vp, files p, files f "
      "WHERE ",
      KGroupPatternFolderInLibrary,
      " AND f.parent_id = p.file_id AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type)",
      SqlIf<kWithSearch>(KPatternFolderChildMatches), ")");
}

template <bool kWithSearch> constexpr auto SqlFindVirtualFoldersForSamples() {
  return SqlStatement("SELECT DISTINCT vf2.name FROM vfolders vf2, vfolder_patterns vp2 WHERE "
                      "vp2.vfolder_id = vf2.vfolder_id AND vp2.name IN (SELECT p.name FROM "
                      "vfolders vf, vfolder_patterns vp, files p WHERE ",
                      KGroupPatternFolderInLibrary,
                      " AND EXISTS (SELECT 1 FROM files f WHERE f.parent_id = p.file_id AND "
                      "f.flags & 1 = 1 AND file_matches_current_mask(f.file_type))",
                      SqlIf<kWithSearch>(KPatternFolderChildMatches), ")");
}

// The visible pattern folders of the named virtual folder of the group, as the ids of p.
inline constexpr char KNamedVirtualFolderPatternFolders[] =
    "f.parent_id IN (SELECT p.file_id FROM vfolders vf, vfolder_patterns vp, files p WHERE vf.name "
    "= :vfoldername AND vf.group_id = :groupid AND vp.vfolder_id = vf.vfolder_id AND p.name = "
    "vp.name AND p.flags & 1 = 1";

template <bool kWithSearch> constexpr auto SqlFindFilesInVirtualFolder() {
  return SqlStatement("SELECT ", SqlFileRow("f"), " FROM files f WHERE ",
                      KNamedVirtualFolderPatternFolders,
                      " AND matches_any_folder(p.file_type)) AND f.flags & 1 = 1",
                      SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("f", ":pattern"))),
                      " AND ", SqlBelowLibraryPlace("f.file_id", "a", "pl"),
                      " AND ((NOT matches_any_folder(f.file_type) AND ", KHasDeviceName, ") OR ",
                      KPresetOfDeviceTypeOrMask, ")");
}

template <bool kWithSearch> constexpr auto SqlFindFilesInFolderForHotSwapSamples() {
  return SqlStatement(
      "SELECT ", SqlFileRow("f"), " FROM files f, ancestors a, places pl WHERE ",
      KNamedVirtualFolderPatternFolders, ") AND file_matches_current_mask(f.file_type)",
      SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("f", ":pattern"))),
      " AND a.file_id = f.file_id AND pl.file_id = a.ancestor_id AND pl.folder_kind IN ",
      KLibraryPlaceKinds);
}

template <bool kWithSearch> constexpr auto SqlBareBeatBankFromStockLibrary() {
  return SqlStatement(
      "SELECT ", SqlFileRow("f"), " FROM files f WHERE ",
      SqlFileWithValue(":devicefolderkey", ":deviceclassid"),
      " AND f.place_id IN (SELECT file_id FROM places WHERE folder_kind = ", KStockLibraryPlace,
      ")", SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("+f", ":pattern"))));
}

template <bool kWithSearch> constexpr auto SqlAllBeatBanks() {
  return SqlStatement("SELECT ", SqlFileRow("f"), " FROM files f WHERE ",
                      SqlFileWithValue(":typekeyid", "'Beat Bank'"), " AND f.flags & 1 = 1 AND ",
                      SqlInLibraryPlace("f", "pa", "pp"),
                      SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("f", ":pattern"))));
}

// --- Vur kinds and patches -----------------------------------------------------------------------

// The patches of the kind named by `name`, one row per library place above each (and matching the
// search): from FROM on.
template <bool kWithSearch, typename Name>
constexpr auto SqlPatchesPerLibraryPlace(const Name& name) {
  return SqlText(
      " FROM files f, ancestors a, places pl WHERE a.file_id = f.file_id AND pl.file_id = "
      "a.ancestor_id AND pl.folder_kind IN ",
      KLibraryPlaceKinds, " AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type) AND ",
      SqlFileWithValue(":devicenamekey", name),
      SqlIf<kWithSearch>(
          SqlText(" AND (", SqlSearchMatches("f", ":pattern"),
                  " OR f.file_id IN (SELECT pm.value_id FROM metadata pm, files pf WHERE pm.key_id "
                  "= :patchfilekey AND pf.file_id = pm.file_id AND pf.flags & 1 = 1 AND ",
                  SqlSearchMatches("pf", ":pattern"), "))")));
}
template <typename Name> constexpr auto SqlCountPatchesMatching(const Name& name) {
  return SqlText("(SELECT count(*)", SqlPatchesPerLibraryPlace<true>(name), ")");
}

template <bool kWithSearch> constexpr auto SqlM4KBareDevices() {
  return SqlStatement("SELECT ", SqlFileRow("f"), " FROM files f WHERE ",
                      SqlFileWithValue(":devicefolderkey", ":deviceclassid"),
                      " AND f.flags & 1 = 1 AND ",
                      SqlBelowPlace("f.file_id", "a", "pl", KIsStockLibrary),
                      SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("f", ":pattern"))));
}

template <bool kWithSearch> constexpr auto SqlM4kKmxdPresets() {
  return SqlStatement("SELECT ", SqlFileRow("f"),
                      " FROM files f WHERE f.file_id IN (SELECT m.file_id FROM metadata m WHERE "
                      "m.key_id = :keyid AND m.value_id = :fileid) AND f.flags & 1 = 1",
                      SqlIf<kWithSearch>(SqlText(" AND ", SqlSearchMatches("f", ":pattern"))));
}

// --- Folder contents and packs -------------------------------------------------------------------

// The tests on a file c: the browser's default mask, and the four hot-swap tests.
inline constexpr char KBrowserDefaultMask[] =
    "file_or_folder_matches_browser_default_mask(c.file_type)";
inline constexpr char KHotSwapByFileType[] = "file_matches_current_mask_simple(c.file_type)";
inline constexpr auto KHotSwapByDeviceType =
    SqlHasMetadata("c", ":devicetypekeyid", "= :devicetype");
inline constexpr auto KHotSwapInstrument =
    SqlText("(", KHotSwapByFileType, " OR ", KHotSwapByDeviceType, ")");
inline constexpr auto KHotSwapChainInRack =
    SqlText(KHotSwapInstrument, " AND NOT ", SqlHasMetadata("c", ":typekeyid", "= 'Beat Bank'"),
            " AND NOT ", SqlHasMetadata("c", ":devicefolderkeyid", "= 'BeatGroupDevice'"));

inline constexpr auto KSearchedC = SqlText(" AND ", SqlSearchMatches("c", ":searchstring"));

// The folder's listed children c that meet `test` (and match the search), up to the UNION.
template <bool kWithSearch, typename Test> constexpr auto SqlListedChildren(const Test& test) {
  return SqlText("SELECT ", SqlFileRow("c"),
                 " FROM files c WHERE c.parent_id = :fileid AND c.flags & 2 = 2",
                 SqlIf<kWithSearch>(KSearchedC), " AND ", test, " UNION SELECT ", SqlFileRow("f"),
                 " FROM files f WHERE f.parent_id = :fileid AND f.flags & 2 = 2 AND ");
}

// The listed children that meet `childTest`, and the listed children f above a listed file c that
// meets `descendantTest` (and the search); `ancestors` names the ancestors table as it is read.
template <bool kWithSearch, typename Ancestors, typename ChildTest, typename DescendantTest>
constexpr auto SqlChildren(const Ancestors& ancestors, const ChildTest& childTest,
                           const DescendantTest& descendantTest) {
  return SqlStatement(
      SqlListedChildren<kWithSearch>(childTest), "EXISTS (SELECT 1 FROM ", ancestors,
      ", files c WHERE a.ancestor_id = f.file_id AND c.file_id = a.file_id AND c.flags & 2 = 2",
      SqlIf<kWithSearch>(KSearchedC), " AND ", descendantTest, ")");
}
template <bool kWithSearch, typename Test> constexpr auto SqlHotSwapChildren(const Test& test) {
  return SqlChildren<kWithSearch>("ancestors a", test, test);
}

// `SqlChildren` with search, its sub-folders found among the ancestors of the listed matches.
template <typename Test> constexpr auto SqlChildrenFromMatches(const Test& test) {
  return SqlStatement(SqlListedChildren<true>(test),
                      "+f.file_id IN (SELECT a.ancestor_id FROM search_aggregation s JOIN files c "
                      "ON c.aggr_id = s.rowid JOIN ancestors a ON a.file_id = c.file_id WHERE "
                      "s.sys MATCH :searchstring AND c.flags & 2 = 2 AND ",
                      test, ")");
}

// The pack places above a listed file c that meets `test` and the search.
template <typename Test> constexpr auto SqlPacksMatching(const Test& test) {
  return SqlStatement(
      "SELECT DISTINCT pl.file_id FROM places pl, ancestors a, files c WHERE pl.folder_kind IN ",
      KPackPlaceKinds,
      " AND a.ancestor_id = pl.file_id AND c.file_id = a.file_id AND c.flags & 2 = 2", KSearchedC,
      " AND ", test);
}

// The listed pack places above a listed file c that meets `test`; `select` is the statement's
// SELECT word(s).
template <typename Select, typename Test>
constexpr auto SqlListedPacks(const Select& select, const Test& test) {
  return SqlStatement(
      select, " pl.file_id FROM places pl, files pf WHERE pl.folder_kind IN ", KPackPlaceKinds,
      " AND pf.file_id = pl.file_id AND pf.flags & 2 = 2 AND EXISTS (SELECT 1 FROM ancestors a, "
      "files c WHERE a.ancestor_id = pl.file_id AND c.file_id = a.file_id AND c.flags & 2 = 2 AND ",
      test, ")");
}

} // namespace browsesql

// --- Drums label and virtual folders, in the order of registration -------------------------------

// One row 1 when some virtual folder of the group has a visible pattern folder in a library place
// with a visible child meeting the preset condition (its "device-name", a .kdv of the device type,
// or the current mask).
inline constexpr TSqlStatement KDoVirtualFoldersExistQuery =
    browsesql::SqlDoVirtualFoldersExist<false>();
inline constexpr TSqlStatement KDoVirtualFoldersExistWithSearchQuery =
    browsesql::SqlDoVirtualFoldersExist<true>();
// One row 1 when a visible file of the current mask lies in a pattern folder of the group that is a
// folder below a library place.
inline constexpr TSqlStatement KDoVirtualFoldersExistForAudibleFilesQuery =
    browsesql::SqlDoVirtualFoldersExistForAudibleFiles<false>();
// The same, where the pattern folder also has a child that matches the search.
inline constexpr TSqlStatement KDoVirtualFoldersExistForAudibleFilesWithSearchQuery =
    browsesql::SqlDoVirtualFoldersExistForAudibleFiles<true>();
// The names of the virtual folders of the group of which `KDoVirtualFoldersExistQuery` holds.
inline constexpr TSqlStatement KFindVirtualFoldersQuery = browsesql::SqlFindVirtualFolders<false>();
inline constexpr TSqlStatement KFindVirtualFoldersWithSearchQuery =
    browsesql::SqlFindVirtualFolders<true>();
// The distinct names of the virtual folders of any group that have a pattern naming a folder of
// which `KDoVirtualFoldersExistForAudibleFilesQuery` holds.
inline constexpr TSqlStatement KFindVirtualFoldersForSamplesQuery =
    browsesql::SqlFindVirtualFoldersForSamples<false>();
inline constexpr TSqlStatement KFindVirtualFoldersForSamplesWithSearchQuery =
    browsesql::SqlFindVirtualFoldersForSamples<true>();
// Visible files below a library place in a visible pattern folder of the named virtual folder that
// meet the preset condition; a file meeting it by its "device-name" is no folder.
inline constexpr TSqlStatement KFindFilesInVirtualFolderQuery =
    browsesql::SqlFindFilesInVirtualFolder<false>();
inline constexpr TSqlStatement KFindFilesInVirtualFolderWithSearchQuery =
    browsesql::SqlFindFilesInVirtualFolder<true>();
// Files of the current mask in a visible pattern folder of the named virtual folder, one row per
// library place above the file.
inline constexpr TSqlStatement KFindFilesInFolderForHotSwapSamplesQuery =
    browsesql::SqlFindFilesInFolderForHotSwapSamples<false>();
inline constexpr TSqlStatement KFindFilesInFolderForHotSwapSamplesWithSearchQuery =
    browsesql::SqlFindFilesInFolderForHotSwapSamples<true>();
// Files of the device class whose place is a place of kind 0, visible or not.
inline constexpr TSqlStatement KBareBeatBankFromStockLibraryQuery =
    browsesql::SqlBareBeatBankFromStockLibrary<false>();
inline constexpr TSqlStatement KBareBeatBankFromStockLibraryWithSearchQuery =
    browsesql::SqlBareBeatBankFromStockLibrary<true>();
// Visible files of "type" "Beat Bank" in a library place (matching the search).
inline constexpr TSqlStatement KAllBeatBanks_FilterSearchQuery = browsesql::SqlAllBeatBanks<true>();
inline constexpr TSqlStatement KAllBeatBanksQuery = browsesql::SqlAllBeatBanks<false>();

// --- Vur kinds and patches, in the order of registration -----------------------------------------
//
// A patch of a Vur kind: a visible file of the current mask whose "device-name" is the kind, below
// a library place. It matches a search when it does itself or when a visible file matching the
// search names it as its "patch-file" (a number: the patch's file id).

// Patches of the kind matching the search, counted once per library place above each.
inline constexpr TSqlStatement KCountM4KTagFolder_FileSearch_Query =
    SqlStatement("SELECT count(*)", browsesql::SqlPatchesPerLibraryPlace<true>(":devicename"));
// Patches of the kind, counted once per library place above each.
inline constexpr TSqlStatement KCountM4KTagFolder_ForDevice_Query =
    SqlStatement("SELECT count(*)", browsesql::SqlPatchesPerLibraryPlace<false>(":devicename"));
// One row: the counts of `KCountM4KTagFolder_FileSearch_Query` for "Vur Instrument", "Vur MIDI
// Effect" and "Vur Audio Effect".
inline constexpr TSqlStatement KCountM4KTagFolders_FileSearch_Query =
    SqlStatement("SELECT ", browsesql::SqlCountPatchesMatching("'Vur Instrument'"), ", ",
                 browsesql::SqlCountPatchesMatching("'Vur MIDI Effect'"), ", ",
                 browsesql::SqlCountPatchesMatching("'Vur Audio Effect'"));
// Visible files of the device class below a place of kind 0.
inline constexpr TSqlStatement KM4KBareDevicesQuery = browsesql::SqlM4KBareDevices<false>();
inline constexpr TSqlStatement KM4KBareDevices_FileSearch_Query =
    browsesql::SqlM4KBareDevices<true>();
// The patches of the kind, each once.
inline constexpr TSqlStatement KM4KPatchesQuery =
    SqlStatement("SELECT ", SqlFileRow("f"), " FROM files f WHERE ",
                 browsesql::SqlFileWithValue(":devicenamekey", ":devicename"),
                 " AND f.flags & 1 = 1 AND file_matches_current_mask(f.file_type) AND ",
                 SqlBelowLibraryPlace("f.file_id", "a", "pl"));
// The patches of the kind matching the search, once per library place above each.
inline constexpr TSqlStatement KM4KPatches_FileSearch_Query = SqlStatement(
    "SELECT ", SqlFileRow("f"), browsesql::SqlPatchesPerLibraryPlace<true>(":devicename"));
// Visible files whose number under the key is the file id (matching the search).
inline constexpr TSqlStatement KM4kKmxdPresetWithSearchQuery = browsesql::SqlM4kKmxdPresets<true>();
inline constexpr TSqlStatement KM4kKmxdPresetsQuery = browsesql::SqlM4kKmxdPresets<false>();
// The texts of the file's values under the key.
inline constexpr TSqlStatement KMetadataValueByFileIdQuery =
    "SELECT v.value FROM metadata m, metadata_values v WHERE m.file_id = :fileid AND m.key_id = "
    ":keyid AND v.id = m.value_id";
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
                 " FROM files c WHERE c.parent_id = :fileid AND c.flags & 2 = 2 AND ",
                 browsesql::KBrowserDefaultMask);
// Files and device folders, and the folders above a listed file of the browser mask.
inline constexpr TSqlStatement KAllChildrenExceptForEmptyFoldersDataQuery =
    browsesql::SqlChildren<false>(
        "ancestors a", "(NOT matches_any_folder(c.file_type) OR c.file_type = :device_folder_type)",
        browsesql::KBrowserDefaultMask);
inline constexpr TSqlStatement KAllChildrenSearchQuery =
    browsesql::SqlChildren<true>("ancestors a INDEXED BY ancestors_ancestor_id",
                                 browsesql::KBrowserDefaultMask, browsesql::KBrowserDefaultMask);
inline constexpr TSqlStatement KAllChildrenHotSwapByFileTypeQuery =
    browsesql::SqlHotSwapChildren<false>(browsesql::KHotSwapByFileType);
inline constexpr TSqlStatement KAllChildrenHotSwapByDeviceTypeQuery =
    browsesql::SqlHotSwapChildren<false>(browsesql::KHotSwapByDeviceType);
inline constexpr TSqlStatement KAllChildrenHotSwapInstrumentQuery =
    browsesql::SqlHotSwapChildren<false>(browsesql::KHotSwapInstrument);
inline constexpr TSqlStatement KAllChildrenHotSwapChainInRackQuery =
    browsesql::SqlHotSwapChildren<false>(browsesql::KHotSwapChainInRack);
inline constexpr TSqlStatement KAllChildrenHotSwapByFileTypeAndSearchQuery =
    browsesql::SqlHotSwapChildren<true>(browsesql::KHotSwapByFileType);
inline constexpr TSqlStatement KAllChildrenHotSwapByDeviceTypeAndSearchQuery =
    browsesql::SqlHotSwapChildren<true>(browsesql::KHotSwapByDeviceType);
inline constexpr TSqlStatement KAllChildrenHotSwapInstrumentAndSearchQuery =
    browsesql::SqlHotSwapChildren<true>(browsesql::KHotSwapInstrument);
inline constexpr TSqlStatement KAllChildrenHotSwapChainInRackAndSearchQuery =
    browsesql::SqlHotSwapChildren<true>(browsesql::KHotSwapChainInRack);
// The places of kind 0 or 6 above a listed file of the browser mask that matches the search.
inline constexpr TSqlStatement KKivoPacksSearchQuery =
    browsesql::SqlPacksMatching(browsesql::KBrowserDefaultMask);
// The listed places of kind 0 or 6 above a listed file meeting the hot-swap test.
inline constexpr TSqlStatement KKivoPacksHotSwapByFileTypeQuery =
    browsesql::SqlListedPacks("SELECT", browsesql::KHotSwapByFileType);
inline constexpr TSqlStatement KKivoPacksHotSwapByDeviceTypeQuery =
    browsesql::SqlListedPacks("SELECT DISTINCT", browsesql::KHotSwapByDeviceType);
inline constexpr TSqlStatement KKivoPacksHotSwapInstrumentsQuery =
    browsesql::SqlListedPacks("SELECT", browsesql::KHotSwapInstrument);
inline constexpr TSqlStatement KKivoPacksHotSwapChainInRackQuery =
    browsesql::SqlListedPacks("SELECT", browsesql::KHotSwapChainInRack);
// The places of kind 0 or 6, listed or not, above a listed file meeting the hot-swap test and the
// search.
inline constexpr TSqlStatement KKivoPacksHotSwapByFileTypeAndSearchQuery =
    browsesql::SqlPacksMatching(browsesql::KHotSwapByFileType);
inline constexpr TSqlStatement KKivoPacksHotSwapByDeviceTypeAndSearchQuery =
    browsesql::SqlPacksMatching(browsesql::KHotSwapByDeviceType);
inline constexpr TSqlStatement KKivoPacksHotSwapInstrumentAndSearchQuery =
    browsesql::SqlPacksMatching(browsesql::KHotSwapInstrument);
inline constexpr TSqlStatement KKivoPacksHotSwapChainInRackAndSearchQuery =
    browsesql::SqlPacksMatching(browsesql::KHotSwapChainInRack);
// The listed ancestors of the file that match the search, when the file lies below the root (root 0
// is above everything), plus the file itself when it is listed, is not the root, the root is not 0
// and it matches.
inline constexpr TSqlStatement KSelfOrAncestorMatchesFilterQuery =
    SqlStatement("SELECT (SELECT count(*) FROM ancestors a, files an WHERE a.file_id = :fileid AND "
                 "an.file_id = a.ancestor_id AND an.flags & 2 = 2 AND ",
                 SqlSearchMatches("an", ":searchstring"),
                 " AND (:rootid = 0 OR EXISTS (SELECT 1 FROM ancestors r WHERE r.file_id = :fileid "
                 "AND r.ancestor_id = :rootid))) + (SELECT count(*) FROM files f WHERE f.file_id = "
                 ":fileid AND f.flags & 2 = 2 AND f.file_id <> :rootid AND :rootid <> 0 AND ",
                 SqlSearchMatches("f", ":searchstring"), ")");

// --- Driving a search from its matches -----------------------------------------------------------
// A folder-content search either walks each child's descendants until one matches (cheap when the
// folder is small or matches are dense) or starts from the matches and collects their ancestors
// (cheap when matches are rare in a large folder). The count of matches of the file database and
// the count of the folder's rows below, each cut off at :limit, decide; the "FromMatches" forms
// give the same rows as the forms they stand for.

// The rows below the folder, counted up to :limit.
inline constexpr TSqlStatement KCountDescendantsQuery =
    "SELECT count(*) FROM (SELECT 1 FROM ancestors INDEXED BY ancestors_ancestor_id WHERE "
    "ancestor_id = :fileid LIMIT :limit)";
// `KAllChildrenSearchQuery`: the sub-folders are those among the ancestors of the listed matches of
// the browser default mask.
inline constexpr TSqlStatement KAllChildrenSearchFromMatchesQuery =
    browsesql::SqlChildrenFromMatches(browsesql::KBrowserDefaultMask);
// The hot-swap searches, their sub-folders found among the ancestors of the listed matches.
inline constexpr TSqlStatement KAllChildrenHotSwapByFileTypeAndSearchFromMatchesQuery =
    browsesql::SqlChildrenFromMatches(browsesql::KHotSwapByFileType);
inline constexpr TSqlStatement KAllChildrenHotSwapByDeviceTypeAndSearchFromMatchesQuery =
    browsesql::SqlChildrenFromMatches(browsesql::KHotSwapByDeviceType);
inline constexpr TSqlStatement KAllChildrenHotSwapInstrumentAndSearchFromMatchesQuery =
    browsesql::SqlChildrenFromMatches(browsesql::KHotSwapInstrument);
inline constexpr TSqlStatement KAllChildrenHotSwapChainInRackAndSearchFromMatchesQuery =
    browsesql::SqlChildrenFromMatches(browsesql::KHotSwapChainInRack);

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
