// `OBufferSizeAdapter`: sits between the host's buffers and the engine's chunk processing. With
// adaptation on it takes every host buffer and calculates it directly (mode 0), in equal
// sub-blocks (mode 1) or through a pair of FIFOs that turn any host size into blocks of a fixed
// size at the cost of a fixed latency (mode 2); see engine/processing/buffersize.h for the size
// rules.
//
//   auto* adapter = new OBufferSizeAdapter(true);
//   adapter->SetInputBlock(block);                         // idle side, engine decoupled
//   const int32_t engineSize = adapter->SetHostSize(441);  // 256, latency 255
//   adapter->Process(inputs, outputs, 441, &time, &ProcessChunkOf, engine);  // audio thread
//
// The FIFOs hold one block of samples per used channel; they are allocated (engine heap) only
// when the host size, the mode or the set of used channels changes, never while a buffer runs.
// A host buffer whose size is not the host size is not calculated: its outputs are zeroed and
// counted as a mismatch.
//
// Thread-safety: SetHostSize and SetInputBlock run while no buffer is processed (the engine
// decouples its audio thread first); Process runs on the audio thread; TakeCounters and the
// getters on any thread. Lifetime: owned by the engine root, an engine object.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "engine/messages/heap/object.h"
#include "engine/processing/hostbuffers.h"

namespace kestrix {

// The engine's chunk processing: (context, inputs, outputs, own-buffers flag, offset, length,
// time record). The flag is set when the buffers are the adapter's FIFO channels (one contiguous
// block per channel) and clear for the host's buffers.
using OChunkFunction = void (*)(void* context, OHostChannels inputs, OHostChannels outputs,
                                bool ownBuffers, int32_t offset, int32_t length,
                                const OHostTimeRecord* time);

class OBufferSizeAdapter : public OObject {
public:
  static constexpr int32_t KNoHostSize = INT32_MIN;

  explicit OBufferSizeAdapter(bool adapting);
  ~OBufferSizeAdapter() override;

  // Takes a new host size and returns the engine's block size for it; the same size again
  // changes nothing. The FIFOs are reset (mode 2: the first `Latency()` output samples are
  // silence).
  int32_t SetHostSize(int32_t size);
  // Takes a copy of the engine's input block; the FIFOs are rebuilt when the set of used
  // channels changed, and reset.
  void SetInputBlock(const OInputBlock& block);

  // Runs one host buffer of n frames through the chunk function; false (nothing done) when
  // adaptation is off, so that the engine chunks the buffer itself.
  [[nodiscard]] bool Process(OHostChannels inputs, OHostChannels outputs, int32_t n,
                             const OHostTimeRecord* time, OChunkFunction chunk, void* context);

  // 1 <= size <= 2048 and, adapting, a size calculated directly; else size <= 1024.
  bool IsHostSizeSupported(int32_t size) const;
  bool IsAdapting() const { return mAdapting; }
  // The host size while adapting, else KNoHostSize.
  int32_t HostSize() const { return mAdapting ? mHostSize : KNoHostSize; }
  int32_t Mode() const { return mMode; }
  int32_t BlockSize() const { return mBlock; }
  int32_t Latency() const { return mLatency; }
  int32_t ActiveInputChannels() const { return ActiveChannelCount(mInputBlock.inputChannels); }
  int32_t ActiveOutputChannels() const { return ActiveChannelCount(mInputBlock.outputChannels); }
  // The buffers whose size differed from the host size and all buffers seen since the last call;
  // both start again from 0.
  void TakeCounters(int32_t* mismatches, int32_t* buffers);

private:
  struct TFifo {
    float* samples = nullptr;
    int64_t capacity = 0;
    float* channels[KHostChannels] = {};
    // The used channels in ascending order.
    int32_t active[KHostChannels] = {};
    int32_t count = 0;
  };

  void RunFifos(OHostChannels inputs, OHostChannels outputs, int32_t n, const OHostTimeRecord* time,
                OChunkFunction chunk, void* context);
  void RebuildFifos();
  void ResetFifos();
  void BuildFifo(TFifo& fifo, const int32_t (&configurations)[KHostChannels]);
  static void FreeFifo(TFifo& fifo);

  bool mAdapting;
  int32_t mHostSize = KNoHostSize;
  int32_t mMode = 0;
  int32_t mLatency = 0;
  int32_t mBlock = 0;
  TFifo mInput;
  TFifo mOutput;
  int32_t mInputFill = 0;
  int32_t mOutputRead = 0;
  OInputBlock mInputBlock{};
  std::atomic<int32_t> mBuffers{0};
  std::atomic<int32_t> mMismatches{0};
};

} // namespace kestrix
