// `TLockFreeStack`: an intrusive last-in-first-out stack that any number of threads push to and pop
// from at once without a lock (the engine's free lists and delete queues). Nodes derive from
// `TLockFreeNode` and must stay readable memory while the stack is in use (a racing pop may read
// a node just popped); the stack never allocates.
//
//   struct TBlock : TLockFreeNode { char bytes[256]; };
//   TLockFreeStack freeBlocks;
//   freeBlocks.Push(block);
//   auto* reused = static_cast<TBlock*>(freeBlocks.Pop());   // null when empty
//
// Thread-safety: any thread, any number at once. Peek and ChangeCount may be stale at once.
// Lifetime: the owner keeps the stack alive while any thread uses it; it cannot be copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// The link word a node of a TLockFreeStack starts with.
struct TLockFreeNode {
  TLockFreeNode* next = nullptr;
};

class TLockFreeStack {
public:
  TLockFreeStack();
  TLockFreeStack(const TLockFreeStack&) = delete;
  TLockFreeStack& operator=(const TLockFreeStack&) = delete;

  // Puts one node on top.
  void Push(TLockFreeNode* node);
  // Puts a chain already linked from first to last through `next` (with SLink) on top, first on
  // top.
  void PushChain(TLockFreeNode* first, TLockFreeNode* last);
  // Links `node` to `next` for PushChain. The store is atomic: a pop racing on another stack may
  // still read the word of a node it saw before the node was taken.
  static void SLink(TLockFreeNode* node, TLockFreeNode* next);
  // Takes the top node; null when the stack is empty (the counter is then unchanged).
  TLockFreeNode* Pop();
  // Takes every node at once; returns the former top, the rest linked behind it in stack order.
  TLockFreeNode* PopAll();
  // The top node, without taking it.
  TLockFreeNode* Peek() const;
  // The number of removals so far (the change counter).
  int64_t ChangeCount() const;

private:
  struct THead {
    TLockFreeNode* first;
    int64_t changes;
  };

  THead* Head() const;

  alignas(8) unsigned char mStorage[32];
};
static_assert(sizeof(TLockFreeStack) == 32 && alignof(TLockFreeStack) == 8,
              "the stack is 32 bytes of 8-byte aligned storage");

} // namespace kestrix
