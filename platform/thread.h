// Native threads: starting and joining a pthread, and the best-effort settings of a thread
// (name, priority, processor affinity).
//
// `Thread` owns one pthread that runs a function once. The settings are free functions because
// the framework applies them from inside the new thread, before its own work starts:
//
//   platform::Thread worker;
//   worker.Start([] {
//     platform::SetCurrentThreadName("IPCThread");
//     platform::SetCurrentThreadPriority(platform::ThreadPriority::Audio);
//     Work();
//   });
//   worker.Join();
//
// Priorities never fail: real-time scheduling is used only where the process is permitted it,
// otherwise a nice value, otherwise nothing; the outcome says what was applied, for a log line.
// Names are cut to the 15 bytes Linux keeps (never inside a UTF-8 sequence). Affinity masks
// number the processors the process may run on: bit i is the i-th CPU of the allowed set, as
// the set was when it was first asked for.
//
// Thread-safety: a `Thread` object is controlled by one thread at a time (the one that made it);
// the free functions may be called on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

class Thread {
public:
  Thread() = default;
  // A thread that is still joinable is detached: it runs on, the object forgets it.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a thread running `body`; 0, or the errno of the failed start (EBUSY when this object
  // still holds a joinable thread).
  int Start(std::function<void()> body);
  // Waits for the thread to end; 0, EINVAL when no thread is held, EDEADLK when called from the
  // thread itself. Afterwards the object holds no thread.
  int Join();
  // Lets the thread run on without this object; 0, or EINVAL when no thread is held.
  int Detach();
  // True while a started thread has been neither joined nor detached.
  bool IsJoinable() const { return mJoinable; }
  // True when called on the thread this object holds.
  bool IsCurrentThread() const;
  // The pthread handle; meaningful only while joinable.
  pthread_t NativeHandle() const { return mHandle; }

private:
  pthread_t mHandle{};
  bool mJoinable = false;
};

// The scheduling a thread asks for, after the Windows priorities the framework names.
enum class ThreadPriority {
  Normal,       // leave the thread as it is
  High,         // a little above normal: nice -5
  TimeCritical, // real time (FIFO 60) where permitted, else nice -15
  Audio,        // real time (FIFO 50) where permitted, else nice -11
};

// What a priority request changed.
struct PriorityOutcome {
  enum class Kind { Unchanged, RealTime, Nice };
  Kind kind = Kind::Unchanged;
  // The real-time priority or the nice value applied; 0 when unchanged.
  int value = 0;
};

// Applies `priority` to the calling thread as far as permitted; never fails.
PriorityOutcome SetCurrentThreadPriority(ThreadPriority priority);

// Names the calling thread, cut to 15 bytes at a character boundary.
void SetCurrentThreadName(std::string_view name);
// The calling thread's name as the system keeps it.
std::string GetCurrentThreadName();
// How many times the calling thread has lost its processor to another thread that was ready to
// run (0 where the system does not say).
uint64_t CurrentThreadPreemptions();
// How long, in all, the calling thread has been ready to run and waited for a processor (0 where
// the system does not say).
std::chrono::nanoseconds CurrentThreadWaitForAProcessor();
// The slice, in microseconds, that the scheduler gives the thread of kernel id `threadId` (0: the
// calling thread; see GetCurrentThreadId) before it may run another that is ready; 0 for a thread
// of another policy than the normal one, or where the system does not say.
uint32_t GetThreadSlice(uint64_t threadId = 0);
// Asks for slices of `microseconds` for the calling thread (the system keeps them within 100 us
// and 100 ms): a thread with a shorter slice than the one running takes its processor as soon as
// it is woken, as a thread woken by an event is given the processor on some other systems, instead
// of waiting until the running thread's slice ends. Only a thread of the normal policy; 0, or the
// errno of the system call (EINVAL where slices cannot be asked for).
int SetCurrentThreadSlice(uint32_t microseconds);
// The slice the calling thread had before ShortenCurrentThreadSlice changed it (0 when nothing was
// changed).
struct SavedThreadSlice {
  uint64_t runtime = 0;
};
// Sets the calling thread's slice to `microseconds` when its own is longer, with one read of its
// attributes and one change (GetThreadSlice and then SetCurrentThreadSlice read them twice, and
// each system call costs microseconds on a virtual machine); what it had, for GiveBackThreadSlice.
// Nothing is changed for a thread of another policy or where slices cannot be asked for.
SavedThreadSlice ShortenCurrentThreadSlice(uint32_t microseconds);
// Gives the calling thread back the slice that ShortenCurrentThreadSlice found, with one read of
// its attributes and one change, and nothing else: a nice value or a flag that someone set
// meanwhile (a user's renice while the thread slept) stays, since the system takes the slice only
// together with them. Nothing when ShortenCurrentThreadSlice changed nothing, or when the thread's
// policy is no longer the normal one.
void GiveBackThreadSlice(const SavedThreadSlice& saved);
// The name as it will be kept: at most 15 bytes, never ending inside a UTF-8 sequence.
std::string CutThreadName(std::string_view name);

// The kernel's id of the calling thread.
uint64_t GetCurrentThreadId();

// The CPUs the process may run on, as the set was on the first call.
const std::vector<int>& AllowedCpus();
// A mask with one bit per allowed CPU (bit i = the i-th allowed CPU; at most 64).
uint64_t ProcessAffinityMask();
// Restricts the calling thread to the processors of `mask` (numbered as above); 0, or EINVAL
// when the mask names no allowed processor, or the errno of the system call.
[[nodiscard]] int SetCurrentThreadAffinity(uint64_t mask);
// The same for the thread `thread` holds; EINVAL also when it holds none.
[[nodiscard]] int SetThreadAffinity(const Thread& thread, uint64_t mask);
// The same for a thread named by its native handle (a thread of this process).
[[nodiscard]] int SetNativeThreadAffinity(pthread_t thread, uint64_t mask);
// The calling thread's affinity in the numbering above.
uint64_t GetCurrentThreadAffinity();

} // namespace kestrix::platform
