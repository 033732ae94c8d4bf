// The engine root's callback sets.
#include "engine/enginecallbacksets.h"

#include <algorithm>

namespace kestrix {

bool TEngineCallbackSets::Add(int32_t set, const OEngineCallback& callback) {
  std::vector<OEngineCallback>& callbacks = mSets[set];
  // At size 63 the 64th callback still fits; at 64 it is refused.
  if (static_cast<int32_t>(callbacks.size()) >= KCapacity)
    return false;
  callbacks.push_back(callback);
  return true;
}

void TEngineCallbackSets::Remove(int32_t set, const OEngineCallback& callback) {
  std::vector<OEngineCallback>& callbacks = mSets[set];
  const auto found = std::find(callbacks.begin(), callbacks.end(), callback);
  if (found != callbacks.end())
    callbacks.erase(found);
  // Erasing leaves the vector's capacity allocated; swapping with an empty temporary frees it.
  if (callbacks.empty())
    std::vector<OEngineCallback>().swap(callbacks);
}

void TEngineCallbackSets::Notify(int32_t set, int32_t value) const {
  // A callback must not add to or remove from this same set, which could invalidate the loop's
  // iterators.
  for (const OEngineCallback& callback : mSets[set])
    callback(value);
}

} // namespace kestrix
