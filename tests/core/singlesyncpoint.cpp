/*
 * Checks that a sync point is an auto-reset event: a signal stays pending until one wait consumes
 * it or a reset clears it. The parameterised tests run twice, once with a single unnamed object
 * and once with two objects joined by a name, and expect the same results from both. The plain
 * tests cover the named cases: an open that finds nothing, and two creations of one name.
 */
#include "core/syncpoint.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/thread.h"
#include "tests/support/sharedobjects.h"

using namespace kestrix;

namespace {

std::string UniqueName(const std::string& topic) {
  return test::UniqueName("syncpoint." + topic);
}

// A private event, or the named event of one process created and opened under one name: the
// opened one is waited on, the created one signalled.
class SyncPointPair : public testing::TestWithParam<bool> {
protected:
  // The event has to exist before it can be opened, so the waiter is made in the body, after the
  // initialiser list has created the signaller.
  SyncPointPair()
      : mName(UniqueName("pair")),
        mSignaller(GetParam() ? KSyncPointCreateNamed : KSyncPointUnnamed, mName) {
    if (GetParam())
      mWaiterStorage = std::make_unique<TSingleSyncPoint>(KSyncPointOpenNamed, mName);
  }

  TSingleSyncPoint& Signaller() { return mSignaller; }
  TSingleSyncPoint& Waiter() { return mWaiterStorage ? *mWaiterStorage : mSignaller; }

private:
  std::string mName;
  // Must stay declared after mName, which its initialiser reads, since members are initialised in
  // declaration order.
  TSingleSyncPoint mSignaller;
  std::unique_ptr<TSingleSyncPoint> mWaiterStorage;
};

} // namespace

TEST_P(SyncPointPair, ASignalReleasesOneWaitThenTheEventIsClearAgain) {
  ASSERT_TRUE(Signaller().IsValid());
  ASSERT_TRUE(Waiter().IsValid());
  EXPECT_EQ(Waiter().WaitFor(0), KSyncPointTimedOut);
  Signaller().Signal();
  EXPECT_EQ(Waiter().WaitFor(0), KSyncPointSignaled);
  EXPECT_EQ(Waiter().WaitFor(0), KSyncPointTimedOut);
}

TEST_P(SyncPointPair, SignalsCoalesceIntoOne) {
  Signaller().Signal();
  Signaller().Signal();
  Signaller().Signal();
  EXPECT_EQ(Waiter().Wait(), KSyncPointSignaled);
  EXPECT_EQ(Waiter().WaitFor(20), KSyncPointTimedOut);
}

TEST_P(SyncPointPair, ResetClearsAPendingSignal) {
  Signaller().Signal();
  // In the named run the reset goes through the other object, so it must act on the shared event.
  Waiter().Reset();
  EXPECT_EQ(Waiter().WaitFor(0), KSyncPointTimedOut);
}

TEST_P(SyncPointPair, WaitReturnsWhenAnotherThreadSignals) {
  TThread thread;
  // The callback holds a bare pointer to the signaller, so the thread has to be joined before the
  // fixture is destroyed.
  thread.Init(KThreadPriorityNormal, 0,
              TThreadCallback{&Signaller(),
                              [](void* context, TThreadParameter) -> uint32_t {
                                usleep(20000);
                                static_cast<TSingleSyncPoint*>(context)->Signal();
                                return 0;
                              }},
              "signaller");
  ASSERT_TRUE(thread.Start());
  // The signal comes after about 20 ms; the 10-second limit turns a lost signal into a failure
  // instead of a hang.
  EXPECT_EQ(Waiter().WaitFor(10000), KSyncPointSignaled);
  EXPECT_TRUE(thread.Join());
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, SyncPointPair, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Named" : "Unnamed";
                         });

// A wait that waited would outlast the test program's time limit: returning is the proof.
TEST(TSingleSyncPoint, OpeningANameNoOneCreatedGivesAnInvalidSyncPointThatNeverWaits) {
  // 86,400,000 ms, which still fits in an int32_t.
  constexpr int32_t kADay = 24 * 3600 * 1000;
  for (const int32_t kind : {int32_t{KSyncPointOpenNamed}, int32_t{3}, int32_t{-1}}) {
    TSingleSyncPoint missing(kind, UniqueName("missing"));
    EXPECT_FALSE(missing.IsValid()) << kind;
    EXPECT_EQ(missing.WaitFor(kADay), KSyncPointInvalid);
    EXPECT_EQ(missing.Wait(), KSyncPointInvalid);
    // Neither call returns anything to check; the test only needs both to come back on an invalid
    // object.
    missing.Signal();
    missing.Reset();
  }
}

TEST(TSingleSyncPoint, CreatingANameTwiceJoinsOneEvent) {
  const std::string name = UniqueName("join");
  TSingleSyncPoint first(KSyncPointCreateNamed, name);
  TSingleSyncPoint second(KSyncPointCreateNamed, name);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  first.Signal();
  EXPECT_EQ(second.WaitFor(0), KSyncPointSignaled);
  // The wait through second consumed the signal, so first finds the event clear.
  EXPECT_EQ(first.WaitFor(0), KSyncPointTimedOut);
}
