// Checks of thrown framework exceptions: the key or the message an action throws, with the
// exception log silenced, and `TTextScope`, which gives a text record a text for one test so that
// the message shows its arguments.
//
//   TTextScope text(TDirectoryTexts::sErrorCantCopyFile, u"$1");
//   EXPECT_EQ(MessageThrownBy([&] { folder.CopyFileFrom(...); }), "/tmp/x/a.txt");
//
// One test thread at a time: the record's text is process-wide.
#pragma once

#include <string>

#include "core/exception.h"
#include "core/localizedtext.h"
#include "core/string.h"

namespace kestrix::test {

// The key of the exception `action` throws; "" when it throws none.
template <class F> std::string KeyThrownBy(F action) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    action();
  } catch (const TException& e) {
    return e.GetKey().ToUtf8StdString();
  }
  return "";
}

// The message of the exception `action` throws; "" when it throws none.
template <class F> std::string MessageThrownBy(F action) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    action();
  } catch (const TException& e) {
    return e.GetMessage().ToUtf8StdString();
  }
  return "";
}

// Replaces a record's text for the lifetime of the scope.
class TTextScope {
public:
  TTextScope(TLocalizedText& record, const char16_t* text)
      : mRecord(record), mSaved(record.GetText()) {
    record.SetText(TString(text));
  }
  ~TTextScope() { mRecord.SetText(mSaved); }
  TTextScope(const TTextScope&) = delete;
  TTextScope& operator=(const TTextScope&) = delete;

private:
  TLocalizedText& mRecord;
  TString mSaved;
};

} // namespace kestrix::test
