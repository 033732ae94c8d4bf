/*
 * Checks threads and what can be set on them: names, priorities, time slices, processor affinity,
 * exit values and the count of time spent waiting for a processor. Most tests start a fresh
 * Thread, let its body change and read back its own settings into locals of the test, and compare
 * these after Join. The settings therefore end with that thread and do not reach later tests. What
 * the kernel, the user's rights or a container may refuse leads to a skip instead of a failure.
 */
#include "platform/thread.h"
#include "platform/processbarrier.h"
#include "platform/threadexit.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrix::platform;

TEST(Thread, RunsItsBodyOnceAndJoinsOnce) {
  std::atomic<int> runs{0};
  Thread thread;
  EXPECT_EQ(thread.Join(), EINVAL);
  ASSERT_EQ(thread.Start([&] { ++runs; }), 0);
  EXPECT_TRUE(thread.IsJoinable());
  // A started thread holds its object until it is joined, even if its body has already returned,
  // so a second Start is refused.
  EXPECT_EQ(thread.Start([] {}), EBUSY);
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(thread.IsJoinable());
  EXPECT_EQ(thread.Join(), EINVAL);
}

TEST(Thread, JoiningItselfIsRefused) {
  Thread thread;
  std::atomic<int> answer{-1};
  std::atomic<bool> started{false};
  ASSERT_EQ(thread.Start([&] {
    // Waits until Start has returned in the test, so that the object is complete before its own
    // thread calls Join on it.
    while (!started)
      sched_yield();
    answer = thread.Join();
  }),
            0);
  started = true;
  // The test must not join before the answer is there, or two threads would be in Join on one
  // object. The refused call leaves the thread joinable, as the last line shows.
  while (answer == -1)
    sched_yield();
  EXPECT_EQ(answer, EDEADLK);
  EXPECT_EQ(thread.Join(), 0);
}

TEST(Thread, NamesAreCutTo15BytesAtACharacterBoundary) {
  // Linux keeps 15 bytes of a thread name and a terminating null. The two-byte character after 14
  // letters would end at byte 16, so it is dropped whole and 14 bytes stay; the three-byte one
  // after 13 letters leaves 13.
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"IPCThread", "IPCThread"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"AudioCalc worker 12", "AudioCalc worke"},
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
  };
  for (const auto& entry : cases) {
    std::string seen;
    Thread thread;
    ASSERT_EQ(thread.Start([&] {
      SetCurrentThreadName(entry.name);
      seen = GetCurrentThreadName();
    }),
              0);
    thread.Join();
    EXPECT_EQ(seen, entry.kept);
    EXPECT_EQ(CutThreadName(entry.name), entry.kept);
  }
}

TEST(Thread, EveryPriorityIsAppliedAsFarAsPermitted) {
  for (const ThreadPriority priority : {ThreadPriority::Normal, ThreadPriority::High,
                                        ThreadPriority::TimeCritical, ThreadPriority::Audio}) {
    PriorityOutcome outcome;
    int nice = 0;
    Thread thread;
    // Each priority gets a new thread, so no case starts from what the one before it set.
    ASSERT_EQ(thread.Start([&] {
      outcome = SetCurrentThreadPriority(priority);
      // On Linux the nice value belongs to the single thread, and PRIO_PROCESS with a thread id
      // reads just that one.
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()));
    }),
              0);
    thread.Join();
    if (priority == ThreadPriority::Normal) {
      EXPECT_EQ(outcome.kind, PriorityOutcome::Kind::Unchanged);
    }
    if (priority == ThreadPriority::High) {
      EXPECT_NE(outcome.kind, PriorityOutcome::Kind::RealTime);
    }
    // TimeCritical and Audio may end in any kind, depending on the rights of the run. Where a nice
    // value is reported, it must be the one the kernel holds.
    if (outcome.kind == PriorityOutcome::Kind::Nice) {
      EXPECT_EQ(nice, outcome.value);
    }
  }
}

// Runs in a child: drops to an unprivileged user, which may neither use real time nor lower its
// nice value, and asks for every priority; the exit code names the first failure.
[[noreturn]] void CheckPrioritiesWithoutRights() {
  // The group goes first: once the user id is no longer root's, changing the group would be
  // refused.
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    _exit(10);
  for (const ThreadPriority priority :
       {ThreadPriority::High, ThreadPriority::TimeCritical, ThreadPriority::Audio}) {
    if (SetCurrentThreadPriority(priority).kind == PriorityOutcome::Kind::RealTime)
      _exit(11);
  }
  if (sched_getscheduler(0) != SCHED_OTHER)
    _exit(12);
  // _exit ends the child without running the exit handlers it inherited from the test program.
  _exit(0);
}

TEST(Thread, PriorityWithoutRightsLeavesTheThreadAsItIs) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to drop to an unprivileged user";
  // Runs in a child process because the rights given up cannot be regained; the test program
  // itself stays root.
  EXPECT_EXIT(CheckPrioritiesWithoutRights(), testing::ExitedWithCode(0), "");
}

TEST(Thread, AudioPriorityIsRealTimeWhenPermitted) {
  if (geteuid() != 0)
    GTEST_SKIP() << "real-time scheduling needs the right to it";
  PriorityOutcome outcome;
  int policy = -1;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    outcome = SetCurrentThreadPriority(ThreadPriority::Audio);
    policy = sched_getscheduler(0);
  }),
            0);
  thread.Join();
  // Even root can be refused here, for instance by the limits of a container.
  if (outcome.kind != PriorityOutcome::Kind::RealTime)
    GTEST_SKIP() << "the container refuses real-time scheduling";
  EXPECT_EQ(outcome.value, 50);
  // The kernel reports the reset-on-fork flag in the same number as the policy, so it is masked
  // out before comparing.
  EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
}

TEST(Thread, AnAskedSliceKeepsTheNiceValueIsSeenByOtherThreadsAndIsGivenBack) {
  std::atomic<uint64_t> id{0};
  // Hands control back and forth: the thread sets 1 once its slice is short and its id stored, the
  // test reads the slice from outside and sets 2, and only then does the thread restore its slice
  // and end.
  std::atomic<int> step{0};
  uint32_t own = 0;
  uint32_t seenWithin = 0;
  int asked = -1;
  int nice = 0;
  uint32_t givenBack = 0;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    // A nice value other than the default 0 shows whether asking for a slice resets it. Raising it
    // needs no special right.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), 5), 0);
    own = GetThreadSlice();
    asked = SetCurrentThreadSlice(100);
    seenWithin = GetThreadSlice();
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()));
    id = GetCurrentThreadId();
    step = 1;
    while (step.load() != 2) {
      sched_yield();
    }
    (void)SetCurrentThreadSlice(own);
    givenBack = GetThreadSlice();
  }),
            0);
  while (step.load() != 1) {
    sched_yield();
  }
  const uint32_t seenOutside = GetThreadSlice(id.load());
  step = 2;
  thread.Join();
  // The plain variables are read only after Join, which makes the thread's writes visible. With
  // EINVAL no slice was set and the values below would mean nothing.
  if (asked == EINVAL)
    GTEST_SKIP() << "the system keeps no slice per thread";
  EXPECT_GT(own, 0u);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(seenWithin, 100u);
  EXPECT_EQ(seenOutside, 100u);
  EXPECT_EQ(nice, 5);
  EXPECT_EQ(givenBack, own);
}

TEST(Thread, AShortenedSliceIsGivenBackAloneAndOnlyALongerOneIsShortened) {
  // What the thread sees after each step: its slice and its nice value.
  struct TSeen {
    uint32_t slice = 0;
    int nice = 0;
    bool operator==(const TSeen&) const = default;
  };
  // Reads the state of whichever thread calls it, so it is called only inside the thread's body.
  const auto seen = [] {
    return TSeen{GetThreadSlice(),
                 getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()))};
  };
  const auto renice = [](int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), nice);
  };
  TSeen own;
  TSeen shortened;
  TSeen givenBack;
  TSeen reniced;
  TSeen notLonger;
  // Starts at 1 so that the 0 expected below can only come from the saved slice.
  uint64_t savedWhenNotLonger = 1;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    ASSERT_EQ(renice(5), 0);
    own = seen();
    SavedThreadSlice saved = ShortenCurrentThreadSlice(100);
    shortened = seen();
    GiveBackThreadSlice(saved);
    givenBack = seen();
    // A nice value set while the slice was short (a user's renice) stays when it is given back.
    saved = ShortenCurrentThreadSlice(100);
    ASSERT_EQ(renice(7), 0);
    GiveBackThreadSlice(saved);
    reniced = seen();
    // A slice no longer than the one asked for stays as it is, and nothing is given back.
    const SavedThreadSlice none = ShortenCurrentThreadSlice(own.slice);
    savedWhenNotLonger = none.runtime;
    notLonger = seen();
    GiveBackThreadSlice(none);
  }),
            0);
  thread.Join();
  if (own.slice == 0)
    GTEST_SKIP() << "the system keeps no slice per thread";
  // A slice of 100 or less would not be shortened at all, and the comparisons below would prove
  // nothing.
  ASSERT_GT(own.slice, 100u);
  EXPECT_EQ(own.nice, 5);
  EXPECT_EQ(shortened, (TSeen{100, 5}));
  EXPECT_EQ(givenBack, own);
  // The slice returns to its old length while the nice value stays at the 7 set in between, not
  // the 5 from before.
  EXPECT_EQ(reniced, (TSeen{own.slice, 7}));
  EXPECT_EQ(savedWhenNotLonger, 0u);
  EXPECT_EQ(notLonger, (TSeen{own.slice, 7}));
}

TEST(Thread, ASliceIsNotGivenBackToAThreadWhosePolicyChangedMeanwhile) {
  // Whoever changed the thread's policy while its slice was short keeps the change.
  int policy = -1;
  int givenBackPolicy = -1;
  bool shortened = false;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    const SavedThreadSlice saved = ShortenCurrentThreadSlice(100);
    // A saved runtime of 0 means that nothing was shortened, so there is nothing to give back.
    shortened = saved.runtime != 0;
    const sched_param idle{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &idle), 0);
    policy = sched_getscheduler(0);
    // Restoring the saved slice together with the old policy would undo the change to SCHED_IDLE;
    // the next line would then read another policy.
    GiveBackThreadSlice(saved);
    givenBackPolicy = sched_getscheduler(0);
  }),
            0);
  thread.Join();
  if (!shortened)
    GTEST_SKIP() << "the system keeps no slice per thread";
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(givenBackPolicy, SCHED_IDLE);
}

TEST(Thread, ASliceIsNotAskedForAThreadOfAnotherPolicy) {
  // The starting values differ from the expected ones (EINVAL, SCHED_IDLE, 0), so a body that did
  // not run cannot pass.
  int asked = 0;
  int policy = -1;
  uint32_t slice = 1;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    const sched_param none{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &none), 0);
    asked = SetCurrentThreadSlice(100);
    policy = sched_getscheduler(0);
    slice = GetThreadSlice();
  }),
            0);
  thread.Join();
  EXPECT_EQ(asked, EINVAL);
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(slice, 0u);
}

TEST(Thread, AffinityNumbersTheAllowedProcessors) {
  const std::vector<int>& cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  const uint64_t all = ProcessAffinityMask();
  // Bit i of a mask stands for the i-th allowed processor, not for processor number i, and a mask
  // reaches 64 of them at most. With processors 2, 3 and 6 allowed, the full mask is 7, the last
  // bit is 4, and that bit means processor 6.
  EXPECT_EQ(__builtin_popcountll(all), static_cast<int>(std::min<size_t>(cpus.size(), 64)));

  const uint64_t last = uint64_t{1} << (std::min<size_t>(cpus.size(), 64) - 1);
  int ranOn = -1;
  uint64_t seen = 0;
  int zeroMask = 0;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    // An empty mask would leave the thread nowhere to run and is refused.
    zeroMask = SetCurrentThreadAffinity(0);
    if (SetCurrentThreadAffinity(last) == 0) {
      seen = GetCurrentThreadAffinity();
      ranOn = sched_getcpu();
    }
  }),
            0);
  thread.Join();
  EXPECT_EQ(zeroMask, EINVAL);
  EXPECT_EQ(seen, last);
  EXPECT_EQ(ranOn, cpus[std::min<size_t>(cpus.size(), 64) - 1]);

  // A thread that was never started has nothing to set an affinity on.
  Thread idle;
  EXPECT_EQ(SetThreadAffinity(idle, all), EINVAL);
}

// The exit function captures nothing, so it reports through these globals.
std::atomic<int> gExitCalls{0};
std::atomic<void*> gExitValue{nullptr};

TEST(Thread, AnEndingThreadHandsItsExitValueToTheFunction) {
  ThreadExitValue value([](void* v) {
    gExitValue = v;
    ++gExitCalls;
  });
  ASSERT_TRUE(value.IsValid());
  int marker = 0;
  // Starts as a non-null pointer so that the null read by the thread is seen to come from Get.
  void* seen = &marker;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    seen = value.Get();
    value.Set(&marker);
  }),
            0);
  ASSERT_EQ(thread.Join(), 0);
  EXPECT_EQ(seen, nullptr) << "a thread starts without a value";
  EXPECT_EQ(gExitCalls, 1);
  EXPECT_EQ(gExitValue, &marker);

  // The same Thread object can be started again after Join. The null set last replaces the marker,
  // so the count stays at 1.
  ASSERT_EQ(thread.Start([&] {
    value.Set(&marker);
    value.Set(nullptr);
  }),
            0);
  ASSERT_EQ(thread.Join(), 0);
  EXPECT_EQ(gExitCalls, 1) << "a null value calls nothing";
}

TEST(Thread, TheProcessBarrierRunsOnceTheProcessIsRegistered) {
  // Holds only while no earlier code in this process has registered it; a test that does so before
  // this one would break the check.
  EXPECT_FALSE(ProcessBarrier()) << "nothing registered this process yet";
  if (!EnableProcessBarrier())
    GTEST_SKIP() << "the kernel offers no process barrier";
  EXPECT_TRUE(EnableProcessBarrier()) << "registering again";
  EXPECT_TRUE(ProcessBarrier());
}

// Keeps the calling thread busy on the processor of `mask` for `span`.
static void SpinOn(uint64_t mask, std::chrono::milliseconds span) {
  ASSERT_EQ(SetCurrentThreadAffinity(mask), 0);
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(Thread, AThreadThatSharesItsProcessorCountsItsWaitAndAForkedChildCountsItsOwn) {
  if (access("/proc/thread-self/schedstat", R_OK) != 0)
    GTEST_SKIP() << "the system keeps no scheduler statistics";
  // x & -x keeps the lowest set bit: 12 (1100) gives 4 (0100). Both threads are bound to this one
  // processor and have to share it.
  const uint64_t one = ProcessAffinityMask() & -ProcessAffinityMask();
  // The test's own thread is bound as well, so its mask is kept and put back before later tests
  // run on it.
  const uint64_t allowed = GetCurrentThreadAffinity();
  const auto span = std::chrono::milliseconds(200);
  const std::chrono::nanoseconds before = CurrentThreadWaitForAProcessor();
  Thread rival;
  ASSERT_EQ(rival.Start([&] { SpinOn(one, span); }), 0);
  SpinOn(one, span);
  rival.Join();
  ASSERT_EQ(SetCurrentThreadAffinity(allowed), 0);
  // The count grows over the thread's whole life, so only the difference belongs to this test. Of
  // 200 ms shared by two threads about 100 ms is waiting; the check asks for 20 to allow for a
  // loaded machine.
  const std::chrono::nanoseconds waited = CurrentThreadWaitForAProcessor() - before;
  // Two busy threads on one processor: each waits about half the time.
  EXPECT_GE(waited, std::chrono::milliseconds(20));
  const std::chrono::nanoseconds parentsNow = CurrentThreadWaitForAProcessor();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's thread is new to the scheduler and has hardly waited, so its own count lies
    // below the parent's. A count still tied to the parent's thread would not be smaller, and the
    // child would answer 1.
    _exit(CurrentThreadWaitForAProcessor() < parentsNow ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read its parent's count";
}
