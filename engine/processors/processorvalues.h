// Small values shared by processors and their messages: the names and tests of mixer solo states,
// two flags packed into one float parameter, the two-part setting record and the parameter limits.
//
//   int32_t second = 0;
//   const int32_t first = DecodeTwoFlags(EncodeTwoFlags(1, 0), second);   // 1, 0
//
// Thread-safety: plain values and pure functions, any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// Solo states: indices into the name table.
enum ESoloState : int32_t {
  KSoloNone = 0,
  KSolo = 1,
  KSlavedSolo = 2,
  KMutedForPlayerSolo = 3,
  KMutedForReturnSolo = 4,
  KPrehear = 5,
};
inline constexpr int32_t KSoloStateCount = 6;

// The state's name ("None", "Solo", ...); "" for an index outside the table.
const char* SoloStateName(int32_t state);
// True for Solo and Muted For Player Solo.
bool IsSoloOrPlayerSoloMuted(int32_t state);
// True for Solo and Prehear.
bool IsSoloOrPrehear(int32_t state);

// first + 2 x second (each 0 or 1).
float EncodeTwoFlags(int32_t first, int32_t second);
// The first flag (bit 0 of the value as an integer); `second` takes bit 1.
int32_t DecodeTwoFlags(float value, int32_t& second);

inline constexpr double KLowerParameterLimit = -1000.0;
inline constexpr double KUpperParameterLimit = 1000.0;
// Two per-kind tables read by index.
inline constexpr float KParameterKindTable1[4] = {1.0f, 0.0f, 0.0f, 0.0f};
inline constexpr float KParameterKindTable2[3] = {-1.0f, 0.0f, 0.0f};

// A setting of two parts, each a value and a flag.
struct TwoPartSetting {
  int32_t firstValue = 1;
  bool firstFlag = false;
  int32_t secondValue = 1;
  bool secondFlag = false;

  TwoPartSetting() = default;
  TwoPartSetting(int32_t first, bool firstOn, int32_t second, bool secondOn)
      : firstValue(first), firstFlag(firstOn), secondValue(second), secondFlag(secondOn) {}
  bool operator==(const TwoPartSetting&) const = default;
};

} // namespace kestrix
