// Thread messages between two processes that share the engine area: the test program started
// again as the attached process (KESTRIX_MESSAGE_SENDER set) makes the queue pool, sends messages
// to the GUI kind, and the creating process handles them in order. Object-table entries carry
// what one process tells the other.
#include <gtest/gtest.h>

#include <cstdio>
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
constexpr int32_t KPoolEntry = 2;
constexpr int32_t KPoolConfirmed = 3;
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

void* Flag() {
  return reinterpret_cast<void*>(uintptr_t{1});
}

[[noreturn]] void Finish(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "failed", what);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_MESSAGE_SENDER"))
    return false;
  test::PrepareArea();
  if (!OEngineMemory::SStart(false, true) || !OEngineArea::SIsShared())
    Finish(false, "attach");
  Declare(nullptr);
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || OEngineArea::SGetObject(KPoolConfirmed) != pool)
    Finish(false, "pool");
  {
    const TThreadKindScope kind(KOther);
    for (int32_t i = 0; i < KMessages; ++i) {
      OSendThreadMessage message(gFromChild, KOther, KGui, -1, true, 0);
      message.Body()->WriteInt32(i);
      message.Send();
    }
  }
  OEngineArea::SSetObject(KChildSent, Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentHandled) != nullptr; }))
    Finish(false, "handled");
  OQueuePool::SDestroy();
  OEngineMemory::SStop();
  Finish(true, "sent");
}();

TEST(MessageProcesses, AnAttachedProcessSendsMessagesTheCreatorHandlesInOrder) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::PrepareArea();
  setenv("KESTRIX_ENGINE_AREA", test::EngineAreaName().c_str(), 1);
  ASSERT_TRUE(OEngineMemory::SStart(true, false));
  Declare(&HandleFromChild);
  setenv("KESTRIX_MESSAGE_SENDER", "1", 1);
  test::ChildProcess child;
  ASSERT_TRUE(child.Start({"/proc/self/exe"}));
  unsetenv("KESTRIX_MESSAGE_SENDER");

  ASSERT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KPoolEntry) != nullptr; }));
  OQueuePool* const pool = OQueuePool::SGet();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(OEngineArea::SGetObject(KPoolConfirmed), pool);
  const auto handleAll = [&] {
    const TThreadKindScope gui(KGui);
    pool->RunReceiver(KGui);
    return gNext == KMessages && OEngineArea::SGetObject(KChildSent) != nullptr;
  };
  EXPECT_TRUE(test::PollUntil(handleAll, 60000));
  EXPECT_TRUE(gInOrder);
  EXPECT_EQ(gNext, KMessages);
  OEngineArea::SSetObject(KParentHandled, Flag());

  // The pool's maker takes it apart; this side confirms that it let go.
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KPoolEntry) == nullptr; }));
  OEngineArea::SSetObject(KPoolConfirmed, nullptr);
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SHeader()->attached == 0; }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  EXPECT_TRUE(test::AreaObjects().empty());
}

} // namespace
} // namespace kestrix
