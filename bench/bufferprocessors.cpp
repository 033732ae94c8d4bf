// The edge between host buffers and engine buffers, for 2 and 16 channels at 128 and 1024 frames,
// each channel in a buffer of its own (contiguous) or all interleaved (stride = channel count):
// - From: the from processor's per-buffer copy into engine buffers that one reader each takes
//   (taking a fresh buffer from the pool per channel and cycle, and the reader giving it back,
//   included), against a plain scalar loop copying into buffers the caller holds, memcpy into
//   buffers the caller holds, and memcpy into a buffer taken with malloc and freed by the reader
//   per channel and cycle (the same work the processor is given, with the C library's heap);
// - To: the to processor's per-sample write of every channel, called once per sample through a
//   function pointer as a domain's chain calls it, with the clamp and the not-a-number test,
//   against two plain scalar loops doing the same clamp. The goal is judged against the
//   sample-major loop: it gets its samples as the processor does, one sample of every channel
//   through its in-ports before the next sample exists (a chain computes sample i of every
//   channel before sample i + 1), so it cannot run along one channel's buffer. The channel-major
//   loop, which runs along whole channels, stays as a second reference.
// Items/s counts samples (channels x frames) per second.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "engine/area.h"
#include "engine/bufferprocessors.h"
#include "engine/chain.h"
#include "engine/enginememory.h"
#include "engine/utilities.h"

namespace {

using namespace kestrix;

constexpr int32_t KMaxFrames = 1024;

OAudioBufferAllocator* StartEngine() {
  static OAudioBufferAllocator* const allocator = [] {
    bench::StartAsProgram();
    OEngineArea::SSetName(("kestrix-bench.buffers." + std::to_string(getpid())).c_str());
    if (!OEngineMemory::SStart(false, false))
      return static_cast<OAudioBufferAllocator*>(nullptr);
    auto* const made = new OAudioBufferAllocator(OHandleObject::SNewCell(), KMaxFrames, 64, 0);
    made->FloatPool().SetGrowthEnabled(false);
    OAudioBufferAllocator::SSetCurrent(made);
    return made;
  }();
  return allocator;
}

// The host side of one case: input and output samples, channel pointers and the input block.
// Contiguous channels are buffers of their own, as a host allocates them.
struct THost {
  int32_t channels;
  int32_t frames;
  bool interleaved;
  std::vector<std::vector<float>> input;
  std::vector<std::vector<float>> output;
  float* inputs[KHostChannels] = {};
  float* outputs[KHostChannels] = {};
  OInputBlock block{};

  explicit THost(const benchmark::State& state)
      : channels(static_cast<int32_t>(state.range(0))),
        frames(static_cast<int32_t>(state.range(1))), interleaved(state.range(2) != 0) {
    const size_t buffers = interleaved ? 1 : static_cast<size_t>(channels);
    const size_t samples = static_cast<size_t>(interleaved ? channels * frames : frames);
    input.assign(buffers, std::vector<float>(samples));
    output.assign(buffers, std::vector<float>(samples));
    for (std::vector<float>& buffer : input) {
      for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = 1.5f * static_cast<float>(i % 97) / 97.0f - 0.75f;
    }
    block.format = interleaved ? KHostFormatInterleaved : KHostFormatClamped;
    for (int32_t c = 0; c < channels; ++c) {
      inputs[c] = interleaved ? input[0].data() + c : input[c].data();
      outputs[c] = interleaved ? output[0].data() + c : output[c].data();
      block.inputChannels[c] = block.outputChannels[c] = interleaved ? channels : 1;
    }
  }
  int32_t Stride() const { return interleaved ? channels : 1; }
};

// What the scalar loops do to each sample, written plainly: not-a-number becomes 0, the rest is
// clamped into -1..1.
inline float PlainCleanAndClamp(float x) {
  if ((std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu) > 0x7F800000u)
    return 0;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

void Report(benchmark::State& state, const THost& host) {
  state.SetItemsProcessed(state.iterations() * host.channels * host.frames);
}

void From(benchmark::State& state) {
  if (!StartEngine())
    return state.SkipWithError("no engine memory");
  THost host(state);
  auto processor = std::make_unique<OFromBufferProcessor>();
  processor->Configure(host.block);
  for (int32_t c = 0; c < host.channels; ++c)
    processor->MonoPort(c).connectedInPorts = 1;
  const TAudioBufferFunc copy = host.interleaved ? &OFromBufferProcessor::SCopyStrided
                                                 : &OFromBufferProcessor::SCopyContiguous;
  for (auto _ : state) {
    processor->SetHostBuffers(host.inputs, 0, false);
    copy(static_cast<OProcessor*>(processor.get()), host.frames);
    for (int32_t c = 0; c < host.channels; ++c)
      ReleaseAudioBuffer(static_cast<TAudioBuffer*>(processor->MonoPort(c).buffer));
  }
  Report(state, host);
}

void FromScalarLoop(benchmark::State& state) {
  THost host(state);
  std::vector<std::vector<float>> buffers(host.channels, std::vector<float>(host.frames));
  const int64_t stride = host.Stride();
  for (auto _ : state) {
    for (int32_t c = 0; c < host.channels; ++c) {
      const float* const source = host.inputs[c];
      float* const target = buffers[c].data();
      for (int32_t i = 0; i < host.frames; ++i)
        target[i] = source[i * stride];
    }
    benchmark::ClobberMemory();
  }
  Report(state, host);
}

void FromMemcpy(benchmark::State& state) {
  THost host(state);
  std::vector<std::vector<float>> buffers(host.channels, std::vector<float>(host.frames));
  for (auto _ : state) {
    for (int32_t c = 0; c < host.channels; ++c)
      std::memcpy(buffers[c].data(), host.inputs[c], sizeof(float) * host.frames);
    benchmark::ClobberMemory();
  }
  Report(state, host);
}

void FromMallocMemcpy(benchmark::State& state) {
  THost host(state);
  std::vector<void*> taken(static_cast<size_t>(host.channels));
  for (auto _ : state) {
    for (int32_t c = 0; c < host.channels; ++c) {
      taken[c] = std::malloc(sizeof(float) * host.frames);
      std::memcpy(taken[c], host.inputs[c], sizeof(float) * host.frames);
    }
    benchmark::ClobberMemory();
    for (void* buffer : taken)
      std::free(buffer);
  }
  Report(state, host);
}

void To(benchmark::State& state) {
  if (!StartEngine())
    return state.SkipWithError("no engine memory");
  THost host(state);
  auto processor = std::make_unique<OToBufferProcessor>();
  processor->Configure(host.block);
  std::vector<float> sources(host.channels);
  for (int32_t c = 0; c < host.channels; ++c) {
    sources[c] = 0.25f * static_cast<float>(c) - 1.5f;
    processor->InPort(c) = &sources[c];
  }
  TAudioFunc write = host.interleaved ? &OToBufferProcessor::SWriteClampedStrided
                                      : &OToBufferProcessor::SWriteClamped;
  benchmark::DoNotOptimize(write);
  for (auto _ : state) {
    processor->SetHostBuffers(host.outputs, 0, false);
    for (int32_t i = 0; i < host.frames; ++i)
      write(static_cast<OProcessor*>(processor.get()));
    benchmark::ClobberMemory();
  }
  Report(state, host);
}

void ToScalarLoop(benchmark::State& state) {
  THost host(state);
  const int64_t stride = host.Stride();
  // The engine's signal of each channel, one sample per frame.
  std::vector<std::vector<float>> sources(host.channels, std::vector<float>(host.frames));
  for (int32_t c = 0; c < host.channels; ++c) {
    for (int32_t i = 0; i < host.frames; ++i)
      sources[c][i] = 0.25f * static_cast<float>(c) - 1.5f + 0.001f * static_cast<float>(i);
  }
  for (auto _ : state) {
    for (int32_t c = 0; c < host.channels; ++c) {
      const float* const source = sources[c].data();
      float* const target = host.outputs[c];
      for (int32_t i = 0; i < host.frames; ++i) {
        target[i * stride] = PlainCleanAndClamp(source[i]);
      }
    }
    benchmark::ClobberMemory();
  }
  Report(state, host);
}

void ToSampleMajorScalarLoop(benchmark::State& state) {
  THost host(state);
  const int64_t stride = host.Stride();
  // The in-ports: each points at the current sample of its channel's source.
  std::vector<float> sources(host.channels);
  std::vector<const float*> ports(host.channels);
  for (int32_t c = 0; c < host.channels; ++c) {
    sources[c] = 0.25f * static_cast<float>(c) - 1.5f;
    ports[c] = &sources[c];
  }
  benchmark::DoNotOptimize(ports.data());
  for (auto _ : state) {
    for (int32_t i = 0; i < host.frames; ++i) {
      for (int32_t c = 0; c < host.channels; ++c) {
        host.outputs[c][i * stride] = PlainCleanAndClamp(*ports[c]);
      }
    }
    benchmark::ClobberMemory();
  }
  Report(state, host);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t channels : {2, 16}) {
    for (const int64_t frames : {128, 1024}) {
      for (const int64_t interleaved : {0, 1})
        benchmark->Args({channels, frames, interleaved});
    }
  }
  benchmark->ArgNames({"channels", "frames", "interleaved"});
}

void ContiguousArguments(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t channels : {2, 16}) {
    for (const int64_t frames : {128, 1024})
      benchmark->Args({channels, frames, 0});
  }
  benchmark->ArgNames({"channels", "frames", "interleaved"});
}

BENCHMARK(From)->Apply(Arguments);
BENCHMARK(FromScalarLoop)->Apply(Arguments);
BENCHMARK(FromMemcpy)->Apply(ContiguousArguments);
BENCHMARK(FromMallocMemcpy)->Apply(ContiguousArguments);
BENCHMARK(To)->Apply(Arguments);
BENCHMARK(ToSampleMajorScalarLoop)->Apply(Arguments);
BENCHMARK(ToScalarLoop)->Apply(Arguments);

} // namespace
