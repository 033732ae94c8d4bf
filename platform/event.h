// Synchronisation objects shared by threads and, when named, by processes of one user:
// `AutoResetEvent` (a Win32 auto-reset event) and `NamedMutex` (a Win32 mutex).
//
// Kinds: `Private` makes an object of this process alone (the name is ignored); `CreateOrTakeOver`
// makes the named object, or joins the live one of that name; `OpenOnly` joins the live named
// object and is invalid when there is none.
//
// An event is either signalled or not. `Signal` sets it (a signal on a signalled event changes
// nothing: signals are kept once, never counted); a wait that finds it signalled resets it and
// returns, so each signal releases at most one wait. The private event is a mutex and a condition
// variable; the named one is a futex word in a small shared-memory object (platform/sharedmemory.h,
// namespace Event).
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
  // Sets the event; nothing when not valid.
  void Signal();
  // Clears the event; nothing when not valid.
  void Reset();
  // True once another process made the named event's object smaller: the event is then a word
  // of this process alone and no longer reaches the other side.
  bool WasShrunk() const { return mGuard.Tripped(); }

private:
  struct Private;
  std::unique_ptr<Private> mPrivate;
  SharedMemory mSegment;
  // A peer that shrinks the named event's object leaves it a private word instead of ending the
  // process; released before the segment is unmapped (declared after it).
  MappingGuard mGuard;
  uint32_t* mWord = nullptr;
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
