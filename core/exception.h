// The framework's exceptions, the exception-log mode and the repeated-message filter. Failures are
// reported by throwing `TException`: a message built from a localized text record and up to five
// arguments, the record's key, a silent flag and a code. Building an exception also logs it, by
// the process-wide exception-log mode; a region that expects failures silences them:
//
//   TExceptionModeScope quiet(0);
//   try { TException::SThrow(TDirectoryTexts::sErrorCantOpen, name); }
//   catch (const TException& e) { e.LogFiltered(TString("lookup")); }
//
// Thread-safety: the mode is process-wide and atomic (a scope silences every thread meanwhile);
// the filter takes a lock. One exception object is used by one thread at a time. The silent
// exception, the filter's counts and the mode while logging: core/design.md.
#pragma once

#include <cstdint>

#include "core/encoding.h"
#include "core/localizedtext.h"
#include "core/string.h"

namespace kestrix {

// The root of the framework's exceptions.
class TBaseException {
public:
  virtual ~TBaseException() = default;
  // The exception's text as UTF-8 bytes.
  virtual TByteString GetText() const = 0;
};

// The framework's exception. Copyable; does not derive from std::exception.
class TException : public TBaseException {
public:
  // Empty message and key, silent, code 0.
  TException();
  // The message is the record's text with $1..$5 filled, the key the record's key; logged by the
  // exception-log mode.
  explicit TException(const TLocalizedText& text, const TString& a1 = TString(),
                      const TString& a2 = TString(), const TString& a3 = TString(),
                      const TString& a4 = TString(), const TString& a5 = TString(),
                      int32_t code = 0);
  TException(const TException& other);
  TException& operator=(const TException& other) = default;
  ~TException() override;

  // Builds an exception with code 0 and throws it.
  [[noreturn]] static void SThrow(const TLocalizedText& text, const TString& a1 = TString(),
                                  const TString& a2 = TString(), const TString& a3 = TString(),
                                  const TString& a4 = TString(), const TString& a5 = TString());
  // Builds an exception with the code and throws it.
  [[noreturn]] static void
  SThrowWithCode(int32_t code, const TLocalizedText& text, const TString& a1 = TString(),
                 const TString& a2 = TString(), const TString& a3 = TString(),
                 const TString& a4 = TString(), const TString& a5 = TString());
  // Throws a new exception that explains this one: its message is the new text, an empty line and
  // this message; its key this key, " / " and the new key; its code this code. A silent exception
  // is not wrapped: a silent exception is thrown instead.
  [[noreturn]] void ThrowWrapped(const TLocalizedText& text, const TString& a1 = TString(),
                                 const TString& a2 = TString(), const TString& a3 = TString(),
                                 const TString& a4 = TString(),
                                 const TString& a5 = TString()) const;

  // The finished text shown to users and logged.
  TString GetMessage() const { return mMessage; }
  // The key of the text record ("OnTheFlyText" for texts without a key; wrapped keys joined by
  // " / ").
  TString GetKey() const { return mKey; }
  // Whether the exception is meant to unwind without being shown.
  bool IsSilent() const { return mSilent; }
  // The thrower's code, 0 unless given.
  int32_t GetCode() const { return mCode; }
  // The message as UTF-8 bytes.
  TByteString GetText() const override;

  // Logs the message through the repeated-message filter under the key, with the mode 0 meanwhile.
  void LogFiltered(const TString& key) const;
  // Logs the message on channel "Exception", with the mode 0 meanwhile.
  void LogMessage() const;

  // Shows the message in the exception box (core/error.cpp); nothing when silent.
  void ShowMessage() const;
  // Shows the formatted preface, an empty line and the message; nothing when silent.
  void ShowMessage(const TLocalizedText& preface, const TString& a1 = TString(),
                   const TString& a2 = TString(), const TString& a3 = TString(),
                   const TString& a4 = TString(), const TString& a5 = TString()) const;

  // Whether more exceptions exist than when the baseline was recorded: one is being propagated
  // or held somewhere.
  static bool SInFlight();
  // Records the current number of exceptions as the baseline of SInFlight (the system-exception
  // handler does this when it is installed).
  static void SRecordInFlightBaseline();
  // The number of TException objects in existence.
  static int32_t SInstanceCount();

private:
  void ShowInExceptionBox(const TString& message, const TString& key) const;

  TString mMessage;
  TString mKey;
  bool mSilent = true;
  int32_t mCode = 0;
};

// An index or range error: always empty, silent, code 0.
class TRangeError : public TException {
public:
  TRangeError() = default;
};

// The exception-log modes.
enum EExceptionLogMode : int32_t {
  KExceptionLogNothing = 0,
  KExceptionLogFiltered = 1,
  KExceptionLogToChannel = 2,
};

// The current exception-log mode (2 at start).
int32_t GetExceptionLogMode();

// Sets the exception-log mode for its lifetime and puts the previous one back when it ends, unless
// dismissed or unless the mode was changed again meanwhile (by a scope of another thread). Not
// copyable.
class TExceptionModeScope {
public:
  explicit TExceptionModeScope(int32_t mode);
  ~TExceptionModeScope();
  TExceptionModeScope(const TExceptionModeScope&) = delete;
  TExceptionModeScope& operator=(const TExceptionModeScope&) = delete;

  // Keeps the scope's mode after the scope ends.
  void Dismiss() { mDismissed = true; }

private:
  int32_t mMode;
  int32_t mSavedMode;
  bool mDismissed = false;
};

// Re-throws the exception being handled.
[[noreturn]] void RethrowCurrentException();
// Logs "<file>:<line>: silent exception thrown" through the filter (key "<file>:<line>") and
// throws an empty, silent TException.
[[noreturn]] void ThrowSilentException(const TString& file, int32_t line);

// Writes the text, every line feed replaced by a blank, on channel "Exception" of the current log.
void LogException(const TString& text);
// The repeated-message filter: counts the key and logs the message as the count says.
void LogRepeated(const TString& message, const TString& key);

} // namespace kestrix
