// Clearing the host outputs of a buffer the engine does not calculate.
#include "engine/processing/hostbuffers.h"

#include <algorithm>

namespace kestrix {

// Writes silence into a frame range of the used host outputs, channel by channel, and counts used
// channels by the same rule, that a configuration above 0 means on.
void ClearHostOutputs(const OInputBlock& block, OHostChannels outputs, int32_t start,
                      int32_t length) {
  if (!outputs || length <= 0 || start < 0)
    return;
  const bool interleaved = block.format == KHostFormatInterleaved;
  if (!interleaved && block.format != KHostFormatClamped && block.format != KHostFormatUnclamped)
    return;
  for (int32_t channel = 0; channel < KHostChannels; ++channel) {
    const int32_t stride = block.outputChannels[channel];
    float* const samples = outputs[channel];
    if (stride <= 0 || !samples)
      continue;
    if (!interleaved || stride == 1) {
      std::fill_n(samples + start, length, 0.0f);
      continue;
    }
    // The offset is computed in 64 bits because start times stride can exceed an int32_t. With
    // start 4 and stride 2 the first zero goes to index 8, the next to 10.
    float* sample = samples + int64_t{start} * stride;
    for (int32_t i = 0; i < length; ++i, sample += stride)
      *sample = 0.0f;
  }
}

int32_t ActiveChannelCount(const int32_t (&configurations)[KHostChannels]) {
  return static_cast<int32_t>(std::count_if(configurations, configurations + KHostChannels,
                                            [](int32_t c) { return c > 0; }));
}

} // namespace kestrix
