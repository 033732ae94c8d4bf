// The framework start-up and shut-down (see framework.h). The emergency reserve is one mapping
// of fresh pages carved into the blocks of the size table: obtained with one system call and
// never touched, it costs the start-up neither time nor resident memory, and giving it back when
// memory runs out returns its address space and commitment to the system at once. COM does not
// exist here: its start and end are no steps.
#include "startup/framework.h"

#include <atomic>
#include <bit>
#include <cinttypes>
#include <exception>
#include <new>

#include "core/appinfo.h"
#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/localizedtext.h"
#include "core/log.h"
#include "core/options.h"
#include "core/ptr.h"
#include "core/stringhelpers.h"
#include "core/systeminfo.h"
#include "core/threadkind.h"
#include "environment/directory.h"
#include "environment/filecomparator.h"
#include "environment/filesearch.h"
#include "environment/launcher.h"
#include "library/filesystem.h"
#include "library/folderproperties.h"
#include "library/metadatareader.h"
#include "platform/process.h"
#include "platform/virtualmemory.h"
#include "services/diagnostics.h"
#include "services/executors.h"
#include "services/filelog.h"
#include "services/twostagesystemexceptionhandler.h"
#include "services/usageevents.h"
#include "services/usagereport.h"

namespace kestrix {
namespace {

constexpr char kInit[] = "Init";

// The reserve's mapping, null when there is none; only the start-up and the out-of-memory
// handler change it.
std::atomic<void*> gReserve{nullptr};

// The blocks of one size in the reserve.
constexpr uint32_t ReserveBlocksOf(uint32_t size) {
  return KEmergencyReserveBytesPerSize / size;
}

// The bytes of every block of the reserve together.
constexpr size_t ReserveBytes() {
  size_t bytes = 0;
  for (const uint32_t size : KEmergencyReserveBlockSizes) {
    bytes += size_t{ReserveBlocksOf(size)} * size;
  }
  return bytes;
}
static_assert(ReserveBytes() == 9957904, "the reserve's blocks fill 0x280000 bytes per size");

void LogInit(const TString& line) {
  ALogBase::SCurrentLog().Log(kInit, line);
}

void LogInitArgument(const char* pattern, const TString& argument) {
  LogInit(SFormat(pattern).AddStringArgument(argument).ToString());
}

// One volume of the desktop root: its free and total space, or only its path when removable.
void LogDisk(const TDirectory& volume, bool removable) {
  const TString path = volume.GetPathString();
  if (removable) {
    LogInitArgument("Disk $1", path);
    return;
  }
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  volume.GetDiskSpace(freeBytes, totalBytes);
  LogInit(SFormat("Disk $1 $2 free of $3")
              .AddStringArgument(path)
              .AddStringArgument(AStringHelper::SFormatByteSize(static_cast<uint64_t>(freeBytes)))
              .AddStringArgument(AStringHelper::SFormatByteSize(static_cast<uint64_t>(totalBytes)))
              .ToString());
}

// Throws the range-constant error when the bits differ.
template <typename TValue, typename TBits>
void CheckConstant(const TValue& value, TBits expected, const char* name) {
  // Read through a volatile copy, so that the value the program holds is checked, not the
  // compiler's folding of it.
  const volatile TValue held = value;
  if (std::bit_cast<TBits>(static_cast<TValue>(held)) == expected) {
    return;
  }
  TException::SThrow(TLocalizedText(TString("Fatal Error: Wrong value for ") + TString(name) +
                                    TString(". Please contact support.")));
}

} // namespace

void InitFramework() {
  LogStartupLines();
  LogGraphicsDevices();
  LogDiskSpace();
  const bool batch = TOptionRegistry::SGetOption("BatchMode").found;
  InstallSystemExceptionHandler(batch);
  InitProfileLog();
  std::set_terminate(&GTerminateHandler);
  std::set_new_handler(&FrameworkNewHandler);
  AllocateEmergencyReserve();
  SetOutOfMemoryHandler(&FrameworkOutOfMemoryHandler);
  TFileComparator::Register(new TGenericFileComparator);
  RegisterFolderMetadataReader();
  AHyperLinkHandlerRegistry& links = AHyperLinkHandlerRegistry::SGet();
  links.Register(TString(u"http"), THyperLinkHandler(&AAppLauncher::SOpenUrl));
  links.Register(TString(u"mailto"), THyperLinkHandler(&AAppLauncher::SOpenUrl));
  CheckRangeConstants();
}

void ExitFramework() {
  LExecutors::SRelease();
  try {
    if (auto* fileSystem = dynamic_cast<LFileSystem*>(TFileSystem::SGet())) {
      fileSystem->Shutdown();
    }
  } catch (const TException& exception) {
    ALogBase::SCurrentLog().Log("Exit", exception.GetMessage());
  }
  ClearMetadataReaderRegistry();
  RemoveCrashDumpStage();
}

void LogStartupLines() {
  ALogBase& log = ALogBase::SCurrentLog();
  TLogBase::LogF(log, kInit, "Version: '%s'    '%d'", TAppInfo::SFullVersionText(),
                 TAppInfo::SBcdVersion());
  LogInitArgument("BuildRevisions: $1", TString(TAppInfo::SCommitId()));
  TLogBase::LogF(log, kInit, "Commit ID: '%s'", TAppInfo::SCommitId());
  TLogBase::LogF(log, kInit, "OS: '%s'", GetOsDescription());
  TLogBase::LogF(log, kInit, "BuildType: '%s'", "Release");
  TLogBase::LogF(log, kInit, "Pid: '%d'", platform::CurrentProcessId());
  LogInitArgument("CPU Brand String: '$1'", GetCpuBrandString());
  LogInitArgument("CPU Count: '$1'", TString::SFromInt(GetProcessorCount()));
  uint64_t physical = 0;
  uint64_t addressSpace = 0;
  GetTotalMemory(physical, addressSpace);
  LogInitArgument("Physical RAM: $1", AStringHelper::SFormatByteSize(physical));
  LogInitArgument("Address Space: $1", AStringHelper::SFormatByteSize(addressSpace));
  TLogBase::LogF(log, kInit, "%s-bit Edition", "64");
}

void LogGraphicsDevices() {
  const TBaseTypeList<TString> devices = GetGraphicsDevices();
  UConstIterator position(devices);
  for (position.SetToFirst(); !position.IsAtEnd(); position.Next()) {
    LogInitArgument("GraphicsDevice: '$1'", TBaseTypeList<TString>::SValueAt(position));
  }
}

void LogDiskSpace() {
  try {
    // The volumes and whether each may go away from one read of the mount table.
    for (const TVolumeEntry& entry : LFileSearch::SListVolumes(true)) {
      TDirectory volume;
      volume.SetPath(entry.path);
      LogDisk(volume, entry.removable);
    }
  } catch (const TException& exception) {
    LogInitArgument("Logging disc space failed: $1", exception.GetMessage());
  }
}

void AllocateEmergencyReserve() {
  // A start-up without the reserve still runs; the reserve is only a margin.
  gReserve.store(platform::MapPages(ReserveBytes()));
}

void ReleaseEmergencyReserve() {
  if (void* const reserve = gReserve.exchange(nullptr)) {
    static_cast<void>(platform::UnmapPages(reserve, ReserveBytes()));
  }
}

void CountEmergencyReserveBlocks(int32_t counts[4]) {
  const bool held = gReserve.load() != nullptr;
  for (int i = 0; i < 4; ++i) {
    counts[i] = held ? static_cast<int32_t>(ReserveBlocksOf(KEmergencyReserveBlockSizes[i])) : 0;
  }
}

void GTerminateHandler() {
  TLogBase::LogF(ALogBase::SCurrentLog(), "FatalError", "Uncaught exception");
  FatalError(TString("GTerminateHandler"));
}

void FrameworkNewHandler() {
  AbortOutOfMemory();
}

void FrameworkOutOfMemoryHandler(TOutOfMemoryMessage message) {
  ReleaseEmergencyReserve();
  const TString text = TString::FromStdWString(std::u16string_view(message.text, message.length));
  if (GetCurrentThreadKind() == KGui) {
    WriteUsageReportLine(MakeAbortUsageEvent(text));
  }
  LogMemoryUsage();
  FatalError(text);
}

void CheckRangeConstants() {
  CheckConstant(FloatMin, uint32_t{0xFF7FFFFE}, "FloatMin");
  CheckConstant(FloatMax, uint32_t{0x7F7FFFFE}, "FloatMax");
  CheckConstant(FloatInvalid, uint32_t{0x7F7FFFFF}, "FloatInvalid");
  CheckConstant(DoubleMin, uint64_t{0xFFEFFFFFFFFFFFFE}, "DoubleMin");
  CheckConstant(DoubleMax, uint64_t{0x7FEFFFFFFFFFFFFE}, "DoubleMax");
  CheckConstant(DoubleInvalid, uint64_t{0x7FEFFFFFFFFFFFFF}, "DoubleInvalid");
}

} // namespace kestrix
