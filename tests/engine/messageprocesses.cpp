// Thread messages between two processes that share the engine area: the test program started
// again as the attached process (KESTRIX_MESSAGE_SENDER set) makes the queue pool, sends messages
// to the GUI kind, and the creating process handles them in order, refusing a read of another
// type than the declared one and a function it did not register. An attached process that leaves
// has what it sent run by the creator's GUI side however late that side looks, and a creator whose
// threads wait on or work in the leaving process's pool lets go of it only once none is inside it.
// Object-table entries carry what one process tells the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/options.h"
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
constexpr int32_t KBurstSent = 16;
constexpr int32_t KBurst = 500;

using TCallBack = void (*)(int32_t value);

constexpr char KFromChildName[] = "Test.FromChild";
constexpr char KWrongReadName[] = "Test.WrongRead";
constexpr char KCallBackName[] = "Test.CallBack";
constexpr char KBlockingName[] = "Test.Blocking";
constexpr char KFunctionField[] = "Function";
using TFromChild = test::TOneFieldMessage<KFromChildName, int32_t, test::KSequenceField>;
using TWrongRead = test::TOneFieldMessage<KWrongReadName>;
// The receiver's handler reads "Test.WrongRead" by another declaration: a Float where both
// processes declared an Int32.
using TWrongReadAsFloat = test::TOneFieldMessage<KWrongReadName, float>;
using TCallBackMessage = test::TOneFieldMessage<KCallBackName, TCallBack, KFunctionField>;
using TBlocking = test::TOneFieldMessage<KBlockingName>;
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

// The attached process that sends a burst of messages to the creator's GUI side, says so and
// leaves at once, while they wait there.
const bool gBurstLeaverRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_BURST"))
    return false;
  test::AttachOrFinish();
  Declare(false);
  {
    const TThreadKindScope kind(KOther);
    for (int32_t i = 0; i < KBurst; ++i) {
      if (!OSendMessage(TFromChild{i}, KOther, KGui, 0))
        test::FinishChild(false, "sent");
    }
  }
  OEngineArea::SSetObject(KBurstSent, test::Flag());
  OEngineMemory::SStop();
  test::FinishChild(true, "left");
}();

// The creator whose threads wait on the attached process's pool, or work inside it, while that
// process leaves: a synchronous wait for the audio thread's queue, one for the audio-idle thread's,
// a retrying send into a full queue (each of which would wait for good, with "_NoTimeout", were it
// to keep the pool it first took), and a thread inside a handler of the pool's queue, which keeps
// the pool until the handler returns.
std::atomic<bool> gInsideHandler{false};
std::atomic<bool> gLeaveHandler{false};

void HandleBlocking(const TBlocking&) {
  gInsideHandler.store(true);
  test::PollUntil([] { return gLeaveHandler.load(); }, 60000);
}

const bool gWaitingCreatorRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_WAITING_CREATOR"))
    return false;
  test::PrepareArea();
  TOptionRegistry::SSetOption(TOption("_NoTimeout"));
  if (!OEngineMemory::SStart(true, false) || !OEngineArea::SIsShared())
    test::FinishChild(false, "create");
  ODeclareMessage<TBlocking, &HandleBlocking>();
  Declare(true);
  std::printf("ready\n");
  std::fflush(stdout);
  OQueuePool* pool = nullptr;
  if (!test::PollUntil([&pool] { return (pool = OQueuePool::SGet()) != nullptr; }))
    test::FinishChild(false, "pool");
  const int32_t idleQueue = pool->ChooseQueue(KGui, KAudioIdle, -1);
  std::atomic<int32_t> waitsEnded{0};
  std::atomic<bool> retriedSendKept{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const TThreadKindScope gui(KGui);
    static_cast<void>(OSendMessage(TFromChild{0}, KGui, KAudio, 0));
    SyncWithAudioThread(KGui, -1, 1);
    waitsEnded.fetch_add(1);
  });
  threads.emplace_back([&] {
    const TThreadKindScope gui(KGui);
    static_cast<void>(OSendMessage(TFromChild{0}, KGui, KAudioIdle, 0));
    SyncWithIdleThread();
    waitsEnded.fetch_add(1);
  });
  threads.emplace_back([&] {
    const TThreadKindScope other(KOther);
    while (OSendMessage(TFromChild{0}, KOther, KAudio, 0)) {
    }
    OSendThreadMessage retried(OMessageIdOf<TFromChild>(), KOther, KAudio, -1, true, 0);
    retriedSendKept.store(retried.IsReal());
    waitsEnded.fetch_add(1);
  });
  static_cast<void>(OSendMessage(TBlocking{}, KGui, KAudioIdle, 0));
  threads.emplace_back([&] {
    const TThreadKindScope idle(KAudioIdle);
    pool->RunAll(idleQueue);
  });
  if (!test::PollUntil([] { return gInsideHandler.load(); }))
    test::FinishChild(false, "inside");
  std::printf("waiting\n");
  std::fflush(stdout);
  // The attached process takes its pool off the table and waits for this process to let go.
  if (!test::PollUntil([] { return !OEngineArea::SGetObject(KAreaEntryQueuePool); }))
    test::FinishChild(false, "leave");
  const bool waitsEndedMeanwhile =
      test::PollUntil([&waitsEnded] { return waitsEnded.load() == 3; }, 30000);
  for (int32_t poll = 0; poll < 200; ++poll) {
    OEngineArea::SPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool keptWhileInside = OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) == pool;
  gLeaveHandler.store(true);
  const bool letGo =
      test::PollUntil([] { return !OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed); }, 30000);
  for (std::thread& thread : threads)
    thread.join();
  OEngineMemory::SStop();
  const bool ok = keptWhileInside && waitsEndedMeanwhile && letGo && !retriedSendKept.load();
  if (!ok)
    std::printf("kept %d, waits ended %d (%d), let go %d, retried send kept %d\n", keptWhileInside,
                waitsEndedMeanwhile, waitsEnded.load(), letGo, retriedSendKept.load());
  test::FinishChild(ok, "let go once no thread was inside");
}();

// The attached process that makes its pool, waits until the creator took it and leaves.
const bool gIdleLeaverRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_IDLE_LEAVER"))
    return false;
  test::AttachOrFinish();
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || !test::PollUntil([pool] {
        return OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) == pool;
      }))
    test::FinishChild(false, "confirmed");
  OEngineMemory::SStop();
  test::FinishChild(true, "left");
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

// What an attached process sent to the creator's GUI side before it left is run there, whether that
// side looks at its queues every millisecond or seconds apart (a GUI busy while the engine quits):
// the creator keeps the pool until its GUI ran the messages, and the leaving process waits for it
// and never runs them itself.
class LateGui : public testing::TestWithParam<int32_t> {};

TEST_P(LateGui, RunsEveryMessageALeavingProcessSentIt) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  const int32_t lookEveryMs = GetParam();
  test::ResetNumbered();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_MESSAGE_BURST", [] { Declare(true); }));
  // The GUI side takes (and so confirms) the pool as soon as it is published.
  ASSERT_TRUE(test::PollUntil([] { return OQueuePool::SGet() != nullptr; })) << child.ReadAll();
  ASSERT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KBurstSent) != nullptr; }))
      << child.ReadAll();
  // From here on only the area's own poller polls; the GUI side looks every `lookEveryMs`, the
  // first time that long after the burst.
  const auto every = std::chrono::milliseconds(lookEveryMs);
  for (auto look = std::chrono::steady_clock::now() + every; OEngineArea::SPeerPresent();) {
    if (std::chrono::steady_clock::now() >= look) {
      test::UseQueuePool();
      look += every;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  EXPECT_EQ(test::gNumberedTaken, KBurst);
  EXPECT_TRUE(test::gNumberedInOrder);
  EXPECT_EQ(OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed), nullptr);
  EXPECT_TRUE(log.MessagesOn("Internal Error").empty());
  OEngineArea::SSetObject(KBurstSent, nullptr);
  test::EndAreaForChildren();
}

INSTANTIATE_TEST_SUITE_P(MessageProcesses, LateGui, testing::Values(1, 1500, 5000),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return "LookingEvery" + std::to_string(info.param) + "Ms";
                         });

// A creator that no longer asks for the pool (its GUI side is idle) still lets go of a leaving
// process's pool: its poll does.
TEST(MessageProcesses, TheCreatorsPollLetsGoOfALeavingPoolThatNoThreadAsksFor) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_MESSAGE_IDLE_LEAVER"));
  ASSERT_TRUE(test::PollUntil([] { return OQueuePool::SGet() != nullptr; })) << child.ReadAll();
  EXPECT_TRUE(test::PollUntil([] {
    return !OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) || !OEngineArea::SPeerPresent();
  }));
  EXPECT_EQ(OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed), nullptr);
  EXPECT_TRUE(test::PollUntil([] { return test::AttachedFlag() == 0; }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  test::EndAreaForChildren();
}

// While the attached process leaves, the creator's threads that wait for its queues ask for the
// pool at every look, so that their waits end once the pool is no longer to be used (were one to
// keep the pool it first took, it would wait for good under "_NoTimeout"); a thread inside a
// handler of one of its queues holds the pool, which the creator lets go of only once that thread
// is out.
TEST(MessageProcesses, ACreatorLetsGoOfALeavingPoolOnlyOnceNoThreadOfItIsInside) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess creator;
  ASSERT_TRUE(test::AttachToCreatorChild(creator, "KESTRIX_MESSAGE_WAITING_CREATOR"));
  ASSERT_EQ(creator.ReadLine(30000), "waiting") << creator.ReadAll();
  OEngineMemory::SStop();
  EXPECT_EQ(creator.ReadLine(30000), "ok let go once no thread was inside") << creator.ReadAll();
  EXPECT_EQ(creator.Wait(), 0);
  unsetenv("KESTRIX_ENGINE_AREA");
  EXPECT_TRUE(test::AreaObjects().empty());
}

} // namespace
} // namespace kestrix
