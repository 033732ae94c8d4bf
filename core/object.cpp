// The object model: deletion, the weak-reference ring and the last-release sequence.
//
// Ring invariants: the object points at the newest entry (null when the ring is empty); every
// entry in the ring has non-null `prev` and `next`; the newest entry's `prev` is the oldest; an
// entry outside every ring has null links.
#include "core/object.h"

namespace kestrix {

void AObject::Destroy() {
  delete this;
}

void TForgetable::Destroy() {
  SDelete(this);
}

void TForgetable::SDelete(TForgetable* object) {
  object->NotifyWeakReferences();
  delete object;
}

void TForgetable::DropReference() {
  if (mReferenceCount-- == 1) {
    SDelete(this);
  }
}

void TForgetable::AddWeakReference(TWeakReference* entry) {
  TWeakReference* const newest = mNewestWeakReference;
  if (newest == nullptr) {
    entry->mPrev = entry;
    entry->mNext = entry;
  } else {
    TWeakReference* const oldest = newest->mPrev;
    entry->mPrev = oldest;
    entry->mNext = newest;
    oldest->mNext = entry;
    newest->mPrev = entry;
  }
  mNewestWeakReference = entry;
}

void TForgetable::RemoveWeakReference(TWeakReference* entry) {
  if (entry->mPrev == nullptr) {
    return;
  }
  if (entry->mPrev == entry) {
    mNewestWeakReference = nullptr;
  } else {
    entry->mPrev->mNext = entry->mNext;
    entry->mNext->mPrev = entry->mPrev;
    if (mNewestWeakReference == entry) {
      mNewestWeakReference = entry->mNext;
    }
  }
  entry->mPrev = nullptr;
  entry->mNext = nullptr;
}

void TForgetable::NotifyWeakReferences() {
  while (mNewestWeakReference != nullptr) {
    TWeakReference* const oldest = mNewestWeakReference->mPrev;
    RemoveWeakReference(oldest);
    oldest->TargetGone();
  }
}

void TForgetable::TWeakReference::SetTarget(TForgetable* target) {
  if (target == mTarget) {
    return;
  }
  if (mTarget != nullptr) {
    mTarget->RemoveWeakReference(this);
  }
  if (target != nullptr) {
    target->AddWeakReference(this);
  }
  mTarget = target;
}

} // namespace kestrix
