// The head pair is read counter first, then pointer, each with an atomic load; a pop installs its
// result with a 16-byte compare-and-swap on the pair, which also fails when only the counter moved.
#include "core/lockfreestack.h"

#include <atomic>
#include <new>

#include "core/atomic16.h"

namespace kestrix {
namespace {

std::atomic_ref<TLockFreeNode*> Link(TLockFreeNode*& word) {
  return std::atomic_ref<TLockFreeNode*>(word);
}

// Takes the first node of the stack whose head is at `head`, leaving `rest(first)` as the new
// first node; null when the stack is empty.
template <typename Pair, typename Rest> TLockFreeNode* TakeFirst(Pair* head, Rest rest) {
  Pair seen;
  seen.changes = std::atomic_ref<int64_t>(head->changes).load(std::memory_order_acquire);
  seen.first = Link(head->first).load(std::memory_order_acquire);
  for (;;) {
    if (!seen.first)
      return nullptr;
    TLockFreeNode* const taken = seen.first;
    if (CompareExchange16(head, seen, Pair{rest(taken), seen.changes + 1}))
      return taken;
  }
}

} // namespace

TLockFreeStack::TLockFreeStack() : mStorage{} {
  new (Head()) THead{nullptr, 0};
}

TLockFreeStack::THead* TLockFreeStack::Head() const {
  const auto address = (reinterpret_cast<uintptr_t>(mStorage) + 15) & ~uintptr_t{15};
  return std::launder(reinterpret_cast<THead*>(address));
}

void TLockFreeStack::Push(TLockFreeNode* node) {
  PushChain(node, node);
}

void TLockFreeStack::PushChain(TLockFreeNode* first, TLockFreeNode* last) {
  auto top = Link(Head()->first);
  TLockFreeNode* current = top.load(std::memory_order_relaxed);
  do {
    Link(last->next).store(current, std::memory_order_relaxed);
  } while (!top.compare_exchange_weak(current, first, std::memory_order_release,
                                      std::memory_order_relaxed));
}

void TLockFreeStack::SLink(TLockFreeNode* node, TLockFreeNode* next) {
  Link(node->next).store(next, std::memory_order_relaxed);
}

TLockFreeNode* TLockFreeStack::Pop() {
  return TakeFirst(Head(), [](TLockFreeNode* first) {
    return Link(first->next).load(std::memory_order_relaxed);
  });
}

TLockFreeNode* TLockFreeStack::PopAll() {
  return TakeFirst(Head(), [](TLockFreeNode*) -> TLockFreeNode* { return nullptr; });
}

TLockFreeNode* TLockFreeStack::Peek() const {
  return Link(Head()->first).load(std::memory_order_acquire);
}

int64_t TLockFreeStack::ChangeCount() const {
  return std::atomic_ref<int64_t>(Head()->changes).load(std::memory_order_relaxed);
}

} // namespace kestrix
