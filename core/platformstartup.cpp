// The start-up steps, the program entry's platform start-up and the floating-point control.
#include "core/platformstartup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/trace.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/knownfolders.h"

namespace kestrix {
namespace {

// The name used when the executable's path cannot be read.
constexpr const char* kUnknownProgramName = "This Kestrix program";

// Plain counters: the steps run during static initialisation, on the main thread.
int32_t gThreadKindSlotCount = 0;
int32_t gProcessorCheckCount = 0;
int32_t gFpuDefaultsCount = 0;

struct TFpuDefaults {
  bool ssePresent = false;
  uint32_t x87ControlWord = 0;
  uint32_t mxcsr = 0;
};

// Constant-initialised, like the flag below, so both are ready when another source file's static
// initialiser gets here first. Written only inside the call_once, and read without a lock after
// it.
TFpuDefaults gFpuDefaults;
std::once_flag gFpuDefaultsOnce;
std::atomic<bool> gFpuExceptionsEnabled{false};

// Records the defaults once, whether the counted step or a first query gets here first.
const TFpuDefaults& RecordedDefaults() {
  // The lambda reads the registers of whichever thread arrives first; concurrent callers wait
  // until the record is complete.
  std::call_once(gFpuDefaultsOnce, [] {
    gFpuDefaults.ssePresent = platform::HasSse2();
    gFpuDefaults.x87ControlWord = ComputeDefaultX87ControlWord();
    gFpuDefaults.mxcsr = ComputeDefaultMxcsr();
  });
  return gFpuDefaults;
}

bool HasSse() {
  return RecordedDefaults().ssePresent;
}

// OpenSSL 3 locks its own state, so the locking callbacks older versions needed are not
// installed; the step only leaves its line for whoever reads the debug output.
void InitOpenSslLocking() {
  LogToInstalledSink("Init", "OpenSSL locks its own state: no locking callbacks installed");
}

// The comma expression runs the step while this file's statics are initialised; the value true
// only gives the constant something to hold.
[[maybe_unused]] const bool gOpenSslLockingDone = (InitOpenSslLocking(), true);

} // namespace

void InitThreadKindSlot() {
  ++gThreadKindSlotCount;
}

void CheckRequiredProcessorFeatures() {
  // The old value is tested, so only the first call goes on, while skipped calls still count.
  if (gProcessorCheckCount++ > 0)
    return;
  const bool hasSse2 = platform::HasSse2();
  const bool hasCmpxchg16b = platform::HasCmpxchg16b();
  if (hasSse2 && hasCmpxchg16b)
    return;
  ExitForMissingProcessorFeature(
      MissingProcessorFeatureMessage(hasSse2, hasCmpxchg16b, GetExecutableBaseName()));
}

void InitFpuDefaults() {
  if (gFpuDefaultsCount++ > 0)
    return;
  // Called for its effect. If a query recorded the defaults earlier, this changes nothing, yet the
  // step still counts.
  RecordedDefaults();
}

int32_t GetStartupStepCount(EStartupStep step) {
  switch (step) {
  case EStartupStep::ThreadKindSlot:
    return gThreadKindSlotCount;
  case EStartupStep::ProcessorCheck:
    return gProcessorCheckCount;
  case EStartupStep::FpuDefaults:
    return gFpuDefaultsCount;
  }
  return 0;
}

std::string GetExecutableBaseName() {
  return ExecutableBaseNameOf(platform::ExecutablePath());
}

std::string ExecutableBaseNameOf(const std::string& path) {
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole string. For
  // "/opt/app/tool.bin" the last slash is at 8, so the name starts at 9.
  std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A dot in first place is no extension: ".tool" stays whole, while "a.tar.gz" becomes "a.tar".
  if (dot != std::string::npos && dot > 0)
    name.resize(dot);
  return name.empty() ? kUnknownProgramName : name;
}

std::string MissingProcessorFeatureMessage(bool hasSse2, bool hasCmpxchg16b,
                                           const std::string& executableName) {
  constexpr const char* kCannotRun =
      " cannot run on this computer because the processor does not support"
      " certain required features";
  // Tested first, so a processor that lacks both features gets only the SSE text.
  if (!hasSse2)
    return executableName + kCannotRun + " (SSE/SSE2 instructions).";
  if (!hasCmpxchg16b)
    return "The 64-bit version of " + executableName + kCannotRun + " (CMPXCHG16B instruction)";
  return {};
}

void ExitForMissingProcessorFeature(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

void InitPlatformLayer() {
  // Comes first so that the remaining steps already run under these heap settings.
  ApplyMemorySettings(KProgramMemorySettings);
  InitPlatformLayerWithDefaultHeap();
}

void InitPlatformLayerWithDefaultHeap() {
  InitFpuExceptionsOption();
  platform::IgnoreFileSizeLimitSignal();
  InitTimeBase();
  InitTraceLogName();
}

void InitFpuExceptionsOption() {
  // Only the option's presence counts, not its value. The flag must be stored before
  // ArmFpuExceptions, which reads it.
  if (TOptionRegistry::SGetOption("_EnableFpuExceptions").found)
    gFpuExceptionsEnabled.store(true);
  ArmFpuExceptions();
}

bool AreFpuExceptionsEnabled() {
  return gFpuExceptionsEnabled.load();
}

TFpuState GetFpuDefaults() {
  const TFpuDefaults& defaults = RecordedDefaults();
  return {defaults.x87ControlWord, defaults.mxcsr};
}

uint32_t ComputeDefaultX87ControlWord() {
  return platform::X87ControlWordWithDefaults(platform::ReadX87ControlWord());
}

uint32_t ComputeDefaultMxcsr() {
  // Asks the platform directly because RecordedDefaults calls this function inside its call_once:
  // HasSse would enter the same once flag again and deadlock.
  if (!platform::HasSse2())
    return 0;
  return platform::MxcsrWithDefaults(platform::ReadMxcsr());
}

TFpuState SaveFpuState() {
  // Without SSE the MXCSR field is 0, and RestoreFpuState then ignores it.
  return {platform::ReadX87ControlWord(), HasSse() ? platform::ReadMxcsr() : 0};
}

void RestoreFpuState(const TFpuState& state) {
  if (platform::ReadX87ControlWord() != state.x87ControlWord)
    platform::WriteX87ControlWord(state.x87ControlWord);
  if (HasSse())
    platform::WriteMxcsr(state.mxcsr);
}

void ClearFpuExceptions() {
  platform::ClearFloatingPointExceptions();
}

void ResetFpuToDefaults() {
  // Must precede the load, since re-initialising afterwards would overwrite the defaults.
  platform::ResetFloatingPoint();
  RestoreFpuState(GetFpuDefaults());
}

void ArmFpuExceptions() {
  if (!AreFpuExceptionsEnabled())
    return;
  // An exception still pending when its mask is lifted would trap at a later x87 instruction, so
  // the flags go first.
  ClearFpuExceptions();
  // A set bit suppresses its exception: from 0x3F, clearing 0x1F leaves 0x20, the precision mask
  // alone.
  SetFpuExceptionMasks(GetFpuExceptionMasks() & ~KFpuMaskAllButPrecision);
}

void DisarmFpuExceptions() {
  if (!AreFpuExceptionsEnabled())
    return;
  SetFpuExceptionMasks(KFpuMaskAll);
}

uint32_t GetFpuExceptionMasks() {
  return platform::X87ExceptionMasks();
}

void SetFpuExceptionMasks(uint32_t masks) {
  platform::SetX87ExceptionMasks(masks);
}

bool IsFpuInDefaultMode() {
  const uint32_t word = platform::ReadX87ControlWord();
  // Compares with fixed modes, not with the recorded defaults. Exception masks are ignored, so an
  // armed thread can still be in default mode.
  if ((word & platform::kX87RoundingControl) != 0 ||
      (word & platform::kX87PrecisionControl) != platform::kX87Precision53Bits)
    return false;
  return !HasSse() || (platform::ReadMxcsr() & platform::kMxcsrRoundingControl) == 0;
}

TFpuStateGuard::TFpuStateGuard() {
  // Clearing before saving keeps old MXCSR exception flags out of the saved state.
  ClearFpuExceptions();
  mSaved = SaveFpuState();
}

TFpuStateGuard::~TFpuStateGuard() {
  // The saved control word may unmask exceptions, so flags raised within the scope must be gone
  // before it is loaded.
  ClearFpuExceptions();
  RestoreFpuState(mSaved);
}

TFpuDefaultsGuard::TFpuDefaultsGuard() {
  // The base constructor has already saved the caller's state, and the base destructor restores
  // it, so this class needs no destructor.
  RestoreFpuState(GetFpuDefaults());
}

TFpuExceptionsOffGuard::TFpuExceptionsOffGuard() {
  DisarmFpuExceptions();
}

TFpuStateSwap::TFpuStateSwap(TFpuState& outer, TFpuState& inner) : mOuter(outer), mInner(inner) {
  // The current state must be saved before `inner` replaces it. The caller must have filled
  // `inner`, which is loaded before anything here writes it.
  mOuter = SaveFpuState();
  RestoreFpuState(mInner);
}

TFpuStateSwap::~TFpuStateSwap() {
  // Keeps the scope's exceptions out of `inner` and from trapping under the masks of `outer`.
  // Saving `inner` then lets a later swap resume with the modes this scope ended with.
  ClearFpuExceptions();
  mInner = SaveFpuState();
  RestoreFpuState(mOuter);
}

} // namespace kestrix
