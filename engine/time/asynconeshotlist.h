// `TAsyncOneShotList`: the one callback list of the engine's schedulers and root. Entries added to
// it stay and run at every run, in the order added; one may unlink itself (or the entry under the
// cursor) while the list runs. Entries posted to it, from any thread, run once at the next run,
// before the added ones, and are out of the list before their function runs (so it may post them
// again).
//
//   TAsyncOneShotEntry entry;
//   entry.callback = {this, OnCycle};   // called as OnCycle(this, &entry)
//   list.Add(&entry);                  // or list.Post(&entry) from another thread
//   list.Run();
//   list.Remove(&entry);
//
// Thread-safety: Post from any thread; everything else on the thread that owns the list (the
// scheduler's or the root's), and Remove of a posted entry only while no other thread posts.
// Lifetime: entries belong to their callers, who take them out before they go.
#pragma once

#include "core/callback.h"
#include "core/lockfreestack.h"

namespace kestrix {

class TAsyncOneShotList;

struct TAsyncOneShotEntry : TLockFreeNode {
  TAsyncOneShotEntry* previous = nullptr;
  // The list that holds the entry; null while it is in none.
  TAsyncOneShotList* owner = nullptr;
  TCallback<void(TAsyncOneShotEntry* entry)> callback;
  // Whether the entry was posted (and runs once) rather than added.
  bool posted = false;

  TAsyncOneShotEntry* Next() const { return static_cast<TAsyncOneShotEntry*>(next); }
};

class TAsyncOneShotList {
public:
  TAsyncOneShotList() = default;
  virtual ~TAsyncOneShotList() = default;
  TAsyncOneShotList(const TAsyncOneShotList&) = delete;
  TAsyncOneShotList& operator=(const TAsyncOneShotList&) = delete;

  // Appends an entry that is in no list.
  void Add(TAsyncOneShotEntry* entry);
  // Any thread: puts an entry that is in no list in for the next run only.
  void Post(TAsyncOneShotEntry* entry);
  // Whether this list holds the entry (added, or posted and not yet run).
  bool Holds(const TAsyncOneShotEntry* entry) const;
  // Takes an entry of this list out (nothing for another's); a running list goes on with the
  // entry after it.
  void Remove(TAsyncOneShotEntry* entry);
  // Runs the posted entries (taken all at once, the last posted first), then calls every added
  // entry's function in order. When a function throws the exception passes on: the posted entries
  // not yet run are posted again and the cursor gets its value back.
  void Run();
  // The first added entry.
  TAsyncOneShotEntry* First() const { return mFirst; }

private:
  void RunPosted();
  void Unpost(TAsyncOneShotEntry* entry);
  void Unlink(TAsyncOneShotEntry* entry);

  TLockFreeStack mPosted;
  TAsyncOneShotEntry* mFirst = nullptr;
  TAsyncOneShotEntry* mLast = nullptr;
  TAsyncOneShotEntry* mCursor = nullptr;
};

} // namespace kestrix
