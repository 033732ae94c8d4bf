// `TElementChain`: a chain of allocator elements linked through their first word (the link word
// of a `TLockFreeStack` node), with its first and last element and its length, so that a whole
// chain can be put on a free list with one operation.
//
//   TElementChain chain;
//   chain.Append(element);
//   freeList.PushChain(chain.first, chain.last);
//
// A chain does not own its elements. Thread-safety: one thread at a time per chain; links are
// written atomically, because a thread popping from a free list may still read the link word of an
// element it saw before another thread took it.
#pragma once

#include <cstdint>

#include "core/lockfreestack.h"

namespace kestrix {

struct TElementChain {
  TLockFreeNode* first = nullptr;
  TLockFreeNode* last = nullptr;
  int32_t count = 0;

  bool IsEmpty() const { return first == nullptr; }
  // Forgets every element.
  void Clear() { *this = TElementChain{}; }
  // The chain; this one becomes empty.
  TElementChain Take();
  void Swap(TElementChain& other);
  // Links the element at the end.
  void Append(TLockFreeNode* element);
  // Links the element in front.
  void Prepend(TLockFreeNode* element);
  // Unlinks and returns the first element; null when empty.
  TLockFreeNode* RemoveFirst();
  // Links the other chain's elements at the end; the other chain becomes empty.
  void AppendChain(TElementChain& other);
};

} // namespace kestrix
