// Random search texts and hot-swap filters through the content browser's queries on the shared
// label library (built once per process, in memory). The input: a filter mode, a device type, a
// 128-bit file-type set for the filter and one for the caller, an operation and a folder, then the
// search text as UTF-16 units (lone surrogates included). Whatever the text, a query either
// answers or throws the database exception (a malformed full-text query), and both masks are as
// before afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/exception.h"
#include "database/database.h"
#include "fuzz/fuzzsupport.h"
#include "library/filedatabase.h"
#include "tests/library/labellibrary.h"

namespace {

using namespace kestrix;

struct TFuzzLibrary {
  TPtr<TFileDatabase> db;
  std::vector<int32_t> folders;
};

TFuzzLibrary& Library() {
  static TFuzzLibrary library = [] {
    TFuzzLibrary made;
    made.db = new TFileDatabase(true, false);
    made.db->OpenInMemory();
    test::LabelLibrary builder(*made.db);
    TDbTransactionScope scope(made.db.Get());
    test::BuildLabelLibrary(builder);
    scope.Commit();
    for (const char* path : {"Core Library", "User Library", "Packs", "Temp", "Gone",
                             "User Library/Vur/Poly Drone.kmxd"})
      made.folders.push_back(builder.Id(path));
    made.folders.push_back(0);
    made.folders.push_back(-1);
    return made;
  }();
  return library;
}

TFileTypeSet ReadSet(const uint8_t* bytes) {
  TFileTypeSet set;
  std::memcpy(&set.low, bytes, 8);
  std::memcpy(&set.high, bytes + 8, 8);
  return set;
}

// Runs the operation; any exception but the database's escapes to the fuzzer as a finding.
void Run(TFileDatabase& db, int32_t operation, int32_t folder, const TString& text,
         const TDeviceTypeFilter& filter, TFileTypeSet fileTypes) {
  switch (operation) {
  case 0:
    db.GetMatchFilesComponent().GetChildren(folder, text, filter, fileTypes);
    break;
  case 1:
    db.GetMatchFilesComponent().GetChildrenExceptEmptyFolders(folder, text, filter, fileTypes);
    break;
  case 2:
    db.GetMatchFilesComponent().GetPackChildren(text, filter, fileTypes);
    break;
  case 3:
    db.GetMatchFilesComponent().SelfOrAncestorMatchesSearch(folder, folder, text);
    break;
  case 4:
    db.GetDrumsComponent().FindVirtualFolders(text, filter);
    break;
  case 5:
    db.GetDrumsComponent().DoVirtualFoldersExist(text, filter);
    break;
  case 6:
    db.GetDrumsComponent().FindFilesInVirtualFolder(TString("Kits"), text, filter);
    break;
  case 7:
    db.GetM4KComponent().CountM4KTagFolders(text, filter);
    break;
  case 8:
    db.GetAllResultsComponent().GetAllResults(text, filter, fileTypes);
    break;
  default:
    db.GetM4KComponent().GetM4KDevicesOrPatches(TString("Vur Instrument"), text, folder % 2 == 0);
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 36;
  if (size < kHeader)
    return 0;
  fuzz::SilenceLog();
  const TExceptionModeScope silent(KExceptionLogNothing);
  TFuzzLibrary& library = Library();
  TFileDatabase& db = *library.db;
  static const char* const deviceTypes[] = {
      "", "Instrument", "Audio Effect", "Midi Effect", "Zorododiru Vuru", "Beat Bank"};
  const TDeviceTypeFilter filter(static_cast<int32_t>(data[0] % 6) - 1,
                                 TString(deviceTypes[data[1] % 6]), ReadSet(data + 2));
  const TFileTypeSet fileTypes = ReadSet(data + 18);
  const int32_t operation = data[34] % 10;
  const int32_t folder = library.folders[data[35] % library.folders.size()];
  std::u16string text((size - kHeader) / 2, u' ');
  std::memcpy(text.data(), data + kHeader, text.size() * 2);
  const TString pattern = TString::FromWideN(text.data(), static_cast<int32_t>(text.size()));

  const TFileTypeSet current = ReadSet(data + 18);
  const TFileTypeSet browserDefault = ReadSet(data + 2);
  db.GetCurrentMask() = current;
  db.GetBrowserDefaultMask() = browserDefault;
  try {
    Run(db, operation, folder, pattern, filter, fileTypes);
  } catch (const IDatabase::TDatabaseException&) {
  }
  if (!(db.GetCurrentMask() == current) || !(db.GetBrowserDefaultMask() == browserDefault))
    std::abort();
  return 0;
}
