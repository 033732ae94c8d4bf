// `TAsyncOneShotList`: a list of callbacks that schedulers and the engine root run, in which an
// entry may unlink itself (or the entry under the cursor) while the list runs.
//
//   TAsyncOneShotEntry entry{.function = OnCycle, .user = this};
//   list.Add(&entry);
//   list.Run();                    // calls OnCycle(this, &entry)
//   list.Remove(&entry);
//
// Entries belong to their callers and stay in the list after a run. Thread-safety: one thread at
// a time (the thread that owns the scheduler or root).
#pragma once

namespace kestrix {

class TAsyncOneShotList;

struct TAsyncOneShotEntry {
  TAsyncOneShotEntry* next = nullptr;
  TAsyncOneShotEntry* previous = nullptr;
  TAsyncOneShotList* owner = nullptr;
  void (*function)(void* user, TAsyncOneShotEntry* entry) = nullptr;
  void* user = nullptr;
};

class TAsyncOneShotList {
public:
  TAsyncOneShotList() = default;
  virtual ~TAsyncOneShotList() = default;
  TAsyncOneShotList(const TAsyncOneShotList&) = delete;
  TAsyncOneShotList& operator=(const TAsyncOneShotList&) = delete;

  // Appends an entry that is in no list.
  void Add(TAsyncOneShotEntry* entry);
  // Unlinks an entry of this list; a running list goes on with the entry after it.
  void Remove(TAsyncOneShotEntry* entry);
  // Calls every entry's function in order; the cursor gets its value back at the end, also when a
  // function throws (the exception passes on).
  void Run();
  TAsyncOneShotEntry* First() const { return mFirst; }

private:
  TAsyncOneShotEntry* mFirst = nullptr;
  TAsyncOneShotEntry* mLast = nullptr;
  TAsyncOneShotEntry* mCursor = nullptr;
};

} // namespace kestrix
