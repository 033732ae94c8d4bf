// The audio buffer size rules: which host buffer sizes the engine calculates directly (mode 0),
// in equal sub-blocks (mode 1) or through FIFOs of a fixed block at the cost of a latency
// (mode 2), the block size of each and that latency.
//
//   BufferSizeMode(384) == 1, BufferSizeBlockOf(384) == 128
//   BufferSizeLatencyOf(441) == 255                       // block 256
//
// `SplitIntoChunks` cuts a host buffer that the engine calculates itself into near-equal chunks,
// multiples of 4 frames but the last, no longer than the engine's buffer size:
//
//   ForEachChunk(SplitIntoChunks(1001, 256), [](int32_t offset, int32_t length) { ... });
//   // (0, 248), (248, 252), (500, 252), (752, 249)
//
// Pure functions: any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// 0 for 64, 128, ..., 2048; 1 for 192, 384, 768, 1536, 3072 and multiples of 1024 from 4096 on;
// 2 for every other size.
int32_t BufferSizeMode(int32_t size);
// Mode 0: the size; mode 1: a third of it up to 6144 when it divides by 3, else 1024 or (for
// multiples of 2048) 2048; mode 2: the power of two from 64 to 1024 that the size reaches.
int32_t BufferSizeBlock(int32_t size, int32_t mode);
// 0 unless mode 2; then the largest (k * size) mod block before the first k at which it is 0.
int32_t BufferSizeLatency(int32_t size, int32_t mode, int32_t block);

// The same with the size's own mode.
int32_t BufferSizeBlockOf(int32_t size);
int32_t BufferSizeLatencyOf(int32_t size);
bool IsBufferSizeMode0(int32_t size);
bool IsBufferSizeMode1(int32_t size);

// The chunks of a host buffer: `baseCount` chunks of `baseLength`, then `longerCount` of
// `longerLength` (= baseLength + 4), then, when `hasTail`, one of `tailLength`; a buffer of 0
// frames is one chunk of 0 (`zeroLength`).
struct OChunkPlan {
  int32_t baseLength;
  int32_t longerLength;
  int32_t baseCount;
  int32_t longerCount;
  int32_t tailLength;
  bool hasTail;
  bool zeroLength;
};

// The plan for n frames at most m frames a chunk (m below 4 counts as 4; n below 0 as 0).
OChunkPlan SplitIntoChunks(int32_t n, int32_t m);

// Calls f(offset, length) for every chunk of the plan in the engine's order.
template <class F> void ForEachChunk(const OChunkPlan& plan, F&& f) {
  int32_t offset = 0;
  for (int32_t i = 0; i < plan.baseCount; ++i, offset += plan.baseLength)
    f(offset, plan.baseLength);
  for (int32_t i = 0; i < plan.longerCount; ++i, offset += plan.longerLength)
    f(offset, plan.longerLength);
  if (plan.hasTail)
    f(offset, plan.tailLength);
  if (plan.zeroLength)
    f(0, 0);
}

} // namespace kestrix
