// `TVersionTriple`: a version {major, minor, bugfix} as folder information and database folders
// name it. A plain value; any thread.
#pragma once

#include <cstdint>

#include "core/string.h"

namespace kestrix {

class TVersionTriple {
public:
  // {1, -1, 0}: not valid.
  TVersionTriple() = default;
  TVersionTriple(int32_t major, int32_t minor, int32_t bugfix)
      : mMajor(major), mMinor(minor), mBugfix(bugfix) {}

  // Whether the minor number is set (not -1).
  bool IsValid() const { return mMinor != -1; }
  int32_t GetMajor() const { return mMajor; }
  int32_t GetMinor() const { return mMinor; }
  int32_t GetBugfix() const { return mBugfix; }

  // -1, 0 or 1, comparing major, then minor, then bugfix (signed).
  int32_t Compare(const TVersionTriple& other) const;
  friend bool operator==(const TVersionTriple& a, const TVersionTriple& b) {
    return a.Compare(b) == 0;
  }
  friend bool operator!=(const TVersionTriple& a, const TVersionTriple& b) {
    return a.Compare(b) != 0;
  }
  friend bool operator<(const TVersionTriple& a, const TVersionTriple& b) {
    return a.Compare(b) < 0;
  }
  friend bool operator<=(const TVersionTriple& a, const TVersionTriple& b) {
    return a.Compare(b) <= 0;
  }
  friend bool operator>(const TVersionTriple& a, const TVersionTriple& b) {
    return a.Compare(b) > 0;
  }
  friend bool operator>=(const TVersionTriple& a, const TVersionTriple& b) {
    return a.Compare(b) >= 0;
  }

  // "major.minor", or "major.minor.bugfix" with `withBugfix`.
  TString ToString(bool withBugfix) const;

private:
  int32_t mMajor = 1;
  int32_t mMinor = -1;
  int32_t mBugfix = 0;
};

} // namespace kestrix
