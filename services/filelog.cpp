// The file log, the log start-up and the profile log.
#include "services/filelog.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/appinfo.h"
#include "core/assert.h"
#include "core/assertmode.h"
#include "core/clock.h"
#include "core/commontexts.h"
#include "core/debugkeys.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/options.h"
#include "core/threadkind.h"
#include "environment/appenv.h"
#include "environment/filetype.h"
#include "services/diagnostics.h"

namespace kestrix {
namespace {

// An existing file of 1048575 bytes is appended to; one of 1048576 bytes is emptied when the log
// opens. The size is checked in Open only, so a log may grow past this while in use.
constexpr int64_t kMaxKeptLogBytes = 1048576;

// What a pending line costs the backlog: the memory of its bytes and about what holding it takes
// besides.
int64_t LineCost(const std::string& line) {
  constexpr int64_t kLineOverhead = 48;
  // Capacity counts, not length: a line with capacity 100 costs 148. The same sum is added when a
  // line is kept and subtracted when it is written, so a waiting line must not be altered.
  return static_cast<int64_t>(line.capacity()) + kLineOverhead;
}

TTimeStamp& LogClock() {
  static TTimeStamp clock;
  return clock;
}

TDirectory LogFolderFile(const char* fileName, TFileDesc& file) {
  const TDirectory folder = SGetLogFolder();
  file = TFileDesc(folder, TString::FromUtf8(fileName));
  return folder;
}

TFileDesc InLogFolder(const char* fileName) {
  TFileDesc file;
  LogFolderFile(fileName, file);
  return file;
}

struct TProfileState {
  bool on = false;
  std::unique_ptr<ALog> log;
  // The indent of the next scope in blanks, two for each open scope.
  int32_t depth = 0;
};

TProfileState& Profile() {
  static TProfileState state;
  return state;
}

} // namespace

// --- ALog --------------------------------------------------------------------------------------

ALog::ALog(const char* fileName) : ALog(fileName, true, true, false) {}

ALog::ALog(const char* fileName, bool timestamps, bool platformLineEnds, bool startNew) {
  Open(InLogFolder(fileName), timestamps, platformLineEnds, startNew);
}

ALog::ALog(const TFileDesc& file, bool timestamps, bool platformLineEnds, bool startNew) {
  Open(file, timestamps, platformLineEnds, startNew);
}

ALog::~ALog() {
  UninstallIfSink();
}

void ALog::Open(const TFileDesc& file, bool timestamps, bool platformLineEnds, bool startNew) {
  TPtr<AFile> device(AFile::SCreate());
  device->SetFileDesc(file);
  device->SetFileType(KTextFileType);
  bool kept = false;
  // The file is tried out before the lock is taken and the fields are set, so an exception from
  // the device leaves an already open log with its old settings and file.
  if (startNew || !device->Exists()) {
    device->Open(1);
    device->Close();
  } else {
    device->Open(0);
    const int64_t size = device->GetSize();
    device->Close();
    if (size >= kMaxKeptLogBytes) {
      device->Open(1);
      device->Close();
    } else {
      kept = true;
    }
  }
  {
    std::lock_guard lock(mLock);
    mTimestamps = timestamps;
    mPlatformLineEnds = platformLineEnds;
    mName = file.GetName();
    // Reopening forgets holds taken earlier with SuspendWriting.
    mSuspendCount = 0;
    mDevice = device;
  }
  // The header goes through Log, which takes mLock itself; the mutex is not recursive, so the
  // block above must have released it.
  const time_t now = time(nullptr);
  char text[64] = {};
  ctime_r(&now, text);
  std::string when = text;
  // ctime_r ends its text with a newline, which would break the header line in two.
  if (!when.empty() && when.back() == '\n')
    when.pop_back();
  if (kept)
    Log("", "");
  const std::string rule(39, '#');
  Log("", rule.c_str());
  Log("", ("# Opening Log: " + when).c_str());
  Log("", rule.c_str());
  Log("", "");
}

void ALog::Log(const TString& channel, const TString& message) {
  // Other threads leave here before the lock, so they never wait for a file write.
  if (!IsLogWritingThread()) {
    DebugLog(channel.ToUtf8StdString().c_str(), message.ToUtf8StdString().c_str());
    return;
  }
  // Mode 1 sends the channel to the debug output instead of the file, mode 2 discards it, and
  // other modes go on to the file.
  const int32_t mode = GetChannelMode(channel);
  if (mode == 1) {
    DebugLog(channel.ToUtf8StdString().c_str(), message.ToUtf8StdString().c_str());
    return;
  }
  if (mode == 2)
    return;
  // The lock covers the formatting too: it guards mTimestamps, and taking the stamp under it keeps
  // the stamps in the order of the lines.
  std::lock_guard lock(mLock);
  std::string line = FormatLine(channel, message);
  // A converted text holds room for its worst case: a line that waits keeps only its bytes.
  line.shrink_to_fit();
  // Even a line written at once passes through the backlog, so it cannot overtake older lines
  // still waiting. While writing is suspended it just stays there.
  if (KeepLine(line)) {
    if (mSuspendCount == 0)
      WriteBacklog();
    return;
  }
  // The backlog is full: written first, it may make room for the line, which is then kept.
  if (mSuspendCount == 0) {
    WriteBacklog();
    if (KeepLine(line)) {
      WriteBacklog();
      return;
    }
  }
  ++mDroppedLines;
}

std::string ALog::FormatLine(const TString& channel, const TString& message) const {
  TString line;
  if (mTimestamps) {
    // At 120 ms, channel "Options" and message "-Trace" give "120 ms. Options: -Trace".
    line = TString::FromInt(LogClockMs());
    line.AppendAscii(" ms. ");
    line += channel;
    line.AppendAscii(": ");
  }
  line += message;
  return line.ToUtf8StdString();
}

bool ALog::KeepLine(std::string& line) {
  const int64_t cost = LineCost(line);
  // After a loss, the line reporting it must enter first, and it does so only if this line fits
  // behind it; the report therefore stands where the gap is. With 1048000 bytes pending, a line
  // costing 600 is refused, since 1048600 exceeds 1048576.
  if ((mDroppedLines > 0 && !KeepDroppedLinesLine(cost)) || mPendingBytes + cost > KLogBacklogBytes)
    return false;
  mPendingBytes += cost;
  mPending.push_back(std::move(line));
  return true;
}

bool ALog::KeepDroppedLinesLine(int64_t room) {
  std::string line = FormatLine(TString(u"Log"), TString::FromInt64(mDroppedLines) +
                                                     TString(u" lines dropped: the log file could "
                                                             u"not take them"));
  line.shrink_to_fit();
  const int64_t cost = LineCost(line);
  if (mPendingBytes + cost + room > KLogBacklogBytes)
    return false;
  // The count is cleared only after the text has been built from it and room was found; on a
  // refusal it stays and goes on growing.
  mDroppedLines = 0;
  mPendingBytes += cost;
  mPending.push_back(std::move(line));
  return true;
}

void ALog::Flush() {
  std::lock_guard lock(mLock);
  WriteBacklog();
}

void ALog::WriteBacklog() {
  if (mDevice.Get() == nullptr || (mPending.empty() && mDroppedLines == 0))
    return;
  // A failing device must not cause log output here: a line logged to this same log would try to
  // take mLock again on the thread that holds it.
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    // The file is open only for the length of one flush. When it cannot be opened, the lines stay
    // pending for a later attempt.
    mDevice->Open(2);
  } catch (const TException&) {
    return;
  }
  bool whole = WritePendingLines();
  // The backlog went out whole: the dropped lines' line follows it.
  if (whole && mDroppedLines > 0 && KeepDroppedLinesLine(0))
    whole = WritePendingLines();
  if (!whole) {
    // Nothing of the line that failed may reach the file later.
    mDevice->CloseWithoutCommit();
    return;
  }
  try {
    mDevice->Close();
  } catch (const TException&) {
    mDevice->CloseWithoutCommit();
  }
}

bool ALog::WritePendingLines() {
  // A bare newline is the default; GetLineEnd replaces it when platform line ends are wanted.
  const char* end = "\n";
  int32_t endLength = 1;
  if (mPlatformLineEnds)
    mDevice->GetLineEnd(end, endLength);
  while (!mPending.empty() &&
         AppendWholeLine(*mDevice, mPending.front(), std::string_view(end, endLength))) {
    // A line leaves the backlog only once it was appended whole. Its cost is taken off first,
    // because pop_front destroys the string.
    mPendingBytes -= LineCost(mPending.front());
    mPending.pop_front();
  }
  return mPending.empty();
}

void ALog::SuspendWriting(bool resume) {
  std::lock_guard lock(mLock);
  // Calls nest: false adds a hold and true removes one. At zero nothing is written yet; the held
  // lines go out with the next logged line or a Flush. Flush itself does not look at the count.
  mSuspendCount += resume ? -1 : 1;
}

void ALog::SetTimestamps(bool on) {
  std::lock_guard lock(mLock);
  mTimestamps = on;
}

int64_t ALog::GetPendingCount() const {
  std::lock_guard lock(mLock);
  return static_cast<int64_t>(mPending.size());
}

int64_t ALog::GetDroppedCount() const {
  std::lock_guard lock(mLock);
  return mDroppedLines;
}

// --- Log start-up ------------------------------------------------------------------------------

TDirectory SGetLogFolder() {
  // The option's presence decides, not its value: once it is given, the preferences folder is no
  // longer considered.
  const TOptionLookup option = TOptionRegistry::SGetOption("LogFilesDir");
  if (option)
    return GetDirectoryOption("LogFilesDir", TDirectory());
  return NAppEnv::SGetPreferencesDirectory();
}

void StartLogClock() {
  LogClock().SetNowRaw();
}

int32_t LogClockMs() {
  const TTimeStamp& clock = LogClock();
  // Lines logged before StartLogClock get the stamp 0.
  return clock.IsSet() ? clock.ElapsedMs() : 0;
}

void InitLog(bool openFile) {
  InitLog("Log.txt", openFile);
}

void InitLog(const char* fileName, bool openFile) {
  // Without a file the log folder is not looked up, so this path needs no preferences directory.
  if (!openFile) {
    InitLogWithFile(TFileDesc(), false);
    return;
  }
  InitLogWithFile(InLogFolder(fileName), true);
}

void InitLogWithFile(const TFileDesc& file, bool openFile) {
  // These three steps come before the openFile test, so a program that keeps its lines in memory
  // gets them too.
  SetAssertHandler(BaseAssertHandler);
  ApplyAssertMode(AssertModeFromOptions());
  StartLogClock();
  if (!openFile)
    return;
  // The log is made once and lives until exit. A later call keeps the first file, whatever file it
  // names, though it still restarts the clock.
  static std::unique_ptr<ALog> log;
  if (log == nullptr)
    log = std::make_unique<ALog>(file, true, true, false);
  // The replay happens before the sink changes, so the early lines precede new ones in the file.
  // It is skipped when another sink is installed, so a second call does not replay them again.
  if (GetInstalledLogSink() == static_cast<TLogBase*>(&AInMemoryLog::SGet()))
    AInMemoryLog::SGet().ReplayInto(*log);
  SetInstalledLogSink(log.get());
}

// --- Option reports ---------------------------------------------------------------------------

namespace {

// Option names compare ignoring ASCII case, as the registry compares them.
bool SameOptionName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Only A to Z are folded, independent of the locale; other bytes must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, [&lower](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

void DumpOptions() {
  std::vector<TOption> options;
  TOptionRegistry::SGetAll(options);
  ALogBase& log = ALogBase::SCurrentLog();
  for (const TOption& option : options) {
    if (option.GetValueText()[0] != 0)
      TLogBase::LogF(log, "Options", "-%s=%s", option.GetName(), option.GetValueText());
    else
      TLogBase::LogF(log, "Options", "-%s", option.GetName());
  }
}

void CheckOptions() {
  std::vector<TOption> options;
  TOptionRegistry::SGetAll(options);
  for (auto option = options.begin(); option != options.end(); ++option) {
    const TString name = TString::FromUtf8(option->GetName());
    if (!option->IsKnownName()) {
      ShowMessageBox(0, ALogTexts::sErrorUnknownOption, 0, name);
      continue;
    }
    // Only later options are searched, so the last occurrence raises no box: "-Log -log -LOG"
    // gives two boxes, for the first two.
    const bool again = std::any_of(option + 1, options.end(), [&option](const TOption& later) {
      return SameOptionName(later.GetNameView(), option->GetNameView());
    });
    if (again)
      ShowMessageBox(0, ALogTexts::sErrorDuplicateOption, 0, name);
  }
}

void LogInternalDetails(const char* channel, const char* text, const TString& a, const TString& b,
                        const TString& c) {
  if (!TAppInfo::SIsReleaseKindOneOf(2, 3))
    return;
  TString line = TString::FromUtf8(text);
  for (const TString* argument : {&a, &b, &c}) {
    // An empty argument adds no blank either: text "Open " with "x", "" and "y" gives "Open x y ".
    if (argument->IsEmpty())
      continue;
    line += *argument;
    line.AppendChar(u' ');
  }
  ALogBase::SCurrentLog().Log(channel, line.ToUtf8StdString().c_str());
}

// --- Profile log -------------------------------------------------------------------------------

void InitProfileLog() {
  TProfileState& profile = Profile();
  // The option is read here only; profiling stays on or off until the next call. Switching off
  // keeps the log object, but the profile functions then ignore it.
  if (!TOptionRegistry::SGetOption("EnableProfileLog")) {
    profile.on = false;
    return;
  }
  profile.on = true;
  profile.log = std::make_unique<ALog>("Profilings.txt");
}

void ProfileLog(const char* message) {
  TProfileState& profile = Profile();
  if (profile.on && profile.log != nullptr)
    static_cast<TLogBase&>(*profile.log).Log("Profile", message);
}

void ProfileLog(const TString& message) {
  ProfileLog(message.ToUtf8StdString().c_str());
}

namespace AProfile {
namespace {

// The scopes ask this at each step instead of once, so a scope may begin with the log off and end
// with it on.
bool Profiling() {
  return Profile().on && Profile().log != nullptr;
}

void ProfileLine(const TString& line) {
  Profile().log->Log(TString(u"Profile"), line);
}

} // namespace

TLogger::TLogger(const TString& name) {
  Begin(name);
}

TLogger::TLogger(const char* name) : TLogger(TString::FromUtf8(name)) {}

TLogger::~TLogger() {
  // The hold is released before End writes its line. With two nested scopes the count goes from 2
  // to 1, so the inner closing line waits; the outer scope brings it to 0, and its closing line
  // carries all the held lines to the file.
  if (Profiling())
    Profile().log->SuspendWriting(true);
  End();
  // A scope begun before profiling was switched on never raised the depth; the test keeps it from
  // going below zero.
  if (Profiling() && Profile().depth > 1)
    Profile().depth -= 2;
}

void TLogger::Restart(const TString& name) {
  // Leaving before both End and Start keeps the trace events paired: the destructor's 'E' then
  // still answers the first 'B'.
  if (!Profiling())
    return;
  End();
  Start(name);
}

void TLogger::Restart(const char* name) {
  Restart(TString::FromUtf8(name));
}

void TLogger::Begin(const TString& name) {
  if (Profiling()) {
    TProfileState& profile = Profile();
    // The indent is taken before the depth is raised: the outermost scope has none, the next one 2
    // blanks, a third 4. It is kept in the object so that the closing line matches the opening
    // one.
    if (profile.depth > 0)
      mIndent = TString::Repeat(profile.depth, u' ');
    profile.depth += 2;
    // Writing is held before the opening line is logged, so file access for this line does not
    // count in the times of enclosing scopes.
    profile.log->SuspendWriting(false);
    if (!name.IsEmpty())
      ProfileLine(
          SFormat("$1>>> $2").AddStringArgument(mIndent).AddStringArgument(name).ToString());
  }
  Start(name);
}

void TLogger::Start(const TString& name) {
  if (Profiling()) {
    mName = name;
    // The clock starts after the opening line and the name's copy, so neither is part of the
    // measured time.
    mStart.SetNow();
  }
  // The trace depends on its debug key alone and works with the profile log off.
  if (IsDebugKeyOn("Trace::Perf"))
    TracePerfEvent("AProfile::TLogger", "Log", 'B', "Message", name);
}

void TLogger::End() {
  // A scope with an empty name writes neither an opening nor a closing line, but it still indents
  // the scopes inside it and holds their lines.
  if (Profiling() && !mName.IsEmpty()) {
    ProfileLine(SFormat("$1<<< $2: $3 us")
                    .AddStringArgument(mIndent)
                    .AddStringArgument(mName)
                    .AddIntArgument(mStart.ElapsedMicroseconds())
                    .ToString());
  }
  if (IsDebugKeyOn("Trace::Perf"))
    TracePerfEvent("AProfile::TLogger", "Log", 'E');
}

} // namespace AProfile

} // namespace kestrix
