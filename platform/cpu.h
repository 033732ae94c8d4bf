// The processor: feature checks, the pause of a spinning wait and the floating-point control
// registers of the calling thread.
//
// The framework's lock-free code needs CMPXCHG16B and its numeric code assumes SSE2; start-up
// asks HasSse2 and HasCmpxchg16b once. The floating-point control is two registers per thread:
// the x87 control word (exception masks in bits 0-5, precision control in bits 8-9, rounding
// control in bits 10-11) and the SSE MXCSR (exception flags in bits 0-5, denormals-are-zero in
// bit 6, exception masks in bits 7-12, rounding control in bits 13-14, flush-to-zero in bit 15).
//
//   {
//     const platform::FloatingPointControlGuard guard;   // saves both words
//     platform::WriteMxcsr(platform::MxcsrWithDefaults(platform::ReadMxcsr()));
//     Render();
//   }                                                   // both words restored
//
// Thread-safety: the feature checks are pure; every control-register function acts on the
// calling thread's registers only.
#pragma once

#include <cstdint>

namespace kestrix::platform {

// x87 control word: the six exception masks (invalid, denormal, divide by zero, overflow,
// underflow, precision).
inline constexpr uint32_t kX87MaskAll = 0x3F;
// x87 control word: the five exception masks without the precision (inexact) mask.
inline constexpr uint32_t kX87MaskAllButPrecision = 0x1F;
// x87 control word: the precision-control field and its 53-bit (double) setting.
inline constexpr uint32_t kX87PrecisionControl = 0x300;
inline constexpr uint32_t kX87Precision53Bits = 0x200;
// x87 control word: the rounding-control field (0 = round to nearest).
inline constexpr uint32_t kX87RoundingControl = 0xC00;
// x87 control word after FNINIT: all exceptions masked, 64-bit precision, round to nearest.
inline constexpr uint32_t kX87InitialControlWord = 0x37F;

// MXCSR: the six exception flags, denormals-are-zero, the rounding-control field (0 = round to
// nearest) and flush-to-zero.
inline constexpr uint32_t kMxcsrExceptionFlags = 0x3F;
inline constexpr uint32_t kMxcsrDenormalsAreZero = 0x40;
inline constexpr uint32_t kMxcsrRoundingControl = 0x6000;
inline constexpr uint32_t kMxcsrFlushToZero = 0x8000;
// MXCSR at process start: all exceptions masked, round to nearest, no flushing.
inline constexpr uint32_t kMxcsrInitial = 0x1F80;

// True when the processor has SSE2 (always on x86-64).
bool HasSse2();
// True when the processor has the 16-byte compare-and-exchange (CMPXCHG16B).
bool HasCmpxchg16b();
// True when the processor has SSSE3 (the byte shuffle PSHUFB).
bool HasSsse3();

// One turn of a spinning wait: tells the processor that the thread waits for another (PAUSE),
// which frees its resources for the other hardware thread of the core and keeps the wait from
// filling the pipeline with loads that are dropped when the awaited word changes.
inline void SpinPause() {
  __builtin_ia32_pause();
}

// The calling thread's x87 control word.
uint32_t ReadX87ControlWord();
// Loads the x87 control word (low 16 bits of the value).
void WriteX87ControlWord(uint32_t word);
// The calling thread's MXCSR.
uint32_t ReadMxcsr();
// Loads the MXCSR.
void WriteMxcsr(uint32_t word);

// The x87 exception masks: the low six bits of the control word.
uint32_t X87ExceptionMasks();
// Replaces the low six bits of the x87 control word with those of the value.
void SetX87ExceptionMasks(uint32_t masks);

// Clears pending floating-point exceptions in the x87 status word and the MXCSR flags.
void ClearFloatingPointExceptions();
// Re-initialises the x87 unit (FNINIT): the control word becomes kX87InitialControlWord.
void ReinitializeX87();
// Puts both units back to their start state: FNINIT and the MXCSR kMxcsrInitial.
void ResetFloatingPoint();

// The control word with the framework's defaults: 53-bit precision and rounding to nearest; the
// exception masks and other bits as given.
constexpr uint32_t X87ControlWordWithDefaults(uint32_t word) {
  return (word & ~(kX87PrecisionControl | kX87RoundingControl)) | kX87Precision53Bits;
}
// The MXCSR with the framework's defaults: flush-to-zero and denormals-are-zero set, the rest as
// given.
constexpr uint32_t MxcsrWithDefaults(uint32_t word) {
  return word | kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
}

// Saves the calling thread's x87 control word and MXCSR when made; when destroyed, clears pending
// exceptions and loads both saved words again. Lives on the stack of one thread; not copyable.
class FloatingPointControlGuard {
public:
  FloatingPointControlGuard();
  ~FloatingPointControlGuard();
  FloatingPointControlGuard(const FloatingPointControlGuard&) = delete;
  FloatingPointControlGuard& operator=(const FloatingPointControlGuard&) = delete;

  // The saved x87 control word.
  uint32_t SavedX87ControlWord() const { return mX87ControlWord; }
  // The saved MXCSR.
  uint32_t SavedMxcsr() const { return mMxcsr; }

private:
  uint32_t mX87ControlWord;
  uint32_t mMxcsr;
};

} // namespace kestrix::platform
