// The tempo sync's failure log: counts per place and kind, logged at the first and at every power
// of two.
#include "engine/sync/failurelog.h"

#include <typeinfo>

#include "core/log.h"
#include "engine/sync/discoveryprotocol.h"

namespace kestrix {
namespace {

bool IsPowerOfTwo(int64_t n) {
  // Subtracting one flips the lowest set bit and those below it, so 8 & 7 is 0 but 6 & 5 is 4.
  return n > 0 && (n & (n - 1)) == 0;
}

} // namespace

void TFailureLog::Report(const std::string& where, const std::exception& failure) {
  std::string text = failure.what();
  if (const auto* send = dynamic_cast<const discovery::UdpSendException*>(&failure))
    text += " (interface " + send->InterfaceAddress().ToString() + ")";
  // typeid on the reference gives the thrown object's dynamic type, so each derived exception type
  // has its own count.
  ReportText(where, typeid(failure).name(), text);
}

void TFailureLog::ReportUnknown(const std::string& where) {
  ReportText(where, "unknown", "unknown exception");
}

void TFailureLog::ReportText(const std::string& where, const std::string& kind,
                             const std::string& text) {
  // A new key starts at 0, so its first report makes 1; the text is not in the key, so differing
  // texts share a count.
  const int64_t count = ++mCounts[{where, kind}];
  if (count == 1) {
    TLogBase::LogF(ALogBase::SCurrentLog(), mChannel, "Tempo sync %s: %s", where.c_str(),
                   text.c_str());
    return;
  }
  // Reports 2, 4 and 8 are logged with the current text, while 3, 5, 6 and 7 are only counted.
  if (IsPowerOfTwo(count))
    TLogBase::LogF(ALogBase::SCurrentLog(), mChannel, "Tempo sync %s: %s (%lld times)",
                   where.c_str(), text.c_str(), static_cast<long long>(count));
}

int64_t TFailureLog::Count(const std::string& where, const std::string& kind) const {
  // Unlike operator[], find adds no entry for a pair never reported.
  const auto found = mCounts.find({where, kind});
  return found == mCounts.end() ? 0 : found->second;
}

} // namespace kestrix
