// Synchronisation objects shared by threads and, when named, by processes of one user:
// `AutoResetEvent` (a Win32 auto-reset event) and `NamedMutex` (a Win32 mutex).
//
// Kinds: `Private` makes an object of this process alone (the name is ignored); `CreateOrTakeOver`
// makes the named object, or joins the live one of that name; `OpenOnly` joins the live named
// object and is invalid when there is none.
//
// An event is either signalled or not. `Signal` sets it (a signal on a signalled event changes
// nothing: signals are kept once, never counted); a wait that finds it signalled resets it and
// returns, so each signal releases at most one wait. `WaitUnless` waits for the next signal
// instead, without taking it: every thread that waits so wakes at one signal, so that two threads
// that wait on one event for what a signal announces (bytes in a ring) never share one wake. The
// private event is a mutex and a condition variable; the named one is a futex word in a small
// shared-memory object (platform/sharedmemory.h, namespace Event).
//
//   platform::AutoResetEvent store(platform::SyncKind::CreateOrTakeOver, "com.kestrix.c.store.1");
//   store.Signal();                 // another process: AutoResetEvent(OpenOnly, same name).Wait()
//
// A mutex is owned by one thread at a time and may be locked again by its owner (each lock needs
// its unlock). The named one is a robust process-shared pthread mutex in a shared-memory object
// (namespace Mutex): when its owner dies while holding it, the next lock succeeds with the answer
// `Abandoned` and the caller owns it.
//
// Thread-safety: every operation may be called from any thread while the object exists.
// Lifetime: a mutex is destroyed only when no thread of this process owns it (a robust mutex
// stays on its owner's list of held mutexes until it is unlocked).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/mappingguard.h"
#include "platform/sharedmemory.h"

namespace kestrix::platform {

enum class SyncKind { Private, CreateOrTakeOver, OpenOnly };

// The answer of a wait. For a mutex, Signaled and Abandoned mean that the caller owns it.
enum class WaitResult { Signaled, TimedOut, Abandoned, Failed };

// A time-out that never ends.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

class AutoResetEvent {
public:
  // A private event, not signalled.
  AutoResetEvent();
  // An event of `kind`; a new one is not signalled, a joined one keeps its state.
  AutoResetEvent(SyncKind kind, std::string_view name);
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // False when the named event could not be made or opened.
  bool IsValid() const { return mError == 0; }
  // 0, or the errno value of the failure.
  int Error() const { return mError; }
  // Waits until signalled; Failed when not valid.
  WaitResult Wait() { return WaitFor(kWaitForever); }
  // Waits at most `milliseconds` (kWaitForever: no limit); 0 only tests.
  WaitResult WaitFor(uint32_t milliseconds);
  // Waits for a signal given after the call began, at most `milliseconds`, unless `ready` answers
  // true first. The waiter announces itself before it asks `ready`, so a signal that follows that
  // answer is never missed. A signal given before the call is not waited for, and one that a
  // process of an earlier build gave may be cleared by it (so that its next signal wakes the
  // waiter). Signaled (a signal came or `ready` answered true; the caller asks again what it
  // waits for), TimedOut, or Failed when not valid. `ready` is asked once, on the calling thread.
  WaitResult WaitUnless(const std::function<bool()>& ready, uint32_t milliseconds);
  // The threads in WaitUnless now, of every process (0 when not valid): a thread that waits there
  // is asleep or about to sleep, and runs again only once signalled.
  uint32_t Waiters() const;
  // Sets the event and wakes every waiter of WaitUnless; nothing when not valid.
  void Signal();
  // Clears the event; nothing when not valid.
  void Reset();
  // True once another process made the named event's object smaller: the event is then a word
  // of this process alone and no longer reaches the other side.
  bool WasShrunk() const { return mGuard.Tripped(); }

private:
  // WaitUnless once the waiter is counted: of a private event, and of a named one.
  WaitResult WaitUnlessPrivate(const std::function<bool()>& ready, uint32_t milliseconds);
  WaitResult SleepUnless(const std::function<bool()>& ready, uint32_t milliseconds);

  struct Private;
  std::unique_ptr<Private> mPrivate;
  SharedMemory mSegment;
  // A peer that shrinks the named event's object leaves it a private word instead of ending the
  // process; released before the segment is unmapped (declared after it).
  MappingGuard mGuard;
  uint32_t* mWord = nullptr;
  uint32_t* mWaiters = nullptr;
  int mError = 0;
};

class NamedMutex {
public:
  // A mutex of `kind`; a new one is not owned.
  NamedMutex(SyncKind kind, std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when the named mutex could not be made or opened.
  bool IsValid() const { return mError == 0; }
  // 0, or the errno value of the failure.
  int Error() const { return mError; }
  // Waits until the caller owns the mutex.
  WaitResult Lock() { return LockFor(kWaitForever); }
  // Waits at most `milliseconds` (kWaitForever: no limit) for ownership.
  WaitResult LockFor(uint32_t milliseconds);
  // Gives one level of ownership back; 0, or EPERM when the caller does not own it.
  int Unlock();

private:
  struct Block;
  std::unique_ptr<Block> mPrivateBlock;
  SharedMemory mSegment;
  Block* mBlock = nullptr;
  int mError = 0;
};

} // namespace kestrix::platform
