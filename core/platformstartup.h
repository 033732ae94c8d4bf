// Platform start-up: brings the process into the state the whole framework assumes (a processor
// with SSE2 and CMPXCHG16B, recorded floating-point defaults, the thread-kind slot), the one
// start-up call of the program's entry, and the floating-point control of each thread. Every
// source file that includes this header runs the per-file start-up steps during its static
// initialisation; a refused processor exits with status 1.
//
//   InitPlatformLayer();                // once, after the debug options were read
//   { const TFpuDefaultsGuard fpu; Render(); }   // this thread computes with the defaults
//
// Thread-safety: the start-up steps and InitPlatformLayer run on the main thread; the defaults are
// then only read. Every floating-point function and guard acts on the calling thread only; a guard
// lives on one thread's stack and is not copyable.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix {

// The floating-point control of one thread.
struct TFpuState {
  uint32_t x87ControlWord = 0;
  // Only meaningful when SSE is present (always on this platform).
  uint32_t mxcsr = 0;

  bool operator==(const TFpuState&) const = default;
};

// The x87 exception masks: the five without the precision (inexact) mask, and all six.
inline constexpr uint32_t KFpuMaskAllButPrecision = 0x1F;
inline constexpr uint32_t KFpuMaskAll = 0x3F;

// The counted start-up steps.
enum class EStartupStep { ThreadKindSlot, ProcessorCheck, FpuDefaults };

// Prepares the thread-kind slot (thread-local storage needs no set-up here; the call is counted).
void InitThreadKindSlot();
// On the first call, checks that the processor has SSE2 and CMPXCHG16B; exits when it has not.
void CheckRequiredProcessorFeatures();
// On the first call, records the floating-point defaults from the calling thread's registers.
void InitFpuDefaults();
// How often the step was called (0 before its first call).
int32_t GetStartupStepCount(EStartupStep step);

// The name of the running program: its file name without folder and without the last extension;
// "This Kestrix program" when it cannot be read.
std::string GetExecutableBaseName();
// The same cut applied to a path.
std::string ExecutableBaseNameOf(const std::string& path);
// The message for a processor that lacks a feature; empty when both are present.
std::string MissingProcessorFeatureMessage(bool hasSse2, bool hasCmpxchg16b,
                                           const std::string& executableName);
// Writes the message and a line end to the error stream and exits with status 1.
[[noreturn]] void ExitForMissingProcessorFeature(const std::string& message);

// The program entry's start-up, once, after the debug options were read: the option
// "_EnableFpuExceptions" (then ArmFpuExceptions on the calling thread), the heap's settings
// (KProgramMemorySettings), SIGXFSZ ignored (a write past the file-size limit is a write error),
// the time base of the millisecond clock and the trace-log file name.
void InitPlatformLayer();
// InitPlatformLayer with the heap at the C library's defaults, for a program that applies
// KProgramMemorySettings itself later (ApplyMemorySettings): the updater applies them once its
// interpreter has started (see host/updaterentry.h).
void InitPlatformLayerWithDefaultHeap();
// Enables floating-point exceptions when the option "_EnableFpuExceptions" is set (an unset
// option changes nothing), then ArmFpuExceptions.
void InitFpuExceptionsOption();
// Whether floating-point exceptions are enabled.
bool AreFpuExceptionsEnabled();

// The recorded defaults.
TFpuState GetFpuDefaults();
// The default x87 control word computed anew from the calling thread's control word.
uint32_t ComputeDefaultX87ControlWord();
// The default MXCSR computed anew from the calling thread's MXCSR.
uint32_t ComputeDefaultMxcsr();
// The calling thread's state.
TFpuState SaveFpuState();
// Loads the state: the x87 control word only when it differs from the current one, the MXCSR.
void RestoreFpuState(const TFpuState& state);
// Clears pending floating-point exceptions of both units.
void ClearFpuExceptions();
// Re-initialises both units, then loads the defaults.
void ResetFpuToDefaults();
// When exceptions are enabled: clears pending ones, then unmasks invalid operation, denormal
// operand, divide by zero, overflow and underflow in the x87 unit (the precision mask and the MXCSR
// stay). Otherwise nothing.
void ArmFpuExceptions();
// When exceptions are enabled: masks all six x87 exceptions. Otherwise nothing.
void DisarmFpuExceptions();
// The x87 exception masks (the low six bits of the control word).
uint32_t GetFpuExceptionMasks();
// Replaces the x87 exception masks with the low six bits of the value.
void SetFpuExceptionMasks(uint32_t masks);
// True when the x87 unit rounds to nearest with 53-bit precision and SSE rounds to nearest.
bool IsFpuInDefaultMode();

// Clears pending exceptions and saves the state; the destructor clears pending exceptions and
// restores the state.
class TFpuStateGuard {
public:
  TFpuStateGuard();
  ~TFpuStateGuard();
  TFpuStateGuard(const TFpuStateGuard&) = delete;
  TFpuStateGuard& operator=(const TFpuStateGuard&) = delete;

private:
  TFpuState mSaved;
};

// A TFpuStateGuard that loads the defaults for the scope.
class TFpuDefaultsGuard : public TFpuStateGuard {
public:
  TFpuDefaultsGuard();
};

// A TFpuStateGuard that masks floating-point exceptions for the scope (DisarmFpuExceptions).
class TFpuExceptionsOffGuard : public TFpuStateGuard {
public:
  TFpuExceptionsOffGuard();
};

// Switches between two states kept by the caller: saves the current state into `outer` and loads
// `inner`; the destructor clears pending exceptions, saves the current state into `inner` and
// loads `outer`. Both records must outlive the object.
class TFpuStateSwap {
public:
  TFpuStateSwap(TFpuState& outer, TFpuState& inner);
  ~TFpuStateSwap();
  TFpuStateSwap(const TFpuStateSwap&) = delete;
  TFpuStateSwap& operator=(const TFpuStateSwap&) = delete;

private:
  TFpuState& mOuter;
  TFpuState& mInner;
};

// Runs the per-file start-up steps; one instance per source file that includes this header.
struct TPlatformStartupUnit {
  TPlatformStartupUnit() {
    InitThreadKindSlot();
    CheckRequiredProcessorFeatures();
    InitFpuDefaults();
  }
};

[[maybe_unused]] static const TPlatformStartupUnit sPlatformStartupUnit;

} // namespace kestrix
