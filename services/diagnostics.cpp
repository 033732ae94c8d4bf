// The memory line, the debug-keys file and the performance trace.
#include "services/diagnostics.h"

#include <cinttypes>
#include <string>

#include "core/clocalehelpers.h"
#include "core/clock.h"
#include "core/debugkeys.h"
#include "core/format.h"
#include "core/log.h"
#include "core/processes.h"
#include "core/string.h"
#include "core/stringhelpers.h"
#include "core/systeminfo.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "environment/appenv.h"
#include "environment/directory.h"
#include "environment/filehelpers.h"

namespace kestrix {
namespace {

// Includes the terminating null; a trace line that does not fit is dropped whole.
constexpr int32_t KTraceLineSize = 2000;
constexpr const char16_t* KDebugKeysFileName = u"DebugKeys.txt";
// A tenth of a second.
constexpr int64_t KMemoryPollIntervalMicroseconds = 100000;

// The sizes are those last logged, not those last measured; `polled` moves on every completed
// poll, logged or not. The private size is not kept, so it plays no part in the comparison.
struct TMemoryFigures {
  uint64_t resident = 0;
  uint64_t virtualSize = 0;
  TMicroSecondsStamp polled;
};

TMemoryFigures& Figures() {
  static TMemoryFigures figures;
  return figures;
}

void LogAndRemember(uint64_t resident, uint64_t virtualSize, uint64_t privateBytes) {
  const TString line = SFormat("V: $1, R: $2, P: $3")
                           .PushArgument(AStringHelper::SFormatByteSize(virtualSize))
                           .PushArgument(AStringHelper::SFormatByteSize(resident))
                           .PushArgument(AStringHelper::SFormatByteSize(privateBytes))
                           .ToString();
  ALogBase::SCurrentLog().Log("MemoryUsage", line);
  // Remembered only together with a log line, so slow growth adds up. After a line at 100, a
  // reading of 105 is skipped and 100 stays; at 112 the lower bound is 100.8, so a new line is
  // written.
  Figures().resident = resident;
  Figures().virtualSize = virtualSize;
}

// Whether the last figure lies within [0.9, 1.1] times the current one.
bool IsNearlyUnchanged(uint64_t last, uint64_t current) {
  // With a last value of 100, a current 91 gives an upper bound of 100.1 and counts as unchanged,
  // while 90 gives 99 and does not. The initial 0 differs from any current value above 0, so the
  // first reading is logged.
  const double lastValue = static_cast<double>(last);
  const double currentValue = static_cast<double>(current);
  return lastValue >= 0.9 * currentValue && lastValue <= 1.1 * currentValue;
}

// The escaped value as it appears between the quotes of a trace line.
std::string TraceValue(const TString& value) {
  // Quotes are replaced last, so the backslashes added here do not pass through SEscape.
  return AStringHelper::SEscape(value).Replace(u"\"", u"\\\"").ToUtf8StdString();
}

struct TTracePair {
  // Both pointers are borrowed from the caller of TracePerfEvent and are used only during that
  // call.
  const char* key;
  const TString* value;
};

void WriteTraceLine(const char* category, const char* name, char phase,
                    std::initializer_list<TTracePair> pairs) {
  char line[KTraceLineSize];
  const uint64_t microseconds = PerfTraceMicroseconds();
  int used = CLocaleSnprintf(line, sizeof line, "01 %" PRIu64 " %u \"%s\" \"%s\" \"%s\" \"%c\"",
                             microseconds, static_cast<unsigned>(GetCurrentProcessIdCached()),
                             GetCurrentThreadKindName(), category, name, phase);
  // The return value is the length the full text needs, without its null, so a value equal to the
  // size already means a cut line.
  if (used < 0 || used >= KTraceLineSize) {
    return;
  }
  for (const TTracePair& pair : pairs) {
    const std::string value = TraceValue(*pair.value);
    // Each pair is written over the null of the text before it. With 60 characters used, 1940
    // bytes are left, so a pair may add at most 1939.
    const int added =
        CLocaleSnprintf(line + used, sizeof line - used, " \"%s\" \"%s\"", pair.key, value.c_str());
    if (added < 0 || added >= KTraceLineSize - used) {
      return;
    }
    used += added;
  }
  DebugOutput("Perf", line);
}

} // namespace

void LogMemoryUsage() {
  uint64_t resident = 0;
  uint64_t virtualSize = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(resident, virtualSize, privateBytes);
  LogAndRemember(resident, virtualSize, privateBytes);
}

void LogMemoryUsageIfChanged(bool onlyIfChanged) {
  uint64_t resident = 0;
  uint64_t virtualSize = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(resident, virtualSize, privateBytes);
  const TMemoryFigures& last = Figures();
  // Both sizes must be nearly unchanged to skip the line; a jump in either one logs all three
  // figures.
  if (onlyIfChanged && IsNearlyUnchanged(last.resident, resident) &&
      IsNearlyUnchanged(last.virtualSize, virtualSize)) {
    return;
  }
  LogAndRemember(resident, virtualSize, privateBytes);
}

void PollMemoryUsage() {
  TMemoryFigures& figures = Figures();
  // An unset stamp means no poll has happened yet, so the first call measures at once.
  if (figures.polled.IsSet() &&
      figures.polled.ElapsedTicks() < MicrosecondsToTicks(KMemoryPollIntervalMicroseconds)) {
    return;
  }
  LogMemoryUsageIfChanged(true);
  // Set even when nothing was logged, so the interval limits how often memory is measured, not
  // just how often it is logged.
  figures.polled.SetNow();
}

void LoadDebugKeys() {
  const TDirectory preferences = NAppEnv::SGetPreferencesDirectory();
  if (!preferences.FileExists(KDebugKeysFileName)) {
    return;
  }
  TBaseTypeList<TString> lines;
  SReadTextLinesFile(lines, TFileDesc(preferences, KDebugKeysFileName), false);
  for (const auto* line : lines) {
    std::string name;
    // Keeps the low byte of each UTF-16 unit, which leaves ASCII names unchanged.
    for (const char16_t unit : line->Value().View()) {
      name += static_cast<char>(unit & 0xFF);
    }
    // Blank lines are skipped. Loading only turns keys on; a key missing from the file keeps its
    // state.
    if (!name.empty()) {
      EnableDebugKey(name.c_str(), true);
    }
  }
}

void SaveDebugKeys() {
  TBaseTypeList<TString> lines;
  for (const std::string& name : GetSavedDebugKeys()) {
    // One name per line, the layout LoadDebugKeys reads.
    lines.Append(TString::FromUtf8StdString(name));
  }
  SWriteTextLinesFile(lines, TFileDesc(NAppEnv::SGetPreferencesDirectory(), KDebugKeysFileName),
                      true);
}

int64_t GetPerfTraceStart() {
  // Fixed by whichever call comes first and the same for all threads from then on. The value is in
  // clock ticks, not microseconds.
  static const int64_t start = [] {
    TMicroSecondsStamp now;
    now.SetNow();
    return now.Value();
  }();
  return start;
}

uint64_t PerfTraceMicroseconds() {
  // Must be read before `now`: on the very first call this sets the start, and a `now` taken
  // earlier would give a negative difference, which the unsigned result turns into a huge number.
  const int64_t start = GetPerfTraceStart();
  TMicroSecondsStamp now;
  now.SetNow();
  return static_cast<uint64_t>(TicksToMicroseconds(now.Value() - start));
}

void TracePerfEvent(const char* category, const char* name, char phase) {
  WriteTraceLine(category, name, phase, {});
}

void TracePerfEvent(const char* category, const char* name, char phase, const char* key1,
                    const TString& value1) {
  // The list and the addresses in it last until the call returns, which is enough because the line
  // is written within it.
  WriteTraceLine(category, name, phase, {{key1, &value1}});
}

void TracePerfEvent(const char* category, const char* name, char phase, const char* key1,
                    const TString& value1, const char* key2, const TString& value2) {
  WriteTraceLine(category, name, phase, {{key1, &value1}, {key2, &value2}});
}

void TracePerfEvent(const char* category, const char* name, char phase, const char* key1,
                    const TString& value1, const char* key2, const TString& value2,
                    const char* key3, const TString& value3) {
  WriteTraceLine(category, name, phase, {{key1, &value1}, {key2, &value2}, {key3, &value3}});
}

} // namespace kestrix
