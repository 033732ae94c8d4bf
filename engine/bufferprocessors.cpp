// The from and to buffer processors: configuration, the per-buffer copy from the host inputs into
// engine buffers, the per-sample write into the host outputs, and their register records.
#include "engine/bufferprocessors.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <utility>

#include "engine/messages/audio/audiobuffers.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/processing/calcchain.h"
#include "engine/processors/processorregister.h"

namespace kestrix {

// One channel's copy: host samples (null: silence) every `stride` samples into `target` and,
// when set, the same into `second`.
struct TChannelCopy {
  const float* source;
  int64_t stride;
  float* target;
  float* second;
};

namespace {

constexpr uint8_t KFromBufferIdentifier[16] = {'K', 'x', 'F', 'r', 'o', 'm', 'B', 'u',
                                               'f', 'f', 'e', 'r', 0,   0,   0,   1};
constexpr uint8_t KToBufferIdentifier[16] = {'K', 'x', 'T', 'o', 'B', 'u', 'f', 'f',
                                             'e', 'r', 0,   0,   0,   0,   0,   1};

bool IsContiguousFormat(int32_t format) {
  return format == KHostFormatClamped || format == KHostFormatUnclamped;
}

// Samples of a channel buffer of n frames: n rounded up to whole groups of 4.
int32_t PaddedFrames(int32_t frames) {
  return (frames + 3) & ~3;
}

// A not-a-number value (exponent bits all ones, mantissa not zero) becomes 0; tested on the bits,
// so that no compiler option can fold the test away, and without a branch.
float ZeroIfNotANumber(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t keep = 0u - static_cast<uint32_t>((bits & 0x7FFFFFFFu) <= 0x7F800000u);
  return std::bit_cast<float>(bits & keep);
}

// Into -1..1 (the value is a number): minss and maxss, without a branch.
float Clamped(float x) {
  return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(x), _mm_set_ss(-1.0f)), _mm_set_ss(1.0f)));
}

// The same for the two low lanes of a register (the to processor writes two outputs per
// register). Lanes 2 and 3 of the constants differ, which keeps each constant a whole register
// in memory, one operand of its instruction, instead of a value spread over the lanes per call.
alignas(16) constexpr uint32_t KMagnitudeBits[4] = {0x7FFFFFFF, 0x7FFFFFFF, 0, 0};
alignas(16) constexpr uint32_t KInfinityBits[4] = {0x7F800000, 0x7F800000, 0, 0};
alignas(16) constexpr float KMinusOnes[4] = {-1.0f, -1.0f, 0.0f, 0.0f};
alignas(16) constexpr float KOnes[4] = {1.0f, 1.0f, 0.0f, 0.0f};

__m128i Loaded(const uint32_t (&lanes)[4]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
}

__m128 ZeroIfNotANumber(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  const __m128i magnitude = _mm_and_si128(bits, Loaded(KMagnitudeBits));
  const __m128i notANumber = _mm_cmpgt_epi32(magnitude, Loaded(KInfinityBits));
  return _mm_castsi128_ps(_mm_andnot_si128(notANumber, bits));
}

__m128 Clamped(__m128 x) {
  return _mm_min_ps(_mm_max_ps(x, _mm_load_ps(KMinusOnes)), _mm_load_ps(KOnes));
}

// Rebuilds an active channel list from a configuration table; the configurations of the channels
// that are off become 0. Returns the number of active channels.
int32_t RebuildActiveList(const int32_t (&configurations)[KHostChannels],
                          int32_t (&active)[KHostChannels], int32_t (&stored)[KHostChannels]) {
  int32_t count = 0;
  for (int32_t channel = 0; channel < KHostChannels; ++channel) {
    const int32_t configuration = configurations[channel];
    stored[channel] = configuration > 0 ? configuration : 0;
    if (configuration > 0)
      active[count++] = channel;
  }
  return count;
}

// Writes the chosen function into the processor's record and the chain entry that calls it.
template <class Chain, class Function>
void ChooseFunction(TChangeAudioFuncData* data, Function function) {
  if (!data)
    return;
  data->function = reinterpret_cast<void*>(function);
  if (auto* const chain = dynamic_cast<Chain*>(data->chain))
    chain->SetEntryFunction(data->index, function);
}

bool HasReaders(const TAudioBufferOutPort& port) {
  return port.connectedInPorts > 0;
}

// Publishes a new buffer of n channels on a port, one reference per reader. A port without
// readers, or for which no buffer can be had, is left without buffer (and nothing is copied for
// it), so that the engine's silent buffer is never written.
TAudioBuffer* PublishNew(TAudioBufferOutPort& port, TAudioBufferBatch& batch, int32_t channels) {
  const int32_t readers = port.connectedInPorts;
  TAudioBuffer* const buffer = readers > 0 ? batch.Make(channels, readers) : nullptr;
  port.buffer = buffer;
  return buffer;
}

float* SamplesOf(TAudioBuffer* buffer) {
  return buffer ? buffer->samples : nullptr;
}

// Host channel k's stride: 1 for contiguous buffers, else its configuration.
int64_t StrideOf(const int32_t (&configurations)[KHostChannels], int32_t channel, bool contiguous) {
  return contiguous ? 1 : configurations[channel];
}

// The copies of the from processor: these run once per buffer, four samples per step, and an
// interleaved host buffer is read in one pass for up to four channels.

// Copies n samples: the C library's copy, which moves more than four samples per step with the
// widest vectors the processor has.
void CopySamples(float* target, const float* source, int32_t frames) {
  std::memcpy(target, source, sizeof(float) * frames);
}

// The copy's second target gets what its first one got.
void CopySecond(const TChannelCopy& copy, int32_t frames) {
  if (copy.second)
    CopySamples(copy.second, copy.target, frames);
}

// Silence for a channel whose host samples are missing.
void ZeroTargets(const TChannelCopy& copy, int32_t frames) {
  std::memset(copy.target, 0, sizeof(float) * frames);
  if (copy.second)
    std::memset(copy.second, 0, sizeof(float) * frames);
}

void CopyContiguous(const TChannelCopy* copies, int32_t count, int32_t frames) {
  for (int32_t k = 0; k < count; ++k) {
    const TChannelCopy& copy = copies[k];
    if (!copy.source) {
      ZeroTargets(copy, frames);
      continue;
    }
    CopySamples(copy.target, copy.source, frames);
    CopySecond(copy, frames);
  }
}

// Whether copies k .. k + n - 1 read n neighbouring channels of one interleaved buffer with a
// stride of at least n: each frame of them is then n neighbouring samples.
bool AreNeighbours(const TChannelCopy* copies, int32_t n) {
  const int64_t stride = copies[0].stride;
  if (stride < n)
    return false;
  for (int32_t j = 1; j < n; ++j) {
    if (copies[j].stride != stride || copies[j].source != copies[0].source + j)
      return false;
  }
  return true;
}

// Two neighbouring channels of stride 2 (a stereo pair alone in its buffer): two frames of both
// per load, split into the two channels.
void DeinterleavePair(const TChannelCopy* copies, int32_t frames) {
  const float* const source = copies[0].source;
  float* const left = copies[0].target;
  float* const right = copies[1].target;
  int32_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    const __m128 a = _mm_loadu_ps(source + 2 * i);
    const __m128 b = _mm_loadu_ps(source + 2 * i + 4);
    _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; i < frames; ++i) {
    left[i] = source[2 * i];
    right[i] = source[2 * i + 1];
  }
}

// Four neighbouring channels of one stride: four frames of the four per step, transposed.
void TransposeFour(const TChannelCopy* copies, int32_t frames) {
  const int64_t stride = copies[0].stride;
  const float* row = copies[0].source;
  float* const t0 = copies[0].target;
  float* const t1 = copies[1].target;
  float* const t2 = copies[2].target;
  float* const t3 = copies[3].target;
  int32_t i = 0;
  for (; i + 4 <= frames; i += 4, row += 4 * stride) {
    __m128 r0 = _mm_loadu_ps(row);
    __m128 r1 = _mm_loadu_ps(row + stride);
    __m128 r2 = _mm_loadu_ps(row + 2 * stride);
    __m128 r3 = _mm_loadu_ps(row + 3 * stride);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(t0 + i, r0);
    _mm_storeu_ps(t1 + i, r1);
    _mm_storeu_ps(t2 + i, r2);
    _mm_storeu_ps(t3 + i, r3);
  }
  for (; i < frames; ++i, row += stride) {
    t0[i] = row[0];
    t1[i] = row[1];
    t2[i] = row[2];
    t3[i] = row[3];
  }
}

// N channels of any strides in one pass over their frames.
template <int32_t N> void Gather(const TChannelCopy* copies, int32_t frames) {
  const float* sources[N];
  for (int32_t j = 0; j < N; ++j)
    sources[j] = copies[j].source;
  for (int32_t i = 0; i < frames; ++i) {
    for (int32_t j = 0; j < N; ++j) {
      copies[j].target[i] = *sources[j];
      sources[j] += copies[j].stride;
    }
  }
}

// Copies a group of n (1..4) strided channels with one pass over the host buffer.
void CopyGroup(const TChannelCopy* copies, int32_t n, int32_t frames) {
  if (n == 4 && AreNeighbours(copies, 4))
    return TransposeFour(copies, frames);
  if (n == 2 && copies[0].stride == 2 && AreNeighbours(copies, 2))
    return DeinterleavePair(copies, frames);
  switch (n) {
  case 4:
    return Gather<4>(copies, frames);
  case 3:
    return Gather<3>(copies, frames);
  case 2:
    return Gather<2>(copies, frames);
  default:
    return Gather<1>(copies, frames);
  }
}

// A channel of stride 1 is a plain copy; a missing one is silence; the others go in groups of up
// to four, a stereo pair of stride 2 on its own.
void CopyStrided(const TChannelCopy* copies, int32_t count, int32_t frames) {
  int32_t k = 0;
  while (k < count) {
    const TChannelCopy& copy = copies[k];
    if (!copy.source || copy.stride == 1) {
      CopyContiguous(&copy, 1, frames);
      ++k;
      continue;
    }
    int32_t n = 1;
    while (n < 4 && k + n < count && copies[k + n].source && copies[k + n].stride != 1)
      ++n;
    if (n >= 2 && copies[k].stride == 2 && AreNeighbours(copies + k, 2))
      n = 2;
    CopyGroup(copies + k, n, frames);
    for (int32_t j = 0; j < n; ++j)
      CopySecond(copies[k + j], frames);
    k += n;
  }
}
} // namespace

// --- From buffer processor -----------------------------------------------------------------------

OFromBufferProcessor::OFromBufferProcessor() = default;

void OFromBufferProcessor::SetHostBuffers(OHostChannels channels, int32_t offset, bool contiguous) {
  mChannels = channels;
  mFrameOffset = offset;
  mContiguous = contiguous;
}

void OFromBufferProcessor::Configure(const OInputBlock& block) {
  for (int32_t i = 0; i < mActiveCount; ++i) {
    const int32_t channel = mActiveChannels[i];
    mMonoPorts[channel].buffer = nullptr;
    mStereoPorts[channel / 2].buffer = nullptr;
  }
  mActiveCount = RebuildActiveList(block.inputChannels, mActiveChannels, mConfigurations);
  mFormat = block.format;
  Configure();
}

void OFromBufferProcessor::Configure() {
  if (mActiveCount == 0)
    return ChooseFunction<OAudioBufferChain>(mChangeData, &OEmptyAudioBufferFunc);
  if (IsContiguousFormat(mFormat))
    return ChooseFunction<OAudioBufferChain>(mChangeData, &SCopyContiguous);
  if (mFormat == KHostFormatInterleaved)
    ChooseFunction<OAudioBufferChain>(mChangeData, &SCopyStrided);
}

void OFromBufferProcessor::SCopyContiguous(void* processor, int32_t frames) noexcept {
  static_cast<OFromBufferProcessor*>(static_cast<OProcessor*>(processor))->Process<false>(frames);
}

void OFromBufferProcessor::SCopyStrided(void* processor, int32_t frames) noexcept {
  static_cast<OFromBufferProcessor*>(static_cast<OProcessor*>(processor))->Process<true>(frames);
}

// Flattened: the walks over the channels, the buffers' making and the copy list are one function.
template <bool Strided> [[gnu::flatten]] void OFromBufferProcessor::Process(int32_t frames) {
  TChannelCopy copies[KHostChannels];
  TAudioBufferBatch batch(ChannelsToTake(), frames);
  const int32_t count = TakeBuffers<Strided>(batch, copies, frames);
  if constexpr (Strided)
    CopyStrided(copies, count, frames);
  else
    CopyContiguous(copies, count, frames);
}

template <class Unit> void OFromBufferProcessor::ForEachUnit(Unit&& unit) const {
  for (int32_t i = 0; i < mActiveCount; ++i) {
    const int32_t channel = mActiveChannels[i];
    const bool paired =
        channel % 2 == 0 && i + 1 < mActiveCount && mActiveChannels[i + 1] == channel + 1;
    unit(channel, paired);
    i += paired;
  }
}

int32_t OFromBufferProcessor::ChannelsToTake() const {
  int32_t channels = 0;
  ForEachUnit([&](int32_t channel, bool paired) {
    channels += HasReaders(mMonoPorts[channel]) + (paired && HasReaders(mMonoPorts[channel + 1])) +
                2 * HasReaders(mStereoPorts[channel / 2]);
  });
  return channels;
}

template <bool Strided>
int32_t OFromBufferProcessor::TakeBuffers(TAudioBufferBatch& batch, TChannelCopy* copies,
                                          int32_t frames) {
  int32_t count = 0;
  ForEachUnit([&](int32_t channel, bool paired) {
    if (paired)
      HandlePair<Strided>(channel, batch, copies, count);
    else
      HandleAlone<Strided>(channel, frames, batch, copies, count);
  });
  return count;
}

template <bool Strided>
void OFromBufferProcessor::HandleAlone(int32_t channel, int32_t frames, TAudioBufferBatch& batch,
                                       TChannelCopy* copies, int32_t& count) {
  float* const mono = SamplesOf(PublishNew(mMonoPorts[channel], batch, 1));
  TAudioBuffer* const stereo = PublishNew(mStereoPorts[channel / 2], batch, 2);
  if (!stereo)
    return AddCopy<Strided>(channel, mono, nullptr, copies, count);
  TAudioBuffer* const own = channel % 2 == 0 ? stereo : stereo->next;
  std::memset(own->next->samples, 0, sizeof(float) * PaddedFrames(frames));
  AddCopy<Strided>(channel, own->samples, mono, copies, count);
}

template <bool Strided>
void OFromBufferProcessor::HandlePair(int32_t channel, TAudioBufferBatch& batch,
                                      TChannelCopy* copies, int32_t& count) {
  float* const left = SamplesOf(PublishNew(mMonoPorts[channel], batch, 1));
  float* const right = SamplesOf(PublishNew(mMonoPorts[channel + 1], batch, 1));
  TAudioBuffer* const stereo = PublishNew(mStereoPorts[channel / 2], batch, 2);
  if (stereo) {
    AddCopy<Strided>(channel, stereo->samples, left, copies, count);
    AddCopy<Strided>(channel + 1, stereo->next->samples, right, copies, count);
  } else {
    AddCopy<Strided>(channel, left, nullptr, copies, count);
    AddCopy<Strided>(channel + 1, right, nullptr, copies, count);
  }
}

template <bool Strided>
void OFromBufferProcessor::AddCopy(int32_t channel, float* target, float* second,
                                   TChannelCopy* copies, int32_t& count) const {
  if (!target)
    std::swap(target, second);
  if (!target)
    return;
  const float* const host = mChannels ? mChannels[channel] : nullptr;
  const int64_t stride = Strided ? StrideOf(mConfigurations, channel, mContiguous) : 1;
  copies[count++] = {host ? host + mFrameOffset * stride : nullptr, stride, target, second};
}

// --- To buffer processor -------------------------------------------------------------------------

OToBufferProcessor::OToBufferProcessor() {
  std::fill_n(mInPorts, KHostChannels, reinterpret_cast<const float*>(SEmptyOutPort()));
}

void OToBufferProcessor::SetHostBuffers(OHostChannels channels, int32_t offset, bool contiguous) {
  mChannels = channels;
  mPosition = offset;
  mContiguous = contiguous;
  ListOutputs();
}

void OToBufferProcessor::Configure(const OInputBlock& block) {
  mActiveCount = RebuildActiveList(block.outputChannels, mActiveChannels, mConfigurations);
  mFormat = block.format;
  // The host's channel pointers are valid only during a cycle: the outputs are listed again at
  // the next write (or by the next cycle's host buffers).
  mOutputCount = KOutputsUnlisted;
  Configure();
}

void OToBufferProcessor::ListOutputs() {
  mOutputCount = 0;
  if (!mChannels)
    return;
  for (int32_t i = 0; i < mActiveCount; ++i) {
    const int32_t channel = mActiveChannels[i];
    if (float* const host = mChannels[channel])
      mOutputs[mOutputCount++] = {host, StrideOf(mConfigurations, channel, mContiguous),
                                  &mInPorts[channel]};
  }
}

// The write for a format: one or two active channels have functions of their own.
template <int32_t Format> TAudioFunc OToBufferProcessor::WriteFunction(int32_t activeCount) {
  if (activeCount == 1)
    return &SWriteFew<Format, 1>;
  if (activeCount == 2)
    return &SWriteFew<Format, 2>;
  if constexpr (Format == KHostFormatClamped)
    return &SWriteClamped;
  else if constexpr (Format == KHostFormatUnclamped)
    return &SWriteUnclamped;
  else
    return &SWriteClampedStrided;
}

void OToBufferProcessor::Configure() {
  if (mActiveCount == 0)
    return ChooseFunction<OAudioChain>(mChangeData, &OEmptyAudioFunc);
  switch (mFormat) {
  case KHostFormatClamped:
    return ChooseFunction<OAudioChain>(mChangeData,
                                       WriteFunction<KHostFormatClamped>(mActiveCount));
  case KHostFormatUnclamped:
    return ChooseFunction<OAudioChain>(mChangeData,
                                       WriteFunction<KHostFormatUnclamped>(mActiveCount));
  case KHostFormatInterleaved:
    return ChooseFunction<OAudioChain>(mChangeData,
                                       WriteFunction<KHostFormatInterleaved>(mActiveCount));
  default:
    return;
  }
}

[[gnu::noinline]] void OToBufferProcessor::SWriteClamped(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))->WriteSample<true, false>();
}

[[gnu::noinline]] void OToBufferProcessor::SWriteUnclamped(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))
      ->WriteSample<false, false>();
}

[[gnu::noinline]] void OToBufferProcessor::SWriteClampedStrided(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))->WriteSample<true, true>();
}

template <int32_t Format, int32_t Outputs>
void OToBufferProcessor::SWriteFew(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))
      ->WriteFew<Format != KHostFormatUnclamped, Format == KHostFormatInterleaved, Outputs>();
}

template void OToBufferProcessor::SWriteFew<KHostFormatClamped, 1>(void*) noexcept;
template void OToBufferProcessor::SWriteFew<KHostFormatClamped, 2>(void*) noexcept;
template void OToBufferProcessor::SWriteFew<KHostFormatUnclamped, 1>(void*) noexcept;
template void OToBufferProcessor::SWriteFew<KHostFormatUnclamped, 2>(void*) noexcept;
template void OToBufferProcessor::SWriteFew<KHostFormatInterleaved, 1>(void*) noexcept;
template void OToBufferProcessor::SWriteFew<KHostFormatInterleaved, 2>(void*) noexcept;

// The list is read once: the float stores cannot change it. Two outputs at most are written one
// by one (the shorter path from the in-ports to the host); more are written two at a time, the
// samples of both in one register, and an odd last one on its own.
template <bool Clamped, bool Strided>
[[gnu::always_inline]] inline void OToBufferProcessor::WriteSample() {
  const int32_t count = mOutputCount;
  if (count == KOutputsUnlisted) [[unlikely]]
    return ListOutputsAndWriteSample<Clamped, Strided>();
  const int64_t position = mPosition++;
  const TOutput* output = mOutputs;
  if (count > 2) {
    output = WritePairs<Clamped, Strided>(position, mOutputs + (count & ~1));
  }
  for (const TOutput* const end = mOutputs + count; output != end; ++output) {
    float x = ZeroIfNotANumber(**output->inPort);
    if constexpr (Clamped)
      x = kestrix::Clamped(x);
    output->host[Strided ? position * output->stride : position] = x;
  }
}

template <bool Clamped, bool Strided>
[[gnu::always_inline]] inline const OToBufferProcessor::TOutput*
OToBufferProcessor::WritePairs(int64_t position, const TOutput* end) {
  const TOutput* output = mOutputs;
  for (; output != end; output += 2) {
    __m128 x = ZeroIfNotANumber(
        _mm_unpacklo_ps(_mm_load_ss(*output[0].inPort), _mm_load_ss(*output[1].inPort)));
    if constexpr (Clamped)
      x = kestrix::Clamped(x);
    _mm_store_ss(output[0].host + (Strided ? position * output[0].stride : position), x);
    _mm_store_ss(output[1].host + (Strided ? position * output[1].stride : position),
                 _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
  }
  return output;
}

// One or two outputs: the listed ones at fixed places; two are cleaned and clamped in one
// register. Any other listing goes to the write for any number (out of line, so that this path
// needs no stack frame).
template <bool Clamped, bool Strided, int32_t Outputs>
[[gnu::always_inline]] inline void OToBufferProcessor::WriteFew() {
  if (mOutputCount != Outputs) [[unlikely]] {
    if constexpr (!Clamped)
      return SWriteUnclamped(this);
    else if constexpr (Strided)
      return SWriteClampedStrided(this);
    else
      return SWriteClamped(this);
  }
  const int64_t position = mPosition++;
  const TOutput& first = mOutputs[0];
  if constexpr (Outputs == 1) {
    float x = ZeroIfNotANumber(**first.inPort);
    if constexpr (Clamped)
      x = kestrix::Clamped(x);
    first.host[Strided ? position * first.stride : position] = x;
  } else {
    const TOutput& second = mOutputs[1];
    __m128 x =
        ZeroIfNotANumber(_mm_unpacklo_ps(_mm_load_ss(*first.inPort), _mm_load_ss(*second.inPort)));
    if constexpr (Clamped)
      x = kestrix::Clamped(x);
    _mm_store_ss(first.host + (Strided ? position * first.stride : position), x);
    _mm_store_ss(second.host + (Strided ? position * second.stride : position),
                 _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
  }
}

// Out of the per-sample path, so that the write needs no stack frame of its own.
template <bool Clamped, bool Strided>
[[gnu::noinline, gnu::cold]] void OToBufferProcessor::ListOutputsAndWriteSample() {
  ListOutputs();
  WriteSample<Clamped, Strided>();
}

// --- Register records ----------------------------------------------------------------------------

// The processors have two polymorphic bases and so are not standard-layout, but they have no
// virtual base: their members lie at fixed offsets, which the register records carry.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

void OFromBufferProcessor::SFill(OProcessorRegisterManager& manager) {
  manager.SetChangeableCalc(1, 0, 0, 0, reinterpret_cast<void*>(&OEmptyAudioBufferFunc),
                            offsetof(OFromBufferProcessor, mChangeData));
  manager.SetIndex1AndValue8(0, 0);
  const auto mono = static_cast<int32_t>(offsetof(OFromBufferProcessor, mMonoPorts));
  const auto stereo = static_cast<int32_t>(offsetof(OFromBufferProcessor, mStereoPorts));
  constexpr auto port = static_cast<int32_t>(sizeof(TAudioBufferOutPort));
  char name[32];
  for (int32_t i = 0; i < KStereoPairs; ++i) {
    std::snprintf(name, sizeof name, "Out%dBufferL", i);
    manager.AddOutPortMember(name, mono + 2 * i * port);
    std::snprintf(name, sizeof name, "Out%dBufferR", i);
    manager.AddOutPortMember(name, mono + (2 * i + 1) * port);
    std::snprintf(name, sizeof name, "Out%dBufferS", i);
    manager.AddOutPortMember(name, stereo + i * port);
  }
}

void OToBufferProcessor::SFill(OProcessorRegisterManager& manager) {
  manager.SetCalcWithFunction(1, 3, 0, 0, 0, reinterpret_cast<void*>(&OEmptyAudioFunc),
                              offsetof(OToBufferProcessor, mChangeData));
  manager.SetIndex1AndValue8(0, 0);
  const auto inPorts = static_cast<int32_t>(offsetof(OToBufferProcessor, mInPorts));
  constexpr auto port = static_cast<int32_t>(sizeof(const float*));
  char name[32];
  for (int32_t i = 0; i < KStereoPairs; ++i) {
    std::snprintf(name, sizeof name, "In%dL", i);
    manager.AddInPortMember(name, inPorts + 2 * i * port);
    std::snprintf(name, sizeof name, "In%dR", i);
    manager.AddInPortMember(name, inPorts + (2 * i + 1) * port);
  }
}

#pragma GCC diagnostic pop

namespace {

// The calc functions the processors place in their chains, which the chains' messages may name.
[[maybe_unused]] const bool gCalcEntries = [] {
  using O = OToBufferProcessor;
  for (const TAudioBufferFunc function :
       {&OFromBufferProcessor::SCopyContiguous, &OFromBufferProcessor::SCopyStrided})
    OEntryPoints::SRegisterFunction(function);
  for (const TAudioFunc function :
       {&O::SWriteClamped, &O::SWriteUnclamped, &O::SWriteClampedStrided,
        &O::SWriteFew<KHostFormatClamped, 1>, &O::SWriteFew<KHostFormatClamped, 2>,
        &O::SWriteFew<KHostFormatUnclamped, 1>, &O::SWriteFew<KHostFormatUnclamped, 2>,
        &O::SWriteFew<KHostFormatInterleaved, 1>, &O::SWriteFew<KHostFormatInterleaved, 2>})
    OEntryPoints::SRegisterFunction(function);
  return true;
}();

} // namespace

void RegisterBufferProcessors() {
  OProcessorRegister::SAdd(KFromBufferProcessorName, &OFromBufferProcessor::SFill,
                           KFromBufferIdentifier);
  OProcessorRegister::SAdd(KToBufferProcessorName, &OToBufferProcessor::SFill, KToBufferIdentifier);
}

} // namespace kestrix
