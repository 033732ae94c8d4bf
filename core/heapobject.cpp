// The C-heap allocation of TObject.
#include "core/heapobject.h"

#include <cstdlib>

#include "core/memory.h"

namespace kestrix {

void* TObject::operator new(size_t size) {
  return MallocOrDie(size);
}

void TObject::operator delete(void* block) {
  std::free(block);
}

} // namespace kestrix
