// Version parsing and ordering, the identity record and the global record. The commit id and the
// build date come from the build identity (core/buildidentity.h).
#include "core/appinfo.h"

#include <string_view>

#include "core/buildidentity.h"

namespace kestrix {
namespace {

constexpr char16_t KNoLetter = 0;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Reads a run of decimal digits at `pos` into `value`. False when no digit is there or the
// number does not fit an int32; `value` is then left alone.
bool ReadNumber(std::string_view text, size_t& pos, int32_t& value) {
  // A failed read may still have moved `pos`: digits before an overflow are consumed, so callers
  // give up instead of reading on from there.
  if (pos >= text.size() || !IsDigit(text[pos]))
    return false;
  int64_t number = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    number = number * 10 + (text[pos] - '0');
    // Checking after each digit keeps `number` at or below INT32_MAX before the next
    // multiplication, so the int64 can't overflow however long the run is.
    if (number > INT32_MAX)
      return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

// The rank of a letter in the order of versions: 'd' below every other letter.
int32_t LetterRank(char16_t letter) {
  // Letter codes are positive, so -1 sorts 'd' first: with equal numbers, 1.0d3 comes before
  // 1.0b3.
  return letter == u'd' ? -1 : letter;
}

std::string Text(const char* text) {
  return text ? text : "";
}

} // namespace

// Bugfix and build start at 0, so "9.6" equals "9.6.0". Major and minor stay `KUnset` until read,
// so "9" sorts before "9.0".
TVersion::TVersion(const char* text) : mText(Text(text)), mBugfix(0), mBuild(0), mIsRelease(true) {
  const std::string_view rest = mText;
  size_t pos = 0;
  if (!ReadNumber(rest, pos, mMajor))
    return;
  if (pos < rest.size() && rest[pos] == '.' && !ReadNumber(rest, ++pos, mMinor))
    return;
  if (pos < rest.size() && rest[pos] == '.' && !ReadNumber(rest, ++pos, mBugfix))
    return;
  if (pos < rest.size() && IsAsciiLetter(rest[pos])) {
    mLetter = static_cast<char16_t>(rest[pos++]);
    mPreRelease = mLetter == u'b' || mLetter == u'd' || mLetter == u'f';
    mIsRelease = !mPreRelease;
    // A letter may end the text, leaving build 0, but otherwise needs a number: "1.0b3-x" gives
    // build 3 and suffix "-x", while "1.0beta" fails at 'e'.
    if (pos < rest.size() && !ReadNumber(rest, pos, mBuild))
      return;
  }
  mSuffix = std::string(rest.substr(pos));
  // Set last, so every early return leaves the version invalid, though the fields read up to then
  // keep their values.
  mValid = true;
}

bool TVersion::operator<(const TVersion& other) const {
  if (mMajor != other.mMajor)
    return mMajor < other.mMajor;
  if (mMinor != other.mMinor)
    return mMinor < other.mMinor;
  if (mBugfix != other.mBugfix)
    return mBugfix < other.mBugfix;
  // Exactly one side has a letter here, and that side is the lesser: 1.0b5 comes before 1.0.
  if ((mLetter == KNoLetter) != (other.mLetter == KNoLetter))
    return mLetter != KNoLetter;
  // Build outranks the letter, so 1.0b3 comes before 1.0d4.
  if (mBuild != other.mBuild)
    return mBuild < other.mBuild;
  if (mLetter != other.mLetter)
    return LetterRank(mLetter) < LetterRank(other.mLetter);
  return mSuffix < other.mSuffix;
}

TAppInfo::TAppInfo() = default;

TAppInfo::TAppInfo(const char* makerName, const char* appName, const char* versionText,
                   const char* shortVersionText, int32_t releaseKind, int32_t creatorCode)
    : mVersionText(Text(versionText)), mShortVersionText(Text(shortVersionText)),
      mAppName(Text(appName)), mMakerName(Text(makerName)), mCreatorCode(creatorCode),
      mReleaseKind(releaseKind) {
  // The derived fields build on one another: the commit id must be set before the tag, and the tag
  // before the suffix, stem and full text.
  mAppNameAndVersion = mAppName + " " + mVersionText;
  mMakerAndAppName = mMakerName + " " + mAppName;
  mCommitId = KBuildCommitId;
  mBuildTag = std::string(KBuildDate) + "_" + mCommitId.substr(0, 10);
  mBuildSuffix = mBuildTag.empty() ? std::string() : " Build: " + mBuildTag;
  mVersion = TVersion(mVersionText.c_str());
  mFileNameStem = mAppName + "_" + mVersionText;
  if (!mBuildTag.empty())
    mFileNameStem += "_" + mBuildTag;
  mFullVersionText = mAppNameAndVersion + mBuildSuffix;
  // Must come after the combined names and the parsed version, which the rule reads.
  UpdateValid();
}

void TAppInfo::UpdateValid() {
  // The unsigned subtraction tests 1 to 5 in one comparison: kind 0 wraps to 4294967295 and an
  // unset kind becomes 2147483647, both rejected.
  mValid = !mVersionText.empty() && !mShortVersionText.empty() && !mAppName.empty() &&
           !mAppNameAndVersion.empty() && !mMakerName.empty() && !mMakerAndAppName.empty() &&
           mVersion.IsValid() && static_cast<uint32_t>(mReleaseKind) - 1 < 5 &&
           mCreatorCode != KInvalidCreatorCode;
}

bool TAppInfo::IsMainProduct() const {
  return mAppName == "Kivo";
}

int32_t TAppInfo::GetBcdVersion() const {
  // Unsigned shifts: numbers of 100 or more carry into the next pair, unset ones wrap.
  const auto digits = [](int32_t value, int shift) {
    // Tens go into the upper four bits of a pair and units into the lower: 12 becomes 0x12, so
    // 12.10.3 gives 0x121003.
    return (static_cast<uint32_t>(value / 10) << (shift + 4)) |
           (static_cast<uint32_t>(value % 10) << shift);
  };
  return static_cast<int32_t>(digits(mVersion.GetMajor(), 16) | digits(mVersion.GetMinor(), 8) |
                              digits(mVersion.GetBugfix(), 0));
}

int32_t TAppInfo::GetMajorVersionCode() const {
  // Multiplying unsigned avoids signed overflow: 9 gives 2304, and an unset major wraps to 0.
  return static_cast<int32_t>(static_cast<uint32_t>(mVersion.GetMajor()) * 256u);
}

bool TAppInfo::IsReleaseKindOneOf(int32_t a, int32_t b) const {
  return mReleaseKind == a || mReleaseKind == b;
}

bool TAppInfo::IsReleaseKindOneOf(int32_t a, int32_t b, int32_t c) const {
  return IsReleaseKindOneOf(a, b) || mReleaseKind == c;
}

bool TAppInfo::IsReleaseKindOneOf(int32_t a, int32_t b, int32_t c, int32_t d) const {
  return IsReleaseKindOneOf(a, b, c) || mReleaseKind == d;
}

TAppInfo& TAppInfo::SMutableGlobal() {
  // Built on the first call, so use during static initialization of other files works too.
  static TAppInfo global;
  return global;
}

void TAppInfo::SSetGlobal(const TAppInfo& info) {
  // Assigns into the same object: references from `SGlobal` stay bound and see the new values, but
  // text pointers obtained earlier may dangle.
  SMutableGlobal() = info;
}

const TAppInfo& TAppInfo::SGlobal() {
  return SMutableGlobal();
}

} // namespace kestrix
