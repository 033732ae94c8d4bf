// Messages declared once as structs: the registered table, the bytes the writer lays out, the
// typed reader (by the declaration, whatever the fields' places), and the fields that name objects
// or functions of this process.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/memory/messageregistry.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/messages/queues/messagelist.h"
#include "engine/messages/queues/messageslot.h"
#include "tests/engine/enginetest.h"

namespace kestrix {
namespace {

using R = OMessageRegistry;

void Called(void*) {}
const OEntryPoint<void (*)(void*)> gCalledEntry(&Called);
void NotRegistered(void*) {}

using TSlotField = OLive<OMessageSlot, OLiveObjects::EKind::KMessageSlot>;

// One member of every kind a declaration knows.
struct OTestEveryKind {
  static constexpr const char* KName = "Test.EveryKind";
  bool flag = false;
  bool byteFlag = false;
  uint8_t byte = 0;
  int32_t count = 0;
  uint32_t raw = 0;
  int64_t wide = 0;
  float rate = 0;
  double beat = 0;
  uint64_t value = 0;
  OHandle* cell = nullptr;
  const void* address = nullptr;
  TSlotField slot{};
  void (*function)(void*) = nullptr;
  std::array<int32_t, 2> pair{};
  OText<3> name{};
  static constexpr auto SFields() {
    using M = OTestEveryKind;
    return std::tuple(OMessageMember("Flag", &M::flag),
                      OMessageMember<R::KInt8>("ByteFlag", &M::byteFlag),
                      OMessageMember("Byte", &M::byte), OMessageMember("Count", &M::count),
                      OMessageMember("Raw", &M::raw), OMessageMember("Wide", &M::wide),
                      OMessageMember("Rate", &M::rate), OMessageMember("Beat", &M::beat),
                      OMessageMember("Value", &M::value), OMessageMember("Cell", &M::cell),
                      OMessageMember("Address", &M::address), OMessageMember("Slot", &M::slot),
                      OMessageMember("Function", &M::function), OMessageMember("Pair", &M::pair),
                      OMessageMember("Name", &M::name));
  }
};

// Two fields of one type, in the order `Swapped` gives; both declarations share one name, as a
// declaration edited between two builds would.
template <bool Swapped> struct OTestOrdered {
  static constexpr const char* KName = "Test.Ordered";
  int32_t first = 0;
  int32_t second = 0;
  static constexpr auto SFields() {
    const auto first = OMessageMember("First", &OTestOrdered::first);
    const auto second = OMessageMember("Second", &OTestOrdered::second);
    if constexpr (Swapped)
      return std::tuple(second, first);
    else
      return std::tuple(first, second);
  }
};

// What the handler of Test.Ordered read last.
OTestOrdered<false> gHandled;
template <bool Swapped> void HandleOrdered(const OTestOrdered<Swapped>& message) {
  gHandled.first = message.first;
  gHandled.second = message.second;
}

// What the typed handler of Test.EveryKind was given last.
OTestEveryKind gEveryKind;
bool gEveryKindNamed = false;
void HandleEveryKind(const OTestEveryKind& message, bool named) {
  gEveryKind = message;
  gEveryKindNamed = named;
}

// Test.Waiting: kept in a list while gKeepWaiting holds, handled (the sum recorded) otherwise.
struct OTestWaiting {
  static constexpr const char* KName = "Test.Waiting";
  int32_t first = 0;
  int32_t second = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("First", &OTestWaiting::first),
                      OMessageMember("Second", &OTestWaiting::second));
  }
};
bool gKeepWaiting = false;
OThreadMessageList gWaiting;
std::vector<int32_t> gWaitingSums;
bool KeepWaiting(const OMessageBody& body) {
  if (gKeepWaiting)
    gWaiting.Add(body);
  return gKeepWaiting;
}
void HandleWaiting(const OTestWaiting& message) {
  gWaitingSums.push_back(message.first + message.second);
}

// Test.Recorded: declared while no area exists; the handler keeps what it read.
struct OTestRecorded {
  static constexpr const char* KName = "Test.Recorded";
  bool flag = false;
  double beat = 0;
  int32_t count = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Flag", &OTestRecorded::flag),
                      OMessageMember("Beat", &OTestRecorded::beat),
                      OMessageMember("Count", &OTestRecorded::count));
  }
};
OTestRecorded gRecorded;
void HandleRecorded(const OTestRecorded& message) {
  gRecorded = message;
}

class DeclaredMessage : public test::PrivateEngineTest {};

TEST_F(DeclaredMessage, TheRegisteredTableFollowsTheDeclaration) {
  const int32_t type = ODeclareMessage<OTestEveryKind>().Register();
  ASSERT_GE(type, 0);
  const struct {
    const char* name;
    int32_t type;
    int32_t count;
    int32_t offset;
  } expected[] = {
      {"Flag", R::KBool, 1, 0},          {"ByteFlag", R::KInt8, 1, 1},
      {"Byte", R::KInt8, 1, 2},          {"Count", R::KInt32, 1, 3},
      {"Raw", R::KValue32, 1, 7},        {"Wide", R::KInt64, 1, 11},
      {"Rate", R::KFloat, 1, 19},        {"Beat", R::KDouble, 1, 23},
      {"Value", R::KValue64, 1, 31},     {"Cell", R::KHandle, 1, 39},
      {"Address", R::KPointer, 1, 47},   {"Slot", R::KPointer, 1, 55},
      {"Function", R::KFunction, 1, 63}, {"Pair", R::KInt32, 2, 79},
      {"Name", R::KUnit16, 3, 87},
  };
  ASSERT_EQ(R::SFieldCount(type), static_cast<int32_t>(std::size(expected)));
  for (const auto& field : expected) {
    EXPECT_EQ(R::SFieldOffset(type, field.name), field.offset) << field.name;
    EXPECT_EQ(R::SFieldTypeByOffset(type, field.offset), field.type) << field.name;
    EXPECT_EQ(R::SFieldCountByOffset(type, field.offset), field.count) << field.name;
  }
  EXPECT_EQ(R::SBodySize(type), 93);
}

TEST_F(DeclaredMessage, EveryFieldReadsBackWhatWasWritten) {
  ODeclareMessage<OTestEveryKind>().Register();
  OMessageSlot slot;
  OString16 text;
  text.Assign(u"abcdef");
  const OTestEveryKind sent{.flag = true,
                            .byteFlag = true,
                            .byte = 0xAB,
                            .count = -7,
                            .raw = 0xDEADBEEF,
                            .wide = -(int64_t{1} << 40),
                            .rate = 2.5f,
                            .beat = 96.125,
                            .value = 0x0102030405060708,
                            .cell = reinterpret_cast<OHandle*>(0x1230),
                            .address = &text,
                            .slot = &slot,
                            .function = &Called,
                            .pair = {3, 4},
                            .name = OText<3>::SOf(text)};
  OLocalMessage message(OMessageWrapper::SDefaultReallocator(), OMessageIdOf<OTestEveryKind>());
  ASSERT_NE(message.Body(), nullptr);
  OWriteMessage(*message.Body(), sent);
  EXPECT_EQ(message.Body()->cursor, 93) << "the writer fills the body";
  OTestEveryKind read;
  ASSERT_TRUE(OReadMessage(message.Body()->ResetCursor(), read));
  EXPECT_EQ(read.flag, sent.flag);
  EXPECT_EQ(read.byteFlag, sent.byteFlag);
  EXPECT_EQ(read.byte, sent.byte);
  EXPECT_EQ(read.count, sent.count);
  EXPECT_EQ(read.raw, sent.raw);
  EXPECT_EQ(read.wide, sent.wide);
  EXPECT_EQ(read.rate, sent.rate);
  EXPECT_EQ(read.beat, sent.beat);
  EXPECT_EQ(read.value, sent.value);
  EXPECT_EQ(read.cell, sent.cell);
  EXPECT_EQ(read.address, sent.address);
  EXPECT_EQ(read.slot.Get(), &slot);
  EXPECT_EQ(read.function, &Called);
  EXPECT_EQ(read.pair, sent.pair);
  // A text field shorter than the string keeps its last unit for the terminator.
  EXPECT_EQ(read.name.units, (std::array<char16_t, 3>{u'a', u'b', 0}));
}

// The field's place comes from the declaration alone: swapping two fields of one type moves
// their bytes, each declaration's handler still reads them by name, and a body laid out by the
// other order is read as the declaration in hand says (so one table may not be registered under a
// name the other took: the registry refuses it).
TEST_F(DeclaredMessage, SwappingTwoFieldsOfOneTypeChangesWhatTheHandlerReads) {
  const auto bytesOf = [](auto sent) {
    OLocalMessage message(OMessageWrapper::SDefaultReallocator(), OMessageIdOf<decltype(sent)>());
    EXPECT_NE(message.Body(), nullptr);
    OWriteMessage(*message.Body(), sent);
    int32_t words[2];
    std::memcpy(words, message.Body()->Data(), sizeof words);
    return std::vector<int32_t>(words, words + 2);
  };
  ASSERT_GE((ODeclareMessage<OTestOrdered<false>, &HandleOrdered<false>>().Register()), 0);
  EXPECT_EQ(bytesOf(OTestOrdered<false>{.first = 1, .second = 2}), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(bytesOf(OTestOrdered<true>{.first = 1, .second = 2}), (std::vector<int32_t>{2, 1}));

  test::DeliverMessage(OTestOrdered<false>{.first = 1, .second = 2});
  EXPECT_EQ(gHandled.first, 1);
  EXPECT_EQ(gHandled.second, 2);

  // The handler of the swapped declaration, given the body the first order laid out.
  OLocalMessage message(OMessageWrapper::SDefaultReallocator(),
                        OMessageIdOf<OTestOrdered<false>>());
  OWriteMessage(*message.Body(), OTestOrdered<false>{.first = 1, .second = 2});
  OHandleTyped<OTestOrdered<true>, &HandleOrdered<true>>(message.Body());
  EXPECT_EQ(gHandled.first, 2);
  EXPECT_EQ(gHandled.second, 1);

  EXPECT_EQ((ODeclareMessage<OTestOrdered<true>, &HandleOrdered<true>>().Register()), -1);
}

// A live-object field reads as the object only when it names a live one of its kind, a function
// field only when this process registered the function; anything else reads as null and the
// reader (or the typed handler, from the body's start) says so. A null field names nothing and is
// accepted.
TEST_F(DeclaredMessage, FieldsNamingWhatThisProcessDoesNotKnowReadAsNull) {
  ODeclareMessage<OTestEveryKind>().Register();
  OMessageSlot slot;
  int stranger = 0;
  const struct {
    const char* name;
    TSlotField slot;
    void (*function)(void*);
    bool named;
    OMessageSlot* readSlot;
    void (*readFunction)(void*);
  } cases[] = {
      {"both known", &slot, &Called, true, &slot, &Called},
      {"both null", nullptr, nullptr, true, nullptr, nullptr},
      {"another address", TSlotField::SAt(&stranger), &Called, false, nullptr, &Called},
      {"an unregistered function", &slot, &NotRegistered, false, &slot, nullptr},
  };
  for (const auto& c : cases) {
    OLocalMessage message(OMessageWrapper::SDefaultReallocator(), OMessageIdOf<OTestEveryKind>());
    OWriteMessage(*message.Body(), OTestEveryKind{.slot = c.slot, .function = c.function});
    OTestEveryKind read;
    EXPECT_EQ(OReadMessage(message.Body()->ResetCursor(), read), c.named) << c.name;
    EXPECT_EQ(read.slot.Get(), c.readSlot) << c.name;
    EXPECT_EQ(read.function, c.readFunction) << c.name;
    OHandleTyped<OTestEveryKind, &HandleEveryKind>(message.Body());
    EXPECT_EQ(gEveryKindNamed, c.named) << c.name;
    EXPECT_EQ(gEveryKind.slot.Get(), c.readSlot) << c.name;
    EXPECT_EQ(gEveryKind.function, c.readFunction) << c.name;
  }
}

// A message declared with where it waits is kept there, unread, while its keeper says so, and is
// handled with its fields when the kept copies run.
TEST_F(DeclaredMessage, AMessageDeclaredWithWhereItWaitsIsKeptThereAndHandledWhenItRuns) {
  ASSERT_GE((ODeclareMessage<OTestWaiting, &HandleWaiting, &KeepWaiting>().Register()), 0);
  gWaitingSums.clear();
  gKeepWaiting = true;
  test::DeliverMessage(OTestWaiting{.first = 1, .second = 2});
  test::DeliverMessage(OTestWaiting{.first = 3, .second = 4});
  EXPECT_TRUE(gWaitingSums.empty());
  EXPECT_EQ(gWaiting.Count(), 2);
  gKeepWaiting = false;
  gWaiting.Run();
  gWaiting.Clear();
  EXPECT_EQ(gWaitingSums, (std::vector<int32_t>{3, 7}));
  test::DeliverMessage(OTestWaiting{.first = 5, .second = 6});
  EXPECT_EQ(gWaitingSums, (std::vector<int32_t>{3, 7, 11}));
}

// A static initialiser declares its messages before any area exists: the next area start lays
// each out from the declaration's own table, and the fields are checked and read by it.
TEST_F(DeclaredMessage, ADeclarationWithoutAnAreaIsLaidOutFromItsTableAtTheNextAreaStart) {
  OEngineMemory::SStop();
  EXPECT_EQ((ODeclareMessage<OTestRecorded, &HandleRecorded>().Register()), -1);
  ASSERT_TRUE(OEngineMemory::SStart(false, false));
  const int32_t type = R::SFindType(OTestRecorded::KName);
  ASSERT_GE(type, 0);
  EXPECT_EQ(R::SBodySize(type), 13);
  const struct {
    int32_t offset;
    int32_t type;
  } expected[] = {{0, R::KBool}, {1, R::KDouble}, {8, R::KDouble}, {9, R::KInt32}, {12, R::KInt32}};
  for (const auto& field : expected)
    EXPECT_EQ(R::SFieldTypeAt(type, field.offset), field.type) << field.offset;
  test::DeliverMessage(OTestRecorded{.flag = true, .beat = 2.5, .count = -7});
  EXPECT_TRUE(gRecorded.flag);
  EXPECT_EQ(gRecorded.beat, 2.5);
  EXPECT_EQ(gRecorded.count, -7);
}

} // namespace
} // namespace kestrix
