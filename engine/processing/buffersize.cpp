// The buffer size rules.
#include "engine/processing/buffersize.h"

#include <algorithm>
#include <numeric>

namespace kestrix {

int32_t BufferSizeMode(int32_t size) {
  switch (size) {
  case 64:
  case 128:
  case 256:
  case 512:
  case 1024:
  case 2048:
    return 0;
  case 192:
  case 384:
  case 768:
  case 1536:
  case 3072:
    return 1;
  default:
    return size >= 4096 && size % 1024 == 0 ? 1 : 2;
  }
}

int32_t BufferSizeBlock(int32_t size, int32_t mode) {
  if (mode == 0)
    return size;
  if (mode == 1) {
    if (size % 3 == 0 && size <= 6144)
      return size / 3;
    return size % 2048 != 0 ? 1024 : 2048;
  }
  if (size < 192)
    return 64;
  if (size < 384)
    return 128;
  if (size < 768)
    return 256;
  if (size < 1536)
    return 512;
  return 1024;
}

int32_t BufferSizeLatency(int32_t size, int32_t mode, int32_t block) {
  if (mode != 2 || size <= 0 || block <= 0)
    return 0;
  // The remainders of k * size run through the multiples of gcd(size, block) below the block;
  // the largest is block - gcd, reached before the first k whose remainder is 0.
  return block - std::gcd(size, block);
}

int32_t BufferSizeBlockOf(int32_t size) {
  return BufferSizeBlock(size, BufferSizeMode(size));
}

int32_t BufferSizeLatencyOf(int32_t size) {
  const int32_t mode = BufferSizeMode(size);
  return BufferSizeLatency(size, mode, BufferSizeBlock(size, mode));
}

bool IsBufferSizeMode0(int32_t size) {
  return BufferSizeMode(size) == 0;
}

bool IsBufferSizeMode1(int32_t size) {
  return BufferSizeMode(size) == 1;
}

OChunkPlan SplitIntoChunks(int32_t n, int32_t m) {
  OChunkPlan plan{};
  if (n <= 0) {
    plan.zeroLength = true;
    return plan;
  }
  // Whole units of 4 frames: the rounded-up buffer in as few chunks as the limit allows, the
  // units shared out as evenly as they go.
  const int64_t rounded = (int64_t{n} + 3) / 4 * 4;
  const int64_t units = rounded / 4;
  const int64_t limit = std::max(m / 4, 1);
  const int64_t chunks = (units + limit - 1) / limit;
  const int64_t base = units / chunks;
  const int64_t longer = units - chunks * base;
  plan.baseLength = static_cast<int32_t>(base * 4);
  plan.longerLength = plan.baseLength + 4;
  plan.baseCount = static_cast<int32_t>(chunks - longer);
  plan.longerCount = static_cast<int32_t>(longer);
  const auto shortBy = static_cast<int32_t>(rounded - n);
  if (shortBy == 0)
    return plan;
  // The last chunk carries the frames the rounding added.
  plan.hasTail = true;
  if (plan.longerCount == 0) {
    --plan.baseCount;
    plan.tailLength = plan.baseLength - shortBy;
  } else {
    --plan.longerCount;
    plan.tailLength = plan.longerLength - shortBy;
  }
  return plan;
}

} // namespace kestrix
