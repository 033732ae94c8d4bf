// How long a waiter of the shared-memory channel watches the ring before it sleeps: its spin
// budget on a fake clock and on the system's.

#include "ipc/shmipcchannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sharedmem.h"
#include "ipc/shm/channelthread.h"
#include "ipc/shm/framecodec.h"
#include "ipc/shm/ring.h"
#include "ipc/shm/session.h"
#include "ipc/shm/spinbudget.h"
#include "platform/ostext.h"
#include "platform/sharedmemory.h"
#include "platform/thread.h"
#include "tests/ipc/shmfixtures.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

// The time, the preemption count and the wait for a processor that a spin budget reads in these
// tests: the time moves on by `step` at each read (so that a watch ends without waiting), or where
// the test sets it.
struct TFakeSpinSource {
  using TTime = TShmSpinSource::TTime;
  static inline thread_local TTime sNow{};
  static inline thread_local std::chrono::nanoseconds sStep{0};
  static inline thread_local uint64_t sPreemptions = 0;
  static inline thread_local std::chrono::nanoseconds sWaited{0};

  TFakeSpinSource() {
    sNow = TTime{};
    sStep = std::chrono::nanoseconds(0);
    sPreemptions = 0;
    sWaited = std::chrono::nanoseconds(0);
  }
  static TTime Now() { return sNow += sStep; }
  static uint64_t Preemptions() { return sPreemptions; }
  static std::chrono::nanoseconds Waited() { return sWaited; }
  static TShmSpinSource Source() { return TShmSpinSource{&Now, &Preemptions, &Waited}; }
};

TEST(TShmSpinBudget, MissedWatchesShortenTheNextDownToTheShortestAndAFindRestoresTheWhole) {
  const TFakeSpinSource fake;
  TFakeSpinSource::sStep = std::chrono::microseconds(1);
  TShmSpinBudget spin(TFakeSpinSource::Source());
  EXPECT_EQ(spin.Budget(), KShmSpinTime);
  // Each miss halves the watch down to the shortest; every KShmWholeWatchEvery-th miss in a row
  // gives one whole watch.
  std::chrono::nanoseconds expected = KShmSpinTime;
  for (uint32_t miss = 1; miss <= 3 * KShmWholeWatchEvery; ++miss) {
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    EXPECT_FALSE(spin.SpinUntil([] { return false; }));
    // The watch ended at the first look at the time past its length (a microsecond a look).
    const std::chrono::nanoseconds watched = TFakeSpinSource::sNow - start;
    EXPECT_GE(watched, expected) << miss;
    EXPECT_LE(watched, expected + std::chrono::microseconds(2)) << miss;
    expected = miss % KShmWholeWatchEvery == 0
                   ? std::chrono::nanoseconds(KShmSpinTime)
                   : std::max<std::chrono::nanoseconds>(expected / 2, KShmMinSpinTime);
    EXPECT_EQ(spin.Budget(), expected) << miss;
    if (miss == KShmWholeWatchEvery - 1) {
      EXPECT_EQ(spin.Budget(), KShmMinSpinTime);
    }
  }
  int asked = 0;
  EXPECT_FALSE(spin.SpinUntil([] { return false; }));
  EXPECT_TRUE(spin.SpinUntil([&asked] { return ++asked == 3; }));
  EXPECT_EQ(spin.Budget(), KShmSpinTime);
}

using std::chrono::microseconds;

// One watch of a budget, with what happens in it and after it.
struct TWatchCase {
  const char* what;
  microseconds grownBy; // a wake this long after an earlier missed watch began (0: none)
  bool found;           // the peer moved within the watch
  bool preempted;       // the waiting thread lost its processor during the watch
  microseconds wake;    // the peer's wake after the watch began, once it slept (0: none)
  microseconds next;    // the length of the watch after
};

TEST(TShmSpinBudget, EachWatchSetsTheNextByItsEndItsPreemptionAndThePeersWake) {
  const microseconds no{};
  const microseconds whole = KShmSpinTime;
  const microseconds half = KShmSpinTime / 2;
  const microseconds soon(300);
  const microseconds twice(600);
  const microseconds late = KShmMaxSpinTime + microseconds(1);
  const TWatchCase cases[] = {
      {"a watch the peer ends keeps its length", no, true, false, no, whole},
      {"a missed watch halves the next", no, false, false, no, half},
      {"a wake soon after: twice the wait", no, false, false, soon, twice},
      {"a wake within the watch: still a whole watch", no, false, false, microseconds(5), whole},
      {"a wake near the longest: the longest", no, false, false, microseconds(1500),
       KShmMaxSpinTime},
      {"a wake after the longest changes nothing", no, false, false, late, half},
      {"a long watch missed on its processor halves", soon, false, false, no, soon},
      {"a long watch that lost its processor ends the long watches", soon, false, true, soon, half},
      {"a long watch found after it lost its processor", soon, true, true, no, whole},
      {"a short watch's preemption is not counted", no, false, true, soon, twice},
  };
  for (const TWatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TFakeSpinSource fake;
    TShmSpinBudget spin(TFakeSpinSource::Source());
    if (c.grownBy > microseconds(0)) {
      spin.StartWatch();
      spin.EndWatch(false);
      TFakeSpinSource::sNow += c.grownBy;
      spin.NoteWokenByThePeer();
      ASSERT_EQ(spin.Budget(), 2 * c.grownBy);
    }
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    TFakeSpinSource::sNow += spin.Budget();
    EXPECT_TRUE(spin.IsOver());
    TFakeSpinSource::sPreemptions += c.preempted ? 1 : 0;
    spin.EndWatch(c.found);
    if (c.wake > microseconds(0)) {
      TFakeSpinSource::sNow = start + c.wake;
      spin.NoteWokenByThePeer();
    }
    EXPECT_EQ(spin.Budget(), c.next);
  }
}

// What came before a watch, whether the peer sleeps, and that watch's length.
struct TSleepingPeerCase {
  const char* what;
  bool missed;       // the watch before missed the peer
  microseconds wake; // the peer's wake after that watch began, once this side slept (0: none)
  bool asleep;       // the peer sleeps as the watch begins
  microseconds watch;
};

TEST(TShmSpinBudget, BesideASleepingPeerAWaiterWatchesOnlyWhileItsWatchesEarnWakes) {
  const microseconds no{};
  const TSleepingPeerCase cases[] = {
      {"after a watch that found the peer: whole", false, no, true, KShmSpinTime},
      {"after a miss: no watch", true, no, true, no},
      {"after a miss, beside a peer seen running: half", true, no, false, KShmSpinTime / 2},
      {"after a miss and a wake soon after: twice the wait", true, microseconds(300), true,
       microseconds(600)},
      {"after a miss and a wake past the longest: no watch", true,
       KShmMaxSpinTime + microseconds(1), true, no},
  };
  for (const TSleepingPeerCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TFakeSpinSource fake;
    TShmSpinBudget spin(TFakeSpinSource::Source());
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    TFakeSpinSource::sNow += spin.Budget();
    spin.EndWatch(!c.missed);
    if (c.wake > no) {
      TFakeSpinSource::sNow = start + c.wake;
      spin.NoteWokenByThePeer();
    }
    // The watch ends at the first look at the time past its length (a microsecond a look); one
    // without length looks at the ring once.
    int looks = 0;
    TFakeSpinSource::sStep = c.watch > no ? microseconds(1) : no;
    const TFakeSpinSource::TTime before = TFakeSpinSource::sNow;
    EXPECT_FALSE(spin.SpinUntil([&looks] { return ++looks < 0; }, c.asleep));
    const std::chrono::nanoseconds watched = TFakeSpinSource::sNow - before;
    EXPECT_GE(watched, c.watch);
    EXPECT_LE(watched, c.watch + microseconds(2));
    EXPECT_EQ(looks == 1, c.watch == no);
  }
}

TEST(TShmSpinBudget, AfterALongWatchLostItsProcessorTheWatchGrowsAgainOnlyAfterTheCrowdedWakes) {
  const TFakeSpinSource fake;
  TShmSpinBudget spin(TFakeSpinSource::Source());
  // A missed watch, a wake at 300 us: the next watch is long, and loses its processor.
  const auto missAndWake = [&spin](microseconds wake) {
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    TFakeSpinSource::sNow += spin.Budget();
    spin.EndWatch(false);
    TFakeSpinSource::sNow = start + wake;
    spin.NoteWokenByThePeer();
  };
  missAndWake(microseconds(300));
  spin.StartWatch();
  ++TFakeSpinSource::sPreemptions;
  spin.EndWatch(false);
  for (uint32_t wake = 0; wake < KShmCrowdedWaits; ++wake) {
    missAndWake(microseconds(300));
    ASSERT_LE(spin.Budget(), KShmSpinTime) << wake;
  }
  missAndWake(microseconds(300));
  EXPECT_EQ(spin.Budget(), microseconds(600));
}

TEST(TShmSpinBudget,
     AThreadThatWaitedForAProcessorTwiceSleepsWithoutAWatchUntilTheCrowdedTimeEnds) {
  const TFakeSpinSource fake;
  TShmSpinBudget spin(TFakeSpinSource::Source());
  // One watch from its start to its end (found or not); its length.
  const auto watch = [&spin](bool found) {
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    while (!spin.IsOver()) {
      TFakeSpinSource::sNow += std::chrono::nanoseconds(100);
    }
    spin.EndWatch(found);
    return TFakeSpinSource::sNow - start;
  };
  // The thread had waited for processors before the budget's first look: not counted.
  TFakeSpinSource::sWaited = std::chrono::seconds(5);
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // Waits shorter than a crowd's, and a crowd's wait that the next look (too soon) does not see.
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait - microseconds(1);
  TFakeSpinSource::sNow += KShmCrowdLookInterval;
  EXPECT_EQ(watch(true), KShmSpinTime);
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait;
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // The next look sees it, but one such wait alone may be a hiccup of the machine; so is another
  // one only after the crowded time.
  TFakeSpinSource::sNow += KShmCrowdLookInterval;
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait;
  TFakeSpinSource::sNow += KShmCrowdedTime;
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // A second within the crowded time: no watch, found or not, even after a wake that would grow
  // the budget, until the crowded time has passed without another such wait.
  const std::chrono::nanoseconds none{};
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait;
  TFakeSpinSource::sNow += KShmCrowdLookInterval;
  EXPECT_EQ(watch(true), none);
  EXPECT_TRUE(spin.SawACrowd());
  EXPECT_EQ(watch(false), none);
  TFakeSpinSource::sNow += microseconds(300);
  spin.NoteWokenByThePeer();
  EXPECT_EQ(watch(true), none);
  TFakeSpinSource::sNow += KShmCrowdedTime;
  EXPECT_GT(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // A budget for the rest of a message, which a running writer sends within microseconds, keeps
  // its watches on a crowded machine.
  TShmSpinBudget midMessage(TFakeSpinSource::Source(), false);
  midMessage.StartWatch();
  for (int wait = 0; wait < 2; ++wait) {
    TFakeSpinSource::sWaited += 2 * KShmCrowdedRunQueueWait;
    TFakeSpinSource::sNow += KShmCrowdLookInterval;
    midMessage.StartWatch();
  }
  EXPECT_FALSE(midMessage.SawACrowd());
  EXPECT_FALSE(midMessage.IsOver());
}

} // namespace
} // namespace kestrix::test
