// Thread messages between two processes that share the engine area: the test program started
// again as the attached process (KESTRIX_MESSAGE_SENDER set) makes the queue pool, sends messages
// to the GUI kind, and the creating process handles them in order, refusing a read of another
// type than the declared one and a function it did not register. Object-table entries carry
// what one process tells the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

constexpr int32_t KMessages = 2000;
constexpr int32_t KChildSent = 12;
constexpr int32_t KParentHandled = 13;
constexpr int32_t KLeaverSent = 14;
constexpr int32_t KParentHoldsPool = 15;

using TCallBack = void (*)(int32_t value);

constexpr char KFromChildName[] = "Test.FromChild";
constexpr char KWrongReadName[] = "Test.WrongRead";
constexpr char KCallBackName[] = "Test.CallBack";
constexpr char KFunctionField[] = "Function";
using TFromChild = test::TOneFieldMessage<KFromChildName, int32_t, test::KSequenceField>;
using TWrongRead = test::TOneFieldMessage<KWrongReadName>;
// The receiver's handler reads "Test.WrongRead" by another declaration: a Float where both
// processes declared an Int32.
using TWrongReadAsFloat = test::TOneFieldMessage<KWrongReadName, float>;
using TCallBackMessage = test::TOneFieldMessage<KCallBackName, TCallBack, KFunctionField>;
int32_t gCalled = 0;
int32_t gCallBacks = 0;

void CalledBack(int32_t value) {
  gCalled += value;
}
// Registered in both processes at start-up.
const OEntryPoint<TCallBack> gCalledBackEntry(&CalledBack);
// Registered by the sender alone, after start-up.
void SenderOnly(int32_t) {}

// Never runs: reading its message is refused.
void HandleWrongRead(const TWrongReadAsFloat&) {}

// An unregistered function reads as null.
void HandleCallBack(const TCallBackMessage& message) {
  ++gCallBacks;
  if (message.value)
    message.value(1);
}

// The sender declares the types without handlers, the receiver with them.
void Declare(bool receiver) {
  ODeclareMessage<TFromChild>(
      receiver ? &OHandleTyped<TFromChild, &test::HandleNumbered<TFromChild>> : nullptr);
  ODeclareMessage<TWrongRead>(receiver ? &OHandleTyped<TWrongReadAsFloat, &HandleWrongRead>
                                       : nullptr);
  ODeclareMessage<TCallBackMessage>(receiver ? &OHandleTyped<TCallBackMessage, &HandleCallBack>
                                             : nullptr);
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_SENDER"))
    return false;
  test::AttachOrFinish();
  Declare(false);
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) != pool)
    test::FinishChild(false, "pool");
  {
    const TThreadKindScope kind(KOther);
    for (int32_t i = 0; i < KMessages; ++i) {
      OSendThreadMessage message(OMessageIdOf<TFromChild>(), KOther, KGui, -1, true, 0);
      OWriteMessage(*message.Body(), TFromChild{i});
      message.Send();
    }
    OSendThreadMessage wrongRead(OMessageIdOf<TWrongRead>(), KOther, KGui, -1, true, 0);
    OWriteMessage(*wrongRead.Body(), TWrongRead{7});
    wrongRead.Send();
    OSendThreadMessage known(OMessageIdOf<TCallBackMessage>(), KOther, KGui, -1, true, 0);
    OWriteMessage(*known.Body(), TCallBackMessage{&CalledBack});
    known.Send();
    OEntryPoints::SRegister(reinterpret_cast<const void*>(&SenderOnly),
                            OEntryPoints::SPurpose<TCallBack>());
    OSendThreadMessage unknown(OMessageIdOf<TCallBackMessage>(), KOther, KGui, -1, true, 0);
    OWriteMessage(*unknown.Body(), TCallBackMessage{&SenderOnly});
    unknown.Send();
  }
  OEngineArea::SSetObject(KChildSent, test::Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentHandled) != nullptr; }))
    test::FinishChild(false, "handled");
  OQueuePool::SDestroy();
  OEngineMemory::SStop();
  test::FinishChild(true, "sent");
}();

// The attached process that sends a message to the creator's GUI kind, then takes its queue pool
// apart and leaves while the message still waits in the pool; its stop says on its output how long
// it waited.
const bool gLeaverRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_LEAVER"))
    return false;
  test::AttachOrFinish();
  Declare(false);
  {
    const TThreadKindScope kind(KOther);
    OSendThreadMessage message(OMessageIdOf<TFromChild>(), KOther, KGui, -1, true, 0);
    OWriteMessage(*message.Body(), TFromChild{0});
    message.Send();
  }
  OEngineArea::SSetObject(KLeaverSent, test::Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentHoldsPool) != nullptr; }))
    test::FinishChild(false, "held");
  const auto start = std::chrono::steady_clock::now();
  OEngineMemory::SStop();
  // The creator answers at its next poll, which comes every 50 ms even when it is idle.
  test::FinishChild(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000),
                    "left without waiting for the creator in vain");
}();

TEST(MessageProcesses, AnAttachedProcessSendsMessagesTheCreatorHandlesInOrder) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ResetNumbered();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_MESSAGE_SENDER", [] { Declare(true); }));

  ASSERT_TRUE(
      test::PollUntil([] { return OEngineArea::SGetObject(KAreaEntryQueuePool) != nullptr; }));
  OQueuePool* const pool = OQueuePool::SGet();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed), pool);
  int32_t refused = 0;
  const auto handleAll = [&] {
    const TThreadKindScope gui(KGui);
    try {
      pool->RunReceiver(KGui);
    } catch (const OException&) {
      ++refused;
    }
    return gCallBacks == 2 && OEngineArea::SGetObject(KChildSent) != nullptr;
  };
  EXPECT_TRUE(test::PollUntil(handleAll, 60000));
  EXPECT_TRUE(test::gNumberedInOrder);
  EXPECT_EQ(test::gNumberedTaken, KMessages);
  EXPECT_EQ(refused, 1) << "the read of another type";
  EXPECT_EQ(gCalled, 1) << "only the function registered in both processes";
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Test.WrongRead: read at byte 0 where the field Value is declared Int32"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Test.CallBack names a function this process did not register"),
            std::string::npos)
      << lines[1];
  OEngineArea::SSetObject(KParentHandled, test::Flag());

  // The pool's maker takes it apart; this side confirms that it let go.
  test::EndWithAttachedChild(child);
}

TEST(MessageProcesses, TheCreatorRunsWhatTheLeavingMakerOfItsPoolSentAndThenLetsGoOfThePool) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ResetNumbered();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_MESSAGE_LEAVER", [] { Declare(true); }));
  ASSERT_TRUE(test::PollUntil([] {
    static_cast<void>(OQueuePool::SGet());
    return OEngineArea::SGetObject(KLeaverSent) != nullptr;
  })) << child.ReadAll();
  OQueuePool* const pool = OQueuePool::SGet();
  ASSERT_NE(pool, nullptr);

  // The maker takes the pool off the table while the message waits in it: this side's polls let
  // go of the pool only once its GUI pass ran the message, and the maker then gives the pool back.
  OEngineArea::SSetObject(KParentHoldsPool, test::Flag());
  ASSERT_TRUE(
      test::PollUntil([] { return OEngineArea::SGetObject(KAreaEntryQueuePool) == nullptr; }));
  EXPECT_EQ(test::gNumberedTaken, 0);
  EXPECT_NE(OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed), nullptr);
  EXPECT_TRUE(test::PollUntil([] { return test::UseQueuePool() && !OEngineArea::SPeerPresent(); }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  EXPECT_EQ(test::gNumberedTaken, 1);
  EXPECT_EQ(OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed), nullptr);
  EXPECT_EQ(OQueuePool::SGet(), nullptr);
  EXPECT_TRUE(log.MessagesOn("Internal Error").empty());
  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  EXPECT_TRUE(test::AreaObjects().empty());
}

} // namespace
} // namespace kestrix
