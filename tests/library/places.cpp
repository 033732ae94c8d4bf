// Places and visibility of the file database: library folders with their levels and the place
// ids of the rows, unreachable places, place questions and the visible and listed bits.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/exception.h"
#include "environment/filetype.h"
#include "tests/library/filerowstest.h"

namespace kestrix::test {
namespace {

// Set before main runs, so the type look-up has to work before any fixture exists. The type is
// taken from the name; no such file is needed.
const int32_t kWave = SFileTypeOfName(TString("f.wav"));

class PlacesTest : public FileRowsTest {
protected:
  PlacesTest() {
    // Storing one path also makes the rows of its folders: "/", "lib", "inner" and "f.wav". The
    // ids of the two folders are then found by going up from the file.
    file = db->StorePath(PathRecord({TString("lib"), TString("inner")}, TString("f.wav"), kWave));
    inner = db->GetParentId(file);
    lib = db->GetParentId(inner);
  }
  std::string PlaceOf(int32_t id) {
    return std::to_string(
        Number("SELECT place_id FROM files WHERE file_id = " + std::to_string(id)));
  }
  int32_t file = 0;
  int32_t inner = 0;
  int32_t lib = 0;
};

TEST_F(PlacesTest, ANestedPlaceHasLevelOneAndIsNoRoot) {
  // The order of the list does not matter: "inner" comes first but lies below "lib", so it gets
  // level 1 and is left out of the returned roots. The entry with id 0 is dropped.
  const auto roots = db->SetLibraryFolders({{inner, 2}, {lib, 5}, {0, 1}});
  EXPECT_EQ(roots, (std::vector<TLibraryFolderEntry>{{lib, 5}}));
  EXPECT_EQ(Rows("SELECT file_id, folder_kind, level FROM places ORDER BY level"),
            (TRows{{std::to_string(lib), "5", "0"}, {std::to_string(inner), "2", "1"}}));
  // A row holds the nearest place above it, never itself: the file has "inner", "inner" has "lib",
  // and "lib" has 0 for none.
  EXPECT_EQ(PlaceOf(file), std::to_string(inner));
  EXPECT_EQ(PlaceOf(inner), std::to_string(lib));
  EXPECT_EQ(PlaceOf(lib), "0");
  EXPECT_EQ(db->GetPlaceId(file), inner);
  // An unknown id gives 0, the same answer as for a row outside all places.
  EXPECT_EQ(db->GetPlaceId(12345), 0);
  std::vector<int32_t> ancestors = db->GetPlaceAncestors(file);
  std::sort(ancestors.begin(), ancestors.end());
  EXPECT_EQ(ancestors, (std::vector<int32_t>{lib, inner}));
  EXPECT_TRUE(db->IsBelowLibraryRoots(file));
  // A root does not count as below itself.
  EXPECT_FALSE(db->IsBelowLibraryRoots(lib));
  // A row stored below a place later takes the nearest place at once.
  const int32_t later =
      db->StorePath(PathRecord({TString("lib"), TString("inner")}, TString("g.wav"), kWave));
  EXPECT_EQ(db->GetPlaceId(later), inner);
}

TEST_F(PlacesTest, AnEmptyListGivesTheRowsThePlaceOfTheRemovedFolder) {
  db->SetLibraryFolders({{inner, 2}, {lib, 5}});
  EXPECT_EQ(db->SetLibraryFolders({}), std::vector<TLibraryFolderEntry>());
  EXPECT_EQ(Number("SELECT COUNT(*) FROM places"), 0);
  // Rows of a removed place fall back to what lies above it; with both places gone that ends at 0
  // for all rows.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files WHERE place_id != 0"), 0);
}

TEST_F(PlacesTest, AnUnknownIdThrowsAndLeavesThePlaces) {
  db->SetLibraryFolders({{lib, 5}});
  const TRows before = Dump();
  try {
    // The valid entry stands before the unknown one, and "lib" is missing from the list. The equal
    // dump shows that neither the new place nor the removal was kept: the list is taken as a whole
    // or not at all.
    db->SetLibraryFolders({{inner, 2}, {99999, 1}});
    FAIL() << "no exception";
  } catch (const TException& exception) {
    EXPECT_EQ(exception.GetMessage(), "Unknown File Id");
  }
  EXPECT_EQ(Dump(), before);
}

TEST_F(PlacesTest, ARemovedPlaceWhoseRowIsGoneIsLoggedAndSkipped) {
  db->SetLibraryFolders({{inner, 2}, {lib, 5}});
  // Deleting between the two calls leaves a place whose file row is gone. The next call wants to
  // remove that place, cannot find the row, logs one line and carries on.
  db->DeleteTree(inner);
  db->SetLibraryFolders({{lib, 5}});
  const auto lines = mLog.MessagesOn("LibraryFolders");
  EXPECT_EQ(lines, std::vector<std::string>{"Could not update files for place_id " +
                                            std::to_string(inner)});
}

TEST_F(PlacesTest, UnavailablePlacesAreFoundBelowTheLongestTopLevelRow) {
  // A top-level row may have a whole path as its name. "/media/u/USB/Sounds" also begins with "/",
  // but it is found only by starting from this longer row.
  const int32_t usb = db->InsertFileInFolder(0, TString("/media/u/USB/"), nullptr, 0, 0, 0,
                                             KFolderFileType, {3, true});
  const int32_t sounds =
      db->InsertFileInFolder(usb, TString("Sounds"), nullptr, 0, 0, 0, KFolderFileType, {3, true});
  // Two of the six paths lead to rows, with or without a closing slash. Paths without a row, the
  // one with backslashes and the empty one are passed over without an error.
  db->SetUnavailPlaces({TString("/lib/inner/"), TString("/media/u/USB/Sounds"),
                        TString("/lib/missing/"), TString("/media/u/USB/Other/"),
                        TString("C:\\lib\\inner\\"), TString("")});
  EXPECT_EQ(Rows("SELECT file_id FROM unavail_places ORDER BY 1"),
            (TRows{{std::to_string(inner)}, {std::to_string(sounds)}}));
  // The new list replaces the earlier one, and two spellings of the same folder give one row.
  db->SetUnavailPlaces({TString("/lib//"), TString("/lib")});
  EXPECT_EQ(Rows("SELECT file_id FROM unavail_places"), TRows{{std::to_string(lib)}});
  db->SetLibraryFolders({{lib, 0}});
  // The folder appears twice: with its own kind 0 as a library folder and with kind 9 as an
  // unavailable place.
  EXPECT_EQ(Rows("SELECT file_id, folder_kind FROM used_places ORDER BY 1"),
            (TRows{{std::to_string(lib), "0"}, {std::to_string(lib), "9"}}));
}

TEST_F(PlacesTest, VisibilityBitsKeepBitThree) {
  // 11 is 8 + 2 + 1. Setting 0 on "inner" clears the two low bits there and below and leaves 8;
  // the folders above keep 11.
  db->Execute("UPDATE files SET flags = 11");
  db->SetVisibilityFlags(inner, 0);
  EXPECT_EQ(Rows("SELECT name, flags FROM files ORDER BY file_id"),
            (TRows{{"/", "11"}, {"lib", "11"}, {"inner", "8"}, {"f.wav", "8"}}));
  db->SetVisibilityFlags(0, 2);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files WHERE flags != 10"), 0);
  // Id 0 means all rows. Of 7 only the low two bits are taken, so the result is 8 + 3 = 11 and the
  // bit of value 4 is not stored.
  db->SetVisibilityFlags(0, 7);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files WHERE flags != 11"), 0);
}

TEST_F(PlacesTest, DeviceFoldersAndHiddenFoldersSetTheirBits) {
  db->Execute("UPDATE files SET flags = 11");
  const int32_t device = db->StorePath(PathRecord({TString("lib"), TString("dev")}, TString(), 68),
                                       Metadata({{"device-folder", "Drum Rack"}}).Get());
  const int32_t preset =
      db->StorePath(PathRecord({TString("lib"), TString("dev")}, TString("p.wav"), kWave));
  const int32_t other = db->StorePath(PathRecord({TString("lib"), TString("dev2")}, TString(), 68),
                                      Metadata({{"device-folder", "Other"}}).Get());
  db->SetVisibilityFlags(0, 8);
  // The listed device folder and the preset in it take 2, giving 8 + 2 = 10. A device folder that
  // is not listed gets both low bits, giving 11, and files outside device folders are left at 8.
  db->SetDeviceFolderVisibility({TString("Drum Rack")}, 2);
  EXPECT_EQ(Number("SELECT flags FROM files WHERE file_id = " + std::to_string(device)), 10);
  EXPECT_EQ(Number("SELECT flags FROM files WHERE file_id = " + std::to_string(preset)), 10);
  EXPECT_EQ(Number("SELECT flags FROM files WHERE file_id = " + std::to_string(other)), 11);
  EXPECT_EQ(Number("SELECT flags FROM files WHERE file_id = " + std::to_string(file)), 8);

  db->ReplaceMetadata(inner, *Metadata({}, {{"folder-hidden-in-browse", 1}}));
  db->SetVisibilityFlags(0, 1);
  db->HideUnbrowsableFolders();
  // In SQLite & binds tighter than =, unlike in C++, so this compares the two low bits with 2. The
  // hidden folder passes its state on to the file in it.
  EXPECT_EQ(Rows("SELECT name, flags FROM files WHERE flags & 3 = 2 ORDER BY file_id"),
            (TRows{{"inner", "10"}, {"f.wav", "10"}}));
}

TEST_F(PlacesTest, ReadOnlyPlacesAreKindsZeroSixAndThree) {
  const TFileDesc path(TDirectory(TString("/lib/inner/")), TString("f.wav"));
  for (const int32_t kind : {0, 1, 2, 3, 4, 5, 6}) {
    db->SetLibraryFolders({{lib, kind}});
    EXPECT_EQ(db->IsBelowReadOnlyLibraryRoots(path), kind == 0 || kind == 3 || kind == 6) << kind;
    // Unlike IsBelowLibraryRoots, this question counts the library folder itself as well.
    EXPECT_EQ(db->IsBelowReadOnlyLibraryRoots(TFileDesc(TDirectory(TString("/lib/")), TString())),
              kind == 0 || kind == 3 || kind == 6)
        << kind;
  }
  // The last kind set was 6, a read-only one, so the answer is false because of the path and not
  // because of the kind.
  EXPECT_FALSE(
      db->IsBelowReadOnlyLibraryRoots(TFileDesc(TDirectory(TString("/x/")), TString("y"))));
}

} // namespace
} // namespace kestrix::test
