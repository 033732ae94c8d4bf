// Events and mutexes. A named event is a 16-byte block: a 32-bit futex word, 0 clear and any
// other value set, and a count of the threads in WaitUnless. A signal of this build stores an odd
// value whose upper bits count the signals (never 1), so that a waiter can sleep on the value it
// saw and wake at any later signal; it wakes the sleepers when the word was 0 (a waiter of WaitFor
// sleeps on 0) or the count is not. A process of an earlier build stores 1 and wakes one sleeper
// when the word was 0; it leaves the count alone. A named mutex is a pthread mutex in a 48-byte
// block. Both blocks begin with a magic word that the creating process writes last, so that a
// process joining a block never uses it half made, and a block of the wrong kind or of a stranger
// is refused.
#include "platform/event.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace kestrix::platform {
namespace {

constexpr uint32_t kEventMagic = 0x5456454B; // "KEVT"
constexpr uint32_t kMutexMagic = 0x54554D4B; // "KMUT"
constexpr uint32_t kBlockVersion = 1;

struct EventBlock {
  uint32_t magic;
  uint32_t version;
  uint32_t state;
  // The threads in WaitUnless; processes of earlier builds leave it 0.
  uint32_t waiters;
};
static_assert(sizeof(EventBlock) == 16, "the event block is shared between processes");

timespec DeadlineAfter(uint32_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds = now.tv_nsec + int64_t{milliseconds % 1000} * 1000000;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanoseconds / 1000000000;
  deadline.tv_nsec = nanoseconds % 1000000000;
  return deadline;
}

bool IsPast(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Sleeps while `*word` is `value`, until woken or the absolute CLOCK_MONOTONIC `deadline` (null:
// none). 0 when woken, else the errno value (EAGAIN: the word was not `value`).
int FutexWait(uint32_t* word, uint32_t value, const timespec* deadline) {
  const long result =
      syscall(SYS_futex, word, FUTEX_WAIT_BITSET, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return result == 0 ? 0 : errno;
}

void FutexWakeAll(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The set value that a process of an earlier build stores; a signal of this build never does.
constexpr uint32_t kPlainSet = 1;

// The value a signal of this build stores over `value`: set, and counted on.
uint32_t NextSignalValue(uint32_t value) {
  const uint32_t next = (value | 1) + 2;
  return next == kPlainSet ? next + 2 : next;
}

// Joins or makes the shared block of a named object; the block's magic word is written by the
// caller after it set a new block up. 0, or an errno value.
int JoinSegment(SharedMemory& segment, SyncKind kind, std::string_view name, uint64_t size,
                SharedNamespace space) {
  const int error = kind == SyncKind::OpenOnly ? segment.Open(name, nullptr, space)
                                               : segment.Create(name, size, nullptr, space);
  if (error == 0 && segment.Size() < size) {
    segment.Close();
    return EINVAL;
  }
  return error;
}

// Waits until the creator of a joined block has written `magic`; 0, or EINVAL for a block of
// another kind, ETIMEDOUT when it is never finished.
int AwaitMagic(void* block, uint32_t magic) {
  std::atomic_ref<uint32_t> word(*static_cast<uint32_t*>(block));
  const timespec deadline = DeadlineAfter(2000);
  for (;;) {
    const uint32_t value = word.load(std::memory_order_acquire);
    if (value == magic)
      return 0;
    if (value != 0)
      return EINVAL;
    if (IsPast(deadline))
      return ETIMEDOUT;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

} // namespace

struct AutoResetEvent::Private {
  std::mutex mutex;
  std::condition_variable changed;
  bool signaled = false;
  // The signals given so far, and the threads waiting, for WaitUnless.
  uint64_t signals = 0;
  std::atomic<uint32_t> waiters{0};
};

AutoResetEvent::AutoResetEvent() : mPrivate(std::make_unique<Private>()) {}

AutoResetEvent::AutoResetEvent(SyncKind kind, std::string_view name) {
  if (kind == SyncKind::Private) {
    mPrivate = std::make_unique<Private>();
    return;
  }
  mError = JoinSegment(mSegment, kind, name, sizeof(EventBlock), SharedNamespace::Event);
  if (mError == 0)
    mError = mGuard.Guard(mSegment.Data(), mSegment.Size());
  if (mError != 0) {
    mSegment.Close();
    return;
  }
  auto* block = static_cast<EventBlock*>(mSegment.Data());
  if (mSegment.IsNewObject()) {
    block->version = kBlockVersion;
    std::atomic_ref<uint32_t>(block->magic).store(kEventMagic, std::memory_order_release);
  }
  mError = AwaitMagic(block, kEventMagic);
  if (mError != 0) {
    mGuard.Release();
    mSegment.Close();
    return;
  }
  mWord = &block->state;
  mWaiters = &block->waiters;
}

AutoResetEvent::~AutoResetEvent() = default;

WaitResult AutoResetEvent::WaitFor(uint32_t milliseconds) {
  if (mPrivate) {
    std::unique_lock<std::mutex> lock(mPrivate->mutex);
    const auto isSignaled = [this] { return mPrivate->signaled; };
    if (milliseconds == kWaitForever)
      mPrivate->changed.wait(lock, isSignaled);
    else if (!mPrivate->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), isSignaled))
      return WaitResult::TimedOut;
    mPrivate->signaled = false;
    return WaitResult::Signaled;
  }
  if (!mWord)
    return WaitResult::Failed;
  std::atomic_ref<uint32_t> word(*mWord);
  const timespec deadline = DeadlineAfter(milliseconds == kWaitForever ? 0 : milliseconds);
  for (;;) {
    // Any value but 0 counts as set, so that a stray value written by a peer cannot make a
    // waiter spin.
    uint32_t value = word.load(std::memory_order_acquire);
    if (value != 0 && word.compare_exchange_strong(value, 0, std::memory_order_acq_rel))
      return WaitResult::Signaled;
    if (value != 0)
      continue;
    if (milliseconds != kWaitForever && IsPast(deadline))
      return WaitResult::TimedOut;
    FutexWait(mWord, 0, milliseconds == kWaitForever ? nullptr : &deadline);
  }
}

void AutoResetEvent::Signal() {
  if (mPrivate) {
    {
      std::lock_guard<std::mutex> lock(mPrivate->mutex);
      mPrivate->signaled = true;
      ++mPrivate->signals;
    }
    // Every waiter of WaitUnless wakes; of those of WaitFor, the first takes the signal.
    mPrivate->changed.notify_all();
    return;
  }
  if (!mWord)
    return;
  std::atomic_ref<uint32_t> word(*mWord);
  uint32_t value = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(value, NextSignalValue(value), std::memory_order_seq_cst))
    ;
  // A waiter counts itself before it looks at the word, so either it sees this signal's value or
  // this signal sees it counted. Without a sleeper the signal costs no system call.
  if (value == 0 || std::atomic_ref<uint32_t>(*mWaiters).load(std::memory_order_seq_cst) != 0)
    FutexWakeAll(mWord);
}

WaitResult AutoResetEvent::WaitUnless(const std::function<bool()>& ready, uint32_t milliseconds) {
  if (mPrivate) {
    mPrivate->waiters.fetch_add(1);
    const WaitResult result = WaitUnlessPrivate(ready, milliseconds);
    mPrivate->waiters.fetch_sub(1);
    return result;
  }
  if (!mWord)
    return WaitResult::Failed;
  std::atomic_ref<uint32_t> waiters(*mWaiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  const WaitResult result = SleepUnless(ready, milliseconds);
  waiters.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

uint32_t AutoResetEvent::Waiters() const {
  if (mPrivate)
    return mPrivate->waiters.load();
  return mWaiters ? std::atomic_ref<uint32_t>(*mWaiters).load() : 0;
}

WaitResult AutoResetEvent::WaitUnlessPrivate(const std::function<bool()>& ready,
                                             uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mPrivate->mutex);
  const uint64_t seen = mPrivate->signals;
  lock.unlock();
  if (ready())
    return WaitResult::Signaled;
  lock.lock();
  const auto signaledSince = [this, seen] { return mPrivate->signals != seen; };
  if (milliseconds == kWaitForever)
    mPrivate->changed.wait(lock, signaledSince);
  else if (!mPrivate->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       signaledSince))
    return WaitResult::TimedOut;
  return WaitResult::Signaled;
}

WaitResult AutoResetEvent::SleepUnless(const std::function<bool()>& ready, uint32_t milliseconds) {
  std::atomic_ref<uint32_t> word(*mWord);
  // Every later signal changes the word from what this waiter saw.
  uint32_t seen = word.load(std::memory_order_seq_cst);
  if (ready())
    return WaitResult::Signaled;
  // An earlier build's signal wakes only a sleeper on 0: the waiter clears its value to sleep on
  // 0 (a signal that came since makes the clearing fail).
  if (seen == kPlainSet) {
    if (!word.compare_exchange_strong(seen, 0))
      return WaitResult::Signaled;
    seen = 0;
  }
  const timespec deadline = DeadlineAfter(milliseconds == kWaitForever ? 0 : milliseconds);
  for (;;) {
    const int error = FutexWait(mWord, seen, milliseconds == kWaitForever ? nullptr : &deadline);
    const uint32_t value = word.load(std::memory_order_seq_cst);
    if (value == kPlainSet) {
      // An earlier build wakes one sleeper only; the others wake here.
      FutexWakeAll(mWord);
    }
    if (error == 0 || value != seen)
      return WaitResult::Signaled;
    if (error == ETIMEDOUT || (milliseconds != kWaitForever && IsPast(deadline)))
      return WaitResult::TimedOut;
  }
}

void AutoResetEvent::Reset() {
  if (mPrivate) {
    std::lock_guard<std::mutex> lock(mPrivate->mutex);
    mPrivate->signaled = false;
    return;
  }
  if (mWord)
    std::atomic_ref<uint32_t>(*mWord).store(0, std::memory_order_release);
}

struct NamedMutex::Block {
  uint32_t magic;
  uint32_t version;
  pthread_mutex_t mutex;
};

namespace {

int InitMutex(pthread_mutex_t& mutex, bool shared) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (shared)
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  const int error = pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return error;
}

} // namespace

NamedMutex::NamedMutex(SyncKind kind, std::string_view name) {
  static_assert(sizeof(pthread_mutex_t) == 40 && sizeof(Block) == 48,
                "the mutex block is shared between processes");
  if (kind == SyncKind::Private) {
    mPrivateBlock = std::make_unique<Block>();
    mError = InitMutex(mPrivateBlock->mutex, false);
    if (mError == 0)
      mBlock = mPrivateBlock.get();
    return;
  }
  mError = JoinSegment(mSegment, kind, name, sizeof(Block), SharedNamespace::Mutex);
  if (mError != 0)
    return;
  auto* block = static_cast<Block*>(mSegment.Data());
  if (mSegment.IsNewObject()) {
    mError = InitMutex(block->mutex, true);
    if (mError != 0) {
      mSegment.Close();
      return;
    }
    block->version = kBlockVersion;
    std::atomic_ref<uint32_t>(block->magic).store(kMutexMagic, std::memory_order_release);
  }
  mError = AwaitMagic(block, kMutexMagic);
  if (mError != 0) {
    mSegment.Close();
    return;
  }
  mBlock = block;
}

NamedMutex::~NamedMutex() {
  if (mPrivateBlock && mBlock)
    pthread_mutex_destroy(&mPrivateBlock->mutex);
}

WaitResult NamedMutex::LockFor(uint32_t milliseconds) {
  if (!mBlock)
    return WaitResult::Failed;
  int error = 0;
  if (milliseconds == kWaitForever) {
    error = pthread_mutex_lock(&mBlock->mutex);
  } else {
    const timespec deadline = DeadlineAfter(milliseconds);
    error = pthread_mutex_clocklock(&mBlock->mutex, CLOCK_MONOTONIC, &deadline);
  }
  if (error == 0)
    return WaitResult::Signaled;
  if (error == ETIMEDOUT)
    return WaitResult::TimedOut;
  if (error == EOWNERDEAD) {
    pthread_mutex_consistent(&mBlock->mutex);
    return WaitResult::Abandoned;
  }
  return WaitResult::Failed;
}

int NamedMutex::Unlock() {
  if (!mBlock)
    return EINVAL;
  return pthread_mutex_unlock(&mBlock->mutex);
}

} // namespace kestrix::platform
