/*
 * Checks named shared memory from both sides: what a holder sees through its mapping, and what
 * remains in the system's object namespace under the name SharedMemoryPosixName derives. The cases
 * typically open several holders of one name, in one process, in threads or in a helper process,
 * then close them in a chosen order and probe with ObjectExists. Leftovers of dead processes are
 * imitated by calling shm_open directly or by killing a child that holds the object. UniqueName
 * must give the same result for the same label within a run, because some cases call it again to
 * find an object made earlier.
 */
#include "platform/sharedmemory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/event.h"
#include "tests/support/childprocess.h"
#include "tests/support/messageexchange.h"
#include "tests/support/sharedobjects.h"

using namespace kestrix::platform;
using kestrix::test::ChildProcess;
using kestrix::test::ExchangeNames;
using kestrix::test::HelperPath;
using kestrix::test::IsPrivateObject;
using kestrix::test::MakeForeignObject;
using kestrix::test::MeetAt;
using kestrix::test::MessageSlot;
using kestrix::test::ObjectExists;
using kestrix::test::SendMessages;
using kestrix::test::UniqueName;

// With user id 1000, the first name becomes "/1000-com.kestrix.a_b_c": dots stay, while both kinds
// of slash turn into underscores. The event and mutex namespaces put their tag before the dash, so
// one name can serve as memory, event and mutex without a clash.
TEST(SharedMemory, PosixNameCarriesTheUserAndReplacesSeparators) {
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(SharedMemoryPosixName("com.kestrix.a/b\\c"), "/" + uid + "-com.kestrix.a_b_c");
  EXPECT_EQ(SharedMemoryPosixName("x", SharedNamespace::Event), "/" + uid + ".event-x");
  EXPECT_EQ(SharedMemoryPosixName("x", SharedNamespace::Mutex), "/" + uid + ".mutex-x");
}

TEST(SharedMemory, CreatesAPrivateObjectOfWholePagesAndRemovesItOnClose) {
  SharedMemory memory;
  // 100 bytes are rounded up to one page, which is 4096 bytes on a system with pages of that size.
  ASSERT_EQ(memory.Create(UniqueName("pages"), 100), 0);
  EXPECT_TRUE(memory.IsNewObject());
  EXPECT_EQ(memory.Size(), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  // The name is copied before Close, so the later lookup does not depend on what a closed object
  // still reports.
  const std::string posixName = memory.PosixName();
  ASSERT_TRUE(IsPrivateObject(posixName));
  memory.Close();
  EXPECT_FALSE(ObjectExists(posixName));
  EXPECT_EQ(memory.Data(), nullptr);
  EXPECT_EQ(memory.Size(), 0u);
}

TEST(SharedMemory, OpeningAMissingNameFailsAtTheObjectStep) {
  SharedMemory memory;
  // A missing name is an ordinary ENOENT, and FailedStep tells the caller which stage gave up. An
  // empty name or a size of zero is an argument error instead, reported as EINVAL.
  EXPECT_EQ(memory.Open(UniqueName("missing")), ENOENT);
  EXPECT_EQ(memory.FailedStep(), SharedMemory::Step::OpenObject);
  EXPECT_FALSE(memory.IsOpen());
  EXPECT_EQ(memory.Data(), nullptr);
  EXPECT_EQ(memory.Size(), 0u);
  EXPECT_EQ(memory.Create("", 100), EINVAL);
  EXPECT_EQ(memory.Create(UniqueName("empty"), 0), EINVAL);
}

TEST(SharedMemory, ObjectsOthersMayReachAreRefusedAndLeftAlone) {
  // Each mode grants something beyond the owner: 0644 and 0640 let others or the group read, 0660
  // lets the group write, and 0602 lets everyone else write. A single such bit is enough for a
  // refusal.
  for (const mode_t mode : {0644, 0660, 0602, 0640}) {
    // to_string prints the mode in decimal, so 0644 yields the label "mode420"; it only has to
    // differ between rounds.
    const std::string name = UniqueName("mode" + std::to_string(mode));
    const std::string posixName = SharedMemoryPosixName(name);
    MakeForeignObject(posixName, mode);
    SharedMemory memory;
    EXPECT_EQ(memory.Open(name), EACCES) << std::oct << mode;
    // The object itself opens without trouble, as the test owns it; the refusal comes afterwards
    // and is therefore reported as the Map step.
    EXPECT_EQ(memory.FailedStep(), SharedMemory::Step::Map);
    EXPECT_EQ(memory.Create(name, 4096), EACCES) << std::oct << mode;
    EXPECT_EQ(memory.FailedStep(), SharedMemory::Step::Map);
    EXPECT_TRUE(ObjectExists(posixName));
    // A refused object is not removed by Open or Create, so the test has to unlink it or it would
    // outlive the run.
    shm_unlink(posixName.c_str());
  }
}

TEST(SharedMemory, ObjectsOfAnotherUserAreRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give an object to another user";
  const std::string name = UniqueName("owner");
  const std::string posixName = SharedMemoryPosixName(name);
  // Mode 0600 passes the permission rule, which leaves the foreign owner as the reason for EACCES.
  MakeForeignObject(posixName, 0600, 65534);
  SharedMemory memory;
  EXPECT_EQ(memory.Open(name), EACCES);
  EXPECT_EQ(memory.Create(name, 4096), EACCES);
  shm_unlink(posixName.c_str());
}

TEST(SharedMemory, CreateTakesOverALiveObjectAndNeverShrinksIt) {
  const std::string name = UniqueName("takeover");
  SharedMemory first;
  ASSERT_EQ(first.Create(name, 8192), 0);
  // Six bytes are the five letters and the terminator, so the string comparison through the second
  // mapping ends properly.
  std::memcpy(first.Data(), "first", 6);

  SharedMemory second;
  // A request smaller than the existing object joins it at its full size: 100 asked, 8192 given.
  // Shrinking would pull pages away from under the first holder's mapping.
  ASSERT_EQ(second.Create(name, 100), 0);
  EXPECT_FALSE(second.IsNewObject());
  EXPECT_EQ(second.Size(), 8192u);
  EXPECT_STREQ(static_cast<const char*>(second.Data()), "first");

  SharedMemory third;
  // A larger request grows the live object, and a holder that opens it later gets the new size of
  // 16384.
  ASSERT_EQ(third.Create(name, 16384), 0);
  EXPECT_EQ(third.Size(), 16384u);

  // The name lives while any holder is left, whoever created it.
  const std::string posixName = first.PosixName();
  // The creator leaves first on purpose: the name has to survive until the fourth holder, which
  // made nothing, closes last.
  first.Close();
  SharedMemory fourth;
  ASSERT_EQ(fourth.Open(name), 0);
  EXPECT_EQ(fourth.Size(), 16384u);
  second.Close();
  third.Close();
  EXPECT_TRUE(ObjectExists(posixName));
  fourth.Close();
  EXPECT_FALSE(ObjectExists(posixName));
}

namespace {

// Whether every page of the mapping is in memory.
bool AllPagesResident(const SharedMemory& memory) {
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // mincore writes one byte per page, so the vector needs exactly Size() / page entries; this
  // relies on Size() being a whole number of pages. Only the lowest bit of each byte tells
  // residency, hence the mask.
  std::vector<unsigned char> resident(memory.Size() / page);
  return mincore(memory.Data(), memory.Size(), resident.data()) == 0 &&
         std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
}

} // namespace

TEST(SharedMemory, PopulateGivesEveryPageItsMemoryAndKeepsTheContents) {
  const std::string name = UniqueName("populate");
  SharedMemory creator;
  // Without an open object there is nothing to populate, and the call reports EBADF.
  EXPECT_EQ(creator.Populate(), EBADF);
  ASSERT_EQ(creator.Create(name, 1 << 20), 0);
  // The text is written before Populate, so a version that filled pages by overwriting them would
  // be caught.
  std::memcpy(creator.Data(), "kept", 5);
  ASSERT_EQ(creator.Populate(), 0);
  EXPECT_TRUE(AllPagesResident(creator));

  SharedMemory peer;
  ASSERT_EQ(peer.Open(name), 0);
  ASSERT_EQ(peer.Populate(), 0);
  EXPECT_TRUE(AllPagesResident(peer));
  EXPECT_EQ(peer.Size(), uint64_t{1} << 20) << "the object keeps its size";
  EXPECT_STREQ(static_cast<const char*>(peer.Data()), "kept");
  struct stat status {};
  // A separate descriptor looks at the object rather than at a mapping. st_size alone would also
  // be right for a sparse object; st_blocks counts allocated units of 512 bytes, so 1 MiB needs at
  // least 2048 of them.
  const int fd = shm_open(creator.PosixName().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &status), 0);
  close(fd);
  EXPECT_EQ(status.st_size, 1 << 20);
  EXPECT_GE(status.st_blocks * 512, 1 << 20) << "every page has its memory in the object";
}

TEST(SharedMemory, DiscardPagesGivesTheMemoryBackAndLeavesZerosMappedInEveryHolder) {
  const std::string name = UniqueName("discard");
  SharedMemory creator;
  EXPECT_EQ(creator.DiscardPages(), EBADF);
  ASSERT_EQ(creator.Create(name, 1 << 20), 0);
  // A nonzero pattern touches every page, so there is memory to give back and any byte that
  // survives shows up.
  std::memset(creator.Data(), 0x5A, 1 << 20);
  SharedMemory peer;
  ASSERT_EQ(peer.Open(name), 0);
  // The peer discards while the creator's mapping is inspected below, which proves that the pages
  // leave the shared object and not just the caller's view.
  ASSERT_EQ(peer.DiscardPages(), 0);
  const auto objectStatus = [&creator] {
    struct stat status {};
    const int fd = shm_open(creator.PosixName().c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fstat(fd, &status), 0);
    close(fd);
    return status;
  };
  // The block count has to be taken before the bytes are read, since reading a hole through a
  // shared mapping can allocate its page again.
  EXPECT_EQ(objectStatus().st_blocks, 0) << "no page keeps its memory";
  EXPECT_EQ(objectStatus().st_size, 1 << 20) << "the object keeps its size";
  const auto* const bytes = static_cast<const unsigned char*>(creator.Data());
  EXPECT_TRUE(std::all_of(bytes, bytes + (1 << 20), [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(creator.Size(), uint64_t{1} << 20);
}

namespace {

// Eight threads create `name` at once (every open is a holder of its own); each marks its byte.
// Every racer must see every mark, and exactly one must have made the object.
void RaceToCreate(const std::string& name) {
  constexpr int kRacers = 8;
  SharedMemory memories[kRacers];
  int errors[kRacers] = {};
  // The threads spin on this flag so that they reach Create close together instead of in the order
  // they were started.
  std::atomic<bool> go{false};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds as the threads are joined before these locals end.
    racers.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      errors[i] = memories[i].Create(name, 4096);
      // Data() is used only after a successful Create. Each thread writes its own byte, so the
      // marks need no lock.
      if (errors[i] == 0)
        static_cast<volatile char*>(memories[i].Data())[i] = 1;
    });
  }
  go = true;
  for (std::thread& racer : racers)
    racer.join();
  int newObjects = 0;
  for (int i = 0; i < kRacers; ++i) {
    // Checking starts after the joins, when the marks are complete. A racer that had ended up with
    // a separate object would find just its own byte set. A failed ASSERT here leaves this helper,
    // not the test that called it.
    ASSERT_EQ(errors[i], 0) << i;
    newObjects += memories[i].IsNewObject() ? 1 : 0;
    for (int j = 0; j < kRacers; ++j)
      EXPECT_EQ(static_cast<const char*>(memories[i].Data())[j], 1) << i << " sees " << j;
  }
  EXPECT_EQ(newObjects, 1);
}

} // namespace

TEST(SharedMemory, RacingCreatorsAllJoinOneNewObject) {
  RaceToCreate(UniqueName("race"));

  const std::string stale = UniqueName("race.stale");
  ChildProcess child;
  ASSERT_TRUE(child.Start({HelperPath("platform_peer"), "create-mapping", stale}));
  // The helper's line is awaited so that the object exists before the kill, and Wait makes sure
  // the process is gone before the race begins. The racers must then replace the leftover once and
  // share the replacement.
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Kill();
  child.Wait();
  RaceToCreate(stale);
}

TEST(SharedMemory, NameOfADeadCreatorIsStale) {
  const std::string name = UniqueName("stale");
  ChildProcess child;
  ASSERT_TRUE(child.Start({HelperPath("platform_peer"), "create-mapping", name}));
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Kill();
  child.Wait();
  // The leftover is really there, so the ENOENT from Open below means that it was recognized as
  // unheld, not that the name was absent.
  ASSERT_TRUE(ObjectExists(SharedMemoryPosixName(name)));

  SharedMemory memory;
  EXPECT_EQ(memory.Open(name), ENOENT);
  ASSERT_EQ(memory.Create(name, 4096), 0);
  EXPECT_TRUE(memory.IsNewObject());
  // The replacement starts from zeros instead of carrying over the old contents.
  EXPECT_EQ(static_cast<const char*>(memory.Data())[0], '\0');
}

// A process that died between creating the object and setting its size left it empty.
TEST(SharedMemory, EmptyObjectOfADeadCreatorNeverBlocksItsName) {
  // Both orders are tried, because Open meeting the empty object first must neither accept it nor
  // spoil the Create that follows.
  for (const bool openFirst : {false, true}) {
    const std::string name = UniqueName(openFirst ? "empty.open" : "empty");
    // O_EXCL makes sure the object is fresh, and closing it without ftruncate leaves it at size
    // zero with no holder.
    const int fd =
        shm_open(SharedMemoryPosixName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    ASSERT_GE(fd, 0);
    close(fd);
    SharedMemory memory;
    if (openFirst) {
      EXPECT_EQ(memory.Open(name), ENOENT);
    }
    ASSERT_EQ(memory.Create(name, 4096), 0) << openFirst;
    EXPECT_TRUE(memory.IsNewObject());
    EXPECT_EQ(memory.Size(), 4096u);
  }
  const std::string raced = UniqueName("empty.race");
  const int fd =
      shm_open(SharedMemoryPosixName(raced).c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  ASSERT_GE(fd, 0);
  close(fd);
  RaceToCreate(raced);
}

TEST(SharedMemory, MapsAtARequestedAddressOnlyWhenItIsFree) {
  const size_t size = 65536;
  // An inaccessible anonymous mapping lets the kernel pick a suitable address and keeps it
  // occupied for the first attempt.
  void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);

  SharedMemory blocked;
  EXPECT_EQ(blocked.Create(UniqueName("blocked"), size, reserved), EEXIST);
  EXPECT_EQ(blocked.FailedStep(), SharedMemory::Step::Map);
  // The object is created before the mapping is tried, so a Create that fails at Map must take its
  // new name away again.
  EXPECT_FALSE(ObjectExists(SharedMemoryPosixName(UniqueName("blocked"))));

  // Once the range is released, the same address is free and Create must land exactly there.
  // Nothing should be mapped between these calls, or it might take the range.
  munmap(reserved, size);
  SharedMemory fixed;
  ASSERT_EQ(fixed.Create(UniqueName("fixed"), size, reserved), 0);
  EXPECT_EQ(fixed.Data(), reserved);
  SharedMemory sameAddressElsewhere;
  // The object can be opened, but its address is already used by the first mapping in this
  // process; an occupied range is refused, not replaced.
  EXPECT_EQ(sameAddressElsewhere.Open(UniqueName("fixed"), reserved), EEXIST);
}

TEST(SharedMemory, PythonOpensTheMappingByItsPosixName) {
  SharedMemory memory;
  ASSERT_EQ(memory.Create(UniqueName("python"), 4096), 0);
  // The 14 bytes leave out the terminator and match the slice the snippet compares.
  std::memcpy(memory.Data(), "hello from C++", 14);
  // Python puts the leading '/' back itself; its resource tracker would remove an object it only
  // opened, so the snippet takes it off the tracker's list.
  const char* snippet = "import sys\n"
                        "from multiprocessing import shared_memory, resource_tracker\n"
                        "shm = shared_memory.SharedMemory(name=sys.argv[1])\n"
                        "resource_tracker.unregister(shm._name, 'shared_memory')\n"
                        "assert bytes(shm.buf[:14]) == b'hello from C++', bytes(shm.buf[:14])\n"
                        "shm.buf[100:115] = b'python was here'\n"
                        "shm.close()\n"
                        "print('ready')\n";
  ChildProcess python;
  ASSERT_TRUE(python.Start({"/usr/bin/python3.11", "-c", snippet, memory.PosixName().substr(1)}));
  EXPECT_EQ(python.ReadLine(), "ready");
  EXPECT_EQ(python.Wait(), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(memory.Data()) + 100, 15), "python was here");
  // Python closes its view without unlinking, so the name must still exist while this holder
  // remains.
  EXPECT_TRUE(ObjectExists(memory.PosixName()));
}

TEST(SharedMemory, TwoProcessesExchangeTenThousandMessagesInOrder) {
  const uint32_t kCount = 10000;
  const ExchangeNames names("ipc");
  const std::vector<std::string> posixNames = names.PosixNames();
  {
    // The inner block ends the lifetimes of the memory and both events, so the final loop can
    // check that destruction removed their names.
    SharedMemory memory;
    ASSERT_EQ(memory.Create(names.mapping, sizeof(MessageSlot)), 0);
    AutoResetEvent toPeer(SyncKind::CreateOrTakeOver, names.toPeer);
    AutoResetEvent toParent(SyncKind::CreateOrTakeOver, names.toParent);
    ASSERT_TRUE(toPeer.IsValid());
    ASSERT_TRUE(toParent.IsValid());
    for (const std::string& posixName : posixNames)
      ASSERT_TRUE(IsPrivateObject(posixName));

    ChildProcess peer;
    ASSERT_TRUE(peer.Start({HelperPath("platform_peer"), "echo", names.mapping, names.toPeer,
                            names.toParent, std::to_string(kCount)}));
    // Sending starts after the peer reports that it is ready, so no signal is spent on a process
    // that is still starting.
    ASSERT_EQ(peer.ReadLine(), "ready");
    // Message passing is left to SendMessages, which gets one callback to wake the peer and one to
    // await its answer. The wait is bounded, so a dead peer gives a low count rather than a hang.
    const uint32_t answered = SendMessages(
        *static_cast<MessageSlot*>(memory.Data()), kCount, [&] { toPeer.Signal(); },
        [&] { return toParent.WaitFor(10000) == WaitResult::Signaled; });
    EXPECT_EQ(answered, kCount);
    EXPECT_EQ(peer.Wait(), 0);
  }
  for (const std::string& posixName : posixNames)
    EXPECT_FALSE(ObjectExists(posixName)) << posixName;
}

TEST(SharedMemory, AnExclusiveCreateRefusesALiveNameAndReplacesAStaleOne) {
  const std::string name = UniqueName("exclusive");
  SharedMemory live;
  ASSERT_EQ(live.CreateExclusive(name, 4096), 0);
  EXPECT_FALSE(live.HasOtherHolder());
  SharedMemory second;
  // The refused attempt must not linger as a holder, or HasOtherHolder would stay true after the
  // peer closes.
  EXPECT_EQ(second.CreateExclusive(name, 4096), EEXIST);
  EXPECT_FALSE(second.IsOpen());
  SharedMemory peer;
  ASSERT_EQ(peer.Open(name), 0);
  EXPECT_TRUE(live.HasOtherHolder());
  peer.Close();
  EXPECT_FALSE(live.HasOtherHolder());
  live.Close();

  // An object nobody holds, as a killed creator leaves it.
  const int fd =
      shm_open(SharedMemoryPosixName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  ASSERT_GE(fd, 0);
  // Giving the object a size sets this case apart from the empty leftover: it looks complete and
  // is stale only because nobody holds it.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  SharedMemory fresh;
  ASSERT_EQ(fresh.CreateExclusive(name, 8192), 0);
  EXPECT_TRUE(fresh.IsNewObject());
}

TEST(SharedMemory, RemovingStaleObjectsOfAPrefixLeavesLiveAndOtherOnes) {
  // The trailing space ends the prefix, so a name that continues it with another character does
  // not match.
  const std::string prefix = UniqueName("sweep") + " ";
  SharedMemory live;
  ASSERT_EQ(live.Create(prefix + "live", 4096), 0);
  for (const char* stale : {"1", "2"}) {
    const int fd = shm_open(SharedMemoryPosixName(prefix + stale).c_str(),
                            O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const std::string other = UniqueName("sweep-other");
  const int fd =
      shm_open(SharedMemoryPosixName(other).c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  ASSERT_GE(fd, 0);
  close(fd);
  // The result counts removed objects: "1" and "2" go, while the live one matches the prefix but
  // is skipped and not counted.
  EXPECT_EQ(RemoveStaleSharedMemory(prefix), 2);
  EXPECT_FALSE(ObjectExists(SharedMemoryPosixName(prefix + "1")));
  EXPECT_TRUE(ObjectExists(SharedMemoryPosixName(prefix + "live")));
  EXPECT_TRUE(ObjectExists(SharedMemoryPosixName(other)));
  shm_unlink(SharedMemoryPosixName(other).c_str());
}

// The test and a peer process hold one object and close it at the same moment, round after round:
// the later closer must remove the name every time.
TEST(SharedMemory, TwoHoldersClosingAtOnceRemoveTheName) {
  constexpr int kRounds = 200;
  const std::string name = UniqueName("close-together");
  ChildProcess peer;
  ASSERT_TRUE(
      peer.Start({HelperPath("platform_peer"), "close-together", name, std::to_string(kRounds)}));
  int leftBehind = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round has its own name, so a leftover from one round cannot disturb the next.
    const std::string roundName = name + "." + std::to_string(round);
    SharedMemory memory;
    ASSERT_EQ(memory.Create(roundName, 4096), 0);
    // The first word of the shared object is the meeting point, which lines up both processes just
    // before they close.
    ASSERT_TRUE(MeetAt(*static_cast<uint32_t*>(memory.Data()))) << round;
    memory.Close();
    // The name is checked after the peer has reported the round, since a holder that was still
    // open would rightly keep it.
    ASSERT_EQ(peer.ReadLine(), std::to_string(round));
    if (ObjectExists(SharedMemoryPosixName(roundName))) {
      // Leftovers are counted and unlinked instead of ending the test, so the final check shows
      // how often the race was lost.
      ++leftBehind;
      shm_unlink(SharedMemoryPosixName(roundName).c_str());
    }
  }
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(leftBehind, 0);
}
