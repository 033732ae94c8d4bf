// Debug keys: registration by asking, switching from the options and the keys file, sorted
// listing, the listener, and the registry's limits on names from outside.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debugkeys.h"
#include "tests/support/childcheck.h"
#include "tests/support/environment.h"

namespace kestrix {
namespace {

using test::ExpectInChildProcess;

// Runs in the shared test process, where the single registry keeps its keys, so the names carry a
// prefix of their own and no index is assumed.
TEST(TDebugKeyRegistry, AskingAddsAKeyOffAndRegisteredEnablingKeepsTheMark) {
  TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
  // Asking is what creates the key: it starts off and is marked as registered.
  EXPECT_FALSE(IsDebugKeyOn("Test::Asked"));
  const TDebugKeyEntry* asked = registry.Entry(registry.FindIndex("Test::Asked"));
  ASSERT_NE(asked, nullptr);
  EXPECT_TRUE(asked->IsRegistered());
  // Switching a registered key on changes its state and leaves the mark. The entry pointer taken
  // earlier still shows the current state.
  EnableDebugKey("Test::Asked", false);
  EXPECT_TRUE(IsDebugKeyOn("Test::Asked"));
  EXPECT_TRUE(asked->IsRegistered());

  // Enabling a name nobody has asked for adds it as well, switched on but without the mark.
  EnableDebugKey("Test::Enabled", false);
  const TDebugKeyEntry* enabled = registry.Entry(registry.FindIndex("Test::Enabled"));
  ASSERT_NE(enabled, nullptr);
  EXPECT_TRUE(enabled->IsOn());
  EXPECT_FALSE(enabled->IsRegistered());
  // FindIndex only looks up. It gives -1 for an unknown name and does not add it.
  EXPECT_EQ(registry.FindIndex("Test::Never"), -1);
}

TEST(TDebugKeyRegistry, ListsNamesSortedWhileIndexesFollowFirstUse) {
  // The exact indexes and counts need a registry that starts empty, which the shared process
  // cannot offer once other tests have added keys.
  ExpectInChildProcess([] {
    TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
    CHILD_EXPECT_EQ(registry.FindOrAdd("b", true), 0);
    CHILD_EXPECT_EQ(registry.FindOrAdd("a", true), 1);
    CHILD_EXPECT_EQ(registry.FindOrAdd("c", false), 2);
    // A name already present returns its old index, whatever the second argument says.
    CHILD_EXPECT_EQ(registry.FindOrAdd("a", false), 1);
    CHILD_EXPECT(GetAllDebugKeyNames() == (std::vector<std::string>{"a", "b", "c"}));
    CHILD_EXPECT_EQ(std::string(registry.EntryAtSortedPosition(0)->Name()), "a");
    // Position and index differ: "a" was added second, so it has index 1 but comes first in the
    // sorted order.
    CHILD_EXPECT_EQ(registry.EntryAtSortedPosition(0)->Index(), 1);
    // With three keys the positions are 0 to 2; the first one past the end gives null.
    CHILD_EXPECT(registry.EntryAtSortedPosition(3) == nullptr);
    CHILD_EXPECT_EQ(registry.Count(), 3);
    // Byte-wise order: upper case before lower case, bytes above 0x7F last.
    registry.FindOrAdd("B", false);
    // Holds only if bytes compare as unsigned. As a signed char 0xC3 would be negative and sort
    // before "B".
    registry.FindOrAdd("\xC3\xA4", false);
    CHILD_EXPECT(GetAllDebugKeyNames() ==
                 (std::vector<std::string>{"B", "a", "b", "c", "\xC3\xA4"}));
    registry.ClearRegisteredMarks();
    CHILD_EXPECT(!registry.Entry(0)->IsRegistered());
  });
}

TEST(TDebugKeyRegistry, SavedKeysAreThoseOnFromTheKeysFile) {
  ExpectInChildProcess([] {
    // Switched on, but not from the file, so it must never appear among the saved keys, even
    // though it stays on at the end.
    EnableDebugKey("FromOptions", false);
    EnableDebugKey("FromFile", true);
    EnableDebugKey("AlsoFromFile", true);
    EnableDebugKey("OffAgain", true);
    TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
    // Toggling turns the key off, and a key that is off is not saved.
    ToggleDebugKey(registry.FindIndex("OffAgain"), true);
    CHILD_EXPECT(GetSavedDebugKeys() == (std::vector<std::string>{"AlsoFromFile", "FromFile"}));
    DisableAllDebugKeys();
    CHILD_EXPECT(GetSavedDebugKeys().empty());
    // The memory of coming from the file outlasts being switched off, so OffAgain returns to the
    // list together with the other two.
    EnableAllDebugKeys();
    CHILD_EXPECT(GetSavedDebugKeys() ==
                 (std::vector<std::string>{"AlsoFromFile", "FromFile", "OffAgain"}));
    CHILD_EXPECT(IsDebugKeyOn("FromOptions"));
  });
}

TEST(TDebugKeyRegistry, ListenerHearsOnlyRealChanges) {
  // Writes each call as one string, such as "Test::Listened on file", so order, state and source
  // are compared at once.
  struct TRecorder : IDebugKeyListener {
    std::vector<std::string> events;
    void DebugKeyChanged(const TDebugKeyEntry& entry, bool on, bool fromFile) override {
      events.push_back(std::string(entry.Name()) + (on ? " on" : " off") +
                       (fromFile ? " file" : ""));
    }
  } recorder;
  TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
  registry.SetListener(&recorder);
  EnableDebugKey("Test::Listened", true);
  // The key is already on, so this is no change and must not reach the listener; only the toggle
  // after it does.
  EnableDebugKey("Test::Listened", false);
  ToggleDebugKey(registry.FindIndex("Test::Listened"), false);
  // The recorder lives on this test's stack and the registry outlives it, so the pointer has to be
  // taken back before the test ends.
  registry.SetListener(nullptr);
  // A real change from off to on, unheard because no listener is set.
  EnableDebugKey("Test::Listened", false);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"Test::Listened on file", "Test::Listened off"}));
}

TEST(TDebugKeyRegistry, LongNamesAreCutToOneHundredTwentySevenBytes) {
  const std::string longName = "Test::" + std::string(200, 'x');
  // 206 bytes long, so the registry stores only the first 127.
  EnableDebugKey(longName.c_str(), false);
  const std::string cut = longName.substr(0, TDebugKeyRegistry::KMaxNameLength);
  EXPECT_TRUE(IsDebugKeyOn(cut.c_str()));
  // Names are cut on lookup as well, so two long names that share their first 127 bytes are one
  // and the same key.
  EXPECT_TRUE(IsDebugKeyOn((cut + "different tail").c_str()));
  TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
  EXPECT_EQ(std::string(registry.Entry(registry.FindIndex(longName.c_str()))->Name()), cut);
}

TEST(TDebugKeyRegistry, RefusesTheKeyBeyondTheCapacityAndReadsItAsOff) {
  const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", "stderr"}};
  ExpectInChildProcess([] {
    TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
    // Fills the registry to the last place, each new name taking the next index.
    for (int i = 0; i < TDebugKeyRegistry::KCapacity; ++i)
      CHILD_EXPECT_EQ(registry.FindOrAdd(("Key" + std::to_string(i)).c_str(), false), i);
    CHILD_EXPECT_EQ(registry.FindOrAdd("OneTooMany", true), TDebugKeyRegistry::KRefusedKey);
    // Enabling a refused name has no effect and raises no error; asking for it still answers off.
    EnableDebugKey("OneTooMany", false);
    CHILD_EXPECT(!IsDebugKeyOn("OneTooMany"));
    CHILD_EXPECT(!IsDebugKeyOn("AnotherTooMany"));
    CHILD_EXPECT_EQ(registry.Count(), TDebugKeyRegistry::KCapacity);
    // A full registry turns away new names only. Keys it already holds, up to the last one, can
    // still be switched.
    EnableDebugKey("Key999", false);
    CHILD_EXPECT(IsDebugKeyOn("Key999"));
    CHILD_EXPECT_EQ(GetAllDebugKeyNames().size(), 1000u);
    // Neither the refusal value nor an index past the capacity belongs to an entry, so both calls
    // must be ignored without touching memory outside the table.
    registry.SetState(TDebugKeyRegistry::KRefusedKey, true, false);
    registry.SetState(5000, true, false);
    CHILD_EXPECT(!registry.IsOn(5000));
  });
}

TEST(TDebugKeyRegistry, RefusalIsLoggedOnce) {
  const test::EnvironmentScope output{{"KESTRIX_DEBUG_OUTPUT", "stderr"}};
  // Asks for five names too many, Key1000 to Key1004, but expects a single line naming the first.
  // The pattern ends with a newline and $, so a second message would break the match. The variable
  // set above sends the log to stderr, which is where EXPECT_EXIT looks.
  EXPECT_EXIT(
      {
        for (int i = 0; i < TDebugKeyRegistry::KCapacity + 5; ++i)
          IsDebugKeyOn(("Key" + std::to_string(i)).c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      std::string(test::kStartUpLines) +
          "ALog: DebugKeys: Too many debug keys \\(1000\\): \"Key1000\" and later new keys stay "
          "off\n$");
}

} // namespace
} // namespace kestrix
