// Ordering and text of version triples.
#include "library/versiontriple.h"

namespace kestrix {

namespace {

int32_t CompareNumbers(int32_t a, int32_t b) {
  // Compares instead of subtracting, since a difference such as INT32_MIN - 1 would overflow.
  return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

int32_t TVersionTriple::Compare(const TVersionTriple& other) const {
  // The first differing number decides, so {2, 0, 0} against {1, 9, 9} gives 1 without looking
  // further.
  if (const int32_t major = CompareNumbers(mMajor, other.mMajor); major != 0) {
    return major;
  }
  if (const int32_t minor = CompareNumbers(mMinor, other.mMinor); minor != 0) {
    return minor;
  }
  return CompareNumbers(mBugfix, other.mBugfix);
}

TString TVersionTriple::ToString(bool withBugfix) const {
  // Validity is not checked: a default triple gives "1.-1".
  TString text = TString::FromInt(mMajor);
  text.AppendChar(u'.').AppendInt(mMinor);
  if (withBugfix) {
    text.AppendChar(u'.').AppendInt(mBugfix);
  }
  return text;
}

} // namespace kestrix
