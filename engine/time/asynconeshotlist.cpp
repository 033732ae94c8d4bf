// The callback list: added entries in a doubly linked list run with a cursor, posted entries on a
// lock-free stack taken all at once. A posted entry's owner, next and previous words are reached
// atomically, since the posting thread writes them while the owner's thread may read them.
#include "engine/time/asynconeshotlist.h"

#include <atomic>

namespace kestrix {
namespace {

std::atomic_ref<TAsyncOneShotList*> Owner(TAsyncOneShotEntry* entry) {
  return std::atomic_ref<TAsyncOneShotList*>(entry->owner);
}

std::atomic_ref<TAsyncOneShotEntry*> Previous(TAsyncOneShotEntry* entry) {
  return std::atomic_ref<TAsyncOneShotEntry*>(entry->previous);
}

TAsyncOneShotEntry* PostedNext(TAsyncOneShotEntry* entry) {
  return static_cast<TAsyncOneShotEntry*>(std::atomic_ref<TLockFreeNode*>(entry->next).load());
}

} // namespace

void TAsyncOneShotList::Add(TAsyncOneShotEntry* entry) {
  entry->posted = false;
  entry->next = nullptr;
  entry->previous = mLast;
  Owner(entry).store(this);
  if (mLast)
    mLast->next = entry;
  else
    mFirst = entry;
  mLast = entry;
}

void TAsyncOneShotList::Post(TAsyncOneShotEntry* entry) {
  entry->posted = true;
  Previous(entry).store(nullptr);
  Owner(entry).store(this);
  mPosted.Push(entry);
  if (TAsyncOneShotEntry* const successor = PostedNext(entry))
    Previous(successor).store(entry);
}

bool TAsyncOneShotList::Holds(const TAsyncOneShotEntry* entry) const {
  return Owner(const_cast<TAsyncOneShotEntry*>(entry)).load() == this;
}

void TAsyncOneShotList::Remove(TAsyncOneShotEntry* entry) {
  if (!Holds(entry))
    return;
  if (entry->posted)
    Unpost(entry);
  else
    Unlink(entry);
}

void TAsyncOneShotList::Unpost(TAsyncOneShotEntry* entry) {
  TAsyncOneShotEntry* const previous = Previous(entry).load();
  TAsyncOneShotEntry* const next = PostedNext(entry);
  if (previous)
    TLockFreeStack::SLink(previous, next);
  else
    mPosted.Pop();
  if (next)
    Previous(next).store(previous);
  Owner(entry).store(nullptr);
}

void TAsyncOneShotList::Unlink(TAsyncOneShotEntry* entry) {
  if (mCursor == entry)
    mCursor = entry->Next();
  if (entry->previous)
    entry->previous->next = entry->next;
  else
    mFirst = entry->Next();
  if (entry->next)
    entry->Next()->previous = entry->previous;
  else
    mLast = entry->previous;
  entry->next = nullptr;
  entry->previous = nullptr;
  Owner(entry).store(nullptr);
}

void TAsyncOneShotList::RunPosted() {
  auto* entry = static_cast<TAsyncOneShotEntry*>(mPosted.PopAll());
  while (entry) {
    TAsyncOneShotEntry* const next = PostedNext(entry);
    Owner(entry).store(nullptr);
    try {
      entry->callback(entry);
    } catch (...) {
      // Posted again last to first, so that they run in the order they were taken.
      TAsyncOneShotEntry* last = next;
      while (last && PostedNext(last))
        last = PostedNext(last);
      while (last && last != entry) {
        TAsyncOneShotEntry* const previous = Previous(last).load();
        Post(last);
        last = previous;
      }
      throw;
    }
    entry = next;
  }
}

void TAsyncOneShotList::Run() {
  RunPosted();
  TAsyncOneShotEntry* const saved = mCursor;
  mCursor = mFirst;
  try {
    while (mCursor) {
      TAsyncOneShotEntry* const entry = mCursor;
      mCursor = entry->Next();
      entry->callback(entry);
    }
  } catch (...) {
    mCursor = saved;
    throw;
  }
  mCursor = saved;
}

} // namespace kestrix
