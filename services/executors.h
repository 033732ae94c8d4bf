// Executors and jobs: work that runs cooperatively on the thread that drives the timer service. A
// job starts when it is added; work that goes on elsewhere is polled from a timer callback until
// it ends or is cancelled. There is no thread and no queue of their own.
//
//   const int32_t id = LExecutors::SGet()->Post(TInterfaceRef<IJobWork>(new TDownload(url)));
//   LExecutors::SGet()->CancelJob(id);   // raises the context's cancel flag; the work ends itself
//
// Thread-safety: the executors, their jobs and every call on the work belong to the thread that
// drives the timer service; only a job's context is shared with the work's threads, under its own
// lock. The instance lives from the first SGet until SRelease or the static destructors. States
// and polling: services/design.md.
#pragma once

#include <cstdint>
#include <map>

#include "core/criticalsection.h"
#include "core/ptr.h"
#include "services/interfaceref.h"
#include "services/timerservice.h"

namespace kestrix {

namespace NExecutor {
// The result of work that produces none.
struct TVoid {};
} // namespace NExecutor

inline constexpr int32_t KJobStateNone = 0;
inline constexpr int32_t KJobStateCreated = 1;
inline constexpr int32_t KJobStateRunning = 2;
inline constexpr int32_t KJobStateEnded = 3;
inline constexpr int32_t KJobStateCancelled = 4;

class LExecutors;

// The state a job shares with its work. The work may keep a plain pointer to it until its
// `Finish` returns, and may use it from any thread.
template <class TResult, class TProgress> class TExecutionContext : public TForgetable {
public:
  explicit TExecutionContext(LExecutors* owner) : mOwner(owner) {}

  // The executors that own the job.
  LExecutors* Owner() const { return mOwner; }

  int32_t GetState() const {
    const TCriticalSectionLock guard(&mLock);
    return mState;
  }
  // The work ends the job with KJobStateEnded or KJobStateCancelled.
  void SetState(int32_t state) {
    const TCriticalSectionLock guard(&mLock);
    mState = state;
  }
  bool IsCancelRequested() const {
    const TCriticalSectionLock guard(&mLock);
    return mCancelRequested;
  }
  void RequestCancel() {
    const TCriticalSectionLock guard(&mLock);
    mCancelRequested = true;
  }
  TProgress GetProgress() const {
    const TCriticalSectionLock guard(&mLock);
    return mProgress;
  }
  void SetProgress(TProgress progress) {
    const TCriticalSectionLock guard(&mLock);
    mProgress = progress;
  }
  // The result; the work sets it before it ends the job.
  TResult& Result() { return mResult; }

private:
  mutable TCriticalSection mLock;
  LExecutors* mOwner;
  TResult mResult{};
  TProgress mProgress{};
  int32_t mState = KJobStateCreated;
  bool mCancelRequested = false;
};

using TJobContext = TExecutionContext<NExecutor::TVoid, int>;

// The work a caller posts.
class IJobWork {
public:
  // Starts the work; true when it goes on after the call, false when it has completed.
  virtual bool Start(TJobContext& context) = 0;
  // The job leaves the executors.
  virtual void Finish() = 0;
  // The executors are destroyed while the job is still running (`Finish` follows).
  virtual void Abort() = 0;

protected:
  ~IJobWork() = default;
};

// A job as the executors see it.
class IJobData {
public:
  virtual void SetId(int32_t id) = 0;
  virtual int32_t GetId() const = 0;
  virtual int32_t GetState() const = 0;
  // Starts the work: true when it goes on.
  virtual bool Run() = 0;
  // Called for an ended job just before `Finish`.
  virtual void OnEnded() = 0;
  virtual void Finish() = 0;
  // Called for every job at every step.
  virtual void Poll() = 0;
  virtual void Cancel() = 0;
  virtual void Abort() = 0;

protected:
  ~IJobData() = default;
};

// A job over a work and a context of its own.
template <class TResult, class TProgress> class TJobBase : public TForgetable, public IJobData {
public:
  TJobBase(LExecutors* executors, const TInterfaceRef<IJobWork>& work)
      : mWork(work), mContext(new TExecutionContext<TResult, TProgress>(executors)) {}

  void SetId(int32_t id) override { mId = id; }
  int32_t GetId() const override { return mId; }
  int32_t GetState() const override { return mContext->GetState(); }
  bool Run() override {
    mContext->SetState(KJobStateRunning);
    const bool goesOn = mWork->Start(*mContext);
    if (!goesOn) {
      mContext->SetState(KJobStateEnded);
    }
    return goesOn;
  }
  void Finish() override { mWork->Finish(); }
  void Cancel() override { mContext->RequestCancel(); }
  void Abort() override {
    mWork->Abort();
    mWork->Finish();
  }

private:
  int32_t mId = -1;
  TInterfaceRef<IJobWork> mWork;
  TPtr<TExecutionContext<TResult, TProgress>> mContext;
};

// The job that `Post` makes: nothing to do when it ends or is polled.
class TSimpleJob : public TJobBase<NExecutor::TVoid, int> {
public:
  using TJobBase::TJobBase;
  void OnEnded() override {}
  void Poll() override {}
};

// The abstract executor.
class TExecutors : public TForgetable {
public:
  // Starts a `TSimpleJob` for the work; its id, or 0 when it completed during its start.
  virtual int32_t Post(const TInterfaceRef<IJobWork>& work) = 0;
  // The job's state, or KJobStateNone for an id that is not held.
  virtual int32_t GetJobState(int32_t id) = 0;
  virtual bool HasJob(int32_t id) = 0;
  // Whether the job's state is KJobStateCancelled.
  virtual bool IsCancelled(int32_t id) = 0;
  // Asks the job's work to stop (it ends itself); an unknown id is ignored.
  virtual void CancelJob(int32_t id) = 0;
  virtual int32_t GetJobCount() = 0;
  // The timer service that polls the jobs; an empty one means the default timer service.
  virtual void SetTimerService(const TInterfaceRef<ITimerService>& service) = 0;
  virtual TInterfaceRef<ITimerService> GetTimerService() = 0;
  // Gives the job the next id and starts it; the id, or 0 when it completed during its start.
  // A start that throws leaves no job behind; the exception goes on to the caller.
  virtual int32_t AddJob(const TInterfaceRef<IJobData>& job) = 0;
};

class LExecutors : public TExecutors {
public:
  LExecutors() = default;
  // Aborts the jobs still running (the work's `Abort`, then `Finish`) and unregisters the step.
  ~LExecutors() override;
  LExecutors(const LExecutors&) = delete;
  LExecutors& operator=(const LExecutors&) = delete;

  // The process-wide instance, made on first call.
  static TPtr<TExecutors> SGet();
  // Drops the process-wide instance (the next SGet makes a new one).
  static void SRelease();
  // A separate instance.
  static TPtr<TExecutors> SCreate();

  int32_t Post(const TInterfaceRef<IJobWork>& work) override;
  int32_t GetJobState(int32_t id) override;
  bool HasJob(int32_t id) override;
  bool IsCancelled(int32_t id) override;
  void CancelJob(int32_t id) override;
  int32_t GetJobCount() override;
  void SetTimerService(const TInterfaceRef<ITimerService>& service) override;
  TInterfaceRef<ITimerService> GetTimerService() override;
  int32_t AddJob(const TInterfaceRef<IJobData>& job) override;

private:
  static void SStep(void* self);
  void Step();
  void UpdateTimerRegistration();
  TTimerCallback StepCallback() { return {this, &SStep}; }

  int32_t mLastJobId = 0;
  std::map<int32_t, TInterfaceRef<IJobData>> mJobs;
  bool mTimerRegistered = false;
  TInterfaceRef<ITimerService> mTimerService;
};

} // namespace kestrix
