// The browser's label queries on the shared label library: the fixture itself, the mask scope,
// and per query a table of (arguments, expected names).
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/exception.h"
#include "library/filedbmaskscope.h"
#include "tests/library/labelfixture.h"

namespace kestrix::test {
namespace {

using LabelsTest = LabelLibraryTest;

TEST_F(LabelsTest, TheLibraryHoldsPlacesOfEveryKindAndTheUnavailablePlace) {
  EXPECT_EQ(Rows("SELECT f.name, p.folder_kind FROM places p JOIN files f USING (file_id) "
                 "ORDER BY p.folder_kind, f.name"),
            (TRows{{"Core Library", "0"},
                   {"User Library", "1"},
                   {"User Folder A", "2"},
                   {"User Folder B", "2"},
                   {"Temp", "3"},
                   {"Packs", "4"},
                   {"Factory", "5"},
                   {"Drum Pack", "6"},
                   {"Extra", "6"}}));
  EXPECT_EQ(Number("SELECT file_id FROM unavail_places"), library.Id("Gone"));
  EXPECT_EQ(db->GetPlaceId(library.Id("Core Library/Devices/Instruments/Operator")),
            library.Id("Core Library"));
  EXPECT_EQ(db->GetFileTypeIndex(library.Id("Core Library/Devices/Instruments/Beat Bank")),
            KDeviceFolderFileType);
  EXPECT_EQ(db->GetFileFlags(library.Id("Core Library/Presets/Operator/Bass/Hidden Bass.kdv")), 0);
  EXPECT_EQ(db->GetFileFlags(library.Id("Core Library/Presets/Operator/Bass/Unlisted Bass.kdv")),
            1);
  EXPECT_EQ(Rows("SELECT v.group_id, v.name, p.name FROM vfolders v JOIN vfolder_patterns p "
                 "USING (vfolder_id) ORDER BY 1, 2, 3"),
            (TRows{{"1", "Bass", "Bass"},
                   {"1", "Pads", "Pad"},
                   {"1", "Pads", "Pads"},
                   {"2", "Hit Kits", "Kits"},
                   {"3", "Kits", "Kits"}}));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files f JOIN metadata m USING (file_id) JOIN "
                   "metadata_keys k ON k.id = m.key_id WHERE k.name = 'device-folder'"),
            7);
  EXPECT_FALSE(TracedSql().empty());
}

TEST_F(LabelsTest, TheMaskScopeRestoresBothMasksAlsoWhenAStatementThrows) {
  const TFileTypeSet current = TFileTypeSet::SOf({1, 2});
  const TFileTypeSet browserDefault = TFileTypeSet::SOf({3});
  db->GetCurrentMask() = current;
  db->GetBrowserDefaultMask() = browserDefault;
  try {
    TFileDbMaskScope masks(*db, KPresetFileTypes);
    EXPECT_EQ(db->GetCurrentMask(), KPresetFileTypes);
    db->GetBrowserDefaultMask() = KAllFileTypes;
    db->Execute("SELECT * FROM no_such_table");
    FAIL() << "no exception";
  } catch (const TException&) {
  }
  EXPECT_EQ(db->GetCurrentMask(), current);
  EXPECT_EQ(db->GetBrowserDefaultMask(), browserDefault);
  {
    TFileDbMaskScope masks(*db);
    EXPECT_EQ(db->GetCurrentMask(), current);
    db->GetCurrentMask() = KAllFileTypes;
  }
  EXPECT_EQ(db->GetCurrentMask(), current);
}

} // namespace
} // namespace kestrix::test
