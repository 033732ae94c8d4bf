// `TObject`: the base of classes whose objects come from the C heap rather than the framework's
// allocators. Objects are created with new and deleted through the base; any thread.
#pragma once

#include <cstddef>

namespace kestrix {

// Base of classes whose objects come from the C heap rather than the framework's allocators
// (the updater host's scripting engine and its list elements). Allocation that fails ends the
// process as every out-of-memory case does; objects are deleted through the base.
class TObject {
public:
  virtual ~TObject() = default;

  // Allocates from the C heap; never returns null.
  static void* operator new(size_t size);
  // Gives the block back to the C heap.
  static void operator delete(void* block);

protected:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
};

} // namespace kestrix
