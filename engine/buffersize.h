// The audio buffer size rules: which host buffer sizes the engine calculates directly (mode 0),
// in equal sub-blocks (mode 1) or through FIFOs of a fixed block at the cost of a latency
// (mode 2), the block size of each and that latency.
//
//   BufferSizeMode(384) == 1, BufferSizeBlockOf(384) == 128
//   BufferSizeLatencyOf(441) == 255                       // block 256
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

} // namespace kestrix
