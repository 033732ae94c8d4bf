// Child process of the document tests that need a program of their own: the test links it into
// <App>/Program/ beside <App>/Resources/, so that it finds that Resources folder (and the
// installation record beside itself) as an installed program does; HOME and the XDG folders come
// from the test. The installation record's class is the schema's only class.
//   installation KIND [bare] as the updater of release kind KIND: asks for the installation
//                            record twice and prints each log line of channel "Installation"
//                            ("log <message>"), the record's getters, "same <0|1>" and the
//                            support link ("link <url>"), which carries the record's fields;
//                            "bare" leaves the classes uninitialised, as the updater's road does.
//   schemacheck MODE LOGS OUT  runs the schema check at start-up with the file log "Log.txt" in
//                            LOGS (MODE "batch" sets the option BatchMode, "fatal" does not and
//                            prints "box <title>" for each message box), then saves a record as
//                            an XML document to OUT and prints "saved".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "core/threadkind.h"
#include "documents/classdata.h"
#include "documents/document.h"
#include "documents/installation.h"
#include "documents/schemacheck.h"
#include "documents/weblinks.h"
#include "environment/file.h"
#include "environment/pcappenv.h"
#include "services/filelog.h"

using namespace kestrix;

namespace {

// Prints the lines of channel "Installation" as they come.
class TInstallationPrinter final : public ALogBase {
public:
  using ALogBase::Log;

  void Flush() override {}
  void SuspendWriting(bool) override {}
  void SetTimestamps(bool) override {}
  void Log(const TString& channel, const TString& message) override {
    if (channel == "Installation") {
      std::printf("log %s\n", message.ToUtf8StdString().c_str());
    }
  }
};

void Print(const char* name, const TString& value) {
  std::printf("%s %s\n", name, value.ToUtf8StdString().c_str());
}

void SetUp(int32_t releaseKind, bool initClasses = true) {
  // The main thread of a program, which writes the log.
  SetCurrentThreadKind(KGui);
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", releaseKind, 0));
  InitAppEnv();
  AInstallationConfigData::sClassData.MarkInSchema();
  if (initClasses) {
    TClassData::SInitAllClasses();
  }
}

int PrintInstallation(int32_t releaseKind, bool initClasses) {
  SetUp(releaseKind, initClasses);
  TInstallationPrinter printer;
  SetInstalledLogSink(&printer);
  const TPtr<AInstallationConfigData> record = AInstallationConfigData::SGet();
  const TPtr<AInstallationConfigData> again = AInstallationConfigData::SGet();
  SetInstalledLogSink(nullptr);
  std::printf("code %d\n", record->GetVariantCode());
  Print("variant", record->GetVariantName());
  Print("medium", record->GetInstallationMediumName());
  Print("version", record->GetInstallTimeVersion());
  Print("description", record->GetDescription());
  std::printf("same %d\n", record.Get() == again.Get() ? 1 : 0);
  Print("link", AWebLinks::SGetSupportLink(false));
  return 0;
}

int32_t PrintBox(int32_t, const TString& title, const TString&, const char*, int32_t, bool) {
  Print("box", title);
  std::fflush(stdout);
  return 0;
}

int CheckSchema(bool batch, const char* logs, const char* out) {
  SetUp(1);
  TOptionRegistry::SSetOption(TOption("LogFilesDir", logs));
  if (batch) {
    TOptionRegistry::SSetOption(TOption("BatchMode"));
  }
  SetMessageBoxCallback(&PrintBox);
  InitLog(true);
  ASchema::SCheckAtStart();
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(TFileDesc::SFromPath(TString::FromUtf8(out)));
  file->Open(AStreamDevice::KWrite);
  AInstallationConfigData::SCreateForVariant(TString("Vela"))
      ->Write(file.Get(), KStreamTypeXml, 0, 0, false);
  file->Close();
  std::printf("saved\n");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "installation") == 0) {
    return PrintInstallation(std::atoi(argv[2]), argc == 3 || std::strcmp(argv[3], "bare") != 0);
  }
  if (argc == 5 && std::strcmp(argv[1], "schemacheck") == 0) {
    return CheckSchema(std::strcmp(argv[2], "batch") == 0, argv[3], argv[4]);
  }
  std::fprintf(stderr,
               "usage: documents_probe installation KIND [bare] | schemacheck MODE LOGS OUT\n");
  return 2;
}
