// The application identity (`TAppInfo`) and version numbers (`TVersion`). The program's entry
// builds one identity record first thing and installs it process-wide; every part reads it
// afterwards through the static accessors:
//
//   TAppInfo info("Kestrix", "Updater", "1.0", "1.0", 1, 0x3F3F3F3F);
//   TAppInfo::SSetGlobal(info);
//   TAppInfo::SMakerAndAppName();   // "Kestrix Updater"
//
// Both are copyable values. The global record lives from the first static access to process exit;
// it is installed on the main thread before other threads start and only read afterwards.
// What the identity decides: core/design.md.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix {

// A parsed version text: major[.minor[.bugfix]][letter[build]][suffix].
class TVersion {
public:
  // The value of a number that was not given.
  static constexpr int32_t KUnset = INT32_MIN;

  // Empty texts, every number unset, no letter, every flag false.
  TVersion() = default;
  // Parses the text (null counts as empty); a text that does not parse gives IsValid false.
  explicit TVersion(const char* text);

  // Whether the text parsed.
  bool IsValid() const { return mValid; }
  // Whether the letter is 'b', 'd' or 'f' (beta, development, final candidate).
  bool IsPreRelease() const { return mPreRelease; }
  // The opposite of IsPreRelease for a parsed text; false for a default version.
  bool IsRelease() const { return mIsRelease; }
  // The text as given.
  std::string GetText() const { return mText; }
  // What follows the numbers and the letter; empty when nothing does.
  std::string GetSuffix() const { return mSuffix; }
  int32_t GetMajor() const { return mMajor; }
  int32_t GetMinor() const { return mMinor; }
  int32_t GetBugfix() const { return mBugfix; }
  int32_t GetBuild() const { return mBuild; }
  // The letter after the numbers; 0 when there is none.
  char16_t GetLetter() const { return mLetter; }

  // Orders by major, minor, bugfix; a version with a letter before one without; build; the
  // letter ('d' lowest, else by code); then the suffix byte by byte.
  bool operator<(const TVersion& other) const;
  // Neither version is less than the other.
  bool operator==(const TVersion& other) const { return !(*this < other) && !(other < *this); }
  // Less or equal.
  bool operator<=(const TVersion& other) const { return !(other < *this); }

private:
  std::string mText;
  std::string mSuffix;
  int32_t mMajor = KUnset;
  int32_t mMinor = KUnset;
  int32_t mBugfix = KUnset;
  int32_t mBuild = KUnset;
  char16_t mLetter = 0;
  bool mPreRelease = false;
  bool mIsRelease = false;
  bool mValid = false;
};

// The identity record of the running application.
class TAppInfo {
public:
  // The value of a release kind that was not given.
  static constexpr int32_t KUnsetReleaseKind = INT32_MIN;
  // The creator code "????".
  static constexpr int32_t KDefaultCreatorCode = 0x3F3F3F3F;
  // The one creator code that makes a record invalid.
  static constexpr int32_t KInvalidCreatorCode = INT32_MIN;

  // Empty names, creator code "????", release kind unset, default version; invalid.
  TAppInfo();
  // Fills the given fields (null texts count as empty) and derives the others: the combined
  // names, the build tag and commit id of this program, the parsed version, the file-name stem,
  // the full version text and the validity.
  TAppInfo(const char* makerName, const char* appName, const char* versionText,
           const char* shortVersionText, int32_t releaseKind, int32_t creatorCode);

  // Sets the flag the program's entry sets before installing the record; nothing reads it.
  void SetAuxFlag() { mAuxFlag = true; }
  // Evaluates the validity rule again.
  void UpdateValid();

  // Whether every name is set, the version parsed, the release kind is 1..5 and the creator
  // code is not KInvalidCreatorCode.
  bool IsValid() const { return mValid; }
  // Whether this is the main product: the application name is exactly "Kivo".
  bool IsMainProduct() const;

  const char* GetVersionText() const { return mVersionText.c_str(); }
  const char* GetShortVersionText() const { return mShortVersionText.c_str(); }
  const char* GetAppName() const { return mAppName.c_str(); }
  // The application name, a blank and the version text.
  const char* GetAppNameAndVersion() const { return mAppNameAndVersion.c_str(); }
  const char* GetMakerName() const { return mMakerName.c_str(); }
  // The maker name, a blank and the application name.
  const char* GetMakerAndAppName() const { return mMakerAndAppName.c_str(); }
  // The build date (YYYY-MM-DD), "_" and the first ten digits of the commit id.
  const char* GetBuildTag() const { return mBuildTag.c_str(); }
  // " Build: " and the build tag; empty without a build tag.
  const char* GetBuildSuffix() const { return mBuildSuffix.c_str(); }
  // The 40 lower-case hexadecimal digits of the source revision.
  const char* GetCommitId() const { return mCommitId.c_str(); }
  // Application name, "_", version text, then "_" and the build tag when there is one.
  const char* GetFileNameStem() const { return mFileNameStem.c_str(); }
  // The application name and version followed by the build suffix.
  const char* GetFullVersionText() const { return mFullVersionText.c_str(); }
  int32_t GetCreatorCode() const { return mCreatorCode; }
  int32_t GetReleaseKind() const { return mReleaseKind; }
  // The parsed version.
  const TVersion& GetVersion() const { return mVersion; }
  int32_t GetMajorVersion() const { return mVersion.GetMajor(); }
  int32_t GetMinorVersion() const { return mVersion.GetMinor(); }
  int32_t GetBugfixVersion() const { return mVersion.GetBugfix(); }
  char16_t GetVersionLetter() const { return mVersion.GetLetter(); }
  // The version as binary-coded decimal: two digits each of major, minor and bugfix (9.6.2 gives
  // 0x090602).
  int32_t GetBcdVersion() const;
  // The major version times 256.
  int32_t GetMajorVersionCode() const;
  // Whether the release kind equals one of the arguments.
  bool IsReleaseKindOneOf(int32_t a, int32_t b) const;
  bool IsReleaseKindOneOf(int32_t a, int32_t b, int32_t c) const;
  bool IsReleaseKindOneOf(int32_t a, int32_t b, int32_t c, int32_t d) const;

  // Replaces the global record with a copy of the given one.
  static void SSetGlobal(const TAppInfo& info);
  // The global record.
  static const TAppInfo& SGlobal();
  // A copy of the global record.
  static TAppInfo SCopyGlobal() { return SGlobal(); }
  static bool SIsValid() { return SGlobal().IsValid(); }
  static bool SIsMainProduct() { return SGlobal().IsMainProduct(); }

  // Mirrors of the getters, reading the global record.
  static const char* SVersionText() { return SGlobal().GetVersionText(); }
  static const char* SShortVersionText() { return SGlobal().GetShortVersionText(); }
  static const char* SAppName() { return SGlobal().GetAppName(); }
  static const char* SAppNameAndVersion() { return SGlobal().GetAppNameAndVersion(); }
  static const char* SMakerName() { return SGlobal().GetMakerName(); }
  static const char* SMakerAndAppName() { return SGlobal().GetMakerAndAppName(); }
  static const char* SBuildTag() { return SGlobal().GetBuildTag(); }
  static const char* SBuildSuffix() { return SGlobal().GetBuildSuffix(); }
  static const char* SCommitId() { return SGlobal().GetCommitId(); }
  static const char* SFileNameStem() { return SGlobal().GetFileNameStem(); }
  static const char* SFullVersionText() { return SGlobal().GetFullVersionText(); }
  static int32_t SCreatorCode() { return SGlobal().GetCreatorCode(); }
  static int32_t SReleaseKind() { return SGlobal().GetReleaseKind(); }
  static int32_t SMajorVersion() { return SGlobal().GetMajorVersion(); }
  static int32_t SMinorVersion() { return SGlobal().GetMinorVersion(); }
  static int32_t SBugfixVersion() { return SGlobal().GetBugfixVersion(); }
  static char16_t SVersionLetter() { return SGlobal().GetVersionLetter(); }
  static int32_t SBcdVersion() { return SGlobal().GetBcdVersion(); }
  static int32_t SMajorVersionCode() { return SGlobal().GetMajorVersionCode(); }
  static bool SIsReleaseKindOneOf(int32_t a, int32_t b) {
    return SGlobal().IsReleaseKindOneOf(a, b);
  }
  static bool SIsReleaseKindOneOf(int32_t a, int32_t b, int32_t c) {
    return SGlobal().IsReleaseKindOneOf(a, b, c);
  }
  static bool SIsReleaseKindOneOf(int32_t a, int32_t b, int32_t c, int32_t d) {
    return SGlobal().IsReleaseKindOneOf(a, b, c, d);
  }

private:
  static TAppInfo& SMutableGlobal();

  bool mValid = false;
  bool mAuxFlag = false;
  std::string mVersionText;
  std::string mShortVersionText;
  std::string mAppName;
  std::string mAppNameAndVersion;
  std::string mMakerName;
  std::string mMakerAndAppName;
  std::string mBuildTag;
  std::string mBuildSuffix;
  std::string mCommitId;
  int32_t mCreatorCode = KDefaultCreatorCode;
  int32_t mReleaseKind = KUnsetReleaseKind;
  TVersion mVersion;
  std::string mFileNameStem;
  std::string mFullVersionText;
};

} // namespace kestrix
