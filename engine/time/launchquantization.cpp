// The quantisation table.
#include "engine/time/launchquantization.h"

namespace kestrix {

double BarLengthInBeats(const OTimeSignature& signature) {
  return OTimeSignature::SBarLength(signature.Numerator(), signature.Denominator());
}

double QuantizationBeats(const OTimeSignature& signature, int32_t index) {
  static constexpr double bars[] = {8, 4, 2, 1};
  static constexpr double beats[] = {2, 4.0 / 3, 1, 2.0 / 3, 0.5, 1.0 / 3, 0.25, 1.0 / 6, 0.125};
  // Index 1 reads slot 0: in 6/8, with its 3-beat bar, it gives 24 beats and index 4 gives 3.
  if (index >= 1 && index <= 4)
    return bars[index - 1] * BarLengthInBeats(signature);
  // Index 7 reads slot 2, one beat, whatever the signature.
  if (index >= 5 && index <= 13)
    return beats[index - 5];
  return 0;
}

} // namespace kestrix
