// Host buffers of 441 frames through the buffer-size adapter's FIFOs (blocks of 256, latency
// 255), for 2 and 16 channels, against memcpy moving the same samples into a block store and out
// again: the adapter's own cost beside the copies it cannot avoid. The chunk function calculates
// nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/processing/buffersizeadapter.h"

namespace kestrix {
namespace {

constexpr int32_t KFrames = 441;

struct THostBuffers {
  explicit THostBuffers(int32_t channels)
      : input(static_cast<size_t>(channels) * KFrames, 0.5f),
        output(static_cast<size_t>(channels) * KFrames) {
    for (int32_t c = 0; c < channels; ++c) {
      inputs[c] = input.data() + c * KFrames;
      outputs[c] = output.data() + c * KFrames;
    }
  }
  std::vector<float> input;
  std::vector<float> output;
  float* inputs[KHostChannels] = {};
  float* outputs[KHostChannels] = {};
};

void NoCalculation(void*, OHostChannels, OHostChannels, bool, int32_t, int32_t,
                   const OHostTimeRecord*) {}

void BM_AdapterFifos(benchmark::State& state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  OInputBlock block{};
  for (int32_t c = 0; c < channels; ++c)
    block.inputChannels[c] = block.outputChannels[c] = 1;
  OBufferSizeAdapter adapter(true);
  adapter.SetInputBlock(block);
  adapter.SetHostSize(KFrames);
  THostBuffers host(channels);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        adapter.Process(host.inputs, host.outputs, KFrames, nullptr, &NoCalculation, nullptr));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * KFrames * channels);
}
BENCHMARK(BM_AdapterFifos)->Arg(2)->Arg(16);

void BM_MemcpyInAndOut(benchmark::State& state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  THostBuffers host(channels);
  std::vector<float> store(static_cast<size_t>(channels) * 512);
  for (auto _ : state) {
    for (int32_t c = 0; c < channels; ++c) {
      std::memcpy(store.data() + c * 512, host.inputs[c], sizeof(float) * KFrames);
      benchmark::ClobberMemory();
      std::memcpy(host.outputs[c], store.data() + c * 512, sizeof(float) * KFrames);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * KFrames * channels);
}
BENCHMARK(BM_MemcpyInAndOut)->Arg(2)->Arg(16);

} // namespace
} // namespace kestrix
