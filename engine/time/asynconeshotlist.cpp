// The callback list and its run with a cursor.
#include "engine/time/asynconeshotlist.h"

namespace kestrix {

void TAsyncOneShotList::Add(TAsyncOneShotEntry* entry) {
  entry->owner = this;
  entry->next = nullptr;
  entry->previous = mLast;
  if (mLast)
    mLast->next = entry;
  else
    mFirst = entry;
  mLast = entry;
}

void TAsyncOneShotList::Remove(TAsyncOneShotEntry* entry) {
  if (entry->owner != this)
    return;
  if (mCursor == entry)
    mCursor = entry->next;
  if (entry->previous)
    entry->previous->next = entry->next;
  else
    mFirst = entry->next;
  if (entry->next)
    entry->next->previous = entry->previous;
  else
    mLast = entry->previous;
  entry->next = nullptr;
  entry->previous = nullptr;
  entry->owner = nullptr;
}

void TAsyncOneShotList::Run() {
  TAsyncOneShotEntry* const saved = mCursor;
  mCursor = mFirst;
  try {
    while (mCursor) {
      TAsyncOneShotEntry* const entry = mCursor;
      mCursor = entry->next;
      entry->function(entry->user, entry);
    }
  } catch (...) {
    mCursor = saved;
    throw;
  }
  mCursor = saved;
}

} // namespace kestrix
