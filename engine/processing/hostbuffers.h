// The host's side of an engine buffer: the input block that says which host channels are used
// and how their samples lie, the time record that comes with each buffer, and the clearing of host
// outputs for a buffer the engine does not calculate.
//
//   OInputBlock block{};                       // format 0: one contiguous buffer per channel
//   block.outputChannels[0] = block.outputChannels[1] = 1;
//   ClearHostOutputs(block, outputs, 0, frames);
//
// A channel configuration of 0 or less means the channel is off; c >= 1 means it is used and, in
// the interleaved format 2, that its samples lie every c samples from the channel's pointer.
// Pure data and functions: any thread; the caller owns the buffers.
#pragma once

#include <cstdint>

namespace kestrix {

inline constexpr int32_t KHostChannels = 256;

// Formats of the input block.
inline constexpr int32_t KHostFormatClamped = 0;
inline constexpr int32_t KHostFormatUnclamped = 1;
inline constexpr int32_t KHostFormatInterleaved = 2;

// The engine's input block: the host format and a configuration per output and input channel.
struct OInputBlock {
  int32_t format;
  int32_t outputChannels[KHostChannels];
  int32_t inputChannels[KHostChannels];
};
static_assert(sizeof(OInputBlock) == 2052, "the input block is copied whole between processes");

// The time record of a host buffer: its host time, its output time (seconds of the host clock)
// and whether the host's timeline jumped before it.
struct OHostTimeRecord {
  double hostTime;
  double outputTime;
  uint8_t jumped;
};

// The host's channel pointers: one per channel, null for channels that are off.
using OHostChannels = float* const*;

// Writes `length` zero samples from frame `start` into every used output channel: contiguous in
// formats 0 and 1, every c-th sample from start x c in format 2; other formats are left alone.
void ClearHostOutputs(const OInputBlock& block, OHostChannels outputs, int32_t start,
                      int32_t length);

// The number of used output or input channels.
int32_t ActiveChannelCount(const int32_t (&configurations)[KHostChannels]);

} // namespace kestrix
