// The framework's object model: `AObject`, the root of every framework class, and `TForgetable`,
// the root of every shared object, with an intrusive reference count and a ring of weak
// references; the release that takes the count to 0 tells the weak references and deletes it.
//
//   class TJob : public TForgetable { ... };
//   TPtr<TJob> job = new TJob;  // count 1
//   TWeakPtr<TJob> watcher(job.Get());
//   job.Release();              // watcher is told, then the job is deleted; watcher reads null
//
// Thread-safety: the count and the ring are plain fields. An object, its counted references and
// its weak references are used by one thread at a time, or under a lock held by their owner. Only
// the `TAssertMuteScope` counter is atomic. The last release: core/design.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/allocation.h"

namespace kestrix {

// An empty base that marks classes whose const and non-const overloads share one implementation.
class TConstOverloadAdapter {};

// An empty base that marks classes living inside other objects or on the stack, never allocated
// on their own through the class allocator (weak pointers).
class TNonAllocatable {};

// The root of every framework class: allocated and freed by the class allocator with its exact
// size. Copying is allowed and copies nothing.
class AObject : public AAllocatable, public TConstOverloadAdapter {
public:
  AObject() = default;
  AObject(const AObject&) = default;
  AObject& operator=(const AObject&) = default;
  virtual ~AObject() = default;

  // Deletes the object through its deleting destructor.
  virtual void Destroy();

  // Four operations without arguments that do nothing: every framework class has them, no class
  // overrides them and nothing calls them.
  virtual void ReservedOperation1() {}
  virtual void ReservedOperation2() {}
  virtual void ReservedOperation3() {}
  virtual void ReservedOperation4() {}
};

// A shared object: reference-counted, observable through weak references. Born with count 0;
// the first counted reference or list membership makes it 1. An object that never gets a counted
// reference is deleted directly by its creator and must have no weak references then.
//
// Copying a `TForgetable` gives a new object with count 0 and no weak references: the count and
// the observers belong to the original object, not to its value.
class TForgetable : public AObject {
public:
  // An entry of an object's weak-reference ring. The ring is circular and doubly linked; the
  // object points at the newest entry, whose `prev` is the oldest. An entry not in a ring has
  // null links.
  class TWeakReference {
  public:
    // The object this entry observes; null once it has gone (or never set).
    TForgetable* Target() const { return mTarget; }
    // Whether the entry is in a ring.
    bool IsInRing() const { return mPrev != nullptr; }

  protected:
    TWeakReference() = default;
    TWeakReference(const TWeakReference&) = delete;
    TWeakReference& operator=(const TWeakReference&) = delete;
    ~TWeakReference() = default;

    // Called when the target goes, after the entry left the ring; `Target` still answers the
    // object, whose derived parts have already let go of their resources.
    virtual void TargetGone() = 0;

    // Leaves the current target's ring (when any), joins the new one's (when non-null) and stores
    // it; nothing when the target does not change.
    void SetTarget(TForgetable* target);

    TWeakReference* mPrev = nullptr;
    TWeakReference* mNext = nullptr;
    TForgetable* mTarget = nullptr;

    friend class TForgetable;
  };

  TForgetable() = default;
  TForgetable(const TForgetable& other) : AObject(other) {}
  TForgetable& operator=(const TForgetable&) { return *this; }
  // Does not touch the weak references: the last-release sequence told them before.
  ~TForgetable() override = default;

  // Tells the weak references, then deletes the object.
  void Destroy() override;

  // Detaches the object from whatever owns it; nothing here (`TListable` unlinks from its list).
  virtual void Forget() {}

  // The last-release hook: empties the weak-reference ring, telling each entry, oldest first,
  // after taking it out. Overrides let go of their own resources first, then call this version.
  virtual void NotifyWeakReferences();

  // Puts the entry into the ring as the newest.
  void AddWeakReference(TWeakReference* entry);
  // Takes the entry out of the ring; nothing when the entry is not in a ring.
  void RemoveWeakReference(TWeakReference* entry);

  // The last-release sequence: `NotifyWeakReferences`, then the deleting destructor.
  static void SDelete(TForgetable* object);

  // Takes one unit of the reference count (a counted reference or a list membership).
  void AddReference() { ++mReferenceCount; }
  // Gives back one unit; the release that brings the count from 1 to 0 runs `SDelete`. The
  // object may be gone when this returns.
  void DropReference();
  // The number of counted references and list memberships.
  int32_t ReferenceCount() const { return mReferenceCount; }

private:
  int32_t mReferenceCount = 0;
  TWeakReference* mNewestWeakReference = nullptr;
};

// While any `TAssertMuteScope` exists (on any thread), failed assertions are not reported to an
// acceptance-test run. It is not a lock and excludes nothing; the counter is process-wide and
// atomic. Every deleting `TPtr` release runs inside one, so assertions fired by destructors are
// not reported there. Use it as a local variable. Scopes nested on one thread (the releases of
// a tree of objects) count once: only the outermost one changes the shared counter.
class TAssertMuteScope {
public:
  TAssertMuteScope() {
    if (tDepth++ == 0) {
      sCount.fetch_add(1);
    }
  }
  ~TAssertMuteScope() {
    if (--tDepth == 0) {
      sCount.fetch_sub(1);
    }
  }
  TAssertMuteScope(const TAssertMuteScope&) = delete;
  TAssertMuteScope& operator=(const TAssertMuteScope&) = delete;

  // Whether any scope exists right now (the value may be stale at once on other threads).
  static bool SIsActive() { return sCount.load() != 0; }

private:
  static inline std::atomic<int32_t> sCount{0};
  // The scopes open on this thread.
  static inline thread_local int32_t tDepth = 0;
};

} // namespace kestrix
