// The edge between host buffers and engine buffers, for 2 and 16 channels at 128 and 1024 frames,
// each channel in a buffer of its own (contiguous) or all interleaved (stride = channel count):
// - From: the from processor's per-buffer copy into engine buffers that one reader each takes
//   (taking a fresh buffer from the pool per channel and cycle, and the reader giving it back,
//   included), against a plain scalar loop copying into buffers the caller holds, memcpy into
//   buffers the caller holds, and memcpy into a buffer taken with malloc and freed by the reader
//   per channel and cycle (the same work the processor is given, with the C library's heap),
//   and memcpy into a bare pool element taken and given back per channel and cycle (the floor of
//   a fresh pool buffer per channel);
// - To: the to processor's per-sample write of every channel, with the clamp and the
//   not-a-number test, run as the engine runs it: the only entry of a domain's per-sample chain
//   (generated code, stepped once per sample through the domain's interface), calling the
//   function Configure chose. Every reference is sample-major, as a chain computes sample i of
//   every channel before sample i + 1, so that no writer can run along one channel's buffer:
//   a plain scalar writer called through the same kind of chain (like with like: the processor
//   is judged against it), and the same plain loop inline, without any call. The channel-major
//   loop, which runs along whole channels, stays as a further reference. CallFloor is what the
//   per-sample call alone costs, through a bare function pointer and through the chain.
// Every row swings with the machine's load: compare rows of one run, repetitions interleaved
// (--benchmark_enable_random_interleaving=true), medians.
// Items/s counts samples (channels x frames) per second.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "engine/bufferprocessors.h"
#include "engine/memory/area.h"
#include "engine/messages/audio/audiobuffers.h"
#include "engine/messages/enginememory.h"
#include "engine/processing/calcchain.h"
#include "engine/processing/chain.h"
#include "engine/processors/processorholder.h"
#include "engine/processors/processorregister.h"

namespace {

using namespace kestrix;

constexpr int32_t KMaxFrames = 1024;
// Where a channel's samples start in its pool element.
constexpr size_t KSamplesInElement =
    OAudioBufferAllocator::KBufferOffset + offsetof(TAudioBuffer, samples);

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

// The floor of the processor's fresh buffer per channel: one pool element taken, filled with memcpy
// and given back per channel and cycle, with nothing else of a buffer (no header, no reader).
void FromPoolMemcpy(benchmark::State& state) {
  OAudioBufferAllocator* const allocator = StartEngine();
  if (!allocator)
    return state.SkipWithError("no engine memory");
  THost host(state);
  OAudioTimeAllocatorBase& pool = allocator->FloatPool();
  std::vector<void*> taken(static_cast<size_t>(host.channels));
  for (auto _ : state) {
    for (int32_t c = 0; c < host.channels; ++c) {
      taken[c] = pool.Allocate();
      std::memcpy(static_cast<char*>(taken[c]) + KSamplesInElement, host.inputs[c],
                  sizeof(float) * host.frames);
    }
    benchmark::ClobberMemory();
    for (void* element : taken)
      pool.Free(element);
  }
  Report(state, host);
}

// One processor as the only entry of a domain's per-sample chain (a native-code chain), run once
// per sample through the interface the domain steps it by.
class TSampleChain {
public:
  TSampleChain(void* processor, TAudioFunc function)
      : mChain(new OAudioChain(OHandleObject::SNewCell(), 1)) {
    if (!mChain->AddEntry(processor, function))
      std::abort();
    mChain->EndCreate();
    mChain->Commit();
    mStep = mChain;
    benchmark::DoNotOptimize(mStep);
  }
  ~TSampleChain() { mChain->Release(); }
  TSampleChain(const TSampleChain&) = delete;
  TSampleChain& operator=(const TSampleChain&) = delete;

  OAudioChain* Chain() const { return mChain; }
  void Run(int32_t frames) const {
    for (int32_t i = 0; i < frames; ++i)
      mStep->StepOneSample();
  }

private:
  OAudioChain* mChain;
  IDomainAudioChain* mStep;
};

// Where the to processor keeps its changeable-function record, from its register record.
int32_t ToFunctionMemberOffset() {
  constexpr uint8_t KIdentifier[16] = {};
  OProcessorRegisterFiller filler(KToBufferProcessorName, KIdentifier);
  OToBufferProcessor::SFill(filler);
  std::vector<uint64_t> record(TProcessorRegisterRecord::SSize(filler.MemberCount()) / 8 + 1);
  auto* const header = reinterpret_cast<TProcessorRegisterRecord*>(record.data());
  filler.CopyTo(*header);
  return header->functionMemberOffset;
}

// The to processor, its in-ports on constant sources, as the engine runs it: bound to its entry
// in a per-sample chain, so that Configure chooses the function that the chain calls.
void To(benchmark::State& state) {
  if (!StartEngine())
    return state.SkipWithError("no engine memory");
  THost host(state);
  auto processor = std::make_unique<OToBufferProcessor>();
  auto* const base = static_cast<OProcessor*>(processor.get());
  TSampleChain chain(base, &OEmptyAudioFunc);
  auto* const record = new OChangeAudioFuncRecord(OHandleObject::SNewCell(), chain.Chain(), 0,
                                                  reinterpret_cast<void*>(&OEmptyAudioFunc));
  OProcessor::PostBindChangeAudioFunc(
      reinterpret_cast<void**>(reinterpret_cast<char*>(base) + ToFunctionMemberOffset()),
      record->Data(), true, false);
  OProcessor::SClearPendingMemberChanges();
  processor->Configure(host.block);
  std::vector<float> sources(host.channels);
  for (int32_t c = 0; c < host.channels; ++c) {
    sources[c] = 0.25f * static_cast<float>(c) - 1.5f;
    processor->InPort(c) = &sources[c];
  }
  for (auto _ : state) {
    processor->SetHostBuffers(host.outputs, 0, false);
    chain.Run(host.frames);
    benchmark::ClobberMemory();
  }
  Report(state, host);
  record->Release();
}

// A plain writer of the host outputs, called per sample through the same chain: for each channel,
// the sample its in-port points at, cleaned and clamped, written at the position (x the stride).
struct TPlainWriter {
  int32_t channels = 0;
  int32_t position = 0;
  const float* inPorts[KHostChannels] = {};
  float* outputs[KHostChannels] = {};
  int64_t strides[KHostChannels] = {};

  static void Write(void* processor) noexcept {
    auto* const self = static_cast<TPlainWriter*>(processor);
    const int64_t position = self->position++;
    for (int32_t c = 0; c < self->channels; ++c)
      self->outputs[c][position * self->strides[c]] = PlainCleanAndClamp(*self->inPorts[c]);
  }
};

void ToSampleMajorScalarInChain(benchmark::State& state) {
  if (!StartEngine())
    return state.SkipWithError("no engine memory");
  THost host(state);
  auto writer = std::make_unique<TPlainWriter>();
  std::vector<float> sources(host.channels);
  writer->channels = host.channels;
  for (int32_t c = 0; c < host.channels; ++c) {
    sources[c] = 0.25f * static_cast<float>(c) - 1.5f;
    writer->inPorts[c] = &sources[c];
    writer->outputs[c] = host.outputs[c];
    writer->strides[c] = host.Stride();
  }
  TSampleChain chain(writer.get(), &TPlainWriter::Write);
  for (auto _ : state) {
    writer->position = 0;
    chain.Run(host.frames);
    benchmark::ClobberMemory();
  }
  Report(state, host);
}

// What a per-sample writer pays before it does any work: a function that only moves a position
// on, called once per sample through a bare function pointer (chain 0) or as the only entry of a
// domain's per-sample chain (chain 1).
struct TCounter {
  int32_t position = 0;
  static void Step(void* processor) noexcept { ++static_cast<TCounter*>(processor)->position; }
};

void CallFloor(benchmark::State& state) {
  if (!StartEngine())
    return state.SkipWithError("no engine memory");
  const auto frames = static_cast<int32_t>(state.range(0));
  auto counter = std::make_unique<TCounter>();
  TSampleChain chain(counter.get(), &TCounter::Step);
  TAudioFunc step = &TCounter::Step;
  benchmark::DoNotOptimize(step);
  const bool throughChain = state.range(1) != 0;
  for (auto _ : state) {
    counter->position = 0;
    if (throughChain) {
      chain.Run(frames);
    } else {
      for (int32_t i = 0; i < frames; ++i)
        step(counter.get());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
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
BENCHMARK(FromPoolMemcpy)->Apply(ContiguousArguments);
BENCHMARK(To)->Apply(Arguments);
BENCHMARK(ToSampleMajorScalarInChain)->Apply(Arguments);
BENCHMARK(ToSampleMajorScalarLoop)->Apply(Arguments);
BENCHMARK(ToScalarLoop)->Apply(Arguments);
BENCHMARK(CallFloor)->ArgNames({"frames", "chain"})->ArgsProduct({{128, 1024}, {0, 1}});

} // namespace
