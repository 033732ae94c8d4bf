// The named pieces the browser's statements are composed of (database/statementtext.h): the place
// kinds the statements select by, the file row, and the tests "below a library place" and "in a
// library place". A rule that many statements share is written here once; each statement is still
// one whole text.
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
// folder. The statements select places by them.
inline constexpr int32_t KStockLibraryPlaceKind = 0;      // holds the built-in devices
inline constexpr int32_t KUserFolderPlaceKind = 2;        // a user folder
inline constexpr int32_t KOutsideAllResultsPlaceKind = 3; // left out of all results

inline constexpr auto KStockLibraryPlace = SqlNumber<KStockLibraryPlaceKind>();
inline constexpr auto KUserFolderPlace = SqlNumber<KUserFolderPlaceKind>();
inline constexpr auto KOutsideAllResultsPlace = SqlNumber<KOutsideAllResultsPlaceKind>();
// The kinds of the places that make up the library, and of the places that hold the user's own
// files, as SQL lists.
inline constexpr auto KLibraryPlaceKinds =
    SqlText("(", KStockLibraryPlace, ", ", SqlNumber<6>(), ", ", SqlNumber<1>(), ", ",
            SqlNumber<4>(), ", ", SqlNumber<5>(), ")");
inline constexpr auto KUserPlaceKinds = SqlText("(", SqlNumber<1>(), ", ", SqlNumber<4>(), ", ",
                                                SqlNumber<5>(), ", ", SqlNumber<6>(), ")");

// The seven columns every file-returning statement selects, of the file row `file`, in the order
// `SQueryToFileDataVector` reads them.
template <size_t N> constexpr auto SqlFileRow(const char (&file)[N]) {
  return SqlText(file, ".name, ", file, ".file_id, ", file, ".mod_date, ", file, ".file_size, ",
                 file, ".file_type, ", file, ".use_count, ", file, ".place_id");
}

// Whether the file whose id is `fileId` (a column, a literal or a piece) lies below a library
// place: one of its ancestors, through `ancestors` aliased `ancestor`, is a place, aliased `place`,
// of the library kinds.
template <typename FileId, size_t A, size_t P>
constexpr auto SqlBelowLibraryPlace(const FileId& fileId, const char (&ancestor)[A],
                                    const char (&place)[P]) {
  return SqlText("EXISTS (SELECT 1 FROM ancestors AS ", ancestor, " JOIN places AS ", place, " ON ",
                 place, ".file_id = ", ancestor, ".ancestor_id WHERE ", ancestor,
                 ".file_id = ", fileId, " AND ", place, ".folder_kind IN ", KLibraryPlaceKinds,
                 ")");
}

// Whether the file row `file` is in a library place: its place is one of the library kinds or lies
// below one.
template <size_t F, size_t A, size_t P>
constexpr auto SqlInLibraryPlace(const char (&file)[F], const char (&ancestor)[A],
                                 const char (&place)[P]) {
  return SqlText("(", file, ".place_id IN (SELECT file_id FROM places WHERE folder_kind IN ",
                 KLibraryPlaceKinds, ") OR ",
                 SqlBelowLibraryPlace(SqlText(file, ".place_id"), ancestor, place), ")");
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
