// The buffer-size adapter: direct, sub-block and FIFO runs of host buffers.
#include "engine/processing/buffersizeadapter.h"

#include <algorithm>
#include <cstring>

#include "engine/messages/heap/engineheap.h"
#include "engine/processing/buffersize.h"

namespace kestrix {
namespace {

// Host samples from frame `position` into a FIFO channel: a contiguous run for stride 1, else
// every stride-th sample from position x stride.
void ReadHost(float* fifo, const float* host, int32_t position, int32_t count, int32_t stride) {
  // A null host buffer feeds silence. The FIFO still holds samples of an earlier block, so
  // skipping the write would play those again.
  if (!host) {
    std::memset(fifo, 0, sizeof(float) * static_cast<size_t>(count));
    return;
  }
  // Stride 1 means one buffer per channel, so a plain copy will do. Other strides step through
  // interleaved frames.
  if (stride == 1) {
    std::memcpy(fifo, host + position, sizeof(float) * static_cast<size_t>(count));
    return;
  }
  // The position counts frames, not samples: frame 256 at stride 2 starts at sample 512. The
  // product is taken in 64 bits so that it cannot overflow.
  const float* sample = host + int64_t{position} * stride;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4, sample += 4 * int64_t{stride}) {
    fifo[i] = sample[0];
    fifo[i + 1] = sample[stride];
    fifo[i + 2] = sample[2 * int64_t{stride}];
    fifo[i + 3] = sample[3 * int64_t{stride}];
  }
  for (; i < count; ++i, sample += stride)
    fifo[i] = *sample;
}

// The reverse of `ReadHost`. With a stride above 1 it writes only its own channel's samples and
// leaves those between them alone. Without a host buffer the samples are dropped, while the caller
// still advances its read position.
void WriteHost(float* host, const float* fifo, int32_t position, int32_t count, int32_t stride) {
  if (!host)
    return;
  if (stride == 1) {
    std::memcpy(host + position, fifo, sizeof(float) * static_cast<size_t>(count));
    return;
  }
  float* sample = host + int64_t{position} * stride;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4, sample += 4 * int64_t{stride}) {
    sample[0] = fifo[i];
    sample[stride] = fifo[i + 1];
    sample[2 * int64_t{stride}] = fifo[i + 2];
    sample[3 * int64_t{stride}] = fifo[i + 3];
  }
  for (; i < count; ++i, sample += stride)
    *sample = fifo[i];
}

// Compares only which channels are used (value above 0), not their strides. The FIFO layout
// depends on the set alone.
bool SameChannelSet(const int32_t (&a)[KHostChannels], const int32_t (&b)[KHostChannels]) {
  for (int32_t channel = 0; channel < KHostChannels; ++channel) {
    if ((a[channel] > 0) != (b[channel] > 0))
      return false;
  }
  return true;
}

} // namespace

OBufferSizeAdapter::OBufferSizeAdapter(bool adapting) : mAdapting(adapting) {}

OBufferSizeAdapter::~OBufferSizeAdapter() {
  FreeFifo(mInput);
  FreeFifo(mOutput);
}

int32_t OBufferSizeAdapter::SetHostSize(int32_t size) {
  if (size == mHostSize)
    return mBlock;
  const int32_t mode = BufferSizeMode(size);
  const int32_t block = BufferSizeBlock(size, mode);
  // `RebuildFifos` reads the mode and block, and `ResetFifos` the latency, so all three are stored
  // before either call. Going from 441 to 500 keeps mode 2 and block 256: nothing is rebuilt, but
  // the reset applies the new latency, 256 - gcd(500, 256) = 252.
  const bool rebuild = (mode == 2) != (mMode == 2) || block != mBlock;
  mMode = mode;
  mBlock = block;
  mLatency = BufferSizeLatency(size, mode, block);
  if (rebuild)
    RebuildFifos();
  ResetFifos();
  mHostSize = size;
  return mBlock;
}

void OBufferSizeAdapter::SetInputBlock(const OInputBlock& block) {
  // Compared before the copy overwrites the old channel set. A changed stride alone needs no
  // rebuild, as `RunFifos` reads the strides from `mInputBlock` on each run.
  const bool rebuild = !SameChannelSet(block.inputChannels, mInputBlock.inputChannels) ||
                       !SameChannelSet(block.outputChannels, mInputBlock.outputChannels);
  mInputBlock = block;
  if (rebuild)
    RebuildFifos();
  ResetFifos();
}

bool OBufferSizeAdapter::Process(OHostChannels inputs, OHostChannels outputs, int32_t n,
                                 const OHostTimeRecord* time, OChunkFunction chunk, void* context) {
  if (!mAdapting)
    return false;
  mBuffers.fetch_add(1, std::memory_order_relaxed);
  // Before the first `SetHostSize` the host size is `KNoHostSize`, so real buffers end here too.
  // The result is still true: the buffer has been dealt with and the engine must not chunk it
  // again.
  if (n != mHostSize) {
    mMismatches.fetch_add(1, std::memory_order_relaxed);
    ClearHostOutputs(mInputBlock, outputs, 0, n);
    return true;
  }
  if (mMode == 0) {
    chunk(context, inputs, outputs, false, 0, n, time);
  } else if (mMode == 1) {
    // Mode 1 sizes are whole multiples of their block, so no frames are left over: 384 runs as 128
    // frames at offsets 0, 128 and 256. Each call gets the same time record, and the offset tells
    // the blocks apart.
    for (int32_t offset = 0; offset + mBlock <= n; offset += mBlock)
      chunk(context, inputs, outputs, false, offset, mBlock, time);
  } else {
    RunFifos(inputs, outputs, n, time, chunk, context);
  }
  return true;
}

// Output is drained before input is filled, and the chunk runs once the output block is used up
// and the input block is full. Between buffers the read position stays block - latency ahead of
// the fill. For 441 frames (block 256, latency 255) the first buffer writes 255 silent samples,
// reads 256, runs one chunk, then writes 186 and reads 185, leaving positions 186 and 185. The
// latency is just enough for the output never to run dry within a buffer.
void OBufferSizeAdapter::RunFifos(OHostChannels inputs, OHostChannels outputs, int32_t n,
                                  const OHostTimeRecord* time, OChunkFunction chunk,
                                  void* context) {
  if (n <= 0)
    return;
  int32_t inputPosition = 0;
  int32_t outputPosition = 0;
  for (;;) {
    const int32_t out = std::min(mBlock - mOutputRead, n - outputPosition);
    for (int32_t i = 0; i < mOutput.count; ++i) {
      const int32_t channel = mOutput.active[i];
      WriteHost(outputs ? outputs[channel] : nullptr, mOutput.channels[channel] + mOutputRead,
                outputPosition, out, mInputBlock.outputChannels[channel]);
    }
    mOutputRead += out;
    outputPosition += out;
    const int32_t in = std::min(n - inputPosition, mBlock - mInputFill);
    for (int32_t i = 0; i < mInput.count; ++i) {
      const int32_t channel = mInput.active[i];
      ReadHost(mInput.channels[channel] + mInputFill, inputs ? inputs[channel] : nullptr,
               inputPosition, in, mInputBlock.inputChannels[channel]);
    }
    mInputFill += in;
    inputPosition += in;
    if (mOutputRead < mBlock || mInputFill < mBlock)
      return;
    chunk(context, mInput.channels, mOutput.channels, true, 0, mBlock, time);
    mInputFill = 0;
    mOutputRead = 0;
  }
}

bool OBufferSizeAdapter::IsHostSizeSupported(int32_t size) const {
  if (size < 1 || size > 2048)
    return false;
  return mAdapting ? BufferSizeMode(size) == 0 : size <= 1024;
}

// Each counter is read and zeroed in one atomic step, so no increment is lost, but the two are
// taken one after the other and not as a pair.
void OBufferSizeAdapter::TakeCounters(int32_t* mismatches, int32_t* buffers) {
  *mismatches = mMismatches.exchange(0);
  *buffers = mBuffers.exchange(0);
}

void OBufferSizeAdapter::RebuildFifos() {
  if (mMode != 2) {
    FreeFifo(mInput);
    FreeFifo(mOutput);
    return;
  }
  BuildFifo(mInput, mInputBlock.inputChannels);
  BuildFifo(mOutput, mInputBlock.outputChannels);
}

void OBufferSizeAdapter::BuildFifo(TFifo& fifo, const int32_t (&configurations)[KHostChannels]) {
  const int64_t needed = int64_t{ActiveChannelCount(configurations)} * mBlock;
  // The capacity is in samples over all used channels. An equal total keeps its memory, as when 2
  // channels of 256 become 4 of 128, but the channel pointers are laid out anew below either way.
  if (needed != fifo.capacity) {
    FreeFifo(fifo);
    if (needed > 0)
      fifo.samples = static_cast<float*>(EngineNewAligned(sizeof(float) * needed));
    fifo.capacity = needed;
  }
  fifo.count = 0;
  for (int32_t channel = 0; channel < KHostChannels; ++channel) {
    if (configurations[channel] <= 0) {
      fifo.channels[channel] = nullptr;
      continue;
    }
    fifo.channels[channel] = fifo.samples + int64_t{fifo.count} * mBlock;
    fifo.active[fifo.count++] = channel;
  }
}

void OBufferSizeAdapter::FreeFifo(TFifo& fifo) {
  if (fifo.samples)
    EngineDeleteAligned(fifo.samples);
  // Clearing the whole record also zeroes the capacity, so the next `BuildFifo` allocates again
  // and a second free does nothing.
  fifo = TFifo{};
}

void OBufferSizeAdapter::ResetFifos() {
  if (mMode != 2)
    return;
  if (mOutput.samples)
    std::memset(mOutput.samples, 0, sizeof(float) * static_cast<size_t>(mOutput.capacity));
  // The input samples need no clearing, since each is overwritten before a chunk reads it. With
  // block 256 and latency 255 reading starts at 1, which leaves 255 zeroed samples to play first.
  mInputFill = 0;
  mOutputRead = mBlock - mLatency;
}

} // namespace kestrix
