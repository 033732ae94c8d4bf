// The installation record: its class, the variant table and the once-per-process load.
#include "documents/installation.h"

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/log.h"
#include "documents/classdata.h"
#include "documents/document.h"
#include "environment/directory.h"
#include "environment/file.h"

namespace kestrix {

TClassData AInstallationConfigData::sClassData("AInstallationConfigData", &ACompound::sClassData,
                                               &SMakeCompound<AInstallationConfigData>,
                                               &AInstallationConfigData::SInitClass);

namespace {

constexpr char KFileName[] = "Installation.cfg";
// The channel of the record's description.
constexpr char KLogChannel[] = "Installation";
// Indexes into KInstallationVariants: 3 is "Medra", 6 is "Beta". Reordering the table changes what
// both constants select.
constexpr int32_t KDefaultVariant = 3;
constexpr int32_t KBetaVariant = 6;

// Whether the first load of the process has logged.
bool gLogged = false;

// A static inside a function is built on the first call, so the cache does not depend on the order
// in which static objects of different files are initialised.
TPtr<AInstallationConfigData>& Cache() {
  static TPtr<AInstallationConfigData> record;
  return record;
}

} // namespace

AInstallationConfigData::AInstallationConfigData()
    : mVariant(KInstallationVariants[KDefaultVariant]), mInstallTimeVersion("n/a") {
  BindMemberDescriptors();
  // Replaces the header's initial 0, for which GetInstallationMediumName has no text.
  mInstallationMedium = KMediumDownload;
}

void AInstallationConfigData::SInitClass() {
  // The type given with each offset must match the field found there: the two texts are registered
  // as strings, the medium as an int. A new field needs its own entry here.
  sClassData.AddMember(-1, 0, MemberOffsetOf(&AInstallationConfigData::mVariant),
                       TString("mVariant"), TString(), TClassId::SString(), KTypeCodeRegistered, 0);
  sClassData.AddMember(-1, 0, MemberOffsetOf(&AInstallationConfigData::mInstallationMedium),
                       TString("mInstallationMedium"), TString(), TClassId::SInt(),
                       KTypeCodeRegistered, 0);
  sClassData.AddMember(-1, 0, MemberOffsetOf(&AInstallationConfigData::mInstallTimeVersion),
                       TString("mInstallTimeVersion"), TString(), TClassId::SString(),
                       KTypeCodeRegistered, 0);
}

TPtr<AInstallationConfigData> AInstallationConfigData::SGet() {
  TPtr<AInstallationConfigData>& cache = Cache();
  // SLoad may return null, and the "Unknown" record then fills the cache. The cache is therefore
  // set after the first completed call, and later calls do not touch the file again.
  if (!cache) {
    TPtr<AInstallationConfigData> loaded = SLoad();
    cache = loaded ? loaded : SMakeRecord(TString(KInstallationVariants[0]));
  }
  return cache;
}

TPtr<AInstallationConfigData> AInstallationConfigData::SLoad() {
  // The record is asked for on roads that never initialise the document classes; without their
  // members a valid file would read as the defaults.
  TClassData::SInitAllClasses();
  // Stays null when the file is missing or its reading throws a TException; that null is what
  // selects the default further down.
  TPtr<AInstallationConfigData> record;
  {
    TPtr<AFile> file(AFile::SCreate());
    file->SetFileDesc(TFileDesc(TDirectory::SExecutableDirectory(), TString(KFileName)));
    if (file->Exists()) {
      try {
        file->Open(AStreamDevice::KRead);
        record = SRead(file.Get());
      } catch (const TException& error) {
        // A damaged or foreign record is replaced by the default below; the log says why.
        ALogBase::SCurrentLog().Log(KLogChannel,
                                    TString(KFileName) + " not read: " + error.GetMessage());
      }
      // Placed after the catch so that it runs both after a successful read and after a caught
      // failure.
      file->Close();
    }
  }
  if (!record) {
    // Kind 3, for example, gives a "Beta" record. Kind 0 or 6 asks for "Unknown", which
    // SCreateForVariant refuses, so the result stays null and SGet supplies the record.
    const int32_t kind = TAppInfo::SReleaseKind();
    const bool released = kind >= 1 && kind <= 5;
    record = SCreateForVariant(TString(KInstallationVariants[released ? KBetaVariant : 0]));
  }
  // The flag is separate from the cache, so direct calls of SLoad do not repeat the log line
  // either.
  if (!gLogged) {
    gLogged = true;
    // The "Unknown" record made here is for the log text only; the caller still receives null.
    const TPtr<AInstallationConfigData> shown =
        record ? record : SMakeRecord(TString(KInstallationVariants[0]));
    ALogBase::SCurrentLog().Log(KLogChannel, shown->GetDescription());
  }
  return record;
}

TPtr<AInstallationConfigData> AInstallationConfigData::SRead(AStreamDevice* device) {
  // The class id goes to the reader, and the downcast below relies on the result being of that
  // class.
  TPtr<ACompound> read = SReadDocument(device, sClassData.GetClassId(), false, nullptr);
  return TPtr<AInstallationConfigData>(static_cast<AInstallationConfigData*>(read.Get()));
}

TPtr<AInstallationConfigData> AInstallationConfigData::SCreateForVariant(const TString& name) {
  // Code 0 means both "Unknown" and a name outside the table, so this one test turns away both.
  if (SVariantCode(name) == 0) {
    return nullptr;
  }
  return SMakeRecord(name);
}

// Does not check the name, which lets SGet and SLoad build the "Unknown" record that
// SCreateForVariant will not make.
TPtr<AInstallationConfigData> AInstallationConfigData::SMakeRecord(const TString& variant) {
  TPtr<ACompound> made = SMakeCompound<AInstallationConfigData>();
  auto* const record = static_cast<AInstallationConfigData*>(made.Get());
  record->mVariant = variant;
  return TPtr<AInstallationConfigData>(record);
}

TString AInstallationConfigData::GetInstallationMediumName() const {
  switch (mInstallationMedium) {
  case KMediumDownload:
    return TString("Download");
  case KMediumDvd:
    return TString("DVD");
  default:
    return TString();
  }
}

TString AInstallationConfigData::GetDescription() const {
  // Shows the stored name as it is, even one outside the table, where GetVariantName would say
  // "Unknown". A default beta record gives "[Variant=Beta, InstallationMedium=Download]".
  return TString("[Variant=") + mVariant + ", InstallationMedium=" + GetInstallationMediumName() +
         "]";
}

TString AInstallationConfigData::SVariantName(int32_t code) {
  // Both bounds are needed, since the code is used directly as an index below.
  if (code < 0 || code >= KInstallationVariantCount) {
    return TString("Out of range variant code");
  }
  return TString(KInstallationVariants[code]);
}

// "Tolma" gives 4, while "tolma" gives 0 because case matters. As 0 is also the index of
// "Unknown", a caller cannot tell that name from an absent one.
int32_t AInstallationConfigData::SVariantCode(const TString& name) {
  for (int32_t code = 0; code < KInstallationVariantCount; ++code) {
    if (name == TString(KInstallationVariants[code])) {
      return code;
    }
  }
  return 0;
}

} // namespace kestrix
