// Helpers of names and path texts shared by the file layer and its users: splitting paths into
// components, file-type extensions, legal names, natural name order, shortcut names, the name
// builder that keeps paths within the system's limits, and conversions and text forms of
// folder values.
//
//   SplitPath(TString(u"/home/ann/Music/"));              // "/", "home", "ann", "Music"
//   SMakeLegalFileName(TString(u".a:b"));                 // "_a_b"
//   EnsureFileTypeExtension(TString(u"Song"), waveType); // "Song.wav"
//
// A path's components are "/" for the root of an absolute path (the place of a drive root),
// then its names; '/' is the only separator. Names compare ordinally.
//
// Pure functions of their arguments unless stated: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/localizedtext.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

// --- Splitting paths ---------------------------------------------------------------------------

// The components of a path text: "/" first for an absolute text, then the names between the
// separators (empty ones dropped). The empty text has none.
std::vector<TString> SplitPath(const TString& text);
// The components of the entry's full path.
std::vector<TString> SplitFileDescPath(const TFileDesc& file);
// The components of the folder's path.
std::vector<TString> SplitDirectoryPath(const TDirectory& folder);
// The components of the text in a path buffer (replacing `components`); true.
bool SplitPathBuffer(const TString& buffer, std::vector<TString>& components);
// Whether an element equals the text (ordinal).
bool ContainsString(const TString& text, const std::vector<TString>& components);
// Whether `a` is a prefix of `b`, element by element (ordinal).
bool IsPrefixOf(const std::vector<TString>& a, const std::vector<TString>& b);
// The components joined with '/' ("/" first gives an absolute path); none gives "".
TString SJoinPathComponents(const std::vector<TString>& components);
// Whether the text is an absolute path that ends with '/'.
bool IsAbsoluteFolderPath(const TString& text);

// --- Extensions --------------------------------------------------------------------------------

// Splits the name at its last '.' when the text after it (lower case) is one of the type's two
// extensions: `base` before, `extension` after (case kept); otherwise `base` is the name and
// `extension` empty.
void SplitFileTypeExtension(const TString& name, int32_t fileType, TString& base,
                            TString& extension);
// The name when its lower case ends with one of the type's extensions, else name + the type's
// first extension.
TString EnsureFileTypeExtension(const TString& name, int32_t fileType);

// --- Unique and legal names --------------------------------------------------------------------

// `TFileDesc::SMakeUnique` of (folder, name).
TFileDesc SMakeUniqueFileDesc(const TDirectory& folder, const TString& name, int32_t fileType,
                              bool continueNumbering);
// The name of that result.
TString SMakeUniqueFileName(const TDirectory& folder, const TString& name, int32_t fileType,
                            bool continueNumbering);
// base + suffix (+ "." + extension when not empty), with base cut at its end so that the name
// fits NAME_MAX bytes and the folder's path with it fits PATH_MAX; "" when no unit of base
// would remain.
TString SBuildFileName(const TDirectory& folder, const TString& base, const TString& suffix,
                       const TString& extension);
// The name with a leading '.' and each of \ / : * ? " < > | replaced by '_'.
TString SMakeLegalFileName(const TString& name);
// False for a name that starts with '.' or holds one of \ / : * ? " < > |, and for a name of
// only blanks and tabs (the empty name too).
bool SIsLegalFileName(const TString& name);
// Whether the unit is none of \ / : * ? " < > |.
bool SIsLegalFileNameChar(char16_t unit);
// Whether the text is empty.
bool IsEmptyString(const TString& text);
// The natural order of two names (TString::CompareLogical): negative, 0 or positive.
int32_t CompareNamesLogically(const TString& a, const TString& b);

// --- Shortcut names ----------------------------------------------------------------------------

// The name without a final ".lnk" (case-sensitive).
TString SStripShortcutSuffix(const TString& name);
// `newName`, with ".lnk" appended when `oldName` ends with ".lnk".
TString SKeepShortcutSuffix(const TString& oldName, const TString& newName);
// Whether the last component ends with ".lnk".
bool SEndsWithShortcut(const std::vector<TString>& components);

// --- Platform hooks ----------------------------------------------------------------------------

// Whether the platform refuses a path the content library would accept: never here.
bool SPlatformRejectsContentPath();
// The wording of the command that shows a file in the file manager.
TLocalizedText& SGetShowInFileManagerText();
// Whether the system is at least as capable as the first system version with hard links on every
// local volume; always true here.
bool IsWindows7OrLater();

// --- Conversions and text forms ----------------------------------------------------------------

// UTF-8 bytes as UTF-16 text, and back.
std::u16string Utf8ToWideStdString(const std::string& bytes);
std::string WideStdStringToUtf8(const std::u16string& text);
// Appends the entry's full path to the text.
void AppendFullPath(TString& text, const TFileDesc& file);
// An entry with two times, as diagnostics print it.
struct TFileTimes {
  TFileDesc file;
  int64_t first = 0;
  int64_t second = 0;
};
// Appends full path + "[" + first + ":" + second + "]".
void AppendFileTimesText(TString& text, const TFileTimes& times);

} // namespace kestrix
