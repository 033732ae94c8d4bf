// The from and to buffer processors: configuration, the per-buffer copy from the host inputs into
// engine buffers, the per-sample write into the host outputs, and their register records.
#include "engine/bufferprocessors.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <xmmintrin.h>

#include "engine/calcchain.h"
#include "engine/processorregister.h"
#include "engine/utilities.h"

namespace kestrix {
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

// Hands a buffer to the readers of a port: each of c readers holds one reference. No buffer (or
// the silent one) leaves the port without buffer; no reader drops the buffer.
void Publish(TAudioBufferOutPort& port, TAudioBuffer* buffer) {
  if (!buffer || buffer == SilentAudioBuffer()) {
    port.buffer = nullptr;
    return;
  }
  const int32_t readers = port.connectedInPorts;
  if (readers <= 0) {
    ReleaseAudioBuffer(buffer);
    port.buffer = nullptr;
    return;
  }
  std::atomic_ref<int32_t>(buffer->referenceCount)
      .fetch_add(readers - 1, std::memory_order_relaxed);
  port.buffer = buffer;
}

bool HasReaders(const TAudioBufferOutPort& port) {
  return port.connectedInPorts > 0;
}

// Host channel k's stride: 1 for contiguous buffers, else its configuration.
int64_t StrideOf(const int32_t (&configurations)[KHostChannels], int32_t channel, bool contiguous) {
  return contiguous ? 1 : configurations[channel];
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

template <bool Strided> void OFromBufferProcessor::Process(int32_t frames) {
  for (int32_t i = 0; i < mActiveCount; ++i) {
    const int32_t channel = mActiveChannels[i];
    if (channel % 2 == 0 && i + 1 < mActiveCount && mActiveChannels[i + 1] == channel + 1) {
      HandlePair<Strided>(channel, frames);
      ++i;
      continue;
    }
    HandleAlone<Strided>(channel, frames);
  }
}

template <bool Strided> void OFromBufferProcessor::HandleAlone(int32_t channel, int32_t frames) {
  TAudioBufferOutPort& stereo = mStereoPorts[channel / 2];
  PublishMono<Strided>(channel, frames);
  if (!HasReaders(stereo)) {
    stereo.buffer = nullptr;
    return;
  }
  TAudioBuffer* const buffer = MakeAudioBuffer(2, frames);
  if (buffer) {
    TAudioBuffer* const own = channel % 2 == 0 ? buffer : buffer->next;
    CopyChannel<Strided>(channel, own->samples, frames);
    std::memset(own->next->samples, 0, sizeof(float) * PaddedFrames(frames));
  }
  Publish(stereo, buffer);
}

template <bool Strided> void OFromBufferProcessor::HandlePair(int32_t channel, int32_t frames) {
  TAudioBufferOutPort& stereo = mStereoPorts[channel / 2];
  PublishMono<Strided>(channel, frames);
  PublishMono<Strided>(channel + 1, frames);
  if (!HasReaders(stereo)) {
    stereo.buffer = nullptr;
    return;
  }
  TAudioBuffer* const buffer = MakeAudioBuffer(2, frames);
  if (buffer) {
    CopyChannel<Strided>(channel, buffer->samples, frames);
    CopyChannel<Strided>(channel + 1, buffer->next->samples, frames);
  }
  Publish(stereo, buffer);
}

template <bool Strided> void OFromBufferProcessor::PublishMono(int32_t channel, int32_t frames) {
  TAudioBufferOutPort& mono = mMonoPorts[channel];
  if (!HasReaders(mono)) {
    mono.buffer = nullptr;
    return;
  }
  TAudioBuffer* const buffer = MakeAudioBuffer(1, frames);
  if (buffer)
    CopyChannel<Strided>(channel, buffer->samples, frames);
  Publish(mono, buffer);
}

template <bool Strided>
void OFromBufferProcessor::CopyChannel(int32_t channel, float* samples, int32_t frames) const {
  const float* const host = mChannels ? mChannels[channel] : nullptr;
  if (!host) {
    std::memset(samples, 0, sizeof(float) * frames);
    return;
  }
  if constexpr (!Strided) {
    std::memcpy(samples, host + mFrameOffset, sizeof(float) * frames);
  } else {
    const int64_t stride = StrideOf(mConfigurations, channel, mContiguous);
    const float* source = host + mFrameOffset * stride;
    int32_t i = 0;
    for (; i + 4 <= frames; i += 4, source += 4 * stride) {
      samples[i] = source[0];
      samples[i + 1] = source[stride];
      samples[i + 2] = source[2 * stride];
      samples[i + 3] = source[3 * stride];
    }
    for (; i < frames; ++i, source += stride)
      samples[i] = *source;
  }
}

// --- To buffer processor -------------------------------------------------------------------------

OToBufferProcessor::OToBufferProcessor() {
  std::fill_n(mInPorts, KHostChannels, reinterpret_cast<const float*>(SEmptyOutPort()));
}

void OToBufferProcessor::SetHostBuffers(OHostChannels channels, int32_t offset, bool contiguous) {
  mChannels = channels;
  mPosition = offset;
  mContiguous = contiguous;
}

void OToBufferProcessor::Configure(const OInputBlock& block) {
  mActiveCount = RebuildActiveList(block.outputChannels, mActiveChannels, mConfigurations);
  mFormat = block.format;
  Configure();
}

void OToBufferProcessor::Configure() {
  if (mActiveCount == 0)
    return ChooseFunction<OAudioChain>(mChangeData, &OEmptyAudioFunc);
  switch (mFormat) {
  case KHostFormatClamped:
    return ChooseFunction<OAudioChain>(mChangeData, &SWriteClamped);
  case KHostFormatUnclamped:
    return ChooseFunction<OAudioChain>(mChangeData, &SWriteUnclamped);
  case KHostFormatInterleaved:
    return ChooseFunction<OAudioChain>(mChangeData, &SWriteClampedStrided);
  default:
    return;
  }
}

void OToBufferProcessor::SWriteClamped(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))->WriteSample<true, false>();
}

void OToBufferProcessor::SWriteUnclamped(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))
      ->WriteSample<false, false>();
}

void OToBufferProcessor::SWriteClampedStrided(void* processor) noexcept {
  static_cast<OToBufferProcessor*>(static_cast<OProcessor*>(processor))->WriteSample<true, true>();
}

template <bool Clamped, bool Strided> void OToBufferProcessor::WriteSample() {
  const int32_t position = mPosition++;
  if (!mChannels)
    return;
  for (int32_t i = 0; i < mActiveCount; ++i) {
    const int32_t channel = mActiveChannels[i];
    float* const host = mChannels[channel];
    if (!host)
      continue;
    float x = ZeroIfNotANumber(*mInPorts[channel]);
    if constexpr (Clamped)
      x = kestrix::Clamped(x);
    if constexpr (Strided)
      host[position * StrideOf(mConfigurations, channel, mContiguous)] = x;
    else
      host[position] = x;
  }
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

void RegisterBufferProcessors() {
  OEngine::SAddRegistration(KFromBufferProcessorName, &OFromBufferProcessor::SFill,
                            KFromBufferIdentifier);
  OEngine::SAddRegistration(KToBufferProcessorName, &OToBufferProcessor::SFill,
                            KToBufferIdentifier);
}

} // namespace kestrix
