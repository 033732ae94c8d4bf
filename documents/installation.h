// AInstallationConfigData: the installation record, which variant (edition) of the application is
// installed and from which medium.
//
// The record is the document "Installation.cfg" in the executable's folder, in any document form
// (binary, text, XML, gzip). The system only reads it: once per process, on the first SGet, it is
// loaded through the document reader; when the file is missing or cannot be read, a default record
// stands in ("Beta" for release kinds 1 to 5, "Unknown" otherwise). The first load logs the
// record's description on channel "Installation".
//
//   const AInstallationConfigData& record = *AInstallationConfigData::SGet();
//   record.GetVariantName();                 // "Medra"
//   record.GetInstallationMediumName();      // "Download"
//
// The cached record is process-wide, made on the first caller's thread and kept until the process
// ends; SGet takes no lock (the thread that starts the application asks first).
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/compound.h"

namespace kestrix {

class AStreamDevice;

// The variant names; a variant's code is its index.
inline constexpr const char* KInstallationVariants[] = {"Unknown", "Vela",  "Orvo", "Medra",
                                                        "Tolma",   "Trial", "Beta"};
inline constexpr int32_t KInstallationVariantCount = 7;

class AInstallationConfigData : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(AInstallationConfigData)

  // The installation media.
  enum EMedium : int32_t {
    KMediumDownload = 1,
    KMediumDvd = 2,
  };

  // Variant "Medra", install-time version "n/a", medium download.
  AInstallationConfigData();
  ~AInstallationConfigData() override = default;

  // The process-wide record: loaded on the first call; with no readable file and a release kind
  // outside 1 to 5, a record of variant "Unknown", medium download and version "n/a".
  static TPtr<AInstallationConfigData> SGet();
  // Reads "Installation.cfg" of the executable's folder: the record, or the default of the
  // release kind when the file is missing or unreadable ("Beta" for kinds 1 to 5, none
  // otherwise). The first load of the process logs the description.
  static TPtr<AInstallationConfigData> SLoad();
  // Reads a record document of any form from an open device; the reader's exceptions pass.
  static TPtr<AInstallationConfigData> SRead(AStreamDevice* device);
  // A new record of the variant (codes 1 to 6); none for "Unknown" or a name not in the table.
  static TPtr<AInstallationConfigData> SCreateForVariant(const TString& name);

  // The code of the stored variant; 0 when the name is not in the table.
  int32_t GetVariantCode() const { return SVariantCode(mVariant); }
  // The table name of the variant code ("Unknown" for a name outside the table).
  TString GetVariantName() const { return SVariantName(GetVariantCode()); }
  // "Download", "DVD", or empty for any other medium code.
  TString GetInstallationMediumName() const;
  TString GetInstallTimeVersion() const { return mInstallTimeVersion; }
  // "[Variant=<stored variant>, InstallationMedium=<medium name>]".
  TString GetDescription() const;

  // The table name of the code; "Out of range variant code" outside 0 to 6.
  static TString SVariantName(int32_t code);
  // The code of the name (ordinal comparison); 0 when absent.
  static int32_t SVariantCode(const TString& name);

private:
  static void SInitClass();
  // A new record with the constructor's defaults and the variant name.
  static TPtr<AInstallationConfigData> SMakeRecord(const TString& variant);

  TString mVariant;
  TString mInstallTimeVersion;
  int32_t mInstallationMedium = 0;
};

} // namespace kestrix
