// Helpers of the engine tests: an area name of their own per test process (so that test programs
// running at once never meet), the identity that the processes of a two-process test share, the
// POSIX objects an area has in /dev/shm, a poll loop with a deadline, a message handed to its
// handler directly, a handler of numbered messages, the messages queued to a thread kind taken
// out, the start and end of a
// two-process test on the creator's side, and fixtures that start the engine memory in private
// mode (with or without its queue pool) and stop it afterwards.
//
// Thread-safety: the test's main thread. Lifetime: nothing outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/appinfo.h"
#include "core/memory.h"
#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "platform/fixedaddresses.h"
#include "platform/sharedmemory.h"
#include "tests/support/childprocess.h"
#include "tests/support/sharedobjects.h"

namespace kestrix::test {

// The area name of this test process (a child gets its parent's through the environment).
inline std::string EngineAreaName() {
  const char* const inherited = std::getenv("KESTRIX_ENGINE_AREA");
  return inherited ? inherited : UniqueName("engine-area");
}

// Installs the identity whose name and version make the owner id of the area.
inline void SetEngineIdentity(const char* version = "1.0") {
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "EngineTest", version, version, 1, 0x3F3F3F3F));
}

// Names the area for this test and installs the identity.
inline void PrepareArea(const char* version = "1.0") {
  OEngineArea::SSetName(EngineAreaName().c_str());
  SetEngineIdentity(version);
}

// The POSIX names of the area's objects that exist in /dev/shm: its segments and its named locks
// (the message registry's mutex).
inline std::vector<std::string> AreaObjects(const std::string& areaName = EngineAreaName()) {
  const std::string prefixes[] = {
      platform::SharedMemoryPosixName(areaName + " ").substr(1),
      platform::SharedMemoryPosixName(areaName + " ", platform::SharedNamespace::Mutex).substr(1)};
  std::vector<std::string> names;
  if (DIR* folder = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(folder)) {
      for (const std::string& prefix : prefixes) {
        if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0)
          names.push_back("/" + std::string(entry->d_name));
      }
    }
    closedir(folder);
  }
  return names;
}

// The POSIX name of segment n of this test's area.
inline std::string AreaSegmentPosixName(int32_t n) {
  return platform::SharedMemoryPosixName(EngineAreaName() + " " + std::to_string(n));
}

// The area's attached flag, read as the area's idle poll writes it (atomically).
inline int32_t AttachedFlag() {
  return std::atomic_ref<uint8_t>(OEngineArea::SHeader()->attached).load();
}

// Polls the area every millisecond until the condition holds; false after `timeoutMs`.
inline bool PollUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    OEngineArea::SPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two processes of one area need the same code addresses (the area refuses an attach otherwise),
// and the programs are position-independent, which the kernel places at a random address: the
// first call runs the program again with address randomisation off, which the children it starts
// inherit. False when the program stays randomised (the kernel refuses), so that a two-process
// test can skip.
inline bool CodeAddressesAreFixed() {
  static const bool fixed = platform::RunWithFixedAddresses();
  return fixed;
}

// Why a two-process test skips when CodeAddressesAreFixed is false.
inline constexpr char KRandomCodeAddresses[] =
    "address randomisation cannot be turned off here, so a second process would not share this "
    "one's code addresses";

// A non-null object-table entry that only says "reached".
inline void* Flag() {
  return reinterpret_cast<void*>(uintptr_t{1});
}

// Ends the child of a two-process test: "ok <what>" or "failed <what>" on its output, exit code
// 0 or 1.
[[noreturn]] inline void FinishChild(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "failed", what);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

// The attached process's start in a two-process test: attaches to this test's area with the whole
// engine memory, or ends the process as failed.
inline void AttachOrFinish() {
  PrepareArea();
  if (!OEngineMemory::SStart(false, true) || !OEngineArea::SIsShared())
    FinishChild(false, "attach");
}

// The same with the area alone, for tests of the area and of what lies in it without the engine
// memory.
inline void AttachAreaOrFinish() {
  PrepareArea();
  if (!OEngineArea::SInit(0, false, true) || !OEngineArea::SIsShared())
    FinishChild(false, "attach");
}

// Starts this program again as the other process of a two-process test, with `roleVariable` set
// in its environment only.
inline bool StartChildWithRole(ChildProcess& child, const char* roleVariable) {
  setenv(roleVariable, "1", 1);
  const bool started = child.Start({"/proc/self/exe"});
  unsetenv(roleVariable);
  return started;
}

// The creator's start of a test whose attached processes it starts (StartChildWithRole): creates
// this test's area with the whole engine memory and names it in the environment they inherit.
inline testing::AssertionResult CreateAreaForChildren() {
  PrepareArea();
  setenv("KESTRIX_ENGINE_AREA", EngineAreaName().c_str(), 1);
  if (!OEngineMemory::SStart(true, false))
    return testing::AssertionFailure() << "the area cannot be created";
  return testing::AssertionSuccess();
}

// Its end once the attached processes are gone: stops the engine memory, leaving nothing in
// /dev/shm.
inline void EndAreaForChildren() {
  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  EXPECT_TRUE(AreaObjects().empty());
}

// The creator's start of a two-process test: creates the area, runs `prepare` and starts this
// program again as the attached process, with `roleVariable` set in its environment.
inline testing::AssertionResult StartAttachedChild(ChildProcess& child, const char* roleVariable,
                                                   const std::function<void()>& prepare = {}) {
  if (testing::AssertionResult created = CreateAreaForChildren(); !created)
    return created;
  if (prepare)
    prepare();
  if (!StartChildWithRole(child, roleVariable))
    return testing::AssertionFailure() << "the attached process cannot be started";
  return testing::AssertionSuccess();
}

// The attached side of a two-process test whose creator is the child: starts this program again
// with `roleVariable` set (a creator that says "ready" on its output once it made the area, which
// it names in the environment the child inherits), attaches with the whole engine memory and makes
// the queue pool.
inline testing::AssertionResult AttachToCreatorChild(ChildProcess& creator,
                                                     const char* roleVariable) {
  PrepareArea();
  setenv("KESTRIX_ENGINE_AREA", EngineAreaName().c_str(), 1);
  if (!StartChildWithRole(creator, roleVariable))
    return testing::AssertionFailure() << "the creator cannot be started";
  if (const std::string line = creator.ReadLine(); line != "ready")
    return testing::AssertionFailure() << line << creator.ReadAll();
  if (!OEngineMemory::SStart(false, true) || !OEngineArea::SIsShared())
    return testing::AssertionFailure() << "not attached";
  if (!OQueuePool::SGet())
    return testing::AssertionFailure() << "no queue pool";
  return testing::AssertionSuccess();
}

// The creator's use of the queue pool, as its GUI thread's pass does: it takes (and so confirms)
// the pool that the attached process published and runs the pool's queues to KGui (a message that
// fails is dropped, as that thread drops it); its polls let go of the pool once that process took
// it off the table. True, so that it can stand in a PollUntil condition.
inline bool UseQueuePool() {
  if (OQueuePool* const pool = OQueuePool::SGet()) {
    const TThreadKindScope gui(KGui);
    try {
      pool->RunReceiver(KGui);
    } catch (const OException&) {
    }
  }
  return true;
}

// The creator's end of a two-process test: waits, polling as the area does, until the attached
// process left the area and ended well, and stops the engine memory, leaving nothing in /dev/shm.
inline void EndWithAttachedChild(ChildProcess& child) {
  EXPECT_TRUE(PollUntil([] { return UseQueuePool() && AttachedFlag() == 0; }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  EndAreaForChildren();
}

// Writes the out-of-memory message to the error stream, so that a death test can match it.
inline void PrintOutOfMemoryMessage(TOutOfMemoryMessage message) {
  for (uint32_t i = 0; i < message.length; ++i)
    std::fputc(static_cast<char>(message.text[i]), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Hands the message to this process's handler of its type.
template <OMessageDeclaration M> void DeliverMessage(const M& sent) {
  OMessageId& id = OMessageIdOf<M>();
  OLocalMessage message(OMessageWrapper::SDefaultReallocator(), id);
  ASSERT_NE(message.Body(), nullptr) << id.Name();
  OWriteMessage(*message.Body(), sent);
  message.Body()->ResetCursor();
  const OMessageHandler handler = OMessageRegistry::SLocalHandler(id.Resolve());
  ASSERT_NE(handler, nullptr) << id.Name();
  handler(message.Body());
}

// Takes every message out of the queues to the receiver kind, handing each body to `take`.
inline void TakeMessagesTo(int32_t receiver, const std::function<void(OMessageBody&)>& take) {
  OQueuePool* const pool = OQueuePool::SGet();
  for (int32_t index = 0; index < pool->QueueCount(); ++index) {
    int32_t sender = 0, to = 0, slot = 0, size = 0;
    if (!pool->Info(index, sender, to, slot, size) || to != receiver)
      continue;
    ORingMessage message;
    while (pool->Ring(index)->Take(message))
      take(*message.Body());
  }
}

// The engine memory in private mode for the length of a test.
class PrivateEngineTest : public testing::Test {
protected:
  void SetUp() override {
    PrepareArea();
    ASSERT_TRUE(OEngineMemory::SStart(false, false));
  }
  void TearDown() override {
    OEngineMemory::SStop();
    EXPECT_TRUE(AreaObjects().empty());
  }
};

// The same without the queue pool the start makes (it is made again on first use), for tests
// that count the blocks of the handle memory or of the engine object pool from zero.
class PrivateEngineWithoutQueuesTest : public PrivateEngineTest {
protected:
  void SetUp() override {
    PrivateEngineTest::SetUp();
    OQueuePool::SDestroy();
  }
};

inline constexpr char KValueField[] = "Value";
inline constexpr char KSequenceField[] = "Sequence";

// A declared message of one field of type V, named `Field`, under the type name `Name`. Two of
// them with one name and different V are how a part whose declaration of a type differs from the
// registered one (an older peer, a wrong table) reaches its field.
template <const char* Name, class V = int32_t, const char* Field = KValueField>
struct TOneFieldMessage {
  static constexpr const char* KName = Name;
  V value{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember(Field, &TOneFieldMessage::value));
  }
};

// Messages that carry their number (one Int32 field, 0 first): how many the handler took, and
// whether each came in the order sent; a test that counts them starts with ResetNumbered.
inline int32_t gNumberedTaken = 0;
inline bool gNumberedInOrder = true;
inline void ResetNumbered() {
  gNumberedTaken = 0;
  gNumberedInOrder = true;
}
template <class M> void HandleNumbered(const M& message) {
  gNumberedInOrder = gNumberedInOrder && message.value == gNumberedTaken;
  ++gNumberedTaken;
}

} // namespace kestrix::test
