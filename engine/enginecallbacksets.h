// `TEngineCallbackSets`: the engine root's four sets of callbacks told a value (the buffer size
// before and after a change on the GUI thread, the new size and the rebuilt allocator on the idle
// thread).
//
//   sets.Add(OEngine::KIdleSize, callback);
//   sets.Notify(OEngine::KIdleSize, 256);    // every callback of the set, in the order added
//
// A set holds at most KCapacity callbacks; it takes memory when its first callback is added and
// gives it back when its last one is removed.
//
// Thread-safety: one thread at a time per set (the thread the set belongs to). Lifetime: a member
// of the engine root.
#pragma once

#include <cstdint>
#include <vector>

#include "core/callback.h"

namespace kestrix {

// A callback told a value.
using OEngineCallback = TCallback<void(int32_t value)>;

class TEngineCallbackSets {
public:
  static constexpr int32_t KSets = 4;
  static constexpr int32_t KCapacity = 64;

  TEngineCallbackSets() = default;
  TEngineCallbackSets(const TEngineCallbackSets&) = delete;
  TEngineCallbackSets& operator=(const TEngineCallbackSets&) = delete;

  // False (nothing added) when the set is full.
  [[nodiscard]] bool Add(int32_t set, const OEngineCallback& callback);
  // Removes the first entry equal to `callback`, when there is one.
  void Remove(int32_t set, const OEngineCallback& callback);
  void Notify(int32_t set, int32_t value) const;

private:
  std::vector<OEngineCallback> mSets[KSets];
};

} // namespace kestrix
