// Child process of the environment tests that need an installed layout. The test links it into
// <App>/Program/ beside <App>/Resources/, so that it finds that Resources folder as an installed
// program does; HOME and the XDG folders come from the test.
//   bundle                 as the main product "Kivo": prints the "Directories" lines of the first
//                          lookup, then "resources <path>", then "default <0|1>": whether the
//                          default resource manager finds "Misc/Kit.ico".
//   icon FOLDER NAME SUB   as the updater: gives FOLDER the icon NAME in its sub-folder SUB (may
//                          be empty) and prints "has-icon <0|1>".
#include <cstdio>
#include <cstring>
#include <string>

#include "core/appinfo.h"
#include "core/log.h"
#include "core/string.h"
#include "environment/bundle.h"
#include "environment/directory.h"
#include "environment/filetype.h"
#include "environment/pcappenv.h"
#include "environment/resourcemanager.h"

using namespace kestrix;

namespace {

// Prints the lines of channel "Directories" as they come.
class TDirectoriesPrinter final : public ALogBase {
public:
  using ALogBase::Log;

  void Flush() override {}
  void SuspendWriting(bool) override {}
  void SetTimestamps(bool) override {}
  void Log(const TString& channel, const TString& message) override {
    if (channel == "Directories")
      std::printf("%s\n", message.ToUtf8StdString().c_str());
  }
};

TString Text(const char* text) {
  return TString::FromUtf8(text);
}

int PrintBundle() {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Kivo", "1.0", "1.0", 1, 0));
  InitAppEnv();
  TDirectoriesPrinter printer;
  SetInstalledLogSink(&printer);
  TBundle::SGet(FourCharCode("pylb"), 1, false);
  SetInstalledLogSink(nullptr);
  std::printf("resources %s\n", TBundle::SGetResources().GetPathString().ToUtf8StdString().c_str());
  const bool found = AResourceManager::SGetDefault()->FileExists(Text("Misc/Kit.ico"));
  std::printf("default %d\n", found ? 1 : 0);
  return 0;
}

int GiveIcon(const char* folder, const char* name, const char* subFolder) {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  const TDirectory target(Text(folder));
  target.SetFolderIcon(Text(name), Text(subFolder));
  std::printf("has-icon %d\n", target.HasFolderIcon() ? 1 : 0);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "bundle") == 0)
    return PrintBundle();
  if (argc == 5 && std::strcmp(argv[1], "icon") == 0)
    return GiveIcon(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: environment_installed bundle | icon FOLDER NAME SUB\n");
  return 2;
}
