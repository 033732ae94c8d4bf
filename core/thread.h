// `TThread`: a native thread that runs a {context, function} callback once, with a 32-bit
// parameter, a priority chosen by kind (best effort) and a name shown in debuggers and in /proc.
// An exception that leaves the callback is logged and stops the process.
//
//   std::unique_ptr<TThread> reader = TThread::SCreate();
//   reader->Init(KThreadPriorityHigh, 0, TThreadCallback{this, &SReadLoop}, "IPCReader");
//   if (!reader->Start()) ...
//   reader->Join();
//
// Thread-safety: a `TThread` is controlled by the thread that made it; only the callback runs on
// the new thread. Lifetime: the caller owns the object, which may go while its thread runs on
// (detached); the callback's context must outlive the thread. Start-up order: core/design.md.
#pragma once

#include <cstdint>
#include <memory>

#include "core/callback.h"
#include "platform/thread.h"

namespace kestrix {

// The value handed to the thread function (the engine's workers get their instance number).
using TThreadParameter = int32_t;

// The function a thread runs: function(context, parameter); its result ends the thread.
// The empty callback returns 0 at once.
using TThreadCallback = TCallback<uint32_t(TThreadParameter parameter)>;

// The priority kinds of a thread.
enum EThreadPriorityKind : int32_t {
  KThreadPriorityNormal = 0, // left as it is
  KThreadPriorityHigh = 1,   // a little above normal
  KThreadPriorityAudio = 2,  // real time where permitted ("Pre9.6AudioThreadPriority": higher)
};

// Applies a priority kind (EThreadPriorityKind) to the calling thread as a new thread does first;
// what was applied, for a log line. Never fails.
platform::PriorityOutcome ApplyThreadPriority(int32_t priorityKind);

class TThread {
public:
  // Normal priority, parameter 0, the callback that does nothing, no name; no thread runs yet.
  TThread() = default;
  // A thread that is still running is detached: it runs on, the object forgets it.
  ~TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // A new object with the defaults above.
  static std::unique_ptr<TThread> SCreate();

  // Stores what the next Start runs: priority kind (EThreadPriorityKind), parameter, callback and
  // name (null for none; copied when the thread starts).
  void Init(int32_t priorityKind, TThreadParameter parameter, TThreadCallback callback,
            const char* name);
  // Starts a native thread running the callback; false when it could not be started (also when
  // this object still holds a thread that was neither joined nor detached).
  bool Start();
  // Waits for the thread to end; false when no thread was started. Throws std::system_error
  // (resource_deadlock_would_occur) when called on the thread itself and (no_such_process) when
  // the join fails. Afterwards the object holds no thread.
  bool Join();
  // True while a started thread has not been joined.
  bool IsJoinable() const { return mThread.IsJoinable(); }
  // The native handle of the started thread; meaningful only while joinable.
  pthread_t NativeHandle() const { return mThread.NativeHandle(); }

private:
  int32_t mPriorityKind = KThreadPriorityNormal;
  TThreadParameter mParameter = 0;
  TThreadCallback mCallback;
  const char* mName = nullptr;
  platform::Thread mThread;
};

} // namespace kestrix
