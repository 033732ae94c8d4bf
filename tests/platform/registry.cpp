/*
 * Checks a registry store that keeps keys as folders and a key's values in one JSON file, and a
 * machine registry whose processor keys follow /proc/cpuinfo. The fixture pairs a temporary home
 * with a store inside it; tests change the store through its methods, then read back through the
 * store or look at the files directly. Conditions that cannot be undone, such as a dropped user, a
 * resource limit or a kill, are set up in a child process whose exit status carries the result.
 * The durability tests hook into the store's flushes to record them or to stop a change at a
 * chosen one.
 */
#include "platform/registry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/filesync.h"
#include "tests/support/childprocess.h"
#include "tests/support/flushrecord.h"
#include "tests/support/powercutdisk.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/smallfilesystem.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

using test::CommandOutput;
using test::ReadFile;
using test::WriteFile;

// A store in a temporary home, so the user's real configuration is never touched.
class RegistryTest : public testing::Test {
protected:
  // The home must be declared before the store: members are built in this order, and
  // ForCurrentUser works out its folder from the home in force at that moment.
  test::TempHome mHome;
  RegistryStore mStore = RegistryStore::ForCurrentUser();

  // Takes the folder as it is on disk, with forward slashes and the stored casing, not a key path:
  // "Software/Kestrix" gives the file ".values.json" in that folder below the store.
  std::string KeyFile(const std::string& relativeFolder) const {
    return mStore.Folder() + "/" + relativeFolder + "/.values.json";
  }
};

TEST_F(RegistryTest, StoreLivesInTheUsersConfigurationFolder) {
  EXPECT_EQ(mStore.Folder(), mHome.Path() + "/.config/Kestrix/Registry");
  // Neither building the store nor reading a missing value may create the folder, hence the same
  // check before and after the read.
  EXPECT_FALSE(std::filesystem::exists(mStore.Folder()));
  EXPECT_FALSE(mStore.ReadValue("Software\\Kestrix", "anonymous_id"));
  EXPECT_FALSE(std::filesystem::exists(mStore.Folder()));
}

TEST_F(RegistryTest, ValuesReadBackWithTheirTypes) {
  // The values probe what a JSON file may lose: quotes, backslashes, zero bytes, text that is not
  // UTF-8, an empty entry in the middle of a list, and an integer beyond 2^53, where a number held
  // as a double loses digits. The length 30 takes in the zero byte inside the text and the
  // literal's closing one, so that string also ends in a zero byte.
  const RegistryValue values[] = {
      RegistryValue::String("1b4e28ba-2fa1-4d2e-a6b1-0c5e6e4f8a3d"),
      RegistryValue::String(""),
      RegistryValue::String(std::string("caf\xC3\xA9 \"quoted\" \\ tab\t nul\0end", 30)),
      RegistryValue::String("\xFF\xFE not UTF-8"),
      RegistryValue::ExpandString("%HOME%/x"),
      RegistryValue::MultiString({"first", "", "third"}),
      RegistryValue::MultiString({}),
      RegistryValue::Dword(0),
      RegistryValue::Dword(0xFFFFFFFF),
      RegistryValue::Qword(0xFFFFFFFFFFFFFFFF),
      RegistryValue::Binary(std::string("\x00\xFF\x10\x80", 4)),
      RegistryValue::Binary(""),
  };
  int index = 0;
  for (const RegistryValue& value : values) {
    const std::string name = "value" + std::to_string(index++);
    ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", name, value), 0) << name;
    // ReadValue gives an optional, so a missing value fails this comparison just as a changed one
    // does.
    EXPECT_EQ(mStore.ReadValue("Software\\Kestrix", name), value) << name;
  }
  EXPECT_EQ(mStore.ValueNames("Software\\Kestrix").size(), std::size(values));
}

TEST_F(RegistryTest, TypeIsReplacedByTheLastWrite) {
  ASSERT_EQ(mStore.WriteValue("Key", "v", RegistryValue::Dword(7)), 0);
  ASSERT_EQ(mStore.WriteValue("Key", "v", RegistryValue::String("seven")), 0);
  const std::optional<RegistryValue> value = mStore.ReadValue("Key", "v");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, RegistryType::String);
  EXPECT_EQ(value->data, "seven");
}

TEST_F(RegistryTest, DwordAboveThirtyTwoBitsIsRefused) {
  RegistryValue value = RegistryValue::Dword(1);
  // 0x100000000 is one more than the largest 32-bit number, and its low 32 bits are 0. The write
  // must refuse it, not store a shortened number.
  value.number = 0x100000000;
  EXPECT_EQ(mStore.WriteValue("Key", "v", value), EINVAL);
  EXPECT_FALSE(mStore.ReadValue("Key", "v"));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstCasing) {
  ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "Anonymous_Id", RegistryValue::String("a")), 0);
  // This write must land in the folder and entry that the first one made: the data becomes "b",
  // while the key and value names keep the casing of the first write.
  ASSERT_EQ(mStore.WriteValue("SOFTWARE\\kestrix", "ANONYMOUS_ID", RegistryValue::String("b")), 0);
  EXPECT_EQ(mStore.ValueNames("software\\KESTRIX"), std::vector<std::string>{"Anonymous_Id"});
  EXPECT_EQ(mStore.ReadValue("Software\\Kestrix", "anonymous_id"), RegistryValue::String("b"));
  EXPECT_EQ(mStore.SubKeyNames(""), std::vector<std::string>{"Software"});
  EXPECT_EQ(mStore.SubKeyNames("software"), std::vector<std::string>{"Kestrix"});
  EXPECT_TRUE(mStore.KeyExists("sOfTwArE\\KeStRiX"));
}

TEST_F(RegistryTest, AnyKeyNameFitsAndKeyFoldersNeverStartWithADot) {
  // Some of these names cannot be folder names as they stand (".", "..", "a/b"), one equals the
  // name of the values file, and others hold a percent sign or a ready-made escape. They must come
  // back unchanged, however the store spells them on disk.
  const std::string names[] = {".hidden", "..", ".", "a/b", "100%", ".values.json", "%2E"};
  for (const std::string& name : names)
    ASSERT_EQ(mStore.WriteValue("Odd\\" + name, "v", RegistryValue::String(name)), 0) << name;
  std::vector<std::string> expected(std::begin(names), std::end(names));
  // SubKeyNames is expected to answer in sorted order, not in the order the keys were written.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mStore.SubKeyNames("Odd"), expected);
  for (const std::string& name : names)
    EXPECT_EQ(mStore.ReadValue("Odd\\" + name, "v"), RegistryValue::String(name)) << name;
  // Names with a leading dot are taken by the store's own files, such as .values.json and .lock,
  // so a key folder that started with one could collide with them.
  for (const auto& entry : std::filesystem::directory_iterator(mStore.Folder() + "/Odd")) {
    if (entry.is_directory()) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

TEST_F(RegistryTest, MalformedKeyPathsAreRefused) {
  // The separators stand doubled, first and last, which would make an empty key name; the last
  // path holds a zero byte, kept in the string by the explicit length 3.
  const std::string paths[] = {"A\\\\B", "\\A", "A\\", std::string("A\0B", 3)};
  for (const std::string& path : paths) {
    EXPECT_EQ(mStore.WriteValue(path, "v", RegistryValue::String("x")), EINVAL);
    EXPECT_EQ(mStore.CreateKey(path), EINVAL);
    EXPECT_FALSE(mStore.KeyExists(path));
    EXPECT_FALSE(mStore.ReadValue(path, "v"));
  }
  // Nothing may be left of the well-formed part either: refusing "A\\B" with a doubled separator
  // must not have created "A" first.
  EXPECT_EQ(mStore.SubKeyNames(""), std::vector<std::string>{});
}

TEST_F(RegistryTest, RootKeyHoldsValuesButIsNeverDeleted) {
  EXPECT_TRUE(mStore.KeyExists(""));
  // The empty path is the root key and the empty name is a value of its own, so both are valid
  // here, though an empty part inside a longer path is not.
  ASSERT_EQ(mStore.WriteValue("", "", RegistryValue::String("default")), 0);
  EXPECT_EQ(mStore.ReadValue("", ""), RegistryValue::String("default"));
  EXPECT_EQ(mStore.DeleteKey(""), EINVAL);
}

TEST_F(RegistryTest, KeysAreCreatedWithTheirParentsAndDeletedLeafFirst) {
  // Deleting a key that is not there counts as done and answers 0, and so does creating one that
  // exists, here in another casing.
  EXPECT_EQ(mStore.DeleteKey("Missing\\Key"), 0);
  ASSERT_EQ(mStore.CreateKey("A\\B\\C"), 0);
  EXPECT_EQ(mStore.CreateKey("a\\b\\c"), 0);
  EXPECT_TRUE(mStore.KeyExists("A\\B"));
  ASSERT_EQ(mStore.WriteValue("A\\B", "v", RegistryValue::Dword(1)), 0);
  // A subkey blocks the deletion, values do not: "A\\B" is refused while C exists, then goes
  // together with its value v once C is gone. The parent A stays, with no subkeys.
  EXPECT_EQ(mStore.DeleteKey("A\\B"), ENOTEMPTY);
  EXPECT_EQ(mStore.DeleteKey("a\\b\\C"), 0);
  EXPECT_FALSE(mStore.KeyExists("A\\B\\C"));
  EXPECT_EQ(mStore.DeleteKey("A\\B"), 0);
  EXPECT_FALSE(mStore.KeyExists("A\\B"));
  EXPECT_FALSE(mStore.ReadValue("A\\B", "v"));
  EXPECT_EQ(mStore.SubKeyNames("A"), std::vector<std::string>{});
}

TEST_F(RegistryTest, DeletingAValueLeavesTheOthers) {
  ASSERT_EQ(mStore.WriteValue("Key", "keep", RegistryValue::Dword(1)), 0);
  ASSERT_EQ(mStore.WriteValue("Key", "drop", RegistryValue::Dword(2)), 0);
  EXPECT_EQ(mStore.DeleteValue("Key", "DROP"), 0);
  // Unlike DeleteKey, DeleteValue reports a missing target, whether the value or its whole key is
  // absent.
  EXPECT_EQ(mStore.DeleteValue("Key", "drop"), ENOENT);
  EXPECT_EQ(mStore.DeleteValue("Missing", "drop"), ENOENT);
  EXPECT_EQ(mStore.ValueNames("Key"), std::vector<std::string>{"keep"});
}

TEST_F(RegistryTest, CorruptKeyFileReadsAsMissingAndIsKeptAside) {
  ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "id", RegistryValue::String("x")), 0);
  const std::string file = KeyFile("Software/Kestrix");
  // The contents are JSON cut off in the middle, valid JSON that is not an object, an empty file,
  // and bytes that are no text. Reading must leave the file in place, so the key still exists but
  // shows no values.
  for (const char* corrupt : {"{\"id\": {\"type\": \"string\", \"da", "[1, 2]", "", "\x01\x02"}) {
    ASSERT_TRUE(WriteFile(file, corrupt));
    EXPECT_TRUE(mStore.KeyExists("Software\\Kestrix"));
    EXPECT_FALSE(mStore.ReadValue("Software\\Kestrix", "id")) << corrupt;
    EXPECT_TRUE(mStore.ValueNames("Software\\Kestrix").empty());
  }
  ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "id", RegistryValue::String("y")), 0);
  EXPECT_EQ(mStore.ReadValue("Software\\Kestrix", "id"), RegistryValue::String("y"));
  // The write moved the damaged file aside before making a new one. The loop overwrote the file in
  // each round, so what is kept is the last content.
  EXPECT_EQ(ReadFile(mStore.Folder() + "/Software/Kestrix/.values.corrupt"), "\x01\x02");
}

// A key file that is there but cannot be read (another user's, no descriptor to spare, a folder
// in its place) is no damage: a change of the key fails with that very error, and the stored
// values stay as they were; nothing is moved aside, no key folder is made beside one that could
// not be listed, and a key that could not be reached is not reported deleted.
TEST_F(RegistryTest, AKeyFileThatCannotBeReadFailsChangesAndStaysAsItWas) {
  using TChange = std::function<int(RegistryStore&)>;
  // The casing differs from the stored key's, so the folder has to be matched against a listing of
  // its parent. A failed listing taken for a missing key would make a second folder beside the
  // first.
  const TChange write = [](RegistryStore& store) {
    return store.WriteValue("SOFTWARE\\kestrix", "id", RegistryValue::String("new"));
  };
  const TChange deleteValue = [](RegistryStore& store) {
    return store.DeleteValue("Software\\Kestrix", "id");
  };
  const TChange deleteKey = [](RegistryStore& store) {
    return store.DeleteKey("SOFTWARE\\Kestrix\\Deep");
  };
  const std::string key = mStore.Folder() + "/Software/Kestrix";
  // In each case `setUp` runs in this process on the freshly stored key, and `condition` runs in
  // the child just before the change. In the first case the folders go to the unprivileged user
  // while the key file goes back to root: that user could move the file aside but cannot read it,
  // so EACCES with an unchanged listing shows that the store did not do so.
  const struct {
    const char* name;
    bool needsRoot;
    std::string setUp; // a shell command run on the stored key
    std::function<void()> condition;
    std::vector<std::pair<TChange, int>> changes; // each change and the error it fails with
  } cases[] = {
      {"a key file of another user",
       true,
       "chown -R 65534:65534 '" + mHome.Path() + "' && chown 0:0 '" + key + "/.values.json'",
       [] {
         // 125 is none of the errors expected in the table, so a child that could not change its
         // user fails the test and does not pass for a refused change.
         if (!test::BecomeNobody())
           _exit(125);
       },
       {{write, EACCES}, {deleteValue, EACCES}}},
      {"one descriptor to spare",
       false,
       "true",
       [] { test::LeaveFreeDescriptors(1); },
       {{write, EMFILE}, {deleteValue, EMFILE}, {deleteKey, EMFILE}}},
      {"a folder in the key file's place",
       false,
       "cd '" + key + "' && mv .values.json v && mkdir .values.json && mv v .values.json/",
       [] {},
       {{write, EISDIR}, {deleteValue, EISDIR}}},
  };
  // Lists the names and the checksums of the contents, so a file that was added, moved or altered
  // shows as a difference.
  const std::string listing = "cd '" + mStore.Folder() + "' && find . | sort && " +
                              "find . -type f -exec md5sum {} + | sort";
  for (const auto& testCase : cases) {
    if (testCase.needsRoot && geteuid() != 0)
      continue;
    for (size_t change = 0; change < testCase.changes.size(); ++change) {
      SCOPED_TRACE(std::string(testCase.name) + ", change " + std::to_string(change));
      // Takes back the ownership the previous round may have given away, then builds the store
      // anew, so no round depends on the one before. Without root the command fails, which does no
      // harm: the case that changes owners was skipped.
      CommandOutput("chown -R 0:0 '" + mHome.Path() + "'");
      test::RemoveTree(mHome.Path() + "/.config");
      ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "id", RegistryValue::String("old")), 0);
      ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "other", RegistryValue::Dword(7)), 0);
      ASSERT_EQ(mStore.CreateKey("Software\\Kestrix\\Deep"), 0);
      ASSERT_EQ(CommandOutput(testCase.setUp + " && echo ok"), "ok");
      const std::string before = CommandOutput(listing);
      // The condition lasts for the rest of a process's life, so it is set in a child. The child
      // returns the error of the change as its result, which is compared with the one in the
      // table.
      EXPECT_EQ(test::RunInChild([&] {
                  testCase.condition();
                  RegistryStore store(mStore.Folder());
                  return testCase.changes[change].first(store);
                }),
                testCase.changes[change].second);
      EXPECT_EQ(CommandOutput(listing), before);
    }
  }
  CommandOutput("chown -R 0:0 '" + mHome.Path() + "'");
}

// A value that would make the key's file too large to be read back is refused; the key keeps its
// values and stays writable.
TEST_F(RegistryTest, AValueTooLargeToBeReadBackIsRefusedAndTheKeyKeepsItsValues) {
  ASSERT_EQ(mStore.WriteValue("Key", "kept", RegistryValue::Dword(1)), 0);
  const std::string before = ReadFile(KeyFile("Key"));
  // 64 << 20 is 67108864 bytes, so the value's text alone reaches the read limit and the JSON
  // around it takes the file past it.
  EXPECT_EQ(mStore.WriteValue("Key", "big", RegistryValue::String(std::string(64 << 20, 'x'))),
            EFBIG);
  EXPECT_TRUE(ReadFile(KeyFile("Key")) == before);
  ASSERT_EQ(mStore.WriteValue("Key", "next", RegistryValue::Dword(2)), 0);
  EXPECT_EQ(mStore.ReadValue("Key", "kept"), RegistryValue::Dword(1));
  EXPECT_EQ(mStore.ReadValue("Key", "next"), RegistryValue::Dword(2));
}

// A key file past the read limit was not written by the store: it reads as missing and a change
// keeps it aside as it does a damaged one, so the key stays writable.
TEST_F(RegistryTest, AKeyFilePastTheReadLimitIsKeptAsideByAChange) {
  ASSERT_EQ(mStore.CreateKey("Key"), 0);
  // One byte past the limit, 67108865 in all, so the test sits right at the edge.
  const std::string oversized((64 << 20) + 1, ' ');
  ASSERT_TRUE(WriteFile(KeyFile("Key"), oversized));
  EXPECT_TRUE(mStore.ValueNames("Key").empty());
  ASSERT_EQ(mStore.WriteValue("Key", "new", RegistryValue::Dword(3)), 0);
  EXPECT_EQ(mStore.ReadValue("Key", "new"), RegistryValue::Dword(3));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 64 MB on a mismatch.
  EXPECT_TRUE(ReadFile(mStore.Folder() + "/Key/.values.corrupt") == oversized);
}

TEST_F(RegistryTest, MalformedEntriesReadAsMissingAndSurviveOtherWrites) {
  ASSERT_EQ(mStore.CreateKey("Key"), 0);
  const std::string file = KeyFile("Key");
  // The file as a whole is valid JSON, so the entries are judged one by one: text where a number
  // belongs, a type the store does not know, binary data of three characters, and a bare number in
  // place of an object. They are hidden from reads and from the list of names, while "good" stays
  // readable.
  ASSERT_TRUE(WriteFile(file, R"({"bad": {"type": "dword", "data": "x"},
      "odd": {"type": "future", "data": 1}, "good": {"type": "string", "data": "ok"},
      "short": {"type": "binary", "data": "abc"}, "plain": 5})"));
  EXPECT_FALSE(mStore.ReadValue("Key", "bad"));
  EXPECT_FALSE(mStore.ReadValue("Key", "odd"));
  EXPECT_FALSE(mStore.ReadValue("Key", "short"));
  EXPECT_FALSE(mStore.ReadValue("Key", "plain"));
  EXPECT_EQ(mStore.ReadValue("Key", "good"), RegistryValue::String("ok"));
  EXPECT_EQ(mStore.ValueNames("Key"), std::vector<std::string>{"good"});
  ASSERT_EQ(mStore.WriteValue("Key", "new", RegistryValue::Dword(3)), 0);
  const std::string written = ReadFile(file);
  // A write rewrites the whole file of the key, so it has to carry over the entries it could not
  // read; otherwise writing "new" would erase them.
  EXPECT_NE(written.find("\"future\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"plain\""), std::string::npos) << written;
}

TEST_F(RegistryTest, DeeplyNestedKeyFileReadsAsCorruptWithoutCrashing) {
  ASSERT_EQ(mStore.CreateKey("Key"), 0);
  const std::string file = KeyFile("Key");
  // The text is well-formed JSON, but a parser that calls itself for each of the 200000 brackets
  // could run out of stack. The whole file therefore counts as corrupt, including the valid "good"
  // entry after the nesting.
  const std::string nested = "{\"deep\": " + std::string(200000, '[') + std::string(200000, ']') +
                             ", \"good\": {\"type\": \"string\", \"data\": \"ok\"}}";
  ASSERT_TRUE(WriteFile(file, nested));
  EXPECT_FALSE(mStore.ReadValue("Key", "good"));
  EXPECT_TRUE(mStore.ValueNames("Key").empty());
  ASSERT_EQ(mStore.WriteValue("Key", "new", RegistryValue::Dword(3)), 0);
  EXPECT_EQ(mStore.ReadValue("Key", "new"), RegistryValue::Dword(3));
  EXPECT_EQ(ReadFile(mStore.Folder() + "/Key/.values.corrupt"), nested);
}

TEST_F(RegistryTest, FoldersArePrivateAndFilesOwnerOnly) {
  ASSERT_EQ(mStore.WriteValue("Software\\Kestrix\\Deep", "v", RegistryValue::Dword(1)), 0);
  ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "v", RegistryValue::Dword(1)), 0);
  // The mask drops the file type and keeps the permission bits along with set-id and sticky. If
  // stat fails, the zeroed struct gives mode 0, which matches none of the expected modes.
  const auto mode = [](const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode(mHome.Path() + "/.config/Kestrix"), 0700u);
  EXPECT_EQ(mode(mStore.Folder()), 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mStore.Folder())) {
    const std::string path = entry.path().string();
    if (entry.is_directory()) {
      EXPECT_EQ(mode(path), 0700u) << path;
    } else {
      EXPECT_EQ(mode(path), 0600u) << path;
      ++files;
    }
  }
  EXPECT_EQ(files, 3); // the lock and two key files; no temporary file is left
}

TEST_F(RegistryTest, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kWrites = 40;
  // Both processes put their values into one key and so into one file, which a write reads,
  // changes and replaces. Without a lock around those steps, one process would replace the file
  // with a copy that lacks the other's latest value. With 40 writes on each side, 80 names must be
  // there at the end.
  const auto writeAll = [this](const std::string& prefix) {
    RegistryStore store(mStore.Folder());
    for (int i = 0; i < kWrites; ++i) {
      if (store.WriteValue("Shared", prefix + std::to_string(i), RegistryValue::Dword(i)) != 0)
        return false;
    }
    return true;
  };
  const pid_t child = fork();
  // The child leaves through _exit so that it does not run on into the checks and the clean-up of
  // the temporary home, which belong to the parent.
  if (child == 0)
    _exit(writeAll("child") ? 0 : 1);
  EXPECT_TRUE(writeAll("parent"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mStore.ValueNames("Shared").size(), 2u * kWrites);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(mStore.ReadValue("Shared", "child" + std::to_string(i)), RegistryValue::Dword(i));
    EXPECT_EQ(mStore.ReadValue("Shared", "parent" + std::to_string(i)), RegistryValue::Dword(i));
  }
}

TEST_F(RegistryTest, ConfigurationFolderMayBeALink) {
  std::filesystem::create_directory(mHome.Path() + "/real");
  std::filesystem::create_directory_symlink(mHome.Path() + "/real", mHome.Path() + "/link");
  // The link lies above the store's folder and is followed, in contrast to a link inside the
  // store, which the next test expects to be ignored.
  RegistryStore store(mHome.Path() + "/link/Kestrix/Registry");
  ASSERT_EQ(store.WriteValue("Key", "v", RegistryValue::Dword(1)), 0);
  EXPECT_EQ(store.ReadValue("Key", "v"), RegistryValue::Dword(1));
  EXPECT_TRUE(std::filesystem::exists(mHome.Path() + "/real/Kestrix/Registry/Key/.values.json"));
}

TEST_F(RegistryTest, LinkInsideTheStoreIsNotAKey) {
  ASSERT_EQ(mStore.CreateKey("Inside"), 0);
  std::filesystem::create_directory(mHome.Path() + "/elsewhere");
  std::filesystem::create_directory_symlink(mHome.Path() + "/elsewhere",
                                            mStore.Folder() + "/Outside");
  EXPECT_FALSE(mStore.KeyExists("Outside"));
  EXPECT_EQ(mStore.SubKeyNames(""), std::vector<std::string>{"Inside"});
  // The write must fail and not follow the link, or the value would land outside the store; the
  // empty target folder confirms it.
  EXPECT_NE(mStore.WriteValue("Outside", "v", RegistryValue::Dword(1)), 0);
  EXPECT_TRUE(std::filesystem::is_empty(mHome.Path() + "/elsewhere"));
}

// Starts a child that takes the exclusive lock of the file, holds it for `seconds` and ends;
// true once it holds it.
bool HoldLock(test::ChildProcess& holder, const std::string& file, const char* seconds) {
  // The script prints "ready" after flock has returned, so the line can arrive only once the lock
  // is held. The file stays open in `f` until the script ends or is killed, which is what gives
  // the lock back.
  return holder.Start({"/usr/bin/python3.11", "-c",
                       "import fcntl, sys, time\n"
                       "f = open(sys.argv[1], 'w')\n"
                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                       "print('ready', flush=True)\n"
                       "time.sleep(float(sys.argv[2]))\n",
                       file, seconds}) &&
         holder.ReadLine() == "ready";
}

// A process that holds the store's lock (a hung one) keeps every change out only for the wait:
// each change then fails with ETIMEDOUT and the store is as it was. The wait is measured on a
// clock of the test's own, which the pauses move on.
TEST_F(RegistryTest, AChangeWaitsForAHeldLockABoundedTimeThenFailsChangingNothing) {
  ASSERT_EQ(mStore.WriteValue("Key", "v", RegistryValue::Dword(1)), 0);
  test::ChildProcess holder;
  // The 20 seconds are real time and the store's wait is not, so the holder outlasts the five
  // refused changes easily.
  ASSERT_TRUE(HoldLock(holder, mStore.Folder() + "/.lock", "20"));
  int64_t now = 1000;
  int pauses = 0;
  RegistryLockWait wait;
  // Time moves on through the pauses alone, so the wait of 5000 ms passes at once and can be
  // measured exactly.
  wait.clock = [&now] { return now; };
  wait.sleep = [&now, &pauses](int64_t ms) {
    now += ms;
    ++pauses;
  };
  RegistryStore store(mStore.Folder(), nullptr, wait);
  const std::string listing = "cd '" + mStore.Folder() + "' && find . | sort && " +
                              "find . -type f -exec md5sum {} + | sort";
  const std::string before = CommandOutput(listing);
  // Two of the changes would make new keys; the unchanged listing below shows that no folder is
  // made before the lock is held.
  const std::function<int()> changes[] = {
      [&] { return store.WriteValue("Key", "v", RegistryValue::Dword(2)); },
      [&] { return store.WriteValue("New\\Deeper", "v", RegistryValue::Dword(3)); },
      [&] { return store.CreateKey("Made"); },
      [&] { return store.DeleteValue("Key", "v"); },
      [&] { return store.DeleteKey("Key"); },
  };
  for (const auto& change : changes) {
    const int64_t start = now;
    EXPECT_EQ(change(), ETIMEDOUT);
    // The wait ends exactly on time because the last pause is cut to what is left of it.
    EXPECT_EQ(now - start, 5000);
  }
  // By the rule of RegistryLockPause, the pauses 1, 2, 4 up to 64 make 127 ms in 7 steps, then 48
  // pauses of 100 and one of 73 fill up the 5000. That is 56 for a change and 280 for five, below
  // the limit of 300; steady pauses of 1 ms would take 5000 for each change.
  EXPECT_LT(pauses, 5 * 60) << "the pauses grow to a tenth of a second";
  EXPECT_EQ(CommandOutput(listing), before);
  EXPECT_EQ(mStore.ReadValue("Key", "v"), RegistryValue::Dword(1));
  holder.Kill();
  // The holder must have ended before the next write, as its lock goes when its file is closed.
  // The same store object then succeeds, so an earlier timeout leaves it usable.
  holder.Wait();
  EXPECT_EQ(store.WriteValue("Key", "v", RegistryValue::Dword(2)), 0);
}

// A lock given back within the wait lets the change through.
TEST_F(RegistryTest, AChangeGoesThroughWhenTheLockIsGivenBackWithinTheWait) {
  // Creates the store's folder, without which the holder could not open the lock file in it.
  ASSERT_EQ(mStore.CreateKey("Key"), 0);
  test::ChildProcess holder;
  // The lock is held for 0.3 seconds of real time, well inside the wait of five seconds.
  ASSERT_TRUE(HoldLock(holder, mStore.Folder() + "/.lock", "0.3"));
  EXPECT_EQ(mStore.WriteValue("Key", "v", RegistryValue::Dword(1)), 0);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(mStore.ReadValue("Key", "v"), RegistryValue::Dword(1));
}

// The pause is 2 to the power of tries - 1, at most 100 and at most the time left, or -1 when none
// is left. Try 5 gives 16, try 8 would give 128 and is capped to 100, and at 4950 of 5000 ms there
// are 50 left. The 1000 tries check that the doubling does not overflow, and a timeout of 0 means
// no waiting at all.
TEST(RegistryLockWait, PausesDoubleUpToATenthOfASecondAndStopAtTheEndOfTheWait) {
  const struct {
    int tries;
    int64_t waited;
    int64_t timeout;
    int64_t pause;
  } cases[] = {
      {1, 0, 5000, 1},      {2, 1, 5000, 2},         {5, 15, 5000, 16},
      {8, 127, 5000, 100},  {1000, 4000, 5000, 100}, {30, 4950, 5000, 50},
      {30, 5000, 5000, -1}, {30, 7000, 5000, -1},    {1, 0, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryLockPause(c.tries, c.waited, c.timeout), c.pause)
        << c.tries << " tries, " << c.waited << " of " << c.timeout << " ms";
  }
}

// A write that fails for want of room (a full disk, the file-size limit) leaves no folder of the
// new key behind, and the keys that were there keep their values.
TEST_F(RegistryTest, AWriteThatFailsForWantOfRoomLeavesNoNewKeyFolder) {
  test::SmallFileSystem disk(mHome.Path() + "/small");
  const std::string listing = "cd '" + mHome.Path() + "/small/Registry' && find . | sort";
  RegistryStore store(mHome.Path() + "/small/Registry");
  // Each condition is set inside the child, as a file-size limit stays with the process that sets
  // it. The limit of 16 bytes is too small for the JSON of one value.
  const struct {
    const char* name;
    std::function<bool()> condition;
    int error;
  } cases[] = {
      {"no room", [&disk] { return disk.Fill(); }, ENOSPC},
      {"the file-size limit", [] { return test::LimitFileSize(16), true; }, EFBIG},
  };
  if (!disk.Mounted())
    GTEST_SKIP() << "no small file system can be mounted here";
  ASSERT_EQ(store.WriteValue("Key", "kept", RegistryValue::Dword(1)), 0);
  const std::string before = CommandOutput(listing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::RunInChild([&] {
                // A condition that could not be set up gives 125, which is neither ENOSPC nor
                // EFBIG, so it fails the check.
                if (!c.condition())
                  return 125;
                return store.WriteValue("New\\Deeper", "v", RegistryValue::String("x"));
              }),
              c.error);
    // What Fill took up on the disk outlasts the child, so room is given back before the next case
    // and the last write.
    disk.Free(1 << 20);
    EXPECT_EQ(CommandOutput(listing), before);
    EXPECT_EQ(store.ReadValue("Key", "kept"), RegistryValue::Dword(1));
  }
  // The very write that failed goes through once there is room, so the failures left nothing in
  // its way.
  EXPECT_EQ(store.WriteValue("New\\Deeper", "v", RegistryValue::String("x")), 0);
}

// A change that answered 0 is on disk: the key's file flushed, then its folder, and the folder
// above every folder the change made, up to the home, so that a power cut from then on keeps it.
// Watched flush by flush on a fresh store, then cut after each change on a real file system where
// one can be made.
TEST_F(RegistryTest, AChangeThatAnsweredSurvivesAPowerCut) {
  {
    test::FlushRecord flushes;
    const std::string key = mStore.Folder() + "/Software/Kestrix";
    // The first round makes the folders and the file, the second replaces a file in folders that
    // exist; both must end with everything flushed up to the home.
    for (const char* id : {"first", "second"}) {
      ASSERT_EQ(mStore.WriteValue("Software\\Kestrix", "anonymous_id", RegistryValue::String(id)),
                0);
      EXPECT_GE(flushes.DurableFrom(key + "/.values.json", mHome.Path()), 0)
          << flushes.Missing(key + "/.values.json", mHome.Path());
    }
    ASSERT_EQ(mStore.CreateKey("Made\\Deeper"), 0);
    EXPECT_GE(flushes.DurableFrom(mStore.Folder() + "/Made/Deeper", mHome.Path()), 0);
  }
  test::PowerCutDisk disk(mHome.Path() + "/disk");
  if (!disk.Mounted())
    GTEST_SKIP() << disk.Reason();
  RegistryStore store(disk.Path() + "/Kestrix/Registry");
  // Written ahead of the table for the two deletions at its end: one takes the value and must
  // leave the key, the next takes the key.
  ASSERT_EQ(store.WriteValue("Gone", "v", RegistryValue::Dword(1)), 0);
  // The cases run in order on one store and build on each other: the second replaces the value the
  // first wrote.
  const struct {
    const char* name;
    std::function<int()> change;
    std::function<bool()> kept;
  } cases[] = {
      {"a value of a new key",
       [&] { return store.WriteValue("Software\\Kestrix", "id", RegistryValue::String("first")); },
       [&] {
         return store.ReadValue("Software\\Kestrix", "id") == RegistryValue::String("first");
       }},
      {"a value replaced",
       [&] { return store.WriteValue("Software\\Kestrix", "id", RegistryValue::String("second")); },
       [&] {
         return store.ReadValue("Software\\Kestrix", "id") == RegistryValue::String("second");
       }},
      {"a new key", [&] { return store.CreateKey("Made\\Deeper"); },
       [&] { return store.KeyExists("Made\\Deeper"); }},
      {"a value deleted", [&] { return store.DeleteValue("Gone", "v"); },
       [&] { return store.KeyExists("Gone") && !store.ReadValue("Gone", "v"); }},
      {"a key deleted", [&] { return store.DeleteKey("Gone"); },
       [&] { return !store.KeyExists("Gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.change(), 0);
    // The cut follows the change directly, with no flush by the test in between, so what `kept`
    // finds after the restart is what the change itself had put on disk.
    ASSERT_TRUE(disk.Cut());
    ASSERT_TRUE(disk.Restart()) << disk.Reason();
    EXPECT_TRUE(c.kept());
  }
}

// The number of key file temporaries in the store.
int TemporariesIn(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // The dot at the end of the prefix leaves out the values file itself, which is named
    // .values.json with nothing after it.
    if (entry.path().filename().string().starts_with(".values.json."))
      ++count;
  }
  return count;
}

// Writers killed mid-change (here at the moment their temporary is flushed) leave their
// temporaries; a process's first change of the store removes every one, a later change of a key
// those left in that key. (The killed writers are children of this process: those started after
// its first change share its memory of it.)
TEST_F(RegistryTest, TemporariesOfWritersKilledMidChangeGoAtTheNextChange) {
  // The watch is set in the child, so it does not touch this process. It kills the child at the
  // first flush of a file, when the temporary exists but has not yet replaced the values file.
  // RunInChild answers -1 for a child ended by a signal, so true means the kill took place.
  const auto killedWriting = [this](const char* key) {
    return test::RunInChild([&] {
             const platform::SyncWatch killer{[](void*, FlushKind kind, int) {
                                                if (kind == FlushKind::File)
                                                  raise(SIGKILL);
                                                return 0;
                                              },
                                              nullptr};
             SetSyncWatch(&killer);
             return mStore.WriteValue(key, "v", RegistryValue::Dword(2));
           }) == -1;
  };
  const auto written = [this](const char* key) {
    return mStore.WriteValue(key, "v", RegistryValue::Dword(1)) == 0;
  };
  // The counts follow from who has already cleaned up. The writer of B\\C first removes the
  // temporary left in A, then leaves its own: 1. This process's first change removes that one: 0.
  // Children started later inherit the memory of that change and clean no other key, so the next
  // two kills add up to 2. Changing A and then B\\C removes one each.
  const struct {
    const char* step;
    std::function<bool()> change;
    int temporariesLeft;
  } steps[] = {
      {"a writer of A killed", [&] { return killedWriting("A"); }, 1},
      {"a writer of B\\C killed in its process's first change",
       [&] { return killedWriting("B\\C"); }, 1},
      {"this process's first change", [&] { return written("Other"); }, 0},
      {"a writer of A killed", [&] { return killedWriting("A"); }, 1},
      {"a writer of B\\C killed", [&] { return killedWriting("B\\C"); }, 2},
      {"A changed", [&] { return written("A"); }, 1},
      {"B\\C changed", [&] { return written("B\\C"); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    EXPECT_TRUE(step.change());
    EXPECT_EQ(TemporariesIn(mStore.Folder()), step.temporariesLeft);
  }
  // The killed writers tried to store 2; the 1 shows that none of their values replaced the
  // finished one.
  EXPECT_EQ(mStore.ReadValue("A", "v"), RegistryValue::Dword(1));
}

// Counts the flushes a change makes and stops it at one of them: `stop` runs at flush number
// `at` (from 1) in place of it.
struct FlushStop {
  // The count is raised before it is compared, so the first flush is number 1 and an `at` of 0
  // stops nothing.
  int at = 0;
  std::function<int()> stop;
  int seen = 0;

  // A static function, because SyncWatch takes a plain function and a context pointer; the context
  // is the FlushStop itself, which must outlive the watched change. What `stop` returns becomes
  // the answer for that flush, and the others get 0. As `seen` goes on rising, `stop` runs at most
  // once.
  static int Watch(void* context, FlushKind, int) {
    auto* const self = static_cast<FlushStop*>(context);
    return ++self->seen == self->at ? self->stop() : 0;
  }
};

// The folders of the store below its own, as "find" lists them, sorted.
std::string KeyFolders(const std::string& store) {
  // -mindepth 1 leaves out the store's own folder, which find would list as ".".
  return CommandOutput("cd '" + store + "' && find . -mindepth 1 -type d | sort");
}

// A write of a value into a new key stopped at each of its flushes in turn, by a kill or by a
// power cut, leaves the change whole or nothing of it that reads as a key: the key folders it
// made before the values file read as no key and are no subkey, and the next change of the store
// (by the next process) removes them.
TEST_F(RegistryTest, KeyFoldersACutChangeLeftWithoutValuesReadAsNoKeyAndGoAtTheNextChange) {
  // Judges by the value whether the change came through. If not, neither new folder may read as a
  // key and the old key must still be listed. A further change then has to clear the bare folders,
  // or keep them if the change was whole. Returns whether it was whole.
  const auto check = [](RegistryStore& store, const std::string& cut) {
    SCOPED_TRACE(cut);
    const bool whole = store.ReadValue("Software\\New\\Deeper", "v") == RegistryValue::Dword(7);
    if (!whole) {
      EXPECT_FALSE(store.KeyExists("Software\\New"));
      EXPECT_FALSE(store.KeyExists("Software\\New\\Deeper"));
      EXPECT_EQ(store.SubKeyNames("Software"), std::vector<std::string>{"Old"});
    }
    // The next process's first change.
    EXPECT_EQ(
        test::RunInChild([&] { return store.WriteValue("Other", "v", RegistryValue::Dword(1)); }),
        0);
    EXPECT_EQ(KeyFolders(store.Folder()), whole ? "./Other\n./Software\n./Software/New\n"
                                                  "./Software/New/Deeper\n./Software/Old"
                                                : "./Other\n./Software\n./Software/Old");
    return whole;
  };
  // Works on an empty store too, since deleting a missing key answers 0. Deeper has to go before
  // New, because a key with a subkey is refused. The write at the end brings back the old key,
  // which must survive the stopped change.
  const auto reset = [](RegistryStore& store) {
    return store.DeleteKey("Other") == 0 && store.DeleteKey("Software\\New\\Deeper") == 0 &&
           store.DeleteKey("Software\\New") == 0 &&
           store.WriteValue("Software\\Old", "v", RegistryValue::Dword(1)) == 0;
  };
  const auto write = [](RegistryStore& store) {
    return store.WriteValue("Software\\New\\Deeper", "v", RegistryValue::Dword(7));
  };
  // Stopped at each flush in turn, until the change gets through them all.
  int leftBare = 0;
  // `at` moves the stop one flush further in each round. A killed child gives -1; once `at` is
  // beyond the last flush, the write finishes with 0 and the loop ends. The limit of 20 keeps a
  // change that never succeeds from looping for ever.
  for (int at = 1, result = -1; result != 0; ++at) {
    ASSERT_LT(at, 20);
    ASSERT_EQ(test::RunInChild([&] { return reset(mStore) ? 0 : 1; }), 0);
    result = test::RunInChild([&] {
      FlushStop stop{at, [] { return raise(SIGKILL); }};
      const SyncWatch watch{&FlushStop::Watch, &stop};
      SetSyncWatch(&watch);
      return write(mStore);
    });
    leftBare += !check(mStore, "killed at flush " + std::to_string(at)) ? 1 : 0;
  }
  // At least two stops must have come before the values file was in place; otherwise the rounds
  // would not have tested bare folders at all.
  EXPECT_GE(leftBare, 2);
  test::PowerCutDisk disk(mHome.Path() + "/disk");
  if (!disk.Mounted())
    GTEST_SKIP() << disk.Reason();
  RegistryStore store(disk.Path() + "/Kestrix/Registry");
  for (int at = 1, result = -1; result != 0; ++at) {
    ASSERT_LT(at, 20);
    ASSERT_EQ(test::RunInChild([&] { return reset(store) ? 0 : 1; }), 0);
    disk.Settle();
    result = test::RunInChild([&] {
      // After a successful cut the flush reports EIO, so the child sees its write fail and returns
      // an error in place of being killed.
      FlushStop stop{at, [&disk] { return disk.Cut() ? EIO : 0; }};
      const SyncWatch watch{&FlushStop::Watch, &stop};
      SetSyncWatch(&watch);
      return write(store);
    });
    // In the last round the write got past its last flush and no cut was made, so there is nothing
    // to restart.
    if (result != 0) {
      ASSERT_TRUE(disk.Restart()) << disk.Reason();
    }
    check(store, "power cut at flush " + std::to_string(at));
  }
}

TEST_F(RegistryTest, StoreWithoutAFolderReadsEmptyAndRefusesChanges) {
  // An empty folder path must not be taken for the current or the root folder: reads find nothing
  // and changes answer an error.
  RegistryStore store("");
  EXPECT_FALSE(store.ReadValue("Key", "v"));
  EXPECT_NE(store.WriteValue("Key", "v", RegistryValue::Dword(1)), 0);
  EXPECT_NE(store.CreateKey("Key"), 0);
}

TEST(MachineRegistry, ProcessorKeysFollowProcCpuinfo) {
  const std::string processors = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
  // Takes the expected number from the lines that start with "processor", so the test fits
  // whatever machine it runs on.
  const size_t count = std::stoul(CommandOutput("grep -c '^processor' /proc/cpuinfo"));
  EXPECT_EQ(MachineSubKeyNames(processors).size(), count);
  EXPECT_EQ(MachineSubKeyNames("hardware\\description\\system\\centralprocessor").size(), count);
  EXPECT_EQ(MachineSubKeyNames(processors + "\\0"), std::vector<std::string>{});
  EXPECT_EQ(MachineSubKeyNames("HARDWARE"), std::vector<std::string>{"DESCRIPTION"});
  const std::optional<RegistryValue> name =
      ReadMachineValue(processors + "\\0", "processornamestring");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, RegistryType::String);
  // The sed command removes everything up to the first colon and the space after it, which leaves
  // the bare model name that the value must equal.
  EXPECT_EQ(name->data, CommandOutput("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: //'"));
  // The last processor's key is read through the whole table; the one past it does not exist.
  const std::string last = std::to_string(count - 1);
  const std::optional<RegistryValue> lastName =
      ReadMachineValue(processors + "\\" + last, "ProcessorNameString");
  ASSERT_TRUE(lastName);
  EXPECT_EQ(lastName->data, CommandOutput("grep '^model name' /proc/cpuinfo | tail -n 1 | "
                                          "sed 's/^[^:]*: //'"));
  EXPECT_FALSE(ReadMachineValue(processors + "\\" + std::to_string(count), "ProcessorNameString"));
}

TEST(MachineRegistry, EverythingElseIsMissing) {
  const std::string processors = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
  const size_t count = MachineSubKeyNames(processors).size();
  EXPECT_TRUE(MachineKeyExists(""));
  EXPECT_TRUE(MachineKeyExists(processors));
  // Keys are numbered from 0, so the count itself is the first number without a key: with 4
  // processors, 0 to 3 exist and 4 does not.
  EXPECT_FALSE(MachineKeyExists(processors + "\\" + std::to_string(count)));
  EXPECT_FALSE(MachineKeyExists(processors + "\\x"));
  EXPECT_FALSE(MachineKeyExists(processors + "\\0\\deeper"));
  EXPECT_FALSE(MachineKeyExists("SOFTWARE\\Kestrix"));
  EXPECT_FALSE(ReadMachineValue(processors + "\\0", "~MHz"));
  // The name belongs to a numbered processor key, not to the parent that lists them, though the
  // parent does exist as a key.
  EXPECT_FALSE(ReadMachineValue(processors, "ProcessorNameString"));
  EXPECT_TRUE(MachineSubKeyNames("SOFTWARE").empty());
}

} // namespace
} // namespace kestrix::platform
