// `TInterfaceRef<I>`: a counted interface reference, the pair {counted reference to the object
// that implements the interface; pointer to the interface}. The object keeps living while any
// reference holds it; the interface pointer is null when the reference is empty.
//
//   class TService : public TForgetable, public ITimerService { ... };
//   TInterfaceRef<ITimerService> service(new TService);
//   service->Register(20, callback, nullptr);
//
// Thread-safety: as `TPtr` (core/ptr.h), one thread at a time for an object and its references.
#pragma once

#include <type_traits>

#include "core/ptr.h"

namespace kestrix {

template <class I> class TInterfaceRef {
public:
  TInterfaceRef() = default;
  // An object that is both a `TForgetable` and an I.
  template <class T,
            class = std::enable_if_t<std::is_base_of_v<TForgetable, T> && std::is_base_of_v<I, T>>>
  TInterfaceRef(T* object) : mObject(object), mInterface(object) {}
  // The object and its interface given apart (the interface lives in the object).
  TInterfaceRef(TForgetable* object, I* interface) : mObject(object), mInterface(interface) {}

  // The interface, or null.
  I* Get() const { return mInterface; }
  I* operator->() const { return mInterface; }
  // The object that implements the interface, or null.
  TForgetable* Object() const { return mObject.Get(); }
  explicit operator bool() const { return mInterface != nullptr; }

  // Drops the reference; the reference becomes empty.
  void Release() {
    mInterface = nullptr;
    mObject.Release();
  }

  friend bool operator==(const TInterfaceRef& a, const TInterfaceRef& b) {
    return a.mInterface == b.mInterface;
  }

private:
  TPtr<TForgetable> mObject;
  I* mInterface = nullptr;
};

} // namespace kestrix
