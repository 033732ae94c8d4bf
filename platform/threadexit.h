// `ThreadExitValue`: a value per thread that is handed to a function when its thread ends (a
// pthread key with a destructor).
//
//   static platform::ThreadExitValue cache(&GiveBackCache);   // made before the threads start
//   cache.Set(&tThreadCache);                                 // GiveBackCache(&tThreadCache) at
//   exit
//
// Setting a value never allocates for the first keys of a process, so a real-time thread may set
// its own.
//
// Thread-safety: Set and Get act on the calling thread's value; the object is made before the
// threads that use it start and outlives them.
#pragma once

#include <pthread.h>

namespace kestrix::platform {

class ThreadExitValue {
public:
  // `atExit` runs on each ending thread whose value is not null, with that value.
  explicit ThreadExitValue(void (*atExit)(void* value));
  ~ThreadExitValue();
  ThreadExitValue(const ThreadExitValue&) = delete;
  ThreadExitValue& operator=(const ThreadExitValue&) = delete;

  // Whether a key could be made; without one Set does nothing.
  bool IsValid() const { return mValid; }
  // Sets the calling thread's value (null: nothing runs at its end).
  void Set(void* value);
  // The calling thread's value; null when none was set.
  void* Get() const;

private:
  pthread_key_t mKey{};
  bool mValid = false;
};

} // namespace kestrix::platform
