/*
 * Tests the kind each thread carries as an integer: an instance in the low byte, a kind number in
 * the next byte and kind bits above. Exact comparison, membership by kind bits and comparison by
 * category read that integer in different ways, and the tests set them against each other. Bodies
 * run through OnNewThread, so they start without a kind and leave the kind of the test runner's
 * thread alone. The scope classes are checked by what the thread holds after each one ends.
 */
#include "core/threadkind.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace kestrix {
namespace {

// Runs the body on a new thread, which starts without a kind.
void OnNewThread(const std::function<void()>& body) {
  // Joining at once keeps everything the body refers to alive while it runs, and its checks are
  // done before the caller goes on.
  std::thread(body).join();
}

TEST(ThreadKind, ThreadWithoutAKindReadsAsGuiButHasNoKind) {
  OnNewThread([] {
    EXPECT_TRUE(IsThreadKindUnset());
    // The getter answers KGui for the stored 0, while the two comparisons below work on the stored
    // value and so deny KGui.
    EXPECT_EQ(GetCurrentThreadKind(), KGui);
    EXPECT_STREQ(GetCurrentThreadKindName(), "KGui");
    EXPECT_FALSE(IsCurrentThreadOfKind(KGui));
    EXPECT_FALSE(IsCurrentThreadKind(KGui));
    EXPECT_TRUE(IsCurrentThreadKind(0));
  });
}

TEST(ThreadKind, CalculationWorkerAlsoCountsAsAudio) {
  OnNewThread([] {
    // 0x410700 joins the kind bits of KAudio (0x10000) and KAudioCalc (0x400000) with kind number
    // 7. The 3 is the instance in the low byte.
    SetCurrentThreadKind(0x410700 + 3);
    EXPECT_TRUE(IsCurrentThreadOfKind(KAudio));
    EXPECT_TRUE(IsCurrentThreadOfKind(KAudioCalc));
    EXPECT_TRUE(IsCurrentThreadOfKind(0x4107FF));
    EXPECT_FALSE(IsCurrentThreadOfKind(KGui));
    EXPECT_FALSE(IsCurrentThreadOfKind(KAudioIdle));
    // The exact comparison also covers number and instance, so the shared audio bit isn't enough
    // here.
    EXPECT_FALSE(IsCurrentThreadKind(KAudio));
    EXPECT_TRUE(IsCurrentThreadKind(0x410703));
    EXPECT_STREQ(GetCurrentThreadKindName(), "KAudioCalc");
    EXPECT_EQ(ThreadKindText(GetCurrentThreadKind()), "KAudioCalc(Instance 3)");
  });
}

TEST(ThreadKind, PlainAudioThreadIsNotACalculationWorker) {
  OnNewThread([] {
    SetCurrentThreadKind(KAudio + 1);
    EXPECT_TRUE(IsCurrentThreadOfKind(KAudio));
    // 0x4107FF asks for bits 16 and 22, but KAudio + 1 is 0x10101 and has just bit 16. One bit in
    // common must not count as a match.
    EXPECT_FALSE(IsCurrentThreadOfKind(0x4107FF));
  });
}

TEST(ThreadKind, ValueWithoutKindBitsMatchesNoThread) {
  OnNewThread([] {
    SetCurrentThreadKind(KGui);
    // Zero is contained in every bit pattern, so a bare mask test would accept it. KInvalidThread
    // is 0x8000, whose one bit lies in the number field.
    EXPECT_FALSE(IsCurrentThreadOfKind(0));
    EXPECT_FALSE(IsCurrentThreadOfKind(KInvalidThread));
  });
}

TEST(ThreadKind, TableGivesNamesValuesAndCategories) {
  struct {
    int32_t value;
    const char* name;
    int32_t category;
  } const kinds[] = {
      {KInvalidThread, "KInvalidThread", 2},
      {KAudio, "KAudio", 0},
      {KFile, "KFile", 1},
      {KMidiIn, "KMidiIn", 1},
      {KMidiOut, "KMidiOut", 1},
      {KGui, "KGui", 1},
      {KAudioIdle, "KAudioIdle", 0},
      {KAudioCalc, "KAudioCalc", 0},
      {KRealtimeIpc, "KRealtimeIpc", 1},
      {KOther, "KOther", 2},
  };
  int32_t number = 0;
  for (const auto& kind : kinds) {
    // The order of the table is the kind number. KGui is number 5, so its value is 1 << 20 | 0x500
    // = 0x100500.
    EXPECT_EQ(kind.value, (1 << (15 + number)) | number << 8) << kind.name;
    EXPECT_STREQ(GetThreadKindName(number), kind.name);
    EXPECT_EQ(GetThreadKindCategory(number), kind.category) << kind.name;
    // KInvalidThread's kind bit lies in the number field: its number reads 0x80, outside the
    // table, which names and classes it as KInvalidThread all the same.
    EXPECT_STREQ(GetThreadKindName(ThreadKindNumber(kind.value)), kind.name);
    EXPECT_EQ(GetThreadKindCategory(ThreadKindNumber(kind.value)), kind.category) << kind.name;
    ++number;
  }
  // The numbers run from 0 to 9; one outside them gets the name and category of entry 0.
  EXPECT_STREQ(GetThreadKindName(10), "KInvalidThread");
  EXPECT_STREQ(GetThreadKindName(-1), "KInvalidThread");
  EXPECT_EQ(GetThreadKindCategory(200), 2);
  EXPECT_EQ(ThreadKindText(KGui), "KGui(Instance 0)");
}

TEST(ThreadKind, CategoriesCompareByKindNumber) {
  OnNewThread([] {
    // An unset thread has kind number 0, KInvalidThread, of the category of KOther.
    EXPECT_TRUE(IsSameThreadCategory(KOther));
    EXPECT_FALSE(IsSameThreadCategory(KGui));
    SetCurrentThreadKind(KAudioIdle);
    // The instance 2 in the low byte has no influence on the category.
    EXPECT_TRUE(IsSameThreadCategory(KAudio + 2));
    EXPECT_TRUE(IsSameThreadCategory(KAudioCalc));
    EXPECT_FALSE(IsSameThreadCategory(KFile));
  });
}

TEST(ThreadKind, KindBelongsToTheThreadThatSetIt) {
  OnNewThread([] {
    SetCurrentThreadKind(KFile);
    // The inner thread starts while the outer one is KFile and still finds no kind, so a kind
    // isn't inherited.
    OnNewThread([] { EXPECT_TRUE(IsThreadKindUnset()); });
    EXPECT_TRUE(IsCurrentThreadKind(KFile));
    ClearCurrentThreadKind();
    EXPECT_TRUE(IsThreadKindUnset());
  });
}

TEST(ThreadKind, ScopesRestoreWhatTheyPromise) {
  OnNewThread([] {
    {
      const TThreadKindScope scope(KMidiIn);
      EXPECT_TRUE(IsCurrentThreadKind(KMidiIn));
    }
    EXPECT_TRUE(IsThreadKindUnset());

    SetCurrentThreadKind(KGui);
    {
      // Names the kind to leave and the kind to take. The nested switches unwind from KAudio to
      // KAudioIdle and then to KGui.
      const TThreadKindSwitch toIdle(KGui, KAudioIdle);
      EXPECT_TRUE(IsCurrentThreadOfKind(KAudioIdle));
      {
        const TThreadKindSwitch toAudio(KAudioIdle, KAudio);
        EXPECT_TRUE(IsCurrentThreadKind(KAudio));
      }
      EXPECT_TRUE(IsCurrentThreadKind(KAudioIdle));
    }
    EXPECT_TRUE(IsCurrentThreadKind(KGui));

    {
      // A thread that has a kind keeps it, and the end of the scope must not clear it either.
      const TThreadKindDefaultScope keeps;
      EXPECT_TRUE(IsCurrentThreadKind(KGui));
    }
    EXPECT_TRUE(IsCurrentThreadKind(KGui));

    {
      // The argument is the kind set at the end: the thread was KGui before and is KFile
      // afterwards.
      const TThreadKindClearScope cleared(KFile);
      EXPECT_TRUE(IsThreadKindUnset());
      {
        // Without a kind the thread becomes KOther for the scope and has none again after it.
        const TThreadKindDefaultScope other;
        EXPECT_TRUE(IsCurrentThreadKind(KOther));
      }
      EXPECT_TRUE(IsThreadKindUnset());
    }
    EXPECT_TRUE(IsCurrentThreadKind(KFile));
  });
}

TEST(ThreadKind, MainThreadKindIsRemembered) {
  OnNewThread([] {
    SetMainThreadKind();
    EXPECT_TRUE(IsCurrentThreadKind(KGui));
    EXPECT_TRUE(IsCurrentThreadOfKind(KGui));
  });
  // Asked from another thread after the setting one has ended, so this mark is kept for the
  // process, not per thread.
  EXPECT_TRUE(IsMainThreadKindSet());
}

} // namespace
} // namespace kestrix
