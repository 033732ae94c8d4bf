/*
 * Runs real threads through TThread and checks what they see from the inside. Record, executed on
 * the new thread, stores its name, scheduling and arguments in a TSeen, which RunRecorded returns
 * after the join. Other tests cover joining too early, twice or from the thread itself, and
 * destroying the object while its thread still runs. The death test lets exceptions escape a
 * callback in a child process, because that ends the process.
 */
#include "core/thread.h"

#include <atomic>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/errorcommon.h"
#include "core/options.h"
#include "platform/thread.h"
#include "tests/support/recordinglog.h"

using namespace kestrix;

namespace {

// What a thread function saw of its own thread.
struct TSeen {
  void* context = nullptr;
  TThreadParameter parameter = -1;
  std::string name;
  int policy = -1;
  int realTimePriority = -1;
  // Lies outside the Linux nice range of -20 to 19, so a callback that never ran can't pass for
  // one that did.
  int nice = 99;
  int calls = 0;
};

uint32_t Record(void* context, TThreadParameter parameter) {
  auto* seen = static_cast<TSeen*>(context);
  seen->context = context;
  seen->parameter = parameter;
  seen->name = platform::GetCurrentThreadName();
  // The kernel may report the reset-on-fork flag together with the policy; without the mask the
  // comparisons with SCHED_OTHER and SCHED_FIFO would fail.
  seen->policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  sched_getparam(0, &param);
  seen->realTimePriority = param.sched_priority;
  // On Linux the nice value belongs to the single thread, so the thread's own id is passed, not
  // that of the process.
  seen->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(platform::GetCurrentThreadId()));
  ++seen->calls;
  return 0;
}

// Runs Record on a thread of the priority kind and name; what it saw.
TSeen RunRecorded(int32_t priorityKind, TThreadParameter parameter, const char* name) {
  TSeen seen;
  TThread thread;
  thread.Init(priorityKind, parameter, TThreadCallback{&seen, &Record}, name);
  EXPECT_TRUE(thread.Start());
  // The new thread writes into the local `seen`, so the join must come before the return. It also
  // makes those writes visible here without a lock.
  EXPECT_TRUE(thread.Join());
  return seen;
}

// Gives the baseline for normal threads: a new Linux thread inherits the nice value of the thread
// that creates it.
int CurrentNice() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(platform::GetCurrentThreadId()));
}

} // namespace

TEST(TThread, JoinWithoutStartAnswersFalse) {
  const std::unique_ptr<TThread> thread = TThread::SCreate();
  EXPECT_FALSE(thread->IsJoinable());
  EXPECT_FALSE(thread->Join());
  // A started thread with the default callback runs and joins once.
  EXPECT_TRUE(thread->Start());
  // A successful join uses up the thread, so the second call answers false, as before the start.
  EXPECT_TRUE(thread->Join());
  EXPECT_FALSE(thread->Join());
}

TEST(TThread, RunsTheCallbackOnceWithItsContextParameterAndName) {
  const TSeen seen = RunRecorded(KThreadPriorityNormal, 7, "IPCReader");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.parameter, 7);
  EXPECT_EQ(seen.name, "IPCReader");
}

// Linux keeps 16 bytes for a thread name including the terminating zero. The first name has 21
// bytes and loses "Thread"; the second has exactly 15 and stays whole.
TEST(TThread, NamesAreCutTo15Bytes) {
  EXPECT_EQ(RunRecorded(KThreadPriorityNormal, 0, "AudioCalcWorkerThread").name, "AudioCalcWorker");
  EXPECT_EQ(RunRecorded(KThreadPriorityNormal, 0, "ExactlyFifteen!").name, "ExactlyFifteen!");
}

TEST(TThread, PriorityKindsApplyNormalHighAndAudioScheduling) {
  // Read rather than taken as 0, since the tests themselves may run under a changed nice value.
  const int base = CurrentNice();
  const TSeen normal = RunRecorded(KThreadPriorityNormal, 0, "normal");
  EXPECT_EQ(normal.policy, SCHED_OTHER);
  EXPECT_EQ(normal.nice, base);

  // Lowering a nice value normally needs privileges, so the exact values are checked for root
  // alone.
  const bool privileged = geteuid() == 0;
  const TSeen high = RunRecorded(KThreadPriorityHigh, 0, "high");
  EXPECT_EQ(high.policy, SCHED_OTHER);
  if (privileged) {
    EXPECT_EQ(high.nice, -5);
  }

  // Audio threads get real-time scheduling where it is permitted, else a low nice value; the
  // option asks for the older, higher priority.
  const auto expectAudio = [&](const TSeen& seen, int realTime, int nice) {
    // Under SCHED_FIFO the real-time priority decides and the nice value plays no part, so it
    // isn't checked.
    if (seen.policy == SCHED_FIFO) {
      EXPECT_EQ(seen.realTimePriority, realTime);
      return;
    }
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    if (privileged) {
      EXPECT_EQ(seen.nice, nice);
    }
  };
  // Removed first so that the first run sees the default of 50 or nice -11. With the option set,
  // the second run expects 60 or -15. The last removal keeps the setting from reaching other
  // tests.
  TOptionRegistry::SRemoveOption("Pre9.6AudioThreadPriority");
  expectAudio(RunRecorded(KThreadPriorityAudio, 0, "audio"), 50, -11);
  TOptionRegistry::SSetOption(TOption("Pre9.6AudioThreadPriority"));
  expectAudio(RunRecorded(KThreadPriorityAudio, 0, "audio-old"), 60, -15);
  TOptionRegistry::SRemoveOption("Pre9.6AudioThreadPriority");
}

TEST(TThread, JoiningFromTheThreadItselfThrowsAResourceDeadlock) {
  struct TContext {
    TThread* thread;
    std::error_code error;
  };
  TThread thread;
  TContext context{&thread, {}};
  thread.Init(KThreadPriorityNormal, 0,
              TThreadCallback{&context,
                              [](void* raw, TThreadParameter) -> uint32_t {
                                auto* self = static_cast<TContext*>(raw);
                                // The exception has to be caught inside the callback; one that
                                // escapes ends the process, as the death test below shows.
                                try {
                                  self->thread->Join();
                                } catch (const std::system_error& e) {
                                  self->error = e.code();
                                }
                                return 0;
                              }},
              "self-join");
  ASSERT_TRUE(thread.Start());
  // The refused self-join must leave the thread joinable from outside. This join also has to
  // precede the reading of `context.error`.
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(context.error, std::errc::resource_deadlock_would_occur);
}

TEST(TThread, MayBeDestroyedRightAfterStartWhileItsThreadRuns) {
  // The thread touches nothing of the context after it stored `done`.
  struct TContext {
    // Holds the callback back until the TThread and the name's buffer are gone, so the destruction
    // surely happens while the thread is running.
    std::atomic<bool> go{false};
    std::string name;
    TThreadParameter parameter = 0;
    std::atomic<bool> done{false};
  };
  TContext context;
  {
    char buffer[32];
    std::strcpy(buffer, "Detached");
    auto thread = TThread::SCreate();
    thread->Init(KThreadPriorityHigh, 42,
                 TThreadCallback{&context,
                                 [](void* raw, TThreadParameter parameter) -> uint32_t {
                                   auto* self = static_cast<TContext*>(raw);
                                   // Reads the atomic anew in each round and yields, so that the
                                   // main thread gets on even with a single processor.
                                   while (!self->go)
                                     std::this_thread::yield();
                                   self->parameter = parameter;
                                   self->name = platform::GetCurrentThreadName();
                                   // Stored last: the atomic store publishes the name and
                                   // parameter written before it, and lets the main thread leave
                                   // the scope of `context`.
                                   self->done = true;
                                   return 0;
                                 }},
                 buffer);
    ASSERT_TRUE(thread->Start());
    // The object and the name's buffer go before the new thread may have read either.
    std::memset(buffer, 'x', sizeof(buffer) - 1);
  }
  // The thread runs on without its object.
  context.go = true;
  // Takes the place of a join, as no object is left to join. Returning earlier would destroy
  // `context` under the running thread.
  while (!context.done)
    std::this_thread::yield();
  EXPECT_EQ(context.name, "Detached");
  EXPECT_EQ(context.parameter, 42);
}

// Derived from std::exception, so the log line can carry its what() text.
uint32_t ThrowRuntimeError(void*, TThreadParameter) {
  throw std::runtime_error("broken pipe");
}

// An int has no message to show, so the log line has to say "unknown exception".
uint32_t ThrowInteger(void*, TThreadParameter) {
  throw 7;
}

TEST(TThreadDeathTest, ACallbackThatThrowsIsLoggedWithTheThreadNameAndStopsTheProcess) {
  const struct {
    TThreadCallback::TFunction function;
    const char* line;
  } cases[] = {
      {&ThrowRuntimeError, "Exception: Uncaught exception in thread 'Worker': broken pipe\n"},
      {&ThrowInteger, "Exception: Uncaught exception in thread 'Worker': unknown exception\n"},
  };
  for (const auto& c : cases) {
    // The block runs in a child process whose error stream is matched. If the exception didn't end
    // that process, the block would reach _Exit(0), and the exit code 0 instead of 1 would fail
    // the test.
    EXPECT_EXIT(
        {
          static test::TStderrLog log;
          SetInstalledLogSink(&log);
          SetFatalErrorWithoutMessageBox(true);
          TThread thread;
          thread.Init(KThreadPriorityNormal, 0, TThreadCallback{nullptr, c.function}, "Worker");
          thread.Start();
          thread.Join();
          std::_Exit(0);
        },
        testing::ExitedWithCode(1), testing::HasSubstr(c.line));
  }
}
