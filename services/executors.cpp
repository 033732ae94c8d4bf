// The executors: a map of jobs by id, started when added and polled by a 20 ms timer while any
// job is held.
#include "services/executors.h"

#include <vector>

#include "services/timer.h"

namespace kestrix {
namespace {

constexpr int32_t KStepIntervalMs = 20;

// The static is built on first use and released by the static destructors unless SRelease has
// emptied it before.
TPtr<TExecutors>& Global() {
  static TPtr<TExecutors> global;
  return global;
}

// Erases a job's id from the map when it goes out of scope, also when its work throws.
class TEraseJobScope {
public:
  TEraseJobScope(std::map<int32_t, TInterfaceRef<IJobData>>& jobs, int32_t id)
      : mJobs(jobs), mId(id) {}
  ~TEraseJobScope() {
    if (mArmed) {
      mJobs.erase(mId);
    }
  }
  TEraseJobScope(const TEraseJobScope&) = delete;
  TEraseJobScope& operator=(const TEraseJobScope&) = delete;
  void Disarm() { mArmed = false; }

private:
  std::map<int32_t, TInterfaceRef<IJobData>>& mJobs;
  int32_t mId;
  bool mArmed = true;
};

} // namespace

LExecutors::~LExecutors() {
  std::map<int32_t, TInterfaceRef<IJobData>> jobs;
  // The map is emptied before an Abort runs, so work that calls back through its context's owner
  // finds nothing held: GetJobCount gives 0 and CancelJob does nothing.
  jobs.swap(mJobs);
  for (auto& [id, job] : jobs) {
    if (job->GetState() == KJobStateRunning) {
      job->Abort();
    }
  }
  jobs.clear();
  // The callback carries a plain pointer to this object, so it has to leave the timer service
  // before the object is gone.
  if (mTimerRegistered) {
    mTimerRegistered = false;
    if (const TInterfaceRef<ITimerService> service = GetTimerService()) {
      service->Unregister(StepCallback());
    }
  }
  mTimerService.Release();
}

TPtr<TExecutors> LExecutors::SGet() {
  TPtr<TExecutors>& global = Global();
  if (!global) {
    global = new LExecutors;
  }
  return global;
}

void LExecutors::SRelease() {
  Global().Release();
}

TPtr<TExecutors> LExecutors::SCreate() {
  return TPtr<TExecutors>(new LExecutors);
}

int32_t LExecutors::Post(const TInterfaceRef<IJobWork>& work) {
  return AddJob(TInterfaceRef<IJobData>(new TSimpleJob(this, work)));
}

int32_t LExecutors::GetJobState(int32_t id) {
  const auto found = mJobs.find(id);
  return found == mJobs.end() ? KJobStateNone : found->second->GetState();
}

bool LExecutors::HasJob(int32_t id) {
  return mJobs.contains(id);
}

bool LExecutors::IsCancelled(int32_t id) {
  return GetJobState(id) == KJobStateCancelled;
}

void LExecutors::CancelJob(int32_t id) {
  const auto found = mJobs.find(id);
  if (found != mJobs.end()) {
    found->second->Cancel();
  }
}

int32_t LExecutors::GetJobCount() {
  return static_cast<int32_t>(mJobs.size());
}

void LExecutors::SetTimerService(const TInterfaceRef<ITimerService>& service) {
  mTimerService = service;
}

TInterfaceRef<ITimerService> LExecutors::GetTimerService() {
  return mTimerService ? mTimerService : GetDefaultTimerService();
}

int32_t LExecutors::AddJob(const TInterfaceRef<IJobData>& job) {
  // Ids start at 1, which keeps 0 free to report a job that completed during its start.
  const int32_t id = ++mLastJobId;
  job->SetId(id);
  // The job is held before it runs, so its work can already be found or cancelled by id from
  // inside Start. The erase scope takes it out again when Run returns false or throws.
  mJobs.emplace(id, job);
  TEraseJobScope erase(mJobs, id);
  if (!job->Run()) {
    return 0;
  }
  erase.Disarm();
  UpdateTimerRegistration();
  return id;
}

void LExecutors::SStep(void* self) {
  static_cast<LExecutors*>(self)->Step();
}

void LExecutors::Step() {
  // A job's work may release the last reference to the executors.
  const TPtr<LExecutors> keepAlive(this);
  // Poll may add jobs and so change the map; walking a copy keeps the loop valid, and its
  // references keep the jobs alive. A job added meanwhile is first polled at the next step.
  std::vector<TInterfaceRef<IJobData>> polled;
  for (const auto& [id, job] : mJobs) {
    polled.push_back(job);
  }
  std::vector<TInterfaceRef<IJobData>> ended;
  for (const TInterfaceRef<IJobData>& job : polled) {
    job->Poll();
    const int32_t state = job->GetState();
    if (state == KJobStateEnded || state == KJobStateCancelled) {
      ended.push_back(job);
    }
  }
  for (const TInterfaceRef<IJobData>& job : ended) {
    // The id stays held while OnEnded and Finish run, so they can still query the job's state. If
    // one of them throws, this job is erased all the same, while ended jobs after it remain in the
    // map for the next step.
    const TEraseJobScope erase(mJobs, job->GetId());
    job->OnEnded();
    job->Finish();
  }
  UpdateTimerRegistration();
}

void LExecutors::UpdateTimerRegistration() {
  const bool hasJobs = !mJobs.empty();
  // One registration serves all jobs: the first job added registers the step, a second changes
  // nothing, and the step is unregistered once the map is empty.
  if (hasJobs == mTimerRegistered) {
    return;
  }
  const TInterfaceRef<ITimerService> service = GetTimerService();
  // The flag is left as it was when there is no service, so the next AddJob tries to register
  // again.
  if (!service) {
    return;
  }
  mTimerRegistered = hasJobs;
  if (hasJobs) {
    service->Register(KStepIntervalMs, StepCallback(), nullptr);
    return;
  }
  service->Unregister(StepCallback());
}

} // namespace kestrix
