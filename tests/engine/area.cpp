// The engine area in one process: private mode, the creator without a peer, the tables, slot
// claims, waits and refused segment-0 objects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "platform/sharedmemory.h"
#include "tests/engine/enginetest.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using test::AreaObjects;
using test::AreaSegmentPosixName;
using test::PrepareArea;

// Checks the engine area from a single process by calling OEngineArea's static functions and then
// reading the raw header, slot words and shared objects they leave behind. The area is static
// state shared by the whole program, so the fixture prepares it before a test, and SExit
// afterwards must leave no object under the area's name. Tests choose a role through SInit, whose
// second argument asks to create and whose third asks to attach; with neither, the area is
// private. Other processes are imitated by shared-memory objects made beforehand, by slot words
// overwritten in place, or by a mapping placed where the engine wants to go.
class Area : public testing::Test {
protected:
  void SetUp() override { PrepareArea(); }
  // Runs after the test body's locals are destroyed, so objects held by a local SharedMemory have
  // been released before the listing. Several tests have already called SExit themselves, so a
  // repeated call has to be harmless.
  void TearDown() override {
    OEngineArea::SExit();
    EXPECT_TRUE(AreaObjects().empty());
  }
};

TEST_F(Area, PrivateModeMakesNothingInDevShmAndPutsTheCallerPartBehindTheHeader) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // Both passes end up private: the first asks for nothing, the second asks to attach but finds no
  // area. One log spans both, so the count below also shows that the first pass stayed silent.
  for (const bool attach : {false, true}) {
    char* const part = static_cast<char*>(OEngineArea::SInit(0, false, attach));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part, reinterpret_cast<char*>(OEngineArea::SHeader()) + 730160);
    EXPECT_TRUE(OEngineArea::SInitialisedHere());
    EXPECT_FALSE(OEngineArea::SIsCreator());
    EXPECT_FALSE(OEngineArea::SIsShared());
    EXPECT_FALSE(OEngineArea::SFoundIncompatible());
    EXPECT_EQ(OEngineArea::SHeader()->magic, OEngineArea::KMagic);
    EXPECT_EQ(OEngineArea::SHeader()->version, 15);
    EXPECT_STREQ(OEngineArea::SHeader()->ownerId, "EngineTest 1.0");
    EXPECT_EQ(OEngineArea::SHeader()->slots[4095].state, 1);
    // With no peer, both names lead to the same deferred free list.
    EXPECT_EQ(OEngineArea::SPeerDeferredFreeList(), OEngineArea::SOwnDeferredFreeList());
    EXPECT_TRUE(AreaObjects().empty());
    OEngineArea::SExit();
  }
  // Only the process that meant to attach says why it runs private.
  const std::vector<std::string> lines = log.MessagesOn("Logging");
  // An ASSERT, because the next lines index lines[0].
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("not attached"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no area to attach to"), std::string::npos) << lines[0];
}

// A segment 0 whose creator has not written the header yet (it is still starting) is waited for,
// boundedly; a header that never comes leaves the attaching process private, saying why.
TEST_F(Area, AnAttachWaitsForAHeaderBeingWrittenAndSaysWhyItRunsPrivateWithout) {
  // Takes segment 0's name without writing a header, which is how a creator that is still starting
  // looks to an attaching process.
  platform::SharedMemory starting;
  ASSERT_EQ(starting.CreateExclusive(test::EngineAreaName() + " 0", 0xC0000), 0);
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(OEngineArea::SInit(0, false, true), nullptr);
  // Sets a lower bound only: giving up sooner than a second would not leave a starting creator
  // time to write its header.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(OEngineArea::SIsShared());
  const std::vector<std::string> lines = log.MessagesOn("Logging");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("wrote no header in time"), std::string::npos) << lines[0];
  OEngineArea::SExit();
  // The test owns this object, not the engine, so it has to let go of it before TearDown expects
  // an empty listing.
  starting.Close();
}

TEST_F(Area, ACreatorOfAZeroByteRequestMakesSegmentZeroOf0xC0000Bytes) {
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  EXPECT_TRUE(OEngineArea::SIsShared());
  EXPECT_TRUE(OEngineArea::SIsCreator());
  EXPECT_EQ(OEngineArea::SSide(), 1);
  struct stat status {};
  ASSERT_EQ(stat(test::DevShmPath(AreaSegmentPosixName(0)).c_str(), &status), 0);
  // Zero bytes asked for still gives 0xC0000 = 786432 bytes, since the header and tables need room
  // of their own.
  EXPECT_EQ(status.st_size, 0xC0000);
  EXPECT_TRUE(test::IsPrivateObject(AreaSegmentPosixName(0)));
}

TEST_F(Area, ASecondCreatorOfALiveAreaRunsPrivateAndLeavesItAlone) {
  platform::SharedMemory live;
  ASSERT_EQ(live.Create(test::EngineAreaName() + " 0", 0xC0000), 0);
  // Overwrites the start of the segment with a recognisable pattern; if the second creator
  // initialised the header, byte 0 would no longer read 0x5A.
  std::memset(live.Data(), 0x5A, 64);
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  EXPECT_FALSE(OEngineArea::SIsShared());
  EXPECT_FALSE(OEngineArea::SFoundIncompatible());
  EXPECT_EQ(static_cast<unsigned char*>(live.Data())[0], 0x5A);
}

// The objects a neighbour may leave under an area's name: one of ours that others may reach, and
// (only root can make it here) another user's.
struct TNeighbourObject {
  mode_t mode;
  uid_t owner;
};

std::vector<TNeighbourObject> NeighbourObjects() {
  // Each case breaks one rule alone: this one has the right owner but a mode that lets others
  // read, while the one for root has the private mode 0600 but a foreign owner.
  std::vector<TNeighbourObject> cases = {{0644, geteuid()}};
  if (geteuid() == 0)
    cases.push_back({0600, 65534});
  else
    std::printf("not root: no object of another user is tried\n");
  return cases;
}

TEST_F(Area, RefusesASegmentZeroThatOthersMayReachOrAnotherUserOwns) {
  for (const TNeighbourObject& c : NeighbourObjects()) {
    test::MakeForeignObject(AreaSegmentPosixName(0), c.mode, c.owner);
    // Passing create and !create tries one role per pass: attaching first, then creating. The same
    // object serves both, so the first refusal must leave it in place for the second.
    for (const bool create : {false, true}) {
      ASSERT_NE(OEngineArea::SInit(0, create, !create), nullptr);
      EXPECT_FALSE(OEngineArea::SIsShared()) << c.mode << " " << c.owner;
      EXPECT_FALSE(OEngineArea::SFoundIncompatible());
      OEngineArea::SExit();
      EXPECT_TRUE(test::ObjectExists(AreaSegmentPosixName(0)));
    }
    // The engine does not remove an object it refused, so the test does; otherwise the name would
    // still be taken for the next case and at TearDown.
    shm_unlink(AreaSegmentPosixName(0).c_str());
  }
}

// A neighbour (another user, or a careless program of ours) that makes a numbered segment's name
// first cannot stop the engine: the name is passed over and the next one taken.
TEST_F(Area, ANumberedSegmentNameTakenByAnotherUserOrWithTheWrongModeIsPassedOver) {
  for (const TNeighbourObject& c : NeighbourObjects()) {
    ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
    ASSERT_TRUE(OEngineArea::SIsShared());
    // Names " 1" (any-address) and " 2" (fixed) taken before the engine asks for them.
    test::MakeForeignObject(AreaSegmentPosixName(1), c.mode, c.owner);
    test::MakeForeignObject(AreaSegmentPosixName(2), c.mode, c.owner);
    // Segment numbers run one ahead of slot indices because segment 0 holds the header. Slot 0
    // would need name 1 and slot 1 name 2, both taken, so the first usable slot is 2, with name 3.
    const int32_t slot = OEngineArea::SAllocateSegment(0x10000);
    EXPECT_EQ(slot, 2) << "segment 3: 1 and 2 are taken";
    char* const fixed = static_cast<char*>(OEngineArea::SAllocateFixedSegment(0x10000));
    ASSERT_NE(fixed, nullptr);
    // Touches the last of the 0x10000 bytes, to show that the whole segment is mapped and
    // writable.
    fixed[0xFFFF] = 1;
    EXPECT_EQ(OEngineArea::SSegmentPointer(3), fixed) << "segment 4";
    EXPECT_TRUE(test::IsPrivateObject(AreaSegmentPosixName(3)));
    OEngineArea::SFreeSegment(slot);
    OEngineArea::SFreeFixedSegment(fixed);
    OEngineArea::SExit();
    for (const int32_t n : {1, 2}) {
      struct stat status {};
      ASSERT_EQ(stat(test::DevShmPath(AreaSegmentPosixName(n)).c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, c.owner) << "the neighbour's object is left alone";
      shm_unlink(AreaSegmentPosixName(n).c_str());
    }
  }
}

TEST_F(Area, TablesTakeOnlyTheirIndicesAndRecordsAtMost16Bytes) {
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  OEngineAreaHeader* const h = OEngineArea::SHeader();
  uint8_t marker[16];
  // Keeps a copy of record 0 to show later that the refused object indices 1024 and -1 did not
  // spill into it.
  std::memcpy(marker, h->records[0], 16);
  int object = 0;
  OEngineArea::SSetObject(1023, &object);
  OEngineArea::SSetObject(1024, &object);
  OEngineArea::SSetObject(-1, &object);
  EXPECT_EQ(OEngineArea::SGetObject(1023), &object);
  EXPECT_EQ(OEngineArea::SGetObject(1024), nullptr);
  EXPECT_EQ(OEngineArea::SGetObject(-1), nullptr);
  EXPECT_EQ(std::memcmp(marker, h->records[0], 16), 0);

  // Twice the size of a record, so a copy that ignored the limit would run on into whatever
  // follows.
  uint8_t bytes[32];
  std::memset(bytes, 0xAB, sizeof bytes);
  const uint8_t registryFirst = h->registry[0];
  OEngineArea::SSetRecord(5, bytes, 32);
  // The last record is the telling one: an uncut copy of 32 bytes would run past the end of the
  // table, which is why the registry's first byte is compared before and after.
  OEngineArea::SSetRecord(4095, bytes, 32);
  OEngineArea::SSetRecord(4096, bytes, 32);
  EXPECT_EQ(h->records[5][15], 0xAB);
  // Record 5 took bytes 0 to 15 of the buffer; byte 16 would have landed here.
  EXPECT_EQ(h->records[6][0], 0);
  EXPECT_EQ(h->records[4095][15], 0xAB);
  EXPECT_EQ(h->registry[0], registryFirst);
  EXPECT_EQ(OEngineArea::SRecord(4096), nullptr);
}

TEST_F(Area, Claims4095SlotsAndNeverTheLast) {
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  EXPECT_EQ(OEngineArea::SSegmentSlotCount(), 4095);
  // Slots are handed out in ascending order from 0, so the loop fills 0 to 4094 and leaves index
  // 4095 of the header's array unclaimed.
  for (int32_t i = 0; i < 4095; ++i)
    ASSERT_EQ(OEngineArea::SAllocateSegment(1), i);
  const OEngineSlot& last = OEngineArea::SHeader()->slots[4095];
  EXPECT_EQ(last.state, 1);
  EXPECT_EQ(last.inUse, 0);
  // Running out of slots ends the process, so the attempt runs in a child of the death test, and
  // this process keeps its claims. The sink is set up inside the statement because the expected
  // text is matched against the child's stderr.
  EXPECT_EXIT(
      {
        test::TStderrLog log;
        test::TSinkScope sink(&log);
        OEngineArea::SAllocateSegment(1);
      },
      testing::ExitedWithCode(1), "no segment slot is free");
  for (int32_t i = 0; i < 4095; ++i)
    OEngineArea::SFreeSegment(i);
  EXPECT_EQ(OEngineArea::SHeader()->slots[0].state, 1);
}

TEST_F(Area, FreeingAnAddressThatIsNoSegmentDoesNothing) {
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  char* const segment = static_cast<char*>(OEngineArea::SAllocateFixedSegment(100));
  ASSERT_NE(segment, nullptr);
  std::memset(segment, 1, 100);
  int local = 0;
  // Frees go by a segment's exact start: an address inside it does not count, nor does one on the
  // stack.
  OEngineArea::SFreeFixedSegment(segment + 16);
  OEngineArea::SFreeFixedSegment(&local);
  // Slot 0 is in use, but by a fixed segment, so the free meant for any-address segments must
  // leave it. Slot 4095 is the one that is never handed out.
  OEngineArea::SFreeSegment(0);
  OEngineArea::SFreeSegment(4095);
  EXPECT_EQ(OEngineArea::SSegmentPointer(0), segment);
  // State 2 is a segment in use with no peer mapping it; the real free below brings the slot back
  // to 1.
  EXPECT_EQ(OEngineArea::SHeader()->slots[0].state, 2);
  EXPECT_EQ(segment[99], 1);
  OEngineArea::SFreeFixedSegment(segment);
  EXPECT_EQ(OEngineArea::SSegmentPointer(0), nullptr);
  EXPECT_EQ(OEngineArea::SHeader()->slots[0].state, 1);
}

// The slot index of the segment mapped here at `address`; -1 when none is.
int32_t SlotAt(const void* address) {
  // Expects a non-null address: an unmapped slot's pointer is null as well, so null would match
  // the first such slot.
  for (uint32_t i = 0; i < OEngineArea::KSegmentCount; ++i) {
    if (OEngineArea::SSegmentPointer(i) == address)
      return static_cast<int32_t>(i);
  }
  return -1;
}

// The other process can write the slot words of this process's segments: a free of a segment
// whose words it changed unmaps nothing (a fixed segment made to read as an any-address one
// stays, whichever free is asked for) and is logged; with the words as this process wrote them
// the segment goes as usual.
TEST_F(Area, AFreeOfASegmentWhoseSlotWordsThePeerChangedUnmapsNothingAndIsLogged) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  ASSERT_TRUE(OEngineArea::SIsShared());
  struct {
    const char* what;
    bool fixed;
    // Picks the free tried while the words are changed; the closing free goes by `fixed` instead.
    // They differ in the first case, where a base of 0 makes a fixed segment read as an
    // any-address one.
    bool freeAsFixed;
    void (*write)(OEngineSlot& slot);
  } const cases[] = {
      {"a fixed segment's base made 0", true, false, [](OEngineSlot& slot) { slot.base = 0; }},
      {"a fixed segment's base moved", true, true,
       [](OEngineSlot& slot) { slot.base += OEngineArea::KGranularity; }},
      {"an any-address segment given a base", false, false,
       [](OEngineSlot& slot) { slot.base = OEngineArea::KFirstFixedBase; }},
      {"an any-address segment's size doubled", false, false,
       [](OEngineSlot& slot) { slot.size *= 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixed allocator returns an address and the other a slot index, so the address is looked
    // up to let both kinds share the rest of the loop.
    const int32_t slot = c.fixed ? SlotAt(OEngineArea::SAllocateFixedSegment(0x10000))
                                 : OEngineArea::SAllocateSegment(0x10000);
    ASSERT_GE(slot, 0);
    auto* const bytes =
        static_cast<char*>(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot)));
    std::memset(bytes, 0x3C, 0x10000);
    OEngineSlot& words = OEngineArea::SHeader()->slots[slot];
    // A copy, not a reference, since `words` refers to the live header and is about to change.
    const OEngineSlot written = words;
    // Counts dropped messages along with recorded ones, because TLogOnce may hold back a repeat; a
    // refusal then raises the sum by one either way.
    const uint64_t refusedBefore =
        log.MessagesOn("Internal Error").size() + TLogOnce::SDroppedCount();
    c.write(words);
    if (c.freeAsFixed)
      OEngineArea::SFreeFixedSegment(bytes);
    else
      OEngineArea::SFreeSegment(slot);
    // Must stop the test on failure: reading `bytes` two lines further on would crash if the
    // segment had been unmapped.
    ASSERT_EQ(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot)), bytes);
    EXPECT_TRUE(OEngineArea::SIsSlotOwnedHere(slot));
    EXPECT_EQ(bytes[0xFFFF], 0x3C);
    EXPECT_EQ(log.MessagesOn("Internal Error").size() + TLogOnce::SDroppedCount(),
              refusedBefore + 1);
    // Puts back all the words at once, so the free that follows sees the slot as this process
    // wrote it and succeeds.
    words = written;
    if (c.fixed)
      OEngineArea::SFreeFixedSegment(bytes);
    else
      OEngineArea::SFreeSegment(slot);
    EXPECT_EQ(OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot)), nullptr);
  }
}

TEST_F(Area, AnObjectWaitThatTimedOutGivesUpAtOnceTheNextTime) {
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  int object = 0;
  OEngineArea::SSetObject(3, &object);
  EXPECT_TRUE(OEngineArea::SWaitForObject(3, &object));
  const auto start = std::chrono::steady_clock::now();
  // Entry 4 is never set, so this call runs into the full timeout.
  EXPECT_FALSE(OEngineArea::SWaitForObject(4, &object));
  const auto first = std::chrono::steady_clock::now();
  EXPECT_FALSE(OEngineArea::SWaitForObject(4, &object));
  const auto second = std::chrono::steady_clock::now();
  // Slightly under the engine's 3000 ms limit, to leave room for timer inaccuracy.
  EXPECT_GE(first - start, std::chrono::milliseconds(2900));
  EXPECT_LT(second - first, std::chrono::milliseconds(100));
}

TEST_F(Area, AFixedSegmentMovesOnPastAMappingOfTheProcessAndLeavesItIntact) {
  // MAP_FIXED_NOREPLACE makes the call fail instead of replacing a mapping already there, so the
  // test cannot destroy memory this process is using.
  void* const taken =
      mmap(reinterpret_cast<void*>(OEngineArea::KFirstFixedBase), 0x10000, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Catches a failed call as well as a kernel that took the address as a mere hint and mapped
  // elsewhere.
  if (taken != reinterpret_cast<void*>(OEngineArea::KFirstFixedBase))
    GTEST_SKIP() << "the first fixed base is in use in this process";
  std::memset(taken, 0x77, 0x10000);
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  ASSERT_TRUE(OEngineArea::SIsShared());
  char* const segment = static_cast<char*>(OEngineArea::SAllocateFixedSegment(0x10000));
  EXPECT_NE(segment, taken);
  EXPECT_GE(reinterpret_cast<uint64_t>(segment), OEngineArea::KFirstFixedBase);
  segment[0] = 1;
  // The first and last bytes of the old mapping are read after writing to the new segment, so an
  // overlap at either end would show.
  EXPECT_EQ(static_cast<unsigned char*>(taken)[0], 0x77);
  EXPECT_EQ(static_cast<unsigned char*>(taken)[0xFFFF], 0x77);
  char* const next = static_cast<char*>(OEngineArea::SAllocateFixedSegment(0x10000));
  // The second segment follows directly on the first, so the search has moved past the occupied
  // base for good.
  EXPECT_EQ(next, segment + 0x10000);
  OEngineArea::SFreeFixedSegment(segment);
  OEngineArea::SFreeFixedSegment(next);
  EXPECT_EQ(OEngineArea::SHeader()->slots[0].state, 1);
  munmap(taken, 0x10000);
}

} // namespace
} // namespace kestrix
