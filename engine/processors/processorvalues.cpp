// Solo-state names and tests and the two-flag float.
#include "engine/processors/processorvalues.h"

namespace kestrix {
namespace {

constexpr const char* KSoloStateNames[KSoloStateCount] = {
    "None", "Solo", "Slaved Solo", "Muted For Player Solo", "Muted For Return Solo", "Prehear"};

} // namespace

const char* SoloStateName(int32_t state) {
  return state >= 0 && state < KSoloStateCount ? KSoloStateNames[state] : "";
}

bool IsSoloOrPlayerSoloMuted(int32_t state) {
  return state == KSolo || state == KMutedForPlayerSolo;
}

bool IsSoloOrPrehear(int32_t state) {
  return state == KSolo || state == KPrehear;
}

float EncodeTwoFlags(int32_t first, int32_t second) {
  return static_cast<float>(first + 2 * second);
}

int32_t DecodeTwoFlags(float value, int32_t& second) {
  // Values outside the int32 range (or NaN) carry no flags.
  const auto n = value > -2147483648.0f && value < 2147483648.0f ? static_cast<int32_t>(value) : 0;
  second = (n >> 1) & 1;
  return n & 1;
}

} // namespace kestrix
