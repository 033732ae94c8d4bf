// Counted and weak references: the last-release sequence, the weak-reference ring and the order
// in which observers are told.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/object.h"
#include "core/ptr.h"

namespace kestrix {
namespace {

using TEvents = std::vector<std::string>;

// An object that records its last-release hook and its destruction, and whether a
// TAssertMuteScope was active when it was destroyed.
class TRecorded : public TForgetable {
public:
  explicit TRecorded(TEvents* events) : mEvents(events) {}
  ~TRecorded() override {
    mEvents->push_back(TAssertMuteScope::SIsActive() ? "destructor (muted)" : "destructor");
  }
  // Records before handing on to the base, so "hook" stands ahead of whatever the watchers append.
  void NotifyWeakReferences() override {
    mEvents->push_back("hook");
    TForgetable::NotifyWeakReferences();
  }

  // A counted reference to another object, released when this one is destroyed. The assignment
  // test uses it to build a chain.
  TPtr<TForgetable> mHeld;

private:
  // Not owned. The list must outlive the object, since the destructor still writes to it.
  TEvents* mEvents;
};

// A notifying weak pointer that can be deleted through its own type.
class TQuietWatcher final : public TNotifyingWeakPtrBase {
public:
  using TNotifyingWeakPtrBase::TNotifyingWeakPtrBase;
};

// A notifying weak pointer whose callback appends its name to the events.
class TWatcher final : public TNotifyingWeakPtrBase {
public:
  TWatcher(TForgetable* target, TEvents* events, std::string name)
      : TNotifyingWeakPtrBase(target), mEvents(events), mName(std::move(name)) {
    // The callback carries this watcher's address as its context, so the watcher has to stay where
    // it was constructed.
    SetCallback({this, &SRecord});
  }

private:
  // Static because the callback is a plain function pointer. The context brings the watcher back.
  static void SRecord(void* context, TForgetable* target) {
    auto* const self = static_cast<TWatcher*>(context);
    EXPECT_EQ(self->Get(), target) << "the target is readable while the callback runs";
    EXPECT_FALSE(self->IsInRing()) << "the entry left the ring before its callback";
    self->mEvents->push_back("told " + self->mName);
  }

  TEvents* mEvents;
  std::string mName;
};

TEST(TForgetable, WeakReferencesAreToldOldestFirstAndReadNullAfterwards) {
  TEvents events;
  TPtr<TRecorded> object = new TRecorded(&events);
  TWatcher a(object.Get(), &events, "A");
  // Stands between A and B in the ring but has no callback, so it adds no event. It must still be
  // cleared like the others.
  TWeakPtr<TRecorded> plain(object.Get());
  TWatcher b(object.Get(), &events, "B");
  TWatcher c(object.Get(), &events, "C");

  object.Release();

  // The destructor is marked as muted because the object was dropped through Release. Dropping it
  // by assignment leaves the mark out.
  EXPECT_EQ(events, (TEvents{"hook", "told A", "told B", "told C", "destructor (muted)"}));
  for (const TForgetable::TWeakReference* weak :
       std::initializer_list<const TForgetable::TWeakReference*>{&a, &plain, &b, &c}) {
    EXPECT_EQ(weak->Target(), nullptr);
    EXPECT_FALSE(weak->IsInRing());
  }
}

TEST(TForgetable, RemovingWeakReferencesKeepsTheRingOrderOfTheOthers) {
  TEvents events;
  TPtr<TRecorded> object = new TRecorded(&events);
  TWatcher a(object.Get(), &events, "A");
  auto b = std::make_unique<TWatcher>(object.Get(), &events, "B");
  TWatcher c(object.Get(), &events, "C");
  auto d = std::make_unique<TWatcher>(object.Get(), &events, "D");

  b.reset(); // from the middle
  d.reset(); // the newest, which the object points at
  TWeakPtrBase outside;
  // Unlinking an entry that is in no ring must leave the object's own ring untouched.
  object->RemoveWeakReference(&outside); // not in a ring: nothing
  object = nullptr;

  // A and C are still told in their old order, so both removals joined the neighbours correctly.
  EXPECT_EQ(events, (TEvents{"hook", "told A", "told C", "destructor"}));
}

TEST(TPtr, LastReleaseRunsHookThenWeakReferencesThenDestructorInsideAMuteScope) {
  // Each case drops the last reference in another way. The sequence is the same for all four, but
  // only Release and the pointer's destructor delete inside a mute scope; Reset and assignment do
  // not.
  struct {
    const char* name;
    void (*drop)(TPtr<TRecorded>&);
    const char* destructor;
  } const cases[] = {
      {"Release", [](TPtr<TRecorded>& p) { p.Release(); }, "destructor (muted)"},
      {"destructor", [](TPtr<TRecorded>& p) { TPtr<TRecorded> last = std::move(p); },
       "destructor (muted)"},
      {"Reset", [](TPtr<TRecorded>& p) { p.Reset(); }, "destructor"},
      {"assignment", [](TPtr<TRecorded>& p) { p = nullptr; }, "destructor"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TEvents events;
    TPtr<TRecorded> pointer = new TRecorded(&events);
    // A second reference lets the test first show a release that is not the last one: the count
    // goes from 2 to 1 and no event is recorded.
    TPtr<TRecorded> second = pointer;
    TWatcher watcher(pointer.Get(), &events, "watcher");
    second.Reset();
    EXPECT_TRUE(events.empty()) << "a release that leaves a reference deletes nothing";
    EXPECT_EQ(pointer->ReferenceCount(), 1);

    test.drop(pointer);

    EXPECT_EQ(pointer.Get(), nullptr);
    EXPECT_EQ(events, (TEvents{"hook", "told watcher", test.destructor}));
  }
}

TEST(TPtr, CountsCopiesAndKeepsAnObjectAssignedToItself) {
  TEvents events;
  // Nothing owns the object until the first TPtr takes it and raises the count to 1.
  auto* const raw = new TRecorded(&events);
  EXPECT_EQ(raw->ReferenceCount(), 0) << "born with count 0";
  TPtr<TRecorded> first = raw;
  TPtr<TForgetable> second = first;
  TPtr<TRecorded> moved = std::move(first);
  // The two references are second and moved. The move passed the reference of first on without
  // raising the count, and left first null.
  EXPECT_EQ(raw->ReferenceCount(), 2);
  EXPECT_EQ(first.Get(), nullptr);

  // Stores the pointer it already holds, so the added and the released reference cancel out and
  // the count stays at 2.
  moved = raw;
  const TPtr<TRecorded>& same = moved; // assigns the pointer to itself through another name
  moved = same;
  EXPECT_EQ(raw->ReferenceCount(), 2);
  second = nullptr;
  EXPECT_EQ(raw->ReferenceCount(), 1);
  EXPECT_TRUE(events.empty());
}

TEST(TPtr, AssignmentTakesTheNewObjectBeforeReleasingTheOld) {
  // The old object holds the only other reference to the new one: releasing the old first would
  // delete the new object before it is stored.
  TEvents events;
  TPtr<TRecorded> pointer = new TRecorded(&events);
  auto* const inner = new TRecorded(&events);
  // The outer object now holds the only reference to the inner one.
  pointer->mHeld = inner;

  pointer = inner;

  // One hook and one destructor: only the outer object has died.
  EXPECT_EQ(events, (TEvents{"hook", "destructor"}));
  // The assignment raises the count to 2, and the outer object's destruction gives back the
  // reference in mHeld, leaving 1.
  EXPECT_EQ(inner->ReferenceCount(), 1);
  EXPECT_EQ(pointer.Get(), inner);
}

TEST(TForgetable, CopyIsANewObjectWithoutReferences) {
  TEvents events;
  TPtr<TRecorded> original = new TRecorded(&events);
  TWeakPtr<TRecorded> weak(original.Get());
  // The copy takes over the recorded members but starts with its own count and an empty ring. A
  // copied count would keep it from being deleted, and a copied ring would clear the weak pointer
  // of the original.
  TPtr<TRecorded> copy = new TRecorded(*original);
  EXPECT_EQ(copy->ReferenceCount(), 1);
  copy = nullptr;
  EXPECT_EQ(weak.Get(), original.Get()) << "the copy's deletion tells no observer of the original";
}

TEST(TWeakPtr, SetCopyAndAssignmentMoveBetweenRings) {
  TEvents events;
  TPtr<TRecorded> first = new TRecorded(&events);
  TPtr<TRecorded> second = new TRecorded(&events);
  TWeakPtr<TRecorded> weak(first.Get());

  // Setting the same target again must leave the pointer registered.
  weak.Set(first.Get());
  EXPECT_EQ(weak.Get(), first.Get());
  EXPECT_TRUE(weak.IsInRing());

  // The copy gets its own place in the ring of the first object, so moving weak away next does not
  // move the copy with it.
  TWeakPtr<TRecorded> copy(weak);
  weak = second.Get();
  EXPECT_EQ(weak.Get(), second.Get());
  copy = weak;
  EXPECT_EQ(copy.Get(), second.Get());

  first = nullptr; // no weak pointer watches it any more
  EXPECT_EQ(weak.Get(), second.Get());

  weak.Set(nullptr);
  EXPECT_EQ(weak.Get(), nullptr);
  EXPECT_FALSE(weak.IsInRing());
  // At this point copy is the one pointer still watching the second object, so it alone has to be
  // cleared by the deletion.
  second = nullptr;
  EXPECT_EQ(copy.Get(), nullptr);
  EXPECT_FALSE(copy.IsInRing());
}

// The older watcher is told first and deletes itself by resetting the unique_ptr that owns it. The
// walk must therefore not touch an entry after calling it, and must still reach the newer watcher.
TEST(TNotifyingWeakPtrBase, MayBeDestroyedInsideItsOwnCallback) {
  TEvents events;
  TPtr<TRecorded> object = new TRecorded(&events);
  auto first = std::make_unique<TQuietWatcher>(object.Get());
  TWatcher last(object.Get(), &events, "last");
  // The context is the address of the owning unique_ptr, not of the watcher, so the callback can
  // destroy the watcher and leave the owner null.
  first->SetCallback({&first, [](void* context, TForgetable*) {
                        static_cast<std::unique_ptr<TQuietWatcher>*>(context)->reset();
                      }});

  object = nullptr; // the address sanitizer catches any later write to the freed pointer

  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(events, (TEvents{"hook", "told last", "destructor"}));
}

// An entry leaves its ring before its callback runs, so the callback may enter it in another one.
// Clearing the target after the callback would wipe out the new target.
TEST(TNotifyingWeakPtrBase, CallbackThatAimsThePointerElsewhereKeepsTheNewTarget) {
  TEvents events;
  TPtr<TRecorded> dying = new TRecorded(&events);
  TPtr<TRecorded> next = new TRecorded(&events);
  struct TContext {
    TContext(TForgetable* first, TForgetable* second) : weak(first), next(second) {}
    TNotifyingWeakPtrBase weak;
    TForgetable* next;
  } context(dying.Get(), next.Get());
  context.weak.SetCallback({&context, [](void* raw, TForgetable*) {
                              auto* const c = static_cast<TContext*>(raw);
                              // Registers with the second object while the first is still being
                              // torn down.
                              c->weak.Set(c->next);
                            }});

  dying = nullptr;
  EXPECT_EQ(context.weak.Get(), next.Get());
  EXPECT_TRUE(context.weak.IsInRing());

  // Shows that the new registration is a full one: the second object's deletion clears the pointer
  // too. The callback then sets the target it was just told about, and the pointer still ends up
  // null.
  next = nullptr;
  EXPECT_EQ(context.weak.Get(), nullptr);
  EXPECT_FALSE(context.weak.IsInRing());
}

TEST(TAssertMuteScope, CountsNestedScopes) {
  EXPECT_FALSE(TAssertMuteScope::SIsActive());
  {
    const TAssertMuteScope outer;
    {
      const TAssertMuteScope inner;
      EXPECT_TRUE(TAssertMuteScope::SIsActive());
    }
    // The end of the inner scope must not unmute the outer one, which a plain on/off flag would
    // do.
    EXPECT_TRUE(TAssertMuteScope::SIsActive());
  }
  EXPECT_FALSE(TAssertMuteScope::SIsActive());
}

} // namespace
} // namespace kestrix
