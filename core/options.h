// Debug options: named switches with optional values that change the behaviour of the whole
// system without a user interface (batch mode, the assertion mode, trace keys, log folders...),
// read from the user's Options.txt (or the file KIVODEBUGOPTIONS names) and set at run time.
// Every part reads them by name through the process-wide `TOptionRegistry`:
//
//   TOptionRegistry::SInit();                                   // once, at start-up
//   TOptionRegistry::SSetOption(TOption("SetAssertMode", "LogAndAbort"));
//   if (TOptionLookup size = TOptionRegistry::SGetOption("BrowserPageSize"))
//     pageSize = size.GetInt(1, 50);
//
// Threads: any thread may read and write options; a lookup takes no lock, and a `TOptionRef`
// keeps reading the option as it was when found. SInit, SSetChangeCallback and
// SSetIgnoreStackTracesOption are for start-up on the main thread. The registry lives until the
// static destructors run; no reference may outlive it. The file's form: core/design.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/callback.h"

namespace kestrix {

class TAtomicInt32;

// One option: a name and the text after the first '=', also split at ',' into values. Copyable;
// held in one string ("name\0value,text\0value\0text\0"), so that an option costs a few bytes
// more than its text, however many values it has.
class TOption {
public:
  // An option without a value.
  explicit TOption(const char* name);
  // An option with a value text (null counts as empty), split into values: fields are not
  // trimmed, empty fields are kept ("a,,b" has three values) except one after a final comma.
  TOption(const char* name, const char* valueText);
  // The same from views (which must hold no zero byte).
  TOption(std::string_view name, std::string_view valueText);

  // Exchanges the contents of two options.
  void Swap(TOption& other) noexcept;

  // The name without the leading '-'.
  const char* GetName() const { return mText.c_str(); }
  // The name as a view (no length scan).
  std::string_view GetNameView() const { return {mText.data(), mNameLength}; }
  // Everything after the first '='; empty without a value.
  const char* GetValueText() const { return mText.c_str() + mNameLength + 1; }
  // The number of values of the value text.
  int32_t GetValueCount() const;
  // Value n, counting from 1; null when there is no such value.
  const char* GetValue(int32_t n) const;
  // The values in order, as views into the option.
  std::vector<std::string_view> GetValues() const;
  // Calls visit(std::string_view value) with each value in order while it answers true.
  template <typename TVisit> void VisitValues(TVisit visit) const {
    const char* value = ValuesStart();
    for (int32_t left = GetValueCount(); left > 0; --left) {
      const std::string_view text(value);
      if (!visit(text))
        return;
      value += text.size() + 1;
    }
  }
  // Whether the name begins with '_' or is one of the names the system knows (ignoring case).
  bool IsKnownName() const;

private:
  // The values: the value text with every ',' a zero byte, after the name and the value text.
  const char* ValuesStart() const { return GetValueText() + mValueLength + 1; }

  std::string mText;
  uint32_t mNameLength = 0;
  uint32_t mValueLength = 0;
};

// A reference to an option inside a snapshot. A counted reference pins the snapshot, so the
// option stays readable and unchanged for as long as the reference exists. Copyable; copies count.
class TOptionRef {
public:
  // A reference to nothing.
  TOptionRef() = default;
  // An uncounted reference: the caller keeps the option alive.
  explicit TOptionRef(const TOption* option) : mOption(option) {}
  // A counted reference: adds one reader to the counter of the snapshot holding the option.
  TOptionRef(const TOption* option, TAtomicInt32* snapshotReaders);
  // A counted reference that takes over one count the caller already added to the counter.
  static TOptionRef SAdopt(const TOption* option, TAtomicInt32* snapshotReaders);
  TOptionRef(const TOptionRef& other);
  TOptionRef& operator=(const TOptionRef& other);
  ~TOptionRef();

  // The option; null for a reference to nothing.
  const TOption* GetOption() const { return mOption; }
  // The option's name ("" for a reference to nothing).
  const char* GetName() const;
  // The option's value text ("" for a reference to nothing).
  const char* GetValueText() const;
  // Value number n, counting from 1; the default when there is no such value.
  const char* GetString(int32_t n, const char* defaultValue) const;
  // Value n as a decimal integer; the default when it is missing, empty, does not begin with a
  // number (after blanks and a sign) or does not fit.
  int32_t GetInt(int32_t n, int32_t defaultValue) const;
  // Value n as a number in the C locale; the default as for GetInt.
  float GetFloat(int32_t n, float defaultValue) const;
  // Value n as a number in the C locale; the default as for GetInt.
  double GetDouble(int32_t n, double defaultValue) const;
  // True for "true", false for "false" (ignoring case); the default for anything else.
  bool GetBool(int32_t n, bool defaultValue) const;
  // Whether the option's name is a known name.
  bool IsKnownName() const;

private:
  // The value n (from 1), or null when there is none.
  const char* Value(int32_t n) const;
  void Release();

  const TOption* mOption = nullptr;
  TAtomicInt32* mSnapshotReaders = nullptr;
};

// The result of a lookup: whether the option was found and, when it was, a counted reference to
// it. The typed getters give the caller's default when nothing was found, so they never fail.
struct TOptionLookup {
  bool found = false;
  TOptionRef ref;

  // Whether the option was found.
  explicit operator bool() const { return found; }
  // Releases the reference; found becomes false.
  void Reset();

  const char* GetValueText() const { return found ? ref.GetValueText() : ""; }
  const char* GetString(int32_t n, const char* defaultValue) const {
    return found ? ref.GetString(n, defaultValue) : defaultValue;
  }
  int32_t GetInt(int32_t n, int32_t defaultValue) const {
    return found ? ref.GetInt(n, defaultValue) : defaultValue;
  }
  float GetFloat(int32_t n, float defaultValue) const {
    return found ? ref.GetFloat(n, defaultValue) : defaultValue;
  }
  double GetDouble(int32_t n, double defaultValue) const {
    return found ? ref.GetDouble(n, defaultValue) : defaultValue;
  }
  bool GetBool(int32_t n, bool defaultValue) const {
    return found ? ref.GetBool(n, defaultValue) : defaultValue;
  }
};

// What is called after options changed: function(context). Nothing is called while the context
// is null, which is the default.
using TOptionChangeCallback = TCallback<void()>;

// The process-wide option registry. Every member is static.
class TOptionRegistry {
public:
  // Largest options file read (1 MiB, far more than any set of switches needs); a larger one is
  // ignored with a line on the error stream, and start-up goes on without it.
  static constexpr size_t KMaxOptionsFileSize = 1024 * 1024;

  // Reads the options file once per process (SApplyOptionsText with its text) and applies
  // "MemoryLeaksFile"; later calls return at once.
  static void SInit();
  // Appends the options of an options-file text to the set in force in one write (no change
  // callback), then applies "StackTraces" (unless told to ignore it), "Trace" and "DebugKeys".
  // Time and memory grow linearly with the text; no size limit applies here.
  static void SApplyOptionsText(std::string_view text);
  // Whether SInit has run. Code that may run earlier tests this before reading options.
  static bool SIsInitialized();

  // The option of that name in force (the last one added), pinned.
  static TOptionLookup SGetOption(const char* name);
  // The same in the option set as it stood before the first open SSaveOptions level.
  static TOptionLookup SGetBaseOption(const char* name);
  // Replaces every option of the name by the given one; then the change callback.
  static void SSetOption(const TOption& option);
  // The same without the change callback.
  static void SSetOptionSilently(const TOption& option);
  // SSetOption unless an option of the name exists.
  static void SAddOptionIfMissing(const TOption& option);
  // Removes every option of the name; then the change callback.
  static void SRemoveOption(const char* name);
  // A copy of the options in force, in the order they were added.
  static void SGetAll(std::vector<TOption>& out);
  // Opens a level: later changes can be undone with one SRestoreOptions.
  static void SSaveOptions();
  // Drops the changes since the matching SSaveOptions; then the change callback. The bottom
  // option set is never dropped.
  static void SRestoreOptions();
  // Replaces the change callback.
  static void SSetChangeCallback(TOptionChangeCallback callback);
  // Calls the change callback.
  static void SNotifyChange();
  // When non-zero, SInit leaves the stack-trace switch alone.
  static void SSetIgnoreStackTracesOption(int32_t ignore);
  // Asks the debug key of that name (registering it) whether it is on.
  static bool SIsDebugKeyOn(const char* name);

  // Reads the options file again and keeps its text (options are not changed).
  static void SReadOptionsFile();
  // The text kept by the last read of the options file; nothing when no file was read.
  static std::optional<std::string> SOptionsFileText();
  // The default path of the options file for the application name, with the global maker name
  // and version text: <config home>/<maker>/<app> <version>/Preferences/Options.txt.
  static std::string SFormatOptionsFilePath(const char* appName);
  // The file at that path opened with the fopen mode; regular files only, never blocking; null
  // when it cannot be opened.
  static std::FILE* SOpenOptionsFile(const char* appName, const char* mode);
  // Makes sure the options file holds the token "-" + name, appending it with line ends to the
  // file at the default path when no token of the file equals it. Failures are ignored.
  static void SAddOptionToFile(const char* name);

  // Replaced snapshots still waiting for their readers (for diagnostics and tests).
  static int32_t SRetiredSnapshotCount();
};

// Whether the option name is known: it begins with '_' or is in the table of names the system
// knows (compared ignoring ASCII case).
bool IsKnownOptionName(const char* name);

// The options file text format.
namespace NOptionsText {

// The tokens of the text: white space separates them, '#' at a token's start skips the line,
// quoted tokens keep their white space; an unclosed quote drops itself and the rest. The text
// ends at its first zero byte.
std::vector<std::string> Tokenize(std::string_view text);
// The options of the text, in order: a leading byte-order mark is skipped; tokens that start
// with '-' and have a name become options, everything else is ignored.
std::vector<TOption> Parse(std::string_view text);

} // namespace NOptionsText

} // namespace kestrix
