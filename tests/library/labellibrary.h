// The label queries' shared library, made through the file database's own operations.
// `LabelLibrary` is the builder (places, folders, files, virtual folders, unavailable places, each
// addressed by its path below the volume root "/"); `BuildLabelLibrary` fills in the content every
// label test (and the browser queries' fuzz target) shares.
//
// To grow the shared library, add lines to `BuildLabelLibrary` with names no other row uses: the
// label tests compare the names of what a query returns.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "environment/filetype.h"
#include "library/filedata.h"
#include "library/filedatabase.h"
#include "tests/library/pathrecords.h"

namespace kestrix::test {

// Text metadata: (key, value) pairs.
using LabelMetadata = std::vector<std::pair<const char*, const char*>>;
// Number metadata: (key, number) pairs.
using LabelNumbers = std::vector<std::pair<const char*, int32_t>>;

class LabelLibrary {
public:
  explicit LabelLibrary(TFileDatabase& db) : mDb(db) {}

  // The top-level folder "/name/", a place of the kind once `Finish` runs.
  int32_t Place(const std::string& name, int32_t kind) {
    const int32_t id = Folder(name);
    mPlaces.push_back({id, kind});
    return id;
  }
  // The folder at the '/'-separated path (its missing parents made as plain folders), of the
  // file-type row, with the metadata and the visibility bits (1 visible, 2 listed).
  int32_t Folder(const std::string& path, int32_t fileType = KFolderFileType,
                 const LabelMetadata& metadata = {}, int32_t flags = 3) {
    std::vector<TString> folders = Split(path);
    return Store(path, PathRecord(std::move(folders), TString(), fileType), metadata, flags);
  }
  // A device folder with its "device-type" and (when given) "device-folder".
  int32_t DeviceFolder(const std::string& path, const char* deviceType, const char* deviceClass,
                       int32_t flags = 3) {
    LabelMetadata metadata = {{"device-type", deviceType}};
    if (deviceClass != nullptr)
      metadata.push_back({"device-folder", deviceClass});
    return Folder(path, KDeviceFolderFileType, metadata, flags);
  }
  // The file at the path, of the type its name gives.
  int32_t File(const std::string& path, const LabelMetadata& metadata = {}, int32_t flags = 3,
               const LabelNumbers& numbers = {}) {
    std::vector<TString> folders = Split(path);
    const TString name = folders.back();
    folders.pop_back();
    return Store(path, PathRecord(std::move(folders), name, SFileTypeOfName(name)), metadata, flags,
                 numbers);
  }
  void VirtualFolder(const char* name, int32_t groupId, const std::vector<const char*>& patterns) {
    TVirtualFolderRecord folder{TString::FromUtf8(name), groupId, {}};
    for (const char* pattern : patterns)
      folder.patterns.push_back(TString::FromUtf8(pattern));
    mVirtualFolders.push_back(folder);
  }
  // A top-level folder recorded as a place that cannot be reached.
  void Unavailable(const std::string& name) {
    Folder(name);
    mUnavailable.push_back(TString::FromUtf8(("/" + name + "/").c_str()));
  }
  // Sets the places, the virtual folders and the unavailable places.
  void Finish() {
    mDb.SetLibraryFolders(mPlaces);
    mDb.SetVirtualFolders(mVirtualFolders);
    mDb.SetUnavailPlaces(mUnavailable);
  }

  // The id of the row stored at the path.
  int32_t Id(const std::string& path) const { return mIds.at(path); }

private:
  static std::vector<TString> Split(const std::string& path) {
    std::vector<TString> parts;
    size_t start = 0;
    for (size_t end = path.find('/'); end != std::string::npos; end = path.find('/', start)) {
      parts.push_back(TString::FromUtf8(path.substr(start, end - start).c_str()));
      start = end + 1;
    }
    parts.push_back(TString::FromUtf8(path.substr(start).c_str()));
    return parts;
  }
  int32_t Store(const std::string& path, const TFileDbPathRecord& record,
                const LabelMetadata& metadata, int32_t flags, const LabelNumbers& numbers = {}) {
    TPtr<TMetadataRec> values =
        metadata.empty() && numbers.empty() ? TPtr<TMetadataRec>() : Metadata(metadata, numbers);
    const int32_t id = mDb.StorePath(record, values.Get());
    if (flags != 3)
      mDb.SetVisibilityFlags(id, flags);
    mIds[path] = id;
    return id;
  }

  TFileDatabase& mDb;
  std::vector<TLibraryFolderEntry> mPlaces;
  std::vector<TVirtualFolderRecord> mVirtualFolders;
  std::vector<TString> mUnavailable;
  std::map<std::string, int32_t> mIds;
};

// The shared library. Places: "Core Library" (kind 0, the built-in devices), "User Library" (1),
// "User Folder A" and the empty "User Folder B" (2), "Temp" (3), "Packs" (4), "Factory" (5),
// "Extra" (6) and the unavailable "Gone". Virtual folders of group 1 ("Bass", "Pads") and group 3
// ("Kits"), and "Hit Kits" of group 2 with the same pattern. Names holding "Warm" are what
// searches find.
inline void BuildLabelLibrary(LabelLibrary& library) {
  library.Place("Core Library", 0);
  library.Place("User Library", 1);
  library.Place("User Folder A", 2);
  library.Place("User Folder B", 2);
  library.Place("Temp", 3);
  library.Place("Packs", 4);
  library.Place("Factory", 5);
  library.Place("Extra", 6);
  library.Unavailable("Gone");

  // Built-in devices: one of each listing rule.
  const std::string instruments = "Core Library/Devices/Instruments/";
  library.DeviceFolder(instruments + "Operator", "Instrument", "OperatorDevice");
  library.DeviceFolder(instruments + "Beat Bank", "Instrument", "BeatGroupDevice");
  library.DeviceFolder(instruments + "Vurmo", "Instrument", "RaDeruvuZezererade");
  library.DeviceFolder(instruments + "Plain Synth", "Instrument", nullptr);
  library.DeviceFolder(instruments + "Hidden Synth", "Instrument", "HiddenDevice", 0);
  library.DeviceFolder("Core Library/Devices/Audio Effects/Reverb", "Audio Effect", "ReverbDevice");
  library.DeviceFolder("Core Library/Devices/Racks/Zorodo Rack", "Zorododiru Vuru",
                       "InstrumentGroupDevice");
  library.DeviceFolder("User Library/Devices/Stray Synth", "Instrument", "StrayDevice");

  // Presets of the built-in devices: "type" names the device.
  const LabelMetadata operatorSound = {
      {"type", "Operator"}, {"device-type", "Instrument"}, {"device-name", "Operator"}};
  library.File("Core Library/Presets/Operator/Bass/Warm Bass.kdv", operatorSound);
  library.File("Core Library/Presets/Operator/Pad/Soft Pad.kdg", operatorSound);
  library.File("Core Library/Presets/Operator/Operator/Init Tone.kdv", {{"type", "Operator"}});
  library.File("Core Library/Presets/Operator/Bass/Hidden Bass.kdv", operatorSound, 0);
  library.File("Core Library/Presets/Operator/Bass/Unlisted Bass.kdv", operatorSound, 1);
  library.File(
      "Core Library/Presets/Beat Bank/Bass/Kit Bass.kdg",
      {{"type", "Beat Bank"}, {"device-type", "Instrument"}, {"device-name", "Beat Bank"}});
  library.File("Core Library/Presets/Reverb/Hall/Big Hall.kdv",
               {{"type", "Reverb"}, {"device-type", "Audio Effect"}, {"device-name", "Reverb"}});
  library.File("Core Library/Samples/Warm Kick.wav");
  library.File("Core Library/Plugins/Synth One Warm.aupreset", {{"device-id", "plug-1"}});
  library.File("Core Library/Plugins/Synth Two.aupreset", {{"device-id", "plug-2"}});

  // The user's presets: kept by device name, loose, and below "Defaults" of each place kind.
  library.File("User Library/Presets/Operator/My Lead.kdv", {{"type", "Operator"}});
  library.File("User Library/Presets/Misc/Odd Warm.kdv", {{"type", "Operator"}});
  library.File("User Library/Defaults/Dyn/Default One.kdv", {{"type", "Operator"}});
  library.File("User Library/Samples/Warm Loop.wav");
  library.File("User Folder A/Warm Snare.wav");
  library.File("User Folder A/Room.kdv", {{"type", "Reverb"}, {"device-type", "Audio Effect"}});
  library.File("Temp/Temp Warm.wav");
  library.File("Packs/Defaults/Dyn/Default Four.kdv", {{"type", "Operator"}});
  library.File("Packs/Sounds/Bass/Pack Bass.kdv", {{"type", "Operator"}});
  library.File("Factory/Defaults/Dyn/Default Five.kdv", {{"type", "Operator"}});
  library.File("Extra/Stuff/Six Warm.kdv", {{"type", "Operator"}});
  library.File("Gone/Lost Warm.kdv", {{"type", "Operator"}});

  // Drums: group-3 pattern folders "Kits" in library places (one in the pack place "Drum Pack"
  // nested in "Packs", so two library places lie above its file) and in "Temp", beside sounds of
  // other types, an empty folder and an empty device folder.
  library.Place("Packs/Drum Pack", 6);
  library.File("Core Library/Drums/Kits/Deep Kick.wav");
  library.File("Core Library/Drums/Kits/Kick Loop.rx2");
  library.File("Core Library/Drums/Kits/Kit Rack.kdg", {{"device-name", "Zorododiru Vuru"}});
  library.File("Core Library/Drums/Kits/Kit Synth.kdv", {{"device-type", "Instrument"}});
  library.File("Core Library/Drums/Kits/Kit Notes.txt");
  library.File("Core Library/Drums/Toms/Low Tom.aif");
  library.File("Core Library/Drums/Drum Loop.wav");
  library.File("Core Library/Drums/Drum Roll.aif");
  library.Folder("Core Library/Drums/Empty Kit");
  library.DeviceFolder("Core Library/Drums/Kit Device", "Drum Kit", nullptr);
  library.File("Packs/Drum Pack/Kits/Pack Kick.wav");
  library.File("Temp/Kits/Temp Kick.wav");

  // Vur patches of the three kinds, and presets naming a patch through "patch-file".
  const int32_t drone =
      library.File("User Library/Vur/Poly Drone.kmxd", {{"device-name", "Vur Instrument"}});
  library.File("User Library/Vur/Bass Crusher.kmxd", {{"device-name", "Vur Audio Effect"}});
  const int32_t echo =
      library.File("User Library/Vur/Note Echo.kmxd", {{"device-name", "Vur MIDI Effect"}});
  library.File("User Library/Presets/Dusty Tape.kdv", {{"patch-name", "Poly Drone"}}, 3,
               {{"patch-file", drone}});
  library.File("User Library/Presets/Nameless.kdv", {}, 3, {{"patch-file", echo}});

  library.VirtualFolder("Bass", 1, {"Bass"});
  library.VirtualFolder("Pads", 1, {"Pad", "Pads"});
  library.VirtualFolder("Kits", 3, {"Kits"});
  library.VirtualFolder("Hit Kits", 2, {"Kits"});
  library.Finish();
}

// The names of the rows, sorted, for comparing results whatever their order.
inline std::vector<std::string> SortedNames(const std::vector<TFileData>& files) {
  std::vector<std::string> names;
  for (const TFileData& file : files)
    names.push_back(file.name.ToUtf8StdString());
  std::sort(names.begin(), names.end());
  return names;
}
inline std::vector<std::string> SortedNames(const std::vector<TString>& texts) {
  std::vector<std::string> names;
  for (const TString& text : texts)
    names.push_back(text.ToUtf8StdString());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace kestrix::test
