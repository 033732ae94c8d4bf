/*
 * Tests named shared memory from creation to removal, within one process, against a Python reader
 * and with a peer process. A handle opens or creates an object by name, copies share its mapping,
 * and the object's name goes with the last handle. Failures are read from a recording log as well
 * as from the results. Sync points appear where they follow the same access rules, and where two
 * of them pace the exchange of messages through a mapping.
 */
#include "core/sharedmem.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/syncpoint.h"
#include "platform/sharedmemory.h"
#include "tests/support/childprocess.h"
#include "tests/support/messageexchange.h"
#include "tests/support/recordinglog.h"
#include "tests/support/sharedobjects.h"

using namespace kestrix;
using kestrix::test::ChildProcess;
using kestrix::test::ExchangeNames;
using kestrix::test::HelperPath;
using kestrix::test::IsPrivateObject;
using kestrix::test::MakeForeignObject;
using kestrix::test::MessageSlot;
using kestrix::test::ObjectExists;
using kestrix::test::SendMessages;
using kestrix::test::TRecordingLog;
using kestrix::test::TSinkScope;
using kestrix::test::UniqueName;

namespace {

// Sizes come back rounded up to whole pages, so the tests compare with the system's page size.
uint32_t PageSize() {
  return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

TEST(TSharedMem, AnEmptyHandleHasNoMemory) {
  const TSharedMem empty;
  EXPECT_FALSE(empty.IsOpen());
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.Size(), 0u);
  TSharedMem closed;
  // Closing a handle that holds nothing is allowed and leaves it closed.
  closed.Close();
  EXPECT_FALSE(closed.IsOpen());
}

TEST(TSharedMem, CreatesAPrivateMappingOfWholePagesThatGoesWithItsLastHandle) {
  const std::string name = UniqueName("pages");
  const std::string posixName = platform::SharedMemoryPosixName(name);
  {
    TSharedMem memory;
    ASSERT_TRUE(memory.Create(name, 100));
    // 100 bytes were asked for; one whole page is mapped.
    EXPECT_EQ(memory.Size(), PageSize());
    ASSERT_NE(memory.Data(), nullptr);
    ASSERT_TRUE(IsPrivateObject(posixName));

    // Seven bytes, so the terminating zero goes along for the string comparisons below.
    std::memcpy(memory.Data(), "shared", 7);
    TSharedMem copy = memory;
    // A copy uses the same mapping at the same address, not a second one.
    EXPECT_EQ(copy.Data(), memory.Data());
    memory.Close();
    EXPECT_FALSE(memory.IsOpen());
    EXPECT_EQ(memory.Data(), nullptr);
    // The copy still holds the mapping.
    ASSERT_TRUE(copy.IsOpen());
    EXPECT_STREQ(static_cast<const char*>(copy.Data()), "shared");
    EXPECT_TRUE(ObjectExists(posixName));

    TSharedMem moved = std::move(copy);
    // Moving hands the mapping over, so the source is closed and does not count as a holder.
    EXPECT_FALSE(copy.IsOpen());
    EXPECT_STREQ(static_cast<const char*>(moved.Data()), "shared");
  }
  // All handles ended with the block, and the last of them removed the name.
  EXPECT_FALSE(ObjectExists(posixName));
}

TEST(TSharedMem, OpenFindsWhatCreateMadeAndNeverShrinksIt) {
  const std::string name = UniqueName("open");
  TSharedMem created(name, 3 * PageSize());
  ASSERT_TRUE(created.IsOpen());
  std::memcpy(created.Data(), "from the creator", 17);
  // The constructor without a size only opens, while the one with a size creates the object or
  // takes an existing one.
  TSharedMem opened(name);
  ASSERT_TRUE(opened.IsOpen());
  EXPECT_EQ(opened.Size(), 3 * PageSize());
  EXPECT_STREQ(static_cast<const char*>(opened.Data()), "from the creator");
  // A smaller request on an existing object gets its full three pages, so handles opened earlier
  // keep valid memory.
  TSharedMem again(name, 100);
  ASSERT_TRUE(again.IsOpen());
  EXPECT_EQ(again.Size(), 3 * PageSize());
}

TEST(TSharedMem, OpeningAMissingNameFailsWithALogLine) {
  TRecordingLog log;
  const TSinkScope sink(&log);
  TSharedMem memory;
  EXPECT_FALSE(memory.Open(UniqueName("missing")));
  EXPECT_FALSE(memory.IsOpen());
  EXPECT_EQ(memory.Data(), nullptr);
  EXPECT_EQ(memory.Size(), 0u);
  // An empty name is refused before any object is made.
  EXPECT_FALSE(memory.Create("", 100));
  // The number in brackets is not errno: EINVAL is 22 on Linux, but the line ends in 87.
  EXPECT_EQ(log.MessagesOn("SharedMem"),
            (std::vector<std::string>{
                "Failed to open shared memory file: No such file or directory [2]",
                "Failed to open or create shared memory file: Invalid argument [87]"}));
}

TEST(TSharedMem, AFailedCreateKeepsTheMappingHeldBefore) {
  TRecordingLog log;
  const TSinkScope sink(&log);
  TSharedMem memory(UniqueName("kept"), 100);
  ASSERT_TRUE(memory.IsOpen());
  void* const data = memory.Data();
  // The result says whether the handle holds a mapping afterwards, not whether this call worked.
  // The call fails, yet it returns true because the earlier mapping is kept; only the log shows
  // the failure.
  EXPECT_TRUE(memory.Create("", 100));
  EXPECT_EQ(memory.Data(), data);
  EXPECT_TRUE(memory.Open(UniqueName("kept-missing")));
  EXPECT_EQ(memory.Data(), data);
  EXPECT_EQ(log.MessagesOn("SharedMem").size(), 2u);
}

// Objects that another user owns, or that others may reach, are refused for mappings and sync
// points alike, and left as they are.
TEST(TSharedMem, ObjectsOthersMayReachOrOwnAreRefused) {
  struct TCase {
    mode_t mode;
    uid_t owner;
  };
  // Owned by this user, but readable by everybody, open to the group, or open to others: each of
  // these is enough for a refusal.
  std::vector<TCase> cases = {{0644, geteuid()}, {0660, geteuid()}, {0606, geteuid()}};
  // Only root can give an object to another user, so this case is left out for ordinary users.
  if (geteuid() == 0)
    cases.push_back({0600, 65534});
  for (const TCase& entry : cases) {
    // The mode is printed in decimal, so 0644 gives "420." and then the user id. The label keeps
    // the names of the cases apart.
    const std::string label = std::to_string(entry.mode) + "." + std::to_string(entry.owner);
    const std::string mapping = UniqueName("foreign." + label);
    const std::string mappingPosix = platform::SharedMemoryPosixName(mapping);
    MakeForeignObject(mappingPosix, entry.mode, entry.owner);
    {
      TRecordingLog log;
      const TSinkScope sink(&log);
      TSharedMem memory;
      EXPECT_FALSE(memory.Open(mapping)) << label;
      // Create must not take over the object that is already there, nor replace it.
      EXPECT_FALSE(memory.Create(mapping, 4096)) << label;
      EXPECT_EQ(log.MessagesOn("SharedMem"),
                (std::vector<std::string>{"Failed to map shared memory: Permission denied [5]",
                                          "Failed to map shared memory: Permission denied [5]"}))
          << label;
    }
    EXPECT_TRUE(ObjectExists(mappingPosix)) << label;
    // The refused handles left the object in place, so the test has to remove it.
    shm_unlink(mappingPosix.c_str());

    const std::string event = UniqueName("foreign-event." + label);
    // Events have a namespace of their own, so the POSIX name must be built for that one.
    const std::string eventPosix =
        platform::SharedMemoryPosixName(event, platform::SharedNamespace::Event);
    MakeForeignObject(eventPosix, entry.mode, entry.owner);
    EXPECT_FALSE(TSingleSyncPoint(KSyncPointOpenNamed, event).IsValid()) << label;
    EXPECT_FALSE(TSingleSyncPoint(KSyncPointCreateNamed, event).IsValid()) << label;
    EXPECT_TRUE(ObjectExists(eventPosix)) << label;
    shm_unlink(eventPosix.c_str());
  }
}

TEST(TSharedMem, PythonOpensTheMappingByItsPosixName) {
  const std::string name = UniqueName("python");
  TSharedMem memory(name, 4096);
  ASSERT_TRUE(memory.IsOpen());
  // Exactly the 24 characters without a terminator; the snippet reads the same number.
  std::memcpy(memory.Data(), "hello from the framework", 24);
  // Python adds the leading '/' itself; its resource tracker would remove an object it only
  // opened, so the snippet takes the object off the tracker's list.
  const char* snippet = "import sys\n"
                        "from multiprocessing import shared_memory, resource_tracker\n"
                        "shm = shared_memory.SharedMemory(name=sys.argv[1])\n"
                        "resource_tracker.unregister(shm._name, 'shared_memory')\n"
                        "print(bytes(shm.buf[:24]).decode(), shm.size)\n"
                        "shm.buf[200:215] = b'python was here'\n"
                        "shm.close()\n";
  ChildProcess python;
  ASSERT_TRUE(python.Start(
      {"/usr/bin/python3.11", "-c", snippet, platform::SharedMemoryPosixName(name).substr(1)}));
  EXPECT_EQ(python.ReadLine(), "hello from the framework 4096");
  EXPECT_EQ(python.Wait(), 0);
  // The 15 bytes that Python wrote at offset 200 show up through the mapping held here, without
  // opening it again.
  EXPECT_EQ(std::string(static_cast<const char*>(memory.Data()) + 200, 15), "python was here");
}

TEST(TSharedMem, TwoProcessesExchangeTenThousandMessagesThroughOneMappingAndTwoSyncPoints) {
  const uint32_t kCount = 10000;
  const ExchangeNames names("ipc");
  const std::vector<std::string> posixNames = names.PosixNames();
  {
    // All three objects exist before the peer starts, because it is given only their names.
    TSharedMem memory(names.mapping, sizeof(MessageSlot));
    TSingleSyncPoint toPeer(KSyncPointCreateNamed, names.toPeer);
    TSingleSyncPoint toParent(KSyncPointCreateNamed, names.toParent);
    ASSERT_TRUE(memory.IsOpen());
    ASSERT_TRUE(toPeer.IsValid());
    ASSERT_TRUE(toParent.IsValid());
    for (const std::string& posixName : posixNames)
      ASSERT_TRUE(IsPrivateObject(posixName));

    ChildProcess peer;
    ASSERT_TRUE(peer.Start({HelperPath("core_sync_peer"), names.mapping, names.toPeer,
                            names.toParent, std::to_string(kCount)}));
    // Waits until the peer reports itself ready, so that the first signal is not sent while it is
    // still starting.
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto* slot = static_cast<MessageSlot*>(memory.Data());
    // The two callbacks signal the peer and wait for its answer. Each wait ends after ten seconds,
    // so a peer that hangs fails the test instead of blocking it.
    const uint32_t answered = SendMessages(
        *slot, kCount, [&] { toPeer.Signal(); },
        [&] { return toParent.WaitFor(10000) == KSyncPointSignaled; });
    EXPECT_EQ(answered, kCount);
    // The peer must have ended before the handles here go, so that the check after the block finds
    // no holder left.
    EXPECT_EQ(peer.Wait(), 0);
  }
  for (const std::string& posixName : posixNames)
    EXPECT_FALSE(ObjectExists(posixName)) << posixName;
}
