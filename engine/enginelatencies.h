// `TEngineLatencies`: the engine root's latencies: the three latency values the user sets and
// the host's input and output latencies in samples, which the domain manager passes on to every
// domain.
//
//   if (latencies.SetHostLatencies(input, output))   // true: the input latency changed
//     ...                                            // the structure-changed hook runs
//   latencies.PassTo(manager);
//
// Thread-safety: one thread at a time (the audio side of the engine's messages). Lifetime: a
// member of the engine root; it holds nothing else.
#pragma once

#include <cstdint>

namespace kestrix {

class OEngineDomainManager;

class TEngineLatencies {
public:
  TEngineLatencies() = default;
  TEngineLatencies(const TEngineLatencies&) = delete;
  TEngineLatencies& operator=(const TEngineLatencies&) = delete;

  // Stores the three values; false (nothing stored) when they are the values held.
  [[nodiscard]] bool SetValues(const float values[3]);
  // Stores the host's latencies; true when the input latency changed.
  bool SetHostLatencies(int32_t input, int32_t output);
  // Hands the values and the host's latencies to the domain manager.
  void PassTo(OEngineDomainManager& manager) const;

  int32_t Input() const { return mInput; }
  int32_t Output() const { return mOutput; }
  const float* Values() const { return mValues; }

private:
  int32_t mInput = 0;
  int32_t mOutput = 0;
  float mValues[3] = {0, 0, 0};
};

} // namespace kestrix
