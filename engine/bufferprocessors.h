// The two processors at the edge between the host's audio buffers and the engine's:
// `OFromBufferProcessor` puts each buffer of host input into engine audio buffers on its
// out-ports, once per buffer; `OToBufferProcessor` writes the engine's signal, sample by sample,
// into the host output buffers.
//
//   OProcessorRegister::SAdd(...)              // see RegisterBufferProcessors
//   auto* from = holder->Place<OFromBufferProcessor>();
//   from->Configure(block);                     // active channels and the calc function
//   from->SetHostBuffers(inputs, offset, false) // every cycle, before the domains calculate
//
// Thread-safety: placed and registered on the structure side; configured, given host buffers and
// run on the audio thread (the engine orders them). Lifetime: in the block of their
// `OProcessorHolder`. Design: engine/design.md.
#pragma once

#include <cstdint>

#include "engine/enginestructure.h"
#include "engine/processing/chain.h"
#include "engine/processing/hostbuffers.h"
#include "engine/processors/processor.h"

namespace kestrix {

class OProcessorRegisterManager;
struct TChannelCopy;
class TAudioBufferBatch;

inline constexpr int32_t KStereoPairs = KHostChannels / 2;

class OFromBufferProcessor final : public OProcessor, public OHostBufferProcessor {
public:
  OFromBufferProcessor();

  void SetHostBuffers(OHostChannels channels, int32_t offset, bool contiguous) override;
  // Drops the buffers of the ports of the channels active so far, rebuilds the active channel
  // list from the input-channel configurations and chooses the calc function.
  void Configure(const OInputBlock& block) override;
  // Chooses the calc function again from the stored format (when the processor becomes active
  // or inactive).
  void Configure();

  // The ports: mono port k carries host channel k, stereo port i the pair 2i, 2i + 1.
  TAudioBufferOutPort& MonoPort(int32_t channel) { return mMonoPorts[channel]; }
  TAudioBufferOutPort& StereoPort(int32_t pair) { return mStereoPorts[pair]; }
  int32_t ActiveCount() const { return mActiveCount; }
  int32_t ActiveChannel(int32_t index) const { return mActiveChannels[index]; }

  // The register record: changeable buffer calc, then "Out%dBufferL", "Out%dBufferR" and
  // "Out%dBufferS" for each pair.
  static void SFill(OProcessorRegisterManager& manager);

  // The calc functions (once per buffer of n frames).
  static void SCopyContiguous(void* processor, int32_t frames) noexcept;
  static void SCopyStrided(void* processor, int32_t frames) noexcept;

private:
  template <bool Strided> void Process(int32_t frames);
  // Calls unit(channel, paired) for each active channel handled alone and for each pair (with its
  // first channel): an even channel followed in the list by the next one is a pair.
  template <class Unit> void ForEachUnit(Unit&& unit) const;
  // The channels of the buffers the ports with readers ask for in a cycle.
  int32_t ChannelsToTake() const;
  // Makes and publishes the buffers of the active channels from the batch and lists where each
  // channel's samples go; returns the number of copies listed.
  template <bool Strided>
  int32_t TakeBuffers(TAudioBufferBatch& batch, TChannelCopy* copies, int32_t frames);
  template <bool Strided>
  void HandleAlone(int32_t channel, int32_t frames, TAudioBufferBatch& batch, TChannelCopy* copies,
                   int32_t& count);
  template <bool Strided>
  void HandlePair(int32_t channel, TAudioBufferBatch& batch, TChannelCopy* copies, int32_t& count);
  // Lists a copy of host channel k into `target` and `second` (either may be null).
  template <bool Strided>
  void AddCopy(int32_t channel, float* target, float* second, TChannelCopy* copies,
               int32_t& count) const;

  int32_t mActiveCount = 0;
  int32_t mFrameOffset = 0;
  int32_t mActiveChannels[KHostChannels] = {};
  TAudioBufferOutPort mMonoPorts[KHostChannels] = {};
  TAudioBufferOutPort mStereoPorts[KStereoPairs] = {};
  OHostChannels mChannels = nullptr;
  int32_t mConfigurations[KHostChannels] = {};
  bool mContiguous = false;
  TChangeAudioFuncData* mChangeData = nullptr;
  int32_t mFormat = KHostFormatClamped;
};

class OToBufferProcessor final : public OProcessor, public OHostBufferProcessor {
public:
  OToBufferProcessor();

  void SetHostBuffers(OHostChannels channels, int32_t offset, bool contiguous) override;
  // Rebuilds the active channel list from the output-channel configurations and chooses the calc
  // function.
  void Configure(const OInputBlock& block) override;
  void Configure();

  // In-port k points at the current sample of the source of host channel k (unconnected: the
  // engine's empty out-port, which reads as 0).
  const float*& InPort(int32_t channel) { return mInPorts[channel]; }
  int32_t Position() const { return mPosition; }

  // The register record: changeable per-sample calc, then "In%dL" and "In%dR" for each pair.
  static void SFill(OProcessorRegisterManager& manager);

  // The calc functions (once per sample), for any number of outputs.
  static void SWriteClamped(void* processor) noexcept;
  static void SWriteUnclamped(void* processor) noexcept;
  static void SWriteClampedStrided(void* processor) noexcept;
  // The same for exactly one or two active channels (`Outputs`), chosen by Configure: the outputs
  // are read from fixed places, without a walk over a list. When the outputs listed for the cycle
  // are not that many (a channel the host gave no buffer, or a configuration within the cycle),
  // they hand the sample to the function for any number.
  template <int32_t Format, int32_t Outputs> static void SWriteFew(void* processor) noexcept;

private:
  // An active channel the host gave samples for: where its samples go and its in-port (read at
  // each sample, as the chain may connect it anew).
  struct TOutput {
    float* host;
    int64_t stride;
    const float* const* inPort;
  };

  template <bool Clamped, bool Strided> void WriteSample();
  template <bool Clamped, bool Strided, int32_t Outputs> void WriteFew();
  // The write Configure chooses for a format and a number of active channels.
  template <int32_t Format> static TAudioFunc WriteFunction(int32_t activeCount);
  template <bool Clamped, bool Strided> void ListOutputsAndWriteSample();
  // Writes the outputs up to `end` (an even count of them) two at a time; returns `end`.
  template <bool Clamped, bool Strided>
  const TOutput* WritePairs(int64_t position, const TOutput* end);
  // Lists the outputs from the active channels and the host channel pointers.
  void ListOutputs();

  int32_t mActiveCount = 0;
  int32_t mPosition = 0;
  int32_t mActiveChannels[KHostChannels] = {};
  const float* mInPorts[KHostChannels];
  OHostChannels mChannels = nullptr;
  int32_t mConfigurations[KHostChannels] = {};
  bool mContiguous = false;
  TChangeAudioFuncData* mChangeData = nullptr;
  int32_t mFormat = KHostFormatClamped;
  // What the per-sample write walks, made when the host buffers or the active channels change.
  static constexpr int32_t KOutputsUnlisted = -1;
  int32_t mOutputCount = 0;
  TOutput mOutputs[KHostChannels];
};

// The names under which the two classes are registered.
inline constexpr char KFromBufferProcessorName[] = "OFromBufferProcessor";
inline constexpr char KToBufferProcessorName[] = "OToBufferProcessor";

// Adds both classes to the engine's processor register (before the modules are registered).
void RegisterBufferProcessors();

} // namespace kestrix
