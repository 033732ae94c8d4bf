// Scope objects that put a saved flag or counter back into its place when they end, also when an
// exception ends them, unless they were dismissed.
//
//   TScopedBoolRestore busy(mBusy, true);                 // mBusy is true for the scope
//   SRestoreUnlessDismissed<int32_t> depth(sDepth, sDepth + 1);
//   ...
//   busy.Dismiss();                                        // keep mBusy as it is now
//
// The place must outlive the scope object. A scope object is used by the thread that made it and
// writes its place with a plain store: places that other threads read need their own ordering.
// Not copyable.
#pragma once

#include <cstdint>
#include <type_traits>

namespace kestrix {

// Saves a byte or int32 value and writes it back when the scope ends, unless dismissed.
template <class T> class SRestoreUnlessDismissed {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 4),
                "a saved byte or int32");

public:
  // Saves the current value.
  explicit SRestoreUnlessDismissed(T& place) : mPlace(&place), mSaved(place) {}
  // Saves the current value, then stores the new one.
  SRestoreUnlessDismissed(T& place, T value) : mPlace(&place), mSaved(place) { place = value; }
  ~SRestoreUnlessDismissed() {
    if (mPlace != nullptr) {
      *mPlace = mSaved;
    }
  }
  SRestoreUnlessDismissed(const SRestoreUnlessDismissed&) = delete;
  SRestoreUnlessDismissed& operator=(const SRestoreUnlessDismissed&) = delete;

  // Leaves the place as it is when the scope ends.
  void Dismiss() { mPlace = nullptr; }
  // The value that the end of the scope writes back.
  T GetSavedValue() const { return mSaved; }

private:
  T* mPlace;
  T mSaved;
};

// The form for a bool flag.
using TScopedBoolRestore = SRestoreUnlessDismissed<bool>;

} // namespace kestrix
