/*
 * Writes keys and values to a store in a temporary home and reads them back through the registry
 * functions. Where a test needs value types that those functions do not write, it goes to
 * platform::RegistryStore directly and reads through the functions afterwards. Integer codes
 * choose the root: the current user's accepts writes, the other known roots refuse them, and an
 * unknown code makes every call fail or come back empty.
 */
#include "core/registry.h"

#include <fstream>
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

const TString kKey(u"Software\\Kestrix");

// Every test works in a temporary home, so the user's real store is never touched.
class Registry : public testing::Test {
protected:
  // Constructed before the test body, so the home is already replaced when a test first touches
  // the store.
  test::TempHome mHome;
};

TByteString Bytes(const std::string& bytes) {
  return TByteString::SFromBlock(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A null data pointer becomes the empty string. The length comes from ByteLength and not from a
// terminator, so zero bytes inside the block are kept.
std::string BytesOf(const TByteString& bytes) {
  return bytes.Data() ? std::string(bytes.Data(), static_cast<size_t>(bytes.ByteLength())) : "";
}

TEST_F(Registry, TextsRoundTripWhole) {
  const TString texts[] = {
      TString(u"1b4e28ba-2fa1-4d2e-a6b1-0c5e6e4f8a3d"),
      TString(),
      TString::Repeat(300, u'x'),
      TString(u"Gr\u00fc\u00dfe \u65e5\u672c \U0001F3B5"),
      // Lone surrogates, alone, reversed and beside a pair, and the text of an escape.
      TString::FromStdWString(std::u16string{u'a', 0xD800, u'b'}),
      TString::FromStdWString(std::u16string{0xDC00, 0xD800}),
      TString::FromStdWString(std::u16string{0xD800, 0xD83C, 0xDFB5, 0xDBFF}),
      TString(u"\\ud800 \\\\ud800"),
  };
  // Each key is a folder below the store's own, and its values lie together in one JSON file.
  const std::string file =
      platform::RegistryStore::ForCurrentUser().Folder() + "/Software/Kestrix/.values.json";
  // Every pass overwrites the same value, so a short text must also fully replace a longer one.
  // The last text only looks like an escape and must not come back as a surrogate.
  for (const TString& text : texts) {
    ASSERT_TRUE(RegistryWriteString(KRegistryCurrentUser, kKey, u"anonymous_id", text));
    EXPECT_TRUE(RegistryHasValue(KRegistryCurrentUser, kKey, u"anonymous_id"));
    EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, kKey, u"anonymous_id"), text);
    // The file stays JSON that another reader accepts.
    test::ChildProcess reader;
    ASSERT_TRUE(reader.Start(
        {"/usr/bin/python3", "-c", "import json, sys; json.load(open(sys.argv[1]))", file}));
    // Python ends with a non-zero status when json.load throws, so 0 means that the file parsed.
    EXPECT_EQ(reader.Wait(), 0) << text.ToUtf8StdString();
  }
}

TEST_F(Registry, NamesFoldWithTheFullCaseMapping) {
  ASSERT_TRUE(
      RegistryWriteString(KRegistryCurrentUser, u"Software\\\u00c4rger", u"\u00c4pfel", u"rot"));
  EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, u"software\\\u00e4RGER", u"\u00e4pfel"),
            "rot");
  // Another spelling of the same key and value. It must replace the first write and not add a
  // second key, which the count of 1 and the new text below confirm.
  ASSERT_TRUE(RegistryWriteString(KRegistryCurrentUser, u"SOFTWARE\\\u00e4rger", u"\u00c4PFEL",
                                  u"gr\u00fcn"));
  EXPECT_EQ(RegistrySubKeyCount(KRegistryCurrentUser, u"Software"), 1);
  EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, u"Software\\\u00c4rger", u"\u00c4pfel"),
            u"gr\u00fcn");
}

TEST_F(Registry, NamesIgnoreCaseAndTheLastWriteSetsTheType) {
  ASSERT_TRUE(RegistryWriteString(KRegistryCurrentUser, kKey, u"Id", u"first"));
  EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, u"SOFTWARE\\kestrix", u"ID"), "first");
  EXPECT_TRUE(RegistryKeyExists(KRegistryCurrentUser, u"software"));

  // The length is given because the literal starts with a zero byte and would otherwise end there.
  const std::string bytes("\x00\x01\xff\x00", 4);
  // The name "id" meets the existing "Id", so this replaces the text and turns the value into a
  // binary one.
  ASSERT_TRUE(RegistryWriteBinary(KRegistryCurrentUser, kKey, u"id", Bytes(bytes)));
  const TByteString read = RegistryReadBinary(KRegistryCurrentUser, kKey, u"Id");
  EXPECT_EQ(read.ByteLength(), 4);
  EXPECT_EQ(BytesOf(read), bytes);
  EXPECT_TRUE(RegistryHasValue(KRegistryCurrentUser, kKey, u"Id"));
  // A value read as the wrong type gives an empty result, although RegistryHasValue still reports
  // it.
  EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, kKey, u"Id"), TString());

  ASSERT_TRUE(RegistryWriteString(KRegistryCurrentUser, kKey, u"Id", u"text"));
  EXPECT_EQ(RegistryReadBinary(KRegistryCurrentUser, kKey, u"Id").ByteLength(), 0);
  ASSERT_TRUE(RegistryWriteBinary(KRegistryCurrentUser, kKey, u"Empty", TByteString()));
  // An empty binary value exists all the same; its length of 0 alone would not tell it from a
  // missing one.
  EXPECT_TRUE(RegistryHasValue(KRegistryCurrentUser, kKey, u"Empty"));
  EXPECT_EQ(RegistryReadBinary(KRegistryCurrentUser, kKey, u"Empty").ByteLength(), 0);
}

// Numbers and expandable strings are stored but count as absent here. A multi-string reads as its
// first entry, or as empty when it has none, and a string ends at its first zero character, so
// "before\0after" reads as "before".
TEST_F(Registry, OnlyStringMultiStringAndBinaryValuesCount) {
  using platform::RegistryValue;
  platform::RegistryStore store = platform::RegistryStore::ForCurrentUser();
  const struct {
    const char* name;
    RegistryValue value;
    bool hasValue;
    const char16_t* text;
  } cases[] = {
      {"expand", RegistryValue::ExpandString("%HOME%/x"), false, u""},
      {"dword", RegistryValue::Dword(7), false, u""},
      {"qword", RegistryValue::Qword(7), false, u""},
      {"multi", RegistryValue::MultiString({"first", "second"}), true, u"first"},
      {"emptyMulti", RegistryValue::MultiString({}), true, u""},
      {"zero", RegistryValue::String(std::string("before\0after", 12)), true, u"before"},
  };
  // WriteValue returns 0 on success. All values are written before any is read, so the second loop
  // also shows that they do not disturb one another.
  for (const auto& c : cases)
    ASSERT_EQ(store.WriteValue("Software\\Kestrix", c.name, c.value), 0) << c.name;
  for (const auto& c : cases) {
    const TString name(c.name);
    EXPECT_EQ(RegistryHasValue(KRegistryCurrentUser, kKey, name), c.hasValue) << c.name;
    EXPECT_EQ(RegistryReadString(KRegistryCurrentUser, kKey, name), TString(c.text)) << c.name;
    EXPECT_EQ(RegistryReadBinary(KRegistryCurrentUser, kKey, name).ByteLength(), 0) << c.name;
  }
  EXPECT_FALSE(RegistryHasValue(KRegistryCurrentUser, kKey, u"missing"));
  EXPECT_FALSE(RegistryHasValue(KRegistryCurrentUser, u"Missing\\Key", u"multi"));
}

TEST_F(Registry, KeysAreCountedAndDeletedLeafFirst) {
  // Deleting a key that does not exist counts as success.
  EXPECT_TRUE(RegistryDeleteKey(KRegistryCurrentUser, u"Missing\\Key"));
  EXPECT_EQ(RegistrySubKeyCount(KRegistryCurrentUser, u"Missing"), 0);
  // The empty value name is the key's default value, and writing it creates the missing parent
  // keys too.
  for (const char16_t* leaf : {u"Software\\Kestrix\\A", u"Software\\Kestrix\\B"})
    ASSERT_TRUE(RegistryWriteString(KRegistryCurrentUser, leaf, u"", u"default"));
  EXPECT_EQ(RegistrySubKeyCount(KRegistryCurrentUser, kKey), 2);
  // The empty path is the root itself, whose one child is Software.
  EXPECT_EQ(RegistrySubKeyCount(KRegistryCurrentUser, u""), 1);
  // A key that still has subkeys is refused; only leaves can go.
  EXPECT_FALSE(RegistryDeleteKey(KRegistryCurrentUser, kKey));
  EXPECT_TRUE(RegistryDeleteKey(KRegistryCurrentUser, u"software\\kestrix\\a"));
  EXPECT_FALSE(RegistryKeyExists(KRegistryCurrentUser, u"Software\\Kestrix\\A"));
  EXPECT_EQ(RegistrySubKeyCount(KRegistryCurrentUser, kKey), 1);
  // The root cannot be deleted, and in the next line a path with an empty part between two
  // backslashes cannot be written.
  EXPECT_FALSE(RegistryDeleteKey(KRegistryCurrentUser, u""));
  EXPECT_FALSE(RegistryWriteString(KRegistryCurrentUser, u"A\\\\B", u"v", u"x"));
}

TEST_F(Registry, OtherRootsAreReadOnlyAndUnknownCodesFailEverything) {
  const TString processor(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
  const struct {
    int32_t code;
    ERegistryRoot root;
    bool rootExists;
  } cases[] = {
      {KRegistryClassesRoot, ERegistryRoot::ClassesRoot, true},
      {KRegistryLocalMachine, ERegistryRoot::LocalMachine, true},
      {KRegistryUsers, ERegistryRoot::Users, true},
      {4, ERegistryRoot::None, false},
      {-1, ERegistryRoot::None, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootKeyForCode(c.code), c.root) << c.code;
    EXPECT_EQ(RegistryKeyExists(c.code, u""), c.rootExists) << c.code;
    EXPECT_FALSE(RegistryWriteString(c.code, kKey, u"v", u"x")) << c.code;
    EXPECT_FALSE(RegistryWriteBinary(c.code, kKey, u"v", Bytes("x"))) << c.code;
    EXPECT_FALSE(RegistryKeyExists(c.code, kKey)) << c.code;
    // kKey is absent under all these roots. Deleting an absent key succeeds on a known root, while
    // an unknown code fails even then, so the result equals rootExists.
    EXPECT_EQ(RegistryDeleteKey(c.code, kKey), c.rootExists) << c.code;
    EXPECT_FALSE(RegistryDeleteKey(c.code, u"")) << c.code;
  }
  // Unlike the absent key above, this one exists under a read-only root, so the deletion fails and
  // the key stays.
  EXPECT_FALSE(RegistryDeleteKey(KRegistryLocalMachine, processor));
  EXPECT_TRUE(RegistryKeyExists(KRegistryLocalMachine, processor));
  EXPECT_EQ(RegistrySubKeyCount(4, u""), 0);
  EXPECT_EQ(RegistryReadString(4, processor + TString(u"\\0"), u"ProcessorNameString"), TString());
}

TEST_F(Registry, MachineKeysNameTheProcessorsOfProcCpuinfo) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string firstModel;
  int32_t processors = 0;
  while (std::getline(cpuinfo, line)) {
    // rfind with position 0 tests for a prefix, so a line with the word further along is not
    // counted.
    if (line.rfind("processor", 0) == 0)
      ++processors;
    // Only the first model is kept, since it is compared with subkey 0 below. The + 2 skips the
    // colon and the space after it.
    if (firstModel.empty() && line.rfind("model name", 0) == 0)
      firstModel = line.substr(line.find(':') + 2);
  }
  const TString key(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
  // One subkey for each processor entry the kernel lists.
  EXPECT_EQ(RegistrySubKeyCount(KRegistryLocalMachine, key), processors);
  EXPECT_EQ(RegistryReadString(KRegistryLocalMachine, key + TString(u"\\0"), u"processornamestring")
                .ToUtf8StdString(),
            firstModel);
  EXPECT_TRUE(
      RegistryHasValue(KRegistryLocalMachine, key + TString(u"\\0"), u"ProcessorNameString"));
}

} // namespace
} // namespace kestrix
