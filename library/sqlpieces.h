// The named pieces the browser's statements are composed of (database/statementtext.h): the place
// kinds the statements select by and their sets, the file row, and the tests "below a place",
// "below a library place" and "in a library place". A rule that many statements share is written
// here once; each statement is still one whole text.
//
//   inline constexpr TSqlStatement KVisibleLibraryFilesQuery = SqlStatement(
//       "SELECT ", SqlFileRow("f"), " FROM files AS f WHERE f.flags & 1 = 1 AND
//       ", SqlInLibraryPlace("f", "pa", "lp"));
//
// The aliases a piece takes are those of the statement it stands in. Constants; any thread.
#pragma once

#include <cstdint>

#include "database/statementtext.h"

namespace kestrix {

// Place kinds: the numbers the caller of `TFileDatabase::SetLibraryFolders` gives each library
// folder. The statements select places by them; what each kind is for follows from the sets below.
// The stock library: the built-in devices and packs, read-only.
inline constexpr int32_t KStockLibraryPlaceKind = 0;
// The user library: the user's own files; presets in its "Defaults" folder are the devices' own.
inline constexpr int32_t KUserLibraryPlaceKind = 1;
// A user folder outside the library, listed apart.
inline constexpr int32_t KUserFolderPlaceKind = 2;
// Read-only, and left out of all results.
inline constexpr int32_t KOutsideAllResultsPlaceKind = 3;
// A further user library, whose "Defaults" folder counts as the user library's does.
inline constexpr int32_t KAdditionalUserLibraryPlaceKind = 4;
// The user's content without defaults of its own.
inline constexpr int32_t KUserContentPlaceKind = 5;
// Installed packs: the user's, read-only, holding packs as the stock library does.
inline constexpr int32_t KInstalledPacksPlaceKind = 6;
// The kind the view `used_places` gives a place that is currently unavailable.
inline constexpr int32_t KUnavailablePlaceKind = 9;

inline constexpr auto KStockLibraryPlace = SqlNumber<KStockLibraryPlaceKind>();
inline constexpr auto KUserLibraryPlace = SqlNumber<KUserLibraryPlaceKind>();
inline constexpr auto KUserFolderPlace = SqlNumber<KUserFolderPlaceKind>();
inline constexpr auto KOutsideAllResultsPlace = SqlNumber<KOutsideAllResultsPlaceKind>();
inline constexpr auto KAdditionalUserLibraryPlace = SqlNumber<KAdditionalUserLibraryPlaceKind>();
inline constexpr auto KUserContentPlace = SqlNumber<KUserContentPlaceKind>();
inline constexpr auto KInstalledPacksPlace = SqlNumber<KInstalledPacksPlaceKind>();
inline constexpr auto KUnavailablePlace = SqlNumber<KUnavailablePlaceKind>();

// The kinds, as SQL lists, of the places that make up the library; that hold the user's own files;
// that hold packs; whose "Defaults" folder holds the devices' own presets; and that are read-only.
inline constexpr auto KLibraryPlaceKinds =
    SqlText("(", KStockLibraryPlace, ", ", KInstalledPacksPlace, ", ", KUserLibraryPlace, ", ",
            KAdditionalUserLibraryPlace, ", ", KUserContentPlace, ")");
inline constexpr auto KUserPlaceKinds =
    SqlText("(", KUserLibraryPlace, ", ", KAdditionalUserLibraryPlace, ", ", KUserContentPlace,
            ", ", KInstalledPacksPlace, ")");
inline constexpr auto KPackPlaceKinds =
    SqlText("(", KStockLibraryPlace, ", ", KInstalledPacksPlace, ")");
inline constexpr auto KDefaultsPlaceKinds =
    SqlText("(", KUserLibraryPlace, ", ", KAdditionalUserLibraryPlace, ")");
inline constexpr auto KReadOnlyPlaceKinds = SqlText(
    "(", KStockLibraryPlace, ", ", KInstalledPacksPlace, ", ", KOutsideAllResultsPlace, ")");
// Kind tests: in the library, and the stock library.
inline constexpr auto KInLibraryKinds = SqlText("IN ", KLibraryPlaceKinds);
inline constexpr auto KIsStockLibrary = SqlText("= ", KStockLibraryPlace);

// The seven columns every file-returning statement selects, of the file row `file`, in the order
// `SQueryToFileDataVector` reads them.
template <size_t N> constexpr auto SqlFileRow(const char (&file)[N]) {
  return SqlText(file, ".name, ", file, ".file_id, ", file, ".mod_date, ", file, ".file_size, ",
                 file, ".file_type, ", file, ".use_count, ", file, ".place_id");
}

// Whether the file whose id is `fileId` (a column, a literal or a piece) lies below a place whose
// kind passes `kindTest` (such as `KInLibraryKinds`): one of its ancestors, through `ancestors`
// aliased `ancestor`, is such a place, aliased `place`.
template <typename FileId, size_t A, size_t P, typename KindTest>
constexpr auto SqlBelowPlace(const FileId& fileId, const char (&ancestor)[A],
                             const char (&place)[P], const KindTest& kindTest) {
  return SqlText("EXISTS (SELECT 1 FROM ancestors AS ", ancestor, " JOIN places AS ", place, " ON ",
                 place, ".file_id = ", ancestor, ".ancestor_id WHERE ", ancestor,
                 ".file_id = ", fileId, " AND ", place, ".folder_kind ", kindTest, ")");
}

// Whether the file whose id is `fileId` lies below a library place.
template <typename FileId, size_t A, size_t P>
constexpr auto SqlBelowLibraryPlace(const FileId& fileId, const char (&ancestor)[A],
                                    const char (&place)[P]) {
  return SqlBelowPlace(fileId, ancestor, place, KInLibraryKinds);
}

// Whether the place whose id is `placeId` is a place of the kinds (an SQL list) or lies below one.
template <typename PlaceId, typename Kinds, size_t A, size_t P>
constexpr auto SqlIsOrBelowPlaceOf(const PlaceId& placeId, const Kinds& kinds,
                                   const char (&ancestor)[A], const char (&place)[P]) {
  return SqlText(placeId, " IN (SELECT file_id FROM places WHERE folder_kind IN ", kinds, ") OR ",
                 SqlBelowPlace(placeId, ancestor, place, SqlText("IN ", kinds)));
}

// Whether the file row `file` is in a library place: its place is a library place or lies below
// one.
template <size_t F, size_t A, size_t P>
constexpr auto SqlInLibraryPlace(const char (&file)[F], const char (&ancestor)[A],
                                 const char (&place)[P]) {
  return SqlText(
      "(", SqlIsOrBelowPlaceOf(SqlText(file, ".place_id"), KLibraryPlaceKinds, ancestor, place),
      ")");
}

// `text` when `kOn`, else nothing: the one difference between a statement and its search form.
template <bool kOn, typename Text> constexpr auto SqlIf(const Text& text) {
  if constexpr (kOn)
    return SqlText(text);
  else
    return TSqlText<1>();
}

// Whether the full-text row of `file` (a column prefix such as "f" or "+f") matches the search
// bound to `pattern`.
template <typename File, typename Pattern>
constexpr auto SqlSearchMatches(const File& file, const Pattern& pattern) {
  return SqlText(file, ".aggr_id IN (SELECT rowid FROM search_aggregation WHERE sys MATCH ",
                 pattern, ")");
}

} // namespace kestrix
