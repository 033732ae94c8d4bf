/*
 * Drives the job executors with works and a timer service controlled by the test, so that a
 * polling step happens exactly when the test calls Step. Post starts a work at once; if its Start
 * returns true it becomes a job with a positive id, which is polled until the state in its context
 * is no longer running. The works of a test write to one shared event list, which shows the order
 * of calls across them. The last test uses the process-wide instance and real timers instead.
 */
#include "services/executors.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/threadkind.h"
#include "services/timer.h"

namespace kestrix {
namespace {

// A timer service that keeps its registrations, so that a test steps the executors itself.
class TManualTimerService : public TForgetable, public ITimerService {
public:
  void Register(int32_t periodMs, const TTimerCallback& callback, const char* name) override {
    log.push_back("register " + std::to_string(periodMs) + (name == nullptr ? " null" : name));
    registered = callback;
  }
  // A callback other than the registered one is logged as "unregister other", so a mismatch shows
  // up in the comparisons of the log.
  void Unregister(const TTimerCallback& callback) override {
    log.push_back(callback == registered ? "unregister" : "unregister other");
    registered = TTimerCallback();
  }
  // Stands for one tick of the timer and needs a callback to be registered.
  void Step() const { registered(); }

  std::vector<std::string> log;
  TTimerCallback registered;
};

// A work whose start completes or goes on, and which records what the executors tell it.
class TWork : public TForgetable, public IJobWork {
public:
  explicit TWork(bool goesOn, std::vector<std::string>& events) : goesOn(goesOn), events(events) {}
  bool Start(TJobContext& started) override {
    // Keeps the executors' context, through which the test later sets the job's state as a real
    // work would.
    context = &started;
    events.push_back("start");
    if (throwOnStart) {
      throw std::runtime_error("start failed");
    }
    return goesOn;
  }
  void Finish() override { events.push_back("finish"); }
  void Abort() override { events.push_back("abort"); }

  bool goesOn;
  bool throwOnStart = false;
  std::vector<std::string>& events;
  TJobContext* context = nullptr;
};

class ExecutorsTest : public testing::Test {
protected:
  // Runs after the member initialisers, so the service and the executors both exist by now.
  ExecutorsTest() { executors->SetTimerService(TInterfaceRef<ITimerService>(service)); }
  TWork* NewWork(bool goesOn) {
    // The list holds a reference to each work, so the raw pointer stays usable after the executors
    // have let the job go.
    works.push_back(new TWork(goesOn, events));
    return works.back().Get();
  }
  int32_t PostWork(TWork* work) { return executors->Post(TInterfaceRef<IJobWork>(work)); }

  std::vector<std::string> events;
  std::vector<TPtr<TWork>> works;
  TManualTimerService* service = new TManualTimerService;
  // Keeps the service alive after the executors are destroyed, so that its log can still be read.
  TPtr<TManualTimerService> serviceRef{service};
  // Declared last and so destroyed first: jobs still running are aborted then, and their works
  // write to the event list above.
  TPtr<TExecutors> executors = LExecutors::SCreate();
};

using Events = std::vector<std::string>;

TEST_F(ExecutorsTest, WorkThatCompletesInItsStartLeavesNoJobAndNoTimer) {
  EXPECT_EQ(PostWork(NewWork(false)), 0);
  EXPECT_EQ(executors->GetJobCount(), 0);
  EXPECT_TRUE(service->log.empty());
  EXPECT_EQ(events, (Events{"start"}));
}

TEST_F(ExecutorsTest, RunningJobsArePolledUntilTheyEndAndIdsAreNeverReused) {
  TWork* first = NewWork(true);
  TWork* second = NewWork(true);
  EXPECT_EQ(PostWork(first), 1);
  EXPECT_EQ(PostWork(second), 2);
  EXPECT_EQ(executors->GetJobState(1), KJobStateRunning);
  // Two running jobs share one timer registration.
  EXPECT_EQ(service->log, (Events{"register 20 null"}));

  service->Step();
  EXPECT_EQ(executors->GetJobCount(), 2);
  first->context->SetState(KJobStateEnded);
  service->Step();
  // Setting the state did nothing by itself; the finish came with the next step, and only for the
  // job that had ended.
  EXPECT_EQ(events, (Events{"start", "start", "finish"}));
  EXPECT_EQ(executors->GetJobState(1), KJobStateNone);
  EXPECT_FALSE(executors->HasJob(1));
  EXPECT_TRUE(executors->HasJob(2));

  second->context->SetState(KJobStateCancelled);
  EXPECT_TRUE(executors->IsCancelled(2));
  service->Step();
  EXPECT_EQ(executors->GetJobCount(), 0);
  // The timer goes with the last job. The next post gets id 3 although no job is left.
  EXPECT_EQ(service->log, (Events{"register 20 null", "unregister"}));
  EXPECT_EQ(PostWork(NewWork(true)), 3);
}

TEST_F(ExecutorsTest, CancelOnlyRaisesTheContextFlag) {
  TWork* work = NewWork(true);
  const int32_t id = PostWork(work);
  executors->CancelJob(id);
  // An id without a job is ignored.
  executors->CancelJob(99);
  EXPECT_TRUE(work->context->IsCancelRequested());
  EXPECT_FALSE(executors->IsCancelled(id));
  EXPECT_FALSE(executors->IsCancelled(99));
  // The work does not react to the request, so the job survives the step: ending it is up to the
  // work, through its state.
  service->Step();
  EXPECT_TRUE(executors->HasJob(id));
}

TEST_F(ExecutorsTest, DestroyingTheExecutorsAbortsRunningJobsOnly) {
  TWork* running = NewWork(true);
  TWork* ended = NewWork(true);
  PostWork(running);
  PostWork(ended);
  ended->context->SetState(KJobStateEnded);
  events.clear();
  executors = nullptr;
  // The ended job had not been polled since its state changed, so destruction finishes it instead
  // of aborting it.
  EXPECT_EQ(events, (Events{"abort", "finish"}));
  EXPECT_EQ(service->log, (Events{"register 20 null", "unregister"}));
}

TEST_F(ExecutorsTest, StartThatThrowsLeavesNoJobBehind) {
  TWork* work = NewWork(true);
  work->throwOnStart = true;
  EXPECT_THROW(PostWork(work), std::runtime_error);
  EXPECT_EQ(executors->GetJobCount(), 0);
  EXPECT_FALSE(executors->HasJob(1));
  EXPECT_TRUE(service->log.empty());
  // The failed start had already used up id 1.
  EXPECT_EQ(PostWork(NewWork(true)), 2);
}

TEST(ExecutorsInstance, ProcessWideInstanceStepsThroughTheDefaultTimerService) {
  const TThreadKindScope kind(KGui);
  std::vector<std::string> events;
  TPtr<TWork> work = new TWork(true, events);
  TPtr<TExecutors> executors = LExecutors::SGet();
  EXPECT_EQ(LExecutors::SGet(), executors);
  EXPECT_EQ(executors->Post(TInterfaceRef<IJobWork>(work.Get())), 1);
  work->context->SetState(KJobStateEnded);
  // At most 50 passes of 5 ms, about 250 ms, which leaves room for several 20 ms periods.
  for (int pass = 0; pass < 50 && executors->GetJobCount() != 0; ++pass) {
    ProcessDueTimers();
    usleep(5000);
  }
  EXPECT_EQ(events, (Events{"start", "finish"}));
  executors = nullptr;
  LExecutors::SRelease();
  EXPECT_NE(LExecutors::SGet(), nullptr);
}

} // namespace
} // namespace kestrix
