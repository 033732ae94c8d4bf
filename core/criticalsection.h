// `TCriticalSection`: the framework's lock, and `TCriticalSectionLock`, the scope that holds it.
//
// A critical section is recursive: the thread that holds it may enter it again and must leave it
// as often as it entered. It is meant for short sections around shared state (the option
// registry's snapshots, the debug keys, the timer lists), never for waiting on other threads.
//
//   TCriticalSection gLock;
//   void Add(Item item) {
//     const TCriticalSectionLock guard(&gLock);
//     gItems.push_back(item);
//   }
//
// Thread-safety: any thread. The owner of a section keeps it alive while any thread may enter
// it; neither class can be copied or moved.
#pragma once

#include <mutex>

namespace kestrix {

class TCriticalSection {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  // Waits until no other thread holds the section, then holds it (once more).
  void Enter() { mMutex.lock(); }
  // Gives up one hold of the section; the calling thread must hold it.
  void Leave() { mMutex.unlock(); }

private:
  std::recursive_mutex mMutex;
};

// Enters a critical section when made and leaves it when destroyed.
class TCriticalSectionLock {
public:
  explicit TCriticalSectionLock(TCriticalSection* section) : mSection(section) {
    mSection->Enter();
  }
  ~TCriticalSectionLock() { mSection->Leave(); }
  TCriticalSectionLock(const TCriticalSectionLock&) = delete;
  TCriticalSectionLock& operator=(const TCriticalSectionLock&) = delete;

private:
  TCriticalSection* mSection;
};

} // namespace kestrix
