// Thread messages between two processes that share the engine area: the test program started
// again as the attached process (KESTRIX_MESSAGE_SENDER set) makes the queue pool, sends messages
// to the GUI kind, and the creating process handles them in order. Object-table entries carry
// what one process tells the other.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/threadkind.h"
#include "engine/area.h"
#include "engine/enginememory.h"
#include "engine/message.h"
#include "engine/messageregistry.h"
#include "engine/queue.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

constexpr int32_t KMessages = 2000;
constexpr int32_t KChildSent = 12;
constexpr int32_t KParentHandled = 13;

OMessageId gFromChild("Test.FromChild");
int32_t gNext = 0;
bool gInOrder = true;

void HandleFromChild(OMessageBody* body) {
  gInOrder = gInOrder && body->ReadInt32() == gNext;
  ++gNext;
}

void Declare(OMessageHandler handler) {
  ORegisterThreadMessage("Test.FromChild", handler).AddField("Sequence", OMessageRegistry::KInt32);
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_SENDER"))
    return false;
  test::PrepareArea();
  if (!OEngineMemory::SStart(false, true) || !OEngineArea::SIsShared())
    test::FinishChild(false, "attach");
  Declare(nullptr);
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || OEngineArea::SGetObject(test::KQueuePoolConfirmed) != pool)
    test::FinishChild(false, "pool");
  {
    const TThreadKindScope kind(KOther);
    for (int32_t i = 0; i < KMessages; ++i) {
      OSendThreadMessage message(gFromChild, KOther, KGui, -1, true, 0);
      message.Body()->WriteInt32(i);
      message.Send();
    }
  }
  OEngineArea::SSetObject(KChildSent, test::Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentHandled) != nullptr; }))
    test::FinishChild(false, "handled");
  OQueuePool::SDestroy();
  OEngineMemory::SStop();
  test::FinishChild(true, "sent");
}();

TEST(MessageProcesses, AnAttachedProcessSendsMessagesTheCreatorHandlesInOrder) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess child;
  ASSERT_TRUE(
      test::StartAttachedChild(child, "KESTRIX_MESSAGE_SENDER", [] { Declare(&HandleFromChild); }));

  ASSERT_TRUE(
      test::PollUntil([] { return OEngineArea::SGetObject(test::KQueuePoolEntry) != nullptr; }));
  OQueuePool* const pool = OQueuePool::SGet();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(OEngineArea::SGetObject(test::KQueuePoolConfirmed), pool);
  const auto handleAll = [&] {
    const TThreadKindScope gui(KGui);
    pool->RunReceiver(KGui);
    return gNext == KMessages && OEngineArea::SGetObject(KChildSent) != nullptr;
  };
  EXPECT_TRUE(test::PollUntil(handleAll, 60000));
  EXPECT_TRUE(gInOrder);
  EXPECT_EQ(gNext, KMessages);
  OEngineArea::SSetObject(KParentHandled, test::Flag());

  // The pool's maker takes it apart; this side confirms that it let go.
  test::EndWithAttachedChild(child);
}

} // namespace
} // namespace kestrix
