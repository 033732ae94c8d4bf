// Processor features from CPUID leaf 1; the control registers through FNSTCW/FLDCW and
// STMXCSR/LDMXCSR.
#include "platform/cpu.h"

#include <cpuid.h>

namespace kestrix::platform {
namespace {

constexpr unsigned kEdxSse2 = 1u << 26;
constexpr unsigned kEcxCmpxchg16b = 1u << 13;
constexpr unsigned kEcxSsse3 = 1u << 9;

struct FeatureBits {
  unsigned ecx = 0;
  unsigned edx = 0;
};

FeatureBits ReadFeatureBits() {
  unsigned eax = 0;
  unsigned ebx = 0;
  FeatureBits bits;
  // When CPUID has no leaf 1, both words stay zero and every feature check answers false.
  if (!__get_cpuid(1, &eax, &ebx, &bits.ecx, &bits.edx))
    return {};
  return bits;
}

} // namespace

bool HasSse2() {
  return (ReadFeatureBits().edx & kEdxSse2) != 0;
}

bool HasCmpxchg16b() {
  return (ReadFeatureBits().ecx & kEcxCmpxchg16b) != 0;
}

bool HasSsse3() {
  return (ReadFeatureBits().ecx & kEcxSsse3) != 0;
}

uint32_t ReadX87ControlWord() {
  // FNSTCW stores exactly 16 bits, so the operand must be a 16-bit variable.
  uint16_t word = 0;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void WriteX87ControlWord(uint32_t word) {
  const auto value = static_cast<uint16_t>(word);
  asm volatile("fldcw %0" : : "m"(value));
}

uint32_t ReadMxcsr() {
  uint32_t word = 0;
  asm volatile("stmxcsr %0" : "=m"(word));
  return word;
}

void WriteMxcsr(uint32_t word) {
  // LDMXCSR raises a general-protection fault when a reserved bit is set, so pass a value derived
  // from ReadMxcsr or kMxcsrInitial.
  asm volatile("ldmxcsr %0" : : "m"(word));
}

uint32_t X87ExceptionMasks() {
  return ReadX87ControlWord() & kX87MaskAll;
}

void SetX87ExceptionMasks(uint32_t masks) {
  // Precision and rounding control survive: 0x37F with masks 0x1F becomes 0x340 | 0x1F = 0x35F.
  WriteX87ControlWord((ReadX87ControlWord() & ~kX87MaskAll) | (masks & kX87MaskAll));
}

void ClearFloatingPointExceptions() {
  asm volatile("fnclex");
  WriteMxcsr(ReadMxcsr() & ~kMxcsrExceptionFlags);
}

void ReinitializeX87() {
  asm volatile("fninit");
}

void ResetFloatingPoint() {
  ReinitializeX87();
  // FNINIT leaves the MXCSR alone, so the SSE side needs its own write.
  WriteMxcsr(kMxcsrInitial);
}

FloatingPointControlGuard::FloatingPointControlGuard()
    : mX87ControlWord(ReadX87ControlWord()), mMxcsr(ReadMxcsr()) {}

FloatingPointControlGuard::~FloatingPointControlGuard() {
  // Must come before the control words are loaded: an x87 flag still pending when its exception is
  // unmasked would trap at the next waiting x87 instruction.
  ClearFloatingPointExceptions();
  WriteX87ControlWord(mX87ControlWord);
  WriteMxcsr(mMxcsr);
}

} // namespace kestrix::platform
