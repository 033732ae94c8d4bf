// The usage-report log, its writer and lock file, the process-wide writer slots and the gate.
#include "services/usagereport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>
#include <string>

#include "core/digest.h"
#include "core/exception.h"
#include "core/options.h"
#include "core/registry.h"
#include "core/systeminfo.h"
#include "core/uuid.h"
#include "environment/filetype.h"

namespace kestrix {
namespace {

// Appends timestamped event lines to a log file that belongs to one process, and decides which
// writer gets them. WriteUsageReportLine passes a text on when reports are enabled and a writer is
// set; the writer puts the UTC time in front and appends the line. An AIpWriter takes its lock
// file first, then opens the log and writes the header; if the lock or the log cannot be had, it
// is left without a device and writes nothing. The writer slots and the switch share one static
// record. The remaining functions check event texts and keep the anonymous id in the registry.
struct TWriterSlots {
  // Not counted: the slot has to be cleared before its writer is destroyed, or
  // GetUsageReportWriter returns a dangling pointer.
  AIpWriterBase* primary = nullptr;
  TPtr<AIpWriterBase> defaultWriter;
  bool enabled = false;
};

// Released by the static destructors, so that a default writer nothing else holds deletes its
// lock file at exit.
TWriterSlots& Slots() {
  static TWriterSlots slots;
  return slots;
}

TString FromStd(const std::string& text) {
  return TString::FromUtf8StdString(text);
}

// Only the low byte counts: 0x100 gives "0", 0x101 gives "1".
TString Flag(int32_t value) {
  return TString((value & 0xFF) != 0 ? "1" : "0");
}

// The current UTC time in whole seconds, ISO 8601 extended form: "2016-09-30T14:25:07".
TString EventTime() {
  return FromStd(
      boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::universal_time()));
}

// Serves both to cut the fraction from a time and the extension from a file name; a text without a
// dot comes back whole.
TString TextBeforeFirstDot(const TString& text) {
  const int32_t dot = text.FindChar(u'.', true, 0);
  return dot < 0 ? text : text.Substring(0, dot);
}

const char16_t* const KAnonymousIdKey = u"Software\\Kestrix";
const char16_t* const KAnonymousIdValue = u"anonymous_id";

} // namespace

void AIpWriterBase::Write(const TString& eventText) {
  if (!mDevice) {
    return;
  }
  // A finished line reads "2016-09-30T14:25:07=browser_refresh_start".
  WriteLine(EventTime() + TString("=") + eventText);
}

TFileDesc AIpWriterBase::GetLogFile() {
  return mDevice ? mDevice->GetFileDesc() : TFileDesc();
}

void AIpWriterBase::Close() {
  if (!mDevice) {
    return;
  }
  // Moved out before closing, so the writer is already inert if Close throws, and the local
  // pointer drops its reference either way.
  const TPtr<AStreamDevice> device = std::move(mDevice);
  try {
    device->Close();
  } catch (const TException&) {
  }
}

// Needs a device: Write checks for one, and the AIpWriter constructor sets it before it calls
// WriteHeader.
void AIpWriterBase::WriteLine(const TString& line) {
  const char* lineEnd = nullptr;
  int32_t lineEndLength = 0;
  mDevice->GetLineEnd(lineEnd, lineEndLength);
  AppendWholeLine(*mDevice, line.ToUtf8StdString(), std::string_view(lineEnd, lineEndLength));
}

AIpWriterProps::ACommonProps::ACommonProps(
    const TBundle& folder, const boost::posix_time::ptime& time, const TString& version,
    const TString& installTimeVersion, const TString& installVariant, const TString& installMedium,
    const TString& commitId, const TString& anonymousId, const TString& language)
    : folder(folder), time(time), version(version), installTimeVersion(installTimeVersion),
      installVariant(installVariant), installMedium(installMedium), commitId(commitId),
      anonymousId(anonymousId), language(language) {}

AIpWriterProps::ASystemProps::ASystemProps(uint64_t physicalRam, uint64_t addressSpace,
                                           const TString& processorName, int32_t processorCores,
                                           int32_t sse2, const TString& graphicsDeviceName)
    : physicalRam(physicalRam), addressSpace(addressSpace), processorName(processorName),
      processorCores(processorCores), sse2(sse2), graphicsDeviceName(graphicsDeviceName) {}

AIpWriterProps::AProcessProps::AProcessProps(int32_t processId, int32_t wordSize,
                                             int32_t rewireSlaved)
    : processId(processId), wordSize(wordSize), rewireSlaved(rewireSlaved) {}

AIpWriter::TLocker::TLocker(const TFileDesc& lockFile) {
  TPtr<AFile> device = SNewFileDevicePtr();
  device->SetFileDesc(lockFile);
  device->SetFileType(SFileTypeIndex(FourCharCode("lock")));
  try {
    device->Open(AStreamDevice::KReadWrite);
  } catch (const TException&) {
    return;
  }
  // Set only once the file is open. A locker with a device but without the lock can therefore try
  // again through Lock(), while one that failed to open cannot.
  mDevice = device;
  mLocked = mDevice->Lock();
}

AIpWriter::TLocker::~TLocker() {
  if (!mDevice) {
    return;
  }
  // An exception leaving a destructor would end the process, so failures are dropped here; the
  // lock file may then stay behind.
  try {
    // Without the lock the file may be in use by another holder, so it is closed but not deleted.
    if (!mLocked) {
      mDevice->Close();
      return;
    }
    ReleaseLock();
    // The descriptor is fetched while the device is still open. Deleting comes after closing,
    // since Windows can refuse to delete an open file.
    const TFileDesc lockFile = mDevice->GetFileDesc();
    mDevice->Close();
    lockFile.Delete(false);
  } catch (const TException&) {
  }
}

bool AIpWriter::TLocker::Lock() {
  mLocked = mDevice && mDevice->Lock();
  return mLocked;
}

void AIpWriter::TLocker::ReleaseLock() {
  // After a caller gives the lock back, the destructor only closes the file and no longer deletes
  // it.
  mLocked = false;
  if (mDevice) {
    mDevice->ReleaseLock();
  }
}

AIpWriter::AIpWriter(const AIpWriterProps* props) {
  // Props that are not null need all three records set: they are dereferenced here and in
  // WriteHeader without a further check.
  if (props == nullptr || !props->common->folder.Exists()) {
    return;
  }
  const TString name = MakeUsageReportLogName(props->common->time, props->process->processId);
  const TDirectory folder = props->common->folder.GetDirectory();
  // The lock file lies beside the log: for "20160930T142501_4711.log" it is
  // "20160930T142501_4711.log.lock".
  mLocker = new TLocker(TFileDesc(folder, name + TString(".lock")));
  if (!mLocker->IsLocked()) {
    mLocker.Release();
    return;
  }
  TPtr<AFile> log = SNewFileDevicePtr();
  log->SetFileDesc(TFileDesc(folder, name));
  try {
    log->Open(AStreamDevice::KReadWrite);
  } catch (const TException&) {
    // The lock is held at this point, so dropping the locker also deletes the lock file that would
    // otherwise guard no log.
    mLocker.Release();
    return;
  }
  // Set only after the log has opened, which keeps a failed writer inert, and before the header,
  // which is written through it.
  mDevice = log.Get();
  WriteHeader(*props);
}

AIpWriter::~AIpWriter() {
  // The log is closed before the lock goes, so nobody else gets the lock while this writer has the
  // log open. Left to the implicit destruction the order would be reversed: mLocker belongs to the
  // derived class and dies before the base's mDevice.
  Close();
  mLocker.Release();
}

void AIpWriter::WriteHeader(const AIpWriterProps& props) {
  const AIpWriterProps::ACommonProps& common = *props.common;
  const AIpWriterProps::ASystemProps& system = *props.system;
  const AIpWriterProps::AProcessProps& process = *props.process;
  const struct {
    const char* key;
    TString value;
  } lines[] = {
      {"anonymous_id=", common.anonymousId},
      {"version=", common.version},
      {"install_time_version=", common.installTimeVersion},
      {"install_variant=", common.installVariant},
      {"install_medium=", common.installMedium},
      {"commit_id=", common.commitId},
      {"timestamp=", FromStd(boost::posix_time::to_iso_extended_string(common.time))},
      {"pid=", TString::FromInt(process.processId)},
      {"os=", TString::FromUtf8(GetOsDescription())},
      {"language=", common.language},
      {"ram_physical=", TString::FromUInt64(system.physicalRam)},
      {"ram_address_space=", TString::FromUInt64(system.addressSpace)},
      {"cpu_name=", system.processorName},
      {"cpu_cores=", TString::FromInt(system.processorCores)},
      {"cpu_sse2=", Flag(system.sse2)},
      {"graphics_device_name=", system.graphicsDeviceName},
      {"app_wordsize=", TString::FromInt(process.wordSize)},
      {"rewire_slaved=", Flag(process.rewireSlaved)},
  };
  // Header lines go out in table order and without the time that Write puts in front, for example
  // "pid=4711".
  for (const auto& line : lines) {
    WriteLine(TString(line.key) + line.value);
  }
}

TString MakeUsageReportLogName(const boost::posix_time::ptime& time, int32_t processId) {
  // Boost adds a fraction only when the time has one; cutting at the dot gives 14:25:01 and
  // 14:25:01.25 the same name.
  return TextBeforeFirstDot(FromStd(boost::posix_time::to_iso_string(time))) + TString("_") +
         TString::FromInt(processId) + TString(".log");
}

bool AreUsageReportsEnabled() {
  // Asked first, so SetUsageReportsEnabled(false) cannot switch reports off while the option is
  // present.
  if (TOptionRegistry::SGetOption("_EnableUsageReports")) {
    return true;
  }
  return Slots().enabled;
}

void SetUsageReportsEnabled(bool enabled) {
  Slots().enabled = enabled;
}

AIpWriterBase* GetUsageReportWriter() {
  const TWriterSlots& slots = Slots();
  // Only the pointer is tested: a primary writer that is inert still hides the default one, and
  // its lines are lost.
  return slots.primary != nullptr ? slots.primary : slots.defaultWriter.Get();
}

void SetPrimaryUsageReportWriter(AIpWriterBase* writer) {
  Slots().primary = writer;
}

void SetDefaultUsageReportWriter(AIpWriterBase* writer) {
  Slots().defaultWriter = writer;
}

TPtr<AIpWriterBase> CreateUsageReportWriter(const AIpWriterProps* props) {
  return TPtr<AIpWriterBase>(new AIpWriter(props));
}

void InstallUsageReportWriter(const AIpWriterProps* props) {
  // The new writer is complete, header included, before the old one is let go. The temporary TPtr
  // lives until the end of the statement and keeps the writer alive until the slot has counted it.
  SetDefaultUsageReportWriter(CreateUsageReportWriter(props).Get());
}

void WriteUsageReportLine(const TString& eventText) {
  // Asked for every line, so a change of the switch takes effect at once and needs no new writer.
  if (!AreUsageReportsEnabled()) {
    return;
  }
  if (AIpWriterBase* writer = GetUsageReportWriter()) {
    writer->Write(eventText);
  }
}

void WriteUsageReportEvent(const TString& name, const NJson::TObject& object) {
  WriteUsageReportLine(name + TString(" ") + NJson::ToText(object, 0));
}

void WriteUsageReportEvent(const char* name, const NJson::TObject& object) {
  WriteUsageReportEvent(TString(name), object);
}

TFileDesc GetUsageReportLogFile() {
  AIpWriterBase* writer = GetUsageReportWriter();
  return writer != nullptr ? writer->GetLogFile() : TFileDesc();
}

TString GetUsageReportLogBaseName() {
  if (GetUsageReportWriter() == nullptr) {
    return TString();
  }
  return TextBeforeFirstDot(GetUsageReportLogFile().GetName());
}

bool IsValidUsageReportEvent(const TString& eventText) {
  // Group 1 is the name, group 2 the blank with the object, group 3 the object alone. The whole
  // text has to match: "abort" and "abort {}" do, "Abort" and "abort " do not.
  static const boost::regex pattern("^([a-z][a-z0-9_\\-]*)( (\\{.*\\}))?$",
                                    boost::regex::ECMAScript);
  const std::string text = eventText.ToAnsiStdString();
  boost::smatch match;
  if (!boost::regex_match(text, match, pattern)) {
    return false;
  }
  // Empty only for a bare name, since an object has at least its two braces.
  if (match[3].length() == 0) {
    return true;
  }
  NJson::TObject object;
  // The pattern looks only at the outer braces, so "abort {x}" gets this far and the JSON parser
  // decides.
  return NJson::ParseObject(TString::FromAnsiStdString(match[3].str()), object);
}

TString MakeAnonymousId(const TString& uuidText) {
  return MD5HexText(uuidText);
}

TString GetAnonymousId() {
  if (RegistryHasValue(KRegistryCurrentUser, KAnonymousIdKey, KAnonymousIdValue)) {
    return RegistryReadString(KRegistryCurrentUser, KAnonymousIdKey, KAnonymousIdValue);
  }
  const TString id = MakeAnonymousId(CreateUuidString());
  // If the value is not stored, the id still serves this call, but the next call makes a different
  // one.
  RegistryWriteString(KRegistryCurrentUser, KAnonymousIdKey, KAnonymousIdValue, id);
  return id;
}

} // namespace kestrix
