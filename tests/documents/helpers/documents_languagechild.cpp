// Child process of the language tests: installs the updater's identity and environment (HOME and
// the XDG folders come from the test), sets the options given as "-Name" or "-Name=value", then
//   current        prints the current language
//   save CODE      saves CODE as the user's language, then prints the current language
#include <cstdio>
#include <cstring>
#include <string>

#include "core/appinfo.h"
#include "core/options.h"
#include "core/string.h"
#include "documents/language.h"
#include "environment/pcappenv.h"

using namespace kestrix;

int main(int argc, char** argv) {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  int argument = 1;
  for (; argument < argc && argv[argument][0] == '-'; ++argument) {
    const std::string option(argv[argument] + 1);
    const size_t equals = option.find('=');
    if (equals == std::string::npos) {
      TOptionRegistry::SSetOption(TOption(option.c_str()));
    } else {
      TOptionRegistry::SSetOption(
          TOption(option.substr(0, equals).c_str(), option.substr(equals + 1).c_str()));
    }
  }
  if (argument + 2 == argc && std::strcmp(argv[argument], "save") == 0) {
    const TString current = ALanguageHelper::SGetCurrentLanguage();
    ALanguageHelper::SSaveLanguage(TString::FromUtf8(argv[argument + 1]));
    std::printf("%s %s\n", current.ToUtf8StdString().c_str(),
                ALanguageHelper::SGetCurrentLanguage().ToUtf8StdString().c_str());
    return 0;
  }
  if (argument + 1 == argc && std::strcmp(argv[argument], "current") == 0) {
    std::printf("%s\n", ALanguageHelper::SGetCurrentLanguage().ToUtf8StdString().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: documents_languagechild [-OPTION[=VALUE]...] current | save CODE\n");
  return 2;
}
