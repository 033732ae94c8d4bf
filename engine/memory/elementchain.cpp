// Element chains.
#include "engine/memory/elementchain.h"

#include <utility>

namespace kestrix {

TElementChain TElementChain::Take() {
  // The copy takes first, last and count before Clear wipes them; the links inside the elements
  // are not touched.
  TElementChain taken = *this;
  Clear();
  return taken;
}

void TElementChain::Swap(TElementChain& other) {
  std::swap(*this, other);
}

void TElementChain::Append(TLockFreeNode* element) {
  TLockFreeStack::SLink(element, nullptr);
  if (last)
    TLockFreeStack::SLink(last, element);
  else
    first = element;
  last = element;
  ++count;
}

void TElementChain::Prepend(TLockFreeNode* element) {
  TLockFreeStack::SLink(element, first);
  first = element;
  if (!last)
    last = element;
  ++count;
}

TLockFreeNode* TElementChain::RemoveFirst() {
  TLockFreeNode* const element = first;
  if (!element)
    return nullptr;
  first = element->next;
  // Taking out the only element must also reset last, or the next Append would link behind the
  // removed element and leave first null.
  if (!first)
    last = nullptr;
  --count;
  TLockFreeStack::SLink(element, nullptr);
  return element;
}

// The other chain must not be this one: last would then link back to first, and the final Clear
// would drop every element.
void TElementChain::AppendChain(TElementChain& other) {
  if (other.IsEmpty())
    return;
  if (last)
    TLockFreeStack::SLink(last, other.first);
  else
    first = other.first;
  last = other.last;
  count += other.count;
  other.Clear();
}

} // namespace kestrix
