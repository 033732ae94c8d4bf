// `TEngineCountdowns`: the engine root's countdowns and its flag word that lasts a countdown of
// its own.
//
//   countdowns.Arm(2, 3);
//   while (countdowns.Consume(2)) ...      // true 4 times (3, 2, 1, 0), then false
//   countdowns.SetFlags(0x4);
//   uint32_t bits = countdowns.TakeFlags();  // 0x4 for the next 11 takes, then 0
//
// An index outside 0..KCountdowns-1 arms nothing and consumes nothing.
//
// Thread-safety: one thread at a time (the audio thread). Lifetime: a member of the engine root;
// it holds nothing else.
#pragma once

#include <cstdint>

namespace kestrix {

class TEngineCountdowns {
public:
  TEngineCountdowns() = default;
  TEngineCountdowns(const TEngineCountdowns&) = delete;
  TEngineCountdowns& operator=(const TEngineCountdowns&) = delete;

  // The countdowns there are, at indexes 0 to KCountdowns - 1.
  static constexpr int32_t KCountdowns = 8;

  void Arm(int32_t index, int32_t value);
  // True while the countdown is 0 or more, counting it down.
  [[nodiscard]] bool Consume(int32_t index);
  // Or-s the bits into the flag word and restarts its countdown.
  void SetFlags(uint32_t bits);
  // The flag word while its countdown lasts (counting it down); then 0, and the word is cleared.
  uint32_t TakeFlags();

private:
  int32_t mCountdowns[KCountdowns] = {-1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t mFlags = 0;
  int32_t mFlagsCountdown = -1;
};

} // namespace kestrix
