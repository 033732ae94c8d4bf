// Debug options: the options-file text format, typed getters, the registry's copy-on-write
// snapshots under concurrent readers and writers, and reading the options file from the default
// path or the file named by KIVODEBUGOPTIONS.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/appinfo.h"
#include "core/debugkeys.h"
#include "core/leakreport.h"
#include "core/options.h"
#include "tests/support/childcheck.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::ExpectInChildProcess;
using TStrings = std::vector<std::string>;

// A quote or a hash sign has its special meaning at the start of a token: -Foo#bar stays whole,
// and -Name="a b" splits at the blank with its quotes kept. A comment ends at either a carriage
// return or a line feed. A quote that is never closed drops everything from there on, later lines
// included, and a zero byte ends the text. An empty pair of quotes still gives an empty token.
TEST(NOptionsText, TokenizesBlanksCommentsAndBothQuotes) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    TStrings tokens;
  } cases[] = {
      {"", {}},
      {"-a -b", {"-a", "-b"}},
      {" \t-a\r\n-b\n\n-c ", {"-a", "-b", "-c"}},
      {"# comment -x\n-a", {"-a"}},
      {"-a # comment -x\r\n\r\n# second\r-b", {"-a", "-b"}},
      {"#-Foo", {}},
      {"-Foo#bar", {"-Foo#bar"}},
      {"\"-Dir=C:\\a b\" -x", {"-Dir=C:\\a b", "-x"}},
      {"'-N=x y'", {"-N=x y"}},
      {"'a\"b' \"c'd\"", {"a\"b", "c'd"}},
      {"-Name=\"a b\"", {"-Name=\"a", "b\""}},
      {"-a \"-b=open -c\n-d", {"-a"}},
      {"-a\0-b"s, {"-a"}},
      {"\"\" -a", {"", "-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NOptionsText::Tokenize(c.text), c.tokens);
  }
}

// Holds what a TOption's getters returned as owned strings, so that whole lists can be compared
// with one equality test.
struct ParsedOption {
  std::string name;
  std::string valueText;
  TStrings values;
  bool operator==(const ParsedOption&) const = default;
};

// The test library finds this operator by argument lookup and uses it to print both lists when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const ParsedOption& option) {
  out << option.name << "=" << option.valueText << " [";
  for (const std::string& value : option.values)
    out << "'" << value << "'";
  return out << "]";
}

// Runs the real parser and copies each option's name, value text and value list. GetValues returns
// string views, so they are turned into strings here, while the parsed options still exist.
std::vector<ParsedOption> Parse(const std::string& text) {
  std::vector<ParsedOption> result;
  for (const TOption& option : NOptionsText::Parse(text)) {
    const std::vector<std::string_view> values = option.GetValues();
    result.push_back({option.GetName(), option.GetValueText(), {values.begin(), values.end()}});
  }
  return result;
}

// The first equals sign ends the name, so -Foo=a=b has the value a=b. Commas split the value text,
// and one trailing comma adds no value: "a,,b," gives a, an empty value and b, while "," gives a
// single empty value. Tokens without a leading dash or with an empty name are dropped. Repeated
// names stay as separate entries, because choosing the last one is left to the lookup.
TEST(NOptionsText, ParsesOptionsNamesAndValues) {
  struct Case {
    std::string text;
    std::vector<ParsedOption> options;
  } cases[] = {
      {"-Foo -Foo=", {{"Foo", "", {}}, {"Foo", "", {}}}},
      {"-Foo=a=b", {{"Foo", "a=b", {"a=b"}}}},
      {"-Foo=a,,b,", {{"Foo", "a,,b,", {"a", "", "b"}}}},
      {"-Foo=,", {{"Foo", ",", {""}}}},
      {"-Foo= a , b", {{"Foo", "", {}}}},
      {"\"-Foo= a , b\"", {{"Foo", " a , b", {" a ", " b"}}}},
      {"--Foo", {{"-Foo", "", {}}}},
      {"- -=x Foo Foo=1 +Foo", {}},
      {"\xEF\xBB\xBF-Foo=1", {{"Foo", "1", {"1"}}}},
      {"#-Foo\n-Bar", {{"Bar", "", {}}}},
      {"-Foo#bar", {{"Foo#bar", "", {}}}},
      {"\"-Dir=C:\\a b\"", {{"Dir", "C:\\a b", {"C:\\a b"}}}},
      {"-A=1 \"-B=x\n-C", {{"A", "1", {"1"}}}},
      {"-_EnableUsageReports", {{"_EnableUsageReports", "", {}}}},
      {"-Trace=Perf,Database -DebugKeys=Key1",
       {{"Trace", "Perf,Database", {"Perf", "Database"}}, {"DebugKeys", "Key1", {"Key1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text), c.options);
  }
}

// Value indexes start at 1, so 0, -1 and 10 are outside this list of nine and give the default.
TEST(TOptionRef, TypedGettersGiveTheDefaultForMissingEmptyOrForeignValues) {
  const TOption number("N", "12,13,,x,-7,+8, 9,99999999999,0x10");
  const TOptionRef ref(&number);
  struct IntCase {
    int32_t index;
    int32_t expected;
  } ints[] = {{1, 12}, {2, 13}, {3, 7}, {4, 7},  {5, -7}, {6, 8},
              {7, 9},  {8, 7},  {9, 0}, {10, 7}, {0, 7},  {-1, 7}};
  // Index 7 shows that a leading blank is accepted. Index 8 does not fit in 32 bits and gives the
  // default, as the empty and non-numeric values do. Index 9 gives 0, because reading 0x10 as
  // decimal stops at the x.
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(ref.GetInt(c.index, 7), c.expected);
  }
  // A reference to no option answers with the default, so callers need no null check before a
  // typed getter.
  EXPECT_EQ(TOptionRef(nullptr).GetInt(1, 7), 7);
  EXPECT_EQ(TOptionRef(&number).GetString(2, "d"), std::string("13"));
  // An empty value that is present counts as a string, unlike for GetInt, which gives the default
  // at the same index. The string default is for an index past the end, such as 10.
  EXPECT_EQ(ref.GetString(3, "d"), std::string(""));
  EXPECT_EQ(ref.GetString(10, "d"), std::string("d"));

  const TOption flags("B", "TRUE,false,1,0,yes,,True ");
  const TOptionRef flag(&flags);
  EXPECT_TRUE(flag.GetBool(1, false));
  EXPECT_FALSE(flag.GetBool(2, true));
  // None of these is exactly true or false: 1, 0, yes, an empty value, "True " with a trailing
  // blank, and index 8 past the end. Asking with both defaults shows that the default itself comes
  // back and not a fixed answer.
  for (int32_t index : {3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(flag.GetBool(index, true));
    EXPECT_FALSE(flag.GetBool(index, false));
  }

  const TOption real("F", "1.5,-2e3,abc, .25");
  const TOptionRef reals(&real);
  EXPECT_DOUBLE_EQ(reals.GetDouble(1, 9.0), 1.5);
  EXPECT_DOUBLE_EQ(reals.GetDouble(2, 9.0), -2000.0);
  EXPECT_DOUBLE_EQ(reals.GetDouble(3, 9.0), 9.0);
  // The fourth value is " .25": a leading blank and a missing whole part are both accepted.
  EXPECT_DOUBLE_EQ(reals.GetDouble(4, 9.0), 0.25);
  EXPECT_FLOAT_EQ(reals.GetFloat(1, 9.0f), 1.5f);
  EXPECT_FLOAT_EQ(reals.GetFloat(5, 9.0f), 9.0f);
}

// The lookup compares whole names, so BatchModes does not pass for BatchMode, and an empty name is
// unknown. Names with a leading underscore count as known.
TEST(TOption, KnowsNamesOfTheTableIgnoringCaseAndEveryDeveloperSwitch) {
  EXPECT_TRUE(TOption("BatchMode").IsKnownName());
  EXPECT_TRUE(TOption("setassertmode").IsKnownName());
  EXPECT_TRUE(TOption("Pre9.6AudioThreadPriority").IsKnownName());
  EXPECT_TRUE(TOption("_Anything").IsKnownName());
  EXPECT_FALSE(TOption("BatchModes").IsKnownName());
  EXPECT_FALSE(TOption("").IsKnownName());
}

// Gives each test the option set as it found it.
class TOptionRegistryTest : public testing::Test {
protected:
  void SetUp() override { TOptionRegistry::SSaveOptions(); }
  void TearDown() override {
    // Dropped before the restore, so that no callback registered by a test, which may hold a
    // pointer to that test's locals, outlives it.
    TOptionRegistry::SSetChangeCallback({});
    TOptionRegistry::SRestoreOptions();
  }

  // Counts entries by exact spelling, unlike the registry's own lookups, which ignore case. A
  // caller that wants every spelling has to add the counts up.
  static int32_t CountNamed(const char* name) {
    std::vector<TOption> all;
    TOptionRegistry::SGetAll(all);
    int32_t count = 0;
    for (const TOption& option : all)
      count += std::string(option.GetName()) == name;
    return count;
  }
};

TEST_F(TOptionRegistryTest, SettingANameTwiceKeepsOneEntryFoundIgnoringCase) {
  TOptionRegistry::SSetOption(TOption("PageSize", "10"));
  TOptionRegistry::SSetOption(TOption("pagesize", "20"));
  // Both spellings are counted, so the sum is 1 whichever of them the registry keeps; the check on
  // GetName below shows that it is the later one.
  EXPECT_EQ(CountNamed("PageSize") + CountNamed("pagesize"), 1);
  const TOptionLookup lookup = TOptionRegistry::SGetOption("PAGESIZE");
  ASSERT_TRUE(lookup.found);
  EXPECT_EQ(lookup.GetInt(1, 0), 20);
  EXPECT_STREQ(lookup.ref.GetName(), "pagesize");
  EXPECT_FALSE(TOptionRegistry::SGetOption("PageSizes").found);
  // A failed lookup can be read like any other and answers with the default, so testing found
  // first is optional.
  EXPECT_EQ(TOptionRegistry::SGetOption("Missing").GetInt(1, 42), 42);
}

TEST_F(TOptionRegistryTest, ManyNamesWithLongCommonPrefixesAreEachFoundWithTheLastValue) {
  // A later definition of a name, in any case, replaces the earlier one.
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "-AcceptanceTestsOptionNumber" + std::to_string(i) + "=" + std::to_string(i) + " ";
  // The first addition redefines number 7 in another case. The second one differs from it by a
  // final x and must remain a name of its own, which a comparison that stopped at the common
  // prefix would miss.
  text += "-acceptancetestsoptionnumber7=last -ACCEPTANCETESTSOPTIONNUMBER7x=other";
  const std::vector<TOption> parsed = NOptionsText::Parse(text);
  // A second save on top of the one in SetUp. The restore at the end of the test undoes this
  // level, so the last lookup can check that the names are gone before TearDown runs.
  TOptionRegistry::SSaveOptions();
  for (const TOption& option : parsed)
    TOptionRegistry::SSetOptionSilently(option);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "aCCEPTANCEtESTSoPTIONnUMBER" + std::to_string(i);
    EXPECT_EQ(TOptionRegistry::SGetOption(name.c_str()).GetString(1, ""),
              i == 7 ? std::string("last") : std::to_string(i))
        << name;
  }
  EXPECT_STREQ(TOptionRegistry::SGetOption("AcceptanceTestsOptionNumber7X").GetValueText(),
               "other");
  EXPECT_FALSE(TOptionRegistry::SGetOption("AcceptanceTestsOptionNumber300").found);
  TOptionRegistry::SRestoreOptions();
  EXPECT_FALSE(TOptionRegistry::SGetOption("AcceptanceTestsOptionNumber1").found);
}

// The registry against a plain list of (name, value text) kept by the same rules: a file's
// options appended in one write, a set removes every option of the name (in any case) and appends,
// a removal removes; through enough writes that the changes are folded into new shared sets many
// times, with references held across the folds.
TEST_F(TOptionRegistryTest, WritesAfterALargeFileKeepTheOrderAndTheLastValueOfEachName) {
  using TModel = std::vector<std::pair<std::string, std::string>>;
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  // The model starts from whatever the registry already holds, so the final comparison can cover
  // the complete list.
  TModel model;
  std::vector<TOption> all;
  TOptionRegistry::SGetAll(all);
  for (const TOption& option : all)
    model.emplace_back(option.GetName(), option.GetValueText());
  // Erases every entry of the name, not just one, because the file text below leaves many entries
  // with the same name.
  const auto remove = [&](const std::string& name) {
    std::erase_if(model, [&](const auto& entry) { return lower(entry.first) == lower(name); });
  };
  std::string text;
  // The product modulo 700 cycles through the 100 multiples of 7 below 700, so each name is
  // written 20 times: i = 1 and i = 101 both give File7. The model keeps all 2000 entries, since
  // applying a text appends without removing earlier definitions.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "File" + std::to_string(i * 7 % 700);
    text += "-" + name + "=" + std::to_string(i) + " ";
    model.emplace_back(name, std::to_string(i));
  }
  // The stack-trace switch is process-wide state that applying an options text can change, so it
  // is put back for the tests that follow.
  const bool stackTraces = AreStackTracesEnabled();
  TOptionRegistry::SApplyOptionsText(text);
  SetStackTracesEnabled(stackTraces);

  // Each lookup is stored with a copy of the text it gave at the time. Holding the lookup keeps
  // the option set it came from alive through all later writes.
  std::vector<std::pair<TOptionLookup, std::string>> held;
  uint32_t seed = 7;
  for (int step = 0; step < 3000; ++step) {
    // The multiplication wraps modulo 2^32, which is well defined for unsigned numbers, and the
    // fixed start value makes every run take the same steps. Different bits choose the name, its
    // case and the operation. The first step gives seed 3429651764, hence File277 in mixed case
    // and a removal, although the file text never defined that name.
    seed = seed * 1103515245u + 12345u;
    std::string name = "File" + std::to_string((seed >> 8) % 800);
    if ((seed >> 4) % 2 == 0)
      name = lower(name);
    if ((seed >> 20) % 3 == 0) {
      TOptionRegistry::SRemoveOption(name.c_str());
      remove(name);
    } else {
      const std::string value = "s" + std::to_string(step);
      TOptionRegistry::SSetOptionSilently(TOption(name.c_str(), value.c_str()));
      remove(name);
      model.emplace_back(name, value);
    }
    // Takes 31 lookups, at steps 0, 97 and so on up to 2910. Step 0 follows a removal, so a lookup
    // that found nothing is held and compared as well.
    if (step % 97 == 0) {
      TOptionLookup lookup = TOptionRegistry::SGetOption(name.c_str());
      held.emplace_back(lookup, lookup.GetValueText());
    }
  }
  TOptionRegistry::SGetAll(all);
  TModel registry;
  for (const TOption& option : all)
    registry.emplace_back(option.GetName(), option.GetValueText());
  // Compares the order, the spelling and the repeated entries, not just the set of names.
  EXPECT_EQ(registry, model);
  for (int i = 0; i < 800; ++i) {
    const std::string name = "FILE" + std::to_string(i);
    // Searches from the back because the last definition of a name wins, and names the loop never
    // touched still have their 20 entries from the file.
    const auto last = std::find_if(model.rbegin(), model.rend(), [&](const auto& entry) {
      return lower(entry.first) == lower(name);
    });
    const TOptionLookup lookup = TOptionRegistry::SGetOption(name.c_str());
    EXPECT_EQ(lookup.found, last != model.rend()) << name;
    // The model's iterator may be dereferenced when it found an entry; a disagreement about found
    // has been reported just above.
    if (lookup.found && last != model.rend()) {
      EXPECT_EQ(lookup.GetValueText(), last->second) << name;
    }
  }
  // Thousands of writes have replaced the sets these lookups came from, yet each must still read
  // its old text.
  for (const auto& [lookup, value] : held)
    EXPECT_EQ(lookup.GetValueText(), value);
}

TEST_F(TOptionRegistryTest, ReferenceKeepsReadingTheOptionAsItWasLookedUp) {
  TOptionRegistry::SSetOption(TOption("Folder", "old"));
  TOptionLookup before = TOptionRegistry::SGetOption("Folder");
  // Copies the bare reference without the lookup. It is last read before the lookup is reset
  // further down, and that order matters, because the lookup is what keeps the old option in
  // place.
  const TOptionRef copy = before.ref;
  TOptionRegistry::SSetOption(TOption("Folder", "new"));
  TOptionRegistry::SRemoveOption("Folder");
  EXPECT_STREQ(before.ref.GetValueText(), "old");
  EXPECT_STREQ(copy.GetString(1, ""), "old");
  EXPECT_FALSE(TOptionRegistry::SGetOption("Folder").found);
  TOptionRegistry::SSetOption(TOption("Folder", "newest"));
  EXPECT_STREQ(TOptionRegistry::SGetOption("Folder").GetString(1, ""), "newest");
  before.Reset();
  EXPECT_FALSE(before.found);
}

TEST_F(TOptionRegistryTest, AddIfMissingKeepsAnExistingOption) {
  TOptionRegistry::SAddOptionIfMissing(TOption("Mode", "first"));
  TOptionRegistry::SAddOptionIfMissing(TOption("MODE", "second"));
  EXPECT_STREQ(TOptionRegistry::SGetOption("mode").GetValueText(), "first");
}

TEST_F(TOptionRegistryTest, RestoreUndoesEveryChangeSinceTheMatchingSave) {
  TOptionRegistry::SSetOption(TOption("Kept", "1"));
  // Nested inside the save from SetUp: the restore below returns to Kept=1, not to the state
  // before the test.
  TOptionRegistry::SSaveOptions();
  TOptionRegistry::SSetOption(TOption("Kept", "2"));
  TOptionRegistry::SSetOption(TOption("Added"));
  EXPECT_STREQ(TOptionRegistry::SGetOption("Kept").GetValueText(), "2");
  // The base set leaves out what was set after a save, although a normal lookup sees it.
  EXPECT_FALSE(TOptionRegistry::SGetBaseOption("Added").found);
  TOptionRegistry::SRestoreOptions();
  EXPECT_STREQ(TOptionRegistry::SGetOption("Kept").GetValueText(), "1");
  EXPECT_FALSE(TOptionRegistry::SGetOption("Added").found);
}

TEST_F(TOptionRegistryTest, ChangeCallbackRunsAfterChangesExceptSilentOnes) {
  // Static so that a lambda without captures can reach it. It is cleared on the next line because
  // it keeps its value if the test is repeated in one process.
  static int calls = 0;
  calls = 0;
  int context = 1;
  TOptionRegistry::SSetChangeCallback({&context, [](void* c) { calls += *static_cast<int*>(c); }});
  TOptionRegistry::SSetOption(TOption("Watched", "1"));
  TOptionRegistry::SSetOptionSilently(TOption("Watched", "2"));
  TOptionRegistry::SAddOptionIfMissing(TOption("Watched", "3"));
  // The plain set counted once. The silent set did not count, and neither did the add, which found
  // the name present and changed nothing.
  EXPECT_EQ(calls, 1);
  TOptionRegistry::SRemoveOption("Watched");
  TOptionRegistry::SNotifyChange();
  // The removal and the explicit notification add one call each.
  EXPECT_EQ(calls, 3);
  // A callback with a null context is treated as none, so the set that follows leaves the count at
  // 3.
  TOptionRegistry::SSetChangeCallback({nullptr, [](void*) { ++calls; }});
  TOptionRegistry::SSetOption(TOption("Watched"));
  EXPECT_EQ(calls, 3);
}

TEST_F(TOptionRegistryTest, ReadersPinSnapshotsWhileAWriterSwapsThem) {
  constexpr int KWrites = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  // Must exist before the readers start, since they count a missing option as a mismatch.
  TOptionRegistry::SSetOption(TOption("Counter", "0,0"));
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      TOptionLookup held;
      int iteration = 0;
      while (!done.load()) {
        // Taking a lookup pins the current snapshot while the main thread keeps replacing it. The
        // defaults differ, a and b, so a missing pair of values counts as a mismatch too.
        TOptionLookup lookup = TOptionRegistry::SGetOption("Counter");
        // Both values are written together; a torn or freed snapshot would break the pair.
        if (!lookup.found || std::string(lookup.GetString(1, "a")) != lookup.GetString(2, "b"))
          mismatches.fetch_add(1);
        // Keeps one lookup across 16 rounds, so that old snapshots are also read long after they
        // were replaced.
        if (++iteration % 16 == 0)
          held = lookup;
        if (held.found && std::string(held.GetString(1, "a")) != held.GetString(2, "b"))
          mismatches.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= KWrites; ++i) {
    const std::string value = std::to_string(i);
    TOptionRegistry::SSetOptionSilently(TOption("Counter", (value + "," + value).c_str()));
  }
  done.store(true);
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_STREQ(TOptionRegistry::SGetOption("Counter").GetString(1, ""), "3000");
  // The readers' lookups ended with their threads, so nothing is pinned any more and this one
  // write must free every retired snapshot.
  TOptionRegistry::SSetOptionSilently(TOption("Counter", "purge"));
  EXPECT_EQ(TOptionRegistry::SRetiredSnapshotCount(), 0);
}

TEST_F(TOptionRegistryTest, ReplacedSnapshotIsFreedByTheFirstWriteAfterItsLastReader) {
  TOptionRegistry::SSetOption(TOption("Pinned", "1"));
  const int32_t retiredBefore = TOptionRegistry::SRetiredSnapshotCount();
  TOptionLookup pin = TOptionRegistry::SGetOption("Pinned");
  TOptionRegistry::SSetOption(TOption("Pinned", "2"));
  // The pinned snapshot could not be freed when it was replaced, so it joins the retired ones.
  EXPECT_EQ(TOptionRegistry::SRetiredSnapshotCount(), retiredBefore + 1);
  pin.Reset();
  // Letting go of the last reference frees nothing by itself; the count drops with the next write,
  // which clears all retired snapshots, hence the 0 below.
  EXPECT_EQ(TOptionRegistry::SRetiredSnapshotCount(), retiredBefore + 1);
  TOptionRegistry::SSetOption(TOption("Pinned", "3"));
  EXPECT_EQ(TOptionRegistry::SRetiredSnapshotCount(), 0);
}

// The options file of the updater's identity under the (temporary) configuration folder.
std::string DefaultOptionsFile(const test::TempHome& home) {
  return home.Path() + "/.config/Kestrix/Updater 1.0/Preferences/Options.txt";
}

// The names and the version set here reappear in the path that DefaultOptionsFile builds, so the
// two must change together.
void InstallUpdaterIdentity() {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0x3F3F3F3F));
}

void WriteDefaultOptionsFile(const test::TempHome& home, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(DefaultOptionsFile(home)).parent_path());
  ASSERT_TRUE(test::WriteFile(DefaultOptionsFile(home), text));
  // Set explicitly because a file that its group or others may write is refused, and the mode of a
  // new file depends on the process's umask.
  ASSERT_EQ(chmod(DefaultOptionsFile(home).c_str(), 0600), 0);
}

// Returns a copy, because the lookup that keeps the text alive is a temporary that ends with this
// statement.
std::string ValueOf(const char* name) {
  return TOptionRegistry::SGetOption(name).GetValueText();
}

TEST(TOptionRegistryInit, ReadsTheDefaultFileAndAppliesTraceKeysAndLeakFile) {
  // Start-up happens once per process, so each of these tests needs a child process with a
  // registry that is not yet initialized.
  ExpectInChildProcess([] {
    unsetenv("KIVODEBUGOPTIONS");
    const test::TempHome home;
    InstallUpdaterIdentity();
    WriteDefaultOptionsFile(home, "\xEF\xBB\xBF# debug options\r\n-Foo=1\r\n-foo=2\r\n"
                                  "-StackTraces\r\n-Trace=Perf,Database,,Late\r\n"
                                  "-DebugKeys=Custom::Key\r\n-MemoryLeaksFile=/tmp/leaks.txt,x\r\n"
                                  "-_EnableUsageReports\r\n");
    CHILD_EXPECT(!TOptionRegistry::SIsInitialized());
    TOptionRegistry::SInit();
    CHILD_EXPECT(TOptionRegistry::SIsInitialized());
    CHILD_EXPECT_EQ(ValueOf("FOO"), "2");
    std::vector<TOption> all;
    TOptionRegistry::SGetAll(all);
    // Seven options in the file, with Foo and foo counted separately: the list keeps both, while
    // the lookup above gives the later one.
    CHILD_EXPECT_EQ(all.size(), 7u);
    CHILD_EXPECT(TOptionRegistry::SGetOption("_EnableUsageReports").found);
    CHILD_EXPECT(AreStackTracesEnabled());
    CHILD_EXPECT(IsDebugKeyOn("Trace::Perf"));
    CHILD_EXPECT(IsDebugKeyOn("Trace::Database"));
    // The empty value between the two commas ends the list of trace names, so Late is not switched
    // on.
    CHILD_EXPECT(!IsDebugKeyOn("Trace::Late"));
    CHILD_EXPECT(IsDebugKeyOn("Custom::Key"));
    CHILD_EXPECT_EQ(GetMemoryLeaksFile(), "/tmp/leaks.txt");
    CHILD_EXPECT(TOptionRegistry::SOptionsFileText().has_value());
    TOptionRegistry::SSetOption(TOption("Foo", "3"));
    // A second start-up call does not read the file again, or Foo would be back at 2.
    TOptionRegistry::SInit();
    CHILD_EXPECT_EQ(ValueOf("Foo"), "3");
  });
}

TEST(TOptionRegistryInit, WithoutAFileStackTracesKeepTheirSwitchAndNoOptionsExist) {
  ExpectInChildProcess([] {
    unsetenv("KIVODEBUGOPTIONS");
    const test::TempHome home;
    InstallUpdaterIdentity();
    SetStackTracesEnabled(true);
    // Set beforehand to show that start-up clears the leak file even without an options file,
    // while it leaves the stack-trace switch as it was.
    SetMemoryLeaksFile("/tmp/before.txt");
    TOptionRegistry::SInit();
    CHILD_EXPECT(AreStackTracesEnabled());
    CHILD_EXPECT_EQ(GetMemoryLeaksFile(), "");
    CHILD_EXPECT(!TOptionRegistry::SOptionsFileText().has_value());
    std::vector<TOption> all;
    TOptionRegistry::SGetAll(all);
    CHILD_EXPECT(all.empty());
  });
}

TEST(TOptionRegistryInit, AFileOverTheSizeLimitIsIgnoredWithAWarningAndStartUpGoesOn) {
  // A file of exactly the limit is read and one byte more is refused.
  for (const size_t size :
       {TOptionRegistry::KMaxOptionsFileSize, TOptionRegistry::KMaxOptionsFileSize + 1}) {
    SCOPED_TRACE(size);
    ExpectInChildProcess([size] {
      unsetenv("KIVODEBUGOPTIONS");
      const test::TempHome home;
      InstallUpdaterIdentity();
      std::string text = "-Big=1 -Trace=Big ";
      // Padding with blanks changes the size and adds no tokens, so both files hold the same two
      // options.
      text.resize(size, ' ');
      WriteDefaultOptionsFile(home, text);
      testing::internal::CaptureStderr();
      TOptionRegistry::SInit();
      const std::string printed = testing::internal::GetCapturedStderr();
      const bool read = size <= TOptionRegistry::KMaxOptionsFileSize;
      CHILD_EXPECT(TOptionRegistry::SIsInitialized());
      CHILD_EXPECT_EQ(TOptionRegistry::SGetOption("Big").found, read);
      CHILD_EXPECT_EQ(IsDebugKeyOn("Trace::Big"), read);
      CHILD_EXPECT_EQ(TOptionRegistry::SOptionsFileText().has_value(), read);
      const std::string warning = "ignoring the options file \"" + DefaultOptionsFile(home) +
                                  "\": it is larger than 1048576 bytes\n";
      CHILD_EXPECT_EQ(printed.find(warning) != std::string::npos, !read);
      // A refused file prints one line and no more; an accepted one prints nothing.
      CHILD_EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), read ? 0 : 1);
      TOptionRegistry::SSetOption(TOption("BatchMode"));
      CHILD_EXPECT(TOptionRegistry::SGetOption("BatchMode").found);
    });
  }
}

TEST(TOptionRegistryInit, IgnoreStackTracesLeavesTheSwitchAlone) {
  ExpectInChildProcess([] {
    unsetenv("KIVODEBUGOPTIONS");
    const test::TempHome home;
    InstallUpdaterIdentity();
    WriteDefaultOptionsFile(home, "-Other");
    SetStackTracesEnabled(true);
    // Has to come before SInit, which is where the file, here one without a StackTraces option,
    // would affect the switch.
    TOptionRegistry::SSetIgnoreStackTracesOption(1);
    TOptionRegistry::SInit();
    CHILD_EXPECT(AreStackTracesEnabled());
  });
}

TEST(TOptionRegistryInit, EnvironmentVariableNamesTheFileInsteadOfTheDefaultPath) {
  ExpectInChildProcess([] {
    const test::TempHome home;
    InstallUpdaterIdentity();
    WriteDefaultOptionsFile(home, "-FromDefault");
    const std::string named = home.Path() + "/named options.txt";
    CHILD_EXPECT(test::WriteFile(named, "-FromVariable=yes"));
    setenv("KIVODEBUGOPTIONS", named.c_str(), 1);
    TOptionRegistry::SInit();
    CHILD_EXPECT_EQ(ValueOf("FromVariable"), "yes");
    // The named file replaces the default one; the two are not merged.
    CHILD_EXPECT(!TOptionRegistry::SGetOption("FromDefault").found);
  });
}

TEST(TOptionRegistryInit, EmptyOrMissingNamedFileReadsNoFileAtAll) {
  // An empty value is not the same as an unset variable: it means no file, and neither value falls
  // back to the default path.
  for (const char* value : {"", "/nonexistent/Options.txt"}) {
    SCOPED_TRACE(value);
    ExpectInChildProcess([value] {
      const test::TempHome home;
      InstallUpdaterIdentity();
      WriteDefaultOptionsFile(home, "-FromDefault");
      setenv("KIVODEBUGOPTIONS", value, 1);
      TOptionRegistry::SInit();
      CHILD_EXPECT(!TOptionRegistry::SGetOption("FromDefault").found);
      CHILD_EXPECT(!TOptionRegistry::SOptionsFileText().has_value());
    });
  }
}

TEST(TOptionRegistryInit, FifoOrFolderAtThePathReadsAsNoOptionsWithoutBlocking) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "folder");
    ExpectInChildProcess([fifo] {
      unsetenv("KIVODEBUGOPTIONS");
      const test::TempHome home;
      InstallUpdaterIdentity();
      const std::string path = DefaultOptionsFile(home);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      if (fifo)
        CHILD_EXPECT(mkfifo(path.c_str(), 0600) == 0);
      else
        std::filesystem::create_directory(path);
      TOptionRegistry::SInit();
      CHILD_EXPECT(!TOptionRegistry::SOptionsFileText().has_value());
    });
  }
}

// Where a file of another user is: a copy given to user 65534 when we may do that, else a file
// of root's.
std::string FileOfAnotherUser(const std::string& folder) {
  // Giving a file away takes root's rights, so any other user falls back on a system file that
  // belongs to root.
  if (geteuid() != 0)
    return "/etc/passwd";
  const std::string path = folder + "/theirs.txt";
  EXPECT_TRUE(test::WriteFile(path, "-Theirs"));
  // Readable by all and writable by its owner alone, so that ownership is the one reason left to
  // refuse it.
  EXPECT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
  return path;
}

TEST(TOptionRegistryFile, OnlyAFileOfTheUsersOwnThatNobodyElseMayWriteIsRead) {
  const test::TempFolder folder;
  const std::string theirs = FileOfAnotherUser(folder.Path());
  constexpr const char* kWritable = "its group or others may write it";
  // Read permission for others is accepted, as 0644 shows; a write bit for the group or others is
  // not. For the link, the owner of the target decides, while the warning names the path of the
  // link.
  const struct {
    const char* name;
    mode_t mode;        // 0: a link to the other user's file; S_IFIFO: a FIFO
    const char* reason; // null: the file is read
  } cases[] = {
      {"0600", 0600, nullptr},
      {"0644", 0644, nullptr},
      {"0666", 0666, kWritable},
      {"0620", 0620, kWritable},
      {"another owner", 0644, "it belongs to another user"},
      {"link to a file of another user", 0, "it belongs to another user"},
      {"fifo", S_IFIFO, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = folder / c.name;
    if (c.mode == 0) {
      ASSERT_EQ(symlink(theirs.c_str(), path.c_str()), 0);
    } else if (c.mode == S_IFIFO) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (std::string_view(c.name) == "another owner") {
      // Uses the prepared file as it is; the mode in the table is not applied to it.
      path = theirs;
    } else {
      ASSERT_TRUE(test::WriteFile(path, "-Mine"));
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    const test::EnvironmentScope scope{{"KIVODEBUGOPTIONS", path.c_str()}};
    testing::internal::CaptureStderr();
    // Reads the file without the once-only start-up, so all cases can run in this process, each
    // with its own value of the variable.
    TOptionRegistry::SReadOptionsFile();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TOptionRegistry::SOptionsFileText().has_value(), c.reason == nullptr);
    if (c.reason == nullptr) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find("ignoring the options file \"" + path + "\": " + c.reason + "\n"),
                std::string::npos)
          << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
  }
}

TEST(TOptionRegistryFile, DefaultPathFollowsTheConfigurationFolderAndIdentity) {
  ExpectInChildProcess([] {
    const test::TempHome home;
    InstallUpdaterIdentity();
    CHILD_EXPECT_EQ(TOptionRegistry::SFormatOptionsFilePath("Updater"), DefaultOptionsFile(home));
    const std::string config = home.Path() + "/elsewhere";
    // The folder is looked up at each call, so the change takes effect at once. The argument
    // replaces the application's name, while the rest of the path still comes from the installed
    // identity.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    CHILD_EXPECT_EQ(TOptionRegistry::SFormatOptionsFilePath("Other"),
                    config + "/Kestrix/Other 1.0/Preferences/Options.txt");
  });
}

TEST(TOptionRegistryFile, AddOptionToFileAppendsTheTokenOnlyWhenNoTokenEqualsIt) {
  ExpectInChildProcess([] {
    unsetenv("KIVODEBUGOPTIONS");
    const test::TempHome home;
    InstallUpdaterIdentity();
    WriteDefaultOptionsFile(home, "\xEF\xBB\xBF-Present -Valued=1");
    TOptionRegistry::SAddOptionToFile("Present");
    CHILD_EXPECT_EQ(test::ReadFile(DefaultOptionsFile(home)), "\xEF\xBB\xBF-Present -Valued=1");
    // Whole tokens are compared, with case: -Valued differs from -Valued=1, and -present from
    // -Present, so both are appended. Each append writes a line break before and after its token,
    // which leaves an empty line between the two.
    TOptionRegistry::SAddOptionToFile("Valued");
    TOptionRegistry::SAddOptionToFile("present");
    CHILD_EXPECT_EQ(test::ReadFile(DefaultOptionsFile(home)),
                    "\xEF\xBB\xBF-Present -Valued=1\r\n-Valued\r\n\r\n-present\r\n");
    std::FILE* file = TOptionRegistry::SOpenOptionsFile("Updater", "rb");
    CHILD_EXPECT(file != nullptr);
    // The caller owns the opened file and has to close it.
    std::fclose(file);
  });
}

TEST(TOptionRegistryFile, AddOptionToFileWritesTheDefaultPathEvenWhenTheVariableNamesAnother) {
  ExpectInChildProcess([] {
    const test::TempHome home;
    InstallUpdaterIdentity();
    WriteDefaultOptionsFile(home, "");
    const std::string named = home.Path() + "/named.txt";
    CHILD_EXPECT(test::WriteFile(named, "-Switch"));
    setenv("KIVODEBUGOPTIONS", named.c_str(), 1);
    // The check for an existing token reads the file the variable names, which has -Switch, so
    // nothing is written. Other is missing there and is appended to the default file.
    TOptionRegistry::SAddOptionToFile("Switch");
    TOptionRegistry::SAddOptionToFile("Other");
    CHILD_EXPECT_EQ(test::ReadFile(named), "-Switch");
    CHILD_EXPECT_EQ(test::ReadFile(DefaultOptionsFile(home)), "\r\n-Other\r\n");
  });
}

} // namespace
} // namespace kestrix
