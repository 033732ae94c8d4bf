/*
 * Exercises the x87 and SSE control words, the start-up steps that set them, and the texts and
 * exit used when a processor feature is missing. Tests that change the thread's floating-point
 * state share a fixture that saves both words before the body and writes them back after it. Tests
 * that run the whole start-up do so in a child process or a death test, because exceptions that
 * are armed once stay armed and would reach later tests.
 */
#include "core/platformstartup.h"

#include <csignal>
#include <gtest/gtest.h>

#include "core/options.h"
#include "platform/cpu.h"
#include "tests/support/childcheck.h"

namespace kestrix {
namespace {

// Rounding up (x87 bits 10-11 = 2) with 24-bit precision, and SSE rounding toward zero: far from
// every default, with all exceptions masked.
constexpr TFpuState kOddState = {0x087F, 0x1F80 | 0x6000};

// Puts the calling thread's state back when the test ends, whatever it did.
class FpuTest : public testing::Test {
protected:
  // Pending flags are cleared first: loading an x87 control word that unmasks an exception whose
  // flag is still set makes the next waiting x87 instruction fault.
  void TearDown() override {
    platform::ClearFloatingPointExceptions();
    platform::WriteX87ControlWord(mSaved.x87ControlWord);
    platform::WriteMxcsr(mSaved.mxcsr);
  }

  // Initialised while the fixture is constructed, before the test body, and gtest builds a new
  // fixture for each test, so this is the state that test found.
  const TFpuState mSaved = SaveFpuState();
};

TEST_F(FpuTest, StartupStepsWorkOnceAndCountEveryCall) {
  for (const EStartupStep step :
       {EStartupStep::ThreadKindSlot, EStartupStep::ProcessorCheck, EStartupStep::FpuDefaults})
    EXPECT_GE(GetStartupStepCount(step), 1);
  const TFpuState defaults = GetFpuDefaults();
  const int32_t before = GetStartupStepCount(EStartupStep::FpuDefaults);
  // Another exception mask too, so that a recomputation would differ.
  RestoreFpuState({kOddState.x87ControlWord & ~1u, kOddState.mxcsr});
  // The x87 word is now 0x087E, with the invalid-operation mask clear. If this call worked again
  // instead of only counting, the stored defaults would pick up that cleared bit.
  InitFpuDefaults();
  InitThreadKindSlot();
  CheckRequiredProcessorFeatures();
  // Only one call is added, although two other steps ran as well: each step has its own counter.
  EXPECT_EQ(GetStartupStepCount(EStartupStep::FpuDefaults), before + 1);
  EXPECT_EQ(GetFpuDefaults(), defaults);
  // Shows that the check above can fail: a fresh computation takes over the thread's current
  // exception masks and so gives another word.
  EXPECT_NE(ComputeDefaultX87ControlWord(), defaults.x87ControlWord);
}

TEST_F(FpuTest, DefaultsSelectDoublePrecisionNearestRoundingAndFlushing) {
  const TFpuState defaults = GetFpuDefaults();
  // 0xF00 covers precision (bits 8-9) and rounding (bits 10-11), so 0x200 means 53-bit precision
  // and rounding to nearest.
  EXPECT_EQ(defaults.x87ControlWord & 0xF00, 0x200u);
  EXPECT_EQ(defaults.mxcsr & 0x6000, 0u);
  // 0x8000 flushes tiny results to zero and 0x0040 treats denormal inputs as zero; both must be
  // on.
  EXPECT_EQ(defaults.mxcsr & 0x8040, 0x8040u);
  // The exception masks are kept as found at start-up: all masked.
  EXPECT_EQ(defaults.x87ControlWord & KFpuMaskAll, KFpuMaskAll);
}

TEST_F(FpuTest, GuardsRestoreBothControlWords) {
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. The guard is
    // destroyed when the lambda returns, before the loop compares the state.
    void (*scope)();
  } guards[] = {
      {"state",
       [] {
         const TFpuStateGuard guard;
         // Differs from kOddState in both words, so a guard that restored only one of them would
         // fail.
         RestoreFpuState({0x0C7F, 0x1F80});
       }},
      {"defaults",
       [] {
         const TFpuDefaultsGuard guard;
         EXPECT_EQ(SaveFpuState(), GetFpuDefaults());
         EXPECT_TRUE(IsFpuInDefaultMode());
       }},
      {"exceptions off",
       [] {
         const TFpuExceptionsOffGuard guard;
         // kOddState has the exceptions masked already, so the scope must clear the masks to give
         // the guard something to undo.
         SetFpuExceptionMasks(0);
       }},
  };
  for (const auto& guard : guards) {
    RestoreFpuState(kOddState);
    guard.scope();
    EXPECT_EQ(SaveFpuState(), kOddState) << guard.name;
  }
}

TEST_F(FpuTest, SwapAlternatesTheThreadBetweenTwoStates) {
  // Left unset on purpose: the swap's constructor stores the thread's state here before it loads
  // the inner one.
  TFpuState outer;
  TFpuState inner = GetFpuDefaults();
  RestoreFpuState(kOddState);
  {
    const TFpuStateSwap swap(outer, inner);
    EXPECT_EQ(SaveFpuState(), GetFpuDefaults());
    // The destructor stores this change in inner before it reloads outer, and the second swap then
    // resumes with it.
    SetFpuExceptionMasks(KFpuMaskAllButPrecision);
  }
  EXPECT_EQ(SaveFpuState(), kOddState);
  EXPECT_EQ(outer, kOddState);
  EXPECT_EQ(inner.x87ControlWord & KFpuMaskAll, KFpuMaskAllButPrecision);
  {
    const TFpuStateSwap swap(outer, inner);
    EXPECT_EQ(GetFpuExceptionMasks(), KFpuMaskAllButPrecision);
  }
  EXPECT_EQ(SaveFpuState(), kOddState);
}

TEST_F(FpuTest, ResetLoadsTheDefaults) {
  RestoreFpuState(kOddState);
  ResetFpuToDefaults();
  EXPECT_EQ(SaveFpuState(), GetFpuDefaults());
}

// The flush bits have no say in the answer: 0x9FC0 is 0x1F80 with 0x8040 added, and both count as
// default. Each false case changes a single precision or rounding field.
TEST_F(FpuTest, DefaultModeNeedsNearestRoundingAndDoublePrecision) {
  const struct {
    TFpuState state;
    bool isDefault;
  } cases[] = {
      {{0x027F, 0x1F80}, true},  {{0x027F, 0x9FC0}, true},
      {{0x037F, 0x1F80}, false}, // 64-bit precision
      {{0x007F, 0x1F80}, false}, // 24-bit precision
      {{0x067F, 0x1F80}, false}, // rounding down
      {{0x0E7F, 0x1F80}, false}, // truncation
      {{0x027F, 0x3F80}, false}, // SSE rounding down
      {{0x027F, 0x7F80}, false}, // SSE truncation
  };
  for (const auto& c : cases) {
    RestoreFpuState(c.state);
    EXPECT_EQ(IsFpuInDefaultMode(), c.isDefault)
        << std::hex << c.state.x87ControlWord << " " << c.state.mxcsr;
  }
}

TEST(PlatformStartup, ExceptionsStayMaskedUnlessTheOptionIsSet) {
  test::ExpectInChildProcess([] {
    InitPlatformLayer();
    CHILD_EXPECT(!AreFpuExceptionsEnabled());
    // A mixture of set and clear masks, so that either arming or disarming would show if it acted
    // without the option.
    SetFpuExceptionMasks(0x2A);
    ArmFpuExceptions();
    CHILD_EXPECT_EQ(GetFpuExceptionMasks(), 0x2Au);
    DisarmFpuExceptions();
    CHILD_EXPECT_EQ(GetFpuExceptionMasks(), 0x2Au);
  });
}

TEST(PlatformStartup, OptionArmsTheFiveExceptionsButNotPrecision) {
  test::ExpectInChildProcess([] {
    TOptionRegistry::SSetOption(TOption("_EnableFpuExceptions"));
    SetFpuExceptionMasks(KFpuMaskAll);
    const uint32_t mxcsr = SaveFpuState().mxcsr;
    InitPlatformLayer();
    CHILD_EXPECT(AreFpuExceptionsEnabled());
    CHILD_EXPECT_EQ(GetFpuExceptionMasks(), 0x20u);
    // Arming changes the x87 masks only; the SSE word stays as it was.
    CHILD_EXPECT_EQ(SaveFpuState().mxcsr, mxcsr);
    // 0x1B has the precision bit 0x20 clear. Arming clears the other five masks and does not set
    // that one, so the result is 0 and not 0x20.
    SetFpuExceptionMasks(0x1B);
    ArmFpuExceptions();
    CHILD_EXPECT_EQ(GetFpuExceptionMasks(), 0u);
    {
      const TFpuExceptionsOffGuard off;
      CHILD_EXPECT_EQ(GetFpuExceptionMasks(), KFpuMaskAll);
    }
    CHILD_EXPECT_EQ(GetFpuExceptionMasks(), 0u);
    DisarmFpuExceptions();
    CHILD_EXPECT_EQ(GetFpuExceptionMasks(), KFpuMaskAll);
    // Removing the option later does not switch them off again.
    TOptionRegistry::SRemoveOption("_EnableFpuExceptions");
    InitFpuExceptionsOption();
    CHILD_EXPECT(AreFpuExceptionsEnabled());
    DisarmFpuExceptions();
  });
}

// The division is done in long double to use the x87 unit, which reports an unmasked exception
// only at the next waiting instruction, hence the fwait. Code 42 can come only from the handler;
// without a signal the process ends with 0.
TEST(PlatformStartup, ArmedDivisionByZeroRaisesAFloatingPointSignal) {
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = [](int) { std::_Exit(42); };
        sigaction(SIGFPE, &action, nullptr);
        TOptionRegistry::SSetOption(TOption("_EnableFpuExceptions"));
        InitPlatformLayer();
        volatile long double zero = 0;
        volatile long double quotient = 1 / zero;
        static_cast<void>(quotient);
        asm volatile("fwait");
        std::_Exit(0);
      },
      testing::ExitedWithCode(42), "");
}

TEST(PlatformStartup, MissingProcessorFeaturesNameTheProgramAndTheFeature) {
  EXPECT_EQ(MissingProcessorFeatureMessage(true, true, "Updater"), "");
  EXPECT_EQ(MissingProcessorFeatureMessage(false, true, "Updater"),
            "Updater cannot run on this computer because the processor does not support certain "
            "required features (SSE/SSE2 instructions).");
  EXPECT_EQ(MissingProcessorFeatureMessage(true, false, "Updater"),
            "The 64-bit version of Updater cannot run on this computer because the processor does "
            "not support certain required features (CMPXCHG16B instruction)");
  // With both features missing, the SSE text wins.
  EXPECT_EQ(MissingProcessorFeatureMessage(false, false, "Updater"),
            MissingProcessorFeatureMessage(false, true, "Updater"));
}

TEST(PlatformStartup, MissingProcessorFeatureIsReportedAsAFailure) {
  EXPECT_EXIT(ExitForMissingProcessorFeature("Updater cannot run (CMPXCHG16B instruction)"),
              testing::ExitedWithCode(1), "^Updater cannot run \\(CMPXCHG16B instruction\\)\n$");
}

// The name starts after the last slash and ends before the last dot, unless that dot comes first,
// as in ".hidden". If nothing is left, a general phrase stands in.
TEST(PlatformStartup, ExecutableNameLosesItsFolderAndLastExtension) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/opt/Kestrix/Updater", "Updater"},
      {"/opt/Kestrix.app/Updater.bin", "Updater"},
      {"/opt/Updater.tar.gz", "Updater.tar"},
      {"/home/dev/.hidden", ".hidden"},
      {"Updater.exe", "Updater"},
      {"/opt/Kestrix/", "This Kestrix program"},
      {"", "This Kestrix program"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExecutableBaseNameOf(c.path), c.name) << c.path;
  // This is the file name of the test program itself, so renaming its build target breaks the
  // line.
  EXPECT_EQ(GetExecutableBaseName(), "core_platformstartup");
}

} // namespace
} // namespace kestrix
