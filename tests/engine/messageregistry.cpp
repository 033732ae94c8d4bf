// The message-type registry: layout of declarations in the area's region, repeated and refused
// declarations, and two processes declaring at once (the test program started again as the second
// process, its role in KESTRIX_MESSAGE_CHILD).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/memory/area.h"
#include "engine/memory/messageregistry.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using R = OMessageRegistry;

// Slots of the area's object table through which the child signals the parent. The parent tests
// them only for null, so the child stores the bare value 1 as the pointer.
constexpr int32_t KChildDeclared = 10;
constexpr int32_t KChildDeclaring = 11;

// The start is asked for on each call, so no address is kept across a stop and restart of the
// area.
char* RegionBase() {
  void* start = nullptr;
  int32_t size = 0;
  OEngineArea::SRegistryRegion(start, size);
  return static_cast<char*>(start);
}

// The offset counts bytes from the region's start, not words; the copy makes no demand on
// alignment.
int32_t RegionWord(int32_t offset) {
  int32_t value = 0;
  std::memcpy(&value, RegionBase() + offset, sizeof value);
  return value;
}

// Declares "Shared.<i>" for i in [first, last) with fields whose types depend on i; true when
// every index and offset read back agrees with the declaration.
bool DeclareShared(int32_t first, int32_t last) {
  // A failure does not end the loop: the remaining types are still declared, and only their
  // read-back is skipped.
  bool ok = true;
  for (int32_t i = first; i < last; ++i) {
    const std::string name = "Shared." + std::to_string(i);
    ORegisterMessage declaration(name.c_str(),
                                 {{"A", R::KInt32}, {"B", i % 2 ? R::KDouble : R::KBool}});
    // "B" lies at 4, behind the four bytes of "A". For i = 101 it is a double and the body 4 + 8 =
    // 12 bytes; for i = 100 it is a bool and the body 4 + 1 = 5.
    const int32_t index = declaration.Register();
    ok = ok && index >= 0 && R::SFindType(name.c_str()) == index &&
         R::SFieldOffset(index, "B") == 4 && R::SBodySize(index) == (i % 2 ? 12 : 5);
  }
  return ok;
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

// Runs while the program's globals are initialised, before any test starts. With the role set,
// every path ends in FinishChild or waits to be killed, so the child never reaches the tests;
// without it the program goes on as the parent.
const bool gChildRan = [] {
  const char* const role = std::getenv("KESTRIX_MESSAGE_CHILD");
  if (!role)
    return false;
  test::AttachAreaOrFinish();
  const std::string name = role;
  if (name == "declare") {
    const bool ok = DeclareShared(100, 300);
    // Set whether or not the declarations agreed: it only says that they are over. The result
    // travels in the exit status.
    OEngineArea::SSetObject(KChildDeclared, reinterpret_cast<void*>(uintptr_t{1}));
    test::FinishChild(ok, "declare");
  }
  if (name == "die-declaring") {
    (void)R::SBeginDeclaration("Half.Declared", 2, nullptr);
    (void)R::SAddField("First", R::KInt32, 1);
    // Signalled with one of the two announced fields added and no SEndDeclaration, so a parent
    // that sees the slot knows this process is inside the declaration. The endless wait keeps it
    // there until the kill.
    OEngineArea::SSetObject(KChildDeclaring, reinterpret_cast<void*>(uintptr_t{1}));
    for (;;)
      pause();
  }
  test::FinishChild(false, "unknown role");
}();

class MessageRegistry : public test::PrivateEngineTest {};

TEST_F(MessageRegistry, FieldsFollowEachOtherWithoutPaddingAndNamesFollowTheFieldList) {
  const int32_t index = ORegisterMessage("Test.Layout", {{"Flag", R::KBool},
                                                         {"Count", R::KInt32},
                                                         {"Target", R::KPointer},
                                                         {"Call", R::KFunction}})
                            .Register();
  ASSERT_GE(index, 0);
  // Each offset is the sum of the sizes before it: 1 for the bool, 4 for the integer, 8 for the
  // pointer and 16 for the function give 0, 1, 5, 13 and a body of 29.
  EXPECT_EQ(R::SFieldOffset(index, "Flag"), 0);
  EXPECT_EQ(R::SFieldOffset(index, "Count"), 1);
  EXPECT_EQ(R::SFieldOffset(index, "Target"), 5);
  EXPECT_EQ(R::SFieldOffset(index, "Call"), 13);
  EXPECT_EQ(R::SBodySize(index), 29);
  EXPECT_EQ(R::SFieldIndexByOffset(index, 13), 3);
  EXPECT_STREQ(R::SFieldNameByOffset(index, 5), "Target");
  EXPECT_EQ(R::SFieldTypeByOffset(index, 5), R::KPointer);
  EXPECT_STREQ(R::STypeName(index), "Test.Layout");

  // The header, and the first type's name right after its field list.
  EXPECT_EQ(RegionWord(0), 24);
  EXPECT_EQ(RegionWord(12), 0x80000);
  // The words at 16 and 20 hold the type being declared and its announced field count; both are -1
  // while no declaration is open.
  EXPECT_EQ(RegionWord(16), -1);
  EXPECT_EQ(RegionWord(20), -1);
  // Type 0's field list starts at KFirstFree and takes 16 bytes a field, so its name begins right
  // behind that.
  EXPECT_EQ(RegionWord(24), R::KFirstFree + 16 * R::SFieldCount(0));
  EXPECT_EQ(R::KFirstFree, 49176);
}

TEST_F(MessageRegistry, ASecondDeclarationFindsTheFirstAndItsOffsets) {
  const int32_t first =
      ORegisterMessage("Test.Twice", {{"A", R::KInt32}, {"B", R::KDouble}}).Register();
  const int32_t types = R::STypeCount();
  const int32_t again = R::SBeginDeclaration("Test.Twice", 3, nullptr);
  EXPECT_EQ(again, first);
  // Inside a repeated declaration a field is looked up by name alone: "B" gives its first offset 4
  // even when announced as a bool, and an unknown name gives -1 and adds nothing.
  EXPECT_EQ(R::SAddField("B", R::KBool, 1), 4);
  EXPECT_EQ(R::SAddField("Extra", R::KInt32, 1), -1);
  EXPECT_EQ(R::SAddField("A", R::KDouble, 1), 0);
  EXPECT_EQ(RegionWord(16), first);
  // The count announced by the open declaration, not the two fields the type has.
  EXPECT_EQ(RegionWord(20), 3);
  R::SEndDeclaration();
  EXPECT_EQ(RegionWord(16), -1);
  EXPECT_EQ(RegionWord(20), -1);
  EXPECT_EQ(R::STypeCount(), types);
  EXPECT_EQ(R::SBodySize(first), 12);
}

// A type's table is its one declaration: declaring it again takes the same table only.
TEST_F(MessageRegistry, ASecondTableForATypeIsRefusedUnlessItIsTheSame) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const int32_t first =
      ORegisterMessage("Test.OneTable", {{"A", R::KInt32}, {"B", R::KDouble}}).Register();
  ASSERT_GE(first, 0);
  const struct {
    std::initializer_list<OMessageField> fields;
    bool taken;
  } cases[] = {{{{"A", R::KInt32}, {"B", R::KDouble}}, true},
               {{{"A", R::KInt32}, {"B", R::KInt64}}, false},
               {{{"A", R::KInt32}, {"B", R::KDouble, 2}}, false},
               {{{"B", R::KDouble}, {"A", R::KInt32}}, false},
               {{{"A", R::KInt32}}, false},
               {{}, false}};
  for (const auto& c : cases) {
    // The position in the table names the failing case; c must stay a reference for that
    // subtraction to work.
    EXPECT_EQ(ORegisterMessage("Test.OneTable", c.fields).Register(), c.taken ? first : -1)
        << &c - cases;
    EXPECT_EQ(R::SFieldTypeAt(first, 4), R::KDouble) << "the first table stays";
  }
  // Five of the cases are refused, but only the first refusal writes a line.
  ASSERT_EQ(log.MessagesOn("Internal Error").size(), 1u);
  EXPECT_NE(log.MessagesOn("Internal Error")[0].find(
                "Test.OneTable not declared: its fields differ from those the type was declared "
                "with"),
            std::string::npos)
      << log.MessagesOn("Internal Error")[0];
}

TEST_F(MessageRegistry, UnknownTypesAndFieldsGiveTheDefaults) {
  const int32_t index = ORegisterMessage("Test.Defaults", {{"Text", R::KUnit16, 8}}).Register();
  EXPECT_EQ(R::SFindType("No.Such.Type"), -1);
  EXPECT_EQ(R::STypeName(R::STypeCount()), nullptr);
  EXPECT_EQ(R::SBodySize(-1), -1);
  EXPECT_EQ(R::SFieldOffset(index, "Missing"), -1);
  // Offset 3 lies inside "Text" but starts no field, and lookups by offset match only a field's
  // start.
  EXPECT_EQ(R::SFieldIndexByOffset(index, 3), -1);
  EXPECT_EQ(R::SFieldNameByOffset(index, 3), nullptr);
  EXPECT_EQ(R::SFieldCountByOffset(index, 3), 1);
  EXPECT_FALSE(R::SFieldIsArray(index, 3));
  EXPECT_TRUE(R::SFieldIsArray(index, 0));
  EXPECT_EQ(R::SFieldCountByOffset(index, 0), 8);
}

TEST_F(MessageRegistry, DeclarationsBeyondTheTableOrTheRegionAreRefusedAndWriteNothingPastIt) {
  OEngineAreaHeader* const header = OEngineArea::SHeader();
  // A copy of the header's bytes from publishedHandle through the fourth slot, compared at the end
  // to show that no refused or last fitting declaration wrote there.
  const std::vector<char> after(reinterpret_cast<char*>(&header->publishedHandle),
                                reinterpret_cast<char*>(&header->slots[4]));
  // Too many announced fields, a name that does not fit, a body past 65535 bytes, an unknown type.
  EXPECT_EQ(R::SBeginDeclaration("Test.Huge", 40000, nullptr), -1);
  R::SEndDeclaration();
  const std::string longName(0x80000, 'n');
  EXPECT_EQ(ORegisterMessage(longName.c_str()).Register(), -1);
  EXPECT_EQ(ORegisterMessage("Test.Big", {{"Bytes", R::KValue128, 5000}}).Register(), -1);
  EXPECT_EQ(ORegisterMessage("Test.Odd", {{"What", 14}}).Register(), -1);
  EXPECT_EQ(R::SFindType("Test.Big"), -1);

  // Starts at the current count because the engine declares types of its own at start. Each new
  // type takes the next index, so the last name, "Test.Fill.2047", must sit at 2047.
  for (int32_t i = R::STypeCount(); i < R::KMaxTypes; ++i)
    ASSERT_GE(ORegisterMessage(("Test.Fill." + std::to_string(i)).c_str()).Register(), 0);
  EXPECT_EQ(R::STypeCount(), R::KMaxTypes);
  EXPECT_EQ(ORegisterMessage("Test.OneTooMany").Register(), -1);
  EXPECT_EQ(R::STypeCount(), R::KMaxTypes);
  EXPECT_EQ(R::SFindType("Test.Fill.2047"), 2047);
  EXPECT_EQ(std::memcmp(after.data(), &header->publishedHandle, after.size()), 0);
}

TEST_F(MessageRegistry, ADeclarationWithoutAnAreaIsMadeAtTheNextAreaStart) {
  OEngineMemory::SStop();
  // Register reports -1, yet the declaration is remembered. The declaring object is a temporary,
  // gone before SStart makes the type.
  EXPECT_EQ(ORegisterMessage("Test.Recorded", {{"A", R::KFloat}}).Register(), -1);
  ASSERT_TRUE(OEngineMemory::SStart(false, false));
  const int32_t index = R::SFindType("Test.Recorded");
  ASSERT_GE(index, 0);
  EXPECT_EQ(R::SBodySize(index), 4);
  EXPECT_GE(R::SFindType("QueuePool.Overflow"), 0);
}

// Makes a shared area in the test process and starts the test program again as a second process
// that attaches to it. The area's name and the child's role travel in environment variables, so
// both must be set before the child starts.
class MessageRegistryProcesses : public testing::Test {
protected:
  void SetUp() override {
    if (!test::CodeAddressesAreFixed())
      GTEST_SKIP() << test::KRandomCodeAddresses;
    test::PrepareArea();
    setenv("KESTRIX_ENGINE_AREA", test::EngineAreaName().c_str(), 1);
    ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  }
  // gtest calls this after a skipped or failed SetUp too, when no area may have been made.
  void TearDown() override {
    OEngineArea::SExit();
    // A role left in the environment would turn the next start of this program into a child.
    unsetenv("KESTRIX_MESSAGE_CHILD");
    unsetenv("KESTRIX_ENGINE_AREA");
    EXPECT_TRUE(test::AreaObjects().empty());
  }
  bool StartChild(test::ChildProcess& child, const char* role) {
    setenv("KESTRIX_MESSAGE_CHILD", role, 1);
    return child.Start({"/proc/self/exe"});
  }
};

TEST_F(MessageRegistryProcesses, TwoProcessesDeclaringOverlappingSetsAgree) {
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "declare"));
  // Waits for the child to attach so that both declare at the same time: the child 100 to 299,
  // this process 0 to 199, with 100 to 199 contested.
  ASSERT_TRUE(test::PollUntil([] { return test::AttachedFlag() == 1; }));
  EXPECT_TRUE(DeclareShared(0, 200));
  ASSERT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildDeclared) != nullptr; }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  // Now also reads the types only the child declared, 200 to 299, through this process.
  EXPECT_TRUE(DeclareShared(0, 300));
  for (int32_t i = 0; i < 300; ++i) {
    const std::string name = "Shared." + std::to_string(i);
    const int32_t index = R::SFindType(name.c_str());
    // A name declared by both at once must not have made two types, so no type behind the one
    // found may carry it.
    for (int32_t other = index + 1; other < R::STypeCount(); ++other)
      ASSERT_STRNE(R::STypeName(other), name.c_str());
  }
}

TEST_F(MessageRegistryProcesses, AChildKilledInsideADeclarationBlocksNoLaterOne) {
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "die-declaring"));
  ASSERT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildDeclaring) != nullptr; }));
  // SIGKILL cannot be caught, so the child gets no chance to close its declaration.
  child.Kill(SIGKILL);
  child.Wait();
  const int32_t types = R::STypeCount();
  const int32_t index = ORegisterMessage("Test.AfterTheKill", {{"A", R::KInt32}}).Register();
  // The new type takes the very next index: the half-made one was never counted, and its open
  // declaration is cleared from the header.
  EXPECT_EQ(index, types);
  EXPECT_EQ(R::SFindType("Half.Declared"), -1);
  EXPECT_EQ(RegionWord(16), -1);
  EXPECT_EQ(RegionWord(20), -1);
  EXPECT_EQ(R::SFieldOffset(index, "A"), 0);
}

} // namespace
} // namespace kestrix
