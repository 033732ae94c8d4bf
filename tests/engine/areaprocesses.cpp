// The engine area shared by two processes: the test program started again as the second process
// (the role in KESTRIX_ENGINE_CHILD, the area name in KESTRIX_ENGINE_AREA). The processes meet
// through the area itself: object-table entries and records carry what one tells the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/options.h"
#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/messageregistry.h"
#include "platform/event.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using test::AreaObjects;
using test::PollUntil;

constexpr char KChildFixedText[] = "written by the child";
constexpr char KParentFixedText[] = "written by the parent";
constexpr int32_t KSegmentBytes = 0x10000;
// Object-table entries the processes tell each other through, past the engine's own (which the
// engine's poll writes: a test entry among them could be cleared under the test).
constexpr int32_t KChildReady = KAreaEntryCount;
constexpr int32_t KParentReady = KAreaEntryCount + 1;
constexpr int32_t KChildDone = KAreaEntryCount + 2;
constexpr int32_t KParentFreed = KAreaEntryCount + 3;
constexpr int32_t KChildAwaitsFrees = KAreaEntryCount + 4;
// Records: the child's any-address slot and handles, the parent's slot.
constexpr int32_t KChildSlotRecord = 1;
constexpr int32_t KParentSlotRecord = 2;
constexpr int32_t KChildHandlesRecord = 3;

int32_t ReadRecordInt(int32_t index) {
  int32_t value = 0;
  std::memcpy(&value, OEngineArea::SRecord(index), sizeof value);
  return value;
}

void* Flag() {
  return reinterpret_cast<void*>(uintptr_t{1});
}

// Child roles; each ends the process with 0 when everything it checks holds.

void ChildShare() {
  test::AttachAreaOrFinish();
  char* const fixed = static_cast<char*>(OEngineArea::SAllocateFixedSegment(KSegmentBytes));
  std::strcpy(fixed, KChildFixedText);
  const int32_t slot = OEngineArea::SAllocateSegment(KSegmentBytes);
  std::strcpy(static_cast<char*>(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot))),
              "child any");
  OEngineArea::SSetRecord(KChildSlotRecord, &slot, sizeof slot);
  // Three blocks of one size, kept apart by blocks in use, for the parent to free.
  uint32_t handles[3] = {};
  uint32_t spacers[3] = {};
  for (int32_t i = 0; i < 3; ++i) {
    if (!OHandleMemory::SAllocate(handles[i], 100) || !OHandleMemory::SAllocate(spacers[i], 100))
      test::FinishChild(false, "handles");
  }
  OEngineArea::SSetRecord(KChildHandlesRecord, handles, sizeof(uint32_t) * 3);
  OEngineArea::SSetObject(KChildReady, fixed);

  if (!PollUntil([] { return OEngineArea::SGetObject(KParentReady) != nullptr; }))
    test::FinishChild(false, "parent ready");
  const char* const parentFixed = static_cast<const char*>(OEngineArea::SGetObject(KParentReady));
  const auto parentSlot = static_cast<uint32_t>(ReadRecordInt(KParentSlotRecord));
  const char* const parentAny = static_cast<const char*>(OEngineArea::SSegmentPointer(parentSlot));
  if (std::strcmp(parentFixed, KParentFixedText) != 0 || !parentAny ||
      std::strcmp(parentAny, "parent any") != 0)
    test::FinishChild(false, "parent's segments");

  // The parent's frees wait for this side's next poll, which frees them in their order.
  OEngineArea::SSetObject(KChildAwaitsFrees, Flag());
  while (OEngineArea::SGetObject(KParentFreed) == nullptr)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const uint32_t handle : handles) {
    if (OHandleMemory::SBlockSize(handle) == 0)
      test::FinishChild(false, "freed before the poll");
  }
  OEngineArea::SPoll();
  for (const uint32_t handle : handles) {
    if (OHandleMemory::SBlockSize(handle) != 0)
      test::FinishChild(false, "not freed by the poll");
  }
  uint32_t reused = 0;
  if (!OHandleMemory::SAllocate(reused, 100) || reused != handles[2])
    test::FinishChild(false, "the last free is the newest free block");

  OEngineArea::SFreeFixedSegment(fixed);
  OEngineArea::SFreeSegment(slot);
  OEngineArea::SSetObject(KChildDone, Flag());
  OEngineArea::SExit();
  test::FinishChild(true, "share");
}

void ChildExercise() {
  test::AttachAreaOrFinish();
  OEngineArea::SRunExercise();
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    if (OEngineArea::SSegmentPointer(static_cast<uint32_t>(i)) != nullptr)
      test::FinishChild(false, "a segment is still mapped");
  }
  OEngineArea::SSetObject(KChildDone, Flag());
  OEngineArea::SExit();
  test::FinishChild(true, "exercise");
}

// Attaches expecting private memory; `incompatible` is what SFoundIncompatible must say.
void ChildRefused(bool incompatible) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const bool ok = OEngineArea::SInit(0, false, true) && !OEngineArea::SIsShared() &&
                  OEngineArea::SFoundIncompatible() == incompatible;
  OEngineArea::SExit();
  // It says why it runs private.
  const std::vector<std::string> lines = log.MessagesOn("Logging");
  const char* const why =
      incompatible ? "of another version, owner or build" : "another process is attached";
  const bool said = lines.size() == 1 && lines[0].find(why) != std::string::npos;
  test::FinishChild(ok && said, "refused");
}

// Says "ready" on its output and polls until killed (at most a minute).
[[noreturn]] void ReadyAndPollUntilKilled() {
  std::printf("ready\n");
  std::fflush(stdout);
  PollUntil([] { return false; }, 60000);
  test::FinishChild(false, "not killed");
}

// Attaches and polls until killed.
void ChildHold() {
  test::AttachAreaOrFinish();
  OEngineArea::SSetObject(KChildReady, Flag());
  ReadyAndPollUntilKilled();
}

// Creates an area and polls it, as an idle creator does, until killed.
void ChildCreateAndPoll() {
  if (!OEngineArea::SInit(0, true, false) || !OEngineArea::SIsShared())
    test::FinishChild(false, "create");
  ReadyAndPollUntilKilled();
}

// Attaches and must share the area.
void ChildAttachShared() {
  test::AttachAreaOrFinish();
  OEngineArea::SExit();
  test::FinishChild(true, "attach");
  test::FinishChild(false, "not killed");
}

// Creates an area with segments and waits to be killed.
void ChildCreateAndDie() {
  if (!OEngineArea::SInit(0, true, false) || !OEngineArea::SIsShared())
    test::FinishChild(false, "create");
  OEngineArea::SAllocateFixedSegment(KSegmentBytes);
  OEngineArea::SAllocateSegment(KSegmentBytes);
  // A named mutex of the area's that the next creator never opens itself.
  static platform::NamedMutex left(platform::SyncKind::CreateOrTakeOver,
                                   test::EngineAreaName() + " left behind");
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  test::FinishChild(false, "not killed");
}

// Creates an area that must be shared (no other live area of the name) and leaves it again.
void ChildCreateShared() {
  const bool shared = OEngineArea::SInit(0, true, false) && OEngineArea::SIsShared();
  OEngineArea::SExit();
  test::FinishChild(shared, "create shared");
}

// Attaches to a creator that never polls itself, makes a fixed segment and frees it: both need the
// creator's answer, which only the creator's idle poll gives.
void ChildServedWhileIdle() {
  test::AttachAreaOrFinish();
  void* const fixed = OEngineArea::SAllocateFixedSegment(KSegmentBytes);
  int32_t index = 0;
  while (index < OEngineArea::SSegmentSlotCount() &&
         OEngineArea::SSegmentPointer(static_cast<uint32_t>(index)) != fixed)
    ++index;
  // 3: ready and mapped by the creator too.
  const bool mapped = std::atomic_ref<int32_t>(OEngineArea::SHeader()->slots[index].state) == 3;
  OEngineArea::SFreeFixedSegment(fixed);
  const bool unmapped = std::atomic_ref<int32_t>(OEngineArea::SHeader()->pendingSlot[0]) == -1;
  OEngineArea::SExit();
  test::FinishChild(mapped && unmapped, "served while idle");
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

// Runs the role this process was started for, before the tests' main.
const bool gChildRan = [] {
  const char* const role = std::getenv("KESTRIX_ENGINE_CHILD");
  if (!role)
    return false;
  const char* const version = std::getenv("KESTRIX_ENGINE_VERSION");
  test::PrepareArea(version ? version : "1.0");
  if (std::getenv("KESTRIX_ENGINE_NO_TIMEOUT"))
    TOptionRegistry::SSetOption(TOption("_NoTimeout"));
  const struct {
    const char* name;
    void (*run)();
  } roles[] = {
      {"share", &ChildShare},
      {"exercise", &ChildExercise},
      {"incompatible", [] { ChildRefused(true); }},
      {"compatible-but-refused", [] { ChildRefused(false); }},
      {"hold", &ChildHold},
      {"create-and-die", &ChildCreateAndDie},
      {"served-while-idle", &ChildServedWhileIdle},
      {"create-shared", &ChildCreateShared},
      {"create-and-poll", &ChildCreateAndPoll},
      {"attach-shared", &ChildAttachShared},
  };
  for (const auto& entry : roles) {
    if (std::strcmp(entry.name, role) == 0)
      entry.run();
  }
  test::FinishChild(false, "unknown role");
}();

class AreaProcesses : public testing::Test {
protected:
  void SetUp() override {
    if (!test::CodeAddressesAreFixed())
      GTEST_SKIP() << test::KRandomCodeAddresses;
    test::PrepareArea();
    setenv("KESTRIX_ENGINE_AREA", test::EngineAreaName().c_str(), 1);
  }
  void TearDown() override {
    OEngineArea::SExit();
    unsetenv("KESTRIX_ENGINE_CHILD");
    unsetenv("KESTRIX_ENGINE_VERSION");
    unsetenv("KESTRIX_ENGINE_AREA");
  }

  // Starts this test program again in the role.
  bool StartChild(test::ChildProcess& child, const char* role) {
    setenv("KESTRIX_ENGINE_CHILD", role, 1);
    return child.Start({"/proc/self/exe"});
  }

  // Polls until the child ends (at most `timeoutMs`); its exit code.
  static int WaitPolling(test::ChildProcess& child, int32_t doneEntry, int timeoutMs = 20000) {
    EXPECT_TRUE(
        PollUntil([&] { return OEngineArea::SGetObject(doneEntry) != nullptr; }, timeoutMs));
    return child.Wait();
  }
};

TEST_F(AreaProcesses, AnAttachedProcessSharesSegmentsAndFreesThroughTheOwnersPoll) {
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "share"));
  ASSERT_TRUE(PollUntil([] { return OEngineArea::SGetObject(KChildReady) != nullptr; }));
  EXPECT_EQ(test::AttachedFlag(), 1);
  EXPECT_STREQ(static_cast<const char*>(OEngineArea::SGetObject(KChildReady)), KChildFixedText);
  const auto childSlot = static_cast<uint32_t>(ReadRecordInt(KChildSlotRecord));
  ASSERT_TRUE(PollUntil([&] { return OEngineArea::SSegmentPointer(childSlot) != nullptr; }));
  EXPECT_STREQ(static_cast<const char*>(OEngineArea::SSegmentPointer(childSlot)), "child any");
  EXPECT_FALSE(OEngineArea::SIsSlotOwnedHere(static_cast<int32_t>(childSlot)));

  char* const fixed = static_cast<char*>(OEngineArea::SAllocateFixedSegment(KSegmentBytes));
  std::strcpy(fixed, KParentFixedText);
  const int32_t slot = OEngineArea::SAllocateSegment(KSegmentBytes);
  std::strcpy(static_cast<char*>(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot))),
              "parent any");
  OEngineArea::SSetRecord(KParentSlotRecord, &slot, sizeof slot);
  OEngineArea::SSetObject(KParentReady, fixed);

  ASSERT_TRUE(PollUntil([] { return OEngineArea::SGetObject(KChildAwaitsFrees) != nullptr; }));
  uint32_t handles[3];
  std::memcpy(handles, OEngineArea::SRecord(KChildHandlesRecord), sizeof handles);
  for (const uint32_t handle : handles)
    OHandleMemory::SFree(handle, 100);
  OEngineArea::SSetObject(KParentFreed, Flag());

  EXPECT_EQ(WaitPolling(child, KChildDone), 0) << child.ReadAll();
  OEngineArea::SPoll();
  EXPECT_EQ(OEngineArea::SSegmentPointer(childSlot), nullptr);
  OEngineArea::SFreeFixedSegment(fixed);
  OEngineArea::SFreeSegment(slot);
  OEngineArea::SExit();
  EXPECT_TRUE(AreaObjects().empty());
}

// The option "_NoTimeout" for the length of a test, in this process and the children it starts.
class TNoTimeoutScope {
public:
  TNoTimeoutScope() {
    TOptionRegistry::SSetOption(TOption("_NoTimeout"));
    setenv("KESTRIX_ENGINE_NO_TIMEOUT", "1", 1);
  }
  ~TNoTimeoutScope() {
    TOptionRegistry::SRemoveOption("_NoTimeout");
    unsetenv("KESTRIX_ENGINE_NO_TIMEOUT");
  }
  TNoTimeoutScope(const TNoTimeoutScope&) = delete;
  TNoTimeoutScope& operator=(const TNoTimeoutScope&) = delete;
};

TEST_F(AreaProcesses, TheSegmentExercisePassesInBothProcesses) {
  const TNoTimeoutScope noTimeout;
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "exercise"));
  // Mapping and unmapping some 16 GiB of segments takes the race-checking tree half a minute.
  EXPECT_EQ(WaitPolling(child, KChildDone, 120000), 0) << child.ReadAll();
  OEngineArea::SPoll();
  for (int32_t i = 0; i < OEngineArea::SSegmentSlotCount(); ++i) {
    ASSERT_EQ(OEngineArea::SHeader()->slots[i].state, 1) << i;
    ASSERT_EQ(OEngineArea::SSegmentPointer(static_cast<uint32_t>(i)), nullptr) << i;
  }
}

TEST_F(AreaProcesses, AChildOfAnotherVersionOrBuildRunsPrivateAndSaysIncompatible) {
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  {
    setenv("KESTRIX_ENGINE_VERSION", "2.0", 1);
    test::ChildProcess child;
    ASSERT_TRUE(StartChild(child, "incompatible"));
    EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
    unsetenv("KESTRIX_ENGINE_VERSION");
  }
  {
    uint8_t marker[16];
    std::memcpy(marker, OEngineArea::SRecord(0), sizeof marker);
    marker[0] ^= 1;
    OEngineArea::SSetRecord(0, marker, sizeof marker);
    test::ChildProcess child;
    ASSERT_TRUE(StartChild(child, "incompatible"));
    EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  }
  EXPECT_EQ(test::AttachedFlag(), 0);
}

TEST_F(AreaProcesses, AThirdProcessRunsPrivateWithoutIncompatibility) {
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  test::ChildProcess holder;
  ASSERT_TRUE(StartChild(holder, "hold"));
  ASSERT_TRUE(PollUntil([] { return OEngineArea::SGetObject(KChildReady) != nullptr; }));
  test::ChildProcess third;
  ASSERT_TRUE(StartChild(third, "compatible-but-refused"));
  EXPECT_EQ(third.Wait(), 0) << third.ReadAll();
  holder.Kill();
  holder.Wait();
}

TEST_F(AreaProcesses, AfterTheAttachedChildIsKilledAllocationsGoOnWithoutWaiting) {
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "hold"));
  ASSERT_TRUE(PollUntil([] { return OEngineArea::SGetObject(KChildReady) != nullptr; }));
  child.Kill(SIGKILL);
  child.Wait();
  const auto start = std::chrono::steady_clock::now();
  void* const fixed = OEngineArea::SAllocateFixedSegment(KSegmentBytes);
  const int32_t slot = OEngineArea::SAllocateSegment(KSegmentBytes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_NE(fixed, nullptr);
  EXPECT_NE(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot)), nullptr);
  OEngineArea::SFreeFixedSegment(fixed);
  OEngineArea::SFreeSegment(slot);
}

TEST_F(AreaProcesses, AWaitOnAPeerKilledMeanwhileLogsWhatItWaitedForAndOnWhom) {
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "hold"));
  ASSERT_TRUE(PollUntil([] { return OEngineArea::SGetObject(KChildReady) != nullptr; }));
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.Kill(SIGKILL);
  });
  int answer = 0;
  EXPECT_FALSE(OEngineArea::SWaitForObject(KAreaEntryEngineConfirmed, &answer));
  killer.join();
  child.Wait();
  // The area's idle poll notices the killed process meanwhile and says so, before the wait gives
  // up.
  const std::vector<std::string> lines = log.MessagesOn("Logging");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("the attached process ended without leaving"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("gave up after 3000 ms waiting for object-table entry 1 (engine "
                          "confirmed)"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("on the attached process"), std::string::npos) << lines[1];
}

TEST_F(AreaProcesses, AnIdleCreatorServesTheAttachedProcesssRequests) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "served-while-idle"));
  // This process never polls: it waits for the child's end.
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  EXPECT_TRUE(log.MessagesOn("Logging").empty()) << log.MessagesOn("Logging")[0];
  OEngineArea::SExit();
  EXPECT_TRUE(AreaObjects().empty());
}

TEST_F(AreaProcesses, AnAttachedProcessWhoseCreatorIsKilledGoesOnAloneAndLeavesNothing) {
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "create-and-die"));
  ASSERT_EQ(child.ReadLine(), "ready");
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  ASSERT_NE(OEngineArea::SInit(0, false, true), nullptr);
  ASSERT_TRUE(OEngineArea::SIsShared());
  const size_t sharedObjects = AreaObjects().size();
  child.Kill(SIGKILL);
  child.Wait();
  // Noticed by the kernel's release of the creator's hold, at this process's polls.
  EXPECT_TRUE(PollUntil([] { return OEngineArea::SPeerDetached(); }));
  EXPECT_FALSE(OEngineArea::SPeerPresent());
  // Its work goes on in memory of its own: no new object in /dev/shm, no wait for an answer.
  char* const fixed = static_cast<char*>(OEngineArea::SAllocateFixedSegment(KSegmentBytes));
  const int32_t slot = OEngineArea::SAllocateSegment(KSegmentBytes);
  ASSERT_NE(fixed, nullptr);
  ASSERT_NE(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot)), nullptr);
  std::strcpy(fixed, KChildFixedText);
  EXPECT_LE(AreaObjects().size(), sharedObjects);
  OEngineArea::SFreeFixedSegment(fixed);
  OEngineArea::SFreeSegment(slot);
  OEngineArea::SExit();
  const std::vector<std::string> lines = log.MessagesOn("Logging");
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_NE(lines[0].find("the creating process ended"), std::string::npos) << lines[0];
  EXPECT_TRUE(AreaObjects().empty());
  EXPECT_FALSE(test::ObjectExists(platform::SharedMemoryPosixName(
      test::EngineAreaName() + " left behind", platform::SharedNamespace::Mutex)));
}

TEST_F(AreaProcesses, ANewCreatorSharesAtOnceWhileTheKilledCreatorsAttachedProcessGoesOn) {
  test::ChildProcess killed;
  ASSERT_TRUE(StartChild(killed, "create-and-die"));
  ASSERT_EQ(killed.ReadLine(), "ready");
  ASSERT_NE(OEngineArea::SInit(0, false, true), nullptr);
  ASSERT_TRUE(OEngineArea::SIsShared());
  char* const fixed = static_cast<char*>(OEngineArea::SAllocateFixedSegment(KSegmentBytes));
  killed.Kill(SIGKILL);
  killed.Wait();
  ASSERT_TRUE(PollUntil([] { return OEngineArea::SPeerDetached(); }));
  // Goes on privately with what it mapped, none of it under the area's names any more, and its
  // declarations make no named lock that a new creator of the name would share.
  std::strcpy(fixed, KChildFixedText);
  EXPECT_GE(
      ORegisterMessage("Test.AfterTheCreator", {{"Value", OMessageRegistry::KInt32}}).Register(),
      0);
  EXPECT_TRUE(AreaObjects().empty());
  test::ChildProcess creator;
  ASSERT_TRUE(StartChild(creator, "create-shared"));
  EXPECT_EQ(creator.Wait(), 0) << creator.ReadAll();
  EXPECT_STREQ(fixed, KChildFixedText);
  OEngineArea::SFreeFixedSegment(fixed);
  OEngineArea::SExit();
  EXPECT_TRUE(AreaObjects().empty());
}

// A supervisor restarts a crashed attached process at once, before the creator noticed the crash
// (it is stopped meanwhile): the new process waits for the creator to take its predecessor back
// and attaches, where it used to be refused and run private.
TEST_F(AreaProcesses,
       AProcessRestartedAtOnceAfterACrashAttachesOnceTheCreatorTookBackItsPredecessor) {
  test::ChildProcess creator;
  ASSERT_TRUE(StartChild(creator, "create-and-poll"));
  ASSERT_EQ(creator.ReadLine(), "ready") << creator.ReadAll();
  test::ChildProcess crashed;
  ASSERT_TRUE(StartChild(crashed, "hold"));
  ASSERT_EQ(crashed.ReadLine(), "ready") << crashed.ReadAll();
  creator.Kill(SIGSTOP);
  crashed.Kill(SIGKILL);
  crashed.Wait();
  test::ChildProcess next;
  ASSERT_TRUE(StartChild(next, "attach-shared"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  creator.Kill(SIGCONT);
  EXPECT_EQ(next.Wait(), 0) << next.ReadAll();
  creator.Kill(SIGKILL);
  creator.Wait();
  EXPECT_EQ(platform::RemoveStaleSharedMemory(test::EngineAreaName() + " "), 1);
  EXPECT_TRUE(AreaObjects().empty());
}

TEST_F(AreaProcesses, ANewCreatorRemovesTheNamesOfAKilledCreator) {
  test::ChildProcess child;
  ASSERT_TRUE(StartChild(child, "create-and-die"));
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Kill(SIGKILL);
  child.Wait();
  const std::string leftMutex = platform::SharedMemoryPosixName(
      test::EngineAreaName() + " left behind", platform::SharedNamespace::Mutex);
  EXPECT_EQ(AreaObjects().size(), 4u) << "three segments and the mutex";
  EXPECT_TRUE(test::ObjectExists(leftMutex));
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  EXPECT_TRUE(OEngineArea::SIsShared());
  // Its segment 0 and the message registry's mutex, which its start's declarations opened.
  std::vector<std::string> objects = AreaObjects();
  std::sort(objects.begin(), objects.end());
  std::vector<std::string> expected = {
      test::AreaSegmentPosixName(0),
      platform::SharedMemoryPosixName(OMessageRegistry::SMutexName(),
                                      platform::SharedNamespace::Mutex)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(objects, expected);
  EXPECT_FALSE(test::ObjectExists(leftMutex)) << "the killed creator's mutex is swept";
  OEngineArea::SExit();
  EXPECT_TRUE(AreaObjects().empty());
}

} // namespace
} // namespace kestrix
