/*
 * Checks the processor feature tests and the control words of both floating-point units, x87 and
 * SSE. These words belong to the thread, so a test that changes them first makes a guard, whose
 * destructor puts both back for the tests that follow.
 */
#include "platform/cpu.h"

#include <gtest/gtest.h>

namespace kestrix::platform {
namespace {

TEST(Cpu, ReportsTheFeaturesTheFrameworkNeeds) {
  EXPECT_TRUE(HasSse2());
  EXPECT_TRUE(HasCmpxchg16b());
}

TEST(Cpu, DefaultsSelectDoublePrecisionAndRoundToNearestAndKeepTheMasks) {
  // Bits 8 and 9 hold the x87 precision and bits 10 and 11 the rounding. Both fields are replaced
  // and the rest kept: 0x0F7F loses 0x0F00 and gains 0x0200, giving 0x027F.
  struct {
    uint32_t word;
    uint32_t expected;
  } const cases[] = {
      {0x037F, 0x027F}, // 64-bit precision, all masked
      {0x0F7F, 0x027F}, // rounding toward zero
      {0x0060, 0x0260}, // 24-bit precision, most exceptions unmasked
  };
  for (const auto& c : cases)
    EXPECT_EQ(X87ControlWordWithDefaults(c.word), c.expected) << std::hex << c.word;
  // The defaults add 0x8040, flush-to-zero and denormals-are-zero. The rounding bits 0x6000 stay
  // as they were, so 0x7F80 becomes 0xFFC0.
  EXPECT_EQ(MxcsrWithDefaults(kMxcsrInitial), 0x9FC0u);
  EXPECT_EQ(MxcsrWithDefaults(0x7F80), 0xFFC0u);
}

TEST(Cpu, GuardRestoresBothControlWords) {
  const uint32_t x87 = ReadX87ControlWord();
  const uint32_t mxcsr = ReadMxcsr();
  {
    const FloatingPointControlGuard guard;
    EXPECT_EQ(guard.SavedX87ControlWord(), x87);
    EXPECT_EQ(guard.SavedMxcsr(), mxcsr);
    WriteX87ControlWord((x87 & ~kX87RoundingControl) | 0xC00);
    WriteMxcsr(MxcsrWithDefaults(mxcsr) | kMxcsrRoundingControl);
    EXPECT_EQ(ReadX87ControlWord() & kX87RoundingControl, 0xC00u);
    EXPECT_EQ(ReadMxcsr() & kMxcsrRoundingControl, kMxcsrRoundingControl);
    EXPECT_NE(ReadMxcsr() & kMxcsrFlushToZero, 0u);
  }
  EXPECT_EQ(ReadX87ControlWord(), x87);
  EXPECT_EQ(ReadMxcsr(), mxcsr);
}

TEST(Cpu, ExceptionMasksReplaceOnlyTheLowSixBits) {
  const FloatingPointControlGuard guard;
  // A pending x87 exception whose mask is then cleared would trap at a later x87 instruction.
  ClearFloatingPointExceptions();
  const uint32_t before = ReadX87ControlWord();
  SetX87ExceptionMasks(kX87MaskAllButPrecision | 0xFFC0);
  EXPECT_EQ(X87ExceptionMasks(), kX87MaskAllButPrecision);
  EXPECT_EQ(ReadX87ControlWord() & ~kX87MaskAll, before & ~kX87MaskAll);
  SetX87ExceptionMasks(kX87MaskAll);
  EXPECT_EQ(X87ExceptionMasks(), kX87MaskAll);
}

TEST(Cpu, ResetReturnsBothUnitsToTheirStartState) {
  const FloatingPointControlGuard guard;
  WriteX87ControlWord(X87ControlWordWithDefaults(ReadX87ControlWord()));
  WriteMxcsr(MxcsrWithDefaults(ReadMxcsr()));
  ResetFloatingPoint();
  EXPECT_EQ(ReadX87ControlWord(), kX87InitialControlWord);
  EXPECT_EQ(ReadMxcsr(), kMxcsrInitial);
}

TEST(Cpu, ClearingExceptionsRemovesPendingSseFlags) {
  const FloatingPointControlGuard guard;
  // Volatile keeps the compiler from working out the quotient itself, so the division runs and
  // raises its flag.
  volatile double zero = 0.0;
  volatile double quotient = 1.0 / zero;
  (void)quotient;
  EXPECT_NE(ReadMxcsr() & kMxcsrExceptionFlags, 0u);
  ClearFloatingPointExceptions();
  EXPECT_EQ(ReadMxcsr() & kMxcsrExceptionFlags, 0u);
}

} // namespace
} // namespace kestrix::platform
