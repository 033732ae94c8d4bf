// The engine root's latencies.
#include "engine/enginelatencies.h"

#include <algorithm>

#include "engine/processing/enginedomain.h"

namespace kestrix {

bool TEngineLatencies::SetValues(const float values[3]) {
  // Compared with float ==, so a NaN never matches itself and counts as a change on every call.
  if (std::equal(values, values + 3, mValues))
    return false;
  std::copy(values, values + 3, mValues);
  return true;
}

bool TEngineLatencies::SetHostLatencies(int32_t input, int32_t output) {
  // Compared before mInput is overwritten. Going from 64/64 to 64/128 stores the new output but
  // returns false.
  const bool inputChanged = input != mInput;
  mInput = input;
  mOutput = output;
  return inputChanged;
}

void TEngineLatencies::PassTo(OEngineDomainManager& manager) const {
  manager.SetLatencies(mValues, mInput, mOutput);
}

} // namespace kestrix
