// Pthreads and the per-thread settings. Priorities try real-time FIFO scheduling first (with
// SCHED_RESET_ON_FORK, so that children start normal), then the nice value of the thread, then
// the lowest nice value RLIMIT_NICE allows; a refusal at every step leaves the thread unchanged.
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <linux/sched.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

// What a new thread owns: its body, and the gate that holds it back until Start has published
// the thread's handle, so that the body may ask whether it runs on the thread a Thread holds.
struct StartState {
  std::function<void()> body;
  std::mutex mutex;
  std::condition_variable released;
  bool isReleased = false;
};

void* RunBody(void* argument) {
  std::unique_ptr<StartState> state(static_cast<StartState*>(argument));
  {
    std::unique_lock lock(state->mutex);
    state->released.wait(lock, [&] { return state->isReleased; });
  }
  state->body();
  return nullptr;
}

struct PriorityPlan {
  int realTime; // FIFO priority; 0 = never real time
  int nice;
};

PriorityPlan PlanFor(ThreadPriority priority) {
  switch (priority) {
  case ThreadPriority::High:
    return {0, -5};
  case ThreadPriority::TimeCritical:
    return {60, -15};
  case ThreadPriority::Audio:
    return {50, -11};
  case ThreadPriority::Normal:
    break;
  }
  return {0, 0};
}

// Real-time FIFO at `priority`, or at the highest priority RLIMIT_RTPRIO allows; the priority
// applied, or 0.
int TryRealTime(int priority) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  rlimit limit{};
  int candidates[2] = {priority, 0};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<int>(limit.rlim_cur) < priority)
    candidates[1] = static_cast<int>(limit.rlim_cur);
  for (const int candidate : candidates) {
    if (candidate <= 0)
      continue;
    sched_param param{};
    param.sched_priority = candidate;
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
      return candidate;
  }
  return 0;
}

// The nice value `nice`, or the lowest RLIMIT_NICE allows when that is still below the current
// one; whether anything changed, with the value applied.
bool TryNice(int nice, int& applied) {
  const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || nice >= current)
    return false;
  if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
    applied = nice;
    return true;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return false;
  const int floor = 20 - static_cast<int>(limit.rlim_cur);
  if (floor >= current || floor <= nice)
    return false;
  if (setpriority(PRIO_PROCESS, tid, floor) != 0)
    return false;
  applied = floor;
  return true;
}

int ApplyAffinity(pthread_t thread, uint64_t mask) {
  const std::vector<int>& cpus = AllowedCpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  for (size_t i = 0; i < cpus.size() && i < 64; ++i) {
    if (mask & (uint64_t{1} << i)) {
      CPU_SET(cpus[i], &set);
      any = true;
    }
  }
  if (!any)
    return EINVAL;
  return pthread_setaffinity_np(thread, sizeof(set), &set);
}

} // namespace

Thread::~Thread() {
  if (mJoinable)
    pthread_detach(mHandle);
}

int Thread::Start(std::function<void()> body) {
  if (mJoinable)
    return EBUSY;
  auto* state = new StartState{std::move(body), {}, {}, false};
  const int result = pthread_create(&mHandle, nullptr, &RunBody, state);
  if (result != 0) {
    delete state;
    return result;
  }
  mJoinable = true;
  // Notified under the lock: the thread cannot free the state before this scope leaves it.
  std::lock_guard lock(state->mutex);
  state->isReleased = true;
  state->released.notify_one();
  return 0;
}

int Thread::Join() {
  if (!mJoinable)
    return EINVAL;
  if (IsCurrentThread())
    return EDEADLK;
  const int result = pthread_join(mHandle, nullptr);
  if (result == 0)
    mJoinable = false;
  return result;
}

int Thread::Detach() {
  if (!mJoinable)
    return EINVAL;
  mJoinable = false;
  return pthread_detach(mHandle);
}

bool Thread::IsCurrentThread() const {
  return mJoinable && pthread_equal(mHandle, pthread_self());
}

PriorityOutcome SetCurrentThreadPriority(ThreadPriority priority) {
  const PriorityPlan plan = PlanFor(priority);
  if (plan.realTime > 0) {
    const int applied = TryRealTime(plan.realTime);
    if (applied > 0)
      return {PriorityOutcome::Kind::RealTime, applied};
  }
  int applied = 0;
  if (plan.nice < 0 && TryNice(plan.nice, applied))
    return {PriorityOutcome::Kind::Nice, applied};
  return {};
}

std::string CutThreadName(std::string_view name) {
  constexpr size_t kMaxBytes = 15;
  if (name.size() <= kMaxBytes)
    return std::string(name);
  size_t end = kMaxBytes;
  // Step back over continuation bytes so that the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

void SetCurrentThreadName(std::string_view name) {
  pthread_setname_np(pthread_self(), CutThreadName(name).c_str());
}

uint64_t CurrentThreadPreemptions() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(usage.ru_nivcsw);
}

namespace {

// Counted up in every child a fork makes, so that the child's copy of a thread's cached objects
// sees a count other than the one they were made under.
std::atomic<uint32_t> gForks{0};

void CountFork() {
  gForks.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's scheduler statistics file, opened at its first read and closed when the
// thread ends. A process forked from the thread keeps a copy of the object whose file describes
// the parent's thread: the child's first read opens its own. A fork is told by the fork count,
// not by the thread's id, which would cost a system call at every read.
class ThreadSchedStats {
public:
  ThreadSchedStats() = default;
  ~ThreadSchedStats() { Close(); }
  ThreadSchedStats(const ThreadSchedStats&) = delete;
  ThreadSchedStats& operator=(const ThreadSchedStats&) = delete;

  // The second of the file's numbers, the nanoseconds the thread waited on a run queue; 0 where
  // the file cannot be read.
  uint64_t RunQueueWait() {
    static const int counting = pthread_atfork(nullptr, nullptr, &CountFork);
    const uint32_t forks = gForks.load(std::memory_order_relaxed);
    if (!mOpened || forks != mForks) {
      Close();
      mOpened = counting == 0;
      mForks = forks;
      mFd = mOpened ? open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC) : -1;
    }
    char text[96];
    const ssize_t got = mFd < 0 ? -1 : pread(mFd, text, sizeof text - 1, 0);
    if (got <= 0) {
      return 0;
    }
    text[got] = '\0';
    char* end = text;
    (void)std::strtoull(end, &end, 10);
    return std::strtoull(end, nullptr, 10);
  }

private:
  void Close() {
    if (mFd >= 0) {
      close(mFd);
      mFd = -1;
    }
  }

  bool mOpened = false;
  uint32_t mForks = 0;
  int mFd = -1;
};

} // namespace

std::chrono::nanoseconds CurrentThreadWaitForAProcessor() {
  static thread_local ThreadSchedStats stats;
  return std::chrono::nanoseconds(stats.RunQueueWait());
}

namespace {

// The kernel's scheduling attributes (linux/sched/types.h, first version).
struct SchedAttributes {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

bool GetSchedAttributes(uint64_t threadId, SchedAttributes& attributes) {
  attributes = {};
  return syscall(SYS_sched_getattr, static_cast<pid_t>(threadId), &attributes, sizeof(attributes),
                 0) == 0 &&
         attributes.policy == SCHED_OTHER;
}

// Gives the calling thread the slice `runtime` (nanoseconds) with the other attributes as
// `attributes` read them; 0, or the errno of the system call.
int SetSlice(SchedAttributes attributes, uint64_t runtime) {
  attributes.size = sizeof(attributes);
  // Only the flag that the call may pass on as it found it; the others ask for more.
  attributes.flags &= SCHED_FLAG_RESET_ON_FORK;
  attributes.runtime = runtime;
  return syscall(SYS_sched_setattr, 0, &attributes, 0) == 0 ? 0 : errno;
}

} // namespace

uint32_t GetThreadSlice(uint64_t threadId) {
  SchedAttributes attributes;
  if (!GetSchedAttributes(threadId, attributes)) {
    return 0;
  }
  return static_cast<uint32_t>(attributes.runtime / 1000);
}

int SetCurrentThreadSlice(uint32_t microseconds) {
  SchedAttributes attributes;
  // A kernel that keeps no slice per thread reports none and would take the request silently.
  if (!GetSchedAttributes(0, attributes) || attributes.runtime == 0) {
    return EINVAL;
  }
  return SetSlice(attributes, uint64_t{microseconds} * 1000);
}

SavedThreadSlice ShortenCurrentThreadSlice(uint32_t microseconds) {
  SchedAttributes attributes;
  const uint64_t shorter = uint64_t{microseconds} * 1000;
  // A kernel that keeps no slice per thread reports none and would take the request silently.
  if (!GetSchedAttributes(0, attributes) || attributes.runtime <= shorter) {
    return {};
  }
  const SavedThreadSlice saved{attributes.runtime};
  if (SetSlice(attributes, shorter) != 0) {
    return {};
  }
  return saved;
}

void GiveBackThreadSlice(const SavedThreadSlice& saved) {
  SchedAttributes attributes;
  // The nice value and the flags are those the thread has now, not those it had when its slice
  // was shortened: whoever changed them meanwhile keeps the change.
  if (saved.runtime == 0 || !GetSchedAttributes(0, attributes)) {
    return;
  }
  (void)SetSlice(attributes, saved.runtime);
}

std::string GetCurrentThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
    return {};
  return name;
}

uint64_t GetCurrentThreadId() {
  return static_cast<uint64_t>(syscall(SYS_gettid));
}

const std::vector<int>& AllowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> result;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0)
      return std::vector<int>{0};
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set))
        result.push_back(cpu);
    }
    return result;
  }();
  return cpus;
}

uint64_t ProcessAffinityMask() {
  const size_t count = AllowedCpus().size();
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

int SetCurrentThreadAffinity(uint64_t mask) {
  return ApplyAffinity(pthread_self(), mask);
}

int SetThreadAffinity(const Thread& thread, uint64_t mask) {
  if (!thread.IsJoinable())
    return EINVAL;
  return ApplyAffinity(thread.NativeHandle(), mask);
}

int SetNativeThreadAffinity(pthread_t thread, uint64_t mask) {
  return ApplyAffinity(thread, mask);
}

uint64_t GetCurrentThreadAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0)
    return 0;
  const std::vector<int>& cpus = AllowedCpus();
  uint64_t mask = 0;
  for (size_t i = 0; i < cpus.size() && i < 64; ++i) {
    if (CPU_ISSET(cpus[i], &set))
      mask |= uint64_t{1} << i;
  }
  return mask;
}

} // namespace kestrix::platform
