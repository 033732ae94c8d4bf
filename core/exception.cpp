// Exceptions, the exception-log mode and the repeated-message filter.
//
// Building an exception logs it by the process-wide mode. Logging must not log the exceptions it
// raises itself, so while one thread logs an exception text the mode reads 0 on that thread; the
// process-wide value is not touched for this, so other threads keep their logging and a scope
// that another thread opened meanwhile is not disturbed.
#include "core/exception.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/commontexts.h"
#include "core/format.h"
#include "core/log.h"
#include "core/stringhelpers.h"

namespace kestrix {
namespace {

// This component's source name, for the places of silent exceptions.
constexpr char16_t KSourceName[] = u"errorcommon";

constexpr int32_t KFilterThreshold = 100;

std::atomic<int32_t> gInstanceCount{0};
std::atomic<int32_t> gInstanceBaseline{0};
std::atomic<int32_t> gExceptionLogMode{KExceptionLogToChannel};
thread_local bool tLoggingException = false;

// Makes the exception-log mode read 0 on this thread for its lifetime.
class TLoggingGuard {
public:
  TLoggingGuard() : mWasLogging(tLoggingException) { tLoggingException = true; }
  ~TLoggingGuard() { tLoggingException = mWasLogging; }
  TLoggingGuard(const TLoggingGuard&) = delete;
  TLoggingGuard& operator=(const TLoggingGuard&) = delete;

private:
  bool mWasLogging;
};

struct TRepeatedMessageFilter {
  std::mutex lock;
  std::map<TString, int32_t> counts;
};

TRepeatedMessageFilter& Filter() {
  // Never destroyed: exceptions built by static destructors of other files still count.
  static TRepeatedMessageFilter* const filter = new TRepeatedMessageFilter;
  return *filter;
}

int32_t CountRepetition(const TString& key) {
  TRepeatedMessageFilter& filter = Filter();
  const std::lock_guard<std::mutex> lock(filter.lock);
  auto found = filter.counts.find(key);
  if (found == filter.counts.end()) {
    // A buffer of its own: the caller's threads keep copying and releasing theirs.
    found = filter.counts.emplace(key.CopyUnshared(), 0).first;
  }
  int32_t& count = found->second;
  if (count < INT32_MAX) {
    ++count;
  }
  return count;
}

} // namespace

TException::TException() {
  gInstanceCount.fetch_add(1, std::memory_order_relaxed);
}

TException::TException(const TLocalizedText& text, const TString& a1, const TString& a2,
                       const TString& a3, const TString& a4, const TString& a5, int32_t code)
    : mSilent(false), mCode(code) {
  gInstanceCount.fetch_add(1, std::memory_order_relaxed);
  try {
    mMessage = AStringHelper::SFormatText(text, a1, a2, a3, a4, a5);
    mKey = TString(text.GetKey());
  } catch (...) {
    mMessage = AErrorTexts::sErrorNotEnoughMemory.GetText();
  }
  switch (GetExceptionLogMode()) {
  case KExceptionLogFiltered: {
    const TLoggingGuard guard;
    LogRepeated(mMessage, SFormat("$1::$2")
                              .AddCStringArgument(text.GetGroup())
                              .AddCStringArgument(text.GetKey())
                              .ToString());
    break;
  }
  case KExceptionLogToChannel: {
    const TLoggingGuard guard;
    LogException(mMessage);
    break;
  }
  default:
    break;
  }
}

TException::TException(const TException& other)
    : TBaseException(other), mMessage(other.mMessage), mKey(other.mKey), mSilent(other.mSilent),
      mCode(other.mCode) {
  gInstanceCount.fetch_add(1, std::memory_order_relaxed);
}

TException::~TException() {
  gInstanceCount.fetch_sub(1, std::memory_order_relaxed);
}

void TException::SThrow(const TLocalizedText& text, const TString& a1, const TString& a2,
                        const TString& a3, const TString& a4, const TString& a5) {
  throw TException(text, a1, a2, a3, a4, a5, 0);
}

void TException::SThrowWithCode(int32_t code, const TLocalizedText& text, const TString& a1,
                                const TString& a2, const TString& a3, const TString& a4,
                                const TString& a5) {
  throw TException(text, a1, a2, a3, a4, a5, code);
}

void TException::ThrowWrapped(const TLocalizedText& text, const TString& a1, const TString& a2,
                              const TString& a3, const TString& a4, const TString& a5) const {
  if (mSilent) {
    ThrowSilentException(TString(KSourceName), __LINE__);
  }
  TException wrapped(text, a1, a2, a3, a4, a5, 0);
  wrapped.mMessage = wrapped.mMessage + TString(u"\n\n") + mMessage;
  wrapped.mKey = mKey + TString(u" / ") + TString(text.GetKey());
  wrapped.mCode = mCode;
  throw wrapped;
}

TByteString TException::GetText() const {
  return mMessage.ToAnsi();
}

void TException::LogFiltered(const TString& key) const {
  const TLoggingGuard guard;
  LogRepeated(mMessage, key);
}

void TException::LogMessage() const {
  const TLoggingGuard guard;
  LogException(mMessage);
}

bool TException::SInFlight() {
  return gInstanceCount.load(std::memory_order_relaxed) >
         gInstanceBaseline.load(std::memory_order_relaxed);
}

void TException::SRecordInFlightBaseline() {
  gInstanceBaseline.store(gInstanceCount.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
}

int32_t TException::SInstanceCount() {
  return gInstanceCount.load(std::memory_order_relaxed);
}

int32_t GetExceptionLogMode() {
  return tLoggingException ? KExceptionLogNothing
                           : gExceptionLogMode.load(std::memory_order_relaxed);
}

TExceptionModeScope::TExceptionModeScope(int32_t mode)
    : mMode(mode), mSavedMode(gExceptionLogMode.exchange(mode, std::memory_order_relaxed)) {}

TExceptionModeScope::~TExceptionModeScope() {
  if (mDismissed) {
    return;
  }
  // Put the saved mode back only when the mode is still the one this scope set: when scopes of
  // two threads end in another order than they began, the later one must not restore the value
  // that the earlier one had set in the meantime.
  int32_t expected = mMode;
  gExceptionLogMode.compare_exchange_strong(expected, mSavedMode, std::memory_order_relaxed);
}

void RethrowCurrentException() {
  throw;
}

void ThrowSilentException(const TString& file, int32_t line) {
  const TString location = SFormat("$1:$2").AddStringArgument(file).AddIntArgument(line).ToString();
  LogRepeated(SFormat("$1: silent exception thrown").AddStringArgument(location).ToString(),
              location);
  throw TException();
}

void LogException(const TString& text) {
  ALogBase::SCurrentLog().Log("Exception", text.ReplaceChar(u'\n', TString(u" ")));
}

void LogRepeated(const TString& message, const TString& key) {
  const int32_t count = CountRepetition(key);
  if (count < KFilterThreshold) {
    LogException(message);
    return;
  }
  if (count % KFilterThreshold != 0) {
    return;
  }
  LogException(
      SFormat("(Logged $1 times) $2").AddIntArgument(count).AddStringArgument(message).ToString());
  if (count == KFilterThreshold) {
    LogException(
        SFormat("Message \"$1\" will be filtered from now on").AddStringArgument(key).ToString());
  }
}

} // namespace kestrix
