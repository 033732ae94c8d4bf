// Counted and weak references to `TForgetable` objects (core/object.h).
//
// `TPtr<T>` keeps its object alive: each one that holds an object accounts for one unit of the
// object's reference count, and the release that takes the count to 0 deletes the object through
// the last-release sequence. `TWeakPtr<T>` observes an object without keeping it: it reads null
// once the object has gone. `TNotifyingWeakPtrBase` also calls a callback when its target goes.
//
//   TPtr<TJob> job = new TJob;
//   TWeakPtr<TJob> weak(job.Get());
//   job = nullptr;                       // deletes the job
//   assert(weak.Get() == nullptr);
//
// None of these allocates: the count and the ring live in the object, the ring links in the weak
// pointer. Thread-safety: as core/object.h, one thread at a time for an object and every
// reference to it. Weak pointers live inside other objects or on the stack (`TNonAllocatable`).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/callback.h"
#include "core/object.h"

namespace kestrix {

// Drops the counted reference held in a member field: the field becomes null, then the object
// loses one unit of its count (deleted when it was the last). The release that deletes the
// object runs inside a `TAssertMuteScope`; the others run no destructor and need none (the
// scope's counter is a process-wide atomic, too dear for every release).
template <class T> void ReleasePtrField(T** field) {
  T* const object = *field;
  if (object == nullptr) {
    return;
  }
  *field = nullptr;
  if (object->ReferenceCount() > 1) {
    object->DropReference();
    return;
  }
  const TAssertMuteScope mute;
  object->DropReference();
}

// Stores a new object in a member field that holds a counted reference: the new object gains one
// unit first, the field takes it, then the old object loses its unit. Assigning the object the
// field already holds keeps it.
template <class T> void AssignPtrField(T** field, T* object) {
  if (object != nullptr) {
    object->AddReference();
  }
  T* const old = *field;
  *field = object;
  if (old != nullptr) {
    old->DropReference();
  }
}

// A counted reference to a `TForgetable`-derived object, or null. Copyable and movable.
template <class T> class TPtr {
public:
  TPtr() = default;
  TPtr(std::nullptr_t) {}
  // Takes one unit of the object's count (a freshly made object goes from 0 to 1).
  TPtr(T* object) : mObject(object) {
    if (object != nullptr) {
      object->AddReference();
    }
  }
  TPtr(const TPtr& other) : TPtr(other.mObject) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TPtr(const TPtr<U>& other) : TPtr(other.Get()) {}
  TPtr(TPtr&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
  ~TPtr() { ReleasePtrField(&mObject); }

  TPtr& operator=(T* object) {
    AssignPtrField(&mObject, object);
    return *this;
  }
  TPtr& operator=(const TPtr& other) { return *this = other.mObject; }
  TPtr& operator=(TPtr&& other) noexcept {
    if (this != &other) {
      T* const old = std::exchange(mObject, std::exchange(other.mObject, nullptr));
      if (old != nullptr) {
        old->DropReference();
      }
    }
    return *this;
  }

  // Drops the reference (a deleting release inside a `TAssertMuteScope`); the pointer becomes
  // null.
  void Release() { ReleasePtrField(&mObject); }
  // Drops the reference without a `TAssertMuteScope`; the pointer becomes null.
  void Reset() {
    T* const old = std::exchange(mObject, nullptr);
    if (old != nullptr) {
      old->DropReference();
    }
  }
  // Detaches the object from its owner (`Forget`, which unlinks a list element), then releases.
  void ForgetAndRelease() {
    if (mObject != nullptr) {
      mObject->Forget();
    }
    Release();
  }

  // The object, or null.
  T* Get() const { return mObject; }
  T* operator->() const { return mObject; }
  T& operator*() const { return *mObject; }
  explicit operator bool() const { return mObject != nullptr; }

  friend bool operator==(const TPtr& left, const TPtr& right) {
    return left.mObject == right.mObject;
  }
  friend bool operator==(const TPtr& left, const T* right) { return left.mObject == right; }

private:
  T* mObject = nullptr;
};

// A weak reference: observes a `TForgetable` and reads null once it has gone. Copying makes a
// second observer of the same object.
class TWeakPtrBase : public TForgetable::TWeakReference, public TNonAllocatable {
public:
  TWeakPtrBase() = default;
  // Observes the object (nothing for null).
  explicit TWeakPtrBase(TForgetable* target) { SetTarget(target); }
  TWeakPtrBase(const TWeakPtrBase& other) : TWeakReference() { SetTarget(other.mTarget); }
  TWeakPtrBase& operator=(const TWeakPtrBase& other) {
    SetTarget(other.mTarget);
    return *this;
  }
  // Leaves the target's ring.
  ~TWeakPtrBase() { SetTarget(nullptr); }

  // Observes another object (null allowed); nothing when it is the current one.
  void Set(TForgetable* target) { SetTarget(target); }

protected:
  void TargetGone() override { mTarget = nullptr; }
};

// A typed weak reference to a T derived from `TForgetable`.
template <class T> class TWeakPtr final : public TWeakPtrBase {
public:
  TWeakPtr() = default;
  explicit TWeakPtr(T* target) : TWeakPtrBase(target) {}

  TWeakPtr& operator=(T* target) {
    Set(target);
    return *this;
  }

  // The object, or null once it has gone.
  T* Get() const { return static_cast<T*>(mTarget); }
  T* operator->() const { return Get(); }
  explicit operator bool() const { return mTarget != nullptr; }
};

// A weak reference that calls a callback {context, function} when its target goes. The callback
// runs after the pointer left the target's ring and before it reads null; it receives the target,
// whose derived parts have already let go of their resources. The callback may destroy this weak
// pointer, or aim it at another object, safely.
class TNotifyingWeakPtrBase : public TForgetable::TWeakReference, public TNonAllocatable {
public:
  using TCallback = kestrix::TCallback<void(TForgetable* target)>;

  TNotifyingWeakPtrBase() = default;
  // Observes the object (nothing for null), with the callback that does nothing.
  explicit TNotifyingWeakPtrBase(TForgetable* target) { SetTarget(target); }
  // Observes the same object; the callback is not copied (its context belongs to the original).
  TNotifyingWeakPtrBase(const TNotifyingWeakPtrBase& other) : TWeakReference() {
    SetTarget(other.mTarget);
  }
  // Observes the other's object; keeps this pointer's callback.
  TNotifyingWeakPtrBase& operator=(const TNotifyingWeakPtrBase& other) {
    SetTarget(other.mTarget);
    return *this;
  }
  // Leaves the target's ring; when called from inside the callback, tells the running
  // notification that this pointer is gone.
  ~TNotifyingWeakPtrBase();

  // Observes another object (null allowed); nothing when it is the current one.
  void Set(TForgetable* target) { SetTarget(target); }
  // Replaces the callback.
  void SetCallback(TCallback callback) { mCallback = callback; }
  // The observed object, or null once it has gone.
  TForgetable* Get() const { return mTarget; }

protected:
  void TargetGone() override;

private:
  // While the callback runs: the address of a local cell holding this pointer; the destructor
  // nulls the cell so that the notification touches nothing of a destroyed pointer.
  TNotifyingWeakPtrBase** mGuardCell = nullptr;
  TCallback mCallback;
};

} // namespace kestrix
